/*
 * Keeps an InlineView's size equal to the main window's size in physical pixels, once at the start
 * and then on every configure event.
 */
#include "oru/desktop/gtk/inline_size.hpp"

#include <cstdint>

#include "oru/base/guard.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/setup.hpp"

namespace oru::desktop {

namespace {

void store_size(InlineView& view, GtkWidget* window, int width, int height) {
    // GTK gives logical sizes: 800 by 600 at scale 2 is stored as 1600 by 1200.
    const int scale = gtk_widget_get_scale_factor(window);
    view.set_size(static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale));
}

}  // namespace

// The signal handler holds its own shared_ptr on the heap, so the view lives at least as long as
// the connection; GTK's destroy notify deletes it. A null window leaves the view at the default
// size.
void follow_main_window_size(GtkWindow* window, std::shared_ptr<InlineView> view) {
    if (!view) return;
    int w = 0, h = 0;
    if (window) gtk_window_get_size(window, &w, &h);
    if (w > 0 && h > 0)
        store_size(*view, GTK_WIDGET(window), w, h);
    else
        view->set_size(InnerSize::default_width, InnerSize::default_height);
    if (!window) return;
    // A change of scale comes with a configure too: the window keeps its logical size,
    // so its physical size changes.
    g_signal_connect_data(
        window, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent* e, gpointer data) -> gboolean {
            // An exception must not unwind through GTK's C frames.
            base::guarded("oru_desktop::window", [w, e, data] {
                store_size(**static_cast<std::shared_ptr<InlineView>*>(data), w, e->configure.width,
                           e->configure.height);
            });
            // FALSE lets the event go on to the other handlers.
            return FALSE;
        }),
        new std::shared_ptr<InlineView>(std::move(view)),
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<InlineView>*>(data); }, GConnectFlags{});
}

}  // namespace oru::desktop
