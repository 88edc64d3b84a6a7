#pragma once
// The overlay's window on X11: a GTK window holding the overlay page in a second
// web view, kept above every other window, never focused, see-through where a
// compositor runs, and letting the mouse through except while the user places it.
// Every operation may be called from any thread: the window itself is touched on
// the main loop only, and what other threads ask of it is read from the X server.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oru/desktop/overlay.hpp"
#include "oru/desktop/shell.hpp"

namespace oru::desktop {

struct GtkOverlayHooks {
    // An event for the main page (its queue); an error text when it cannot take it.
    std::function<std::optional<std::string>(std::string_view event, std::string json)> emit_to_main;
    // The window in front changed or moved (the watcher's thread, while the window is open).
    std::function<void()> foreground_changed;
};

// Built on the main loop. None where the display is not an X11 one (the overlay
// then never shows).
[[nodiscard]] std::shared_ptr<OverlayWindow> make_gtk_overlay_window(Shell& shell, GtkOverlayHooks hooks);

// The overlay window's X11 id while it is open, 0 otherwise (tests look at it).
[[nodiscard]] std::uint64_t gtk_overlay_window_id(const OverlayWindow& window);
// The overlay page's view while the window is open (tests run scripts in it).
[[nodiscard]] WebKitWebView* gtk_overlay_page(const OverlayWindow& window);

}  // namespace oru::desktop
