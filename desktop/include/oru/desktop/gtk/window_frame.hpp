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

// While `*whole_only` holds, a draw of `window` that covers less than all of it (a part
// uncovered by another window, without a compositor) asks for a draw of all of it
// next: a page drawn composited paints only where it changed itself unless the whole
// window is drawn, so the uncovered part would keep what lay there. `whole_only` must
// outlive the window.
void draw_whole_after_partial(GtkWindow* window, const bool* whole_only);

}  // namespace oru::desktop
