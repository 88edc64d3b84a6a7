#pragma once

// Small still pictures for the front end: packed pixels scaled down to fit a box and
// encoded as JPEG. Every size is checked before a byte is read, so a picture that
// does not add up gives nothing instead of reading past its buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oru::media_engine::image {

// The byte order of one packed pixel.
enum class PixelLayout : std::uint8_t { rgb, rgba, bgra };

[[nodiscard]] constexpr std::uint32_t bytes_per_pixel(PixelLayout layout) { return layout == PixelLayout::rgb ? 3 : 4; }

// Packed pixels in rows from top to bottom, `stride` bytes apart.
struct Pixels {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // bytes readable at data
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    PixelLayout layout = PixelLayout::bgra;
};

// The largest side a JPEG can carry.
inline constexpr std::uint32_t max_jpeg_side = 65535;

// Whether the pixels add up: both sides at least 1, a stride that holds a row and a
// buffer that holds every row (all in 64 bits, so no product wraps).
[[nodiscard]] bool pixels_fit(const Pixels& pixels);

// The JPEG bytes of the pixels at `quality` (1..100), the buffer starting at
// `initial_capacity` bytes; none when the pixels do not add up, a side exceeds
// 65535 or the encoder gives up.
[[nodiscard]] std::optional<std::string> encode_jpeg(const Pixels& pixels, int quality,
                                                     std::size_t initial_capacity = 0);

// The size of a w × h picture scaled down by the smaller of max_w ÷ w and max_h ÷ h,
// never enlarged, each side rounded to the nearest whole pixel and at least 1.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t max_width, std::uint32_t max_height);

// A picture of B, G, R, A bytes with opaque alpha, rows without gaps.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;

    [[nodiscard]] Pixels pixels() const {
        return {bgra.data(), bgra.size(), width, height, width * 4, PixelLayout::bgra};
    }
};

// B, G, R, A (or x) pixels scaled down to fit the box by averaging the source pixels
// each output pixel covers; none when the pixels do not add up or are not BGRA.
[[nodiscard]] std::optional<Picture> fit_bgra(const Pixels& source, std::uint32_t max_width, std::uint32_t max_height);

}  // namespace oru::media_engine::image
