// Whether a window can be seen, from what X11 and the window manager tell.

#include "oru/desktop/viewer/in_view.hpp"

// (before the X11 headers, whose macros the records' headers do not survive)
#include "oru/desktop/x11/foreground.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace oru::desktop {

namespace {

// The main thread's connection for these questions, held between them: asked for
// every window several times a second while the answers are wanted, a connection
// made for each question cost the server and this thread a handshake each time.
x11::WindowQuestions& questions() {
    static x11::WindowQuestions held;
    return held;
}

std::optional<ScreenRect> place_of(std::uint64_t window) {
    auto place = questions().window_place(window, 1.0);
    if (!place) return std::nullopt;
    const auto& r = place->first;
    return ScreenRect{r.left, r.top, r.right, r.bottom};
}

}  // namespace

bool window_in_view(const WindowSight& window, const std::optional<FrontSight>& front) {
    if (window.window == 0) return true;
    if (!window.shown) return false;
    if (!front || front->window == window.window) return true;
    if (front->shell_window || front->own_process) return true;
    if (!window.rect || !front->rect) return true;
    const auto& w = *window.rect;
    const auto& f = *front->rect;
    const double area = double(std::max(w.bottom - w.top, 0)) * double(std::max(w.right - w.left, 0));
    if (!(area > 0)) return true;
    const double across = std::max(0.0, double(std::min(w.right, f.right)) - std::max(w.left, f.left));
    const double down = std::max(0.0, double(std::min(w.bottom, f.bottom)) - std::max(w.top, f.top));
    return across * down < area * 0.5;
}

bool gtk_window_in_view(GtkWidget* widget) {
    if (widget == nullptr) return false;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    WindowSight sight;
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return window_in_view(sight, std::nullopt);
    sight.window = gdk_x11_window_get_xid(gdk);
    const auto state = gdk_window_get_state(gdk);
    sight.shown = gtk_widget_get_visible(widget) && gdk_window_is_viewable(gdk) &&
                  (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
    if (!sight.shown) return false;
    sight.rect = place_of(sight.window);
    std::optional<FrontSight> front;
    // A minimised window in front covers nothing.
    if (auto info = questions().foreground(); info && !info->minimised) {
        front = FrontSight{info->window, info->shell_window, info->own_process, place_of(info->window)};
    }
    return window_in_view(sight, front);
}

}  // namespace oru::desktop
