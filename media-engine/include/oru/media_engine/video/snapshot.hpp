#pragma once

// Still pictures of the screens and windows that can be shared, for the share
// picker: one frame taken through the desktop capturer, scaled to fit a box and
// encoded as JPEG.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "oru/media_engine/video/share.hpp"

namespace oru::media_engine::video {

// The source's picture within max_width × max_height (each raised to 16 when
// smaller), kept in proportion and never enlarged, as JPEG at quality 72; none for a
// source that gives no frame within `limit`, a window that is not shown (minimized,
// unmapped or gone) or wider or taller than 16384 pixels, or a failed encoding.
// Blocking.
[[nodiscard]] std::optional<std::string> encode_jpeg_snapshot(
    ShareSourceKind kind, std::uint64_t id, std::uint32_t max_width, std::uint32_t max_height,
    std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// Whether an X11 window is shown on screen: mapped, not minimized and between 1 and
// 16384 pixels on each side.
[[nodiscard]] bool x11_window_shown(std::uint64_t window);

}  // namespace oru::media_engine::video
