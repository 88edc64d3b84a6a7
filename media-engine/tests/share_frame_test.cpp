/*
 * Checks how a captured desktop picture becomes a frame to send: the size it is capped to, the
 * interval between frames, and the path through push_captured_share_frame. The first two are plain
 * functions checked by value. The rest run on a fixture that installs fake pixel conversions,
 * pushes a made-up picture and records what reaches the target and the preview callbacks. The
 * state object keeps its converted buffer from one push to the next, so what the recorded frames
 * still hold decides whether that buffer can be used again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oru/media_engine/video/share_frame.hpp"

using namespace oru::media_engine::video;
namespace wb = oru::webrtc_binding;

TEST(ShareFrameSize, CapRule) {
    using C = ShareResolutionCap;
    struct Case {
        C cap;
        std::int32_t w, h, want_w, want_h;
    };
    // The height is capped, the width follows in proportion, and both are cut down to even numbers
    // no lower than 2. For 1366x768 at 720p, 1366 * 720 / 768 is 1280.6, giving 1280; for 4x3000
    // the width works out at 0.96 and is raised to 2. The row with sides near 2^31 needs a product
    // wider than 32 bits.
    const Case cases[] = {
        {C::r1080p, 2560, 1440, 1920, 1080},
        {C::r1080p, 3440, 1440, 2580, 1080},
        {C::r720p, 1366, 768, 1280, 720},
        {C::r720p, 5120, 2160, 1706, 720},
        {C::r1440p, 3840, 2160, 2560, 1440},
        {C::r720p, 1280, 721, 1278, 720},
        {C::r1080p, 1920, 1080, 1920, 1080},
        {C::source, 1919, 1079, 1918, 1078},
        {C::source, 1920, 1080, 1920, 1080},
        {C::r720p, 4, 3000, 2, 720},
        {C::r720p, 2147483647, 2147483646, 720, 720},
        {C::source, 1365, 767, 1364, 766},
        {C::source, 3, 3, 2, 2},
        {C::source, 1, 0, 2, 2},
        {C::r1080p, 2, 1, 2, 2},
    };
    for (const auto& c : cases) {
        const auto [w, h] = cap_share_size(c.cap, c.w, c.h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(ShareFrameInterval, OnePeriodToTheNearestNanosecond) {
    using std::chrono::nanoseconds;
    // A sixtieth of a second is 16,666,666.67 ns and rounds up, while a thirtieth is 33,333,333.33
    // ns and rounds down.
    EXPECT_EQ(frame_interval(60), nanoseconds(16'666'667));
    EXPECT_EQ(frame_interval(30), nanoseconds(33'333'333));
    EXPECT_EQ(frame_interval(1), std::chrono::seconds(1));
    EXPECT_EQ(frame_interval(0), std::chrono::seconds(1)) << "no rate is taken as one frame a second";
}

namespace {

struct ShareFixture : ::testing::Test {
    void SetUp() override {
        wb::VideoConversions c;
        // Stand-ins for the library's pixel work: Y takes the first source byte, a
        // scaled copy takes the source's first Y value plus one.
        c.argb_to_i420 = [](const std::uint8_t* src, std::int32_t, wb::I420Buffer& dst) { dst.data(0)[0] = src[0]; };
        c.scale = [](const wb::I420Buffer& src, wb::I420Buffer& dst) { dst.data(0)[0] = src.data(0)[0] + 1; };
        wb::install_video_conversions(c);
        options = std::make_shared<SharedCaptureOptions>();
        state = std::make_unique<ShareFrameState>(options);
    }
    void push(std::int32_t w, std::int32_t h, std::uint8_t first = 9, std::int32_t stride = -1) {
        if (stride < 0) stride = 4 * w;
        pixels.assign(static_cast<std::size_t>(stride) * h, first);
        // The frame only points into pixels, so that vector must stay unchanged until the push
        // returns.
        wb::DesktopFrame f{w, h, stride, pixels.data(), pixels.size()};
        push_captured_share_frame(
            *state, f, 1234,
            [&](const VideoFrame& v) {
                order += "t";
                targets.push_back(v);
            },
            [&](const VideoFrame& v) {
                order += "p";
                previews.push_back(v);
            });
    }
    std::shared_ptr<SharedCaptureOptions> options;
    std::unique_ptr<ShareFrameState> state;
    std::vector<std::uint8_t> pixels;
    std::vector<VideoFrame> targets, previews;
    // One letter per callback, "t" for target and "p" for preview, so a test can check their order
    // as well as that nothing was delivered.
    std::string order;
};

}  // namespace

TEST_F(ShareFixture, UnscaledFrameIsTheConvertedScratchBuffer) {
    options->options.resolution = ShareResolutionCap::r1080p;
    push(1920, 1080);
    ASSERT_EQ(targets.size(), 1U);
    EXPECT_EQ(order, "tp");
    EXPECT_EQ(targets[0].buffer.get(), previews[0].buffer.get());
    EXPECT_EQ(targets[0].timestamp_us, 1234);
    // Still the 9 that push wrote; a pass through the fake scaler would have made it 10.
    EXPECT_EQ(targets[0].buffer->data(0)[0], 9);
    EXPECT_EQ(state->frame.buffer.get(), targets[0].buffer.get());
}

TEST_F(ShareFixture, CappedFrameIsAScaledCopy) {
    options->options.resolution = ShareResolutionCap::r720p;
    push(1366, 768);
    ASSERT_EQ(targets.size(), 1U);
    EXPECT_EQ(targets[0].buffer->width(), 1280);
    EXPECT_EQ(targets[0].buffer->height(), 720);
    EXPECT_EQ(targets[0].buffer->data(0)[0], 10);
    EXPECT_NE(targets[0].buffer.get(), state->frame.buffer.get());
    EXPECT_EQ(state->frame.buffer->width(), 1366);
}

TEST_F(ShareFixture, HeldScratchIsNeverOverwritten) {
    options->options.resolution = ShareResolutionCap::source;
    push(640, 480, 1);
    auto held = targets[0].buffer;  // a sink keeps the frame
    // The recorded frames share ownership of the buffer, so they are cleared to leave held as the
    // only owner outside the state.
    targets.clear();
    previews.clear();
    push(640, 480, 2);
    EXPECT_EQ(held->data(0)[0], 1);
    EXPECT_NE(state->frame.buffer.get(), held.get());
    held.reset();
    // A raw pointer adds no owner, so it can name the buffer without preventing its reuse.
    auto* reused = state->frame.buffer.get();
    targets.clear();
    previews.clear();
    push(640, 480, 3);
    EXPECT_EQ(state->frame.buffer.get(), reused);  // nobody else holds it: reused
}

TEST_F(ShareFixture, TinyOrShortFramesAreDroppedAndSizeChangesReallocate) {
    push(1, 500);
    push(500, 1);
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(state->frame.buffer->width(), 2);  // left as it was
    pixels.assign(10, 0);
    // Rows of 400 bytes times 100 need 40,000 bytes, but only 10 are there.
    wb::DesktopFrame short_frame{100, 100, 400, pixels.data(), pixels.size()};
    push_captured_share_frame(
        *state, short_frame, 0, [&](const VideoFrame&) { order += "t"; }, [&](const VideoFrame&) { order += "p"; });
    EXPECT_EQ(order, "");
    options->options.resolution = ShareResolutionCap::source;
    push(800, 600);
    EXPECT_EQ(state->frame.buffer->width(), 800);
    targets.clear();
    previews.clear();
    push(1024, 768);
    EXPECT_EQ(state->frame.buffer->width(), 1024);
    EXPECT_EQ(state->frame.buffer->height(), 768);
}

TEST_F(ShareFixture, FramesWhoseRowsOrSizeCannotBeRealAreDroppedNotRead) {
    options->options.resolution = ShareResolutionCap::source;
    // A stride shorter than a row: the last rows would be read past the memory.
    pixels.assign(static_cast<std::size_t>(100) * 100 * 4, 0);
    // A row of 100 pixels needs 400 bytes, yet the stride says 200. Stride times height is 20,000,
    // well within the 40,000 bytes supplied, so comparing that total alone would let the frame
    // through.
    wb::DesktopFrame narrow{100, 100, 200, pixels.data(), pixels.size()};
    push_captured_share_frame(
        *state, narrow, 0, [&](const VideoFrame&) { order += "t"; }, [&](const VideoFrame&) { order += "p"; });
    // A size no buffer can have, claimed with a little memory.
    wb::DesktopFrame huge{1 << 30, 1 << 30, 4, pixels.data(), pixels.size()};
    push_captured_share_frame(
        *state, huge, 0, [&](const VideoFrame&) { order += "t"; }, [&](const VideoFrame&) { order += "p"; });
    EXPECT_EQ(order, "");
    EXPECT_FALSE(wb::I420Buffer::create(1 << 30, 1 << 30));
    // This product, 268,451,840, fits in 32 bits, so the refusal comes from a limit on size and
    // not from overflow.
    EXPECT_FALSE(wb::I420Buffer::create(16385, 16384));
    EXPECT_TRUE(wb::I420Buffer::create(16, 16));
    // A whole frame still goes through.
    push(100, 100);
    EXPECT_EQ(order, "tp");
}
