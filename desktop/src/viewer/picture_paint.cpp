/*
 * Scales a four-byte-per-pixel image to the largest size that fits an area, keeps its aspect,
 * centres it and optionally mirrors it. Empty sizes and short pixel buffers draw nothing.
 */
#include "oru/desktop/viewer/picture_paint.hpp"

#include <algorithm>

namespace oru::desktop {

void paint_picture_fitted(cairo_t* cr, const std::vector<std::uint8_t>& pixels, std::int32_t width, std::int32_t height,
                          PaintArea area, bool mirror, cairo_filter_t filter) {
    if (width <= 0 || height <= 0 || area.width <= 0 || area.height <= 0) return;
    if (pixels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return;
    // The surface borrows the pixels without copying, so they must stay alive and unchanged until
    // it is destroyed below.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(pixels.data()),
                                                                   CAIRO_FORMAT_RGB24, width, height, width * 4);
    const double fit = std::min(area.width / width, area.height / height);
    cairo_save(cr);
    cairo_translate(cr, area.x + (area.width - width * fit) / 2, area.y + (area.height - height * fit) / 2);
    if (mirror) {
        // Flipping alone would draw left of the origin; shifting by the drawn width first keeps
        // the mirrored image in place.
        cairo_translate(cr, width * fit, 0);
        cairo_scale(cr, -1, 1);
    }
    cairo_scale(cr, fit, fit);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filter);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
}

}  // namespace oru::desktop
