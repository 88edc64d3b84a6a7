#pragma once
// The count badge of the tray and taskbar icons: a red disc with the count ("1" to
// "9", or "9+") drawn in a pixel font on small badges and in stroked vector glyphs
// on larger ones. Pixels are premultiplied RGBA in 32-bit floats.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oru::desktop {

struct Canvas {
    enum class Mode : std::uint8_t { ink, cut };
    Canvas(std::uint32_t width, std::uint32_t height, Mode mode = Mode::ink)
        : pixels(static_cast<std::size_t>(width) * height), width(width), mode(mode) {}
    std::vector<std::array<float, 4>> pixels;  // row by row from the top
    std::uint32_t width;
    Mode mode;

    [[nodiscard]] std::uint32_t height() const { return width ? static_cast<std::uint32_t>(pixels.size() / width) : 0; }
    std::array<float, 4>& at(std::uint32_t x, std::uint32_t y) {
        return pixels[static_cast<std::size_t>(y) * width + x];
    }
};

// "9+" above 9, the digit from 2 to 9, "1" for 0 and 1.
[[nodiscard]] std::string badge_text(std::uint8_t count);

// Draws the count's text centred on (x, y) for a badge of diameter `size`.
void draw_count(Canvas& canvas, std::uint8_t count, float x, float y, float size);

struct VectorGlyph {
    float left = 0;
    float em = 0;  // h: the glyph's height in pixels
    float top = 0;
    float stroke = 0;  // w
    char character = 0;
};
// Signed distance in pixels from (px, py) to the edge of the stroked glyph:
// negative inside the ink.
[[nodiscard]] float glyph_distance(const VectorGlyph& glyph, float px, float py);

// An anti-aliased disc of the badge red, sampled at pixel centres, over the canvas.
void paint_badge_disc(Canvas& canvas, float cx, float cy, float radius);

// The taskbar badge: a transparent b-by-b canvas with a red disc and the count.
[[nodiscard]] Canvas paint_tray_badge(std::uint32_t b, std::uint8_t count);

// The tray icon: the program's mark (a disc of the badge red filling the icon)
// and, with a count, a badge with it in the top right corner, set off from the
// mark by a transparent ring.
[[nodiscard]] Canvas paint_tray_icon(std::uint32_t size, std::optional<std::uint8_t> count);

// The canvas as straight (not premultiplied) 8-bit RGBA, row by row.
[[nodiscard]] std::vector<std::uint8_t> canvas_rgba8(const Canvas& canvas);

}  // namespace oru::desktop
