// JPEG encoding of packed pixels through libjpeg-turbo, and the box scaler that
// brings a captured picture down to a thumbnail first.

#include "oru/media_engine/image/jpeg.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace oru::media_engine::image {

namespace {

// libjpeg reports a failure by calling `error_exit`, which must not return.
struct JpegError {
    // Must stay the first member: libjpeg keeps a pointer to the manager alone, and jpeg_fail
    // casts it back to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Jumps back to the setjmp in encode_rows, leaving libjpeg's frames without unwinding. It may run
// only while that frame is active.
[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

// The encoder writes straight into a growing string.
struct StringDestination {
    // First for the same reason as in JpegError: destination_of casts libjpeg's pointer back to
    // this struct.
    jpeg_destination_mgr manager;
    std::string* out;
    std::size_t initial;
    bool out_of_memory = false;
};

StringDestination* destination_of(j_compress_ptr info) { return reinterpret_cast<StringDestination*>(info->dest); }

// Turns a failed allocation into a flag and false, because a C++ exception must not travel through
// libjpeg's C frames. The callers report it with ERREXIT, which ends in jpeg_fail.
bool grow(StringDestination& dest, std::size_t size) {
    try {
        dest.out->resize(size);
    } catch (const std::bad_alloc&) {
        dest.out_of_memory = true;
        return false;
    }
    return true;
}

void destination_start(j_compress_ptr info) {
    auto& dest = *destination_of(info);
    // The lower bound of 4096 keeps the buffer from being empty, which libjpeg could not write
    // into and destination_full could not double.
    if (!grow(dest, std::max<std::size_t>(dest.initial, 4096))) ERREXIT(info, JERR_OUT_OF_MEMORY);
    dest.manager.next_output_byte = reinterpret_cast<JOCTET*>(dest.out->data());
    dest.manager.free_in_buffer = dest.out->size();
}

// libjpeg calls this when the buffer is used up and expects all of it to be taken, so the whole
// size counts as written. A string of 4096 grows to 8192 and writing goes on at offset 4096. The
// pointer is computed anew because resizing may move the string.
boolean destination_full(j_compress_ptr info) {
    auto& dest = *destination_of(info);
    const std::size_t used = dest.out->size();
    if (!grow(dest, used * 2)) ERREXIT(info, JERR_OUT_OF_MEMORY);
    dest.manager.next_output_byte = reinterpret_cast<JOCTET*>(dest.out->data() + used);
    dest.manager.free_in_buffer = dest.out->size() - used;
    return TRUE;
}

// The string's size has been its capacity for writing until now; this cuts the unused tail. With
// 8192 bytes and 3000 free, 5192 remain.
void destination_end(j_compress_ptr info) {
    auto& dest = *destination_of(info);
    dest.out->resize(dest.out->size() - dest.manager.free_in_buffer);
}

J_COLOR_SPACE color_space(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::rgb: return JCS_RGB;
        // The four-byte layouts are libjpeg-turbo extensions, which spare a conversion to RGB
        // first. JPEG has no alpha, so that byte is not encoded.
        case PixelLayout::rgba: return JCS_EXT_RGBA;
        case PixelLayout::bgra: return JCS_EXT_BGRA;
    }
    return JCS_UNKNOWN;
}

// The encoding itself. No C++ object with a destructor lives in this frame across
// the jump: the output string and the destination belong to the caller.
bool encode_rows(const Pixels& pixels, int quality, StringDestination& dest) {
    // Zeroed so that jpeg_destroy_compress after the jump is harmless even when
    // jpeg_create_compress failed before it had set anything up.
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    // The handlers must be in place before jpeg_create_compress, which can already fail. The
    // default error_exit would end the process.
    error.manager.error_exit = jpeg_fail;
    error.manager.output_message = jpeg_quiet;
    // The first pass gives 0 and goes on; a jump from jpeg_fail arrives here with 1. The output
    // string may then hold part of a picture, so the caller must discard it.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    dest.manager.init_destination = destination_start;
    dest.manager.empty_output_buffer = destination_full;
    dest.manager.term_destination = destination_end;
    info.dest = &dest.manager;
    info.image_width = pixels.width;
    info.image_height = pixels.height;
    info.input_components = static_cast<int>(bytes_per_pixel(pixels.layout));
    info.in_color_space = color_space(pixels.layout);
    // Picks its settings from in_color_space, so the colour space has to be set before it, and the
    // quality after it because the defaults include one.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(pixels.data + static_cast<std::size_t>(info.next_scanline) * pixels.stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

// The last row needs no padding behind it: a BGRA picture of 10 by 3 with a stride of 48 needs 48
// * 2 + 40 = 136 bytes, not 144. The products are 64-bit so that large sides cannot wrap to a
// small number and pass.
bool pixels_fit(const Pixels& pixels) {
    if (pixels.data == nullptr || pixels.width < 1 || pixels.height < 1) return false;
    const std::uint64_t row = std::uint64_t{pixels.width} * bytes_per_pixel(pixels.layout);
    if (pixels.stride < row) return false;
    const std::uint64_t needed = std::uint64_t{pixels.stride} * (pixels.height - 1) + row;
    return needed <= pixels.size;
}

// Nullopt stands for unusable pixels, a side beyond max_jpeg_side and an encoder failure alike.
// The quality is clamped to 1..100, and initial_capacity is only a starting size.
std::optional<std::string> encode_jpeg(const Pixels& pixels, int quality, std::size_t initial_capacity) {
    if (!pixels_fit(pixels) || pixels.width > max_jpeg_side || pixels.height > max_jpeg_side) return std::nullopt;
    std::string out;
    StringDestination dest{};
    dest.out = &out;
    dest.initial = initial_capacity;
    if (!encode_rows(pixels, std::clamp(quality, 1, 100), dest) || dest.out_of_memory) return std::nullopt;
    return out;
}

// One scale for both sides keeps the shape, and the 1.0 in the minimum means a picture is only
// ever shrunk: 1920 by 1080 within 320 by 320 gives a scale of 1/6 and 320 by 180. A very flat
// picture keeps at least one pixel: 3000 by 10 within 100 by 100 becomes 100 by 1.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                                                   std::uint32_t max_height) {
    if (width == 0 || height == 0) return {std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1)};
    const double scale =
        std::min({static_cast<double>(max_width) / width, static_cast<double>(max_height) / height, 1.0});
    auto side = [scale](std::uint32_t v) {
        const double s = std::round(v * scale);
        return s < 1 ? std::uint32_t{1} : static_cast<std::uint32_t>(std::min(s, static_cast<double>(v)));
    };
    return {side(width), side(height)};
}

// Averages the block of source pixels behind each output pixel. The result is packed, four bytes a
// pixel with no row padding, whatever the source's stride was.
std::optional<Picture> fit_bgra(const Pixels& source, std::uint32_t max_width, std::uint32_t max_height) {
    if (source.layout != PixelLayout::bgra || !pixels_fit(source)) return std::nullopt;
    const auto [ow, oh] = fit_within(source.width, source.height, max_width, max_height);
    Picture out;
    out.width = ow;
    out.height = oh;
    try {
        out.bgra.resize(std::size_t{ow} * oh * 4);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // Each output column and row covers a run of source pixels, at least one.
    auto spans = [](std::uint32_t from, std::uint32_t to) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(to);
        for (std::uint32_t i = 0; i < to; ++i) {
            // Each run ends where the next begins, so no source pixel is skipped or counted twice
            // while shrinking: 5 pixels into 2 give [0, 2) and [2, 5). The product is 64-bit
            // because index times size can exceed 32 bits.
            const auto begin = static_cast<std::uint32_t>(std::uint64_t{i} * from / to);
            const auto end = static_cast<std::uint32_t>(std::uint64_t{i + 1} * from / to);
            runs[i] = {begin, std::max(end, begin + 1)};
        }
        return runs;
    };
    const auto columns = spans(source.width, ow);
    const auto rows = spans(source.height, oh);
    // Holds one output row of blue, green and red totals and is cleared for each row, so source
    // rows are read in memory order.
    std::vector<std::uint64_t> sums(std::size_t{ow} * 3);
    for (std::uint32_t oy = 0; oy < oh; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        const auto [y0, y1] = rows[oy];
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::uint8_t* line = source.data + std::size_t{y} * source.stride;
            for (std::uint32_t ox = 0; ox < ow; ++ox) {
                const auto [x0, x1] = columns[ox];
                std::uint64_t b = 0, g = 0, r = 0;
                for (std::uint32_t x = x0; x < x1; ++x) {
                    b += line[std::size_t{x} * 4];
                    g += line[std::size_t{x} * 4 + 1];
                    r += line[std::size_t{x} * 4 + 2];
                }
                sums[std::size_t{ox} * 3] += b;
                sums[std::size_t{ox} * 3 + 1] += g;
                sums[std::size_t{ox} * 3 + 2] += r;
            }
        }
        std::uint8_t* target = out.bgra.data() + std::size_t{oy} * ow * 4;
        for (std::uint32_t ox = 0; ox < ow; ++ox) {
            // The number of source pixels in this block, which can differ between neighbours.
            // Adding half of it before dividing rounds to the nearest value: a sum of 10 over 4
            // pixels gives 12 / 4 = 3.
            const std::uint64_t count = std::uint64_t{columns[ox].second - columns[ox].first} * (y1 - y0);
            for (int c = 0; c < 3; ++c)
                target[std::size_t{ox} * 4 + c] =
                    static_cast<std::uint8_t>((sums[std::size_t{ox} * 3 + c] + count / 2) / count);
            // The source's alpha is ignored and the result is fully opaque.
            target[std::size_t{ox} * 4 + 3] = 255;
        }
    }
    return out;
}

}  // namespace oru::media_engine::image
