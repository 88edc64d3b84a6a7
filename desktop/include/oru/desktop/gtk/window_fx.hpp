#pragma once
// The work area of the main window's monitor, and the window effects. The effects
// that exist for another desktop's compositor (cloaking a window during a minimize,
// turning its transition animations off, filling the monitor before full screen)
// have no meaning on Linux: they do nothing and say so at debug level.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace oru::desktop {

struct WorkArea {
    // Physical pixels of the virtual screen; right and bottom exclusive.
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    double scale = 1.0;
    friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

// The work area (the monitor less docked panels) of the monitor showing `main`, and
// its scale. None without a main window or a monitor. A window not yet on screen
// counts as on the primary monitor.
[[nodiscard]] std::optional<WorkArea> main_window_work_area(GtkWindow* main);

// Set by the inline video renderer while it draws over the main window.
extern std::atomic<bool> inline_video_active;

// Sets up the main window's minimize watch (nothing to watch here).
void subclass_for_minimize(GtkWindow* window);
// Transition animations off for a moment (no such animations here).
void watch_minimize(GtkWindow* window);
// The work of the command minimize_window.
void minimize_animated(GtkWindow* window);
// The first half of full screen from the maximized state: none, as the window
// manager fills the monitor itself.
[[nodiscard]] std::optional<GdkRectangle> fill_monitor_placement(GtkWindow* window);

// Puts the window into full screen or takes it out. Entered from a maximized window,
// the window is unmaximized first (the window manager keeps its normal size), and
// leaving maximizes it again; entered from a normal window, leaving restores nothing.
// The was-maximized memory is one for the process. `unanswered`: the window manager
// has not yet answered the window's last change, so the window's state is not what it
// will be; the memory of the enter before is kept rather than taken from that state
// again. Main loop only.
void set_window_fullscreen(GtkWindow* window, bool enabled, bool unanswered = false);
// A leave of full screen was answered: the next enter takes the was-maximized memory
// from the window's state again. Main loop only.
void forget_maximized_before_fullscreen();
// Whether the window is in full screen as the window manager last said.
[[nodiscard]] bool window_is_fullscreen(GtkWindow* window);
// Brings the window back from the task bar, shows it, marks it as asking for the
// user's attention until it comes to the front, and asks for the keyboard focus.
// Main loop only.
void request_window_attention(GtkWindow* window);

// The tray icon's size in pixels for a system metric: 16 for a negative or small
// metric, at most 64.
[[nodiscard]] std::uint32_t clamp_tray_icon_size(std::int32_t metric);
// The tray icon's size on this desktop: a menu icon at the primary monitor's scale.
[[nodiscard]] std::uint32_t tray_icon_size();

}  // namespace oru::desktop
