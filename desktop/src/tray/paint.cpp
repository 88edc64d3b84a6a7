/*
 * Paints the tray, overlay and taskbar pictures in software and returns them as RGBA bytes.
 * paint_tray_icon works in layers on a float canvas with premultiplied alpha: the logo, recoloured
 * for the voice state and averaged down, then a status ring, a corner badge and an attention
 * badge. The shapes are coverage functions run by each_pixel, and a null paint makes the same
 * shape erase, which cuts the clear gaps around badges. Layer order matters, as later shapes cover
 * or erase earlier ones. paint_taskbar_icon joins two finished pictures and so has to blend
 * straight alpha instead.
 */
#include "oru/desktop/tray/paint.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace oru::desktop {
namespace {

using Rgba = std::array<float, 4>;
constexpr std::uint32_t logo_side = 128;

// Alpha is 1, so the result is the same in straight and premultiplied form and can go to blend as
// it is.
constexpr Rgba colour(int r, int g, int b) {
    return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, 1.0f};
}

constexpr Rgba speaking_rim = colour(31, 184, 114);
constexpr Rgba speaking_light_centre = colour(156, 245, 200);
constexpr Rgba speaking_light_edge = colour(48, 208, 132);
constexpr Rgba speaking_dark = colour(11, 61, 41);
constexpr Rgba deafened_dark = colour(38, 38, 46);
constexpr Rgba deafened_light = colour(132, 138, 160);
constexpr Rgba ring_amber = colour(240, 160, 32);
constexpr Rgba ring_green = colour(31, 184, 114);
constexpr Rgba badge_red = colour(229, 72, 77);
constexpr Rgba dot_blue = colour(79, 139, 245);

struct Glyph {
    std::uint8_t width, height;
    std::array<std::uint16_t, 10> rows;
};
constexpr Glyph mic_large{10, 10, {0x030, 0x078, 0x078, 0x17A, 0x17A, 0x132, 0x084, 0x078, 0x030, 0x0FC}};
constexpr Glyph mic_medium{8, 8, {0x3C, 0x3C, 0x3C, 0xBD, 0x99, 0x42, 0x3C, 0x18}};
constexpr Glyph mic_small{2, 4, {0x3, 0x3, 0x3, 0x3}};
constexpr Glyph phones_large{10, 10, {0x078, 0x0CC, 0x186, 0x102, 0x102, 0x387, 0x387, 0x387, 0x186, 0x000}};
constexpr Glyph phones_medium{8, 6, {0x3C, 0x42, 0x81, 0xC3, 0xC3, 0xC3}};
constexpr Glyph phones_small{6, 5, {0x1E, 0x21, 0x21, 0x33, 0x33}};

Rgba lerp_rgba(const Rgba& p, const Rgba& q, float t) {
    Rgba out;
    for (int i = 0; i < 4; ++i) out[i] = p[i] + (q[i] - p[i]) * t;
    return out;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
float round_half_away(float v) { return std::round(v); }

// Source-over for an opaque paint: the alpha channel goes through the same formula, so a clear
// pixel at coverage 0.25 ends with alpha 0.25 and its colour already multiplied by it.
void blend(Rgba& p, const Rgba& c, float cov) {
    if (cov <= 0) return;
    for (int i = 0; i < 4; ++i) p[i] = p[i] * (1 - cov) + c[i] * cov;
}
// Scales colour and alpha together, as premultiplied pixels need; scaling alpha alone would
// brighten what remains.
void erase(Rgba& p, float cov) {
    if (cov <= 0) return;
    for (float& v : p) v *= 1 - cov;
}

// Coverage is asked for at pixel centres, hence the added 0.5, and is expected to lie in 0 to 1. A
// null paint erases instead of blending.
template <class Coverage>
void each_pixel(Canvas& canvas, Coverage coverage, const Rgba* paint) {
    const std::uint32_t n = canvas.width;
    for (std::uint32_t y = 0; y < canvas.height(); ++y)
        for (std::uint32_t x = 0; x < n; ++x) {
            const float c = coverage(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
            if (paint)
                blend(canvas.at(x, y), *paint, c);
            else
                erase(canvas.at(x, y), c);
        }
}

void disc(Canvas& canvas, float cx, float cy, float r, const Rgba* paint) {
    each_pixel(
        canvas, [&](float x, float y) { return clamp01(r - std::hypot(x - cx, y - cy) + 0.5f); }, paint);
}

// h is half the side and k the corner radius. With h = 10 and k = 6, a point 10 to the right of
// the centre has qx = 6 and qy = -4, so inner is 6 and coverage 0.5, right on the edge. The corner
// point (10, 10) has inner near 8.5 and coverage 0.
void rounded_square(Canvas& canvas, float cx, float cy, float h, float k, const Rgba* paint) {
    each_pixel(
        canvas,
        [&](float x, float y) {
            const float qx = std::fabs(x - cx) - h + k, qy = std::fabs(y - cy) - h + k;
            const float inner = std::min(std::max(qx, qy), 0.0f) + std::sqrt(std::max(qx, 0.0f) * std::max(qx, 0.0f) +
                                                                             std::max(qy, 0.0f) * std::max(qy, 0.0f));
            return clamp01(k - inner + 0.5f);
        },
        paint);
}

void draw_bitmap_glyph(Canvas& canvas, const Glyph& g, float left, float top, float scale) {
    for (std::uint32_t y = 0; y < canvas.height(); ++y)
        for (std::uint32_t x = 0; x < canvas.width; ++x) {
            // Maps the pixel centre back to a glyph cell. Floor matters: a point just left of the
            // glyph becomes -1 and is skipped, where a plain cast would round it to column 0.
            const float u = std::floor((static_cast<float>(x) + 0.5f - left) / scale);
            const float v = std::floor((static_cast<float>(y) + 0.5f - top) / scale);
            if (u < 0 || v < 0 || u >= g.width || v >= g.height) continue;
            // The leftmost column is the highest used bit: at width 10, u = 0 tests bit 9 and u =
            // 9 tests bit 0.
            if (g.rows[static_cast<std::size_t>(v)] & (1u << (g.width - 1 - static_cast<int>(u))))
                canvas.at(x, y) = {1, 1, 1, 1};
        }
}

// The resampling weights of each output index over the logo's pixels.
std::vector<std::vector<std::pair<std::uint32_t, float>>> box_filter_weights(std::uint32_t n) {
    std::vector<std::vector<std::pair<std::uint32_t, float>>> out(n);
    const float w = static_cast<float>(logo_side);
    // Each output pixel spans s logo pixels and weighs them by overlap, so its weights add up to
    // about 1. For n = 24, s is 5.33: output 0 takes logo pixels 0 to 4 at 0.1875 each and pixel 5
    // at 0.0625.
    const float s = w / static_cast<float>(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const float start = static_cast<float>(i) * s;
        // Rounding could push the last span past the logo; the limits here and on last keep every
        // index below logo_side.
        const float end = std::min(static_cast<float>(i + 1) * s, w);
        const auto first = static_cast<std::uint32_t>(std::floor(start));
        const auto last = static_cast<std::uint32_t>(std::min(std::ceil(end), w));
        for (std::uint32_t j = first; j < last; ++j) {
            const float weight =
                (std::min(end, static_cast<float>(j + 1)) - std::max(start, static_cast<float>(j))) / s;
            if (weight > 0) out[i].push_back({j, weight});
        }
    }
    return out;
}

// One logo pixel in the state's colours, premultiplied.
Rgba recolor_logo_pixel(const std::uint8_t* px, std::uint32_t x, std::uint32_t y, IconState state) {
    const float r = px[0] / 255.0f, g = px[1] / 255.0f, b = px[2] / 255.0f, a = px[3] / 255.0f;
    const float lum = 0.299f * r + 0.587f * g + 0.114f * b;
    // Stretches brightness so that 0.15 and below give 0, 0.55 gives about 0.5 and 0.95 and above
    // give 1. The speaking and deafened states use it to pick between their dark and light
    // colours.
    const float t = clamp01((lum - 0.15f) / 0.79999995f);
    const float dx = static_cast<float>(x) + 0.5f - 64.0f, dy = static_cast<float>(y) + 0.5f - 64.0f;
    // Distance from the logo's centre, where 1 is the middle of a side; corners go above 1.
    const float rho = std::sqrt(dx * dx + dy * dy) / 64.0f;
    // States other than speaking and deafened keep the logo's own colours.
    Rgba c{r, g, b, 1};
    if (state == IconState::speaking) {
        if (rho > 0.86f) {
            c = speaking_rim;
        } else {
            const float f = rho / 0.86f;
            // Squaring f keeps the centre colour wide: halfway to the rim the light colour has
            // moved just a quarter of the way to its edge value.
            c = lerp_rgba(speaking_dark, lerp_rgba(speaking_light_centre, speaking_light_edge, f * f), t);
        }
    } else if (state == IconState::deafened) {
        c = lerp_rgba(deafened_dark, deafened_light, t);
    }
    // Premultiplied before the averaging, so that clear pixels add no colour of their own to the
    // logo's edge.
    return {c[0] * a, c[1] * a, c[2] * a, a};
}

// The logo's artwork, drawn once: a cream face with a dark outline, two craters,
// eyes with highlights, pink cheeks and a small open smile.
std::vector<std::uint8_t> draw_logo() {
    std::vector<std::uint8_t> out(logo_side * logo_side * 4);
    const Rgba cream = colour(246, 243, 234), outline = colour(38, 38, 46), crater = colour(220, 214, 198);
    const Rgba cheek = colour(244, 160, 176), white = colour(255, 255, 255);
    for (std::uint32_t y = 0; y < logo_side; ++y)
        for (std::uint32_t x = 0; x < logo_side; ++x) {
            const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
            auto cov = [&](float cx, float cy, float r) { return clamp01(r - std::hypot(px - cx, py - cy) + 0.5f); };
            // Starts as outline everywhere. The cream disc of radius 56 inside the alpha disc of
            // radius 62 leaves the dark border, and later discs cover earlier ones, so the
            // highlights must follow the eyes.
            Rgba c = outline;
            auto over = [&](const Rgba& paint, float k) { c = lerp_rgba(c, paint, k); };
            over(cream, cov(64, 64, 56));
            over(crater, cov(44, 40, 8));
            over(crater, cov(82, 34, 5));
            over(cheek, cov(36, 80, 7));
            over(cheek, cov(92, 80, 7));
            over(outline, cov(46, 66, 6));
            over(outline, cov(82, 66, 6));
            over(white, cov(44, 63, 2));
            over(white, cov(80, 63, 2));
            // The smile: the lower half of a small disc.
            if (py >= 82) over(outline, cov(64, 82, 7));
            const float alpha = cov(64, 64, 62);
            std::uint8_t* o = &out[(y * logo_side + x) * 4];
            for (int i = 0; i < 3; ++i) o[i] = static_cast<std::uint8_t>(std::lround(clamp01(c[i]) * 255.0f));
            o[3] = static_cast<std::uint8_t>(std::lround(alpha * 255.0f));
        }
    return out;
}

}  // namespace

std::span<const std::uint8_t> tray_logo() {
    // Drawn on first use and kept until the program ends, so the returned span stays valid.
    static const std::vector<std::uint8_t> logo = draw_logo();
    return logo;
}

std::vector<std::uint8_t> paint_tray_icon(IconKey key, std::uint32_t n) {
    Canvas canvas(n, n);
    // Returns before box_filter_weights would divide by zero.
    if (n == 0) return {};
    const IconState state = key.state();
    const float size = static_cast<float>(n);

    // 1. The logo in the state's colours; 2. area-averaged down to n.
    const auto logo = tray_logo();
    if (logo.size() >= logo_side * logo_side * 4) {
        std::vector<Rgba> source(logo_side * logo_side);
        for (std::uint32_t y = 0; y < logo_side; ++y)
            for (std::uint32_t x = 0; x < logo_side; ++x)
                source[y * logo_side + x] = recolor_logo_pixel(&logo[(y * logo_side + x) * 4], x, y, state);
        // Logo and icon are both square, so one table serves rows and columns; a pixel's weight is
        // the product of the two.
        const auto weights = box_filter_weights(n);
        for (std::uint32_t y = 0; y < n; ++y)
            for (std::uint32_t x = 0; x < n; ++x) {
                Rgba sum{0, 0, 0, 0};
                for (const auto& [j, wy] : weights[y])
                    for (const auto& [k, wx] : weights[x])
                        for (int i = 0; i < 4; ++i) sum[i] += wy * wx * source[j * logo_side + k][i];
                canvas.at(x, y) = sum;
            }
    }

    // 3. The status ring.
    if (state == IconState::connecting || state == IconState::in_voice || state == IconState::muted) {
        const Rgba& ring = state == IconState::connecting ? ring_amber : ring_green;
        // Half the ring's thickness, which is at least 1.5 pixels. At size 24 it is 1.02 and the
        // radius 10.86, so the outer edge lies at 11.88, just inside the picture.
        const float h = std::max(0.085f * size, 1.5f) / 2.0f;
        const float radius = 0.99f * size / 2.0f - h;
        const float c = size / 2.0f;
        each_pixel(
            canvas, [&](float x, float y) { return clamp01(h - std::fabs(std::hypot(x - c, y - c) - radius) + 0.5f); },
            &ring);
    }

    // 4. The corner badge: microphone or headphones.
    if (state == IconState::muted || state == IconState::deafened) {
        const float big = round_half_away(0.22f * size);
        // Puts the badge flush with the right and bottom edges.
        const float centre = size - big;
        const float gap = std::max(0.05f * size, 1.0f);
        // Erases a larger square first, so a clear gap is left between the logo and the badge
        // painted next.
        rounded_square(canvas, centre, centre, big + gap, 0.6f * (big + gap), nullptr);
        rounded_square(canvas, centre, centre, big, 0.6f * big, &badge_red);
        const float width = 2 * big;
        const bool mic = state == IconState::muted;
        // Size 16 gives width 8 and the small glyph, 24 gives 10 and the medium, 32 gives 14 and
        // the large.
        const Glyph& g = width < 10   ? (mic ? mic_small : phones_small)
                         : width < 14 ? (mic ? mic_medium : phones_medium)
                                      : (mic ? mic_large : phones_large);
        // A whole number, so each glyph cell covers equal pixels: size 64 gives width 28 and scale
        // 2.
        const float scale = std::max(std::floor(width / 14.0f), 1.0f);
        draw_bitmap_glyph(canvas, g, round_half_away(centre - g.width * scale / 2.0f),
                          round_half_away(centre - g.height * scale / 2.0f), scale);
    }

    // 5. The attention badge, top right.
    const float gap = std::max(0.05f * size, 1.0f);
    if (key.kind() == BadgeKind::dot) {
        // The diameter is rounded rather than the radius, so half-pixel radii can occur: size 16
        // gives 4.8, then 5, and r = 2.5; size 32 gives r = 5.
        const float r = std::max(round_half_away(2 * 0.15f * size) / 2.0f, 2.5f);
        disc(canvas, size - r, r, r + gap, nullptr);
        disc(canvas, size - r, r, r, &dot_blue);
    } else if (key.kind() == BadgeKind::count) {
        // A compact badge is a plain red disc without its number. Size 16 gives r = 3.5, while the
        // full badge has r = 7 at size 24 and 8 at size 32.
        const bool compact = state == IconState::muted || state == IconState::deafened || n < 24;
        const float r =
            compact ? round_half_away(2 * 0.22f * size) / 2.0f : std::max(round_half_away(0.25f * size), 7.0f);
        disc(canvas, size - r, r, r + gap, nullptr);
        disc(canvas, size - r, r, r, &badge_red);
        if (!compact) draw_count(canvas, key.count(), size - r, r, 2 * r);
    }

    // 6. Straight alpha bytes.
    return canvas_rgba8(canvas);
}

std::vector<std::uint8_t> paint_overlay_badge(std::uint8_t count, std::uint32_t g) {
    return canvas_rgba8(paint_tray_badge(g, count));
}

std::vector<std::uint8_t> paint_taskbar_icon(std::uint8_t count, std::uint32_t g) {
    const std::uint32_t side = 2 * g;
    auto icon = paint_tray_icon(IconKey::of(BadgeKind::none, 0, IconState::idle), side);
    const auto badge = paint_overlay_badge(count, g);
    // Straight alpha, the badge over the logo.
    for (std::uint32_t y = 0; y < g; ++y) {
        for (std::uint32_t x = 0; x < g; ++x) {
            const std::uint8_t* over = &badge[(static_cast<std::size_t>(y) * g + x) * 4];
            // The badge fills the bottom right quarter, so both coordinates are shifted by g.
            std::uint8_t* under = &icon[(static_cast<std::size_t>(y + g) * side + x + g) * 4];
            const float a = over[3] / 255.0f, b = under[3] / 255.0f * (1.0f - a);
            // Straight alpha has to be divided out again after mixing, and where both pixels are
            // clear the division is skipped and the colour set to 0.
            const float out = a + b;
            for (int c = 0; c < 3; ++c)
                under[c] = out > 0 ? static_cast<std::uint8_t>(std::lround((over[c] * a + under[c] * b) / out)) : 0;
            under[3] = static_cast<std::uint8_t>(std::lround(out * 255.0f));
        }
    }
    return icon;
}

std::vector<std::uint8_t> TrayPictureCache::tray_icon_for(IconKey key, std::uint32_t size) {
    const auto at = std::pair{key, size};
    if (auto it = pictures_.find(at); it != pictures_.end()) return it->second;
    // A full cache is emptied as a whole. Callers hold copies, so no picture in use is lost.
    if (pictures_.size() >= 48) pictures_.clear();
    auto picture = paint_tray_icon(key, size);
    pictures_.emplace(at, picture);
    return picture;
}

}  // namespace oru::desktop
