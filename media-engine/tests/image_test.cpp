// The still-picture module: what it encodes decodes to the same picture, every size
// that does not add up gives nothing, and the scaler keeps proportions and colours.

#include <gtest/gtest.h>

#include <limits>

#include "oru/media_engine/image/jpeg.hpp"
#include "support/jpeg_decode.hpp"

using namespace oru::media_engine::image;
using oru::testing::decode_jpeg;
using oru::testing::near_colour;

namespace {

// A w × h BGRA picture: left half one colour, right half another (0xRRGGBB), with
// `pad` spare bytes at the end of each row.
std::vector<std::uint8_t> halves(std::uint32_t w, std::uint32_t h, std::uint32_t left, std::uint32_t right,
                                 std::uint32_t pad = 0) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w * 4 + pad) * h, 0xAB);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto c = x < w / 2 ? left : right;
            auto* p = out.data() + static_cast<std::size_t>(y) * (w * 4 + pad) + x * 4;
            p[0] = c & 255;
            p[1] = (c >> 8) & 255;
            p[2] = (c >> 16) & 255;
            p[3] = 0;  // captured pixels often carry no alpha
        }
    return out;
}

Pixels view(const std::vector<std::uint8_t>& bytes, std::uint32_t w, std::uint32_t h, std::uint32_t stride,
            PixelLayout layout = PixelLayout::bgra) {
    return {bytes.data(), bytes.size(), w, h, stride, layout};
}

}  // namespace

TEST(Jpeg, WhatIsEncodedDecodesToTheSamePictureInEveryLayout) {
    const std::uint32_t w = 64, h = 32;
    // The same picture, red on the left and blue on the right, in each byte order.
    struct Case {
        PixelLayout layout;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    for (auto layout : {PixelLayout::rgb, PixelLayout::rgba, PixelLayout::bgra}) {
        const auto bpp = bytes_per_pixel(layout);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * bpp);
        for (std::uint32_t i = 0; i < w * h; ++i) {
            const bool left = i % w < w / 2;
            const std::uint8_t r = left ? 255 : 0, b = left ? 0 : 255;
            auto* p = bytes.data() + static_cast<std::size_t>(i) * bpp;
            p[0] = layout == PixelLayout::bgra ? b : r;
            p[1] = 0;
            p[2] = layout == PixelLayout::bgra ? r : b;
            if (bpp == 4) p[3] = 255;
        }
        cases.push_back({layout, std::move(bytes)});
    }
    for (const auto& c : cases) {
        auto jpeg = encode_jpeg(view(c.bytes, w, h, w * bytes_per_pixel(c.layout), c.layout), 90);
        ASSERT_TRUE(jpeg) << static_cast<int>(c.layout);
        EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
        auto decoded = decode_jpeg(*jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, w);
        EXPECT_EQ(decoded->height, h);
        EXPECT_TRUE(near_colour(decoded->at(8, 16), 0xff0000)) << std::hex << decoded->at(8, 16);
        EXPECT_TRUE(near_colour(decoded->at(56, 16), 0x0000ff)) << std::hex << decoded->at(56, 16);
    }
}

TEST(Jpeg, RowsAreReadAtTheirStrideAndTheBufferStartsAtTheAskedCapacity) {
    const auto bytes = halves(40, 20, 0x00ff00, 0xffffff, 24);
    auto jpeg = encode_jpeg(view(bytes, 40, 20, 40 * 4 + 24), 72, 16384);
    ASSERT_TRUE(jpeg);
    EXPECT_LT(jpeg->size(), 16384u);  // the spare capacity is not sent
    auto decoded = decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(near_colour(decoded->at(5, 10), 0x00ff00));
    EXPECT_TRUE(near_colour(decoded->at(35, 10), 0xffffff));
}

TEST(Jpeg, PixelsThatDoNotAddUpGiveNothing) {
    const auto bytes = halves(16, 16, 0, 0);
    struct Case {
        const char* what;
        Pixels pixels;
    };
    const Case cases[] = {
        {"no data", {nullptr, bytes.size(), 16, 16, 64, PixelLayout::bgra}},
        {"zero width", view(bytes, 0, 16, 64)},
        {"zero height", view(bytes, 16, 0, 64)},
        {"stride shorter than a row", view(bytes, 16, 16, 63)},
        {"buffer one byte short", {bytes.data(), bytes.size() - 1, 16, 16, 64, PixelLayout::bgra}},
        {"rows beyond the buffer", view(bytes, 16, 17, 64)},
        // A height whose product with the stride wraps in 32 bits.
        {"wrapping size", view(bytes, 16, 0x4000001, 64)},
        {"wider than a JPEG",
         {bytes.data(), std::numeric_limits<std::size_t>::max(), 65536, 1, 65536 * 4, PixelLayout::bgra}},
    };
    for (const auto& c : cases) EXPECT_FALSE(encode_jpeg(c.pixels, 72)) << c.what;
    // The encoder's own largest side (a little under the format's) is still encoded.
    const std::vector<std::uint8_t> row(65500 * 3, 128);
    EXPECT_TRUE(encode_jpeg(view(row, 65500, 1, 65500 * 3, PixelLayout::rgb), 50));
    EXPECT_FALSE(encode_jpeg(view(row, 65500, 1, 65500 * 3, PixelLayout::rgba), 50)) << "a row short of its bytes";
}

TEST(Jpeg, FitKeepsProportionsNeverEnlargesAndLeavesAtLeastOnePixel) {
    struct Case {
        std::uint32_t w, h, max_w, max_h, out_w, out_h;
    };
    const Case cases[] = {
        {1920, 1080, 384, 216, 384, 216}, {1920, 1080, 960, 540, 960, 540},
        {200, 100, 384, 216, 200, 100},   {640, 480, 384, 216, 288, 216},
        {1000, 10, 384, 216, 384, 4},     {10000, 1, 384, 216, 384, 1},
        {1920, 1080, 320, 320, 320, 180}, {3, 3, 16, 16, 3, 3},
        {1280, 1024, 16, 16, 16, 13},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_within(c.w, c.h, c.max_w, c.max_h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
}

TEST(Jpeg, TheScalerAveragesWhatEachPixelCoversAndMakesAlphaOpaque) {
    // 8 × 4 of red | blue halves down to 2 × 1: one red and one blue pixel.
    const auto bytes = halves(8, 4, 0xff0000, 0x0000ff, 4);
    auto fitted = fit_bgra(view(bytes, 8, 4, 36), 2, 2);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->width, 2u);
    EXPECT_EQ(fitted->height, 1u);
    EXPECT_EQ(fitted->bgra, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));
    // Down to one pixel the two halves mix.
    auto mixed = fit_bgra(view(bytes, 8, 4, 36), 1, 1);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->bgra, (std::vector<std::uint8_t>{128, 0, 128, 255}));
    // A picture inside the box keeps its pixels.
    auto same = fit_bgra(view(bytes, 8, 4, 36), 100, 100);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->width, 8u);
    EXPECT_EQ(same->bgra[0 * 4 + 2], 255);
    EXPECT_EQ(same->bgra[7 * 4 + 0], 255);
    EXPECT_EQ(same->bgra[7 * 4 + 3], 255);
    // Other layouts and short buffers are refused.
    EXPECT_FALSE(fit_bgra(view(bytes, 8, 4, 36, PixelLayout::rgba), 2, 2));
    EXPECT_FALSE(fit_bgra({bytes.data(), 100, 8, 4, 36, PixelLayout::bgra}, 2, 2));
}
