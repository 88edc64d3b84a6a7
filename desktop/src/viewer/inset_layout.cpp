// Where a viewer window's camera inset goes.

#include "oru/desktop/viewer/inset_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace oru::desktop {

namespace {

// The switch has no default case, so a Corner value outside the four falls through to the last
// return and reads as TopLeft.
std::string_view corner_name(model::Corner corner) {
    switch (corner) {
        case model::Corner::topLeft: return "TopLeft";
        case model::Corner::topRight: return "TopRight";
        case model::Corner::bottomLeft: return "BottomLeft";
        case model::Corner::bottomRight: return "BottomRight";
    }
    return "TopLeft";
}

// Rounds and clamps before the cast, because converting a double outside the int32 range is
// undefined behaviour; infinities end at the limits. NaN passes through clamp unchanged, so it is
// caught first.
std::int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    return static_cast<std::int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// A side never drops below one pixel: 0.3 rounds to 0 and is clamped to 1.
std::uint32_t to_side(double v) {
    if (std::isnan(v)) return 1;
    const double r = std::round(v);
    return static_cast<std::uint32_t>(
        std::clamp(r, 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

ViewerInset viewer_inset(const model::ViewerCamera& camera, double scale) {
    // A size that is no number takes the smallest inset.
    const double size = std::isnan(camera.size) ? 0.16 : std::clamp(camera.size, 0.16, 0.4);
    return ViewerInset{scale, size, camera.corner, camera.swap};
}

std::string viewer_inset_text(const std::optional<ViewerInset>& inset) {
    if (!inset) return "none";
    return fmt::format("ViewerInset {{ scale: {}, size: {}, corner: {}, swap: {} }}", inset->scale, inset->size,
                       corner_name(inset->corner), inset->swap);
}

// Fits the large picture centred into the window, then puts the small one in a corner of that
// fitted box, not of the window. A 1000x1000 window with large aspect 2 gives a 1000x500 box at y
// 250. Scale 1, size 0.25, small aspect 1 and bottomRight then give a 250x250 inset at x 738, y
// 488.
InsetPlace place_inset(std::uint32_t width, std::uint32_t height, double large_aspect, double small_aspect,
                       const ViewerInset& inset) {
    const double w = std::max<double>(width, 1), h = std::max<double>(height, 1);
    // The comparison is false for NaN as well as for zero and negatives, so those become square
    // and the divisions below stay defined.
    const double a = large_aspect > 0 ? large_aspect : 1.0;
    const double s_aspect = small_aspect > 0 ? small_aspect : 1.0;
    double bw, bh;
    if (a > w / h) {
        bw = w;
        bh = w / a;
    } else {
        bw = a * h;
        bh = h;
    }
    const double x0 = (w - bw) * 0.5, y0 = (h - bh) * 0.5;
    // The quarter caps leave at least half the box between the margins, however small the window
    // is.
    const double margin = std::min({12 * inset.scale, bw * 0.25, bh * 0.25});
    const double limit = std::min(inset.size * bw, bw - 2 * margin);
    double sw, sh;
    // A tall small picture is limited by height instead: with bh 500, margin 12, limit 250 and
    // aspect 0.5 it would need 500 of the 476 available, so it becomes 238x476.
    if (bh - 2 * margin < limit / s_aspect) {
        sh = bh - 2 * margin;
        sw = s_aspect * sh;
    } else {
        sw = limit;
        sh = limit / s_aspect;
    }
    const bool left = inset.corner == model::Corner::topLeft || inset.corner == model::Corner::bottomLeft;
    const bool top = inset.corner == model::Corner::topLeft || inset.corner == model::Corner::topRight;
    InsetPlace place;
    place.x = to_i32(left ? x0 + margin : x0 + bw - margin - sw);
    place.y = to_i32(top ? y0 + margin : y0 + bh - margin - sh);
    place.width = to_side(sw);
    place.height = to_side(sh);
    const auto radius = static_cast<float>(8 * inset.scale);
    // With a zero, negative or NaN scale the radius and border keep the initial values of
    // InsetPlace.
    if (radius > 0) {
        place.radius = radius;
        place.border = static_cast<float>(std::max(2 * inset.scale, 0.0));
    }
    return place;
}

}  // namespace oru::desktop
