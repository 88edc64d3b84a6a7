// The text forms of tracks, streams, senders, receivers and transceivers, read live
// from hand-made engine objects.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"

namespace wb = oru::webrtc_binding;
namespace bridge = oru::webrtc_binding::bridge;

namespace {

// An engine track whose fields are open to the test, so its state can be changed behind a wrapper
// that already exists. The sink and volume calls do nothing, as the text forms and trailer slots
// do not depend on them.
struct FakeTrack final : bridge::MediaStreamTrack {
    FakeTrack(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
    std::string kind() const override { return kind_; }
    std::string id() const override { return id_; }
    bool enabled() const override { return enabled_; }
    bool set_enabled(bool enabled) override {
        enabled_ = enabled;
        return true;
    }
    std::uint32_t state() const override { return state_; }
    void set_volume(double) override {}
    void add_audio_sink(std::shared_ptr<wb::AudioSink>) override {}
    void remove_audio_sink(const wb::AudioSink*) override {}
    void add_video_sink(std::shared_ptr<bridge::VideoSink>) override {}
    void remove_video_sink(const bridge::VideoSink*) override {}
    std::string kind_;
    std::string id_;
    bool enabled_ = true;
    // The engine reports the state as a number: 0 prints as Live and 1 as Ended.
    std::uint32_t state_ = 0;
};

struct FakeStream final : bridge::MediaStream {
    // The quotes inside the id are there to check that the text form escapes them.
    std::string id() const override { return "stream \"1\""; }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> audio_tracks() const override { return audio; }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> video_tracks() const override { return video; }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> audio;
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> video;
};

// Everything but the cname keeps its default, since the cname is the one parameter the text forms
// below print.
wb::RtpParameters with_cname(std::string cname) {
    wb::RtpParameters p;
    p.rtcp.cname = std::move(cname);
    return p;
}

// Has no track, and the expected text of a sender does not mention one; a receiver's text does.
struct FakeSender final : bridge::RtpSender {
    std::shared_ptr<bridge::MediaStreamTrack> track() const override { return nullptr; }
    wb::RtpParameters parameters() const override { return with_cname("send-cname"); }
    [[nodiscard]] std::expected<void, bridge::Failure> set_parameters(const wb::RtpParameters&) override { return {}; }
    void set_video_encoder_backend(wb::VideoEncoderBackend) override {}
};

struct FakeReceiver final : bridge::RtpReceiver {
    std::shared_ptr<bridge::MediaStreamTrack> track() const override { return track_; }
    wb::RtpParameters parameters() const override { return with_cname("recv-cname"); }
    std::vector<std::shared_ptr<bridge::MediaStream>> streams() const override { return {}; }
    void set_jitter_buffer_minimum_delay(std::optional<double>) override {}
    // Null until a test sets it, which prints as "track: None".
    std::shared_ptr<bridge::MediaStreamTrack> track_;
};

struct FakeTransceiver final : bridge::RtpTransceiver {
    // Direction 2 is the value that prints as RecvOnly.
    std::uint32_t direction() const override { return 2; }
    [[nodiscard]] std::expected<std::string, bridge::Failure> mid() const override { return mid_; }
    // Sender and receiver are made anew on each call, so changes to one that was returned do not
    // show up in the next text form.
    std::shared_ptr<bridge::RtpSender> sender() const override { return std::make_shared<FakeSender>(); }
    std::shared_ptr<bridge::RtpReceiver> receiver() const override { return std::make_shared<FakeReceiver>(); }
    [[nodiscard]] std::expected<void, bridge::Failure> set_codec_preferences(
        const std::vector<wb::RtpCodecCapability>&) override {
        return {};
    }
    // Left empty, it is a successful but empty mid, and the wrapper prints that as None instead of
    // Some("").
    std::string mid_;
};

}  // namespace

TEST(TextForms, TracksAndStreamsAreReadLiveFromTheEngine) {
    auto engine = std::make_shared<FakeTrack>("video", "cam");
    const wb::MediaStreamTrack video(engine);
    // debug() names the kind around the track, as in Video(...), while own_debug() further down
    // gives just the inner part.
    EXPECT_EQ(video.debug(), R"(Video(RtcVideoTrack { id: "cam", enabled: true, state: Live }))");
    // Changed on the engine object, not through the wrapper. The new text can come out right only
    // if the wrapper asks the engine each time and keeps no copy of these values.
    engine->enabled_ = false;
    engine->state_ = 1;
    EXPECT_EQ(video.own_debug(), R"(RtcVideoTrack { id: "cam", enabled: false, state: Ended })");

    auto stream = std::make_shared<FakeStream>();
    stream->audio = {std::make_shared<FakeTrack>("audio", "a1"), std::make_shared<FakeTrack>("audio", "a2")};
    // Tracks in a stream's lists are printed in their own form, without the Audio(...) around
    // them, and in the order the engine lists them. The empty video list still appears, as [].
    EXPECT_EQ(wb::MediaStream(stream).debug(),
              R"(MediaStream { id: "stream \"1\"", audio_tracks: [RtcAudioTrack { id: "a1", enabled: true, )"
              R"(state: Live }, RtcAudioTrack { id: "a2", enabled: true, state: Live }], video_tracks: [] })");
}

TEST(TextForms, SendersReceiversAndTransceivers) {
    EXPECT_EQ(wb::RtpSender(std::make_shared<FakeSender>()).debug(), R"(RtpSender { cname: "send-cname" })");
    auto receiver = std::make_shared<FakeReceiver>();
    EXPECT_EQ(wb::RtpReceiver(receiver).debug(), R"(RtpReceiver { track: None, cname: "recv-cname" })");
    // Setting the track after the first check covers the other case: a track that is present
    // prints inside Some(...), with its kind around it.
    receiver->track_ = std::make_shared<FakeTrack>("audio", "mic");
    EXPECT_EQ(wb::RtpReceiver(receiver).debug(),
              R"(RtpReceiver { track: Some(Audio(RtcAudioTrack { id: "mic", enabled: true, state: Live })), )"
              R"(cname: "recv-cname" })");
    auto transceiver = std::make_shared<FakeTransceiver>();
    EXPECT_EQ(wb::RtpTransceiver(transceiver).debug(),
              R"(RtpTransceiver { mid: None, direction: RecvOnly, sender: RtpSender { cname: "send-cname" }, )"
              R"(receiver: RtpReceiver { track: None, cname: "recv-cname" } })");
    transceiver->mid_ = "0";
    // Only the start is compared, because the mid is the one thing that changed since the full
    // check above.
    EXPECT_TRUE(wb::RtpTransceiver(transceiver).debug().starts_with(R"(RtpTransceiver { mid: Some("0"), )"));
}

// The trailer handler belongs to one wrapping of the engine track and its copies: a
// wrapping made afresh from the same engine track (a stream's list, a receiver's track)
// starts empty, and replacing the handler lets the old one go.
TEST(TrailerSlots, EachWrappingHasItsOwnSlotSharedByItsCopies) {
    // One engine track stands behind every wrapping in this test, so a handler showing up in the
    // wrong place would mean that the slot hangs on the engine track.
    auto engine = std::make_shared<FakeTrack>("video", "v");
    const wb::MediaStreamTrack first(engine);
    const wb::MediaStreamTrack second(engine);
    // A copy shares the slot of its source, while second, built from the same engine track, gets
    // its own. The handler set through first is therefore seen by copy and not by second.
    const auto copy = first;
    auto handler = std::make_shared<wb::PacketTrailerHandler>();
    first.set_packet_trailer_handler(handler);
    EXPECT_EQ(copy.packet_trailer_handler(), handler);
    EXPECT_EQ(second.packet_trailer_handler(), nullptr);

    auto stream = std::make_shared<FakeStream>();
    stream->video = {engine};
    // video_tracks() wraps the engine's tracks afresh, so the listed track has an empty slot
    // although first already carries a handler. The same holds for the receiver's track below.
    const auto listed = wb::MediaStream(stream).video_tracks();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].packet_trailer_handler(), nullptr);
    auto receiver = std::make_shared<FakeReceiver>();
    receiver->track_ = engine;
    const auto received = wb::RtpReceiver(receiver).track();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->packet_trailer_handler(), nullptr);

    // A weak pointer watches the old handler without keeping it alive. The test's own reference is
    // dropped next, which leaves the slot shared by first and copy as the owner.
    std::weak_ptr<wb::PacketTrailerHandler> old = handler;
    handler.reset();
    // Replaced through the copy on purpose. The old handler expires only if this writes to the
    // shared slot; a slot private to copy would leave first holding it. That first then has a
    // handler shows that it sees the new one.
    copy.set_packet_trailer_handler(std::make_shared<wb::PacketTrailerHandler>());
    EXPECT_TRUE(old.expired());
    EXPECT_NE(first.packet_trailer_handler(), nullptr);
}
