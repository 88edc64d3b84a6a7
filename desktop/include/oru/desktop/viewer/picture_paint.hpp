#pragma once

// The software drawing of one decoded picture, shared by the inline tiles under the
// page and the viewer windows without a GPU.

#include <cairo.h>

#include <cstdint>
#include <vector>

namespace oru::desktop {

struct PaintArea {
    double x = 0, y = 0, width = 0, height = 0;
};

// Paints a picture of 32-bit pixels (cairo's RGB24 layout, rows of width × 4 bytes)
// scaled to fit `area` with its aspect kept and centred in it, mirrored left to right
// when asked. Paints nothing for an empty picture or area; what the picture leaves of
// the area is the caller's to fill.
void paint_picture_fitted(cairo_t* cr, const std::vector<std::uint8_t>& pixels, std::int32_t width, std::int32_t height,
                          PaintArea area, bool mirror, cairo_filter_t filter);

}  // namespace oru::desktop
