#pragma once
// The size the inline video view draws over: the main window's inner size in physical
// pixels, kept in step with the window.

#include <gtk/gtk.h>

#include <memory>

namespace oru::desktop {

class InlineView;

// Stores the window's size in `view` now (1280 by 800 when the window cannot say), then
// again on every configure of the window. The view holds on for as long as the window.
void follow_main_window_size(GtkWindow* window, std::shared_ptr<InlineView> view);

}  // namespace oru::desktop
