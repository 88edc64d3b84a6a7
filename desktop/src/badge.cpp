#include "oru/desktop/badge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace oru::desktop {

namespace {

struct PixelGlyph {
    char character;
    std::uint8_t width;
    std::uint8_t rows;
    std::array<std::uint16_t, 10> mask;  // bit (width - 1 - column) per row from the top
};

constexpr std::uint16_t row(const char (&text)[7]) {
    std::uint16_t m = 0;
    for (int i = 0; i < 6; ++i) m = static_cast<std::uint16_t>((m << 1) | (text[i] == '#' ? 1 : 0));
    return m;
}

constexpr PixelGlyph pixel_font[] = {
    {'1',
     6,
     10,
     {row("..##.."), row(".###.."), row("####.."), row("..##.."), row("..##.."), row("..##.."), row("..##.."),
      row("..##.."), row("..##.."), row("######")}},
    {'2',
     6,
     10,
     {row(".####."), row("##..##"), row("##..##"), row("....##"), row("...##."), row("..##.."), row(".##..."),
      row("##...."), row("##...."), row("######")}},
    {'3',
     6,
     10,
     {row(".####."), row("##..##"), row("....##"), row("....##"), row("..###."), row("....##"), row("....##"),
      row("....##"), row("##..##"), row(".####.")}},
    {'4',
     6,
     10,
     {row("....##"), row("...###"), row("..####"), row(".##.##"), row("##..##"), row("##..##"), row("######"),
      row("....##"), row("....##"), row("....##")}},
    {'5',
     6,
     10,
     {row("######"), row("##...."), row("##...."), row("#####."), row("....##"), row("....##"), row("....##"),
      row("....##"), row("##..##"), row(".####.")}},
    {'6',
     6,
     10,
     {row(".####."), row("##..##"), row("##...."), row("##...."), row("#####."), row("##..##"), row("##..##"),
      row("##..##"), row("##..##"), row(".####.")}},
    {'7',
     6,
     10,
     {row("######"), row("....##"), row("....##"), row("...##."), row("...##."), row("..##.."), row("..##.."),
      row(".##..."), row(".##..."), row(".##...")}},
    {'8',
     6,
     10,
     {row(".####."), row("##..##"), row("##..##"), row("##..##"), row(".####."), row("##..##"), row("##..##"),
      row("##..##"), row("##..##"), row(".####.")}},
    {'9',
     6,
     10,
     {row(".####."), row("##..##"), row("##..##"), row("##..##"), row("##..##"), row(".#####"), row("....##"),
      row("....##"), row("##..##"), row(".####.")}},
};

// "+" is 3 wide: its rows are "...", ".#.", "###", ".#.".
constexpr PixelGlyph plus_glyph{'+', 3, 4, {0b000, 0b010, 0b111, 0b010, 0, 0, 0, 0, 0, 0}};

std::optional<PixelGlyph> pixel_glyph(char c) {
    if (c == '+') return plus_glyph;
    for (const auto& g : pixel_font)
        if (g.character == c) return g;
    return std::nullopt;
}

void apply(std::array<float, 4>& p, float c, Canvas::Mode mode) {
    for (float& channel : p) channel = mode == Canvas::Mode::ink ? c + (1.0f - c) * channel : (1.0f - c) * channel;
}

void draw_pixel_glyph(Canvas& canvas, const std::optional<PixelGlyph>& glyph, float left, float top, float k) {
    if (!glyph) return;
    const std::uint32_t height = canvas.height();
    for (std::uint32_t py = 0; py < height; ++py) {
        for (std::uint32_t px = 0; px < canvas.width; ++px) {
            const float u = (static_cast<float>(px) + 0.5f - left) / k;
            const float v = (static_cast<float>(py) + 0.5f - top) / k;
            const float column = std::floor(u), r = std::floor(v);
            if (column < 0 || column >= glyph->width || r < 0 || r >= glyph->rows) continue;
            const auto mask = glyph->mask[static_cast<std::size_t>(r)];
            if (mask & (1u << (glyph->width - 1 - static_cast<int>(column))))
                apply(canvas.at(px, py), 1.0f, canvas.mode);
        }
    }
}

struct Segment {
    float ax, ay, bx, by;
};
struct Arc {
    float cx, cy, r, start, sweep;  // a sweep of 360 is a circle
};
struct Shape {
    std::array<Segment, 3> segments;
    std::uint8_t n_segments;
    std::array<Arc, 2> arcs;
    std::uint8_t n_arcs;
};

std::optional<Shape> vector_shape(char c) {
    switch (c) {
        case '1': return Shape{{{{0.36f, 0, 0.36f, 1}, {0.36f, 0, 0.10f, 0.2f}}}, 2, {}, 0};
        case '2':
            return Shape{
                {{{0.564f, 0.382f, 0.03f, 1}, {0.03f, 1, 0.60f, 1}}}, 2, {{{0.31f, 0.29f, 0.27f, 180, 200}}}, 1};
        case '3': return Shape{{}, 0, {{{0.31f, 0.24f, 0.24f, 200, 250}, {0.31f, 0.74f, 0.26f, 270, 250}}}, 2};
        case '4':
            return Shape{{{{0.46f, 1, 0.46f, 0}, {0.46f, 0, 0.02f, 0.68f}, {0.02f, 0.68f, 0.62f, 0.68f}}}, 3, {}, 0};
        case '5':
            return Shape{{{{0.56f, 0, 0.10f, 0}, {0.10f, 0, 0.06f, 0.47f}}}, 2, {{{0.31f, 0.69f, 0.29f, 220, 290}}}, 1};
        case '6': return Shape{{{{0.03f, 0.66f, 0.42f, 0}}}, 1, {{{0.31f, 0.70f, 0.29f, 0, 360}}}, 1};
        case '7': return Shape{{{{0.02f, 0, 0.60f, 0}, {0.60f, 0, 0.20f, 1}}}, 2, {}, 0};
        case '8': return Shape{{}, 0, {{{0.31f, 0.24f, 0.22f, 0, 360}, {0.31f, 0.73f, 0.27f, 0, 360}}}, 2};
        case '9': return Shape{{{{0.59f, 0.34f, 0.20f, 1}}}, 1, {{{0.31f, 0.30f, 0.29f, 0, 360}}}, 1};
        case '+': return Shape{{{{0.28f, 0.24f, 0.28f, 0.76f}, {0.02f, 0.5f, 0.54f, 0.5f}}}, 2, {}, 0};
        default: return std::nullopt;
    }
}

float segment_distance(const Segment& s, float x, float y) {
    const float dx = s.bx - s.ax, dy = s.by - s.ay;
    float t = ((x - s.ax) * dx + (y - s.ay) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0f, 1.0f);
    return std::hypot(x - (s.ax + t * dx), y - (s.ay + t * dy));
}

float arc_distance(const Arc& a, float x, float y) {
    const float to_centre = std::hypot(x - a.cx, y - a.cy);
    if (a.sweep >= 360) return std::fabs(to_centre - a.r);
    constexpr float degrees = 180.0f / 3.14159265358979f;
    const float angle = std::atan2(y - a.cy, x - a.cx) * degrees;
    float rel = std::fmod(angle - a.start, 360.0f);
    if (rel < 0) rel += 360.0f;
    if (rel <= a.sweep) return std::fabs(to_centre - a.r);
    const float s = a.start / degrees, e = (a.start + a.sweep) / degrees;
    const float d1 = std::hypot(x - (a.cx + a.r * std::cos(s)), y - (a.cy + a.r * std::sin(s)));
    const float d2 = std::hypot(x - (a.cx + a.r * std::cos(e)), y - (a.cy + a.r * std::sin(e)));
    return std::min(d1, d2);
}

}  // namespace

std::string badge_text(std::uint8_t count) {
    if (count > 9) return "9+";
    if (count < 2) return "1";
    return std::string(1, static_cast<char>('0' + count));
}

float glyph_distance(const VectorGlyph& glyph, float px, float py) {
    const auto shape = vector_shape(glyph.character);
    if (!shape) return std::numeric_limits<float>::max();
    const float x = (px - glyph.left) / glyph.em, y = (py - glyph.top) / glyph.em;
    float best = std::numeric_limits<float>::infinity();
    auto take = [&](float d) {
        if (!std::isnan(d)) best = std::min(best, d);
    };
    for (std::uint8_t i = 0; i < shape->n_segments; ++i) take(segment_distance(shape->segments[i], x, y));
    for (std::uint8_t i = 0; i < shape->n_arcs; ++i) take(arc_distance(shape->arcs[i], x, y));
    return glyph.em * best - glyph.stroke / 2;
}

void draw_count(Canvas& canvas, std::uint8_t count, float x, float y, float s) {
    const std::string text = badge_text(count);
    const float k = std::max(1.0f, std::floor(s / 14.0f));
    if (10.0f * k >= 0.5f * s) {
        float advance = 0;
        for (char c : text) advance += c == '+' ? 4.0f : 7.0f;
        const float top = std::round(y - 5.0f * k);
        float left = std::round(x - (advance - 1.0f) * k / 2.0f);
        for (char c : text) {
            const auto glyph = pixel_glyph(c);
            draw_pixel_glyph(canvas, glyph, left, top, k);
            left += static_cast<float>((glyph ? glyph->width : 6) + 1) * k;
        }
        return;
    }
    float m = 0;
    for (char c : text) m += c == '+' ? 0.56f : 0.62f;
    m += 0.16f * static_cast<float>(text.size() - 1);
    float h = std::min(0.6f * s, 0.72f * s / m);
    if (std::isnan(h)) h = 0.6f * s;
    const float w = std::max(0.2f * h, 1.1f);
    VectorGlyph glyph{x - m * h / 2.0f, h, y - h / 2.0f, w, 0};
    const std::uint32_t height = canvas.height();
    for (char c : text) {
        glyph.character = c;
        for (std::uint32_t py = 0; py < height; ++py) {
            for (std::uint32_t px = 0; px < canvas.width; ++px) {
                const float d = glyph_distance(glyph, static_cast<float>(px) + 0.5f, static_cast<float>(py) + 0.5f);
                const float cov = std::clamp(0.5f - d, 0.0f, 1.0f);
                if (cov > 0) apply(canvas.at(px, py), cov, canvas.mode);
            }
        }
        glyph.left += c == '+' ? 0.72f * h : 0.78f * h;
    }
}

void paint_badge_disc(Canvas& canvas, float cx, float cy, float radius) {
    constexpr std::array<float, 4> red{0.898f, 0.282f, 0.302f, 1.0f};
    const std::uint32_t height = canvas.height();
    for (std::uint32_t py = 0; py < height; ++py) {
        for (std::uint32_t px = 0; px < canvas.width; ++px) {
            const float d = std::hypot(static_cast<float>(px) + 0.5f - cx, static_cast<float>(py) + 0.5f - cy);
            const float c = std::clamp(radius - d + 0.5f, 0.0f, 1.0f);
            auto& p = canvas.at(px, py);
            for (int i = 0; i < 4; ++i) p[i] = c * red[i] + (1.0f - c) * p[i];
        }
    }
}

Canvas paint_tray_badge(std::uint32_t b, std::uint8_t count) {
    Canvas canvas(b, b, Canvas::Mode::ink);
    const float centre = static_cast<float>(b) / 2.0f;
    paint_badge_disc(canvas, centre, centre, centre - 0.25f);
    draw_count(canvas, count, centre, centre, static_cast<float>(b));
    return canvas;
}

Canvas paint_tray_icon(std::uint32_t size, std::optional<std::uint8_t> count) {
    Canvas canvas(size, size, Canvas::Mode::ink);
    const float half = static_cast<float>(size) / 2.0f;
    paint_badge_disc(canvas, half, half, half - 0.25f);
    if (!count) return canvas;
    const float diameter = std::round(static_cast<float>(size) * 0.625f);
    const float r = diameter / 2.0f;
    const float cx = static_cast<float>(size) - r, cy = r;
    const float gap = std::max(1.0f, std::round(static_cast<float>(size) / 16.0f));
    // Clear the ring first, with the same edge sampling as the disc.
    for (std::uint32_t py = 0; py < size; ++py) {
        for (std::uint32_t px = 0; px < size; ++px) {
            const float d = std::hypot(static_cast<float>(px) + 0.5f - cx, static_cast<float>(py) + 0.5f - cy);
            const float c = std::clamp(r + gap - d + 0.5f, 0.0f, 1.0f);
            for (float& channel : canvas.at(px, py)) channel *= 1.0f - c;
        }
    }
    paint_badge_disc(canvas, cx, cy, r - 0.25f);
    draw_count(canvas, *count, cx, cy, diameter);
    return canvas;
}

std::vector<std::uint8_t> canvas_rgba8(const Canvas& canvas) {
    std::vector<std::uint8_t> out;
    out.reserve(canvas.pixels.size() * 4);
    auto byte = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    for (const auto& p : canvas.pixels) {
        const float a = p[3];
        for (int i = 0; i < 3; ++i) out.push_back(a > 0 ? byte(p[i] / a) : 0);
        out.push_back(byte(a));
    }
    return out;
}

}  // namespace oru::desktop
