#pragma once
// The toolkit's pop-up window a test made show (a tooltip), and whether the screen
// shows its text where it lies.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include "x_screen.hpp"

namespace oru::test {

// The pop-up window now mapped, or nullptr.
inline GtkWindow* mapped_popup() {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        auto* top = GTK_WINDOW(l->data);
        if (gtk_window_get_window_type(top) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(top))) found = top;
    }
    g_list_free(toplevels);
    return found;
}

inline const guchar* pixel_at(GdkPixbuf* p, int x, int y) {
    return gdk_pixbuf_read_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
}

// The share of a rectangle's pixels that stand apart from its most common colour:
// text on a tooltip's back; none in a box of one colour or a plain stretch of window.
inline double marked_share(GdkPixbuf* picture, int left, int top, int w, int h) {
    std::map<std::uint32_t, int> counts;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const guchar* c = pixel_at(picture, left + i, top + j);
            ++counts[(std::uint32_t(c[0]) << 16) | (std::uint32_t(c[1]) << 8) | c[2]];
        }
    std::uint32_t common = 0;
    int most = -1;
    for (const auto& [colour, n] : counts)
        if (n > most) most = n, common = colour;
    int marked = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const guchar* c = pixel_at(picture, left + i, top + j);
            const int shifts[3] = {16, 8, 0};
            for (int k = 0; k < 3; ++k)
                if (std::abs(int(c[k]) - int((common >> shifts[k]) & 0xff)) > 96) {
                    ++marked;
                    break;
                }
        }
    return w * h > 0 ? double(marked) / (w * h) : 0.0;
}

// What the screen showed where a pop-up lies: the share of marked pixels there
// before it showed (a plain stretch, for the check to mean anything) and now.
struct PopupOnScreen {
    double marked_before = 1.0;
    double marked = 0;
};

// `before` is the screen's picture of a rectangle at (left, top) holding the
// pop-up, taken before it showed. Waits (bounded, through `wait`) until the screen
// shows text where the pop-up lies, and answers what was seen last.
inline PopupOnScreen popup_on_screen(GtkWindow* popup, GdkPixbuf* before, int left, int top,
                                     const std::function<bool(const std::function<bool()>&)>& wait) {
    GdkWindow* drawn = gtk_widget_get_window(GTK_WIDGET(popup));
    int x = 0, y = 0;
    gdk_window_get_origin(drawn, &x, &y);
    const int w = gdk_window_get_width(drawn), h = gdk_window_get_height(drawn);
    PopupOnScreen seen;
    seen.marked_before = marked_share(before, x - left, y - top, w, h);
    wait([&] {
        GdkPixbuf* now = screen_picture(x, y, w, h);
        if (now == nullptr) return false;
        seen.marked = marked_share(now, 0, 0, w, h);
        g_object_unref(now);
        return seen.marked > 0.01;
    });
    return seen;
}

// Whether the pop-up lies wholly over the window.
inline bool popup_lies_over(GtkWindow* popup, GtkWidget* window) {
    GdkWindow* p = gtk_widget_get_window(GTK_WIDGET(popup));
    GdkWindow* w = gtk_widget_get_window(window);
    int px = 0, py = 0, wx = 0, wy = 0;
    gdk_window_get_origin(p, &px, &py);
    gdk_window_get_origin(w, &wx, &wy);
    return px >= wx && py >= wy && px + gdk_window_get_width(p) <= wx + gdk_window_get_width(w) &&
           py + gdk_window_get_height(p) <= wy + gdk_window_get_height(w);
}

}  // namespace oru::test
