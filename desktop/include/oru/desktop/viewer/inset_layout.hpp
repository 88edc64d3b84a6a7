#pragma once

// The camera inset of a stream viewer window: what the window keeps of the page's
// choice, and where the small picture goes over the large one.

#include <cstdint>
#include <optional>
#include <string>

#include "oru/model/shell/shell.hpp"

namespace oru::desktop {

struct ViewerInset {
    double scale = 1.0;  // the window's display scale when the inset was set
    double size = 0.25;  // the small picture's largest width, as a share of the large one's
    model::Corner corner = model::Corner::bottomRight;
    bool swap = false;  // the camera is the large picture
    friend bool operator==(const ViewerInset&, const ViewerInset&) = default;
};

// The page's choice at the window's scale, its size held within 0.16..0.4.
[[nodiscard]] ViewerInset viewer_inset(const model::ViewerCamera& camera, double scale);
// "ViewerInset { scale: 1, size: 0.25, corner: BottomRight, swap: false }", or "none".
[[nodiscard]] std::string viewer_inset_text(const std::optional<ViewerInset>& inset);

struct InsetPlace {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 1, height = 1;
    float radius = 0, border = 0;  // the small picture's rounded frame; none at radius 0
    friend bool operator==(const InsetPlace&, const InsetPlace&) = default;
};

// The small picture's rectangle in a window of width × height, over a large picture
// fitted in the window with its aspect kept; aspects are width ÷ height of each
// picture's frames.
[[nodiscard]] InsetPlace place_inset(std::uint32_t width, std::uint32_t height, double large_aspect,
                                     double small_aspect, const ViewerInset& inset);

}  // namespace oru::desktop
