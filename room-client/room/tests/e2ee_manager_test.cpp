// The encryption manager's track hooks, data sealing and data-track providers over a
// recording stand-in for the engine's cryptors, and the room's use of them.

#include "oru/base/log_limit.hpp"
#include "oru/room/room/e2ee_manager.hpp"
#include "oru/room/room/room.hpp"

#include "../../../webrtc-binding/tests/support/busy_library.hpp"
#include "fake_track.hpp"
#include "log_capture.hpp"
#include "room_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;

// The sender half of a section. Its two outcomes are picked by `refuse`, and a refusal returns
// before anything is recorded, so `degradation` and `written_on` then still hold what an earlier
// accepted write left, or their defaults.
struct FakeSender final : bridge::RtpSender {
    bool refuse = false;
    std::optional<std::int32_t> degradation;  // as last written
    // The thread that made the last accepted write; compared with the library thread's id to show
    // that the sender was not touched from the caller's executor.
    std::thread::id written_on;
    std::shared_ptr<bridge::MediaStreamTrack> track() const override { return nullptr; }
    wb::RtpParameters parameters() const override { return {}; }
    [[nodiscard]] std::expected<void, bridge::Failure> set_parameters(const wb::RtpParameters& p) override {
        if (refuse) return std::unexpected(bridge::Failure("the sender is gone"));
        degradation = p.degradation_preference;
        written_on = std::this_thread::get_id();
        return {};
    }
    void set_video_encoder_backend(wb::VideoEncoderBackend) override {}
};
// A video source that only keeps the trailer handler it is given.
struct FakeVideoSource final : bridge::VideoTrackSource {
    // Null until a handler is handed over. The tuning test compares it with the track's own
    // handler, so a case without a handler expects null in both places.
    std::shared_ptr<wb::PacketTrailerHandler> trailer;
    bool on_captured_frame(const wb::VideoFrame&) override { return true; }
    std::pair<std::int32_t, std::int32_t> video_resolution() const override { return {640, 360}; }
    void set_packet_trailer_handler(std::shared_ptr<wb::PacketTrailerHandler> handler) override {
        trailer = std::move(handler);
    }
};
// Has no track, streams or parameters to offer; the tests need it as a receiver that a cryptor or
// trailer handler can be attached to.
struct FakeReceiver final : bridge::RtpReceiver {
    std::shared_ptr<bridge::MediaStreamTrack> track() const override { return nullptr; }
    wb::RtpParameters parameters() const override { return {}; }
    std::vector<std::shared_ptr<bridge::MediaStream>> streams() const override { return {}; }
    void set_jitter_buffer_minimum_delay(std::optional<double>) override {}
};
struct FakeTransceiver final : bridge::RtpTransceiver {
    // Held by the base type, while the tuning test casts it back down to `FakeSender` with a
    // `static_cast`. Putting another sender type here would make that cast undefined.
    std::shared_ptr<bridge::RtpSender> sender_ = std::make_shared<FakeSender>();
    std::shared_ptr<bridge::RtpReceiver> receiver_ = std::make_shared<FakeReceiver>();
    std::uint32_t direction() const override { return 0; }
    [[nodiscard]] std::expected<std::string, bridge::Failure> mid() const override { return "0"; }
    std::shared_ptr<bridge::RtpSender> sender() const override { return sender_; }
    std::shared_ptr<bridge::RtpReceiver> receiver() const override { return receiver_; }
    [[nodiscard]] std::expected<void, bridge::Failure> set_codec_preferences(
        const std::vector<wb::RtpCodecCapability>&) override {
        return {};
    }
};
struct FakeStream final : bridge::MediaStream {
    // For the room this id links media to a publication: the tests pass the participant's sid and
    // the track's sid joined by a bar, as in `PA_alice|TR_a`.
    std::string id_;
    explicit FakeStream(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> audio_tracks() const override { return {}; }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> video_tracks() const override { return {}; }
};

// Records every cryptor the engine is asked for; data packets are sealed by xor with
// the key index, and the engine answers an IV of `iv_length` bytes.
struct Recorder {
    // Keeps the last state it was put in. The setters lock because the manager may call them on
    // the library's thread instead of the test's.
    struct Cryptor final : wb::FrameCryptorEngine::Cryptor {
        std::mutex mutex;
        bool enabled = false;
        std::shared_ptr<wb::PacketTrailerHandler> trailer;
        void set_enabled(bool on) override {
            std::lock_guard lock(mutex);
            enabled = on;
        }
        void set_packet_trailer_handler(std::shared_ptr<wb::PacketTrailerHandler> handler) override {
            std::lock_guard lock(mutex);
            trailer = std::move(handler);
        }
    };
    // One record for each call of the cryptor factory, in call order, which is why tests can
    // address them by index.
    struct Made {
        std::string participant_id;
        bool for_sender = false;
        // Weak on purpose: the record must not keep the cryptor alive, so that `expired()` shows
        // that the manager has let go of it.
        std::weak_ptr<Cryptor> cryptor;
        // Owned here, unlike the cryptor, so a test can raise state reports by hand through it, in
        // place of the engine.
        std::shared_ptr<wb::FrameCryptorObserver> observer;
        std::thread::id made_on;
    };
    std::mutex mutex;
    std::vector<Made> made;
    // Length of the IV that `encrypt` answers. The data-track provider accepts 12; a test sets 16
    // to reach its length check.
    std::size_t iv_length = 12;

    // Builds an engine whose factory and `encrypt` callbacks write to or read from this recorder
    // through `this`. The recorder must therefore outlive the installation, which the fixture
    // ensures by installing empty engines in its `TearDown`.
    wb::FrameCryptorEngine engine() {
        wb::FrameCryptorEngine e;
        e.new_frame_cryptor =
            [this](const auto&, const std::string& id, wb::EncryptionAlgorithm,
                   const wb::FrameCryptorEngine::Target& target, const auto&,
                   auto observer) -> std::expected<std::shared_ptr<wb::FrameCryptorEngine::Cryptor>, std::string> {
            auto cryptor = std::make_shared<Cryptor>();
            std::lock_guard lock(mutex);
            // The target is a variant whose first alternative is the sender, so index 0 means a
            // published track and anything else a received one. The thread id is taken inside the
            // call, so it names the thread the manager really made the cryptor on.
            made.push_back(Made{id, target.index() == 0, cryptor, std::move(observer), std::this_thread::get_id()});
            return cryptor;
        };
        e.encrypt = [this](
                        wb::EncryptionAlgorithm, wb::KeyProvider&, const std::string&, std::uint32_t key_index,
                        const std::vector<std::uint8_t>& data) -> std::expected<wb::EncryptedDataPacket, std::string> {
            // Xor with one byte is its own inverse, so `decrypt` repeats it to get the text back.
            // With index 0 the byte 1 becomes 0x5B, with index 255 it becomes 0xA4. Index 0x5A
            // would leave the data unchanged, so it is no use in a test that expects sealed bytes
            // to differ.
            auto out = data;
            for (auto& b : out) b ^= static_cast<std::uint8_t>(static_cast<std::uint8_t>(key_index) ^ 0x5A);
            // The IV's content is a filler that `decrypt` never reads; its length is what the
            // tests vary. The key index goes back at full width, which leaves the narrowing to one
            // byte to the code under test.
            return wb::EncryptedDataPacket{out, std::vector<std::uint8_t>(iv_length, 7), key_index};
        };
        e.decrypt = [](wb::EncryptionAlgorithm, wb::KeyProvider&, const std::string& id,
                       const wb::EncryptedDataPacket& packet) -> std::expected<std::vector<std::uint8_t>, std::string> {
            // One identity stands for the sender whose packets never open; packets from anyone
            // else are unsealed with the index they carry.
            if (id == "mallory") return std::unexpected(std::string("authentication tag mismatch"));
            auto out = packet.data;
            for (auto& b : out) b ^= static_cast<std::uint8_t>(static_cast<std::uint8_t>(packet.key_index) ^ 0x5A);
            return out;
        };
        return e;
    }
    // Returns a copy made under the lock, so a test can walk it while the library's thread adds
    // records. The copy holds the cryptors weakly too and does not disturb the `expired()` checks.
    std::vector<Made> snapshot() {
        std::lock_guard lock(mutex);
        return made;
    }
    // Forgets the records without touching the cryptors, whose owner is the manager. Tests use it
    // so that their indexes start from 0 again.
    void clear() {
        std::lock_guard lock(mutex);
        made.clear();
    }
};

// Base fixture: puts the recording engine and a trailer engine in place before each test, and
// offers builders for the manager, tracks, publications and participants. The engines are
// installed by free functions and not per manager, so a test that needs another engine simply
// installs it over this one.
struct E2ee : ::testing::Test {
    Recorder recorder;
    wb::PeerConnectionFactory factory{nullptr};
    void SetUp() override {
        base::reset_log_limits();  // the lines looked for are limited per call site
        wb::install_frame_cryptor_engine(recorder.engine());
        // Trailer transforms are attached for the asking; what they do is the engine's.
        wb::install_packet_trailer_engine(wb::PacketTrailerEngine{
            [](const auto&, const auto&, const auto&) -> std::expected<std::shared_ptr<void>, std::string> {
                // A non-null token is enough for the attachment to count as made; the tests look
                // at the handler and not at this object.
                return std::make_shared<int>(0);
            }});
    }
    void TearDown() override {
        // The installed callbacks point into `recorder`, which is destroyed with the fixture.
        // Replacing them here means no later test can call into a dead recorder.
        wb::install_frame_cryptor_engine(wb::FrameCryptorEngine{});
        wb::install_packet_trailer_engine(wb::PacketTrailerEngine{});
    }

    // `settings` false gives a manager without encryption options. `data` asks for data packets to
    // be sealed as well, but has no effect alone: without settings, data channel encryption is
    // reported as off even though `data` defaults to true.
    std::shared_ptr<E2eeManager> manager(bool settings, bool data = true) {
        std::optional<E2eeOptions> options;
        if (settings) options.emplace(E2eeOptions{KeyProvider{}, EncryptionType::Gcm});
        return std::make_shared<E2eeManager>(std::move(options), data, factory);
    }
    // Each call builds a fresh native track and section, so two tracks never share a receiver. The
    // default sid equals that of `publication`, so the two defaults describe the same track.
    static RemoteTrack remote_track(std::string kind, std::string sid = "TR_v") {
        return RemoteTrack{std::move(sid), wb::MediaStreamTrack(std::make_shared<FakeTrack>(std::move(kind))),
                           wb::RtpTransceiver(std::make_shared<FakeTransceiver>())};
    }
    static RemotePublication publication(std::vector<std::int32_t> features, EncryptionType encryption,
                                         std::string sid = "TR_v") {
        RemotePublication p{std::make_shared<PublicationState>()};
        // The sid is kept both in the state and in the track info. This copy has to come first, as
        // the string is moved into the info two lines further on.
        p.state->sid = sid;
        proto::TrackInfo info;
        info.sid = std::move(sid);
        info.packet_trailer_features = std::move(features);
        // Stored as the raw integer, which lets a test pass a type outside the known enumerators,
        // such as 5.
        info.encryption = static_cast<std::int32_t>(encryption);
        p.state->set_info(std::move(info));
        return p;
    }
    static RemoteParticipant remote(std::string identity) {
        RemoteParticipant p{std::make_shared<RemoteParticipantState>()};
        // Must precede the move of `identity` on the next line. "alice" gives the sid "PA_alice",
        // the same form that the room fixture's `record` uses.
        p.state->sid = "PA_" + identity;
        p.state->identity = std::move(identity);
        return p;
    }
    // What the room does for a subscribed track: its trailer attached and awaited, then
    // the hook.
    static void subscribe(E2eeManager& m, const RemoteTrack& track, const RemotePublication& publication,
                          const RemoteParticipant& participant) {
        // A private context for this one wait: `run()` returns when the coroutine has finished, so
        // the attachment is complete before the subscription hook runs. The hook needs that order,
        // since a cryptor it makes is given the track's trailer handler.
        asio::io_context io;
        asio::co_spawn(io,
                       m.attach_subscribed_trailer(track, publication.state->info.packet_trailer_features,
                                                   participant.state->identity, std::chrono::seconds(5)),
                       asio::detached);
        io.run();
        m.on_track_subscribed(track, publication, participant);
    }
};

// A manager without options must refuse to seal or open data and make no cryptor, even for a
// publication marked as encrypted, yet still attach trailer handlers, which do not depend on
// encryption.
TEST_F(E2ee, WithoutSettingsOnlyThePacketTrailerWorks) {
    auto m = manager(false);
    EXPECT_FALSE(m->enabled());
    EXPECT_FALSE(m->data_channel_encryption_enabled());
    EXPECT_EQ(m->encryption_type(), EncryptionType::None);
    EXPECT_FALSE(m->key_provider());
    EXPECT_EQ(m->encrypt_data({1, 2}, "me", 0).error(), "DataPacketCryptor is not initialized");
    LogCapture log("room::e2ee::manager");
    // The IV has the accepted length, so it is the lack of settings that causes the refusal.
    // Further down the log is checked to hold no line about it.
    EXPECT_FALSE(m->handle_encrypted_data({1}, std::vector<std::uint8_t>(12), 0, "alice"));

    auto track = remote_track("video");
    subscribe(*m, track, publication({1}, EncryptionType::Gcm), remote("alice"));
    EXPECT_NE(track.packet_trailer_handler(), nullptr);
    EXPECT_NE(log.text().find("info attached packet_trailer handler for subscribed track TR_v from alice"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("handle_encrypted_data"), std::string::npos);
    // The publication says Gcm, but the manager's own settings decide: no request for a cryptor
    // reached the engine.
    EXPECT_TRUE(recorder.snapshot().empty());
    EXPECT_EQ(m->frame_cryptor_count(), 0u);
}

TEST_F(E2ee, ATrailerHandlerOnlyForVideoThatAdvertisesAKnownFeature) {
    // One known feature among unknown ones is enough: {7} gets no handler, {7, 1} does. Audio gets
    // none even when it advertises a known feature.
    const struct {
        const char* kind;
        std::vector<std::int32_t> features;
        bool attached;
    } cases[] = {
        {"video", {}, false}, {"video", {7}, false},   {"video", {0}, true},
        {"video", {2}, true}, {"video", {7, 1}, true}, {"audio", {1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.features.size());
        // The skip line is limited per call site. Without a reset, the second skipped case in this
        // loop would find no line and fail.
        base::reset_log_limits();
        LogCapture log("room::e2ee::manager");
        auto m = manager(false);
        auto track = remote_track(c.kind);
        subscribe(*m, track, publication(c.features, EncryptionType::None), remote("alice"));
        EXPECT_EQ(track.packet_trailer_handler() != nullptr, c.attached);
        // The native track holds the same handler, for the video streams made for it.
        EXPECT_EQ(track.rtc_track.packet_trailer_handler(), track.packet_trailer_handler());
        const bool skipped = log.text().find(
                                 "debug skipping packet_trailer handler for subscribed track TR_v from "
                                 "alice without advertised packet trailer support") != std::string::npos;
        // The skip line belongs to video alone. An audio track has no handler either, but nothing
        // is logged for it, so both conditions are needed here.
        EXPECT_EQ(skipped, !c.attached && std::string(c.kind) == "video") << log.text();
    }
}

// A fellow member publishes as many video tracks as it likes, under any sid the
// server gives them: each still gets its handler, and the log one short line of each kind.
TEST_F(E2ee, ManySubscribedVideoTracksWriteOneShortLineOfEachKind) {
    // `SetUp` has reset the limits, so the first line of each kind gets through and the repeats
    // that follow are what the limit holds back.
    LogCapture log("room::e2ee::manager");
    auto m = manager(false);
    const auto alice = remote("alice");
    for (int i = 0; i < 500; ++i) {
        // Over 2000 characters, and different in each round, so neither repeated sids nor short
        // ones can explain a small log.
        const auto sid = "TR_" + std::string(2000, 'v') + std::to_string(i);
        auto with = remote_track("video", sid);
        subscribe(*m, with, publication({1}, EncryptionType::None, sid), alice);
        EXPECT_NE(with.packet_trailer_handler(), nullptr);
        auto without = remote_track("video", sid + "w");
        subscribe(*m, without, publication({}, EncryptionType::None, sid + "w"), alice);
    }
    // The searched text stops after `TR_` because the sid is shortened in the line.
    EXPECT_EQ(log.count("attached packet_trailer handler for subscribed track TR_"), 1u);
    EXPECT_EQ(log.count("skipping packet_trailer handler for subscribed track TR_"), 1u);
    // A single unshortened sid would already exceed this bound, so it checks the shortening as
    // well as the number of lines.
    EXPECT_LT(log.text().size(), 500u) << log.text().substr(0, 1000);
}

TEST_F(E2ee, AnEncryptedSubscriptionKeepsOneCryptorPerTrackTheNewestWins) {
    auto m = manager(true);
    auto alice = remote("alice");
    // The track's own sid is TR_a while the first publications below are TR_b. Subscribing and
    // unsubscribing both pass TR_b, and the cryptor is found again by it.
    auto audio = remote_track("audio", "TR_a");
    // In an encrypted room a publication called clear, or of an encryption the client
    // does not know, is decrypted all the same: media that does not open with the
    // room's keys is dropped by the cryptor, not played.
    for (const auto type : {EncryptionType::None, static_cast<EncryptionType>(5)}) {
        // Counted from here because the loop runs twice over one recorder. The second round
        // replaces the cryptor of the first, so one more is made while the manager's count stays
        // at 1.
        const auto before = recorder.snapshot().size();
        m->on_track_subscribed(audio, publication({}, type, "TR_b"), alice);
        ASSERT_EQ(recorder.snapshot().size(), before + 1);
        EXPECT_FALSE(recorder.snapshot().back().for_sender);
        EXPECT_TRUE(recorder.snapshot().back().cryptor.lock()->enabled);
        EXPECT_EQ(m->frame_cryptor_count(), 1u);
    }
    m->on_track_unsubscribed(audio, publication({}, EncryptionType::None, "TR_b"), alice);
    EXPECT_EQ(m->frame_cryptor_count(), 0u);
    // Starts the records afresh, so that `made[0]` and `made[1]` below are the two subscriptions
    // that follow.
    recorder.clear();

    m->on_track_subscribed(audio, publication({}, EncryptionType::Gcm, "TR_a"), alice);
    m->on_track_subscribed(audio, publication({}, EncryptionType::Gcm, "TR_a"), alice);
    auto made = recorder.snapshot();
    // Both subscriptions asked the engine for a cryptor: the second is not answered with the
    // existing one, it takes its place.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1].participant_id, "alice");
    EXPECT_FALSE(made[1].for_sender);
    EXPECT_EQ(m->frame_cryptor_count(), 1u);
    EXPECT_TRUE(made[0].cryptor.expired()) << "the replaced cryptor is let go";
    ASSERT_FALSE(made[1].cryptor.expired());
    EXPECT_TRUE(made[1].cryptor.lock()->enabled);
    EXPECT_EQ(made[1].cryptor.lock()->trailer, nullptr);  // audio has no trailer

    // Video: the cryptor and the trailer run as one chain.
    auto video = remote_track("video", "TR_v");
    // Goes through `subscribe` and not the bare hook, as the trailer handler has to be on the
    // track before the cryptor is made for the two to be chained.
    subscribe(*m, video, publication({1}, EncryptionType::Gcm, "TR_v"), alice);
    made = recorder.snapshot();
    ASSERT_EQ(made.size(), 3u);
    // The very same handler object, not an equal one: what is set on the track's handler therefore
    // also applies in the cryptor's chain.
    EXPECT_EQ(made[2].cryptor.lock()->trailer, video.packet_trailer_handler());
    EXPECT_NE(video.packet_trailer_handler(), nullptr);

    m->on_track_unsubscribed(audio, publication({}, EncryptionType::Gcm, "TR_a"), alice);
    // Two cryptors were held, audio and video; removing the audio one leaves the video one in
    // place.
    EXPECT_EQ(m->frame_cryptor_count(), 1u);
    EXPECT_TRUE(made[1].cryptor.expired());

    m->cleanup();
    EXPECT_EQ(m->frame_cryptor_count(), 0u);
    EXPECT_TRUE(made[2].cryptor.expired());
    // The settings stay: a later subscription is encrypted again.
    m->on_track_subscribed(audio, publication({}, EncryptionType::Gcm, "TR_a"), alice);
    // `cleanup` drops the cryptors but not the options, so the manager can be used again without
    // being rebuilt.
    EXPECT_EQ(m->frame_cryptor_count(), 1u);
    EXPECT_TRUE(m->enabled());
}

TEST_F(E2ee, CleanupSwitchesEveryCryptorOffBeforeLettingItGo) {
    auto m = manager(true);
    auto track = remote_track("audio", "TR_a");
    m->on_track_subscribed(track, publication({}, EncryptionType::Gcm, "TR_a"), remote("alice"));
    auto kept = recorder.snapshot().at(0).cryptor.lock();  // held here, so its state stays readable
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->enabled);
    m->cleanup();
    EXPECT_FALSE(kept->enabled);
}

// The publishing side: the cryptor is made for the section's sender, under the local identity, and
// takes over the trailer handler that the track already has.
TEST_F(E2ee, APublishedTrackGetsASenderCryptorAndUnpublishingWithoutOneOnlyLogs) {
    auto m = manager(true);
    auto local = make_local_participant("PA_me", "me");
    auto transceiver = std::make_shared<FakeTransceiver>();
    LocalTrack track{std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera,
                                                       wb::MediaStreamTrack(std::make_shared<FakeTrack>("video")))};
    // The section supplies the sender that the cryptor is attached to, so it must be set before
    // the publish hook is called.
    track.state->transceiver.emplace(transceiver);
    auto handler = std::make_shared<wb::PacketTrailerHandler>();
    // Set before the hook as well; the cryptor is expected to carry exactly this handler.
    track.state->set_packet_trailer_handler(handler);
    LocalPublication pub{std::make_shared<PublicationState>()};
    pub.state->sid = "TR_cam";
    pub.state->set_info(proto::TrackInfo{.encryption = static_cast<std::int32_t>(EncryptionType::Gcm)});

    LogCapture log("room::e2ee::manager");
    m->on_local_track_published(track, pub, local);
    auto made = recorder.snapshot();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].for_sender);
    EXPECT_EQ(made[0].participant_id, "me");
    EXPECT_EQ(made[0].cryptor.lock()->trailer, handler);
    EXPECT_NE(log.text().find("info packet_trailer enabled for published track TR_cam from me"), std::string::npos);
    m->on_local_track_unpublished(track, pub, local);
    EXPECT_EQ(m->frame_cryptor_count(), 0u);

    // A publication that never had a cryptor: its removal is only the line.
    const auto lines = [&] {
        // Each search resumes one character after the last hit, so the loop ends and counts each
        // occurrence once.
        const auto text = log.text();
        std::size_t n = 0;
        for (auto at = text.find("debug removing frame cryptor for me"); at != std::string::npos;
             at = text.find("debug removing frame cryptor for me", at + 1))
            ++n;
        return n;
    };
    // The unpublish above may have written the same line, so the check is on the increase and not
    // on the total.
    const auto before = lines();
    LocalPublication never{std::make_shared<PublicationState>()};
    never.state->sid = "TR_none";
    m->on_local_track_unpublished(track, never, local);
    EXPECT_EQ(lines(), before + 1);
}

using TuneVideoSender = E2ee;

// Each row runs the tuning on a new track and sender. A handler is made when either the frame id
// or a timing observer asks for one, while its `enabled()` follows the frame id alone: with timing
// only, the handler exists to report and writes no trailer.
TEST_F(TuneVideoSender, TheTrailerIsWrittenOnlyWhenAFeatureIsAskedAndTimingAloneStillGetsAHandler) {
    const struct {
        const char* name;
        bool frame_id;
        bool observer;
        bool refuse_parameters;
        bool handler;
        bool writes;
        const char* line;
    } cases[] = {
        {"frame id only", true, false, false, true, true, "packet_trailer=true, publish_timing=false"},
        {"timing only", false, true, false, true, false, "packet_trailer=false, publish_timing=true"},
        {"both", true, true, false, true, true, "packet_trailer=true, publish_timing=true"},
        {"neither", false, false, false, false, false, nullptr},
        // A refused preference does not keep the trailer from the sender.
        {"refused preference", true, false, true, true, true, "packet_trailer=true, publish_timing=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transceiver = std::make_shared<FakeTransceiver>();
        // Raw pointer into the transceiver, which outlives it in this round. The cast relies on
        // `FakeTransceiver` creating a `FakeSender`.
        auto* sender = static_cast<FakeSender*>(transceiver->sender_.get());
        sender->refuse = c.refuse_parameters;
        auto track = std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera,
                                                       wb::MediaStreamTrack(std::make_shared<FakeTrack>("video")));
        track->transceiver.emplace(transceiver);
        auto source = std::make_shared<FakeVideoSource>();
        // The source must be on the track before tuning, as tuning is expected to give it the
        // handler too.
        track->video_source = source;
        std::vector<wb::VideoPublishTiming> timings;
        if (c.observer)
            track->set_publish_timing_observer(
                std::make_shared<const std::function<void(const wb::VideoPublishTiming&)>>(
                    [&](const wb::VideoPublishTiming& t) { timings.push_back(t); }));
        PublishOptions options;
        options.source = TrackSource::Camera;
        options.trailer_frame_id = c.frame_id;

        LogCapture log("room::participant::local_participant");
        tune_video_sender(*track, options, "TR_cam", factory);
        const auto handler = track->packet_trailer_handler();
        // Has to stop the case on a mismatch: the checks below dereference `handler`.
        ASSERT_EQ(handler != nullptr, c.handler);
        EXPECT_EQ(source->trailer, handler);
        if (!c.refuse_parameters) {
            // Written in every row that does not refuse, including "neither", so the preference
            // does not depend on trailers or timing. In the refusing row the failure ends up as a
            // warning and the rest of the set-up goes on.
            EXPECT_EQ(sender->degradation, std::optional<std::int32_t>(1));
        } else {
            EXPECT_NE(log.text().find("warning Failed to set degradation preference: RtcError { error_type: Internal, "
                                      "message: \"the sender is gone\" }\n"),
                      std::string::npos)
                << log.text();
        }
        // The row without a handler ends here: there must be no transformer line, and there is no
        // handler to question further.
        if (!c.line) {
            EXPECT_EQ(log.text().find("sender frame transformer"), std::string::npos) << log.text();
            continue;
        }
        EXPECT_NE(log.text().find(std::string("info sender frame transformer enabled for local video track TR_cam (") +
                                  c.line + ")"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(handler->enabled(), c.writes);
        // The track's observer went to the handler with it.
        EXPECT_EQ(handler->publish_timing_on(), c.observer);
        // Reports by hand what the engine would report. With an observer the one call gives one
        // entry in `timings`; without one it must be harmless and leave the list empty.
        handler->report_publish({0, 1, 2, 3});
        EXPECT_EQ(timings.size(), c.observer ? 1u : 0u);
    }
}

// The sender is asked of the section, and shaped, on the library's thread: the publish
// waits for it without holding its executor while a busy peer holds that thread.
TEST_F(TuneVideoSender, TheSenderIsShapedOnTheLibrarysThreadWithoutHoldingTheExecutor) {
    auto library = std::make_shared<wb::testing::BusyConnection>();
    // The peer connection is built over the busy library, so work posted through it runs on the
    // thread that is parked below.
    const wb::PeerConnection publisher(std::make_shared<wb::PeerObserverHandlers>(), library);
    auto sender = std::make_shared<FakeSender>();
    // Shares the library's thread and counters, so a use of the section from another thread shows
    // up in `off_thread`. The sender inside is the plain recording one, which notes the thread of
    // the write.
    auto transceiver = std::make_shared<wb::testing::BusyTransceiver>(library->thread, library->counts, "0", sender);
    auto track = std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera,
                                                   wb::MediaStreamTrack(std::make_shared<FakeTrack>("video")));
    track->transceiver.emplace(transceiver);
    PublishOptions options;
    options.source = TrackSource::Camera;
    options.trailer_frame_id = true;

    boost::asio::io_context io;
    // Parks the thread before the coroutine starts; otherwise the set-up could finish before there
    // is anything to wait for. The 1500 ms is the longest hold, as the callback below releases it
    // earlier.
    library->thread->park(std::chrono::milliseconds(1500));
    wb::testing::OthersTimer others(io);
    others.start([&] { library->thread->release(); });
    bool done = false;
    boost::asio::co_spawn(
        io, tune_video_sender_in_library(track, options, "TR_cam", factory, publisher, std::chrono::seconds(5)),
        [&](std::exception_ptr) { done = true; });
    // At most 500 rounds of 10 ms, about 5 seconds, so a set-up that never completes fails the
    // test and does not hang it. `restart` is needed in each round because a context that has run
    // out of work stays stopped, and the answer from the library's thread may come later.
    for (int i = 0; !done && i < 500; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    others.expect_on_time("a video sender's set-up");
    // `done` is also set when the coroutine ends with an exception, so it shows that the wait is
    // over; the checks after it show whether the set-up worked.
    ASSERT_TRUE(done);
    EXPECT_EQ(library->counts->off_thread, 0);
    EXPECT_EQ(sender->degradation, std::optional<std::int32_t>(1));
    EXPECT_EQ(sender->written_on, library->thread->id());
    EXPECT_NE(track->packet_trailer_handler(), nullptr);
}

// The rows show the numbering: user timestamp is 0, frame id 1 and user data 2. Timestamp and user
// data without frame id give {0, 2}. Whole vectors are compared, so a different order would fail
// as well.
TEST(PacketTrailerFeatures, AnnouncedInFeatureOrder) {
    const struct {
        bool user_timestamp, frame_id, user_data;
        std::vector<std::int32_t> features;
    } cases[] = {
        {false, false, false, {}},
        {true, true, true, {0, 1, 2}},
        {false, false, true, {2}},
        {true, false, true, {0, 2}},
    };
    for (const auto& c : cases) {
        PublishOptions options;
        options.trailer_user_timestamp = c.user_timestamp;
        options.trailer_frame_id = c.frame_id;
        options.trailer_user_data = c.user_data;
        EXPECT_EQ(packet_trailer_features_for(options), c.features);
    }
}

TEST_F(E2ee, MediaThatCannotBeEncryptedIsNotSentInTheClear) {
    // Replaces the engine installed by `SetUp`, so that the manager has settings but every attempt
    // to make a cryptor fails.
    wb::install_frame_cryptor_engine(wb::FrameCryptorEngine{});  // no engine cryptor at all
    auto m = manager(true);
    // Kept apart from the track wrapper so that the native enabled flag can be read directly: that
    // flag decides whether media flows.
    auto native = std::make_shared<FakeTrack>("audio");
    LocalTrack track{std::make_shared<LocalTrackState>("mic", TrackKind::Audio, TrackSource::Microphone,
                                                       wb::MediaStreamTrack(native))};
    track.state->transceiver.emplace(std::make_shared<FakeTransceiver>());
    LocalPublication pub{std::make_shared<PublicationState>()};
    pub.state->sid = "TR_mic";
    pub.state->set_info(proto::TrackInfo{.encryption = static_cast<std::int32_t>(EncryptionType::Gcm)});
    m->on_local_track_published(track, pub, make_local_participant("PA_me", "me"));
    // With no cryptor the hook switches the native track off, so unencrypted sound does not leave.
    EXPECT_FALSE(native->enabled());
    EXPECT_EQ(m->frame_cryptor_count(), 0u);
    // What the publish does once the hook has run, and a later unmute, leave it off.
    (void)track.state->rtc_track.set_enabled(!track.is_muted());
    // The call above asked for true, as the track is not muted, and must have had no effect. The
    // block therefore has to outlast the hook, or the next step of the publish would undo it.
    EXPECT_FALSE(native->enabled());
    track.set_muted(true);
    // Unmuting normally enables the track; here it must not, or one press of the mute button would
    // send clear media.
    track.set_muted(false);
    EXPECT_FALSE(native->enabled());
    EXPECT_FALSE(track.state->rtc_track.enabled());
}

// A fellow member under a long identity whose tracks cannot be decrypted here (no
// cryptor can be made): a thousand of them write one short line.
TEST_F(E2ee, CryptorsThatCannotBeMadeForAFloodOfTracksWriteOneShortLine) {
    wb::install_frame_cryptor_engine(wb::FrameCryptorEngine{});  // no engine cryptor at all
    LogCapture log("room::e2ee::manager");
    auto m = manager(true);
    const auto mallory = remote(std::string(3000, 'm'));
    for (int i = 0; i < 1000; ++i) {
        // A new sid each time, so the single line cannot come from repeats of one track being
        // skipped.
        const auto sid = "TR_" + std::to_string(i);
        auto track = remote_track("audio", sid);
        m->on_track_subscribed(track, publication({}, EncryptionType::Gcm, sid), mallory);
    }
    EXPECT_EQ(m->frame_cryptor_count(), 0u);
    // The identity is 3000 times the letter m, and the searched text holds just its start, because
    // the line carries a shortened form.
    EXPECT_EQ(log.count("error failed to create frame cryptor for mmm"), 1u) << log.text().substr(0, 500);
    // The bound is far below the identity's length, so it fails if the name is written in full
    // even once.
    EXPECT_LT(log.text().size(), 400u) << log.text().substr(0, 500);
}

// Over a library whose thread a busy peer holds: the hooks, which the room runs under
// its lock on the executor chat shares, hand the section's sender or receiver and the
// cryptor to the library's thread and return at once.
struct BusyE2ee : E2ee {
    // A test may replace it, and `section()` uses whichever thread is set when it is called. A
    // track must therefore be built after the replacement.
    std::shared_ptr<wb::testing::BusyThread> thread = std::make_shared<wb::testing::BusyThread>();
    // Shared by the section, sender and receiver that `section()` builds; `off_thread` must stay 0
    // for the hooks to have left all of them to the library's thread.
    std::shared_ptr<wb::testing::BusyCounts> counts = std::make_shared<wb::testing::BusyCounts>();
    std::shared_ptr<bridge::RtpTransceiver> section() const {
        return std::make_shared<wb::testing::BusyTransceiver>(
            thread, counts, "0", std::make_shared<wb::testing::BusySender>(thread, counts),
            std::make_shared<wb::testing::BusyReceiver>(thread, counts, nullptr));
    }
    RemoteTrack busy_remote_track(std::string kind, std::string sid) const {
        return RemoteTrack{std::move(sid), wb::MediaStreamTrack(std::make_shared<FakeTrack>(std::move(kind))),
                           wb::RtpTransceiver(section())};
    }
    // Runs `hook` while the library's thread is held and returns how long it took.
    template <typename F>
    std::chrono::milliseconds timed_while_busy(F hook) {
        // A hook that waited for the library would take up to these 1500 ms, well above the 100 ms
        // the tests allow.
        thread->park(std::chrono::milliseconds(1500));
        const auto started = std::chrono::steady_clock::now();
        hook();
        // Taken before the release, so that the time the library needs to catch up is not counted.
        // The flush then waits for the queued work, which lets callers read the recorder as soon
        // as this returns.
        const auto took = std::chrono::steady_clock::now() - started;
        thread->release();
        thread->flush();
        return std::chrono::duration_cast<std::chrono::milliseconds>(took);
    }
};

TEST_F(BusyE2ee, ASubscribedTracksCryptorIsMadeOnTheLibrarysThread) {
    auto m = manager(true);
    auto track = busy_remote_track("audio", "TR_a");
    const auto took = timed_while_busy(
        [&] { m->on_track_subscribed(track, publication({}, EncryptionType::Gcm, "TR_a"), remote("alice")); });
    // Returning quickly is half of the contract; the other half, checked below, is that the
    // cryptor does get made once the thread is free, and on that thread.
    EXPECT_LT(took, std::chrono::milliseconds(100));
    const auto made = recorder.snapshot();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(made[0].for_sender);
    EXPECT_EQ(made[0].made_on, thread->id());
    // The lookup takes the participant's identity and the track's sid, and finds the cryptor
    // although it was made after the hook had returned.
    EXPECT_TRUE(m->frame_cryptor("alice", "TR_a"));
    EXPECT_EQ(counts->off_thread, 0);
}

TEST_F(BusyE2ee, APublishedTracksCryptorIsMadeOnTheLibrarysThread) {
    auto m = manager(true);
    LocalTrack track{std::make_shared<LocalTrackState>("mic", TrackKind::Audio, TrackSource::Microphone,
                                                       wb::MediaStreamTrack(std::make_shared<FakeTrack>("audio")))};
    // A section on the busy thread, so a sender used straight from the hook would be counted in
    // `off_thread`.
    track.state->transceiver.emplace(section());
    LocalPublication pub{std::make_shared<PublicationState>()};
    pub.state->sid = "TR_mic";
    pub.state->set_info(proto::TrackInfo{.encryption = static_cast<std::int32_t>(EncryptionType::Gcm)});
    const auto took =
        timed_while_busy([&] { m->on_local_track_published(track, pub, make_local_participant("PA_me", "me")); });
    EXPECT_LT(took, std::chrono::milliseconds(100));
    const auto made = recorder.snapshot();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].for_sender);
    EXPECT_EQ(made[0].made_on, thread->id());
    // The deferred cryptor was also registered with the manager, not just made by the engine.
    EXPECT_EQ(m->frame_cryptor_count(), 1u);
    EXPECT_EQ(counts->off_thread, 0);
}

// What happens to the track while its cryptor waits for the library decides whether
// one is made once the library is free.
TEST_F(BusyE2ee, ACryptorIsMadeOnlyForATrackStillWantedWhenTheLibraryGetsToIt) {
    const struct {
        const char* what;
        // Runs after the subscription while the library's thread is still held, so it acts on a
        // cryptor that is requested but not yet made.
        std::function<void(E2eeManager&, const RemoteTrack&)> meanwhile;
        // `made` counts requests that reached the engine, `kept` what the manager holds at the
        // end. For a track no longer wanted both are 0: the cryptor is not made first and dropped
        // afterwards.
        std::size_t made, kept;
    } cases[] = {
        {"nothing", [](E2eeManager&, const RemoteTrack&) {}, 1, 1},
        {"unsubscribed",
         [](E2eeManager& m, const RemoteTrack& t) {
             m.on_track_unsubscribed(t, publication({}, EncryptionType::Gcm, "TR_a"), remote("alice"));
         },
         0, 0},
        {"removed", [](E2eeManager& m, const RemoteTrack&) { m.remove_frame_cryptor("alice", "TR_a"); }, 0, 0},
        {"cleaned up", [](E2eeManager& m, const RemoteTrack&) { m.cleanup(); }, 0, 0},
        // Subscribed again: only the newest gets a cryptor.
        {"subscribed again",
         [](E2eeManager& m, const RemoteTrack& t) {
             m.on_track_subscribed(t, publication({}, EncryptionType::Gcm, "TR_a"), remote("alice"));
         },
         1, 1},
        // Another member's track is not touched by this one's removal.
        {"another removed", [](E2eeManager& m, const RemoteTrack&) { m.remove_frame_cryptor("bob", "TR_a"); }, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        thread = std::make_shared<wb::testing::BusyThread>();  // a thread once released parks no more
        // A fresh manager per row, so nothing pending or held from the row before affects the
        // counts.
        auto m = manager(true);
        auto track = busy_remote_track("audio", "TR_a");
        (void)timed_while_busy([&] {
            // The subscription and the event after it share one held period. With a free thread
            // the cryptor could exist before `meanwhile` runs, and the rows would test ordinary
            // removal.
            m->on_track_subscribed(track, publication({}, EncryptionType::Gcm, "TR_a"), remote("alice"));
            c.meanwhile(*m, track);
        });
        // For "subscribed again" two requests were queued but one cryptor is made: the older
        // request finds itself replaced and does nothing.
        EXPECT_EQ(recorder.snapshot().size(), c.made);
        EXPECT_EQ(m->frame_cryptor_count(), c.kept);
    }
}

TEST_F(E2ee, StateReportsReachTheCallbackOnlyWhileOneIsInstalled) {
    auto m = manager(true);
    using Seen = std::tuple<std::string, wb::FrameCryptionState, bool>;
    // Filled through a reference captured by the callback, so the callback is taken out again
    // further down, while the list still exists.
    std::vector<Seen> seen;
    m->set_state_callback([&](std::string id, wb::FrameCryptionState state, bool from_sender) {
        seen.emplace_back(id, state, from_sender);
    });
    auto track = remote_track("audio", "TR_a");
    // The received track is hooked before the published one, which fixes the indexes below:
    // `made[0]` belongs to the receiver, `made[1]` to the sender.
    m->on_track_subscribed(track, publication({}, EncryptionType::Gcm, "TR_a"), remote("alice"));
    LocalTrack mic{std::make_shared<LocalTrackState>("mic", TrackKind::Audio, TrackSource::Microphone,
                                                     wb::MediaStreamTrack(std::make_shared<FakeTrack>("audio")))};
    mic.state->transceiver.emplace(std::make_shared<FakeTransceiver>());
    LocalPublication mine{std::make_shared<PublicationState>()};
    mine.state->sid = "TR_mic";
    mine.state->set_info(proto::TrackInfo{.encryption = static_cast<std::int32_t>(EncryptionType::Gcm)});
    m->on_local_track_published(mic, mine, make_local_participant("PA_me", "me"));
    const auto made = recorder.snapshot();
    ASSERT_EQ(made.size(), 2u);
    ASSERT_FALSE(made[0].for_sender);
    ASSERT_TRUE(made[1].for_sender);
    // The engine reports states as integers; 4 arrives as `MissingKey` and 2 as
    // `EncryptionFailed`. The last field tells the two sides apart, as the identity alone would
    // not.
    made[0].observer->on_frame_cryption_state_change("alice", 4);
    made[1].observer->on_frame_cryption_state_change("me", 2);
    m->set_state_callback(std::nullopt);
    // The observers outlive the callback, so late reports like these two must be dropped without
    // error.
    made[0].observer->on_frame_cryption_state_change("alice", 1);
    made[1].observer->on_frame_cryption_state_change("me", 1);
    // An exact comparison: the two reports sent after the removal must not appear.
    EXPECT_EQ(seen, (std::vector<Seen>{{"alice", wb::FrameCryptionState::MissingKey, false},
                                       {"me", wb::FrameCryptionState::EncryptionFailed, true}}));
}

TEST_F(E2ee, DataTrackProvidersCarryOneByteKeyIndexesAndTwelveByteIvs) {
    auto m = manager(true);
    DataTrackEncryptionProvider sealer(m, "me");
    DataTrackDecryptionProvider opener(m);
    // The key index travels in one byte, so 0 and 255 are the ends of the range. 256 and -1 must
    // be refused and not cut down, since 256 would become 0 and name another key.
    const struct {
        std::int32_t index;
        std::optional<std::string> error;
    } cases[] = {
        {0, std::nullopt},
        {255, std::nullopt},
        {256, "key index out of range: number too large to fit in target type"},
        {-1, "key index out of range: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Goes through the manager's key provider; the sealer, which was built earlier, picks up
        // the new index at its next packet.
        m->key_provider()->set_key_index(c.index);
        auto sealed = sealer.encrypt(data_track::SharedBytes(std::vector<std::uint8_t>{1, 2, 3}));
        if (c.error) {
            ASSERT_FALSE(sealed);
            EXPECT_EQ(sealed.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ(sealed->key_index, static_cast<std::uint8_t>(c.index));
        // Shows that the engine's sealing was applied: with index 255 the bytes 1, 2, 3 become
        // 0xA4, 0xA7, 0xA6. Opening then has to bring back the original.
        EXPECT_NE(sealed->payload.to_vector(), (std::vector<std::uint8_t>{1, 2, 3}));
        auto opened = opener.decrypt(*sealed, "alice");
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->to_vector(), (std::vector<std::uint8_t>{1, 2, 3}));
    }
    // The last row left the index at -1, which would refuse the packet by itself and hide the IV
    // check.
    m->key_provider()->set_key_index(0);
    recorder.iv_length = 16;
    auto wrong_iv = sealer.encrypt(data_track::SharedBytes(std::vector<std::uint8_t>{1}));
    ASSERT_FALSE(wrong_iv);
    EXPECT_EQ(wrong_iv.error(), "unexpected IV length: 16");

    // Makes sure that the first refusal below gets its line, whatever was logged before it.
    oru::base::reset_log_limits();
    LogCapture log("room::e2ee::manager");
    auto refused =
        opener.decrypt(data_track::EncryptedPayload{data_track::SharedBytes(std::vector<std::uint8_t>{1})}, "mallory");
    ASSERT_FALSE(refused);
    // The caller gets a general message, while the engine's own reason goes to the log, where the
    // next check looks for it.
    EXPECT_EQ(refused.error(), "the E2EE manager could not decrypt the payload");
    EXPECT_NE(log.text().find("warning handle_encrypted_data error: Decryption failed: authentication tag mismatch"),
              std::string::npos)
        << log.text();
    // A sender of packets that never open does not fill the log: each is refused, and
    // the line is not written again within the interval.
    for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(opener.decrypt(data_track::EncryptedPayload{data_track::SharedBytes(std::vector<std::uint8_t>{1})},
                                    "mallory"));
    const auto text = log.text();
    std::size_t lines = 0;
    for (auto at = text.find("handle_encrypted_data error"); at != std::string::npos;
         at = text.find("handle_encrypted_data error", at + 1))
        ++lines;
    // There were 201 refusals in all, the first one and 200 in the loop, and one line.
    EXPECT_EQ(lines, 1u) << text;
}

// The options are built up step by step: none gives no settings; `e2ee` alone gives its settings
// with data left unsealed; with `encryption` added, that one's type wins over the `Custom` still
// set in `e2ee`, and data is sealed too.
TEST(ChooseE2eeOptions, EncryptionWinsAndAloneSealsData) {
    RoomConnectOptions options;
    EXPECT_EQ(choose_e2ee_options(options).first.has_value(), false);
    options.e2ee.emplace(E2eeOptions{KeyProvider{}, EncryptionType::Custom});
    auto [media_only, sealed] = choose_e2ee_options(options);
    ASSERT_TRUE(media_only);
    EXPECT_EQ(media_only->encryption_type, EncryptionType::Custom);
    EXPECT_FALSE(sealed);
    options.encryption.emplace(E2eeOptions{KeyProvider{}, EncryptionType::Gcm});
    auto [both, sealed_too] = choose_e2ee_options(options);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->encryption_type, EncryptionType::Gcm);
    EXPECT_TRUE(sealed_too);
}

// The room with a manager: arriving tracks are hooked before TrackSubscribed, state
// reports become E2eeStateChanged for known participants, and remote participants'
// encryption status follows their publications and data.
struct RoomE2ee : E2ee {
    // The room runs on this context, and the tests drive it by hand through `feed` and `drain`;
    // between those calls nothing in the room moves.
    asio::io_context io;
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
    LocalParticipant local = make_local_participant("PA_me", "me");
    // Made with default options and a null second argument, so each test installs its own manager
    // with `install_e2ee`. It is declared after `dispatcher` and `local` because its initialiser
    // uses both.
    std::shared_ptr<Room> room =
        std::make_shared<Room>(io.get_executor(), nullptr, RoomConnectOptions{}, local, dispatcher);
    // Registered before any event is fed, so nothing the room raises is missed.
    base::ChannelReceiver<RoomEvent> events = event_dispatcher_register(*dispatcher);

    // Hands the room one engine event, runs until the room has nothing left to do, and returns
    // what was raised by then. Anything still in the channel from before is returned with it.
    std::vector<RoomEvent> feed(rtc_engine::EngineEvent event) {
        asio::co_spawn(io, room->on_engine_event(std::move(event)), asio::detached);
        return drain();
    }
    std::vector<RoomEvent> drain() {
        // An earlier `run()` that ended for lack of work leaves the context stopped, and a second
        // one would return at once without this call. Tests also use `drain` alone, to collect
        // events raised by observers outside `feed`.
        io.restart();
        io.run();
        std::vector<RoomEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
    // Runs the room's unpublish of a local publication that is off its connection.
    bool unpublish_local(std::string sid) {
        std::optional<bool> done;
        // The coroutine gets the room and sid as parameters and captures nothing: the parameters
        // live in its frame, while captures would go with the temporary lambda. `done` is a
        // reference and stays valid because `drain` runs the coroutine before this function
        // returns.
        asio::co_spawn(
            io,
            [](std::shared_ptr<Room> room, std::string sid, std::optional<bool>& done) -> asio::awaitable<void> {
                done = (co_await room->unpublish_track(std::move(sid))).has_value();
            }(room, std::move(sid), done),
            asio::detached);
        drain();
        // An unpublish that failed and one that never finished both count as false.
        return done.value_or(false);
    }
    // Copies the events of one type out of a mixed list and keeps their order, so a test can count
    // one kind without regard to the others.
    template <class E>
    static std::vector<E> all(const std::vector<RoomEvent>& events) {
        std::vector<E> out;
        for (const auto& e : events)
            if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
    static proto::ParticipantInfo record(std::string identity, std::vector<std::pair<std::string, bool>> tracks) {
        proto::ParticipantInfo info;
        // Built before `identity` is moved on the next line. The media stream ids and data packets
        // in the tests rely on this "PA_" form to reach the participant.
        info.sid = "PA_" + identity;
        info.identity = std::move(identity);
        info.state = static_cast<std::int32_t>(proto::ParticipantState::Active);
        for (auto& [sid, encrypted] : tracks) {
            proto::TrackInfo track;
            track.sid = sid;
            // The flag in each pair becomes Gcm or None. Kind and trailer features keep their
            // defaults, so a test that needs them builds the track info itself.
            track.encryption = static_cast<std::int32_t>(encrypted ? EncryptionType::Gcm : EncryptionType::None);
            info.tracks.push_back(std::move(track));
        }
        return info;
    }
};

TEST_F(RoomE2ee, AnArrivingEncryptedTrackIsDecryptedAndItsStatesAreRaised) {
    room->install_e2ee(manager(true));
    // The participant and its publication have to be known first; the media that follows is
    // matched to them through the stream's id.
    feed({rtc_engine::se::ParticipantUpdate{{record("alice", {{"TR_a", true}})}}});
    auto arrived =
        feed({rtc_engine::se::MediaTrack{wb::MediaStreamTrack(std::make_shared<FakeTrack>("audio")),
                                         wb::MediaStream(std::make_shared<FakeStream>("PA_alice|TR_a")),
                                         wb::RtpTransceiver(std::make_shared<FakeTransceiver>()), std::nullopt}});
    ASSERT_EQ(all<ev::TrackSubscribed>(arrived).size(), 1u);
    auto made = recorder.snapshot();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].participant_id, "alice");
    // The room itself ran the subscription hook: the test feeds engine events and never calls the
    // manager's hook.
    EXPECT_EQ(room->e2ee_manager()->frame_cryptor_count(), 1u);

    made[0].observer->on_frame_cryption_state_change("alice", 3);
    // A report for an identity the room does not know raises nothing, which is why one event is
    // expected from two reports.
    made[0].observer->on_frame_cryption_state_change("nobody", 1);
    auto reported = all<ev::E2eeStateChanged>(drain());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(std::get<RemoteParticipant>(reported[0].participant).state->identity, "alice");
    EXPECT_EQ(reported[0].state, wb::FrameCryptionState::DecryptionFailed);

    // The participant leaving takes its cryptor along.
    auto gone = record("alice", {});
    // Leaving is announced by an ordinary participant update with this state; the room must also
    // drop the cryptors of the one who left.
    gone.state = static_cast<std::int32_t>(proto::ParticipantState::Disconnected);
    feed({rtc_engine::se::ParticipantUpdate{{gone}}});
    EXPECT_EQ(room->e2ee_manager()->frame_cryptor_count(), 0u);
}

// A video track arrives while a busy peer holds the library's thread: its receiver's
// trailer handler is attached there, the room's executor (which chat shares) goes on
// meanwhile, and the room reports the track only once the handler is on it, as the
// video streams made on that report read it.
TEST_F(RoomE2ee, AVideoTrackIsReportedWithItsTrailerOnceTheBusyLibraryAttachedIt) {
    // No encryption settings: the trailer has to work and be waited for without a cryptor.
    room->install_e2ee(manager(false));
    auto thread = std::make_shared<wb::testing::BusyThread>();
    auto counts = std::make_shared<wb::testing::BusyCounts>();
    // The sender is null because the track is a received one; the receiver runs its calls on the
    // busy thread.
    auto section = std::make_shared<wb::testing::BusyTransceiver>(
        thread, counts, "0", nullptr, std::make_shared<wb::testing::BusyReceiver>(thread, counts, nullptr));
    // `record` is given no tracks, as the video one needs a type and a trailer feature that its
    // pairs cannot express.
    auto alice = record("alice", {});
    proto::TrackInfo video;
    video.sid = "TR_v";
    video.type = 1;
    video.packet_trailer_features = {1};
    alice.tracks.push_back(video);
    feed({rtc_engine::se::ParticipantUpdate{{alice}}});

    // Parked after the participant update and before the media arrives, so the wait under test is
    // the attachment of the handler.
    thread->park(std::chrono::milliseconds(1500));
    wb::testing::OthersTimer others(io);
    others.start([&] { thread->release(); });
    auto arrived = feed({rtc_engine::se::MediaTrack{wb::MediaStreamTrack(std::make_shared<FakeTrack>("video")),
                                                    wb::MediaStream(std::make_shared<FakeStream>("PA_alice|TR_v")),
                                                    wb::RtpTransceiver(section), std::nullopt}});
    // Fails if the room blocked its executor while the library's thread was held.
    others.expect_on_time("a received video track's trailer");
    auto subscribed = all<ev::TrackSubscribed>(arrived);
    ASSERT_EQ(subscribed.size(), 1u);
    // Read from the event itself: a handler that was attached after the report would leave a gap
    // for streams opened on it.
    EXPECT_NE(subscribed[0].track.packet_trailer_handler(), nullptr);
    EXPECT_EQ(subscribed[0].track.rtc_track.packet_trailer_handler(), subscribed[0].track.packet_trailer_handler());
    EXPECT_EQ(counts->off_thread, 0);
}

// The local participant renamed by a move after publishing, with another member then
// joining under its former identity: the publications' cryptors still belong to the
// local participant, and each goes with its unpublish, with or without its track.
TEST_F(RoomE2ee, ALocalPublicationsCryptorStaysTheLocalParticipantsAcrossARename) {
    room->install_e2ee(manager(true));
    auto m = room->e2ee_manager();
    std::vector<LocalPublication> publications;
    // Two publications, so that one can be unpublished with its track still set and the other
    // after the track has been let go.
    for (const char* sid : {"TR_mic", "TR_mic2"}) {
        LocalTrack track{std::make_shared<LocalTrackState>(sid, TrackKind::Audio, TrackSource::Microphone,
                                                           wb::MediaStreamTrack(std::make_shared<FakeTrack>("audio")))};
        track.state->transceiver.emplace(std::make_shared<FakeTransceiver>());
        LocalPublication pub{std::make_shared<PublicationState>()};
        pub.state->sid = sid;
        pub.state->set_info(proto::TrackInfo{.encryption = static_cast<std::int32_t>(EncryptionType::Gcm)});
        // Run while the participant is still "me", so both cryptors are filed under that identity
        // before the move changes it.
        m->on_local_track_published(track, pub, room->local_participant());
        // Off its connection again, so that the unpublish below needs no engine.
        track.state->transceiver.reset();
        pub.state->local_track = track;
        // The unpublish looks the publication up by its sid, so it must be among the participant's
        // publications.
        room->local_participant().state->publications.emplace(sid, pub);
        publications.push_back(pub);
    }
    ASSERT_EQ(m->frame_cryptor_count(), 2u);
    proto::RoomMovedResponse moved;
    moved.participant = record("me-moved", {});
    // The move renames the local participant in place; the cryptors made earlier are not remade.
    feed({rtc_engine::se::RoomMoved{std::move(moved)}});
    ASSERT_EQ(room->local_participant().state->identity, "me-moved");
    // The newcomer takes the freed identity, so "me" now names a remote participant and a lookup
    // by name alone would pick the wrong one.
    feed({rtc_engine::se::ParticipantUpdate{{record("me", {})}}});
    ASSERT_TRUE(room->remote_participant_by_identity("me"));

    // The sender's cryptor still names the identity it was made with.
    auto made = recorder.snapshot();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].participant_id, "me");
    // The report comes from a sender's cryptor, and that must decide the participant. It is raised
    // for the local one under its new name, although "me" also matches the newcomer.
    made[0].observer->on_frame_cryption_state_change(made[0].participant_id, 2);
    auto reported = all<ev::E2eeStateChanged>(drain());
    ASSERT_EQ(reported.size(), 1u);
    const auto* local = std::get_if<LocalParticipant>(&reported[0].participant);
    ASSERT_TRUE(local) << "raised for the member who took the former identity";
    EXPECT_EQ(local->state->identity, "me-moved");
    EXPECT_EQ(reported[0].state, wb::FrameCryptionState::EncryptionFailed);

    ASSERT_TRUE(unpublish_local("TR_mic"));
    EXPECT_EQ(m->frame_cryptor_count(), 1u);
    // Asked for under the former identity: the removal must have used the name the cryptor was
    // made with and not the current "me-moved".
    EXPECT_FALSE(m->frame_cryptor("me", "TR_mic"));
    // The other one's track is let go of before its unpublish.
    publications[1].state->local_track.reset();
    // Without its track there is less to go by, and the cryptor must still be found and removed;
    // otherwise it would stay until a cleanup.
    ASSERT_TRUE(unpublish_local("TR_mic2"));
    EXPECT_EQ(m->frame_cryptor_count(), 0u);
}

// A restart republishes each local track: the old publication's LocalTrackUnpublished,
// the new one's LocalTrackPublished and the LocalTrackRepublished that links them, in
// that order. The track's one sender gets one cryptor for the new publication, the old
// one goes with a single removal, before and after a rename of the local participant.
TEST_F(RoomE2ee, ARepublishMakesOneCryptorForTheNewPublicationAndRemovesTheOldOnce) {
    room->install_e2ee(manager(true));
    auto m = room->e2ee_manager();
    LogCapture log("room::e2ee::manager");
    LocalTrack track{std::make_shared<LocalTrackState>("mic", TrackKind::Audio, TrackSource::Microphone,
                                                       wb::MediaStreamTrack(std::make_shared<FakeTrack>("audio")))};
    // Each publication gets a new section, as after a reconnect, while the local track stays the
    // same object throughout.
    const auto publication_on_a_sender = [&](const std::string& sid) {
        track.state->transceiver.emplace(std::make_shared<FakeTransceiver>());
        LocalPublication pub{std::make_shared<PublicationState>()};
        pub.state->sid = sid;
        pub.state->set_info(proto::TrackInfo{.encryption = static_cast<std::int32_t>(EncryptionType::Gcm)});
        pub.state->local_track = track;
        return pub;
    };
    auto old = publication_on_a_sender("TR_first");
    // Sent through the room's own dispatch, so it is the room's handling of the event that calls
    // the manager's hook.
    RoomTasks::dispatch(*room, {ev::LocalTrackPublished{old, track, room->local_participant()}});
    ASSERT_EQ(recorder.snapshot().size(), 1u);

    const struct {
        const char* renamed_to;  // the local identity the republish happens under, if new
        const char* new_sid;
        const char* published_under;  // the identity the old cryptor was made with
    } republishes[] = {{nullptr, "TR_second", "me"}, {"me-moved", "TR_third", "me"}};
    // The rounds build on each other. TR_second is made as "me" in the first, then the second
    // renames the participant before replacing it, so that removal must still name "me" while the
    // new cryptor is made for "me-moved".
    for (const auto& r : republishes) {
        SCOPED_TRACE(r.new_sid);
        if (r.renamed_to) {
            proto::RoomMovedResponse moved;
            moved.participant = record(r.renamed_to, {});
            feed({rtc_engine::se::RoomMoved{std::move(moved)}});
            ASSERT_EQ(room->local_participant().state->identity, r.renamed_to);
        }
        const auto identity = room->local_participant().state->identity;
        const auto made_before = recorder.snapshot().size();
        // Taken as a difference, since removals of earlier rounds are already in the log.
        const auto removals_before = log.count("debug removing frame cryptor for ");
        const auto removals_under_before =
            log.count(std::string("debug removing frame cryptor for ") + r.published_under + "\n");
        // Copied now because the last event of the sequence links the old sid to the new
        // publication.
        const auto previous_sid = old.state->sid;
        // The old publication still carries its track when its unpublish is raised; its
        // sender is gone with the old connection.
        track.state->transceiver.reset();
        RoomTasks::dispatch(*room, {ev::LocalTrackUnpublished{old, room->local_participant()}});
        auto fresh = publication_on_a_sender(r.new_sid);
        RoomTasks::dispatch(*room, {ev::LocalTrackPublished{fresh, track, room->local_participant()}});
        RoomTasks::dispatch(*room, {ev::LocalTrackRepublished{previous_sid, fresh, track, room->local_participant()}});

        auto made = recorder.snapshot();
        // Both the published and the republished event concern the new publication; just one of
        // them may lead to a cryptor.
        EXPECT_EQ(made.size(), made_before + 1) << "cryptors made for one republish";
        EXPECT_TRUE(made.back().for_sender);
        EXPECT_EQ(made.back().participant_id, identity);
        EXPECT_EQ(m->frame_cryptor_count(), 1u);
        EXPECT_TRUE(m->frame_cryptor(identity, r.new_sid));
        // One removal in total, and the next check finds it under the old identity, so together
        // they rule out a second removal under the new one.
        EXPECT_EQ(log.count("debug removing frame cryptor for "), removals_before + 1) << log.text();
        EXPECT_EQ(log.count(std::string("debug removing frame cryptor for ") + r.published_under + "\n"),
                  removals_under_before + 1);
        // The publication made in this round is the one that the next round replaces.
        old = fresh;
    }
}

TEST_F(RoomE2ee, EncryptionStatusFollowsPublicationsAndClearDataIsClearForGood) {
    room->install_e2ee(manager(true));
    // The participant arrives with one encrypted track, and the status change to encrypted is
    // raised with the same update.
    auto joined = all<ev::ParticipantEncryptionStatusChanged>(
        feed({rtc_engine::se::ParticipantUpdate{{record("alice", {{"TR_a", true}})}}}));
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_TRUE(joined[0].is_encrypted);

    // Builds a reliable one-byte packet from alice in which just the encryption type differs
    // between the steps.
    auto data = [](proto::EncryptionType type) {
        return rtc_engine::EngineEvent{rtc_engine::se::Data{std::string("PA_alice"),
                                                            std::string("alice"),
                                                            {1},
                                                            std::nullopt,
                                                            rtc_engine::DataPacketKind::Reliable,
                                                            type}};
    };
    // Sealed data agrees with the present status, so nothing is raised.
    EXPECT_TRUE(all<ev::ParticipantEncryptionStatusChanged>(feed(data(proto::EncryptionType::Gcm))).empty());
    auto clear = all<ev::ParticipantEncryptionStatusChanged>(feed(data(proto::EncryptionType::None)));
    ASSERT_EQ(clear.size(), 1u);
    EXPECT_FALSE(clear[0].is_encrypted);
    // After one clear packet, later sealed ones do not bring the status back, so no second change
    // is raised.
    EXPECT_TRUE(all<ev::ParticipantEncryptionStatusChanged>(feed(data(proto::EncryptionType::Gcm))).empty());

    // A clear publication also makes a participant not encrypted.
    auto bob = all<ev::ParticipantEncryptionStatusChanged>(
        feed({rtc_engine::se::ParticipantUpdate{{record("bob", {{"TR_b1", true}, {"TR_b2", false}})}}}));
    EXPECT_TRUE(bob.empty());  // it starts not encrypted and stays so
    // This update no longer lists the clear TR_b2, and with only the encrypted track left bob
    // becomes encrypted. A clear publication is thus undone by its removal, unlike clear data.
    auto fixed = all<ev::ParticipantEncryptionStatusChanged>(
        feed({rtc_engine::se::ParticipantUpdate{{record("bob", {{"TR_b1", true}})}}}));
    ASSERT_EQ(fixed.size(), 1u);
    EXPECT_TRUE(fixed[0].is_encrypted);
}

// A packet whose identity and sid name two participants, the identity not one the
// sid's participant had before a rename, is raised as the identity's: the clear data
// changes that sender's status, not the other one's.
TEST_F(RoomE2ee, ClearDataChangesTheStatusOfTheSenderItIsRaisedFor) {
    room->install_e2ee(manager(true));
    (void)feed(
        {rtc_engine::se::ParticipantUpdate{{record("alice", {{"TR_a", true}}), record("bob", {{"TR_b", true}})}}});
    // The sid is bob's and the identity alice's. The identity wins, and both the data event and
    // the status change must go to alice.
    auto out = feed(rtc_engine::EngineEvent{rtc_engine::se::Data{std::string("PA_bob"),
                                                                 std::string("alice"),
                                                                 {1},
                                                                 std::nullopt,
                                                                 rtc_engine::DataPacketKind::Reliable,
                                                                 proto::EncryptionType::None}});
    auto received = all<ev::DataReceived>(out);
    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0].participant);
    EXPECT_EQ(received[0].participant->state->identity, "alice");
    auto changed = all<ev::ParticipantEncryptionStatusChanged>(out);
    // Exactly one change: if the two lookups disagreed, bob would be marked instead, or as well.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(std::get<RemoteParticipant>(changed[0].participant).state->identity, "alice");
    EXPECT_FALSE(changed[0].is_encrypted);
    EXPECT_EQ(room->remote_participant_by_identity("alice")->state->data_encrypted, false);
    // `nullopt` means that no data has been counted for bob, which differs from `false`, the mark
    // that clear data leaves on alice.
    EXPECT_EQ(room->remote_participant_by_identity("bob")->state->data_encrypted, std::nullopt);
    EXPECT_TRUE(room->remote_participant_by_identity("bob")->state->is_encrypted);
}

// A packet without an identity is raised as its sid's participant's, and so is its
// status change, even while the room holds a participant of the empty identity.
TEST_F(RoomE2ee, ClearDataWithoutAnIdentityChangesTheStatusOfItsSidsParticipant) {
    room->install_e2ee(manager(true));
    (void)feed({rtc_engine::se::ParticipantUpdate{{record("", {{"TR_e", true}}), record("bob", {{"TR_b", true}})}}});
    // Makes sure that the participant a missing identity could be mistaken for is present;
    // otherwise the test would prove nothing.
    ASSERT_TRUE(room->remote_participant_by_identity(""));
    // The identity is absent and not merely empty, so the sid alone must decide who the packet is
    // from.
    auto out = feed(rtc_engine::EngineEvent{rtc_engine::se::Data{std::string("PA_bob"),
                                                                 std::nullopt,
                                                                 {1},
                                                                 std::nullopt,
                                                                 rtc_engine::DataPacketKind::Reliable,
                                                                 proto::EncryptionType::None}});
    auto received = all<ev::DataReceived>(out);
    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0].participant);
    EXPECT_EQ(received[0].participant->state->identity, "bob");
    auto changed = all<ev::ParticipantEncryptionStatusChanged>(out);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(std::get<RemoteParticipant>(changed[0].participant).state->identity, "bob");
    EXPECT_EQ(room->remote_participant_by_identity("bob")->state->data_encrypted, false);
    // A missing identity turned into an empty one for the status lookup would have set this to
    // false and left bob's unset.
    EXPECT_EQ(room->remote_participant_by_identity("")->state->data_encrypted, std::nullopt);
    EXPECT_TRUE(room->remote_participant_by_identity("")->state->is_encrypted);
}

}  // namespace
}  // namespace oru::room::room
