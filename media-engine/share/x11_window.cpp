// The process behind an X11 window, for sharing that application's sound.

#include "oru/media_engine/video/screen_share.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "oru/base/x11_quiet_errors.hpp"

namespace oru::media_engine::video {

std::uint32_t x11_window_process_id(std::uint64_t window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    std::uint32_t pid = 0;
    const Atom property = XInternAtom(display, "_NET_WM_PID", True);
    if (property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // A window id that names no window only gives an error event, which the
        // default handler would turn into an exit: this connection's are dropped.
        base::x11::QuietErrors quiet(display);
        if (XGetWindowProperty(display, static_cast<Window>(window), property, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr && items == 1 && format == 32)
            pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr) XFree(data);
    }
    XCloseDisplay(display);
    return pid;
}

}  // namespace oru::media_engine::video
