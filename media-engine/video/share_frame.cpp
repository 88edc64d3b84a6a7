/*
 * Turns captured desktop frames into I420 video frames no taller than the chosen cap and hands
 * each to a sink and then to a preview. The state keeps one scratch buffer between frames and
 * shares the capture options, whose cap is read under their mutex for each frame. Also holds the
 * size and pacing arithmetic.
 */
#include "oru/media_engine/video/share_frame.hpp"

#include <cmath>

namespace oru::media_engine::video {

// An empty result means no limit.
std::optional<std::int32_t> share_cap_height(ShareResolutionCap cap) {
    switch (cap) {
        case ShareResolutionCap::r720p: return 720;
        case ShareResolutionCap::r1080p: return 1080;
        case ShareResolutionCap::r1440p: return 1440;
        case ShareResolutionCap::r2160p: return 2160;
        case ShareResolutionCap::source: return std::nullopt;
    }
    return std::nullopt;
}

// Only the height is capped, and the width follows in proportion: 1366x768 under a 720 cap gives
// 1280.6, cut to 1280. Sides come out even and at least 2, as I420 stores colour at half size.
std::pair<std::int32_t, std::int32_t> cap_share_size(ShareResolutionCap cap, std::int32_t w, std::int32_t h) {
    const auto limit = share_cap_height(cap);
    if (limit && h > *limit) {
        std::int64_t width = static_cast<std::int64_t>(*limit) * w / h;
        width &= ~std::int64_t{1};
        if (width < 4) width = 2;
        return {static_cast<std::int32_t>(width), *limit};
    }
    const auto even = [](std::int32_t side) { return side < 4 ? 2 : side & ~1; };
    return {even(w), even(h)};
}

std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
    // A rate of 0 counts as 1, which avoids a division by zero.
    const double seconds = 1.0 / static_cast<double>(fps == 0 ? 1 : fps);
    return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

// The 2x2 buffer is a placeholder that the first frame of another size replaces.
ShareFrameState::ShareFrameState(std::shared_ptr<SharedCaptureOptions> options)
    : frame{webrtc_binding::I420Buffer::create(2, 2), 0, 0}, settings(std::move(options)) {}

void push_captured_share_frame(ShareFrameState& state, const webrtc_binding::DesktopFrame& frame,
                               std::uint64_t timestamp_us, const FrameSink& target, const FrameSink& preview) {
    const std::int32_t w = frame.width;
    const std::int32_t h = frame.height;
    if (w < 2 || h < 2) return;
    // The sign is checked first, as a negative stride would become huge in the cast.
    if (frame.stride < 0 || frame.size < static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(h)) return;
    // A sink may still hold the scratch buffer (the library reads it later): never
    // write into a buffer someone else holds.
    auto& scratch = state.frame.buffer;
    if (!scratch || scratch->width() != w || scratch->height() != h || scratch.use_count() > 1) {
        auto fresh = webrtc_binding::I420Buffer::create(w, h);
        if (!fresh) return;  // no buffer of that size can exist
        scratch = std::move(fresh);
    }
    if (!webrtc_binding::argb_to_i420(frame.data, frame.size, frame.stride, *scratch)) return;
    state.frame.timestamp_us = static_cast<std::int64_t>(timestamp_us);
    ShareResolutionCap cap;
    {
        std::lock_guard lock(state.settings->mutex);
        cap = state.settings->options.resolution;
    }
    const auto [target_w, target_h] = cap_share_size(cap, w, h);
    // The scratch buffer itself is handed out here. If a receiver keeps it, the next frame gets a
    // new one.
    if (target_w == w && target_h == h) {
        target(state.frame);
        preview(state.frame);
        return;
    }
    VideoFrame scaled{scratch->scale(target_w, target_h), state.frame.timestamp_us, 0};
    if (!scaled.buffer) return;
    target(scaled);
    preview(scaled);
}

}  // namespace oru::media_engine::video
