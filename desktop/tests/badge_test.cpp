#include <gtest/gtest.h>

#include <cmath>

#include "oru/desktop/badge.hpp"

using namespace oru::desktop;

namespace {

TEST(Badge, Text) {
    EXPECT_EQ(badge_text(0), "1");
    EXPECT_EQ(badge_text(1), "1");
    EXPECT_EQ(badge_text(2), "2");
    EXPECT_EQ(badge_text(9), "9");
    EXPECT_EQ(badge_text(10), "9+");
    EXPECT_EQ(badge_text(255), "9+");
}

// The ink pixels of a canvas as rows of '#' and '.'.
std::vector<std::string> ink_rows(const Canvas& c, std::uint32_t y0, std::uint32_t rows, std::uint32_t x0,
                                  std::uint32_t cols) {
    std::vector<std::string> out;
    Canvas copy = c;
    for (std::uint32_t y = y0; y < y0 + rows; ++y) {
        std::string line;
        for (std::uint32_t x = x0; x < x0 + cols; ++x) line += copy.at(x, y)[3] >= 1.0f ? '#' : '.';
        out.push_back(line);
    }
    return out;
}

TEST(Badge, SmallBadgeUsesThePixelFontAtScaleOne) {
    Canvas canvas(16, 16);
    draw_count(canvas, 7, 8.0f, 8.0f, 16.0f);
    // Advance 7: left = round(8 - 3) = 5; top = round(8 - 5) = 3.
    EXPECT_EQ(ink_rows(canvas, 3, 10, 5, 6),
              (std::vector<std::string>{"######", "....##", "....##", "...##.", "...##.", "..##..", "..##..", ".##...",
                                        ".##...", ".##..."}));
    // Nothing outside the glyph's box; no partial coverage.
    int ink = 0;
    for (const auto& p : canvas.pixels) {
        EXPECT_TRUE(p[3] == 0.0f || p[3] == 1.0f);
        ink += p[3] == 1.0f;
    }
    EXPECT_EQ(ink, 6 + 2 * 5 + 2 * 4);  // the "7": 6 + 2 per row for nine rows
}

TEST(Badge, NinePlusInPixelFontAtScaleTwo) {
    Canvas canvas(32, 32);
    draw_count(canvas, 12, 16.0f, 16.0f, 32.0f);
    // Advance 7 + 4 = 11: left = round(16 - 10) = 6; top = round(16 - 10) = 6.
    // The "+" starts at 6 + 7*2 = 20 and hangs from the top: its middle row is row 2.
    EXPECT_EQ(ink_rows(canvas, 6, 2, 6, 12), (std::vector<std::string>{"..########..", "..########.."}));
    EXPECT_EQ(ink_rows(canvas, 6 + 4, 2, 20, 6), (std::vector<std::string>{"######", "######"}));
    EXPECT_EQ(ink_rows(canvas, 6 + 2, 2, 20, 6), (std::vector<std::string>{"..##..", "..##.."}));
    EXPECT_EQ(ink_rows(canvas, 6, 2, 20, 6), (std::vector<std::string>{"......", "......"}));
}

TEST(Badge, VectorGlyphsBetweenPixelSizes) {
    // s = 24: k = 1 and 10 < 12, so the vector font: h = 14.4, w = 2.88.
    Canvas canvas(24, 24);
    draw_count(canvas, 1, 12.0f, 12.0f, 24.0f);
    bool partial = false, full = false;
    for (const auto& p : canvas.pixels) {
        partial |= p[3] > 0.0f && p[3] < 1.0f;
        full |= p[3] == 1.0f;
    }
    EXPECT_TRUE(partial);
    EXPECT_TRUE(full);
    // The "1"'s stem is at 0.36 em from a left edge of 12 - 0.62*14.4/2.
    const float stem = 12.0f - 0.62f * 14.4f / 2.0f + 0.36f * 14.4f;
    EXPECT_EQ(canvas.at(static_cast<std::uint32_t>(stem), 12)[3], 1.0f);
    EXPECT_EQ(canvas.at(1, 12)[3], 0.0f);
}

TEST(Badge, GlyphDistance) {
    const VectorGlyph one{0, 10, 0, 2, '1'};
    // On the stem's skeleton: -w/2.
    EXPECT_NEAR(glyph_distance(one, 3.6f, 5.0f), -1.0f, 1e-5);
    // 2 pixels to the right of the stem (beyond the serif's reach).
    EXPECT_NEAR(glyph_distance(one, 5.6f, 8.0f), 1.0f, 1e-4);
    // A circle: "8"'s lower ring at radius 0.27 around (0.31, 0.73).
    const VectorGlyph eight{0, 100, 0, 4, '8'};
    EXPECT_NEAR(glyph_distance(eight, 31.0f, 73.0f + 27.0f), -2.0f, 1e-3);
    // Beyond an arc's sweep the distance is to its nearer end: on "3"'s upper ring
    // at 135 degrees (outside 200..450) the nearest point is the shared end (0.31, 0.48).
    const VectorGlyph three{0, 100, 0, 0, '3'};
    const float px = 31.0f - 24.0f * std::sqrt(0.5f), py = 24.0f + 24.0f * std::sqrt(0.5f);
    EXPECT_NEAR(glyph_distance(three, px, py), std::hypot(31.0f - px, 48.0f - py), 1e-2);
    // No shape: the largest finite float.
    EXPECT_EQ(glyph_distance(VectorGlyph{0, 10, 0, 2, 'x'}, 1, 1), std::numeric_limits<float>::max());
}

TEST(Badge, CutModePunchesTheTextOut) {
    Canvas canvas(16, 16, Canvas::Mode::cut);
    for (auto& p : canvas.pixels) p = {0.5f, 0.2f, 0.1f, 1.0f};
    draw_count(canvas, 1, 8.0f, 8.0f, 16.0f);
    // Top row of "1" at y = 3: "..##.." from x = 5.
    EXPECT_EQ(canvas.at(7, 3), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(canvas.at(5, 3), (std::array<float, 4>{0.5f, 0.2f, 0.1f, 1.0f}));
}

TEST(Badge, TaskbarBadgeIsARedDiscWithWhiteCount) {
    const Canvas badge = paint_tray_badge(16, 3);
    Canvas copy = badge;
    EXPECT_EQ(copy.at(0, 0)[3], 0.0f);  // the corner stays transparent
    const auto rgba = canvas_rgba8(badge);
    // A disc pixel outside the glyph (left of it, on the middle row): the badge red.
    const std::size_t i = (8 * 16 + 2) * 4;
    EXPECT_EQ(rgba[i], 229);
    EXPECT_EQ(rgba[i + 1], 72);
    EXPECT_EQ(rgba[i + 2], 77);
    EXPECT_EQ(rgba[i + 3], 255);
    // The "3"'s first row ".####." at y = 3, x = 5..10: white over the disc.
    EXPECT_EQ(copy.at(6, 3), (std::array<float, 4>{1, 1, 1, 1}));
}

TEST(Badge, TrayIconWithAndWithoutTheCornerBadge) {
    const std::array<float, 4> clear{0, 0, 0, 0};
    const Canvas plain = paint_tray_icon(32, std::nullopt);
    const Canvas marked = paint_tray_icon(32, 3);
    auto pixel = [](const Canvas& c, std::uint32_t x, std::uint32_t y) { return c.pixels[y * c.width + x]; };
    // The mark fills the icon; its corners stay transparent.
    EXPECT_EQ(pixel(plain, 0, 0), clear);
    EXPECT_EQ(pixel(plain, 13, 17)[3], 1.0f);
    EXPECT_EQ(pixel(plain, 22, 10), pixel(plain, 16, 16));  // no badge without a count
    // With a count: a transparent ring sets the badge (diameter 20 at (22, 10)) off
    // from the mark, the badge is red and the "3" white.
    EXPECT_EQ(pixel(marked, 13, 17), clear);
    EXPECT_EQ(pixel(marked, 14, 10), pixel(plain, 16, 16));
    EXPECT_EQ(pixel(marked, 20, 5), (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(pixel(marked, 6, 26), pixel(plain, 6, 26));  // the far side of the mark is untouched
    EXPECT_EQ(pixel(marked, 31, 31), clear);
}

}  // namespace
