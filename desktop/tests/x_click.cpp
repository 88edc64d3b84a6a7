/*
 * Fakes pointer input through XTest on a connection opened and closed within each call, so the
 * calls share no state.
 */
#include "x_click.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

bool click_at(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    // Screen -1 means the screen the pointer is already on.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    XCloseDisplay(d);
    return true;
}

bool move_pointer_to(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
    XCloseDisplay(d);
    return true;
}
