#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oru::webrtc_binding {

// One frame captured from a screen or window: 4 bytes per pixel, B, G, R, A.
struct DesktopFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // bytes readable at data
};

// A picture in I420: a full-size Y plane and U, V planes of half the size, rounded up.
class I420Buffer {
public:
    static std::shared_ptr<I420Buffer> create(std::int32_t width, std::int32_t height);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::uint8_t* data(int plane) { return planes_[plane].data(); }
    const std::uint8_t* data(int plane) const { return planes_[plane].data(); }
    std::int32_t stride(int plane) const { return plane == 0 ? width_ : (width_ + 1) / 2; }
    std::int32_t rows(int plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }

    // The whole picture scaled to a new buffer of that size; this one is unchanged.
    std::shared_ptr<I420Buffer> scale(std::int32_t width, std::int32_t height) const;

    I420Buffer(std::int32_t width, std::int32_t height);

private:
    std::int32_t width_;
    std::int32_t height_;
    std::vector<std::uint8_t> planes_[3];
};

// BGRA to I420 (BT.601 limited range). Refuses a source shorter than stride × height
// with "src isn't large enough".
std::expected<void, std::string> argb_to_i420(const std::uint8_t* src, std::size_t src_size, std::int32_t src_stride,
                                              I420Buffer& dst);

// The pixel work is the WebRTC library's (libyuv); the media bridge installs it.
struct VideoConversions {
    std::function<void(const std::uint8_t* src, std::int32_t src_stride, I420Buffer& dst)> argb_to_i420;
    std::function<void(const I420Buffer& src, I420Buffer& dst)> scale;
};
void install_video_conversions(VideoConversions conversions);

}  // namespace oru::webrtc_binding
