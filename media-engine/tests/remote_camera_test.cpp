// The watch of a remote member's camera in a room without a server: it subscribes to
// the member's camera, sets the subscription wish again when something else cleared
// it, drops a feed whose track ended and attaches the track again once it is live,
// and lets go (line and view) when the room's events end. The room's samples report
// only the camera tracks it still receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/log.hpp"
#include "oru/media_engine/video/camera_engine.hpp"
#include "oru/media_engine/video/watched_video.hpp"
#include "oru/media_engine/voice/rtc_stats_summary.hpp"
#include "oru/media_engine/voice/voice_room.hpp"
#include "oru/room/room/room.hpp"
#include "support/serverless_room.hpp"

namespace {

using oru::media_engine::testing::eventually;

namespace asio = boost::asio;
namespace rr = oru::room::room;
namespace re = oru::room::rtc_engine;
namespace wb = oru::webrtc_binding;
namespace mv = oru::media_engine::video;
namespace mvo = oru::media_engine::voice;
namespace rs = oru::model::rtc_stats;
using namespace std::chrono_literals;

// The lines of the remote camera's log.
struct CameraLines {
    std::shared_ptr<spdlog::logger> logger = oru::base::logger("media_engine::video::remote_camera");
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    CameraLines() {
        sink->set_pattern("%v");
        logger->sinks().push_back(sink);
    }
    ~CameraLines() { std::erase(logger->sinks(), sink); }
    std::size_t count(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& line : sink->last_formatted()) n += line.find(part) != std::string::npos;
        return n;
    }
};

// Ann's room; she publishes a camera.
struct RemoteCameraRoom : oru::media_engine::testing::ServerlessRoom {
    std::shared_ptr<oru::client_core::RemoteCameraWatch> watch;

    void let_go() override { watch.reset(); }
    void SetUp() override {
        ServerlessRoom::SetUp();
        engine_event(re::EngineEvent{re::se::ParticipantUpdate{{ann_with_camera(false)}}});
    }

    // Ann's record as the server sends it.
    static oru::room::proto::ParticipantInfo ann_with_camera(bool muted) {
        oru::room::proto::ParticipantInfo ann;
        ann.sid = "PA_ann";
        ann.identity = "ann";
        ann.state = static_cast<std::int32_t>(oru::room::proto::ParticipantState::Active);
        oru::room::proto::TrackInfo camera;
        camera.sid = "TR_cam";
        camera.type = 1;
        camera.source = static_cast<std::int32_t>(rr::TrackSource::Camera);
        camera.muted = muted;
        ann.tracks.push_back(camera);
        return ann;
    }
    // Ann's camera track reaches the room.
    std::shared_ptr<oru::media_engine::testing::BlankVideoTrack> track_arrives(std::string id) {
        return video_arrives("PA_ann|TR_cam", std::move(id));
    }
    std::shared_ptr<rr::PublicationState> camera() {
        auto ann = room->remote_participant_by_identity("ann");
        return ann ? ann->state->publications.at("TR_cam").state : nullptr;
    }
    bool wished() {
        bool out = false;
        on_room([&] { out = camera()->subscribed; });
        return out;
    }
    std::string fed_from() {
        std::string out;
        on_room([&] { out = watch->stream_key(); });
        return out;
    }
    void start_watch() {
        on_room([&] { watch = mv::watch_remote_camera(io.get_executor(), room, {"bob", "ann"}, 0); });
    }
};

TEST_F(RemoteCameraRoom, AWishClearedByAnotherIsSetAgainWithOrWithoutATrack) {
    for (const bool with_track : {false, true}) {
        SCOPED_TRACE(with_track ? "a track attached" : "no track yet");
        CameraLines lines;
        start_watch();
        ASSERT_TRUE(eventually([&] { return wished(); })) << "the camera was not subscribed";
        if (with_track) {
            track_arrives("cam-1");
            ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
        }
        // Something else (another view of the room) takes the wish away, well before the
        // 2 s after which a subscription without a track is asked again anyway.
        const auto cleared = std::chrono::steady_clock::now();
        on_room([&] { asio::co_spawn(io, room->set_subscribed("TR_cam", false), asio::detached); });
        ASSERT_TRUE(eventually([&] { return wished(); })) << "the cleared wish was never set again";
        EXPECT_LT(std::chrono::steady_clock::now() - cleared, 1500ms) << "set again only by the 2 s renewal";
        EXPECT_EQ(lines.count("no track"), 0u) << "a wish set again is not a missing track";
        on_room([&] { watch.reset(); });
        ASSERT_TRUE(eventually([&] { return !wished(); })) << "the dropped watch kept its subscription";
    }
}

TEST_F(RemoteCameraRoom, AFeedWhoseTrackEndedGoesAndTheTrackIsAttachedAgainOnceLive) {
    CameraLines lines;
    start_watch();
    ASSERT_TRUE(eventually([&] { return wished(); }));
    auto track = track_arrives("cam-1");
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
    EXPECT_EQ(track->sinks_added.load(), 1);

    track->ended = true;  // the stream ended on the same track
    ASSERT_TRUE(eventually([&] { return fed_from().empty(); })) << "a feed on an ended track was kept";
    EXPECT_EQ(track->sinks_removed.load(), 1);
    EXPECT_EQ(track->sinks_added.load(), 1) << "an ended track was attached again";

    track->ended = false;
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; })) << "the live track was not attached again";
    EXPECT_EQ(track->sinks_added.load(), 2);
    EXPECT_EQ(lines.count("camera of ann: track came"), 2u);
}

// The program's watch runs on an executor of its own, beside the room's task on
// another thread: what it reads of the room's publications (the wish, the track, the
// muted flag) it reads under the room's lock, as the thread checker sees.
TEST_F(RemoteCameraRoom, AWatchOnAnotherThreadFollowsTheRoomAsOnTheRoomsOwn) {
    asio::io_context watch_io;
    auto watch_work = asio::make_work_guard(watch_io);
    std::thread watch_runner([&] { watch_io.run(); });
    const auto on_watch = [&](auto f) { asio::post(watch_io, asio::use_future(std::move(f))).get(); };
    on_watch([&] { watch = mv::watch_remote_camera(watch_io.get_executor(), room, {"ann"}, 0); });
    ASSERT_TRUE(eventually([&] { return wished(); })) << "the camera was not subscribed";
    track_arrives("cam-1");
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
    for (const bool muted : {true, false, true})
        engine_event(re::EngineEvent{re::se::ParticipantUpdate{{ann_with_camera(muted)}}});
    on_room([&] { asio::co_spawn(io, room->set_subscribed("TR_cam", false), asio::detached); });
    ASSERT_TRUE(eventually([&] { return wished(); })) << "the cleared wish was never set again";
    on_watch([&] { watch.reset(); });
    ASSERT_TRUE(eventually([&] { return !wished(); })) << "the dropped watch kept its subscription";
    watch_work.reset();
    // The dropped watch's task ends on its own executor: it runs out of work there,
    // rather than being stopped with the task's frame still waiting on the room.
    const bool ran_out = eventually([&] { return watch_io.stopped(); });
    watch_io.stop();
    watch_runner.join();
    EXPECT_TRUE(ran_out) << "the dropped watch's task never ended";
}

// The camera's first picture wakes the watch: it sees it at once, not at a look of its
// own, here put off far beyond the test's bound.
TEST_F(RemoteCameraRoom, TheFirstPictureWakesTheWatch) {
    CameraLines lines;
    on_room([&] {
        watch = mv::watch_remote_camera(io.get_executor(), room, {"ann"}, 0, {.least_wait = 60s, .longest_wait = 60s});
    });
    ASSERT_TRUE(eventually([&] { return wished(); }));
    auto track = track_arrives("cam-1");  // a room event: the watch looks and attaches
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
    ASSERT_EQ(lines.count("first picture"), 0u);
    ASSERT_TRUE(track->deliver(wb::VideoFrame{wb::I420Buffer::create(4, 4), 1}));
    EXPECT_TRUE(eventually([&] { return lines.count("camera of ann: first picture") == 1; }))
        << "the first picture was seen only by a later look";
    for (int i = 2; i <= 4; ++i) ASSERT_TRUE(track->deliver(wb::VideoFrame{wb::I420Buffer::create(4, 4), i}));
    EXPECT_EQ(mv::view_of(watch.get())->pushed(), 4u);
    EXPECT_EQ(lines.count("first picture"), 1u);
}

TEST_F(RemoteCameraRoom, AWatchWhoseRoomIsGoneLetsGoAndEmptiesItsView) {
    CameraLines lines;
    start_watch();
    ASSERT_TRUE(eventually([&] { return wished(); }));
    auto view = mv::view_of(watch.get());
    ASSERT_NE(view, nullptr);
    view->push({wb::I420Buffer::create(4, 4), 1, mv::Clock::now()});
    on_room([&] { rr::event_dispatcher_close(*dispatcher); });  // the room's events end
    ASSERT_TRUE(eventually([&] { return lines.count("camera of ann: let go") == 1; })) << "no let go line";
    EXPECT_TRUE(view->take().empty()) << "the view kept the camera's pictures";
    EXPECT_TRUE(eventually([&] { return !wished(); })) << "the subscription stayed";
}

// What the watch and the room log, each line with the moment it came: the watch's own
// lines and the layer requests the room sends for it.
class TimedLines {
public:
    using Time = std::chrono::steady_clock::time_point;
    TimedLines() {
        for (const auto& logger : loggers_) logger->sinks().push_back(sink_);
    }
    ~TimedLines() {
        for (const auto& logger : loggers_) std::erase(logger->sinks(), sink_);
    }
    // When each line holding `part` came, in order.
    std::vector<Time> times(std::string_view part) const {
        std::vector<Time> out;
        for (const auto& [at, text] : sink_->lines())
            if (text.find(part) != std::string::npos) out.push_back(at);
        return out;
    }
    std::size_t count(std::string_view part) const { return times(part).size(); }
    // The layers asked of the server for ann's camera, with their moments.
    std::vector<std::pair<Time, std::string>> layers_asked() const {
        static constexpr std::string_view marker = "track=TR_cam, quality=Ok(";
        std::vector<std::pair<Time, std::string>> out;
        for (const auto& [at, text] : sink_->lines())
            if (auto i = text.find(marker); i != std::string::npos) {
                const auto from = i + marker.size();
                out.emplace_back(at, text.substr(from, text.find(')', from) - from));
            }
        return out;
    }
    std::vector<std::string> layer_names_asked() const {
        std::vector<std::string> out;
        for (const auto& [at, name] : layers_asked()) out.push_back(name);
        return out;
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        std::vector<std::pair<Time, std::string>> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.emplace_back(std::chrono::steady_clock::now(), std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

    private:
        std::vector<std::pair<Time, std::string>> lines_;
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    std::vector<std::shared_ptr<spdlog::logger>> loggers_{oru::base::logger("media_engine::video::remote_camera"),
                                                          oru::base::logger("room::participant::remote_participant")};
};

constexpr std::uint8_t no_layer = oru::client_core::RemoteCameraWatch::no_layer;

// Ann's camera is sent in layers, so each layer the watch wants is asked of the server.
struct RemoteCameraTiming : RemoteCameraRoom {
    void SetUp() override {
        RemoteCameraRoom::SetUp();
        ann_says(false);
    }
    void ann_says(bool muted) {
        auto ann = ann_with_camera(muted);
        ann.tracks[0].simulcast = true;
        engine_event(re::EngineEvent{re::se::ParticipantUpdate{{ann}}});
    }
    void watch_at(std::uint8_t layer, std::vector<std::string> identities = {"ann"}) {
        on_room([&] { watch = mv::watch_remote_camera(io.get_executor(), room, identities, layer); });
    }
    void request(std::uint8_t layer) {
        on_room([&] { watch->request_layer(layer); });
    }
    // Ann's camera track reaches the watch, which feeds its view from it.
    std::shared_ptr<oru::media_engine::testing::BlankVideoTrack> attached() {
        auto track = track_arrives("cam-1");
        EXPECT_TRUE(eventually([&] { return fed_from() == "cam-1"; })) << "the track was not attached";
        return track;
    }
    TimedLines lines;
};

// A camera put aside (no layer) and taken up again within 1.5 s keeps everything; put
// aside for longer it is let go, once, 1.5 s after the request, and a later request
// subscribes afresh.
TEST_F(RemoteCameraTiming, ACameraPutAsideIsLetGoOnceAfterItsGrace) {
    watch_at(0);
    ASSERT_TRUE(eventually([&] { return wished(); }));
    attached();

    request(no_layer);
    std::this_thread::sleep_for(500ms);
    request(0);
    std::this_thread::sleep_for(1500ms);  // past the grace the first request started
    EXPECT_EQ(lines.count("let go"), 0u) << "let go although taken up again within the grace";
    EXPECT_TRUE(wished());
    EXPECT_EQ(fed_from(), "cam-1");

    const auto aside = std::chrono::steady_clock::now();
    request(no_layer);
    ASSERT_TRUE(eventually([&] { return lines.count("camera of ann: let go") == 1; })) << "never let go";
    const auto let_go = lines.times("let go").front() - aside;
    EXPECT_GE(let_go, 1500ms) << "the grace counts from the new request";
    EXPECT_LT(let_go, 2500ms);
    EXPECT_FALSE(wished());
    EXPECT_EQ(fed_from(), "");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(lines.count("let go"), 1u) << "let go more than once";

    request(1);
    EXPECT_TRUE(eventually([&] { return lines.count("camera of ann: subscribing at Medium (track TR_cam)") == 1; }))
        << "the camera taken up again was not subscribed";
    EXPECT_TRUE(wished());
}

// A track that shows no picture for 1.2 s raises the least layer asked for one step
// (Low, then Medium, then High), each 1.2 s after the last; not for a muted camera,
// nor beyond High.
struct FloorCase {
    const char* what;
    std::uint8_t layer;
    bool muted;
    std::vector<std::string> raises;  // the "no picture at ..." lines, in order
    std::vector<std::string> asked;   // the layers asked after the first
};
void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.what; }

struct RemoteCameraFloor : RemoteCameraTiming, ::testing::WithParamInterface<FloorCase> {};

TEST_P(RemoteCameraFloor, ATrackWithoutAPictureRaisesTheLeastLayerStepByStep) {
    const auto& c = GetParam();
    ann_says(c.muted);
    watch_at(c.layer);
    ASSERT_TRUE(eventually([&] { return wished(); }));
    attached();
    const auto came = lines.times("camera of ann: track came");
    ASSERT_EQ(came.size(), 1u);
    if (!c.raises.empty()) {
        ASSERT_TRUE(eventually([&] { return lines.count("no picture") >= c.raises.size(); }))
            << "the least layer was not raised";
    }
    // Long enough for one more step, which must not come.
    std::this_thread::sleep_for(1800ms);
    ASSERT_EQ(lines.count("no picture"), c.raises.size());
    auto since = came.front();
    for (const auto& raise : c.raises) {
        const auto at = lines.times("camera of ann: no picture " + raise);
        ASSERT_EQ(at.size(), 1u) << raise;
        EXPECT_GE(at.front() - since, 1200ms) << raise;
        EXPECT_LT(at.front() - since, 2000ms) << raise;
        since = at.front();
    }
    auto asked = lines.layer_names_asked();
    ASSERT_FALSE(asked.empty()) << "the subscription asked for no layer";
    asked.erase(asked.begin());
    EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(EachStart, RemoteCameraFloor,
                         ::testing::Values(FloorCase{"from Low",
                                                     0,
                                                     false,
                                                     {"at Low; asking for Medium", "at Medium; asking for High"},
                                                     {"Medium", "High"}},
                                           FloorCase{"from Medium", 1, false, {"at Medium; asking for High"}, {"High"}},
                                           FloorCase{"muted", 0, true, {}, {}},
                                           FloorCase{"already High", 2, false, {}, {}}),
                         [](const auto& info) {
                             std::string name;
                             for (const char c : std::string(info.param.what))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// Layer changes come at least 150 ms apart, and the latest request is the one sent.
TEST_F(RemoteCameraTiming, LayerChangesAreSpacedAndTheLatestRequestCounts) {
    watch_at(0);
    ASSERT_TRUE(eventually([&] { return wished(); }));
    auto track = attached();
    ASSERT_TRUE(track->deliver(wb::VideoFrame{wb::I420Buffer::create(4, 4), 1}));
    ASSERT_TRUE(eventually([&] { return lines.count("first picture") == 1; }));

    request(2);
    ASSERT_TRUE(eventually([&] { return lines.layer_names_asked().back() == "High"; }));
    request(1);
    std::this_thread::sleep_for(40ms);
    request(0);
    ASSERT_TRUE(eventually([&] { return lines.layer_names_asked().back() == "Low"; }));
    std::this_thread::sleep_for(300ms);
    const auto asked = lines.layers_asked();
    EXPECT_EQ(lines.layer_names_asked(), (std::vector<std::string>{"Low", "High", "Low"}))
        << "a request made within 150 ms of a change was sent at once";
    for (std::size_t i = 1; i < asked.size(); ++i)
        EXPECT_GE(asked[i].first - asked[i - 1].first, 145ms) << "layer change " << i;
}

// A subscription that brings no track is asked again 2 s after it was made (and
// every 2 s after); one whose track came is left alone.
TEST_F(RemoteCameraTiming, ASubscriptionWithoutATrackIsAskedAgainAfterTwoSeconds) {
    for (const bool track_comes : {false, true}) {
        SCOPED_TRACE(track_comes ? "the track comes" : "no track");
        TimedLines these;
        watch_at(0);
        ASSERT_TRUE(eventually([&] { return these.count("camera of ann: subscribing at Low") == 1; }));
        const auto subscribed = these.times("camera of ann: subscribing at Low");
        ASSERT_EQ(subscribed.size(), 1u);
        if (track_comes) {
            attached();
            std::this_thread::sleep_for(2500ms);
            EXPECT_EQ(these.count("no track"), 0u) << "a subscription with its track was asked again";
        } else {
            ASSERT_TRUE(eventually([&] { return these.count("camera of ann: no track") == 1; }))
                << "a subscription without a track was never asked again";
            const auto after = these.times("no track").front() - subscribed.front();
            // The times are the lines' own: the subscription's line is written just after
            // its 2 s began, so the second line can come a few microseconds short of it.
            EXPECT_GE(after, 1990ms);
            EXPECT_LT(after, 2800ms);
            EXPECT_TRUE(wished());
        }
        on_room([&] { watch.reset(); });
        ASSERT_TRUE(eventually([&] { return !wished(); }));
    }
}

// Bob's record: a camera (or only a microphone), as the server sends it.
oru::room::proto::ParticipantInfo bob_with(rr::TrackSource source, bool video) {
    oru::room::proto::ParticipantInfo bob;
    bob.sid = "PA_bob";
    bob.identity = "bob";
    bob.state = static_cast<std::int32_t>(oru::room::proto::ParticipantState::Active);
    oru::room::proto::TrackInfo track;
    track.sid = "TR_bob";
    track.type = video ? 1 : 0;
    track.source = static_cast<std::int32_t>(source);
    bob.tracks.push_back(track);
    return bob;
}

// The first listed identity that has a camera (a video one) in the room is watched.
TEST_F(RemoteCameraTiming, TheFirstListedMemberWithACameraIsWatched) {
    const struct {
        const char* what;
        std::optional<std::pair<rr::TrackSource, bool>> bob;  // bob's one track; none: not in the room
        std::vector<std::string> identities;
        const char* subscribed;
    } cases[] = {
        {"bob listed first", std::pair{rr::TrackSource::Camera, true}, {"bob", "ann"}, "camera of bob: subscribing"},
        {"ann listed first", std::pair{rr::TrackSource::Camera, true}, {"ann", "bob"}, "camera of ann: subscribing"},
        {"bob's only a microphone",
         std::pair{rr::TrackSource::Microphone, false},
         {"bob", "ann"},
         "camera of ann: subscribing"},
        {"bob's camera gives only sound",
         std::pair{rr::TrackSource::Camera, false},
         {"bob", "ann"},
         "camera of ann: subscribing"},
        {"bob not in the room", std::nullopt, {"bob", "ann"}, "camera of ann: subscribing"},
        {"none listed in the room", std::nullopt, {"bob", "carl"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bob) engine_event(re::EngineEvent{re::se::ParticipantUpdate{{bob_with(c.bob->first, c.bob->second)}}});
        TimedLines these;
        watch_at(0, c.identities);
        if (c.subscribed)
            EXPECT_TRUE(eventually([&] { return these.count(c.subscribed) == 1; }));
        else
            std::this_thread::sleep_for(300ms);
        EXPECT_EQ(these.count("subscribing"), c.subscribed ? 1u : 0u);
        on_room([&] { watch.reset(); });
        turns();
        if (c.bob) {
            auto gone = bob_with(c.bob->first, c.bob->second);
            gone.state = static_cast<std::int32_t>(oru::room::proto::ParticipantState::Disconnected);
            engine_event(re::EngineEvent{re::se::ParticipantUpdate{{gone}}});
        }
    }
}

// The events that make the watch look again: the room lost or regained, and what a
// listed remote member does (joins, leaves, their tracks); nothing about others.
TEST(CameraEventConcerns, TheRoomAndTheListedRemoteMembersTracksWakeTheWatch) {
    namespace ev = rr::room_event;
    const auto remote = [](std::string identity) {
        auto state = std::make_shared<rr::RemoteParticipantState>();
        state->sid = "PA_" + identity;
        state->identity = std::move(identity);
        return rr::RemoteParticipant{state};
    };
    auto local = rr::make_local_participant("PA_ann", "ann");  // the local side, under a listed name
    const rr::RemotePublication publication{std::make_shared<rr::PublicationState>()};
    const rr::RemoteTrack track{
        .sid = "TR_cam",
        .rtc_track = wb::MediaStreamTrack(std::make_shared<oru::media_engine::testing::BlankVideoTrack>("cam-1"))};
    const auto ann = remote("ann"), carl = remote("carl");
    const struct {
        const char* what;
        rr::RoomEvent event;
        bool concerns;
    } cases[] = {
        {"disconnected", ev::Disconnected{}, true},
        {"reconnected", ev::Reconnected{}, true},
        {"reconnecting", ev::Reconnecting{}, false},
        {"ann joins", ev::ParticipantConnected{ann}, true},
        {"carl joins", ev::ParticipantConnected{carl}, false},
        {"ann is active", ev::ParticipantActive{ann}, false},
        {"ann leaves", ev::ParticipantDisconnected{ann}, true},
        {"carl leaves", ev::ParticipantDisconnected{carl}, false},
        {"ann's track subscribed", ev::TrackSubscribed{track, publication, ann}, true},
        {"carl's track subscribed", ev::TrackSubscribed{track, publication, carl}, false},
        {"ann's track unsubscribed", ev::TrackUnsubscribed{track, publication, ann}, true},
        {"ann's subscription failed", ev::TrackSubscriptionFailed{ann, "TR_cam", {}}, true},
        {"carl's subscription failed", ev::TrackSubscriptionFailed{carl, "TR_cam", {}}, false},
        {"ann publishes", ev::TrackPublished{publication, ann}, true},
        {"carl publishes", ev::TrackPublished{publication, carl}, false},
        {"ann unpublishes", ev::TrackUnpublished{publication, ann}, true},
        {"ann mutes", ev::TrackMuted{ann, publication}, true},
        {"ann unmutes", ev::TrackUnmuted{ann, publication}, true},
        {"carl mutes", ev::TrackMuted{carl, publication}, false},
        {"the local side named ann mutes", ev::TrackMuted{local, publication}, false},
        {"ann speaks", ev::ActiveSpeakersChanged{{ann}}, false},
        {"ann's connection quality", ev::ConnectionQualityChanged{ann}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::camera_event_concerns(c.event, {"bob", "ann"}), c.concerns) << c.what;
}

// What the receiving connection reports of a track: it goes on reporting a track the
// server stopped sending until the connection is negotiated again.
rs::InboundRtpStats incoming_video(std::string track, std::uint32_t frames, std::uint32_t ssrc = 1) {
    rs::InboundRtpStats in;
    in.rtp_stream.kind = "video";
    in.rtp_stream.ssrc = ssrc;
    in.inbound.track_identifier = std::move(track);
    in.inbound.frames_decoded = frames;
    in.inbound.bytes_received = frames * 1000ULL;
    in.inbound.frame_width = 1280;
    in.inbound.frame_height = 720;
    return in;
}

std::vector<std::string> stream_keys(const mvo::MediaStats& sample) {
    std::vector<std::string> keys;
    for (const auto& in : sample.streams_in) keys.push_back(in.stream_key);
    std::ranges::sort(keys);
    return keys;
}

// Ann turns her camera off and on again: each sample reports the incoming video of the
// camera she shows now, never the track she stopped, which the connection still lists.
TEST_F(RemoteCameraRoom, ASampleReportsOnlyTheCameraTrackTheRoomStillReceives) {
    start_watch();
    ASSERT_TRUE(eventually([&] { return wished(); }));
    track_arrives("cam-1");
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
    const auto received = [&] {
        std::set<std::string> out;
        on_room([&] { out = mvo::received_video_tracks(*room); });
        return out;
    };
    EXPECT_EQ(received(), std::set<std::string>{"cam-1"});

    mvo::RtcStatsCounters counters;
    std::uint32_t frames = 0;
    // One second's report of the connection, as the room's sample reads it.
    const auto sample = [&](std::vector<rs::RtcStats> report) {
        mvo::drop_unreceived_video(report, received());
        return mvo::summarize_rtc_stats(report, counters, 1.0F, 0, {}, false);
    };
    (void)sample({incoming_video("cam-1", frames += 30), incoming_video("", 0, 77)});
    auto live = sample({incoming_video("cam-1", frames += 30), incoming_video("", 0, 77)});
    EXPECT_EQ(stream_keys(live), (std::vector<std::string>{"cam-1", "ssrc:77"}))
        << "a video without a track id is not judged";

    auto off = ann_with_camera(false);
    off.tracks.clear();
    engine_event(re::EngineEvent{re::se::ParticipantUpdate{{off}}});
    ASSERT_TRUE(eventually([&] { return received().empty(); })) << "the unpublished camera is still received";
    EXPECT_TRUE(eventually([&] { return fed_from().empty(); }));
    // The stopped track's numbers stand still in the connection's report; her voice,
    // received as ever, keeps its numbers: only video is judged by its track.
    rs::InboundRtpStats voice;
    voice.rtp_stream.kind = "audio";
    voice.rtp_stream.ssrc = 5;
    voice.inbound.track_identifier = "mic-ann";
    voice.received.jitter = 0.02;
    for (int second = 0; second < 3; ++second) {
        auto dead = sample({incoming_video("cam-1", frames), incoming_video("", 0, 77), voice});
        EXPECT_EQ(stream_keys(dead), std::vector<std::string>{"ssrc:77"}) << "second " << second;
        EXPECT_FLOAT_EQ(dead.jitter_ms, 20.0F) << "the voice's numbers went with the camera";
    }

    auto on = ann_with_camera(false);
    on.tracks[0].sid = "TR_cam2";
    engine_event(re::EngineEvent{re::se::ParticipantUpdate{{on}}});
    video_arrives("PA_ann|TR_cam2", "cam-2");
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-2"; })) << "the camera turned on again was not watched";
    EXPECT_EQ(received(), std::set<std::string>{"cam-2"});
    std::uint32_t again = 0;
    (void)sample({incoming_video("cam-1", frames), incoming_video("cam-2", again += 30, 2)});
    auto back = sample({incoming_video("cam-1", frames), incoming_video("cam-2", again += 30, 2)});
    ASSERT_EQ(stream_keys(back), std::vector<std::string>{"cam-2"}) << "the old camera piles up beside the new one";
    EXPECT_FLOAT_EQ(back.streams_in[0].fps, 30.0F);
}

}  // namespace
