// Views keep the newest four pictures and wake their render loop; the pacer plays
// frames at their timestamps plus the learnt delay and margin, dropping the overtaken.

#include <gtest/gtest.h>

#include <thread>

#include "oru/media_engine/video/view.hpp"

using namespace oru::media_engine::video;
using namespace std::chrono_literals;

namespace {

ViewFrame frame(std::int64_t timestamp_us, Clock::time_point arrival) {
    return ViewFrame{nullptr, timestamp_us, arrival};
}

// A track that keeps the sink it is given.
struct RecordingTrack final : oru::webrtc_binding::bridge::MediaStreamTrack {
    std::string kind() const override { return "video"; }
    std::string id() const override { return "cam-1"; }
    bool enabled() const override { return true; }
    bool set_enabled(bool) override { return true; }
    std::uint32_t state() const override { return 0; }
    void set_volume(double) override {}
    void add_audio_sink(std::shared_ptr<oru::webrtc_binding::AudioSink>) override {}
    void remove_audio_sink(const oru::webrtc_binding::AudioSink*) override {}
    void add_video_sink(std::shared_ptr<oru::webrtc_binding::bridge::VideoSink> s) override { sink = std::move(s); }
    void remove_video_sink(const oru::webrtc_binding::bridge::VideoSink*) override { sink.reset(); }
    std::shared_ptr<oru::webrtc_binding::bridge::VideoSink> sink;
};

}  // namespace

TEST(VideoViewTest, KeepsTheNewestFourAndCountsTheRest) {
    VideoView view;
    const auto t = Clock::now();
    for (int i = 1; i <= 6; ++i) view.push(frame(i, t));
    EXPECT_EQ(view.pushed(), 6u);
    EXPECT_EQ(view.dropped(), 2u);
    const auto taken = view.take();
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken.front().timestamp_us, 3);
    EXPECT_EQ(taken.back().timestamp_us, 6);
    EXPECT_TRUE(view.take().empty());
}

TEST(VideoViewTest, SignalsItsSinkOnlyOnceOneIsSetAndAWaitingTakeWakesOnAPush) {
    VideoView view;
    auto wake = std::make_shared<ViewWake>();
    view.push(frame(1, Clock::now()));
    EXPECT_FALSE(wake->wait(0us));
    view.set_sink(wake);
    view.push(frame(2, Clock::now()));
    EXPECT_TRUE(wake->wait(0us));   // a signal given while nobody waited is kept
    EXPECT_FALSE(wake->wait(0us));  // and used up by that wait
    view.set_sink(nullptr);
    view.push(frame(3, Clock::now()));
    EXPECT_FALSE(wake->wait(0us));
    EXPECT_EQ(view.take().size(), 3u);

    std::thread producer([&] { view.push(frame(4, Clock::now())); });
    const auto taken = view.take(std::chrono::seconds(10));
    producer.join();
    EXPECT_EQ(taken.size() + view.take().size(), 1u);
}

// A feed tells of its first picture once, after the picture is in the view, however
// many follow; a picture that cannot be read as I420 is none.
TEST(StreamVideoFeedTest, TellsOfItsFirstPictureOnceAfterItIsInTheView) {
    auto track = std::make_shared<RecordingTrack>();
    auto view = std::make_shared<VideoView>();
    std::vector<std::uint64_t> told;  // the view's count each time it was told
    StreamVideoFeed feed(oru::webrtc_binding::MediaStreamTrack(track), view, [&] { told.push_back(view->pushed()); });
    ASSERT_TRUE(track->sink);
    track->sink->on_frame(oru::webrtc_binding::VideoFrame{});  // no picture
    EXPECT_TRUE(told.empty());
    for (int i = 1; i <= 3; ++i)
        track->sink->on_frame(oru::webrtc_binding::VideoFrame{oru::webrtc_binding::I420Buffer::create(4, 4), i});
    EXPECT_EQ(view->pushed(), 3u);
    EXPECT_EQ(told, std::vector<std::uint64_t>{1});
}

TEST(FramePacerTest, TheWindowSetsOffsetAndMarginAndDiscontinuitiesReset) {
    const auto base = Clock::now();
    FramePacer pacer(base);
    // Arrivals 0, 1000 and 5000 µs late against timestamps 0, 1, 2 ms.
    pacer.push(frame(1000000, base + 1s));
    EXPECT_EQ(pacer.offset_us(), 0);
    EXPECT_EQ(pacer.jitter_margin_us(), 2000);
    pacer.push(frame(1001000, base + 1s + 2ms));
    pacer.push(frame(1002000, base + 1s + 7ms));
    EXPECT_EQ(pacer.offset_us(), 0);
    EXPECT_EQ(pacer.jitter_margin_us(), 2000);  // spread 1000 at index 1
    EXPECT_EQ(pacer.queued(), 3u);
    // A step of exactly 2 s keeps everything; 2 s and 1 µs resets.
    pacer.push(frame(3002000, base + 3s + 7ms));
    EXPECT_EQ(pacer.queued(), 4u);
    pacer.push(frame(5002001, base + 5s));
    EXPECT_EQ(pacer.queued(), 1u);
    EXPECT_EQ(pacer.samples(), 1u);
    EXPECT_EQ(pacer.dropped(), 4u);
    // The same timestamp again and a step back reset too.
    pacer.push(frame(5002001, base + 5s));
    EXPECT_EQ(pacer.dropped(), 5u);
    pacer.push(frame(5000000, base + 5s));
    EXPECT_EQ(pacer.dropped(), 6u);
    EXPECT_EQ(pacer.queued(), 1u);
}

TEST(FramePacerTest, AWideSpreadIsCappedAndTheWindowHoldsTheLast120) {
    const auto base = Clock::now();
    FramePacer pacer(base);
    for (int i = 0; i < 121; ++i) {
        const auto late = (i % 2) ? 50ms : 0ms;
        pacer.push(frame(i * 10000, base + std::chrono::microseconds(i * 10000) + late));
    }
    EXPECT_EQ(pacer.samples(), 120u);
    EXPECT_EQ(pacer.jitter_margin_us(), 34000);
    EXPECT_EQ(pacer.queued(), 4u);
    EXPECT_EQ(pacer.dropped(), 117u);
}

TEST(FramePacerTest, TakesTheNewestDueFrameAndNeverBeforeItArrived) {
    const auto base = Clock::now();
    FramePacer pacer(base);
    EXPECT_FALSE(pacer.take_due(base));
    EXPECT_EQ(pacer.dropped(), 0u);
    EXPECT_FALSE(pacer.next_due());
    pacer.push(frame(10000, base + 10ms));  // offset 0, margin 2000: due at 12 ms
    pacer.push(frame(20000, base + 20ms));  // due at 22 ms
    EXPECT_EQ(pacer.next_due(), base + 12ms);
    // A take 5 ms before the second is due sees it through the 8 ms lookahead.
    auto taken = pacer.take_due(base + 17ms);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->timestamp_us, 20000);
    EXPECT_EQ(pacer.shown(), 1u);
    EXPECT_EQ(pacer.dropped(), 1u);
    // A late arrival is due when it arrived, not at its earlier presentation instant.
    pacer.push(frame(30000, base + 90ms));
    EXPECT_EQ(pacer.next_due(), base + 90ms);
    EXPECT_FALSE(pacer.take_due(base + 50ms));
    // A frame whose timestamp lies before the offset plays at the base instant at once.
    FramePacer early(base);
    early.push(frame(-1000000, base));
    EXPECT_EQ(early.next_due(), base + std::chrono::microseconds(1000000 + 2000 - 1000000));
}
