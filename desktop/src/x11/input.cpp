#include "oru/desktop/x11/input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "oru/base/log.hpp"

namespace oru::desktop::x11 {

void run_input_hook(std::shared_ptr<InputChannel> channel, std::stop_token stop) {
    auto log = base::logger("oru_desktop::input::windows");
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        log->error("push-to-talk: keyboard hook could not be installed");
        return;
    }
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        log->error("push-to-talk: keyboard hook could not be installed");
        XCloseDisplay(display);
        return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);

    const int fd = ConnectionNumber(display);
    // A stop request wakes the wait; without the event counter the wait looks for one
    // now and then.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        // (ends before the counter closes: no stop request writes to it after)
        std::stop_callback on_stop(stop, [wake] {
            const std::uint64_t one = 1;
            if (wake >= 0) (void)!::write(wake, &one, sizeof one);
        });
        while (!stop.stop_requested()) {
            if (XPending(display) == 0) {
                pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
                if (poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 200) < 0) {
                    // A signal for another part of the program lands on any of its threads.
                    if (errno == EINTR) continue;
                    log->error("push-to-talk: keyboard hook stopped: {}", std::strerror(errno));
                    break;
                }
                if (XPending(display) == 0) continue;
            }
            XEvent ev;
            XNextEvent(display, &ev);
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            switch (cookie->evtype) {
                case XI_RawKeyPress:
                case XI_RawKeyRelease:
                    channel->send(key_event_from_x_keycode(static_cast<std::uint32_t>(raw->detail),
                                                           cookie->evtype == XI_RawKeyPress));
                    break;
                case XI_RawButtonPress:
                case XI_RawButtonRelease: {
                    const bool press = cookie->evtype == XI_RawButtonPress;
                    // Buttons 8 and 9 are the two extra buttons (back, forward).
                    if (raw->detail == 8 || raw->detail == 9) {
                        channel->send(ExtraButtonEvent{raw->detail == 9, press});
                        break;
                    }
                    // The viewer gestures: a left press, a right release, a wheel notch
                    // (button 4 away from the user, 5 towards). Raw events carry no
                    // position, so the pointer's is asked; nothing else waits on this.
                    const bool left = press && raw->detail == 1, right = !press && raw->detail == 3;
                    const bool wheel = press && (raw->detail == 4 || raw->detail == 5);
                    if (!left && !right && !wheel) break;
                    Window root_return = 0, child = 0;
                    int x = 0, y = 0, wx = 0, wy = 0;
                    unsigned int buttons = 0;
                    if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &x, &y, &wx, &wy,
                                       &buttons))
                        break;
                    if (left)
                        channel->send(LeftDownEvent{x, y});
                    else if (right)
                        channel->send(RightUpEvent{x, y});
                    else
                        channel->send(WheelEvent{static_cast<std::int16_t>(raw->detail == 4 ? 120 : -120), x, y});
                    break;
                }
                default: break;
            }
            XFreeEventData(display, cookie);
        }
    }
    if (wake >= 0) ::close(wake);
    XCloseDisplay(display);
}

}  // namespace oru::desktop::x11
