#pragma once
// The frame of a window the page draws itself: the application context says whether
// the system draws a title bar and whether the window may be see-through, and the
// page's drag area moves the window through the window manager.

#include <gtk/gtk.h>

#include "oru/web/app_context.hpp"

namespace oru::desktop {

// Applies the context's window settings to a window not yet shown: the system's
// decorations, resizing, the taskbar and stacking hints, and a visual with an alpha
// channel where the settings ask for transparency and a compositor runs (without a
// compositor the window stays opaque in the configured background colour).
// Answers whether the window was made transparent.
bool apply_window_frame(GtkWindow* window, const web::WindowConfig& config);

// Starts a move of `window` by the window manager with the pointer's first button,
// from where the pointer is now (the page's drag area was just pressed). False
// when there is no pointer or its first button is no longer down.
bool start_window_drag(GtkWindow* window);

}  // namespace oru::desktop
