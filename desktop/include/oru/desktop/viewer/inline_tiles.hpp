#pragma once

// The render thread of the inline view over a GTK main window. The tiles are drawn by
// the GPU on one borderless surface laid over the main window's drawable area, at the
// rectangles the page reports and cut to their visible parts; the surface shows only
// where a tile is visible and lets every click through to the page. Where no GPU
// context can be made (no X11, no EGL) each tile is a window of its own, painted with
// cairo on the main context.

#include <functional>
#include <string>

#include "oru/desktop/inline_view.hpp"

typedef struct _GtkWindow GtkWindow;

namespace oru::desktop {

// A front-end event of the inline view: its name and its payload as JSON text.
using InlineEventSink = std::function<void(const std::string& event, const std::string& payload)>;

[[nodiscard]] InlineRendererStarter gtk_inline_renderer_starter(GtkWindow* main, InlineEventSink events = {});

}  // namespace oru::desktop
