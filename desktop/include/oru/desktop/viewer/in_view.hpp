#pragma once

// Whether a window, and so the video in it, can be seen by the user now: not when it
// is hidden or minimized, nor when another program's window in front covers at least
// half of it. Whenever something cannot be read, the window counts as seen.

#include <cstdint>
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace oru::desktop {

// A window's place on the screen, in pixels: right and bottom exclusive.
struct ScreenRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The window asked about: its native handle (0 when it cannot be had), whether it is
// shown and not minimized, and its place on the screen.
struct WindowSight {
    std::uint64_t window = 0;
    bool shown = false;
    std::optional<ScreenRect> rect;
};

// The window in front of the desktop and its place on the screen.
struct FrontSight {
    std::uint64_t window = 0;
    bool shell_window = false;  // the desktop or a panel
    bool own_process = false;
    std::optional<ScreenRect> rect;
};

// The rule itself; `front` is none when no window is in front.
[[nodiscard]] bool window_in_view(const WindowSight& window, const std::optional<FrontSight>& front);

// The rule for a GTK window on this display. Main thread only.
[[nodiscard]] bool gtk_window_in_view(GtkWidget* window);

}  // namespace oru::desktop
