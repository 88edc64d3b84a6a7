#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/audio_processing.hpp"
#include "oru/webrtc_binding/runtime.hpp"

namespace wb = oru::webrtc_binding;

class BridgeRuntimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { oru::media_bridge::install_webrtc_runtime(); }
};

TEST_F(BridgeRuntimeTest, RuntimeIsMadeOnceAndSharedWhileHeld) {
    auto first = wb::Runtime::global();
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = wb::Runtime::global();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(wb::Runtime::current().get(), first->get());
}

TEST_F(BridgeRuntimeTest, ExternalPlayoutPullGivesSilenceWithoutRemoteAudio) {
    auto runtime = wb::Runtime::global();
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    auto guard = std::make_shared<wb::PlayoutGuard>((*runtime)->audio_device());
    std::vector<std::int16_t> block(960, 123);
    // Playout has not been started by any call, so the pull reports nothing and zeros.
    EXPECT_FALSE(guard->pull(block.data(), block.size(), 48000, 2));
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), 960);
    std::vector<std::int16_t> odd(961, 5);
    EXPECT_FALSE(guard->pull(odd.data(), odd.size(), 48000, 2));
    EXPECT_EQ(odd[0], 0);
}

TEST_F(BridgeRuntimeTest, ProcessingModulesRunOnTenMillisecondBlocks) {
    auto echo = wb::AudioProcessingModule::create(true, false, true, false);
    auto gain = wb::AudioProcessingModule::create(false, true, false, false);
    auto noise = wb::AudioProcessingModule::create(false, false, false, true);
    ASSERT_TRUE(echo && gain && noise);

    std::vector<std::int16_t> block(480);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
    auto far = block;
    EXPECT_TRUE(echo->process_reverse_stream(far.data(), far.size(), 48000, 1).has_value());
    EXPECT_TRUE(echo->set_stream_delay_ms(40).has_value());
    EXPECT_TRUE(echo->process_stream(block.data(), block.size(), 48000, 1).has_value());
    EXPECT_TRUE(gain->process_stream(block.data(), block.size(), 48000, 1).has_value());
    EXPECT_TRUE(noise->process_stream(block.data(), block.size(), 48000, 1).has_value());

    // A block that is not a whole number of 10 ms frames is refused.
    std::vector<std::int16_t> short_block(441);
    EXPECT_FALSE(noise->process_stream(short_block.data(), short_block.size(), 48000, 1).has_value());
}

#include "../src/audio_source.hpp"
#include "pc/audio_track.h"

namespace {

struct TrackSink final : webrtc::AudioTrackSinkInterface {
    void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
        ++calls;
        last_bits = bits;
        last_rate = rate;
        last_channels = channels;
        last_frames = frames;
        first = static_cast<const int16_t*>(data)[0];
    }
    int calls = 0, last_bits = 0, last_rate = 0;
    size_t last_channels = 0, last_frames = 0;
    int16_t first = 0;
};

}  // namespace

TEST(BridgeAudioSource, BlocksOfTheBindingSourceReachTrackSinks) {
    auto native = wb::NativeAudioSource::create({}, 48000, 1, 0);
    auto source = oru::media_bridge::BridgeAudioSource::create(native);
    auto track = webrtc::AudioTrack::Create("mic", source);
    TrackSink sink;
    track->AddSink(&sink);
    std::vector<std::int16_t> block(480, 321);
    ASSERT_TRUE(native->capture_frame(block.data(), block.size(), 48000, 1, 480, nullptr, nullptr));
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.last_bits, 16);
    EXPECT_EQ(sink.last_rate, 48000);
    EXPECT_EQ(sink.last_channels, 1U);
    EXPECT_EQ(sink.last_frames, 480U);
    EXPECT_EQ(sink.first, 321);
    track->RemoveSink(&sink);
    native->capture_frame(block.data(), block.size(), 48000, 1, 480, nullptr, nullptr);
    EXPECT_EQ(sink.calls, 1);
}

#include <condition_variable>
#include <mutex>

#include "../src/external_audio_device.hpp"

namespace {

// Fills every pull with a constant and counts the pulls.
struct ConstantTransport final : webrtc::AudioTransport {
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t,
                                    bool, uint32_t&) override {
        return 0;
    }
    int32_t NeedMorePlayData(size_t samples, size_t, size_t channels, uint32_t, void* data, size_t& out, int64_t*,
                             int64_t*) override {
        auto* p = static_cast<int16_t*>(data);
        for (size_t i = 0; i < samples * channels; ++i) p[i] = 5;
        out = samples;
        std::lock_guard lock(mutex);
        ++calls;
        cv.notify_all();
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
    bool wait_calls(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
};

}  // namespace

TEST(ExternalAudioDevice, PullsOnlyWhilePlayingAndPumpsWhenNotExternal) {
    auto device = rtc::make_ref_counted<oru::media_bridge::ExternalAudioDevice>();
    ConstantTransport transport;
    std::vector<int16_t> block(960, 1);
    EXPECT_FALSE(device->pull(block.data(), block.size(), 48000, 2));  // not playing
    EXPECT_EQ(block[0], 0);
    device->RegisterAudioCallback(&transport);
    device->set_external(true);
    device->StartPlayout();
    wb::set_master_playout_gain(1.0F);
    ASSERT_TRUE(device->pull(block.data(), block.size(), 48000, 2));
    EXPECT_EQ(block[0], 5);
    EXPECT_EQ(block[959], 5);
    wb::set_master_playout_gain(0.5F);  // 2.5 rounds away from zero
    ASSERT_TRUE(device->pull(block.data(), block.size(), 48000, 2));
    EXPECT_EQ(block[0], 3);
    {
        std::lock_guard lock(transport.mutex);
        EXPECT_EQ(transport.calls, 2);  // the pump does not pull while external playout is on
    }
    device->set_external(false);
    EXPECT_TRUE(transport.wait_calls(3));
    device->StopPlayout();
    device->RegisterAudioCallback(nullptr);
}

#include "oru/webrtc_binding/video.hpp"

TEST(BridgeVideo, LibyuvConvertsAndScales) {
    oru::media_bridge::install_video_conversions();
    // 4 × 2 pixels of white (B, G, R, A).
    std::vector<std::uint8_t> white(4 * 4 * 2, 255);
    auto buffer = wb::I420Buffer::create(4, 2);
    ASSERT_TRUE(wb::argb_to_i420(white.data(), white.size(), 16, *buffer).has_value());
    EXPECT_EQ(buffer->data(0)[0], 235);  // limited range
    EXPECT_EQ(buffer->data(1)[0], 128);
    EXPECT_EQ(buffer->data(2)[0], 128);
    auto scaled = buffer->scale(2, 2);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width(), 2);
    EXPECT_EQ(scaled->data(0)[3], 235);
    auto refused = wb::argb_to_i420(white.data(), 31, 16, *buffer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "src isn't large enough");
}
