/*
 * Talks to the window manager through window properties and client messages. Each free function
 * opens its own connection and closes it before returning. SideBySideMonitors instead holds its
 * connection for its whole life, because the TwoMonitors it creates is built on it.
 */
#include "x_window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "two_monitors.hpp"

namespace {

bool root_lists(Display* d, const char* property, const char* atom) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    // The length counts 32-bit units, so at most 4096 atoms are read; a missing property leaves
    // the count at 0 and gives false.
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, property, False), 0, 4096, False, XA_ATOM, &actual,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const Atom wanted = XInternAtom(d, atom, False);
        // Xlib returns format 32 items as C longs, 8 bytes each on 64-bit Linux, hence unsigned
        // long here.
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
    }
    if (data) XFree(data);
    return found;
}

}  // namespace

bool window_manager_moves_windows() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const bool moves = root_lists(d, "_NET_SUPPORTED", "_NET_MOVERESIZE_WINDOW");
    XCloseDisplay(d);
    return moves;
}

bool managed_by_window_manager(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Atom state = XInternAtom(d, "WM_STATE", False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool managed = XGetWindowProperty(d, window, state, 0, 2, False, state, &actual, &format, &count, &after,
                                            &data) == Success &&
                         data && count > 0 && reinterpret_cast<const unsigned long*>(data)[0] != 0;  // not withdrawn
    if (data) XFree(data);
    XCloseDisplay(d);
    return managed;
}

bool move_as_a_hand_would(unsigned long window, int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "_NET_MOVERESIZE_WINDOW", False);
    e.xclient.format = 32;
    // Static gravity (the window's own corner), x and y given, asked for by the user.
    e.xclient.data.l[0] = StaticGravity | (1 << 8) | (1 << 9) | (2 << 12);
    e.xclient.data.l[1] = x;
    e.xclient.data.l[2] = y;
    // Goes to the root window with the substructure masks, where a window manager listens. True
    // therefore means the request was sent, not that the window has moved.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return true;
}

SideBySideMonitors::SideBySideMonitors(int split) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    display_ = d;
    monitors_ = new TwoMonitors(d, split, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
}

SideBySideMonitors::~SideBySideMonitors() {
    // The monitors go first, while their connection is still open; after a failed open both
    // pointers are null and nothing happens.
    delete static_cast<TwoMonitors*>(monitors_);
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool SideBySideMonitors::made() const { return monitors_ && static_cast<TwoMonitors*>(monitors_)->made; }
