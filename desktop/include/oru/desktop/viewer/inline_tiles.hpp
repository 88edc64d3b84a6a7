#pragma once

// The render thread of the inline view over a GTK main window: tiles drawn with cairo
// in borderless windows placed at the rectangles the page reports.

#include "oru/desktop/inline_view.hpp"

typedef struct _GtkWindow GtkWindow;

namespace oru::desktop {

[[nodiscard]] InlineRendererStarter gtk_inline_renderer_starter(GtkWindow* main);

}  // namespace oru::desktop
