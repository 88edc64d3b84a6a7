/*
 * decode_jpeg runs a whole libjpeg decode in one call and returns tightly packed RGB rows, from
 * which a test picks pixels with at() and compares them through near_colour. A fatal libjpeg error
 * goes to a callback that must not return, so it jumps back into decode_into, which reports false,
 * and the caller gets an empty optional.
 */
#pragma once

// Reads a JPEG back for tests: its size and RGB pixels, or none when libjpeg refuses
// the bytes.

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace oru::testing {

struct Decoded {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // The colour at (x, y) as 0xRRGGBB.
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
        // Three bytes a pixel and no padding between rows: with width 4, the pixel (1, 2) starts
        // at byte (2 * 4 + 1) * 3 = 27. Neither coordinate is checked against the size.
        const auto* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
        return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
};

namespace detail {
struct DecodeError {
    // Must stay the first member: decode_fail gets a pointer to this manager and casts it to the
    // whole DecodeError to reach the jump buffer.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};
inline void decode_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<DecodeError*>(info->err)->jump, 1); }
inline void decode_quiet(j_common_ptr) {}
inline bool decode_into(std::string_view bytes, Decoded& out) {
    jpeg_decompress_struct info{};
    DecodeError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = decode_fail;
    error.manager.output_message = decode_quiet;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Set between reading the header, which picks a default colour space, and starting the decode,
    // which fixes it.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}
}  // namespace detail

inline std::optional<Decoded> decode_jpeg(std::string_view bytes) {
    Decoded out;
    if (bytes.empty() || !detail::decode_into(bytes, out)) return std::nullopt;
    return out;
}

// Whether two colours (0xRRGGBB) differ by at most `tolerance` in each channel.
inline bool near_colour(std::uint32_t a, std::uint32_t b, int tolerance = 12) {
    for (int shift : {16, 8, 0}) {
        const int x = static_cast<int>((a >> shift) & 255), y = static_cast<int>((b >> shift) & 255);
        if (x - y > tolerance || y - x > tolerance) return false;
    }
    return true;
}

}  // namespace oru::testing
