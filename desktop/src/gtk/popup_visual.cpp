#include "oru/desktop/gtk/popup_visual.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace oru::desktop {

namespace {

#ifdef GDK_WINDOWING_X11
// The toolkit's own realize of a window, which the one below runs after its choice.
void (*toolkit_realize)(GtkWidget*) = nullptr;

GdkVisual* root_visual(GdkScreen* screen) {
    if (!GDK_IS_X11_SCREEN(screen)) return nullptr;
    Screen* x_screen = gdk_x11_screen_get_xscreen(screen);
    if (x_screen == nullptr) return nullptr;
    return gdk_x11_screen_lookup_visual(screen, DefaultVisualOfScreen(x_screen)->visualid);
}

void realize_window(GtkWidget* widget) {
    // Before the window's X window exists: its visual is fixed when that is made.
    // Each tooltip is a new window, so the screen's compositing is asked each time.
    if (GTK_IS_WINDOW(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_POPUP) {
        GdkScreen* screen = gtk_widget_get_screen(widget);
        GdkVisual* chosen = gtk_widget_get_visual(widget);
        if (screen != nullptr && !gdk_screen_is_composited(screen) && chosen == gdk_screen_get_system_visual(screen))
            if (GdkVisual* root = root_visual(screen); root != nullptr && root != chosen)
                gtk_widget_set_visual(widget, root);
    }
    toolkit_realize(widget);
}
#endif

}  // namespace

bool keep_popups_on_the_root_visual() {
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
    if (toolkit_realize != nullptr) return true;
    // The window class's realize, replaced before the toolkit's own window kinds (the
    // tooltip's among them) first copy it from their parent class. The class is kept
    // for the life of the program.
    auto* window_class = static_cast<GtkWidgetClass*>(g_type_class_ref(GTK_TYPE_WINDOW));
    toolkit_realize = window_class->realize;
    window_class->realize = &realize_window;
    return true;
#else
    return false;
#endif
}

}  // namespace oru::desktop
