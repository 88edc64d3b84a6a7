#include "oru/desktop/gtk/window_frame.hpp"

namespace oru::desktop {

bool apply_window_frame(GtkWindow* window, const web::WindowConfig& config) {
    gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, config.focusable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, config.focused ? TRUE : FALSE);
    gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
    gtk_window_set_keep_below(window, config.always_on_bottom ? TRUE : FALSE);
    if (config.all_workspaces) gtk_window_stick(window);
    if (!config.transparent) return false;
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (!screen || !gdk_screen_is_composited(screen)) return false;
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (!visual) return false;
    gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    return true;
}

bool start_window_drag(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    // The page asks after its press has crossed to the shell: when the button is up
    // by then (a quick click), a move begun now would hold the pointer until the
    // next click, which would never reach the window it was meant for.
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window));
    GdkModifierType buttons = GdkModifierType(0);
    if (own) gdk_window_get_device_position(own, pointer, nullptr, nullptr, &buttons);
    if (!(buttons & GDK_BUTTON1_MASK)) return false;
    int x = 0, y = 0;
    GdkScreen* screen = nullptr;
    gdk_device_get_position(pointer, &screen, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return true;
}

void draw_whole_after_partial(GtkWindow* window, const bool* whole_only) {
    g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer flag) -> gboolean {
                         if (!*static_cast<const bool*>(flag)) return FALSE;
                         cairo_rectangle_list_t* parts = cairo_copy_clip_rectangle_list(cr);
                         double covered = 0;
                         if (parts->status == CAIRO_STATUS_SUCCESS)
                             for (int i = 0; i < parts->num_rectangles; ++i)
                                 covered += parts->rectangles[i].width * parts->rectangles[i].height;
                         const bool known = parts->status == CAIRO_STATUS_SUCCESS;
                         cairo_rectangle_list_destroy(parts);
                         const double all = double(gtk_widget_get_allocated_width(widget)) *
                                            double(gtk_widget_get_allocated_height(widget));
                         // The whole window drawn asks for nothing more, so this ends after one round.
                         if (known && covered < all) gtk_widget_queue_draw(widget);
                         return FALSE;
                     }),
                     const_cast<bool*>(whole_only));
}

}  // namespace oru::desktop
