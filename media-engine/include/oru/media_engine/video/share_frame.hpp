#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "oru/webrtc_binding/video.hpp"

namespace oru::media_engine::video {

// The share's resolution setting: the height cap in lines ("source": none).
enum class ShareResolutionCap : std::uint8_t { r720p = 0, r1080p = 1, r1440p = 2, r2160p = 3, source = 4 };

std::optional<std::int32_t> share_cap_height(ShareResolutionCap cap);

// What the share shows: moving pictures, or detail (text, drawings) that must stay sharp.
enum class ShareContent : std::uint8_t { Motion = 0, Detail = 1 };

struct CaptureOptions {
    std::uint32_t fps = 30;
    ShareResolutionCap resolution = ShareResolutionCap::r1080p;
    ShareContent content = ShareContent::Motion;
    bool direct = false;
};

// The share's capture options under their own lock; a settings change replaces them whole.
struct SharedCaptureOptions {
    std::mutex mutex;
    CaptureOptions options;
};

// The size a frame of w × h leaves the program at: the height capped (width in
// proportion, rounded toward zero, then down to even, at least 2), otherwise both
// sides rounded down to even, at least 2. Never enlarges a side of 2 or more.
std::pair<std::int32_t, std::int32_t> cap_share_size(ShareResolutionCap cap, std::int32_t width, std::int32_t height);

// One capture period at `fps` frames a second (0 taken as 1), to the nearest
// nanosecond: whole microseconds would run a 60 fps capture slightly fast.
std::chrono::nanoseconds frame_interval(std::uint32_t fps);

struct VideoFrame {
    std::shared_ptr<webrtc_binding::I420Buffer> buffer;
    std::int64_t timestamp_us = 0;
    int rotation = 0;
};

struct ShareFrameState {
    VideoFrame frame;
    std::shared_ptr<SharedCaptureOptions> settings;

    explicit ShareFrameState(std::shared_ptr<SharedCaptureOptions> options);
};

using FrameSink = std::function<void(const VideoFrame&)>;

// Converts, caps and hands one captured frame to the share's video target, then to
// its preview. Frames smaller than 2 × 2, or with fewer bytes than stride × height,
// are dropped.
void push_captured_share_frame(ShareFrameState& state, const webrtc_binding::DesktopFrame& frame,
                               std::uint64_t timestamp_us, const FrameSink& target, const FrameSink& preview);

}  // namespace oru::media_engine::video
