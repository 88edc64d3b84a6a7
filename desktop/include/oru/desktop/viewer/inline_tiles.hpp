#pragma once

// The render thread of the inline view of a GTK main window. The tiles are painted on
// a layer that lies under the see-through web page, at the rectangles the page reports
// and cut to their visible parts: the page shows them through its holes and keeps
// everything it draws over them (and every click) its own.

#include <functional>
#include <string>

#include "oru/desktop/inline_view.hpp"

typedef struct _GtkWidget GtkWidget;

namespace oru::desktop {

// A front-end event of the inline view: its name and its payload as JSON text.
using InlineEventSink = std::function<void(const std::string& event, const std::string& payload)>;

// `layer` lies under the page at the page's own size and place (a drawing area).
[[nodiscard]] InlineRendererStarter gtk_inline_renderer_starter(GtkWidget* layer, InlineEventSink events = {});

}  // namespace oru::desktop
