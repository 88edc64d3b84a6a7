#include "xembed_tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>
#include <vector>

namespace {

// The tray protocol's one request an icon makes of the tray.
constexpr long request_dock = 0;

}  // namespace

struct XEmbedTray::State {
    GtkWidget* manager = nullptr;  // owns the selection; hears the icons' requests
    GtkWidget* panel = nullptr;    // shows the docked icons
    GtkWidget* box = nullptr;
    Atom selection = 0;
    Atom opcode = 0;
    bool owned = false;
    std::vector<GtkWidget*> sockets;

    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<State*>(data);
        const auto* e = static_cast<XEvent*>(xevent);
        if (e->type != ClientMessage || e->xclient.message_type != self->opcode || e->xclient.data.l[1] != request_dock)
            return GDK_FILTER_CONTINUE;
        self->dock(static_cast<Window>(e->xclient.data.l[2]));
        return GDK_FILTER_REMOVE;
    }

    void dock(Window icon) {
        GtkWidget* socket = gtk_socket_new();
        gtk_widget_set_size_request(socket, 24, 24);
        gtk_box_pack_start(GTK_BOX(box), socket, FALSE, FALSE, 0);
        gtk_widget_show(socket);
        sockets.push_back(socket);
        g_signal_connect(socket, "plug-removed", G_CALLBACK(+[](GtkSocket* s, gpointer data) -> gboolean {
                             auto& list = static_cast<State*>(data)->sockets;
                             std::erase(list, GTK_WIDGET(s));
                             return FALSE;  // the socket goes with its icon
                         }),
                         this);
        gtk_socket_add_id(GTK_SOCKET(socket), icon);
    }
};

XEmbedTray::XEmbedTray() : state_(std::make_unique<State>()) {
    auto& s = *state_;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    s.panel = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(s.panel), 0, 0);
    s.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(s.panel), s.box);
    gtk_window_set_default_size(GTK_WINDOW(s.panel), 48, 24);
    gtk_widget_show_all(s.panel);
    s.manager = gtk_invisible_new();
    gtk_widget_realize(s.manager);
    GdkWindow* window = gtk_widget_get_window(s.manager);
    const Window owner = GDK_WINDOW_XID(window);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
    s.selection = XInternAtom(x, name.c_str(), False);
    s.opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
    gdk_window_add_filter(window, &State::on_event, &s);
    XSetSelectionOwner(x, s.selection, owner, CurrentTime);
    s.owned = XGetSelectionOwner(x, s.selection) == owner;
    // Every program's icon listens on the root window for a tray coming.
    const Window root = XDefaultRootWindow(x);
    XClientMessageEvent told{};
    told.type = ClientMessage;
    told.window = root;
    told.message_type = XInternAtom(x, "MANAGER", False);
    told.format = 32;
    told.data.l[0] = CurrentTime;
    told.data.l[1] = static_cast<long>(s.selection);
    told.data.l[2] = static_cast<long>(owner);
    XSendEvent(x, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&told));
    XFlush(x);
}

XEmbedTray::~XEmbedTray() {
    auto& s = *state_;
    // As when a tray's program ends: the X server puts its icons back on the root window.
    // An icon whose window its program destroyed a moment ago may still have a socket
    // here, the socket not having heard of it yet: that one is simply not handed back.
    if (GdkDisplay* display = gdk_display_get_default()) {
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        gdk_x11_display_error_trap_push(display);
        for (GtkWidget* socket : s.sockets)
            if (GdkWindow* plug = gtk_socket_get_plug_window(GTK_SOCKET(socket)))
                XReparentWindow(x, GDK_WINDOW_XID(plug), XDefaultRootWindow(x), 0, 0);
        XFlush(x);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    if (s.manager) {
        gdk_window_remove_filter(gtk_widget_get_window(s.manager), &State::on_event, &s);
        // (its window's end gives up the selection)
        gtk_widget_destroy(s.manager);
    }
    if (s.panel) gtk_widget_destroy(s.panel);
    gdk_display_flush(gdk_display_get_default());
}

bool XEmbedTray::up() const { return state_->owned; }

int XEmbedTray::docked() const {
    int n = 0;
    // Docked once the icon's window is in the socket and drawn there.
    for (GtkWidget* socket : state_->sockets) {
        GdkWindow* plug = gtk_socket_get_plug_window(GTK_SOCKET(socket));
        n += plug && gdk_window_is_viewable(plug) && gtk_widget_get_allocated_width(socket) > 1;
    }
    return n;
}

bool XEmbedTray::icon_centre(int& x, int& y) const {
    for (GtkWidget* socket : state_->sockets) {
        GdkWindow* window = gtk_widget_get_window(socket);
        if (!window || !gtk_socket_get_plug_window(GTK_SOCKET(socket))) continue;
        GtkAllocation at;
        gtk_widget_get_allocation(socket, &at);
        int left = 0, top = 0;
        gdk_window_get_origin(window, &left, &top);
        // (a socket without a window of its own is drawn at its allocation in its parent's)
        if (!gtk_widget_get_has_window(socket)) {
            left += at.x;
            top += at.y;
        }
        x = left + at.width / 2;
        y = top + at.height / 2;
        return true;
    }
    return false;
}

bool XEmbedTray::click(int button) const {
    int x = 0, y = 0;
    return icon_centre(x, y) && click_at(x, y, button);
}

bool XEmbedTray::click_at(int x, int y, int button) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* d = GDK_DISPLAY_XDISPLAY(display);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
    XFlush(d);
    return true;
}
