/*
 * Hands captured blocks of 16-bit samples to a native source through capture_frame_now and checks
 * which of three answers comes back: done, not complete, or an error with its exact text. A source
 * created with a queue length of 0 delivers directly, so the counting sink shows whether a block
 * got through. A source with a queue length answers differently even for a well-formed block.
 */
#include <gtest/gtest.h>

#include <vector>

#include "oru/media_engine/audio/feed.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"

using namespace oru::media_engine::audio;
namespace wb = oru::webrtc_binding;

namespace {

struct CountingSink final : wb::AudioSink {
    void on_data(const std::int16_t* s, std::uint32_t, std::uint32_t, std::uint32_t frames) override {
        ++blocks;
        last_frames = frames;
        first = s[0];
    }
    int blocks = 0;
    std::uint32_t last_frames = 0;
    std::int16_t first = 0;
};

std::string failure(const CaptureAnswer& a) {
    auto* e = std::get_if<wb::RtcError>(&a);
    return e == nullptr ? std::string("<none>") : e->text();
}

}  // namespace

TEST(Feed, DirectSourceChecksAndDelivers) {
    auto mono = wb::NativeAudioSource::create({}, 48000, 1, 0);
    auto sink = std::make_shared<CountingSink>();
    mono->add_sink(sink);
    std::vector<std::int16_t> block(480, 7);
    EXPECT_TRUE(std::holds_alternative<CaptureDone>(capture_frame_now(*mono, {block, 48000, 1, 480})));
    EXPECT_EQ(sink->blocks, 1);
    EXPECT_EQ(sink->first, 7);

    struct Case {
        std::size_t samples;
        std::uint32_t rate, channels;
        bool stereo_source;
        const char* text;
    };
    // The frame count passed below is 0 for every case, yet the first message says 441 frames, so
    // the count comes from the data length and the channels. The last case has only 3 samples but
    // reports the format mismatch, so the format is compared before the 10 ms rule.
    const Case cases[] = {
        {441, 48000, 1, false,
         "an RtcError occurred: InvalidState - direct capture requires 10ms frames: got 441 frames, expected 480"},
        {959, 48000, 2, true, "an RtcError occurred: InvalidState - frame.data length not divisible by channel count"},
        {480, 44100, 1, false, "an RtcError occurred: InvalidState - sample_rate and num_channels don't match"},
        {3, 48000, 1, true, "an RtcError occurred: InvalidState - sample_rate and num_channels don't match"},
    };
    auto stereo = wb::NativeAudioSource::create({}, 48000, 2, 0);
    for (const auto& c : cases) {
        std::vector<std::int16_t> data(c.samples);
        auto& source = c.stereo_source ? *stereo : *mono;
        EXPECT_EQ(failure(capture_frame_now(source, {data, c.rate, c.channels, 0})), c.text);
    }
    // Still the one good block from above: what the mono source refused never reached its sink.
    EXPECT_EQ(sink->blocks, 1);
}

TEST(Feed, SourceWithoutSinkStillAccepts) {
    auto source = wb::NativeAudioSource::create({}, 48000, 2, 0);
    std::vector<std::int16_t> block(960);
    EXPECT_TRUE(std::holds_alternative<CaptureDone>(capture_frame_now(*source, {block, 48000, 2, 480})));
}

TEST(Feed, QueuedSourceAnswersNotComplete) {
    auto source = wb::NativeAudioSource::create({}, 48000, 1, 20);
    // 20 ms at 48 samples per millisecond on one channel gives 960.
    EXPECT_EQ(source->queue_size_samples(), 960U);
    std::vector<std::int16_t> block(480);
    EXPECT_TRUE(std::holds_alternative<CaptureNotComplete>(capture_frame_now(*source, {block, 48000, 1, 480})));
}
