// Remote tracks in the room: the settings asked of the server for a subscribed track,
// a track whose publication never comes, and waiting for the room's sid.

#include "oru/room/room/e2ee_manager.hpp"
#include "oru/room/room/room.hpp"

#include "oru/base/log_limit.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/busy_library.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "../../rtc_engine/tests/fake_bridge.hpp"
#include "../../signal_client/tests/fake_transport.hpp"
#include "fake_track.hpp"
#include "log_capture.hpp"
#include "publishing_room.hpp"
#include "room_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <iterator>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace re = rtc_engine;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;
using namespace std::chrono_literals;
using publishing::no_ping_task;
using publishing::PublishingRoom;
using publishing::SenderConnection;

struct FakeTracksStream final : bridge::MediaStream {
    explicit FakeTracksStream(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> audio_tracks() const override { return {}; }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> video_tracks() const override { return {}; }

private:
    std::string id_;
};

wb::MediaStreamTrack native_track(std::string id, bool on = true) {
    return wb::MediaStreamTrack(std::make_shared<FakeTrack>("video", std::move(id), on));
}

// ---- Track settings ---------------------------------------------------------------

PublicationState video_publication(bool simulcast, std::size_t layers, std::optional<bool> track_on) {
    PublicationState p;
    p.sid = "TR_cam";
    p.info.sid = p.sid;
    p.info.type = 1;
    p.info.width = 1280;
    p.info.height = 720;
    p.info.simulcast = simulcast;
    p.info.layers.resize(layers);
    if (track_on) p.remote_track = RemoteTrack{p.sid, native_track("native", *track_on)};
    return p;
}

TEST(TrackSettings, EachChangeSendsItsOwnFieldWithWhetherTheTrackIsOn) {
    namespace ts = track_setting;
    constexpr auto low = static_cast<std::int32_t>(proto::VideoQuality::Low);
    struct Case {
        const char* what;
        PublicationState publication;
        TrackSettingChange change;
        bool disabled;
        std::int32_t quality;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        // Turning off or on keeps the publication's size, so the server scales as before.
        {"disable", video_publication(true, 3, true), ts::Enabled{false}, true, low, 1280, 720},
        {"enable", video_publication(true, 3, false), ts::Enabled{true}, false, low, 1280, 720},
        // A size is sent with whether a track is attached and on.
        {"size, track on", video_publication(false, 1, true), ts::Dimensions{320, 180}, false, low, 320, 180},
        {"size, track off", video_publication(false, 1, false), ts::Dimensions{320, 180}, true, low, 320, 180},
        {"size, no track", video_publication(false, 1, std::nullopt), ts::Dimensions{640, 360}, true, low, 640, 360},
        // A layer is sent without a size, never as disabled.
        {"high", video_publication(true, 1, false), ts::Quality{proto::VideoQuality::High}, false, 2, 0, 0},
        {"medium, two layers", video_publication(false, 2, true), ts::Quality{proto::VideoQuality::Medium}, false, 1, 0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = track_settings_for(c.publication, c.change);
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->track_sids, std::vector<std::string>{"TR_cam"});
        EXPECT_EQ(settings->disabled, c.disabled);
        EXPECT_EQ(settings->quality, c.quality);
        EXPECT_EQ(settings->width, c.width);
        EXPECT_EQ(settings->height, c.height);
        EXPECT_EQ(settings->fps, 0u);
        EXPECT_EQ(settings->priority, 0u);
    }
}

TEST(TrackSettings, ALayerIsAskedOnlyOfATrackSentInSeveral) {
    const track_setting::Quality high{proto::VideoQuality::High};
    EXPECT_FALSE(track_settings_for(video_publication(false, 1, true), high));
    EXPECT_FALSE(track_settings_for(video_publication(false, 0, true), high));
    // A codec with layers of its own counts as well.
    auto by_codec = video_publication(false, 1, true);
    by_codec.info.codecs.push_back(proto::SimulcastCodecInfo{.mime_type = "video/VP8", .layers = {{}, {}}});
    ASSERT_TRUE(track_settings_for(by_codec, high));
    // Turning a one-layer track off or resizing it is always asked.
    EXPECT_TRUE(track_settings_for(video_publication(false, 1, true), track_setting::Enabled{false}));
    EXPECT_TRUE(track_settings_for(video_publication(false, 1, true), track_setting::Dimensions{1, 1}));
}

// ---- What a publish asks of the server ---------------------------------------------

TEST(AddTrackRequests, FeaturesRedAndDtxFollowTheOptionsAndTheEncryption) {
    const struct Case {
        const char* what;
        TrackKind kind;
        bool stereo, preconnect, red, dtx;
        proto::EncryptionType encryption;
        std::vector<std::int32_t> features;
        bool want_stereo, disable_red, disable_dtx;
    } cases[] = {
        {"stereo audio, buffered",
         TrackKind::Audio,
         true,
         true,
         true,
         false,
         proto::EncryptionType::None,
         {6, 0},
         true,
         false,
         true},
        {"encrypted audio drops RED",
         TrackKind::Audio,
         false,
         false,
         true,
         true,
         proto::EncryptionType::Gcm,
         {},
         false,
         true,
         false},
        {"RED off by choice",
         TrackKind::Audio,
         false,
         false,
         false,
         true,
         proto::EncryptionType::None,
         {},
         false,
         true,
         false},
        {"video is never stereo",
         TrackKind::Video,
         true,
         true,
         true,
         true,
         proto::EncryptionType::None,
         {6},
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LocalTrackState track("t", c.kind, TrackSource::Microphone,
                              wb::MediaStreamTrack(std::make_shared<FakeTrack>(
                                  c.kind == TrackKind::Audio ? "audio" : "video", "cid-1", true)));
        PublishOptions options;
        options.source = TrackSource::Microphone;
        options.stereo = c.stereo;
        options.preconnect_buffer = c.preconnect;
        options.red = c.red;
        options.dtx = c.dtx;
        auto add = add_track_request(track, options, {}, c.encryption);
        EXPECT_EQ(add.cid, "cid-1");
        EXPECT_EQ(add.audio_features, c.features);
        EXPECT_EQ(add.stereo, c.want_stereo);
        EXPECT_EQ(add.disable_red, c.disable_red);
        EXPECT_EQ(add.disable_dtx, c.disable_dtx);
        EXPECT_EQ(add.encryption, static_cast<std::int32_t>(c.encryption));
        EXPECT_EQ(add.source, static_cast<std::int32_t>(TrackSource::Microphone));
    }
}

// ---- The room with remote tracks --------------------------------------------------

proto::ParticipantInfo record(std::string sid, std::string identity, std::vector<std::string> tracks = {}) {
    proto::ParticipantInfo info;
    info.sid = std::move(sid);
    info.identity = std::move(identity);
    info.state = static_cast<std::int32_t>(proto::ParticipantState::Active);
    for (auto& t : tracks) {
        proto::TrackInfo track;
        track.sid = std::move(t);
        track.type = 1;
        info.tracks.push_back(std::move(track));
    }
    return info;
}

re::se::MediaTrack arriving(const std::string& participant_sid, const std::string& track_sid) {
    return re::se::MediaTrack{native_track("native-" + track_sid),
                              wb::MediaStream(std::make_shared<FakeTracksStream>(participant_sid + "|" + track_sid)),
                              wb::RtpTransceiver(nullptr), std::nullopt};
}

struct RoomTracks : ::testing::Test {
    static RoomConnectOptions options() {
        RoomConnectOptions o;
        o.held_track_limit = 40ms;
        return o;
    }
    asio::io_context io;
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
    std::shared_ptr<Room> room = std::make_shared<Room>(io.get_executor(), nullptr, options(),
                                                        make_local_participant("PA_me", "me"), dispatcher);
    base::ChannelReceiver<RoomEvent> events = event_dispatcher_register(*dispatcher);

    // Hands the room the engine events in order, runs until nothing is left to do
    // (timers included; a sid wait still pending holds it to the bound) and returns
    // the names of what it raised.
    template <class... Events>
    std::vector<std::string> feed(Events... batch) {
        (asio::co_spawn(io, room->on_engine_event(re::EngineEvent{std::move(batch)}), asio::detached), ...);
        io.restart();
        io.run_for(300ms);
        std::vector<std::string> out;
        while (auto e = events.try_receive()) {
            if (auto* failed = std::get_if<ev::TrackSubscriptionFailed>(&*e)) last_failure = *failed;
            out.emplace_back(room_event_name(*e));
        }
        return out;
    }
    std::optional<ev::TrackSubscriptionFailed> last_failure;
};

TEST_F(RoomTracks, ATrackWhosePublicationNeverComesFailsOnceAtTheLimit) {
    (void)feed(re::se::ParticipantUpdate{{record("PA_a", "ann")}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(feed(arriving("PA_a", "TR_late")), std::vector<std::string>{"TrackSubscriptionFailed"});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
    ASSERT_TRUE(last_failure);
    EXPECT_EQ(last_failure->participant.state->sid, "PA_a");
    EXPECT_EQ(last_failure->track_sid, "TR_late");
    EXPECT_EQ(last_failure->error.track_sid, "TR_late");

    // Given up for good: the record naming it later publishes, nothing is subscribed.
    EXPECT_EQ(feed(re::se::ParticipantUpdate{{record("PA_a", "ann", {"TR_late"})}}),
              (std::vector<std::string>{"TrackPublished", "ParticipantsUpdated"}));
}

// A server that sends track after track of a member with no publication behind them,
// each with a long sid, gets one short line for them all, and each still fails.
TEST_F(RoomTracks, AFloodOfTracksWithoutAPublicationWritesOneShortLine) {
    base::reset_log_limits();
    LogCapture lines("room::participant::remote_participant");
    (void)feed(re::se::ParticipantUpdate{{record("PA_a", "ann")}});
    for (int i = 0; i < 1000; ++i)
        asio::co_spawn(io,
                       room->on_engine_event(
                           re::EngineEvent{arriving("PA_a", "TR_" + std::string(3000, 's') + std::to_string(i))}),
                       asio::detached);
    // A thousand tracks take more than one short run of the room's executor on a slow
    // (or sanitized) build: run it until each has failed, within a bound.
    std::vector<std::string> raised;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::ranges::count(raised, std::string("TrackSubscriptionFailed")) < 1000 &&
           std::chrono::steady_clock::now() < until)
        std::ranges::move(feed(), std::back_inserter(raised));
    EXPECT_EQ(std::ranges::count(raised, std::string("TrackSubscriptionFailed")), 1000);
    EXPECT_EQ(lines.count("could not find published track with sid"), 1u);
    EXPECT_LT(lines.text().size(), 300u) << lines.text().substr(0, 300)
                                         << lines.text().substr(lines.text().size() - 300);
}

TEST_F(RoomTracks, ATrackWhoseRecordComesInTimeIsAttachedAndNeverFails) {
    // The participant's record itself comes after the track.
    EXPECT_EQ(
        feed(arriving("PA_b", "TR_1"), re::se::ParticipantUpdate{{record("PA_b", "bo", {"TR_1"})}}),
        (std::vector<std::string>{"ParticipantConnected", "ParticipantActive", "TrackPublished", "TrackSubscribed"}));
    auto bo = room->remote_participant_by_identity("bo");
    ASSERT_TRUE(bo);
    EXPECT_EQ(bo->state->publications.at("TR_1").state->remote_track->rtc_track.id(), "native-TR_1");
}

TEST_F(RoomTracks, ATrackOfAParticipantThatNeverCameIsDroppedWithoutAnEvent) {
    EXPECT_TRUE(feed(arriving("PA_nobody", "TR_1")).empty());
    // Its participant joining later does not bring it back.
    EXPECT_EQ(feed(re::se::ParticipantUpdate{{record("PA_nobody", "no", {"TR_1"})}}),
              (std::vector<std::string>{"ParticipantConnected", "ParticipantActive", "TrackPublished"}));
}

// A restart replaces the connections: a track the old one delivered before its record
// came (held before the restart, or delivered while the restart joined) carries no more
// media, and must not take the place of the new connection's track for the publication
// the restart's join names, nor make that one fail as unpublished.
TEST_F(RoomTracks, TracksOfAConnectionARestartReplacesAreNeverAttachedAfterIt) {
    namespace ee = re::engine_event;
    const auto over = [](const std::string& participant_sid, const std::string& native_id) {
        auto event = arriving(participant_sid, "TR_1");
        event.track = native_track(native_id);
        return event;
    };
    const auto restart_join = [](proto::ParticipantInfo other) {
        proto::JoinResponse join;
        join.participant = record("PA_me2", "me");
        join.room = proto::Room{};
        join.room->sid = "RM_x";
        join.other_participants = {std::move(other)};
        return join;
    };
    struct Case {
        const char* name;
        bool known_before;        // the participant's record came before the old track
        bool during_the_restart;  // the old track came between Restarting and the join
    };
    const Case cases[] = {
        {"held before the restart", true, false},
        {"of a participant not yet known, held before the restart", false, false},
        {"delivered while the restart joined", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dispatcher = std::make_shared<EventDispatcher>();
        room = std::make_shared<Room>(io.get_executor(), nullptr, options(), make_local_participant("PA_me", "me"),
                                      dispatcher);
        events = event_dispatcher_register(*dispatcher);
        last_failure.reset();
        if (c.known_before) (void)feed(re::se::ParticipantUpdate{{record("PA_a", "ann")}});
        // All in one run: a held track is given up at its (short) limit.
        auto join = restart_join(record("PA_a", "ann", {"TR_1"}));
        const auto joined = c.during_the_restart
                                ? feed(ee::Restarting{re::RecoveryReply::make().first}, over("PA_a", "native-old"),
                                       ee::SignalRestarted{std::move(join), re::RecoveryReply::make().first})
                                : feed(over("PA_a", "native-old"), ee::Restarting{re::RecoveryReply::make().first},
                                       ee::SignalRestarted{std::move(join), re::RecoveryReply::make().first});
        EXPECT_EQ(std::ranges::count(joined, std::string("TrackSubscribed")), 0) << fmt::format("{}", joined);
        auto ann = room->remote_participant_by_identity("ann");
        ASSERT_TRUE(ann);
        EXPECT_FALSE(ann->state->publications.at("TR_1").state->remote_track);

        // The new connection's track, past the time a held one is given up.
        EXPECT_EQ(feed(over("PA_a", "native-new")), std::vector<std::string>{"TrackSubscribed"});
        EXPECT_FALSE(last_failure);
        const auto& attached = ann->state->publications.at("TR_1").state->remote_track;
        ASSERT_TRUE(attached);
        EXPECT_EQ(attached->rtc_track.id(), "native-new");
    }
}

TEST_F(RoomTracks, AStreamIdThatNamesNoParticipantAndTrackIsDroppedWithItsEscapedForm) {
    LogCapture lines("room");
    auto bad = arriving("PA_a", "TR_1");
    bad.stream = wb::MediaStream(std::make_shared<FakeTracksStream>("no bar \"here\"\n"));
    EXPECT_TRUE(feed(std::move(bad)).empty());
    EXPECT_NE(lines.text().find("debug received track with an invalid track_id: \"no bar \\\"here\\\"\\n\"\n"),
              std::string::npos)
        << lines.text();
}

struct MidTransceiver final : bridge::RtpTransceiver {
    explicit MidTransceiver(std::string mid) : mid_(std::move(mid)) {}
    std::uint32_t direction() const override { return 0; }
    // The event carries the mid: asking the transceiver would wait for the library's thread.
    [[nodiscard]] std::expected<std::string, bridge::Failure> mid() const override {
        ADD_FAILURE() << "the room asked the transceiver for its mid";
        return mid_;
    }
    std::shared_ptr<bridge::RtpSender> sender() const override { return nullptr; }
    std::shared_ptr<bridge::RtpReceiver> receiver() const override { return nullptr; }
    [[nodiscard]] std::expected<void, bridge::Failure> set_codec_preferences(
        const std::vector<wb::RtpCodecCapability>&) override {
        return {};
    }
    std::string mid_;
};

TEST(SingleConnectionTracks, ATrackIsNamedByItsMediaSectionAsTheServersAnswerSaid) {
    base::reset_log_limits();  // the lines looked for below may have been written just before
    asio::io_context io;
    auto [dc_tx, dc_rx] = base::make_channel<re::DataChannelEvent>();
    auto [session_tx, session_rx] = base::make_channel<re::SessionEvent>();
    auto session = std::make_shared<re::RtcSession>(io.get_executor(), dc_tx, session_tx);
    session->single_pc_active = true;
    auto [engine, engine_events] = re::RtcEngine::start(io.get_executor(), session, std::move(session_rx), {});
    auto dispatcher = std::make_shared<EventDispatcher>();
    auto room = std::make_shared<Room>(io.get_executor(), engine, RoomConnectOptions{},
                                       make_local_participant("PA_me", "me"), dispatcher);
    auto events = event_dispatcher_register(*dispatcher);
    LogCapture lines("room");
    auto feed = [&](re::EngineEvent event) {
        asio::co_spawn(io, room->on_engine_event(std::move(event)), asio::detached);
        io.restart();
        io.run_for(100ms);
        std::vector<RoomEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    };
    (void)feed(re::EngineEvent{re::se::ParticipantUpdate{{record("PA_a", "ann", {"TR_cam"})}}});
    // The stream id names another track; the media section decides.
    auto out = feed(re::EngineEvent{re::se::MediaTrack{
        native_track("native-x"), wb::MediaStream(std::make_shared<FakeTracksStream>("PA_a|TR_other")),
        wb::RtpTransceiver(std::make_shared<MidTransceiver>("1")), "TR_cam", "1"}});
    ASSERT_EQ(out.size(), 1u);
    const auto* subscribed = std::get_if<ev::TrackSubscribed>(&out[0]);
    ASSERT_NE(subscribed, nullptr);
    EXPECT_EQ(subscribed->publication.state->sid, "TR_cam");
    EXPECT_NE(lines.text().find("resolved track_id from mid: mid=1, track_id=TR_cam"), std::string::npos);
    // A section the server never named keeps the native id, which names no track.
    out = feed(re::EngineEvent{
        re::se::MediaTrack{native_track("native-y"), wb::MediaStream(std::make_shared<FakeTracksStream>("PA_a|TR_cam")),
                           wb::RtpTransceiver(std::make_shared<MidTransceiver>("7")), std::nullopt, "7"}});
    EXPECT_TRUE(out.empty());
    const auto text = lines.text();
    EXPECT_NE(text.find("could not resolve track_id for mid=7, using track.id()=native-y"), std::string::npos) << text;
    EXPECT_NE(text.find("track_id does not start with TR after resolution: track_id=native-y, stream_id=TR_cam"),
              std::string::npos)
        << text;
}

using Unpublished = std::expected<LocalPublication, RoomError>;

Unpublished unpublish(asio::io_context& io, const std::shared_ptr<Room>& room, std::string sid) {
    std::optional<Unpublished> done;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Room> room, std::string sid, std::optional<Unpublished>& done) -> asio::awaitable<void> {
            done = co_await room->unpublish_track(std::move(sid));
        }(room, std::move(sid), done),
        asio::detached);
    io.restart();
    io.run();
    if (!done) return std::unexpected(RoomError{room_error::RoomFailure{"the unpublish never ended"}});
    return std::move(*done);
}

TEST_F(RoomTracks, UnpublishingATrackThatIsNotPublishedFailsWithOneWarning) {
    LogCapture lines("room::participant");
    auto done = unpublish(io, room, "TR_nothing");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "room failure: track not found");
    EXPECT_EQ(lines.text(), "warning could not find publication to remove: TrackSid(\"TR_nothing\")\n");
}

TEST_F(RoomTracks, UnpublishingReturnsThePublicationWithItsTrackDetachedAfterTheEvent) {
    LocalTrack track{
        std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera, native_track("v"))};
    LocalPublication publication{std::make_shared<PublicationState>()};
    publication.state->sid = "TR_cam";
    publication.state->local_track = track;
    room->local_participant().state->publications.emplace("TR_cam", publication);

    // As every connected room has, a manager that encrypts nothing: its hook is where
    // the room writes the unpublish's line.
    room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    LogCapture lines("room");
    auto done = unpublish(io, room, "TR_cam");
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, publication);
    EXPECT_EQ(lines.count("debug local track unpublished: TR_cam\n"), 1u) << lines.text();
    EXPECT_FALSE(publication.state->local_track);
    EXPECT_FALSE(room->local_participant().state->publications.contains("TR_cam"));
    // The program hears of it.
    auto event = events.try_receive();
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<ev::LocalTrackUnpublished>(*event));
    // Gone is gone: a second unpublish finds nothing.
    EXPECT_FALSE(unpublish(io, room, "TR_cam"));
}

// Runs `on_line` for each line its logger writes while it is one of the logger's sinks.
struct LineHook final : spdlog::sinks::base_sink<std::mutex> {
    std::function<void(std::string_view)> on_line;

protected:
    void sink_it_(const spdlog::details::log_msg& line) override {
        if (on_line) on_line(std::string_view(line.payload.data(), line.payload.size()));
    }
    void flush_() override {}
};

// The quality update goes to the track that was published when it came: a change of the
// publication's track while the handler works on it (made here from the handler's own
// log line, as another thread of the room's executor could) does not redirect it.
TEST(DynacastQualityUpdate, GoesToTheTrackPublishedWhenItCameThoughThePublicationChangesMeanwhile) {
    asio::io_context io;
    RoomConnectOptions options;
    options.dynacast = true;
    auto dispatcher = std::make_shared<EventDispatcher>();
    auto room =
        std::make_shared<Room>(io.get_executor(), nullptr, options, make_local_participant("PA_me", "me"), dispatcher);
    LocalTrack camera{
        std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera, native_track("v1"))};
    LocalTrack other{
        std::make_shared<LocalTrackState>("cam2", TrackKind::Video, TrackSource::Camera, native_track("v2"))};
    LocalPublication publication{std::make_shared<PublicationState>()};
    publication.state->sid = "TR_cam";
    publication.state->local_track = camera;
    room->local_participant().state->publications.emplace("TR_cam", publication);

    base::reset_log_limits();
    LogCapture lines("room");
    auto hook = std::make_shared<LineHook>();
    hook->on_line = [&](std::string_view line) {
        if (line.starts_with("dynacast: SFU quality update for TR_cam")) publication.state->local_track = other;
    };
    lines.log->sinks().push_back(hook);
    proto::SubscribedQualityUpdate update;
    update.track_sid = "TR_cam";
    update.subscribed_codecs = {proto::SubscribedCodec{"vp8", {proto::SubscribedQuality{0, false}}}};
    asio::co_spawn(io, room->on_engine_event(re::EngineEvent{re::se::SubscribedQualityUpdate{update}}), asio::detached);
    io.run();
    std::erase(lines.log->sinks(), hook);
    ASSERT_EQ(publication.state->local_track, other) << "the hook never ran: " << lines.text();
    EXPECT_EQ(camera.state->subscribed_qualities(),
              std::optional(std::vector<proto::SubscribedQuality>{proto::SubscribedQuality{0, false}}));
    EXPECT_FALSE(other.state->subscribed_qualities());
}

// What the room does with a quality update by what it names: nothing with dynacast off;
// a malformed sid, a sid it does not publish and an audio publication are each left with
// their line; a video track's qualities are remembered even when its layers cannot be
// switched yet (no sender), which its line says.
TEST(DynacastQualityUpdate, EachKindOfUpdateIsHandledWithItsLine) {
    const struct {
        const char* what;
        bool dynacast;
        const char* sid;
        const char* lines;
        bool camera_remembers;
    } cases[] = {
        {"dynacast off", false, "TR_cam", "", false},
        {"a malformed sid", true, "tr_x", "warning dynacast: invalid track sid in subscribed quality update: tr_x\n",
         false},
        {"a sid not published", true, "TR_none",
         "warning dynacast: local track publication not found for sid TR_none\n", false},
        {"an audio publication", true, "TR_mic",
         "debug dynacast: track TR_mic is not a local video track, ignoring quality update\n", false},
        {"a video track without its sender", true, "TR_cam",
         "info dynacast: SFU quality update for TR_cam: subscribed_codecs=\"vp8:[Low=false]\", looking for codec "
         "'vp8'\nerror dynacast: failed to set publishing layers for TR_cam: room failure: cannot set publishing "
         "layers: no transceiver\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        RoomConnectOptions options;
        options.dynacast = c.dynacast;
        auto room = std::make_shared<Room>(io.get_executor(), nullptr, options, make_local_participant("PA_me", "me"),
                                           std::make_shared<EventDispatcher>());
        const auto publish = [&](const char* sid, const LocalTrack& track) {
            LocalPublication publication{std::make_shared<PublicationState>()};
            publication.state->sid = sid;
            publication.state->local_track = track;
            room->local_participant().state->publications.emplace(sid, publication);
        };
        const LocalTrack camera{
            std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera, native_track("v1"))};
        const LocalTrack mic{
            std::make_shared<LocalTrackState>("mic", TrackKind::Audio, TrackSource::Microphone, native_track("a1"))};
        publish("TR_cam", camera);
        publish("TR_mic", mic);
        base::reset_log_limits();
        LogCapture lines("room");
        proto::SubscribedQualityUpdate update;
        update.track_sid = c.sid;
        update.subscribed_codecs = {proto::SubscribedCodec{"vp8", {proto::SubscribedQuality{0, false}}}};
        asio::co_spawn(io, room->on_engine_event(re::EngineEvent{re::se::SubscribedQualityUpdate{update}}),
                       asio::detached);
        io.run();
        EXPECT_EQ(lines.text(), c.lines);
        EXPECT_EQ(camera.state->subscribed_qualities().has_value(), c.camera_remembers);
        EXPECT_FALSE(mic.state->subscribed_qualities());
    }
}

TEST_F(RoomTracks, SettingsOfATrackNoRemoteParticipantPublishesAreRefused) {
    (void)feed(re::se::ParticipantUpdate{{record("PA_a", "ann", {"TR_1"})}});
    std::optional<std::expected<void, RoomError>> done;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Room> room, std::optional<std::expected<void, RoomError>>& done) -> asio::awaitable<void> {
            auto op = room->set_track_enabled("TR_unknown", false);
            done = co_await std::move(op);
        }(room, done),
        asio::detached);
    io.restart();
    io.run();
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().text(), "room failure: track not found");
}

// ---- The room's sid ---------------------------------------------------------------

struct SidWait {
    std::optional<std::expected<std::string, RoomError>> result;
};

void wait_for_sid(asio::io_context& io, const std::shared_ptr<Room>& room, SidWait& wait) {
    asio::co_spawn(
        io,
        [](std::shared_ptr<Room> room, SidWait& wait) -> asio::awaitable<void> {
            auto op = room->sid();
            wait.result = co_await std::move(op);
        }(room, wait),
        asio::detached);
}

re::se::RoomUpdate room_record(std::string sid) {
    proto::Room record;
    record.sid = std::move(sid);
    return re::se::RoomUpdate{record};
}

TEST_F(RoomTracks, TheSidIsAnsweredAtOnceWhenKnownAndOnceKnownOtherwise) {
    // Waiting before any valid sid: an invalid one does not answer.
    SidWait early;
    wait_for_sid(io, room, early);
    (void)feed(room_record("xyz"));
    EXPECT_FALSE(early.result);
    (void)feed(room_record("RM_first"));
    ASSERT_TRUE(early.result && *early.result);
    EXPECT_EQ(**early.result, "RM_first");

    // Known: at once, and a later sid does not change the answer.
    (void)feed(room_record("RM_second"));
    SidWait late;
    wait_for_sid(io, room, late);
    (void)feed();
    ASSERT_TRUE(late.result && *late.result);
    EXPECT_EQ(**late.result, "RM_first");
}

TEST_F(RoomTracks, TheSidWaitFailsWhenTheRoomClosesFirst) {
    SidWait wait;
    wait_for_sid(io, room, wait);
    (void)feed(re::engine_event::Disconnected{proto::DisconnectReason::ClientInitiated});
    ASSERT_TRUE(wait.result);
    ASSERT_FALSE(*wait.result);
    EXPECT_EQ(wait.result->error().text(), "room failure: the room closed before its sid was known");
    // A wait begun after the close fails at once too.
    SidWait after;
    wait_for_sid(io, room, after);
    (void)feed();
    ASSERT_TRUE(after.result);
    EXPECT_FALSE(*after.result);
}

}  // namespace
}  // namespace oru::room::room

namespace oru::room::room {
namespace {

// ---- Mutes of remote tracks ---------------------------------------------------------

TEST_F(RoomTracks, ARemoteTrackFollowsItsPublicationsMuteAndItsListenersHearOnlyChanges) {
    auto bo = record("PA_b", "bo", {"TR_1"});
    bo.tracks[0].muted = true;
    // A muted publication gives a muted track, its native track off, and no mute event.
    EXPECT_EQ(
        feed(arriving("PA_b", "TR_1"), re::se::ParticipantUpdate{{bo}}),
        (std::vector<std::string>{"ParticipantConnected", "ParticipantActive", "TrackPublished", "TrackSubscribed"}));
    auto participant = room->remote_participant_by_identity("bo");
    ASSERT_TRUE(participant);
    auto track = *participant->state->publications.at("TR_1").state->remote_track;
    EXPECT_TRUE(track.is_muted());
    EXPECT_FALSE(track.rtc_track.enabled());

    std::vector<std::string> heard;
    track.mute->on_muted([&](const RemoteTrack& t) { heard.push_back("muted " + t.sid); });
    track.mute->on_unmuted([&](const RemoteTrack& t) { heard.push_back("unmuted " + t.sid); });
    const struct Step {
        bool muted;
        std::vector<std::string> events;
        std::vector<std::string> heard;
    } steps[] = {
        {false, {"TrackUnmuted", "ParticipantsUpdated"}, {"unmuted TR_1"}},
        // The same flag again changes nothing and calls nobody.
        {false, {"ParticipantsUpdated"}, {"unmuted TR_1"}},
        {true, {"TrackMuted", "ParticipantsUpdated"}, {"unmuted TR_1", "muted TR_1"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.muted);
        bo.tracks[0].muted = step.muted;
        EXPECT_EQ(feed(re::se::ParticipantUpdate{{bo}}), step.events);
        EXPECT_EQ(heard, step.heard);
        // Every copy of the track shares the flag; the native track is off while muted.
        EXPECT_EQ(track.is_muted(), step.muted);
        EXPECT_EQ(participant->state->publications.at("TR_1").state->remote_track->is_muted(), step.muted);
        EXPECT_EQ(track.rtc_track.enabled(), !step.muted);
    }
}

TEST_F(RoomTracks, ATrackWhosePublicationGoesIsDisabledForEveryCopyTheProgramHolds) {
    (void)feed(arriving("PA_b", "TR_1"), re::se::ParticipantUpdate{{record("PA_b", "bo", {"TR_1", "TR_2"})}});
    auto participant = room->remote_participant_by_identity("bo");
    ASSERT_TRUE(participant);
    auto held = *participant->state->publications.at("TR_1").state->remote_track;
    ASSERT_TRUE(held.rtc_track.enabled());
    EXPECT_EQ(feed(re::se::ParticipantUpdate{{record("PA_b", "bo", {"TR_2"})}}),
              (std::vector<std::string>{"TrackUnsubscribed", "TrackUnpublished", "ParticipantsUpdated"}));
    EXPECT_FALSE(held.rtc_track.enabled());
}

// A second track for a publication that has one replaces it: the one replaced goes
// quiet for every copy the program holds, as an unpublished one does. The same native
// track delivered again is the new track itself and stays on.
TEST_F(RoomTracks, ATrackReplacedByAnotherForItsPublicationIsDisabled) {
    (void)feed(re::se::ParticipantUpdate{{record("PA_b", "bo", {"TR_1"})}});
    auto first = arriving("PA_b", "TR_1");
    first.track = native_track("native-first");
    EXPECT_EQ(feed(std::move(first)), std::vector<std::string>{"TrackSubscribed"});
    auto participant = room->remote_participant_by_identity("bo");
    ASSERT_TRUE(participant);
    const auto& publication = *participant->state->publications.at("TR_1").state;
    const auto held = *publication.remote_track;
    ASSERT_TRUE(held.rtc_track.enabled());

    const struct {
        const char* what;
        std::string native_id;
        bool old_stays_on;
    } cases[] = {
        {"the same native track again", "native-first", true},
        {"another native track", "native-second", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto again = arriving("PA_b", "TR_1");
        // The same id is the same native track, as the library hands it over again.
        again.track = c.old_stays_on ? held.rtc_track : native_track(c.native_id);
        EXPECT_EQ(feed(std::move(again)), (std::vector<std::string>{"TrackUnsubscribed", "TrackSubscribed"}));
        EXPECT_EQ(held.rtc_track.enabled(), c.old_stays_on);
        ASSERT_TRUE(publication.remote_track);
        EXPECT_EQ(publication.remote_track->rtc_track.id(), c.native_id);
        EXPECT_TRUE(publication.remote_track->rtc_track.enabled());
    }
}

TEST(RemoteTrackMutes, ASetToTheSameFlagTouchesNeitherTheNativeTrackNorTheListeners) {
    RemoteTrack track{"TR_x", native_track("n", false)};
    int calls = 0;
    track.mute->on_unmuted([&](const RemoteTrack&) { ++calls; });
    track.set_muted(false);
    // The native track was off by the program's own choice: an unmute that is no change leaves it.
    EXPECT_FALSE(track.rtc_track.enabled());
    EXPECT_EQ(calls, 0);
    track.set_muted(true);
    track.set_muted(false);
    EXPECT_TRUE(track.rtc_track.enabled());
    EXPECT_EQ(calls, 1);
}

TEST(LocalTrackMutes, OnlyAChangeReachesTheNativeTrackAndTheListenersAndAFreshTrackIsUnmutedOfNoSource) {
    LocalTrack track{
        std::make_shared<LocalTrackState>("mic", TrackKind::Audio, TrackSource::Unknown, native_track("n"))};
    EXPECT_FALSE(track.is_muted());
    EXPECT_EQ(track.state->sid, unknown_track_sid);
    std::vector<std::string> heard;
    track.state->mute.on_muted([&](const LocalTrack& t) { heard.push_back("muted " + t.state->name); });
    track.state->mute.on_unmuted([&](const LocalTrack& t) { heard.push_back("unmuted " + t.state->name); });
    const std::pair<bool, bool> steps[] = {{false, true}, {true, false}, {true, false}, {false, true}, {false, true}};
    for (const auto& [muted, enabled] : steps) {
        track.set_muted(muted);
        EXPECT_EQ(track.is_muted(), muted);
        EXPECT_EQ(track.state->rtc_track.enabled(), enabled);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"muted mic", "unmuted mic"}));
}

// A published microphone as publishing wires it: the track attached to its
// publication, the publication entered in the participant's map, whose mute requests
// are recorded, and the room's relays raising events.
struct MuteChain : ::testing::Test {
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
    base::ChannelReceiver<RoomEvent> events = event_dispatcher_register(*dispatcher);
    LocalParticipant local = make_local_participant("PA_me", "me");
    LocalTrack track{
        std::make_shared<LocalTrackState>("mic", TrackKind::Audio, TrackSource::Microphone, native_track("n"))};
    LocalPublication publication{std::make_shared<PublicationState>()};
    std::vector<std::pair<std::string, bool>> requests;

    void SetUp() override {
        install_local_participant_relays(local, dispatcher);
        track.state->sid = "TR_mic";
        set_publication_track(publication, track);
        participant_add_publication(local, publication,
                                    [this](std::string sid, bool muted) { requests.emplace_back(sid, muted); });
    }
    // The mute events raised since the last call, each checked to carry the local
    // participant and this publication.
    std::vector<std::string> raised() {
        std::vector<std::string> names;
        while (auto event = events.try_receive()) {
            std::visit(
                [&](const auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, room_event::TrackMuted> ||
                                  std::is_same_v<E, room_event::TrackUnmuted>) {
                        EXPECT_EQ(std::get<LocalParticipant>(e.participant), local);
                        EXPECT_EQ(std::get<LocalPublication>(e.publication), publication);
                    }
                },
                *event);
            names.emplace_back(room_event_name(*event));
        }
        return names;
    }
};

TEST_F(MuteChain, ATracksOwnMuteReachesTheServerRequestAndTheRoomEventOnlyOnAChange) {
    // The publication takes the track's sid when the track is attached.
    EXPECT_EQ(publication.state->sid, "TR_mic");
    EXPECT_EQ(local.state->publications.at("TR_mic"), publication);
    using Requests = std::vector<std::pair<std::string, bool>>;
    const struct Step {
        const char* what;
        std::function<void(MuteChain&)> act;
        Requests requests;
        std::vector<std::string> events;
        bool enabled;
    } steps[] = {
        {"mute", [](MuteChain& f) { f.track.set_muted(true); }, {{"TR_mic", true}}, {"TrackMuted"}, false},
        {"mute again", [](MuteChain& f) { f.track.set_muted(true); }, {}, {}, false},
        {"unmute", [](MuteChain& f) { f.track.set_muted(false); }, {{"TR_mic", false}}, {"TrackUnmuted"}, true},
        // The server's request for the state the track is in reaches the publication's
        // handler once, the track unchanged; for a change, through the track as well.
        {"server unmute, no change",
         [](MuteChain& f) { local_publication_set_muted(f.publication, f.track, false); },
         {{"TR_mic", false}},
         {"TrackUnmuted"},
         true},
        {"server mute",
         [](MuteChain& f) { local_publication_set_muted(f.publication, f.track, true); },
         {{"TR_mic", true}, {"TR_mic", true}},
         {"TrackMuted", "TrackMuted"},
         false},
        // With the participant's slot empty, neither the server nor the room hears.
        {"no participant handler",
         [](MuteChain& f) {
             f.local.handlers->track_unmuted.set({});
             f.track.set_muted(false);
         },
         {},
         {},
         true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        requests.clear();
        step.act(*this);
        EXPECT_EQ(requests, step.requests);
        EXPECT_EQ(raised(), step.events);
        EXPECT_EQ(track.state->rtc_track.enabled(), step.enabled);
    }
}

TEST_F(MuteChain, ATrackDetachedOrAPublicationRemovedReportsNothingMore) {
    // Removed from the participant: the publication's handlers do nothing.
    ASSERT_TRUE(participant_remove_publication(local, "TR_mic"));
    EXPECT_TRUE(local.state->publications.empty());
    track.set_muted(true);
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(raised().empty());
    EXPECT_FALSE(participant_remove_publication(local, "TR_mic"));

    // Entered again but with its track detached: the track mutes alone.
    participant_add_publication(local, publication,
                                [this](std::string sid, bool muted) { requests.emplace_back(sid, muted); });
    set_publication_track(publication, std::nullopt);
    EXPECT_FALSE(publication.state->local_track);
    track.set_muted(false);
    EXPECT_TRUE(track.state->rtc_track.enabled());
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(raised().empty());

    // A second track attached in its place reports; the first stays cut off.
    LocalTrack other{
        std::make_shared<LocalTrackState>("mic2", TrackKind::Audio, TrackSource::Microphone, native_track("m"))};
    other.state->sid = "TR_mic2";
    set_publication_track(publication, other);
    EXPECT_EQ(publication.state->sid, "TR_mic2");
    track.set_muted(true);
    other.set_muted(true);
    EXPECT_EQ(requests, (std::vector<std::pair<std::string, bool>>{{"TR_mic2", true}}));
    EXPECT_EQ(raised(), (std::vector<std::string>{"TrackMuted"}));
}

TEST_F(MuteChain, NeitherThePublicationNorTheParticipantIsKeptAliveByTheChain) {
    std::weak_ptr<PublicationState> weak_publication = publication.state;
    std::weak_ptr<LocalParticipantState> weak_participant = local.state;
    local.state->publications.clear();
    publication = LocalPublication{};
    EXPECT_TRUE(weak_publication.expired());
    // The track outlives its publication; its mute then reaches nobody.
    track.set_muted(true);
    EXPECT_FALSE(track.state->rtc_track.enabled());
    EXPECT_TRUE(requests.empty());
    local = LocalParticipant{};
    EXPECT_TRUE(weak_participant.expired());
}

TEST(LocalTrackMutes, AMuteTheServerWasNotToldOfIsLogged) {
    asio::io_context io;
    auto [dc_tx, dc_rx] = base::make_channel<re::DataChannelEvent>();
    auto [session_tx, session_rx] = base::make_channel<re::SessionEvent>();
    auto session = std::make_shared<re::RtcSession>(io.get_executor(), dc_tx, session_tx);
    auto [engine, engine_events] = re::RtcEngine::start(io.get_executor(), session, std::move(session_rx), {});
    // The session has no signalling connection: every request fails as on a closed engine.
    LogCapture lines("room::participant");
    struct Step {
        bool muted;
        const char* line;
    };
    for (const auto& step :
         {Step{true, "error could not mute track: "}, Step{false, "error could not unmute track: "}}) {
        SCOPED_TRACE(step.muted);
        bool done = false;
        asio::co_spawn(
            io,
            [](std::weak_ptr<re::RtcEngine> engine, bool muted, bool& done) -> asio::awaitable<void> {
                auto telling = tell_server_muted(std::move(engine), "TR_mic", muted);
                co_await std::move(telling);
                done = true;
            }(engine, step.muted, done),
            asio::detached);
        io.restart();
        for (int i = 0; !done && i < 200; ++i) io.run_for(10ms);
        ASSERT_TRUE(done);
        const auto text = lines.text();
        const auto at = text.find(step.line);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find("engine is closed", at), std::string::npos) << text;
    }
}

// ---- A mute while publishing ----------------------------------------------------------

// A mute made after the AddTrack went out, while the server answers or while the
// sender is made, reaches the server and the room's event once, as any later mute;
// a mute taken back before the publication hears of it is no change at all.
TEST(MuteWhilePublishing, IsToldToTheServerAndRaisedOnce) {
    using Mutes = std::vector<proto::MuteTrackRequest>;
    const struct Case {
        const char* what;
        std::function<void(PublishingRoom&)> while_answering;
        std::function<void(PublishingRoom&)> while_making_the_sender;
        Mutes told;
        std::vector<std::string> events;
    } cases[] = {
        {"muted while the server answers",
         [](PublishingRoom& r) { r.track.set_muted(true); },
         {},
         {{"TR_mic", true}},
         {"TrackMuted", "LocalTrackPublished"}},
        {"muted while the sender is made",
         {},
         [](PublishingRoom& r) { r.track.set_muted(true); },
         {{"TR_mic", true}},
         {"TrackMuted", "LocalTrackPublished"}},
        {"muted and unmuted again while the server answers",
         [](PublishingRoom& r) {
             r.track.set_muted(true);
             r.track.set_muted(false);
         },
         {},
         {},
         {"LocalTrackPublished"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PublishingRoom r;
        PublishOptions options;
        options.source = TrackSource::Microphone;
        auto publishing = oru::test::start(r.io, r.room->publish_track(r.track, options));
        r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
        EXPECT_FALSE(r.queued<proto::signal_request::AddTrack>().at(0).muted);
        if (c.while_answering) c.while_answering(r);
        if (c.while_making_the_sender) r.connection->on_sender = [&] { c.while_making_the_sender(r); };
        r.answer_add_track();
        auto published = oru::test::drive(r.io, publishing);
        ASSERT_TRUE(published) << published.error().text();
        // Time for a mute told twice to be queued twice.
        r.io.restart();
        r.io.run_for(100ms);
        EXPECT_EQ(r.queued<proto::signal_request::Mute>(), c.told);
        EXPECT_EQ(r.raised(), c.events);
        EXPECT_EQ(r.track.state->rtc_track.enabled(), c.told.empty());
    }
}

// ---- Subscriptions ---------------------------------------------------------------------

// bo's track TR_1, subscribed and attached in the room `r`.
void subscribed_track_of_bo(PublishingRoom& r) {
    asio::co_spawn(r.io, r.room->on_engine_event(re::EngineEvent{arriving("PA_b", "TR_1")}), asio::detached);
    asio::co_spawn(
        r.io, r.room->on_engine_event(re::EngineEvent{re::se::ParticipantUpdate{{record("PA_b", "bo", {"TR_1"})}}}),
        asio::detached);
    r.io.restart();
    r.io.run_for(100ms);
    ASSERT_EQ(r.raised(), (std::vector<std::string>{"ParticipantConnected", "ParticipantActive", "TrackPublished",
                                                    "TrackSubscribed"}));
}

// Each wish goes to the server naming the track and its publisher; an unsubscribe takes
// the track away with its event, a subscribe waits for the server to send it again.
TEST(Subscriptions, EachWishAsksTheServerForTheTrackOfItsParticipant) {
    PublishingRoom r;
    subscribed_track_of_bo(r);
    const auto publication = [&] {
        return r.room->remote_participant_by_identity("bo")->state->publications.at("TR_1");
    };
    using Update = proto::UpdateSubscription;
    const struct Step {
        bool subscribe;
        std::vector<std::string> events;
    } steps[] = {{false, {"TrackUnsubscribed"}}, {true, {}}, {false, {}}};
    std::vector<Update> asked;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.subscribe);
        auto done = oru::test::run(r.io, r.room->set_subscribed("TR_1", step.subscribe));
        ASSERT_TRUE(done) << done.error().text();
        asked.push_back(Update{{"TR_1"}, step.subscribe, {proto::ParticipantTracks{"PA_b", {"TR_1"}}}});
        EXPECT_EQ(r.queued<proto::signal_request::Subscription>(), asked);
        EXPECT_EQ(r.raised(), step.events);
        EXPECT_EQ(publication().state->subscribed, step.subscribe);
        EXPECT_FALSE(publication().state->remote_track);
    }
    auto unknown = oru::test::run(r.io, r.room->set_subscribed("TR_2", false));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "room failure: track not found");
    EXPECT_EQ(r.queued<proto::signal_request::Subscription>().size(), asked.size());
}

// The track is taken away before the server is asked: a wish that cannot reach the
// server still ends the track here, its event raised, and the caller hears the failure.
TEST(Subscriptions, AnUnsubscribeTheServerCannotHearStillEndsTheTrackWithItsEvent) {
    PublishingRoom r;
    subscribed_track_of_bo(r);
    oru::test::run(r.io, r.room->engine()->close(proto::DisconnectReason::ClientInitiated));
    auto done = oru::test::run(r.io, r.room->set_subscribed("TR_1", false));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("engine is closed"), std::string::npos) << done.error().text();
    EXPECT_EQ(r.raised(), std::vector<std::string>{"TrackUnsubscribed"});
    EXPECT_FALSE(r.room->remote_participant_by_identity("bo")->state->publications.at("TR_1").state->remote_track);
    EXPECT_TRUE(r.queued<proto::signal_request::Subscription>().empty());
}

// A published track's sender sends only, with the encodings the publish chose and no
// stream ids: the server knows the track by its records.
TEST(PublishedSender, SendsOnlyAndNamesNoStream) {
    PublishingRoom r;
    PublishOptions options;
    options.source = TrackSource::Microphone;
    auto publishing = oru::test::start(r.io, r.room->publish_track(r.track, options));
    r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
    r.answer_add_track();
    auto published = oru::test::drive(r.io, publishing);
    ASSERT_TRUE(published) << published.error().text();
    ASSERT_EQ(r.connection->inits.size(), 1u);
    const auto& init = r.connection->inits.front();
    EXPECT_EQ(init.direction, wb::RtpTransceiverDirection::SendOnly);
    EXPECT_TRUE(init.stream_ids.empty()) << fmt::format("{}", init.stream_ids);
    EXPECT_EQ(init.send_encodings.size(), 1u);
}

// The server's answer names the publication and gives the track its sid: an answer whose
// record is a data track's, or whose sid is no track sid, is refused before a sender is
// made, and the track is left as it was, so the next publish of it goes through.
TEST(PublishAnsweredWithAnUnusableRecord, FailsWithoutASenderAndLeavesTheTrackPublishable) {
    const struct Case {
        const char* what;
        std::string sid;
        std::int32_t type;
        const char* error;
        const char* line;
    } cases[] = {
        {"an empty sid", "", 0, "room failure: the server answered the publish with an invalid track sid",
         "warning refusing the publish of mic: the server answered with an invalid sid: \n"},
        {"no prefix", "xyz", 0, "room failure: the server answered the publish with an invalid track sid",
         "warning refusing the publish of mic: the server answered with an invalid sid: xyz\n"},
        {"a lower-case prefix", "tr_low", 0, "room failure: the server answered the publish with an invalid track sid",
         "warning refusing the publish of mic: the server answered with an invalid sid: tr_low\n"},
        // (the engine refuses an answer of another kind first, in its own log)
        {"a data track", "TR_data", 2,
         "engine: internal error: track publication answered with kind data for a track of kind audio", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::reset_log_limits();
        PublishingRoom r;
        int senders = 0;
        r.connection->on_sender = [&] { ++senders; };
        LogCapture lines("room");
        auto publishing = oru::test::start(r.io, r.room->publish_track(r.track, PublishOptions{}));
        r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
        auto answer = r.track_published();
        auto& info = *std::get<proto::signal_response::TrackPublished>(answer.message).track;
        info.sid = c.sid;
        info.type = c.type;
        EXPECT_TRUE(oru::test::run(r.io, re::session_on_signal_event(r.session, answer)));
        auto refused = oru::test::drive(r.io, publishing);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.error);
        if (c.line) {
            EXPECT_NE(lines.text().find(c.line), std::string::npos) << lines.text();
        }
        EXPECT_EQ(senders, 0);
        EXPECT_EQ(r.track.state->sid, unknown_track_sid);
        EXPECT_EQ(r.track.state->kind, TrackKind::Audio);
        EXPECT_TRUE(r.room->local_participant().state->publications.empty());
        EXPECT_TRUE(r.raised().empty());

        auto again = oru::test::start(r.io, r.room->publish_track(r.track, PublishOptions{}));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 2; });
        r.answer_add_track(2);
        auto published = oru::test::drive(r.io, again);
        ASSERT_TRUE(published) << published.error().text();
        EXPECT_EQ(published->state->sid, "TR_mic");
        EXPECT_EQ(r.track.state->sid, "TR_mic");
        EXPECT_EQ(senders, 1);
    }
}

// A close while the server has not answered a publish ends that publish at once with
// the room's closed error (the answer would never come): the room is not held for the
// publish's time limit, nothing of the track stays, and a second close is refused.
TEST(PublishPendingAtClose, EndsAtOnceWithTheClosedErrorAndLeavesNothingBehind) {
    PublishingRoom r;  // the publish's limit stays the default ten seconds
    r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    PublishOptions options;
    options.source = TrackSource::Microphone;
    auto publishing = oru::test::start(r.io, r.room->publish_track(r.track, options));
    r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
    ASSERT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    auto closed = oru::test::run(r.io, r.room->close());
    EXPECT_TRUE(closed) << closed.error().text();
    auto published = oru::test::drive(r.io, publishing);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s);
    ASSERT_FALSE(published);
    EXPECT_TRUE(std::holds_alternative<room_error::AlreadyClosed>(published.error().value)) << published.error().text();
    EXPECT_TRUE(r.room->local_participant().state->publications.empty());
    EXPECT_FALSE(r.track.state->transceiver);
    EXPECT_EQ(r.track.state->sid, unknown_track_sid);
    const auto raised = r.raised();
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackPublished"), 0);
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "Disconnected"), 1);
    // The session is closed: a late answer finds nobody waiting and registers nothing.
    r.answer_add_track();
    EXPECT_TRUE(r.room->local_participant().state->publications.empty());
    auto again = oru::test::run(r.io, r.room->close());
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<room_error::AlreadyClosed>(again.error().value));
    // A publish after the close is refused at once too.
    auto late = oru::test::run(r.io, r.room->publish_track(r.track, options));
    ASSERT_FALSE(late);
    EXPECT_TRUE(std::holds_alternative<room_error::AlreadyClosed>(late.error().value));
}

// Two restarts close together can both republish one track. The second republish
// finds the first one's ask still waiting for the server, or its publication already
// made: nothing failed, so nothing is logged as a failure, not at once and not when the
// room goes (a republish overtaken by a later restart is otherwise kept for that
// restart and reported at the end if none took it). The track ends published once.
TEST(RepublishOfATrackAnotherRepublishHas, IsNoFailure) {
    const struct Case {
        const char* what;
        bool first_answered;  // before the second republish runs
        bool overtaken;       // a later restart began before the second republish ran
    } cases[] = {
        {"the first still waits for its answer", false, false},
        {"the first has published it", true, false},
        {"the first still waits, the second overtaken", false, true},
        {"the first has published it, the second overtaken", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PublishingRoom r;
        r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
        LogCapture log("room");
        PublishOptions options;
        options.source = TrackSource::Microphone;
        auto first = oru::test::start(r.io, RoomTasks::republish(*r.room, r.track, options, "TR_old", 0));
        r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
        if (c.first_answered) {
            r.answer_add_track();
            oru::test::drive(r.io, first);
        }
        if (c.overtaken) {
            auto [tx, rx] = re::RecoveryReply::make();
            oru::test::run(r.io, r.room->on_engine_event(re::EngineEvent{re::engine_event::Restarting{std::move(tx)}}));
        }
        oru::test::run(r.io, RoomTasks::republish(*r.room, r.track, options, "TR_old", 0));
        if (!c.first_answered) {
            r.answer_add_track();
            oru::test::drive(r.io, first);
        }
        EXPECT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 1u) << "the second republish asked too";
        const auto raised = r.raised();
        EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackRepublished"), 1);
        const auto publications = r.room->local_participant().state->publications;
        ASSERT_EQ(publications.size(), 1u);
        EXPECT_EQ(publications.begin()->first, "TR_mic");
        // The room's end reports what no restart took back.
        oru::test::run(r.io, r.room->on_engine_event(re::EngineEvent{
                                 re::engine_event::Disconnected{proto::DisconnectReason::ClientInitiated}}));
        const auto ended = r.raised();
        EXPECT_EQ(std::count(ended.begin(), ended.end(), "Disconnected"), 1);
        EXPECT_EQ(log.count("failed to republish"), 0u) << log.text();
        EXPECT_EQ(log.count("debug track mic is already published again by another republish"), 1u) << log.text();
    }
}

// A leave that comes while a restart's republish waits for its answer, or after a
// later restart took the republish over and before that restart's republish ran, ends
// the republish: the leave takes the track away, so nothing is logged as a failure.
TEST(RepublishEndedByTheRoomsClose, IsNoFailure) {
    const struct Case {
        const char* what;
        bool overtaken;  // a later restart began and the ask failed on the replaced session
    } cases[] = {{"the republish waits for its answer", false}, {"the republish was overtaken", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PublishingRoom r;
        r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
        LogCapture log("room");
        PublishOptions options;
        options.source = TrackSource::Microphone;
        auto republishing = oru::test::start(r.io, RoomTasks::republish(*r.room, r.track, options, "TR_old", 0));
        r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
        if (c.overtaken) {
            auto [tx, rx] = re::RecoveryReply::make();
            oru::test::run(r.io, r.room->on_engine_event(re::EngineEvent{re::engine_event::Restarting{std::move(tx)}}));
            // The replaced session's server answers with no track: the ask fails there.
            proto::SignalResponse response;
            response.message.emplace<proto::signal_response::TrackPublished>(
                proto::TrackPublishedResponse{r.queued<proto::signal_request::AddTrack>()[0].cid, std::nullopt});
            EXPECT_TRUE(oru::test::run(r.io, re::session_on_signal_event(r.session, std::move(response))));
            oru::test::drive(r.io, republishing);
            EXPECT_EQ(log.count("debug republish of track mic overtaken by a later restart"), 1u) << log.text();
        }
        auto closed = oru::test::run(r.io, r.room->close());
        EXPECT_TRUE(closed) << closed.error().text();
        if (!c.overtaken) oru::test::drive(r.io, republishing);
        const auto raised = r.raised();
        EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackRepublished"), 0);
        EXPECT_EQ(std::count(raised.begin(), raised.end(), "Disconnected"), 1);
        EXPECT_TRUE(r.room->local_participant().state->publications.empty());
        EXPECT_EQ(log.count("failed to republish"), 0u) << log.text();
        EXPECT_EQ(log.count("debug republish of track mic ended by the room's close"), 1u) << log.text();
    }
}

// The close the room begins by itself once the engine reports a disconnect (the server
// ended the room, or a restart gave up) is no leave of the program's: a restart's
// republish it ends has failed, and says so at error, as when the restart gives up.
TEST(RepublishEndedByTheRoomsOwnCloseAfterADisconnect, IsAFailure) {
    PublishingRoom r;
    r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    LogCapture log("room");
    PublishOptions options;
    options.source = TrackSource::Microphone;
    auto republishing = oru::test::start(r.io, RoomTasks::republish(*r.room, r.track, options, "TR_old", 0));
    r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
    oru::test::run(r.io, r.room->on_engine_event(
                             re::EngineEvent{re::engine_event::Disconnected{proto::DisconnectReason::ServerShutdown}}));
    oru::test::drive(r.io, republishing);
    const auto raised = r.raised();
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackRepublished"), 0);
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "Disconnected"), 1);
    EXPECT_EQ(log.count("error failed to republish track mic after rtc_engine restarted: "), 1u) << log.text();
    EXPECT_EQ(log.count("ended by the room's close"), 0u) << log.text();
    // The program's close after it finds the room closed already.
    auto closed = oru::test::run(r.io, r.room->close());
    ASSERT_FALSE(closed);
    EXPECT_TRUE(std::holds_alternative<room_error::AlreadyClosed>(closed.error().value)) << closed.error().text();
}

asio::awaitable<void> publish_ignoring_result(std::shared_ptr<Room> room, LocalTrack track, PublishOptions options) {
    (void)co_await room->publish_track(std::move(track), std::move(options));
}

// A publish or a republish cancelled while it waits for the server's answer (the
// coroutine ends by an exception) no longer counts as asking: a count left behind would
// make a later publish of the track be taken for a republish, which no restart lets go.
// Nor does the engine keep the ask: kept, it would refuse the track's next publish as
// already published, and a resume would ask the server for it again.
TEST(PublishCancelledWhileAsking, LeavesNoAskCounted) {
    const struct Case {
        const char* what;
        bool republish;
    } cases[] = {{"the program's publish", false}, {"a restart's republish", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PublishingRoom r;
        PublishOptions options;
        options.source = TrackSource::Microphone;
        auto task =
            base::spawn(r.io.get_executor(), c.republish ? RoomTasks::republish(*r.room, r.track, options, "TR_old", 0)
                                                         : publish_ignoring_result(r.room, r.track, options));
        r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
        const auto cid = r.track.state->rtc_track.id();
        const auto counted = [&] {
            auto [republishes, programs] = RoomTasks::asks(*r.room);
            return (c.republish ? republishes : programs).contains(cid);
        };
        ASSERT_TRUE(counted()) << "the ask was never counted";
        task.cancel();
        auto ended = oru::test::run(r.io, task.join());
        ASSERT_FALSE(ended) << "the publish ended without the cancel";
        EXPECT_EQ(RoomTasks::asks(*r.room), (std::pair<std::map<std::string, int>, std::map<std::string, int>>{}));
        EXPECT_TRUE(oru::test::run(r.io, re::session_waiting_tracks(r.session)).empty()) << "the engine kept the ask";
        // Published again at once, before any answer to the first ask: asked anew.
        auto again = oru::test::start(r.io, r.room->publish_track(r.track, options));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() > 1; });
        ASSERT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 2u) << "the second publish was not asked";
        EXPECT_EQ(oru::test::run(r.io, re::session_waiting_tracks(r.session)), std::set<std::string>{cid});
        r.answer_add_track(2);
        auto published = oru::test::drive(r.io, again);
        ASSERT_TRUE(published) << published.error().text();
        EXPECT_EQ(r.room->local_participant().state->publications.count("TR_mic"), 1u);
    }
}

// A track whose publish is cancelled while it waits for the server and that is published
// again in the same turn (a camera turned off and on at once) comes back: the cancelled
// ask, still unwinding when the new one reaches the engine, is no publish of the track
// that waits, so the new one is asked and published, whichever of the two came first.
TEST(PublishCancelledWhileAsking, AndPublishedAgainInTheSameTurnIsAskedAgain) {
    for (const bool cancel_first : {true, false}) {
        SCOPED_TRACE(cancel_first ? "cancelled, then published again" : "published again, then cancelled");
        PublishingRoom r;
        PublishOptions options;
        options.source = TrackSource::Microphone;
        auto task = base::spawn(r.io.get_executor(), publish_ignoring_result(r.room, r.track, options));
        r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
        ASSERT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 1u);
        std::optional<std::future<std::expected<LocalPublication, RoomError>>> again;
        if (cancel_first) task.cancel();
        again.emplace(oru::test::start(r.io, r.room->publish_track(r.track, options)));
        if (!cancel_first) task.cancel();
        r.run_until([&] {
            return r.queued<proto::signal_request::AddTrack>().size() > 1 ||
                   again->wait_for(0s) == std::future_status::ready;
        });
        ASSERT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 2u)
            << "the new publish was not asked: "
            << (again->wait_for(0s) == std::future_status::ready ? again->get().error().text() : "still waiting");
        EXPECT_FALSE(oru::test::run(r.io, task.join())) << "the first publish ended without its cancel";
        r.answer_add_track(2);
        auto published = oru::test::drive(r.io, *again);
        ASSERT_TRUE(published) << published.error().text();
        EXPECT_EQ(r.room->local_participant().state->publications.count("TR_mic"), 1u);
        EXPECT_TRUE(oru::test::run(r.io, re::session_waiting_tracks(r.session)).empty());
    }
}

// Two publishes of one track at the same time, neither cancelled: the second is refused
// at once and asks nothing, and the first goes on to be published.
TEST(PublishOfATrackWhoseAskWaits, IsRefusedAtOnceWithoutAsking) {
    PublishingRoom r;
    PublishOptions options;
    options.source = TrackSource::Microphone;
    auto first = oru::test::start(r.io, r.room->publish_track(r.track, options));
    r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
    auto second = oru::test::run(r.io, r.room->publish_track(r.track, options));
    ASSERT_FALSE(second);
    const auto* engine = std::get_if<room_error::Engine>(&second.error().value);
    ASSERT_NE(engine, nullptr) << second.error().text();
    EXPECT_EQ(engine->error.kind, re::EngineErrorKind::TrackAlreadyPublished);
    EXPECT_EQ(second.error().text(), "engine: internal error: track already published");
    EXPECT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 1u);
    r.answer_add_track();
    auto published = oru::test::drive(r.io, first);
    ASSERT_TRUE(published) << published.error().text();
}

// A library whose thread is held right after it made a sender, until released: the
// video sender's tuning that follows waits behind the hold.
struct HeldAfterTheSender final : wb::testing::BusyConnection {
    HeldAfterTheSender() { gives_sections = true; }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver(
        std::shared_ptr<bridge::MediaStreamTrack> track, const wb::RtpTransceiverInit& init) override {
        auto made = BusyConnection::add_transceiver(std::move(track), init);
        thread->park(5s);
        return made;
    }
};

// A close that begins while a video publish tunes its sender: the publish takes its
// publication down unheard of and ends with the closed error instead of announcing a
// track on a closed room.
TEST(PublishPendingAtClose, AVideoPublishClosedDuringItsSendersTuningAnnouncesNothing) {
    auto library = std::make_shared<HeldAfterTheSender>();
    PublishingRoom r(library);
    r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    LocalTrack camera{
        std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera, native_track("cam-1"))};
    PublishOptions options;
    options.source = TrackSource::Camera;
    auto publishing = oru::test::start(r.io, r.room->publish_track(camera, options));
    r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
    r.answer_add_track();
    // Added to the participant, its tuning held behind the library's thread.
    r.run_until([&] { return !r.room->local_participant().state->publications.empty(); });
    ASSERT_EQ(r.room->local_participant().state->publications.size(), 1u);
    // The server says who receives what meanwhile: that belongs to this publication only.
    camera.state->remember_qualities({proto::SubscribedQuality{2, true}});
    std::optional<std::expected<void, RoomError>> closed;
    asio::co_spawn(
        r.io,
        [](std::shared_ptr<Room> room, auto& closed) -> asio::awaitable<void> { closed = co_await room->close(); }(
                                                         r.room, closed),
        asio::detached);
    r.io.restart();
    r.io.run_for(50ms);
    library->thread->release();
    auto published = oru::test::drive(r.io, publishing);
    r.run_until([&] { return closed.has_value(); });
    ASSERT_FALSE(published);
    EXPECT_TRUE(std::holds_alternative<room_error::AlreadyClosed>(published.error().value)) << published.error().text();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed);
    EXPECT_TRUE(r.room->local_participant().state->publications.empty());
    const auto raised = r.raised();
    // Never announced, so never unpublished to the program either; the track is left
    // unpublished.
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackPublished"), 0);
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackUnpublished"), 0)
        << fmt::format("{}", fmt::join(raised, " "));
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "Disconnected"), 1);
    EXPECT_EQ(camera.state->sid, unknown_track_sid);
    EXPECT_FALSE(camera.state->transceiver);
    EXPECT_FALSE(camera.state->subscribed_qualities()) << "the undone publication's qualities were kept";
}

// A close that begins while the sender waits for a busy library's thread: the sender's
// call gives up inside the close, and the publish ends as closed, like one whose sender
// came just in time, not as an engine fault logged at error with a renegotiation asked
// of the closing engine.
TEST(PublishPendingAtClose, ASenderThatCannotBeMadeDuringTheCloseEndsThePublishAsClosed) {
    auto library = std::make_shared<wb::testing::BusyConnection>();
    library->gives_sections = true;
    PublishingRoom r(library);
    r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    r.session->options.timings.library_call = 300ms;
    LogCapture log("room");
    PublishOptions options;
    options.source = TrackSource::Microphone;
    auto publishing = oru::test::start(r.io, r.room->publish_track(r.track, options));
    r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
    library->thread->park(5s);
    r.answer_add_track();
    // The answer is in: the sender's call now waits for the held thread.
    r.io.restart();
    r.io.run_for(50ms);
    ASSERT_EQ(publishing.wait_for(0s), std::future_status::timeout) << "the publish did not wait for the library";
    std::optional<std::expected<void, RoomError>> closed;
    asio::co_spawn(
        r.io,
        [](std::shared_ptr<Room> room, auto& closed) -> asio::awaitable<void> { closed = co_await room->close(); }(
                                                         r.room, closed),
        asio::detached);
    auto published = oru::test::drive(r.io, publishing);
    library->thread->release();
    r.run_until([&] { return closed.has_value(); });
    ASSERT_FALSE(published);
    EXPECT_TRUE(std::holds_alternative<room_error::AlreadyClosed>(published.error().value)) << published.error().text();
    EXPECT_EQ(log.count("failed to create the sender"), 0u) << log.text();
    EXPECT_EQ(log.count("debug the sender of TR_mic was not made: the room is closing"), 1u) << log.text();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed);
    EXPECT_TRUE(r.room->local_participant().state->publications.empty());
    EXPECT_EQ(r.track.state->sid, unknown_track_sid);
    const auto raised = r.raised();
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackPublished"), 0);
}

// An unpublish while a busy peer holds the library's thread (the leave path takes the
// microphone down so): the section's sender is asked there, with the removal, so the
// runtime, which chat shares, goes on meanwhile, and the unpublish ends once it is free.
TEST(UnpublishWhileTheLibraryIsBusy, TheRuntimeGoesOnAndTheSenderGoesOnceTheLibraryIsFree) {
    auto library = std::make_shared<wb::testing::BusyConnection>();
    PublishingRoom r(library);
    auto sender = std::make_shared<wb::testing::BusySender>(library->thread, library->counts);
    r.track.state->transceiver.emplace(
        std::make_shared<wb::testing::BusyTransceiver>(library->thread, library->counts, "0", sender));
    LocalPublication publication{std::make_shared<PublicationState>()};
    publication.state->sid = "TR_mic";
    publication.state->local_track = r.track;
    r.room->local_participant().state->publications.emplace("TR_mic", publication);

    library->thread->park(1500ms);
    wb::testing::OthersTimer others(r.io);
    others.start([&] { library->thread->release(); });
    std::optional<Unpublished> done;
    asio::co_spawn(
        r.io,
        [](std::shared_ptr<Room> room, std::optional<Unpublished>& done) -> asio::awaitable<void> {
            done = co_await room->unpublish_track("TR_mic");
        }(r.room, done),
        asio::detached);
    r.run_until([&] { return done.has_value(); });
    others.expect_on_time("an unpublish");
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << done->error().text();
    EXPECT_EQ(library->counts->off_thread, 0);
    EXPECT_FALSE(r.track.state->transceiver);
}

// Leaving while the library's thread is busy past every bound of the close (each
// removal from the library would wait 15 s for it): the tracks are taken down within
// the part of the close before the engine's, and the close, held to its own bound,
// ends within the 3 s a program's exit gives the whole shutdown, with the leave
// written to the server over a link where each write takes a while.
TEST(CloseWhileTheLibraryIsBusy, EndsWithinTheExitsBoundWithTheTracksTakenDownAndTheLeaveSent) {
    constexpr auto exit_bound = 3000ms;
    auto library = std::make_shared<wb::testing::BusyConnection>();
    PublishingRoom r(library);
    r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    auto link = std::make_shared<signal_client::testing::FakeConnection>();
    link->send_delay_ms = 200;
    auto [stream, messages] = signal_client::signal_stream_spawn(r.io.get_executor(), link);
    r.signalling->state =
        signal_client::SignalLifecycleState{signal_client::SignalLifecycleState::Kind::Connected, std::move(stream)};
    for (const std::string sid : {"TR_mic", "TR_cam"}) {
        LocalTrack track{std::make_shared<LocalTrackState>(sid, TrackKind::Audio, TrackSource::Microphone,
                                                           native_track(sid + "-1"))};
        auto sender = std::make_shared<wb::testing::BusySender>(library->thread, library->counts);
        track.state->transceiver.emplace(
            std::make_shared<wb::testing::BusyTransceiver>(library->thread, library->counts, "0", sender));
        LocalPublication publication{std::make_shared<PublicationState>()};
        publication.state->sid = sid;
        publication.state->local_track = track;
        r.room->local_participant().state->publications.emplace(sid, publication);
    }

    library->thread->park(8000ms);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::expected<void, RoomError>> closed;
    asio::co_spawn(
        r.io,
        [](std::shared_ptr<Room> room, std::optional<std::expected<void, RoomError>>& closed) -> asio::awaitable<void> {
            closed = co_await room->close();
        }(r.room, closed),
        asio::detached);
    while (!closed && std::chrono::steady_clock::now() - start < 6s) r.io.run_one_for(10ms);
    const auto took = std::chrono::steady_clock::now() - start;
    // The removals and the close given up on run now; what they hold goes on the
    // library's thread while the test still holds the connection.
    library->thread->release();
    library->thread->flush();
    link->end();
    ASSERT_TRUE(closed) << "the close did not end";
    EXPECT_TRUE(*closed);
    EXPECT_LT(took, exit_bound) << "the close outlasted the exit's bound";
    // It did wait for the library: the bound it keeps to is what was measured.
    EXPECT_GE(took, 1000ms);
    const auto raised = r.raised();
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackUnpublished"), 2);
    const auto sent = link->sent();
    ASSERT_EQ(sent.size(), 1u) << "the leave never reached the server";
    EXPECT_EQ(sent[0].message.index(), proto::signal_request::Leave);
}

// ---- A track taken down before an offer carried it ----------------------------------

// A publisher connection that keeps its sections as the library does: a section gets
// its mid when an offer holding it is applied, and a stopped one is rejected in the
// next offer. Each step goes into `steps`.
struct SectionKeepingConnection final : wb::testing::IdlePeerConnection {
    struct Sender final : bridge::RtpSender {
        std::shared_ptr<bridge::MediaStreamTrack> sent;
        std::shared_ptr<bridge::MediaStreamTrack> track() const override { return sent; }
        wb::RtpParameters parameters() const override { return {}; }
        [[nodiscard]] std::expected<void, bridge::Failure> set_parameters(const wb::RtpParameters&) override {
            return {};
        }
        void set_video_encoder_backend(wb::VideoEncoderBackend) override {}
    };
    struct Section final : bridge::RtpTransceiver {
        std::shared_ptr<Sender> sending = std::make_shared<Sender>();
        std::string id, given_mid;
        bool stopped = false;
        std::uint32_t direction() const override { return 0; }
        [[nodiscard]] std::expected<std::string, bridge::Failure> mid() const override { return given_mid; }
        std::shared_ptr<bridge::RtpSender> sender() const override { return sending; }
        std::shared_ptr<bridge::RtpReceiver> receiver() const override { return nullptr; }
        bool refuses_codecs = false;
        [[nodiscard]] std::expected<void, bridge::Failure> set_codec_preferences(
            const std::vector<wb::RtpCodecCapability>&) override {
            if (refuses_codecs) return std::unexpected("no such codecs");
            return {};
        }
        [[nodiscard]] std::expected<void, bridge::Failure> stop() override {
            stopped = true;
            return {};
        }
    };

    std::vector<std::shared_ptr<Section>> sections;
    std::vector<std::string> steps;
    bool refuses_codecs = false;               // of the sections made from then on
    bool refuses_sections = false;             // every section asked for from then on
    bool refuses_removal = false;              // every sender's removal from then on
    std::vector<std::int32_t> start_bitrates;  // of every bitrate setting that names one

    [[nodiscard]] std::expected<void, bridge::Failure> set_bitrate(const wb::BridgeBitrateSettings& settings) override {
        if (settings.start_bitrate_bps) start_bitrates.push_back(*settings.start_bitrate_bps);
        return {};
    }

    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver(
        std::shared_ptr<bridge::MediaStreamTrack> track, const wb::RtpTransceiverInit&) override {
        if (refuses_sections) return std::unexpected("no section");
        auto section = std::make_shared<Section>();
        section->refuses_codecs = refuses_codecs;
        section->id = track->id();
        section->sending->sent = std::move(track);
        sections.push_back(section);
        steps.push_back("add " + section->id);
        return section;
    }
    [[nodiscard]] std::expected<void, bridge::Failure> remove_track(
        std::shared_ptr<bridge::RtpSender> sender) override {
        for (const auto& section : sections)
            if (section->sending == sender) {
                if (refuses_removal) {
                    steps.push_back("refuse remove " + section->id);
                    return std::unexpected("sender not removable");
                }
                steps.push_back("remove " + section->id);
                section->sending->sent = nullptr;
            }
        return {};
    }
    // What the offer holds: each section that has ever been offered or sends now, by its
    // track, as sending or rejected.
    void create_offer(const wb::RtcOfferAnswerOptions&, SdpDone done) override {
        std::string text = "v=0\r\n";
        for (const auto& section : sections) {
            if (section->stopped && section->given_mid.empty()) continue;
            const bool sends = !section->stopped && section->sending->sent;
            text += fmt::format("m=audio {} UDP/TLS/RTP/SAVPF 111\r\na=mid:{}\r\n{}", sends ? 9 : 0, section->id,
                                sends ? "a=sendonly\r\na=msid:- " + section->id + "\r\n" : "a=inactive\r\n");
        }
        done(std::make_unique<wb::testing::TextDescription>(std::move(text), 0));
    }
    void set_local_description(std::unique_ptr<bridge::SessionDescription> offer, Done done) override {
        std::string holds;
        for (const auto& section : sections) {
            const auto text = offer->to_string();
            if (text.find("a=msid:- " + section->id) != std::string::npos)
                holds += " " + section->id + " sending";
            else if (text.find("a=mid:" + section->id) != std::string::npos)
                holds += " " + section->id + " rejected";
            if (text.find("a=mid:" + section->id) != std::string::npos) section->given_mid = section->id;
        }
        steps.push_back("offer" + holds);
        done({});
    }
};

// The server lists a published track from its AddTrack on, and sees it go only in an
// offer that stops sending it: a track taken down before any offer carried it goes out in
// one offer first, then the next offer rejects it. One already offered goes at once.
TEST(UnpublishBeforeAnOffer, TheTrackGoesOutInOneOfferBeforeTheOfferThatRemovesIt) {
    const std::vector<std::string> steps{"add mic-1", "offer mic-1 sending", "remove mic-1", "offer mic-1 rejected"};
    for (const bool offered_first : {false, true}) {
        SCOPED_TRACE(offered_first ? "taken down after an offer" : "taken down at once");
        auto connection = std::make_shared<SectionKeepingConnection>();
        PublishingRoom r(connection);
        std::vector<std::string> sent;
        r.session->publisher->set_on_offer([&](wb::SessionDescription offer) { sent.push_back(offer.to_string()); });
        PublishOptions options;
        options.source = TrackSource::Microphone;
        auto publishing = oru::test::start(r.io, r.room->publish_track(r.track, options));
        r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
        r.answer_add_track();
        auto published = oru::test::drive(r.io, publishing);
        ASSERT_TRUE(published) << published.error().text();
        if (offered_first) r.run_until([&] { return sent.size() == 1; });
        ASSERT_EQ(sent.size(), offered_first ? 1u : 0u);

        std::optional<Unpublished> done;
        asio::co_spawn(
            r.io,
            [](std::shared_ptr<Room> room, std::optional<Unpublished>& done) -> asio::awaitable<void> {
                done = co_await room->unpublish_track("TR_mic");
            }(r.room, done),
            asio::detached);
        r.run_until([&] { return done.has_value(); });
        ASSERT_TRUE(done);
        EXPECT_TRUE(*done) << done->error().text();
        // The renegotiation the removal asks for, and its offer on its way to the server
        // (handed over after the library took it).
        r.run_until([&] { return connection->steps.size() >= steps.size() && sent.size() >= 2; });
        EXPECT_EQ(connection->steps, steps);
        // What went to the server: the track sending, then an offer without it.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_NE(sent[0].find("a=msid:- mic-1"), std::string::npos) << sent[0];
        EXPECT_EQ(sent[1].find("a=msid:- mic-1"), std::string::npos) << sent[1];
    }
}

// A room whose microphone is published and carried by the publisher's first offer, the
// offers handed to the server kept in `sent`; `fast`: the session negotiates at once
// and waits for each answer, as a server offering fast publishing has it.
struct PublishedMicrophone {
    std::shared_ptr<SectionKeepingConnection> connection = std::make_shared<SectionKeepingConnection>();
    PublishingRoom r{connection};
    std::vector<std::string> sent;
    LocalPublication publication;

    explicit PublishedMicrophone(bool fast = false) {
        r.session->fast_publish = fast;
        r.session->publisher->set_on_offer([this](wb::SessionDescription offer) { sent.push_back(offer.to_string()); });
        PublishOptions options;
        options.source = TrackSource::Microphone;
        auto publishing = oru::test::start(r.io, r.room->publish_track(r.track, options));
        r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
        r.answer_add_track();
        auto published = oru::test::drive(r.io, publishing);
        EXPECT_TRUE(published) << published.error().text();
        if (published) publication = *published;
        r.run_until([&] { return sent.size() == 1; });
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_NE(sent.at(0).find("a=msid:- mic-1"), std::string::npos);
        (void)r.raised();
    }

    // Starts an unpublish of the microphone; its result lands in `done`.
    void start_unpublish(std::optional<Unpublished>& done) {
        asio::co_spawn(
            r.io,
            [](std::shared_ptr<Room> room, std::optional<Unpublished>& done) -> asio::awaitable<void> {
                done = co_await room->unpublish_track("TR_mic");
            }(r.room, done),
            asio::detached);
    }
    // Runs past the negotiation's debounce: an offer asked for would have been made.
    void run_a_while() {
        r.io.restart();
        r.io.run_for(400ms);
    }
};

// The publisher refusing the removal fails the unpublish with the engine's error; the
// track is still taken down on the room's side (the program hears of it once, the
// publication no longer holds the track, which holds no sender), and no renegotiation
// follows, since the connection did not change.
TEST(UnpublishRefusedByThePublisher, FailsWithTheEngineErrorAndAsksNoOffer) {
    PublishedMicrophone m;
    m.connection->refuses_removal = true;
    std::optional<Unpublished> done;
    m.start_unpublish(done);
    m.r.run_until([&] { return done.has_value(); });
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().text(), "engine: internal webrtc failure");
    m.run_a_while();
    EXPECT_EQ(m.r.raised(), std::vector<std::string>{"LocalTrackUnpublished"});
    EXPECT_FALSE(m.publication.state->local_track);
    EXPECT_FALSE(m.r.track.state->transceiver);
    EXPECT_FALSE(m.r.room->local_participant().state->publications.contains("TR_mic"));
    EXPECT_EQ(m.connection->steps,
              (std::vector<std::string>{"add mic-1", "offer mic-1 sending", "refuse remove mic-1"}));
    EXPECT_EQ(m.sent.size(), 1u);
}

// Two unpublishes of one track in the same turn: the first takes it down, the second
// finds nothing and fails without touching the connection; one removal, one event and
// one renegotiation in all.
TEST(UnpublishTwice, TheSecondFindsNothingAndTheTrackGoesOnce) {
    PublishedMicrophone m;
    LogCapture lines("room::participant");
    std::optional<Unpublished> first, second;
    m.start_unpublish(first);
    m.start_unpublish(second);
    m.r.run_until([&] { return first.has_value() && second.has_value(); });
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(*first) << first->error().text();
    EXPECT_EQ(**first, m.publication);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().text(), "room failure: track not found");
    EXPECT_EQ(lines.text(), "warning could not find publication to remove: TrackSid(\"TR_mic\")\n");
    m.r.run_until([&] { return m.sent.size() >= 2; });
    m.run_a_while();
    EXPECT_EQ(m.r.raised(), std::vector<std::string>{"LocalTrackUnpublished"});
    EXPECT_EQ(m.connection->steps,
              (std::vector<std::string>{"add mic-1", "offer mic-1 sending", "remove mic-1", "offer mic-1 rejected"}));
    EXPECT_EQ(m.sent.size(), 2u);
}

// An unpublish while the fast negotiation waits for the server's answer to the offer
// that carried the track: it ends at once, and its renegotiation is one more pass of
// that negotiation, made only once the answer came.
TEST(UnpublishWhileAFastOfferAwaitsItsAnswer, EndsAtOnceAndItsOfferFollowsTheAnswer) {
    re::install_fake_bridge();  // the server's answer is read into a description
    PublishedMicrophone m(true);
    ASSERT_TRUE(m.r.session->state().awaiting_answer);
    std::optional<Unpublished> done;
    m.start_unpublish(done);
    m.r.run_until([&] { return done.has_value(); });
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << done->error().text();
    EXPECT_FALSE(m.r.track.state->transceiver);
    m.run_a_while();
    EXPECT_EQ(m.sent.size(), 1u) << "an offer went out while the last one's answer was awaited";
    EXPECT_EQ(m.connection->steps, (std::vector<std::string>{"add mic-1", "offer mic-1 sending", "remove mic-1"}));

    proto::SignalResponse answer;
    answer.message.emplace<proto::signal_response::Answer>(proto::SessionDescription{"answer", "v=0\r\n", 0, {}});
    ASSERT_TRUE(oru::test::run(m.r.io, re::session_on_signal_event(m.r.session, std::move(answer))));
    m.r.run_until([&] { return m.sent.size() >= 2; });
    m.run_a_while();
    ASSERT_EQ(m.sent.size(), 2u);
    EXPECT_EQ(m.sent[1].find("a=msid:- mic-1"), std::string::npos) << m.sent[1];
    EXPECT_EQ(m.connection->steps.back(), "offer mic-1 rejected");
}

// A library that gives its descriptions on its thread and is held by a busy peer right
// after it gave them, when the room makes the resume's sync state.
class ResumingLibrary final : public wb::testing::BusyConnection {
public:
    std::unique_ptr<bridge::SessionDescription> current_local_description() const override {
        return counted([]() -> std::unique_ptr<bridge::SessionDescription> {
            return std::make_unique<wb::testing::TextDescription>("v=0\r\n", 0);
        });
    }
    std::unique_ptr<bridge::SessionDescription> current_remote_description() const override {
        return counted([this]() -> std::unique_ptr<bridge::SessionDescription> {
            thread->park(1000ms);  // runs once this read is answered
            given_at = std::chrono::steady_clock::now();
            return std::make_unique<wb::testing::TextDescription>("v=0\r\n", 2);
        });
    }
    mutable std::chrono::steady_clock::time_point given_at;  // the library's thread, or once it is idle
};

// A resume tells the server which channels the client holds, by their ids: these are
// the ones the library reported, read without waiting for its busy thread, so the sync
// state is made while a busy peer holds it.
TEST(ResumeWhileTheLibraryIsBusy, TheSyncStateNamesEachChannelByItsIdWithoutWaitingForTheLibrary) {
    auto library = std::make_shared<ResumingLibrary>();
    PublishingRoom r(library);
    r.session->single_pc_active = true;
    const auto channel = [&](const char* label, std::int32_t id) {
        auto fake = std::make_shared<wb::testing::BusyDataChannel>(library->thread, library->counts, label, id, 1);
        return library->thread->call([&] { return wb::DataChannel::wrap(fake); });
    };
    r.session->reliable_dc = channel("_reliable", 1);
    r.session->lossy_dc = channel("_lossy", 2);
    asio::post(r.session->strand(), [&, reliable = channel("_reliable", 3), lossy = channel("_lossy", 4)] {
        auto& state = r.session->state();
        state.publisher_negotiation_requested = true;
        state.remote_reliable = reliable;
        state.remote_lossy = lossy;
    });

    // The request is not sent without a signalling stream; what was made is logged.
    LogCapture log("room");
    auto [reply, replied] = re::RecoveryReply::make();
    asio::co_spawn(r.io, r.room->on_engine_event(re::EngineEvent{re::engine_event::SignalResumed{{}, reply}}),
                   asio::detached);
    r.run_until([&] { return log.count("sending sync state") > 0; });
    const auto made_at = std::chrono::steady_clock::now();
    library->thread->release();
    library->thread->flush();

    const auto text = log.text();
    ASSERT_EQ(log.count("sending sync state"), 1u) << text;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(made_at - library->given_at);
    std::printf("[figure] a resume's sync state was made %lld ms after the busy library gave its descriptions\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 100ms);
    EXPECT_NE(text.find(R"(data_channels: [DataChannelInfo { label: "_reliable", id: 1, target: Publisher }, )"
                        R"(DataChannelInfo { label: "_lossy", id: 2, target: Publisher }, )"
                        R"(DataChannelInfo { label: "_reliable", id: 3, target: Subscriber }, )"
                        R"(DataChannelInfo { label: "_lossy", id: 4, target: Subscriber }])"),
              std::string::npos)
        << text;
    EXPECT_EQ(library->counts->off_thread, 0);
}

// A library whose publisher holds a current offer, so that a single-connection resume
// has a sync state to send.
class OfferingLibrary final : public wb::testing::BusyConnection {
public:
    std::unique_ptr<bridge::SessionDescription> current_local_description() const override {
        return counted([]() -> std::unique_ptr<bridge::SessionDescription> {
            return std::make_unique<wb::testing::TextDescription>("v=0\r\n", 0);
        });
    }
};

// A resume's sync state waits for the local data tracks to be listed and for the
// library's descriptions: a room that ends during either wait sends the server nothing
// of it, and the engine still has its answer.
TEST(ResumeEndedWhileItsSyncStateIsMade, SendsTheServerNothing) {
    const struct Case {
        const char* what;
        bool hold_data_tracks;  // else the library is held while it gives its descriptions
        bool end;
    } cases[] = {
        {"the room goes on", true, false},
        {"ended while the data tracks are listed", true, true},
        {"ended while the library gives its descriptions", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto library = std::make_shared<OfferingLibrary>();
        RoomConnectOptions options;
        options.data_track_query_limit = 100ms;
        PublishingRoom r(library, options);
        r.session->single_pc_active = true;
        // Made and never run: its listing waits until the query's limit.
        auto manager = data_track::data_track_local_manager_new(nullptr);
        if (c.hold_data_tracks)
            RoomTasks::use_local_manager(*r.room, manager.input);
        else
            library->thread->park(5s);
        LogCapture log("room");
        // The signalling is never connected: what the room hands it is dropped there,
        // and said so.
        LogCapture signalling("signal_client");

        auto [reply, replied] = re::RecoveryReply::make();
        asio::co_spawn(r.io,
                       r.room->on_engine_event(re::EngineEvent{re::engine_event::SignalResumed{{}, std::move(reply)}}),
                       asio::detached);
        r.io.restart();
        r.io.run_for(20ms);
        if (c.end) {
            oru::test::run(r.io, r.room->on_engine_event(re::EngineEvent{
                                     re::engine_event::Disconnected{proto::DisconnectReason::ClientInitiated}}));
            ASSERT_EQ(r.room->connection_state(), ConnectionState::Disconnected);
        }
        library->thread->release();
        EXPECT_TRUE(oru::test::run(r.io, replied.receive()).has_value()) << "the engine waits for its answer";
        EXPECT_EQ(signalling.count("dropping pass-through signal"), c.end ? 0u : 1u) << signalling.text();
        EXPECT_EQ(log.count("debug sending sync state"), c.end ? 0u : 1u) << log.text();
    }
}

// ---- Local tracks and the server's description --------------------------------------

TEST(LocalTracks, AnUnpublishedTrackIsUnknownUntilTheServersDescriptionNormalisedReplacesIt) {
    LocalTrackState track("mic", TrackKind::Audio, TrackSource::Unknown, native_track("n"));
    EXPECT_EQ(track.sid, "TR_unknown");
    proto::TrackInfo info;
    info.sid = "TR_mic";
    info.name = "microphone";
    info.type = 0;
    info.source = 7;
    info.audio_features = {0, 9, 6, -1};
    info.muted = true;
    track_update_info(track, info);
    EXPECT_EQ(track.sid, "TR_mic");
    EXPECT_EQ(track.name, "microphone");
    EXPECT_EQ(track.kind, TrackKind::Audio);
    EXPECT_EQ(track.source, TrackSource::Unknown);
    EXPECT_EQ(track.audio_features,
              (std::vector<proto::AudioTrackFeature>{proto::AudioTrackFeature::TfStereo,
                                                     proto::AudioTrackFeature::TfPreconnectBuffer}));
    // The muted flag is the track's own.
    EXPECT_FALSE(track.mute.muted());
    // A record of another kind changes what it may, never the track's kind.
    info.type = 1;
    info.source = 3;
    track_update_info(track, info);
    EXPECT_EQ(track.kind, TrackKind::Audio);
    EXPECT_EQ(track.source, TrackSource::ScreenShare);
}

TEST(SendEncodings, ExplicitEncodingsReplaceAVideoTracksOwnAndAudioIgnoresThem) {
    std::vector<wb::RtpEncodingParameters> given(2);
    given[0].rid = "q";
    given[0].max_bitrate = 100000;
    given[1].rid = "f";
    given[1].max_bitrate = 900000;
    PublishOptions options;
    options.simulcast = false;
    LocalTrackState video("cam", TrackKind::Video, TrackSource::Camera, native_track("v"));
    EXPECT_EQ(send_encodings(video, options, given), given);
    EXPECT_NE(send_encodings(video, options, std::nullopt), given);
    // Without simulcast, two given layers announce no simulcast codec.
    EXPECT_TRUE(add_track_request(video, options, given, proto::EncryptionType::None).simulcast_codecs.empty());

    LocalTrackState audio("mic", TrackKind::Audio, TrackSource::Microphone, native_track("a"));
    options.audio_max_bitrate = 64000;
    const auto sent = send_encodings(audio, options, given);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].max_bitrate, 64000u);
}

// A library that makes sections, counts the senders taken off it, and can hold its
// thread right after it made a sender (the video sender's tuning then waits).
struct SendersCounted final : wb::testing::BusyConnection {
    SendersCounted() { gives_sections = true; }
    std::atomic<bool> hold_after_the_sender{false};
    // The job that makes the sender waits, the sender made, until `unblock` is given.
    std::atomic<bool> block_in_the_sender{false};
    std::binary_semaphore unblock{0};
    std::atomic<int> removed{0};
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver(
        std::shared_ptr<bridge::MediaStreamTrack> track, const wb::RtpTransceiverInit& init) override {
        auto made = BusyConnection::add_transceiver(std::move(track), init);
        if (block_in_the_sender) (void)unblock.try_acquire_for(5s);
        if (hold_after_the_sender) thread->park(5s);
        return made;
    }
    [[nodiscard]] std::expected<void, bridge::Failure> remove_track(std::shared_ptr<bridge::RtpSender>) override {
        ++removed;
        return {};
    }
    int live_senders() const { return counts->transceivers_added - removed; }
};

struct PublishOutcome {
    std::optional<std::expected<LocalPublication, RoomError>> result;
};

asio::awaitable<void> publish_into(std::shared_ptr<Room> room, LocalTrack track, PublishOptions options,
                                   std::shared_ptr<PublishOutcome> out) {
    auto published = co_await room->publish_track(std::move(track), std::move(options));
    out->result = std::move(published);
}

// Where a publish that has the server's answer waits: for the library's thread before it
// makes the sender, while it makes it, or while it tunes a video sender (the publication
// is listed by then).
enum class HeldAt { before_the_sender, inside_the_sender, after_the_sender };
struct AfterTheAnswer {
    const char* what;
    TrackKind kind;
    HeldAt held;
    bool listed;
};
constexpr AfterTheAnswer after_the_answer[] = {
    {"while its sender waits for the library's thread", TrackKind::Audio, HeldAt::before_the_sender, false},
    {"while the library makes its sender", TrackKind::Audio, HeldAt::inside_the_sender, false},
    {"while its video sender is tuned", TrackKind::Video, HeldAt::after_the_sender, true}};

LocalTrack track_of(TrackKind kind) {
    if (kind == TrackKind::Audio)
        return LocalTrack{
            std::make_shared<LocalTrackState>("mic", TrackKind::Audio, TrackSource::Microphone, native_track("mic-1"))};
    return LocalTrack{
        std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera, native_track("cam-1"))};
}

PublishOptions options_of(TrackKind kind) {
    PublishOptions options;
    options.source = kind == TrackKind::Audio ? TrackSource::Microphone : TrackSource::Camera;
    return options;
}

// Answers the publish's AddTrack and leaves it waiting on the held library thread.
void hold_after_the_answer(PublishingRoom& r, SendersCounted& library, const AfterTheAnswer& at) {
    r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 1; });
    if (at.held == HeldAt::before_the_sender) library.thread->park(5s);
    library.block_in_the_sender = at.held == HeldAt::inside_the_sender;
    library.hold_after_the_sender = at.held == HeldAt::after_the_sender;
    r.answer_add_track();
    r.io.restart();
    r.io.run_for(50ms);
    EXPECT_EQ(r.room->local_participant().state->publications.size(), at.listed ? 1u : 0u);
}

// Lets the library's thread go on, and makes later senders without a wait.
void let_the_library_go(SendersCounted& library) {
    library.hold_after_the_sender = false;
    if (library.block_in_the_sender.exchange(false)) library.unblock.release();
    library.thread->release();
}

// A publish cancelled after the server's answer takes down what it made: no sender is
// left that nobody holds, no publication that was never announced stays listed, and the
// track is free, so its next publish is asked and published on one sender.
TEST(PublishCancelledAfterItsAnswer, LeavesNothingAndTheTrackIsPublishedAgain) {
    for (const auto& at : after_the_answer) {
        SCOPED_TRACE(at.what);
        auto library = std::make_shared<SendersCounted>();
        PublishingRoom r(library);
        r.session->options.timings.library_call = 2s;
        const auto track = track_of(at.kind);
        const auto options = options_of(at.kind);
        auto first = std::make_shared<PublishOutcome>();
        auto task = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, first));
        hold_after_the_answer(r, *library, at);
        ASSERT_FALSE(first->result);
        task.cancel();
        r.io.restart();
        r.io.run_for(50ms);
        let_the_library_go(*library);
        EXPECT_FALSE(oru::test::run(r.io, task.join())) << "the publish ended without its cancel";
        r.io.restart();
        r.io.run_for(100ms);
        EXPECT_TRUE(r.room->local_participant().state->publications.empty()) << "an unannounced publication stays";
        EXPECT_EQ(library->live_senders(), 0) << "a sender nobody holds stays";
        EXPECT_EQ(track.state->sid, unknown_track_sid);
        EXPECT_FALSE(track.state->transceiver);
        EXPECT_TRUE(r.raised().empty());

        auto again = std::make_shared<PublishOutcome>();
        auto next = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, again));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 2 || again->result; });
        ASSERT_FALSE(again->result) << again->result->error().text();
        r.answer_add_track(2);
        r.run_until([&] { return again->result.has_value(); });
        ASSERT_TRUE(again->result && *again->result) << (again->result ? again->result->error().text() : "waiting");
        EXPECT_EQ(r.room->local_participant().state->publications.size(), 1u);
        EXPECT_EQ(library->live_senders(), 1);
        const auto raised = r.raised();
        EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackPublished"), 1);
    }
}

// A second publish of a track whose first publish has its answer and makes or tunes its
// sender is refused at once, as one whose ask still waits is: the track is published
// once, on one sender.
TEST(PublishOfATrackWhoseSenderIsMade, IsRefusedAtOnceWithoutAsking) {
    for (const auto& at : after_the_answer) {
        SCOPED_TRACE(at.what);
        auto library = std::make_shared<SendersCounted>();
        PublishingRoom r(library);
        r.session->options.timings.library_call = 3s;
        const auto track = track_of(at.kind);
        const auto options = options_of(at.kind);
        auto first = std::make_shared<PublishOutcome>();
        auto task = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, first));
        hold_after_the_answer(r, *library, at);
        auto second = std::make_shared<PublishOutcome>();
        auto other = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, second));
        r.io.restart();
        r.io.run_for(50ms);
        ASSERT_TRUE(second->result);
        ASSERT_FALSE(*second->result);
        // Refused by the room as published (the publication is listed while its sender
        // is tuned), or as the engine refuses a track whose ask waits.
        const auto& error = second->result->error();
        const auto* engine = std::get_if<room_error::Engine>(&error.value);
        EXPECT_TRUE(std::holds_alternative<room_error::TrackAlreadyPublished>(error.value) ||
                    (engine && engine->error.kind == re::EngineErrorKind::TrackAlreadyPublished))
            << error.text();
        EXPECT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 1u);
        let_the_library_go(*library);
        r.run_until([&] { return first->result.has_value(); });
        ASSERT_TRUE(first->result && *first->result) << (first->result ? first->result->error().text() : "waiting");
        EXPECT_EQ(r.room->local_participant().state->publications.size(), 1u);
        EXPECT_EQ(library->live_senders(), 1);
        const auto raised = r.raised();
        EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackPublished"), 1);
    }
}

asio::awaitable<void> answer_into(std::shared_ptr<re::RtcSession> session, proto::SignalResponse response,
                                  std::shared_ptr<bool> taken) {
    (void)co_await re::session_on_signal_event(std::move(session), std::move(response));
    *taken = true;
}

// A second publish of a track started in the handler turns around the session taking
// the first one's answer, before that publish takes it up: the session forgets the ask
// when the answer comes, and the track is still published once, on one sender.
TEST(PublishOfATrackJustAnswered, IsRefusedAtOnceWithoutAsking) {
    for (const auto kind : {TrackKind::Audio, TrackKind::Video})
        for (const int turns : {0, 1, 2, 3, 4, 6, 8}) {
            SCOPED_TRACE(fmt::format("{} after {} turns", kind == TrackKind::Audio ? "audio" : "video", turns));
            auto library = std::make_shared<SendersCounted>();
            PublishingRoom r(library);
            r.session->options.timings.library_call = 3s;
            const auto track = track_of(kind);
            const auto options = options_of(kind);
            auto first = std::make_shared<PublishOutcome>();
            auto task = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, first));
            r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 1; });
            library->thread->park(5s);
            auto taken = std::make_shared<bool>(false);
            auto answering = base::spawn(r.io.get_executor(), answer_into(r.session, r.track_published(), taken));
            r.io.restart();
            for (int i = 0; i < turns; ++i) r.io.poll_one();
            auto second = std::make_shared<PublishOutcome>();
            auto other = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, second));
            r.io.restart();
            r.io.run_for(50ms);
            ASSERT_TRUE(*taken);
            ASSERT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 1u) << "the second publish was asked";
            ASSERT_TRUE(second->result);
            ASSERT_FALSE(*second->result);
            const auto* engine = std::get_if<room_error::Engine>(&second->result->error().value);
            EXPECT_TRUE(engine && engine->error.kind == re::EngineErrorKind::TrackAlreadyPublished)
                << second->result->error().text();
            let_the_library_go(*library);
            r.run_until([&] { return first->result.has_value(); });
            ASSERT_TRUE(first->result && *first->result) << (first->result ? first->result->error().text() : "waiting");
            r.io.restart();
            r.io.run_for(50ms);
            EXPECT_EQ(r.room->local_participant().state->publications.size(), 1u);
            EXPECT_EQ(library->live_senders(), 1);
            const auto raised = r.raised();
            EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackPublished"), 1);
        }
}

// The server's acceptance of the last AddTrack, with what the test changes in its track.
proto::SignalResponse track_published_as(PublishingRoom& r, const std::function<void(proto::TrackInfo&)>& change) {
    auto response = r.track_published();
    change(*std::get<proto::signal_response::TrackPublished>(response.message).track);
    return response;
}

// An answer naming another kind than the track's is a failed publish: no sender is made
// (an audio sender set up as video, or the reverse), the track keeps its kind and is
// free, and its next publish announces it as what it is and gives it the sender of its
// kind.
TEST(PublishAnsweredAsAnotherKind, FailsBeforeItsSenderAndTheTrackIsPublishedAgainAsItsOwnKind) {
    const struct Case {
        const char* what;
        TrackKind kind;
        std::int32_t answered_type;
        const char* error;
    } cases[] = {
        {"a microphone answered as video", TrackKind::Audio, 1,
         "engine: internal error: track publication answered with kind video for a track of kind audio"},
        {"a camera answered as audio", TrackKind::Video, 0,
         "engine: internal error: track publication answered with kind audio for a track of kind video"},
        {"a microphone answered as a data track", TrackKind::Audio, 2,
         "engine: internal error: track publication answered with kind data for a track of kind audio"},
        {"a camera answered with a type of no kind", TrackKind::Video, 7,
         "engine: internal error: track publication answered with unknown track type 7 for a track of kind video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture lines("rtc_engine::peer_transport");
        auto library = std::make_shared<SendersCounted>();
        PublishingRoom r(library);
        const auto track = track_of(c.kind);
        const auto options = options_of(c.kind);
        auto first = std::make_shared<PublishOutcome>();
        auto task = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, first));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 1; });
        ASSERT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 1u);
        const auto answer = track_published_as(r, [&](proto::TrackInfo& info) { info.type = c.answered_type; });
        EXPECT_TRUE(oru::test::run(r.io, re::session_on_signal_event(r.session, answer)));
        r.run_until([&] { return first->result.has_value(); });
        ASSERT_TRUE(first->result);
        ASSERT_FALSE(*first->result);
        EXPECT_EQ(first->result->error().text(), c.error);
        EXPECT_NE(lines.text().find("it is not published"), std::string::npos) << lines.text();
        EXPECT_EQ(library->counts->transceivers_added.load(), 0);
        EXPECT_EQ(library->counts->parameters_set.load(), 0);
        EXPECT_TRUE(r.room->local_participant().state->publications.empty());
        EXPECT_EQ(track.state->kind, c.kind);
        EXPECT_EQ(track.state->sid, unknown_track_sid);
        EXPECT_TRUE(r.raised().empty());

        auto again = std::make_shared<PublishOutcome>();
        auto next = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, again));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 2 || again->result; });
        ASSERT_FALSE(again->result) << again->result->error().text();
        const auto asked = r.queued<proto::signal_request::AddTrack>().at(1);
        EXPECT_EQ(asked.type, static_cast<std::int32_t>(c.kind));
        if (c.kind == TrackKind::Audio) {
            EXPECT_TRUE(asked.layers.empty());
        }
        r.answer_add_track(2);
        r.run_until([&] { return again->result.has_value(); });
        ASSERT_TRUE(again->result && *again->result) << (again->result ? again->result->error().text() : "waiting");
        EXPECT_EQ(r.room->local_participant().state->publications.size(), 1u);
        EXPECT_EQ(library->live_senders(), 1);
        // Only a video sender has its degradation preference written.
        EXPECT_EQ(library->counts->parameters_set.load(), c.kind == TrackKind::Video ? 1 : 0);
    }
}

// A sender the publisher refuses after the server's answer (the section itself, or a
// video section's codec preferences) fails the publish with the library's failure: no
// publication is kept or announced, the track is free again, a section made is taken off
// the publisher at once (no offer carried it), so no offer is asked for and none carries a
// track that no publication holds; the track's next publish has a sender of its own.
TEST(SenderRefusedAfterTheAnswer, FailsThePublishAndLeavesNoSectionAndNoNegotiation) {
    const struct {
        const char* what;
        TrackKind kind;
        bool refuse_section;
        std::vector<std::string> steps;
    } cases[] = {
        {"a video sender whose codec preferences are refused", TrackKind::Video, false, {"add cam-1", "remove cam-1"}},
        {"an audio section refused", TrackKind::Audio, true, {}},
        {"a video section refused", TrackKind::Video, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto connection = std::make_shared<SectionKeepingConnection>();
        connection->refuses_codecs = !c.refuse_section;
        connection->refuses_sections = c.refuse_section;
        PublishingRoom r(connection, {}, wb::PeerConnectionFactory(std::make_shared<wb::testing::BusyFactory>()));
        std::vector<std::string> sent;
        r.session->publisher->set_on_offer([&](wb::SessionDescription offer) { sent.push_back(offer.to_string()); });
        const auto track = track_of(c.kind);
        const auto options = options_of(c.kind);
        auto first = std::make_shared<PublishOutcome>();
        auto task = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, first));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 1; });
        r.answer_add_track();
        r.run_until([&] { return first->result.has_value(); });
        ASSERT_TRUE(first->result);
        ASSERT_FALSE(*first->result);
        EXPECT_EQ(first->result->error().text(), "engine: internal webrtc failure");
        // Past the negotiation's debounce: an offer asked for would have been made by now.
        r.io.restart();
        r.io.run_for(400ms);
        EXPECT_EQ(connection->steps, c.steps);
        for (const auto& section : connection->sections) EXPECT_TRUE(section->stopped);
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(r.room->local_participant().state->publications.empty());
        EXPECT_FALSE(track.state->transceiver);
        EXPECT_EQ(track.state->sid, unknown_track_sid);
        EXPECT_TRUE(r.raised().empty());

        connection->refuses_codecs = false;
        connection->refuses_sections = false;
        auto again = std::make_shared<PublishOutcome>();
        auto next = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, again));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 2 || again->result; });
        r.answer_add_track(2);
        r.run_until([&] { return again->result.has_value(); });
        ASSERT_TRUE(again->result && *again->result) << (again->result ? again->result->error().text() : "waiting");
        EXPECT_EQ(r.room->local_participant().state->publications.size(), 1u);
        r.run_until([&] { return !sent.empty(); });
        ASSERT_EQ(sent.size(), 1u);
        // The one offer made carries the new section alone.
        std::size_t sections_offered = 0;
        for (auto at = sent[0].find("m="); at != std::string::npos; at = sent[0].find("m=", at + 1)) ++sections_offered;
        EXPECT_EQ(sections_offered, 1u) << sent[0];
    }
}

// A video publish tells the publisher the sum of its encodings' maxima as its target,
// and the library starts its estimate from what that target gives (for a shared screen,
// nine tenths of it): an encoding without a maximum adds nothing, and encodings without
// any, or a sum too low to set a start by, set none.
TEST(VideoPublishTarget, IsTheSumOfTheEncodingsMaxima) {
    const auto encoding = [](std::optional<std::uint64_t> max) {
        wb::RtpEncodingParameters e;
        e.max_bitrate = max;
        return e;
    };
    const struct {
        const char* what;
        std::vector<wb::RtpEncodingParameters> encodings;
        std::vector<std::int32_t> start_bitrates;
    } cases[] = {
        {"three layers", {encoding(150000), encoding(500000), encoding(1200000)}, {1665000}},
        {"a layer without a maximum", {encoding(150000), encoding(std::nullopt), encoding(1200000)}, {1215000}},
        {"no maxima", {encoding(std::nullopt), encoding(std::nullopt)}, {}},
        {"a sum too low", {encoding(100000), encoding(150000)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto connection = std::make_shared<SectionKeepingConnection>();
        PublishingRoom r(connection);
        const LocalTrack screen{std::make_shared<LocalTrackState>("screen", TrackKind::Video, TrackSource::ScreenShare,
                                                                  native_track("s-1"))};
        PublishOptions options;
        options.source = TrackSource::ScreenShare;
        options.simulcast = false;
        std::optional<std::expected<LocalPublication, RoomError>> done;
        auto task = base::spawn(
            r.io.get_executor(),
            [](std::shared_ptr<Room> room, LocalTrack track, PublishOptions options,
               std::vector<wb::RtpEncodingParameters> encodings,
               std::optional<std::expected<LocalPublication, RoomError>>& done) -> asio::awaitable<void> {
                done = co_await room->publish_track(std::move(track), std::move(options), std::move(encodings));
            }(r.room, screen, options, c.encodings, done));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 1; });
        r.answer_add_track();
        r.run_until([&] { return done.has_value(); });
        ASSERT_TRUE(done && *done) << (done ? done->error().text() : "waiting");
        EXPECT_EQ(connection->start_bitrates, c.start_bitrates);
    }
}

// A second track answered with the sid of a publication of the participant, listed or
// still making its sender, is a failed publish that makes no sender: the first stays
// listed under its sid and can be unpublished, sender and all, and the second track is
// free to be published again.
TEST(PublishAnsweredWithASidInUse, FailsBeforeItsSenderAndTheFirstStaysWholeAndUnpublishable) {
    for (const bool first_listed : {true, false}) {
        SCOPED_TRACE(first_listed ? "the first publication listed" : "the first publication making its sender");
        auto library = std::make_shared<SendersCounted>();
        PublishingRoom r(library);
        r.session->options.timings.library_call = 3s;
        const auto mic = track_of(TrackKind::Audio);
        const LocalTrack other{std::make_shared<LocalTrackState>("mic2", TrackKind::Audio, TrackSource::Microphone,
                                                                 native_track("mic-2"))};
        const auto options = options_of(TrackKind::Audio);
        auto first = std::make_shared<PublishOutcome>();
        auto task = base::spawn(r.io.get_executor(), publish_into(r.room, mic, options, first));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 1; });
        if (!first_listed) library->thread->park(5s);
        r.answer_add_track();
        if (first_listed) {
            r.run_until([&] { return first->result.has_value(); });
            ASSERT_TRUE(first->result && *first->result) << (first->result ? first->result->error().text() : "waiting");
        } else {
            r.io.restart();
            r.io.run_for(50ms);
            ASSERT_FALSE(first->result);
        }

        auto second = std::make_shared<PublishOutcome>();
        auto other_task = base::spawn(r.io.get_executor(), publish_into(r.room, other, options, second));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 2; });
        r.answer_add_track(2);  // the same sid, TR_mic
        r.run_until([&] { return second->result.has_value(); });
        ASSERT_TRUE(second->result);
        ASSERT_FALSE(*second->result);
        EXPECT_EQ(second->result->error().text(),
                  "room failure: track publication answered with the sid of another published track: TR_mic");
        EXPECT_EQ(other.state->sid, unknown_track_sid);
        EXPECT_FALSE(other.state->transceiver);

        if (!first_listed) {
            library->thread->release();
            r.run_until([&] { return first->result.has_value(); });
            ASSERT_TRUE(first->result && *first->result) << (first->result ? first->result->error().text() : "waiting");
        }
        EXPECT_EQ(library->counts->transceivers_added.load(), 1);
        const auto& publications = r.room->local_participant().state->publications;
        ASSERT_EQ(publications.size(), 1u);
        ASSERT_TRUE(publications.contains("TR_mic"));
        EXPECT_EQ(publications.at("TR_mic").state->local_track, mic);
        const auto raised = r.raised();
        EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackPublished"), 1);

        auto unpublishing = oru::test::start(r.io, r.room->unpublish_track("TR_mic"));
        auto unpublished = oru::test::drive(r.io, unpublishing);
        ASSERT_TRUE(unpublished) << unpublished.error().text();
        EXPECT_EQ(unpublished->state->local_track, std::nullopt);
        EXPECT_FALSE(mic.state->transceiver);
        r.run_until([&] { return library->live_senders() == 0; });
        EXPECT_EQ(library->live_senders(), 0) << "the first publication's sender stays";

        auto again = std::make_shared<PublishOutcome>();
        auto next = base::spawn(r.io.get_executor(), publish_into(r.room, other, options, again));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 3 || again->result; });
        ASSERT_FALSE(again->result) << again->result->error().text();
        r.answer_add_track(3);
        r.run_until([&] { return again->result.has_value(); });
        ASSERT_TRUE(again->result && *again->result) << (again->result ? again->result->error().text() : "waiting");
        EXPECT_EQ(publications.at("TR_mic").state->local_track, other);
    }
}

// A publish of a track made at once after its earlier publish was cancelled, past the
// server's answer, is not refused because of the cancelled one: it waits for that one
// to take down what it made, then is asked and published, on one sender.
TEST(PublishRightAfterACancelPastTheAnswer, WaitsForTheCancelledOneAndIsPublished) {
    for (const auto& at : after_the_answer) {
        SCOPED_TRACE(at.what);
        auto library = std::make_shared<SendersCounted>();
        PublishingRoom r(library);
        r.session->options.timings.library_call = 2s;
        const auto track = track_of(at.kind);
        const auto options = options_of(at.kind);
        auto first = std::make_shared<PublishOutcome>();
        auto task = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, first));
        hold_after_the_answer(r, *library, at);
        ASSERT_FALSE(first->result);
        task.cancel();
        auto again = std::make_shared<PublishOutcome>();
        auto next = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, again));
        r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 2 || again->result; });
        ASSERT_FALSE(again->result) << again->result->error().text();
        let_the_library_go(*library);
        EXPECT_FALSE(oru::test::run(r.io, task.join())) << "the publish ended without its cancel";
        r.answer_add_track(2);
        r.run_until([&] { return again->result.has_value(); });
        ASSERT_TRUE(again->result && *again->result) << (again->result ? again->result->error().text() : "waiting");
        r.io.restart();
        r.io.run_for(100ms);
        EXPECT_EQ(r.room->local_participant().state->publications.size(), 1u);
        EXPECT_EQ(library->live_senders(), 1);
        EXPECT_TRUE(track.state->transceiver);
        const auto raised = r.raised();
        EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackPublished"), 1);
        EXPECT_EQ(std::count(raised.begin(), raised.end(), "LocalTrackUnpublished"), 0);
    }
}

// A publish of an audio track on an executor of its own (`held`) that the test turns by
// hand: it is asked, then cancelled; the cancel lands (and marks the hold) in one turn of
// that executor, and the unwinding it starts waits there until the test runs it.
class PublishBehindACancelHeldBack : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 300 && r.queued<proto::signal_request::AddTrack>().empty(); ++i) {
            held.restart();
            held.poll();
            r.io.restart();
            r.io.run_for(1ms);
        }
        ASSERT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 1u);
        ASSERT_FALSE(first->result);
        task.cancel();
        held.restart();
        ASSERT_EQ(held.run_one(), 1u);
    }

    PublishingRoom r;
    asio::io_context held;
    const LocalTrack track = track_of(TrackKind::Audio);
    const PublishOptions options = options_of(TrackKind::Audio);
    std::shared_ptr<PublishOutcome> first = std::make_shared<PublishOutcome>();
    base::TaskHandle<void> task = base::spawn(held.get_executor(), publish_into(r.room, track, options, first));
};

// A publish that finds its track held only by a cancelled publish sleeps until that one
// lets the track go: nothing of it runs while the cancelled one is held back, and it is
// asked within a few turns of the release.
TEST_F(PublishBehindACancelHeldBack, SleepsUntilTheReleaseAndIsThenAsked) {
    auto again = std::make_shared<PublishOutcome>();
    auto next = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, again));
    std::size_t turns = 0;
    const auto until = std::chrono::steady_clock::now() + 200ms;
    r.io.restart();
    while (std::chrono::steady_clock::now() < until) turns += r.io.run_one_until(until);
    EXPECT_FALSE(again->result) << "the publish ended while the track was held";
    EXPECT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 1u);
    EXPECT_LT(turns, 20u) << "the waiting publish kept waking";
    // The cancelled publish unwinds and lets the track go: the waiting one is asked.
    held.restart();
    held.run();
    EXPECT_FALSE(first->result) << "the cancelled publish ended without its cancel";
    r.io.restart();
    for (int i = 0; i < 10 && r.queued<proto::signal_request::AddTrack>().size() < 2; ++i) r.io.poll_one();
    EXPECT_EQ(r.queued<proto::signal_request::AddTrack>().size(), 2u);
    r.answer_add_track(2);
    r.run_until([&] { return again->result.has_value(); });
    ASSERT_TRUE(again->result && *again->result) << (again->result ? again->result->error().text() : "waiting");
}

// The room's close ends a publish waiting behind a cancelled one at once.
TEST_F(PublishBehindACancelHeldBack, EndsAtOnceWhenTheRoomCloses) {
    auto again = std::make_shared<PublishOutcome>();
    auto next = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, again));
    r.io.restart();
    r.io.run_for(20ms);
    ASSERT_FALSE(again->result);
    (void)oru::test::start(r.io, r.room->close());
    r.io.restart();
    for (int i = 0; i < 50 && !again->result; ++i) r.io.poll_one();
    ASSERT_TRUE(again->result) << "the waiting publish outlived the close";
    EXPECT_TRUE(std::holds_alternative<room_error::AlreadyClosed>(again->result->error().value))
        << again->result->error().text();
}

// Its own cancel ends a publish waiting behind a cancelled one, and leaves nothing that
// keeps the track from being published once it is let go.
TEST_F(PublishBehindACancelHeldBack, EndsWithItsOwnCancel) {
    auto waiting = std::make_shared<PublishOutcome>();
    auto next = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, waiting));
    r.io.restart();
    r.io.run_for(20ms);
    next.cancel();
    EXPECT_FALSE(oru::test::run(r.io, next.join())) << "the waiting publish ended without its cancel";
    EXPECT_FALSE(waiting->result);
    held.restart();
    held.run();
    auto last = std::make_shared<PublishOutcome>();
    auto after = base::spawn(r.io.get_executor(), publish_into(r.room, track, options, last));
    r.run_until([&] { return r.queued<proto::signal_request::AddTrack>().size() == 2 || last->result; });
    ASSERT_FALSE(last->result) << last->result->error().text();
    r.answer_add_track(2);
    r.run_until([&] { return last->result.has_value(); });
    ASSERT_TRUE(last->result && *last->result) << (last->result ? last->result->error().text() : "waiting");
}

// A room that never had end-to-end encryption set up closes as any other.
TEST(CloseOfARoomWithoutEncryption, EndsTheRoom) {
    PublishingRoom r;
    auto closed = oru::test::run(r.io, r.room->close());
    EXPECT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(r.room->connection_state(), ConnectionState::Disconnected);
}

// The close the room begins itself once the server ended it takes the tracks down, and
// the program still hears of each after the Disconnected, before its streams end.
TEST(TheRoomsOwnCloseAfterADisconnect, RaisesLocalTrackUnpublishedAfterTheDisconnected) {
    auto library = std::make_shared<SendersCounted>();
    PublishingRoom r(library);
    r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    PublishOptions options;
    options.source = TrackSource::Microphone;
    auto publishing = oru::test::start(r.io, r.room->publish_track(r.track, options));
    r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
    r.answer_add_track();
    auto published = oru::test::drive(r.io, publishing);
    ASSERT_TRUE(published) << published.error().text();
    (void)r.raised();
    oru::test::run(r.io, r.room->on_engine_event(
                             re::EngineEvent{re::engine_event::Disconnected{proto::DisconnectReason::ServerShutdown}}));
    r.io.restart();
    r.io.run_for(300ms);
    const auto raised = r.raised();
    const auto disconnected = std::find(raised.begin(), raised.end(), "Disconnected");
    ASSERT_NE(disconnected, raised.end()) << fmt::format("{}", fmt::join(raised, " "));
    EXPECT_EQ(std::count(disconnected, raised.end(), "LocalTrackUnpublished"), 1)
        << fmt::format("{}", fmt::join(raised, " "));
    EXPECT_TRUE(r.room->local_participant().state->publications.empty());
    EXPECT_FALSE(r.track.state->transceiver);
    EXPECT_EQ(library->removed, 1);
}

// A room connected with a published microphone, as a restart finds it: the server
// answered the publish under `TR_mic`, and the program has heard every event so far.
struct RestartingRoom {
    std::shared_ptr<SendersCounted> library = std::make_shared<SendersCounted>();
    PublishingRoom r{library};
    PublishOptions options;

    RestartingRoom() {
        r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
        options.source = TrackSource::Microphone;
        auto publishing = oru::test::start(r.io, r.room->publish_track(r.track, options));
        r.run_until([&] { return !r.queued<proto::signal_request::AddTrack>().empty(); });
        r.answer_add_track();
        auto published = oru::test::drive(r.io, publishing);
        EXPECT_TRUE(published) << published.error().text();
        step(re::engine_event::Resumed{re::RecoveryReply::make().first});
        EXPECT_EQ(r.room->connection_state(), ConnectionState::Connected);
        (void)r.raised();
    }
    template <class E>
    void step(E payload) {
        oru::test::run(r.io, r.room->on_engine_event(re::EngineEvent{std::move(payload)}));
    }
    std::vector<RoomEvent> events() {
        std::vector<RoomEvent> out;
        while (auto e = r.events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
    // The server's record of the track `ask` asked for again, as TR_mic2 of kind `type`.
    template <class Ask>
    void answer_republish(const Ask& ask, std::int32_t type) {
        proto::SignalResponse response;
        proto::TrackInfo info;
        info.sid = "TR_mic2";
        info.name = ask.name;
        info.type = type;
        info.source = ask.source;
        response.message.emplace<proto::signal_response::TrackPublished>(proto::TrackPublishedResponse{ask.cid, info});
        EXPECT_TRUE(oru::test::run(r.io, re::session_on_signal_event(r.session, std::move(response))));
    }
    // The kinds of the requests queued for the server, oldest first.
    std::vector<std::size_t> sent() const {
        std::vector<std::size_t> kinds;
        for (const auto& request : r.signalling->queue) kinds.push_back(request.message.index());
        return kinds;
    }
};

std::vector<std::string> names_of(const std::vector<RoomEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(room_event_name(e));
    return out;
}

// A restart gives every local track a new publication: the engine has its answer before
// anything is asked, the old sender goes and the track is asked for again as it was
// published, then the program hears the old publication go, the new one come, which
// replaced which, and last that the room is connected again.
TEST(RestartOfARoomWithAPublishedTrack, PublishesItAgainAndReconnectsAfterIt) {
    namespace rq = proto::signal_request;
    RestartingRoom t;
    auto& r = t.r;
    const auto first_ask = r.queued<rq::AddTrack>().at(0);
    t.step(re::engine_event::Restarting{re::RecoveryReply::make().first});
    EXPECT_EQ(names_of(t.events()), (std::vector<std::string>{"ConnectionStateChanged", "Reconnecting"}));
    r.signalling->queue.clear();

    auto [reply, reply_rx] = re::RecoveryReply::make();
    auto handling =
        oru::test::start(r.io, r.room->on_engine_event(re::EngineEvent{re::engine_event::Restarted{std::move(reply)}}));
    auto answer = oru::test::run(r.io, reply_rx.receive());
    EXPECT_TRUE(answer.has_value()) << "the engine waits for its answer";
    r.run_until([&] { return !r.queued<rq::AddTrack>().empty(); });
    ASSERT_EQ(r.queued<rq::AddTrack>().size(), 1u) << fmt::format("{}", t.sent());
    const auto ask = r.queued<rq::AddTrack>()[0];
    EXPECT_EQ(ask.cid, first_ask.cid);
    EXPECT_EQ(ask.name, first_ask.name);
    EXPECT_EQ(ask.source, first_ask.source);
    EXPECT_EQ(t.library->removed, 1) << "the old sender stays on the publisher";
    EXPECT_EQ(r.room->connection_state(), ConnectionState::Reconnecting) << "connected before the track is back";

    t.answer_republish(ask, ask.type);
    r.run_until([&] { return r.room->connection_state() == ConnectionState::Connected; });
    oru::test::drive(r.io, handling);

    const auto out = t.events();
    ASSERT_EQ(names_of(out),
              (std::vector<std::string>{"LocalTrackUnpublished", "LocalTrackPublished", "LocalTrackRepublished",
                                        "ConnectionStateChanged", "Reconnected"}));
    EXPECT_EQ(std::get<ev::LocalTrackUnpublished>(out[0]).publication.state->sid, "TR_mic");
    EXPECT_EQ(std::get<ev::LocalTrackPublished>(out[1]).publication.state->sid, "TR_mic2");
    const auto& republished = std::get<ev::LocalTrackRepublished>(out[2]);
    EXPECT_EQ(republished.previous_sid, "TR_mic");
    EXPECT_EQ(republished.publication.state->sid, "TR_mic2");
    EXPECT_EQ(republished.track.state, r.track.state);
    EXPECT_EQ(std::get<ev::ConnectionStateChanged>(out[3]).state, ConnectionState::Connected);
    const auto publications = r.room->local_participant().state->publications;
    ASSERT_EQ(publications.size(), 1u);
    EXPECT_EQ(publications.begin()->first, "TR_mic2");
    // Who may subscribe is told to the new session after the track is back.
    EXPECT_EQ(t.sent(), (std::vector<std::size_t>{rq::AddTrack, rq::SubscriptionPermission}));
}

// A restart's republish the server refuses, in a room that goes on: the failure is
// logged, the old publication is gone and no new one comes, and the room is connected
// again all the same, its permissions told to the new session.
TEST(RestartOfARoomWithAPublishedTrack, WhoseRepublishFailsIsConnectedAgainWithoutIt) {
    namespace rq = proto::signal_request;
    RestartingRoom t;
    auto& r = t.r;
    t.step(re::engine_event::Restarting{re::RecoveryReply::make().first});
    (void)t.events();
    r.signalling->queue.clear();
    LogCapture log("room");
    auto handling = oru::test::start(
        r.io, r.room->on_engine_event(re::EngineEvent{re::engine_event::Restarted{re::RecoveryReply::make().first}}));
    r.run_until([&] { return !r.queued<rq::AddTrack>().empty(); });
    const auto ask = r.queued<rq::AddTrack>().at(0);
    // The server's record names another kind of track than the one asked for.
    t.answer_republish(ask, static_cast<std::int32_t>(proto::TrackType::Video));
    r.run_until([&] { return r.room->connection_state() == ConnectionState::Connected; });
    oru::test::drive(r.io, handling);

    const auto out = names_of(t.events());
    EXPECT_EQ(out, (std::vector<std::string>{"LocalTrackUnpublished", "ConnectionStateChanged", "Reconnected"}));
    EXPECT_EQ(log.count("error failed to republish track mic after rtc_engine restarted: "), 1u) << log.text();
    EXPECT_TRUE(r.room->local_participant().state->publications.empty());
    EXPECT_EQ(t.sent(), (std::vector<std::size_t>{rq::AddTrack, rq::SubscriptionPermission}));
}

// A restart's republish that the server's disconnect cuts off while the track is asked
// for has failed (as any republish the room's own close ends), and the server of the
// room that ended is told nothing more: no permissions, no Reconnected.
TEST(RestartEndedDuringItsRepublish, TellsTheServerNothingAfterTheEnd) {
    namespace ee = re::engine_event;
    RestartingRoom t;
    auto& r = t.r;
    t.step(ee::Restarting{re::RecoveryReply::make().first});
    (void)t.events();
    r.signalling->queue.clear();
    LogCapture log("room");
    auto restarted = oru::test::start(
        r.io, r.room->on_engine_event(re::EngineEvent{ee::Restarted{re::RecoveryReply::make().first}}));
    auto disconnected = oru::test::start(
        r.io, r.room->on_engine_event(re::EngineEvent{ee::Disconnected{proto::DisconnectReason::ServerShutdown}}));
    oru::test::drive(r.io, restarted);
    oru::test::drive(r.io, disconnected);
    r.io.restart();
    r.io.run_for(300ms);

    const auto raised = names_of(t.events());
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "Disconnected"), 1) << fmt::format("{}", raised);
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "Reconnected"), 0) << fmt::format("{}", raised);
    EXPECT_EQ(log.count("error failed to republish track mic after rtc_engine restarted: "), 1u) << log.text();
    EXPECT_EQ(r.queued<proto::signal_request::SubscriptionPermission>().size(), 0u) << fmt::format("{}", t.sent());
}

}  // namespace
}  // namespace oru::room::room
