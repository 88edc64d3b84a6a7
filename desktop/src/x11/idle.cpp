/*
 * Reads the time since the last user input from the X screen saver extension, over a display
 * connection that each object owns until its destructor closes it.
 */
#include "oru/desktop/x11/idle.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace oru::desktop::x11 {

std::shared_ptr<IdleTime> IdleTime::open() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    int event = 0, error = 0;
    if (!XScreenSaverQueryExtension(display, &event, &error)) {
        // No object exists yet to close the connection, so this path must.
        XCloseDisplay(display);
        return nullptr;
    }
    return std::shared_ptr<IdleTime>(new IdleTime(display));
}

IdleTime::~IdleTime() { XCloseDisplay(static_cast<Display*>(display_)); }

std::optional<std::chrono::milliseconds> IdleTime::since_last_input() {
    auto* display = static_cast<Display*>(display_);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    std::optional<std::chrono::milliseconds> result;
    // A failed query leaves the result empty; idle counts milliseconds.
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
        result = std::chrono::milliseconds(info->idle);
    XFree(info);
    return result;
}

}  // namespace oru::desktop::x11
