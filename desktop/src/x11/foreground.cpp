#include "oru/desktop/x11/foreground.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "oru/base/log.hpp"
#include "oru/base/thread_name.hpp"
#include "oru/base/x11_quiet_errors.hpp"

namespace oru::desktop::x11 {
namespace {

// The whole property as 32-bit items (longs, as Xlib returns them).
std::vector<unsigned long> property(Display* d, Window w, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
}

bool has_atom(Display* d, const std::vector<unsigned long>& atoms, const char* name) {
    const Atom a = XInternAtom(d, name, False);
    return std::find(atoms.begin(), atoms.end(), a) != atoms.end();
}

// The work area the window manager announces; the whole screen when it names none.
OverlayRect work_area_on(Display* d) {
    const auto work = property(d, DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL);
    if (work.size() >= 4)
        return OverlayRect{static_cast<std::int32_t>(work[0]), static_cast<std::int32_t>(work[1]),
                           static_cast<std::int32_t>(work[0] + work[2]), static_cast<std::int32_t>(work[1] + work[3])};
    return OverlayRect{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

std::int64_t overlap(const OverlayRect& a, const OverlayRect& b) {
    const std::int64_t w = std::int64_t(std::min(a.right, b.right)) - std::max(a.left, b.left);
    const std::int64_t h = std::int64_t(std::min(a.bottom, b.bottom)) - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

// The monitor a window lies on most (the nearest one when it lies on none), from the
// server's monitor list; the whole screen where the server lists none.
OverlayRect monitor_of(Display* d, const OverlayRect& window) {
    const OverlayRect screen{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &event, &error) || !XRRQueryVersion(d, &major, &minor) || major * 100 + minor < 105)
        return screen;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    if (!monitors) return screen;
    std::optional<OverlayRect> best;
    std::int64_t best_overlap = -1;
    double best_distance = 0;
    const double cx = (double(window.left) + window.right) / 2, cy = (double(window.top) + window.bottom) / 2;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        const OverlayRect r{m.x, m.y, m.x + m.width, m.y + m.height};
        if (r.width() <= 0 || r.height() <= 0) continue;
        const std::int64_t o = overlap(window, r);
        const double dx = std::max({double(r.left) - cx, 0.0, cx - r.right});
        const double dy = std::max({double(r.top) - cy, 0.0, cy - r.bottom});
        const double distance = dx * dx + dy * dy;
        if (o > best_overlap || (o == best_overlap && distance < best_distance)) {
            best = r;
            best_overlap = o;
            best_distance = distance;
        }
    }
    XRRFreeMonitors(monitors);
    return best.value_or(screen);
}

// The monitor around a window and the part of it the window manager leaves to
// windows (its one work area cut to that monitor).
std::pair<OverlayRect, OverlayRect> monitor_and_work_of(Display* d, const OverlayRect& window) {
    const OverlayRect monitor = monitor_of(d, window);
    const OverlayRect work = work_area_on(d);
    const OverlayRect cut{std::max(monitor.left, work.left), std::max(monitor.top, work.top),
                          std::min(monitor.right, work.right), std::min(monitor.bottom, work.bottom)};
    return {monitor, cut.width() > 0 && cut.height() > 0 ? cut : monitor};
}

std::optional<ForegroundInfo> info_on(Display* d) {
    const Window root = DefaultRootWindow(d);
    const auto active = property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    const Window w = active[0];
    // The window may go away between the questions: its errors mean "no answer".
    XWindowAttributes attrs{};
    bool readable = false;
    int x = 0, y = 0;
    std::vector<unsigned long> state, types, pid;
    {
        base::x11::QuietErrors quiet(d);
        readable = XGetWindowAttributes(d, w, &attrs) != 0;
        Window child = None;
        if (readable) XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
        state = property(d, w, "_NET_WM_STATE", XA_ATOM);
        types = property(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        pid = property(d, w, "_NET_WM_PID", XA_CARDINAL);
    }
    if (!readable) return std::nullopt;
    // A minimised window the window manager still names as active is still the
    // application in front (the user has not turned to another one): the overlay
    // follows it to its monitor, where it lay, but never counts it as full screen.
    const bool minimised = has_atom(d, state, "_NET_WM_STATE_HIDDEN");

    ForegroundInfo info;
    const OverlayRect rect{x, y, x + attrs.width, y + attrs.height};
    const auto [monitor, work] = monitor_and_work_of(d, rect);
    info.monitor.work = work;
    info.monitor.scale = 1.0;
    info.window = w;
    info.minimised = minimised;
    info.own_process = !pid.empty() && pid[0] == static_cast<unsigned long>(::getpid());
    info.shell_window =
        has_atom(d, types, "_NET_WM_WINDOW_TYPE_DESKTOP") || has_atom(d, types, "_NET_WM_WINDOW_TYPE_DOCK");
    // Full screen: the whole monitor it is on, not just its work area.
    const bool covers = rect.left <= monitor.left && rect.top <= monitor.top && rect.right >= monitor.right &&
                        rect.bottom >= monitor.bottom;
    info.full_screen = !minimised && (has_atom(d, state, "_NET_WM_STATE_FULLSCREEN") || covers);
    return info;
}

std::optional<std::pair<OverlayRect, MonitorArea>> place_on(Display* d, std::uint64_t window, double scale) {
    if (window == 0) return std::nullopt;
    XWindowAttributes attrs{};
    int x = 0, y = 0;
    bool placed = false;
    {
        base::x11::QuietErrors quiet(d);
        const bool readable = XGetWindowAttributes(d, static_cast<Window>(window), &attrs) != 0;
        Window child = None;
        placed = readable &&
                 XTranslateCoordinates(d, static_cast<Window>(window), DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
    }
    if (!placed) return std::nullopt;
    const OverlayRect rect{x, y, x + attrs.width, y + attrs.height};
    return std::pair{rect, MonitorArea{monitor_and_work_of(d, rect).second, scale}};
}

// Held connections whose loss is theirs alone. A process has one handler for a lost
// connection, which the toolkit sets to end the program whatever connection it was;
// one handler is set once that passes every other connection's loss on to it.
struct HeldConnections {
    std::mutex mutex;
    std::set<Display*> held;
    XIOErrorHandler before = nullptr;
};

HeldConnections& held_connections() {
    static HeldConnections connections;
    return connections;
}

int route_lost_connection(Display* d) {
    XIOErrorHandler before = nullptr;
    {
        auto& h = held_connections();
        std::lock_guard lock(h.mutex);
        if (h.held.contains(d)) return 0;  // its own handler below marks it lost
        before = h.before;
    }
    if (before) return before(d);
    std::_Exit(1);  // what Xlib itself does without a handler
}

}  // namespace

// (The list of held connections is made first, so that it outlasts a question
// object kept until the program ends.)
WindowQuestions::WindowQuestions() { (void)held_connections(); }

WindowQuestions::~WindowQuestions() { close(); }

void WindowQuestions::close() {
    auto* d = static_cast<Display*>(std::exchange(display_, nullptr));
    lost_ = false;
    if (!d) return;
    // (A lost connection makes no more requests: closing it only frees it.)
    XCloseDisplay(d);
    auto& h = held_connections();
    std::lock_guard lock(h.mutex);
    h.held.erase(d);
}

void* WindowQuestions::connection() {
    auto* d = static_cast<Display*>(display_);
    if (d && !lost_) return d;
    close();
    d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    static std::once_flag routed;
    std::call_once(routed, [] {
        // (Xlib's own lock is taken here: never under ours.)
        XIOErrorHandler before = XSetIOErrorHandler(&route_lost_connection);
        auto& h = held_connections();
        std::lock_guard lock(h.mutex);
        h.before = before;
    });
    {
        auto& h = held_connections();
        std::lock_guard lock(h.mutex);
        h.held.insert(d);
    }
    XSetIOErrorExitHandler(
        d, [](Display*, void* self) { static_cast<WindowQuestions*>(self)->lost_ = true; }, this);
    display_ = d;
    return d;
}

std::optional<ForegroundInfo> WindowQuestions::foreground() {
    auto* d = static_cast<Display*>(connection());
    if (!d) return std::nullopt;
    auto info = info_on(d);
    if (lost_) return std::nullopt;  // what was read as it went is no answer
    return info;
}

std::optional<std::pair<OverlayRect, MonitorArea>> WindowQuestions::window_place(std::uint64_t window, double scale) {
    if (window == 0) return std::nullopt;
    auto* d = static_cast<Display*>(connection());
    if (!d) return std::nullopt;
    auto out = place_on(d, window, scale);
    if (lost_) return std::nullopt;
    return out;
}

std::optional<MonitorArea> WindowQuestions::work_area_around(const OverlayRect& rect, double scale) {
    auto* d = static_cast<Display*>(connection());
    if (!d) return std::nullopt;
    MonitorArea out{monitor_and_work_of(d, rect).second, scale};
    if (lost_) return std::nullopt;
    return out;
}

std::unique_ptr<ForegroundWatcher> ForegroundWatcher::start(std::function<void()> changed,
                                                            std::chrono::milliseconds settle) {
    const auto log = base::logger("oru_desktop::overlay::windows");
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        log->warn("overlay: the foreground hook could not be installed");
        return nullptr;
    }
    // Listen before returning: a window brought to the front right after `start`,
    // before the thread first runs, is then still seen as a change.
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
    XSync(d, False);
    std::unique_ptr<ForegroundWatcher> w(new ForegroundWatcher());
    if (::pipe2(w->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        log->warn("overlay: the foreground hook could not be installed");
        XCloseDisplay(d);
        return nullptr;
    }
    try {
        w->thread_ = std::thread([self = w.get(), d, changed = std::move(changed), settle] {
            base::name_this_thread("oru-overlay-watch");
            self->run(d, changed, settle);
            XCloseDisplay(d);
        });
    } catch (const std::system_error& e) {
        // The overlay then stays where it is instead of following the window in front.
        log->warn("overlay: the watcher thread failed: {}", e.what());
        XCloseDisplay(d);
        return nullptr;
    }
    return w;
}

ForegroundWatcher::~ForegroundWatcher() {
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void ForegroundWatcher::run(void* display, std::function<void()> changed, std::chrono::milliseconds settle) {
    auto* d = static_cast<Display*>(display);
    const Window root = DefaultRootWindow(d);
    const Atom active_atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const Atom state_atom = XInternAtom(d, "_NET_WM_STATE", False);
    XSelectInput(d, root, PropertyChangeMask);
    Window watched = None;
    // Follows the window in front: its moves, sizes and state changes.
    auto watch_active = [&] {
        base::x11::QuietErrors quiet(d);
        if (watched != None) XSelectInput(d, watched, NoEventMask);
        const auto active = property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        watched = active.empty() ? None : active[0];
        if (watched != None) XSelectInput(d, watched, StructureNotifyMask | PropertyChangeMask);
    };
    watch_active();
    XFlush(d);
    // A new window in front, or one minimised or brought back, is placed at once and
    // again `settle` after the last of a burst (the window manager may still be busy
    // with it); a move or resize of the window in front is placed at once only, so a
    // stream of them costs one placement each and nothing after.
    std::optional<std::chrono::steady_clock::time_point> again;
    while (!stop_) {
        int timeout = -1;
        if (again) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*again - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (XPending(d) == 0) ::poll(fds, 2, timeout);
        if (stop_) break;
        bool switched = false, moved = false;
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == PropertyNotify && e.xproperty.window == root && e.xproperty.atom == active_atom) {
                watch_active();
                switched = true;
            } else if (watched == None || e.xany.window != watched) {
                continue;
            } else if ((e.type == PropertyNotify && e.xproperty.atom == state_atom) || e.type == UnmapNotify ||
                       e.type == MapNotify) {
                switched = true;  // minimised, brought back, full screen or not
            } else if (e.type == ConfigureNotify && e.xconfigure.window == watched) {
                moved = true;
            }
            // Any other property (a new title) leaves its place as it was.
        }
        bool place = switched || moved;
        if (switched) {
            again = std::chrono::steady_clock::now() + settle;
        } else if (again && std::chrono::steady_clock::now() >= *again) {
            again.reset();
            place = true;
        }
        if (place) changed();
    }
    if (watched != None) {
        base::x11::QuietErrors quiet(d);
        XSelectInput(d, watched, NoEventMask);
    }
}

}  // namespace oru::desktop::x11
