#include "oru/desktop/gtk/window_fx.hpp"

#include <algorithm>

#include "oru/base/log.hpp"

namespace oru::desktop {

std::atomic<bool> inline_video_active{false};

namespace {

void no_linux_meaning(const char* what) {
    base::logger("oru_desktop::window_fx")->debug("{}: no such window effect on Linux; nothing to do", what);
}

}  // namespace

std::optional<WorkArea> main_window_work_area(GtkWindow* main) {
    if (!main) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(main));
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main)))
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return WorkArea{r.x * scale, r.y * scale, (r.x + r.width) * scale, (r.y + r.height) * scale,
                    static_cast<double>(scale)};
}

void subclass_for_minimize(GtkWindow*) { no_linux_meaning("window animations"); }

void watch_minimize(GtkWindow* window) {
    if (window) no_linux_meaning("window transitions");
}

void minimize_animated(GtkWindow* window) {
    if (window) gtk_window_iconify(window);
}

std::optional<GdkRectangle> fill_monitor_placement(GtkWindow* window) {
    if (window) no_linux_meaning("full-screen placement");
    return std::nullopt;
}

namespace {

// Whether the full screen being left was entered from a maximized window.
std::atomic<bool> fullscreen_from_maximized{false};

// Set on a window once its focus clears the attention mark.
constexpr const char* attention_watch = "oru-attention-watch";

GdkWindowState state_of(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

}  // namespace

bool window_is_fullscreen(GtkWindow* window) { return window && (state_of(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }

void set_window_fullscreen(GtkWindow* window, bool enabled, bool unanswered) {
    if (!window) return;
    if (enabled) {
        const bool maximized = (state_of(window) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        // Read while the window manager still carries out an earlier change, the state
        // may be the one of a window already unmaximized for full screen: the leave
        // would then not maximize it again.
        if (!unanswered) fullscreen_from_maximized.store(maximized);
        // The window manager keeps the normal size: nothing to take before.
        if ((maximized || fullscreen_from_maximized.load()) && !fill_monitor_placement(window))
            gtk_window_unmaximize(window);
        gtk_window_fullscreen(window);
        return;
    }
    gtk_window_unfullscreen(window);
    // Kept until the leave is answered: an enter asked before then reads a state the
    // window manager has not brought back yet.
    if (fullscreen_from_maximized.load()) gtk_window_maximize(window);
}

void forget_maximized_before_fullscreen() { fullscreen_from_maximized.store(false); }

void request_window_attention(GtkWindow* window) {
    if (!window) return;
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    // The mark stays until the window has the focus (the window manager may keep
    // the focus where it is); then it goes.
    if (!gtk_window_is_active(window)) {
        gtk_window_set_urgency_hint(window, TRUE);
        if (!g_object_get_data(G_OBJECT(window), attention_watch)) {
            g_object_set_data(G_OBJECT(window), attention_watch, GINT_TO_POINTER(1));
            g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                                 gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                                 return FALSE;
                             }),
                             nullptr);
        }
    }
    gtk_window_present(window);
}

std::uint32_t clamp_tray_icon_size(std::int32_t metric) {
    if (metric < 0) return 16;
    return static_cast<std::uint32_t>(std::clamp(metric, 16, 64));
}

std::uint32_t tray_icon_size() {
    int width = 16, height = 16;
    gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height);
    int scale = 1;
    if (GdkDisplay* display = gdk_display_get_default())
        if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) scale = gdk_monitor_get_scale_factor(m);
    return clamp_tray_icon_size(width * scale);
}

}  // namespace oru::desktop
