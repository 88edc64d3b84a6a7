// The X11 side of the share picker: the details of a source (a screen's size and
// whether it is the primary one, a window's application and whether it is
// minimized), the windows the window capturer leaves out of its list, and
// bringing a minimized window back before it is captured. All of it blocks on the X
// server: callers run it on a blocking worker or the capture thread.

#include "oru/media_engine/video/share.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "oru/base/log.hpp"
#include "oru/base/x11_quiet_errors.hpp"

namespace oru::media_engine::video {
namespace {

// A connection of its own whose errors (a window gone meanwhile) mean "no answer".
class Connection {
public:
    Connection() : display_(XOpenDisplay(nullptr)), quiet_(std::in_place, display_) {}
    ~Connection() {
        quiet_.reset();  // (its errors are all in before it closes)
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    [[nodiscard]] Display* get() const { return display_; }

private:
    Display* display_;
    std::optional<base::x11::QuietErrors> quiet_;
};

// The whole property as 32-bit items (longs, as Xlib returns them).
std::vector<unsigned long> items(Display* d, Window w, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        out.assign(v, v + count);
    }
    if (data != nullptr) XFree(data);
    return out;
}

// A text property as its bytes; none when the window has none.
std::optional<std::string> text(Display* d, Window w, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 65536, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 8)
        out.emplace(reinterpret_cast<const char*>(data), count);
    if (data != nullptr) XFree(data);
    return out;
}

// The older title property in UTF-8, whatever type it is stored as (Latin-1 text,
// compound text or UTF-8); none when the window has none or it cannot be read.
std::optional<std::string> older_title(Display* d, Window w) {
    XTextProperty property{};
    if (XGetWMName(d, w, &property) == 0) return std::nullopt;
    std::optional<std::string> out;
    char** list = nullptr;
    int count = 0;
    if (property.value != nullptr && Xutf8TextPropertyToTextList(d, &property, &list, &count) >= Success &&
        list != nullptr) {
        out.emplace(count > 0 && list[0] != nullptr ? list[0] : "");
        XFreeStringList(list);
    }
    if (property.value != nullptr) XFree(property.value);
    return out;
}

bool has_atom(Display* d, const std::vector<unsigned long>& atoms, const char* name) {
    const Atom a = XInternAtom(d, name, False);
    return std::find(atoms.begin(), atoms.end(), a) != atoms.end();
}

constexpr unsigned long iconic_state = 3;  // WM_STATE's IconicState

// Minimized: the window manager keeps it iconic, or marks it hidden.
bool minimized_on(Display* d, Window w) {
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    const auto state = items(d, w, "WM_STATE", wm_state);
    if (!state.empty() && state[0] == iconic_state) return true;
    return has_atom(d, items(d, w, "_NET_WM_STATE", XA_ATOM), "_NET_WM_STATE_HIDDEN");
}

std::optional<unsigned long> pid_of(Display* d, Window w) {
    const auto pid = items(d, w, "_NET_WM_PID", XA_CARDINAL);
    if (pid.empty() || pid[0] == 0) return std::nullopt;
    return pid[0];
}

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A window's title as it reads now: its UTF-8 title when it has one that is not
// blank, else the older title it is given. A program stops updating the older
// property once its title leaves Latin-1, while its UTF-8 one stays current.
std::string current_title(Display* d, Window w, std::string older) {
    auto name = text(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    if (name && !blank(*name)) return std::move(*name);
    return older;
}

// Whether the window has the property with something in it, of whatever type.
bool has_filled_property(Display* d, Window w, const char* name) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 0, False, AnyPropertyType, &actual,
                                         &format, &count, &after, &data) == Success;
    if (data != nullptr) XFree(data);
    return read && actual != None && after > 0;
}

// A shown window that the window capturer leaves out of its list although it can
// capture it: the capturer lists windows by their older title property, and this one
// names itself only by its UTF-8 title (the older one absent or empty).
bool shown_and_unlisted(Display* d, Window w) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, w, &attributes) == 0 || attributes.map_state != IsViewable) return false;
    return !minimized_on(d, w) && !has_filled_property(d, w, "WM_NAME");
}

// The application behind a window: the class its windows name themselves by, else
// the program's file name without its extension; none when neither can be read.
std::optional<std::string> application_of(Display* d, Window w) {
    if (auto names = text(d, w, "WM_CLASS", XA_STRING)) {
        // "instance\0class\0": the class is the application's own name for itself.
        const auto split = names->find('\0');
        if (split != std::string::npos) {
            std::string cls = names->substr(split + 1);
            if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
            const auto first = cls.find_first_not_of(" \t\r\n");
            if (first != std::string::npos) {
                cls = cls.substr(first, cls.find_last_not_of(" \t\r\n") - first + 1);
                return cls;
            }
        }
    }
    const auto pid = pid_of(d, w);
    if (!pid) return std::nullopt;
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", error);
    if (error || program.empty()) return std::nullopt;
    return program.stem().string();
}

}  // namespace

std::vector<CaptureSource> left_out_share_windows() {
    Connection c;
    Display* d = c.get();
    if (d == nullptr) return {};
    std::vector<CaptureSource> out;
    const auto own = static_cast<unsigned long>(::getpid());
    for (const auto w : items(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, w, &attributes) == 0 || (!minimized_on(d, w) && !shown_and_unlisted(d, w)))
            continue;
        // Windows kept off the task bar (panels, tool windows) are not offered.
        if (has_atom(d, items(d, w, "_NET_WM_STATE", XA_ATOM), "_NET_WM_STATE_SKIP_TASKBAR")) continue;
        if (pid_of(d, w) == own) continue;
        auto title = current_title(d, w, older_title(d, w).value_or(""));
        if (blank(title)) continue;
        out.push_back(CaptureSource{std::move(title), static_cast<std::uint64_t>(w), ShareSourceKind::Window});
    }
    return out;
}

void give_current_titles(std::vector<CaptureSource>& sources) {
    if (std::none_of(sources.begin(), sources.end(),
                     [](const CaptureSource& s) { return s.kind == ShareSourceKind::Window; }))
        return;
    Connection c;
    Display* d = c.get();
    if (d == nullptr) return;
    for (auto& source : sources)
        if (source.kind == ShareSourceKind::Window)
            source.label = current_title(d, static_cast<Window>(source.id), std::move(source.label));
}

bool capturable_unlisted_window(std::uint64_t window) {
    if (window == 0) return false;
    Connection c;
    Display* d = c.get();
    return d != nullptr && shown_and_unlisted(d, static_cast<Window>(window));
}

SourceDetails source_details(ShareSourceKind kind, std::uint64_t id) {
    Connection c;
    Display* d = c.get();
    SourceDetails details;
    if (d == nullptr) return details;
    if (kind == ShareSourceKind::Window) {
        XWindowAttributes attributes{};
        if (id == 0 || XGetWindowAttributes(d, static_cast<Window>(id), &attributes) == 0) return details;
        details.app = application_of(d, static_cast<Window>(id));
        details.minimized = minimized_on(d, static_cast<Window>(id));
        return details;
    }
    // A screen is a RandR monitor by its name's atom; 0 is the one screen without.
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(d, &event_base, &error_base)) {
        if (id != 0) return details;
        details.width = static_cast<std::uint32_t>(DisplayWidth(d, DefaultScreen(d)));
        details.height = static_cast<std::uint32_t>(DisplayHeight(d, DefaultScreen(d)));
        details.primary = true;
        return details;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    // Where the server names no primary monitor, the first one is.
    const bool named =
        std::any_of(monitors, monitors + std::max(count, 0), [](const XRRMonitorInfo& m) { return m.primary != 0; });
    for (int i = 0; i < count; ++i)
        if (static_cast<std::uint64_t>(monitors[i].name) == id) {
            details.width = static_cast<std::uint32_t>(std::max(monitors[i].width, 0));
            details.height = static_cast<std::uint32_t>(std::max(monitors[i].height, 0));
            details.primary = named ? monitors[i].primary != 0 : i == 0;
            break;
        }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return details;
}

std::vector<CaptureArea> capture_areas_of(std::uint64_t screen, const std::vector<std::uint64_t>& windows) {
    Connection c;
    Display* d = c.get();
    if (d == nullptr) return {};
    const Window root = DefaultRootWindow(d);
    // The screen's top-left corner: its RandR monitor's, or the whole screen's.
    int origin_x = 0, origin_y = 0;
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(d, &event_base, &error_base)) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
        for (int i = 0; i < count; ++i)
            if (static_cast<std::uint64_t>(monitors[i].name) == screen) {
                origin_x = monitors[i].x;
                origin_y = monitors[i].y;
            }
        if (monitors != nullptr) XRRFreeMonitors(monitors);
    }
    std::vector<CaptureArea> out;
    for (const auto window : windows) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, static_cast<Window>(window), &a) == 0 || a.map_state != IsViewable) continue;
        int x = 0, y = 0;
        Window child = 0;
        if (XTranslateCoordinates(d, static_cast<Window>(window), root, 0, 0, &x, &y, &child) == 0) continue;
        out.push_back(CaptureArea{x - origin_x, y - origin_y, a.width, a.height});
    }
    return out;
}

bool window_exists(std::uint64_t window) {
    // Asked over XCB, whose errors come back with the reply: called twice a second
    // while a shared window is minimized, it never swaps the process's X error
    // handler, which other threads (and the toolkit) rely on.
    if (window == 0) return false;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return true;  // the server cannot be asked: the window is not taken for gone
    }
    xcb_generic_error_t* error = nullptr;
    auto* reply =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window)), &error);
    const bool exists = reply != nullptr;
    // A failure other than "no such window" says nothing of the window.
    const bool unknown = !reply && !(error && error->error_code == XCB_WINDOW);
    std::free(reply);
    std::free(error);
    xcb_disconnect(c);
    return exists || unknown;
}

bool restore_minimized_window(std::uint64_t window, std::chrono::milliseconds limit) {
    Connection c;
    Display* d = c.get();
    if (d == nullptr || window == 0) return false;
    const auto w = static_cast<Window>(window);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, w, &attributes) == 0 || !minimized_on(d, w)) return false;
    // Asked of the window manager as a pager asks (source 2), and mapped for one
    // that keeps no such list.
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = w;
    ask.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ask.xclient.format = 32;
    ask.xclient.data.l[0] = 2;
    ask.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
    XMapRaised(d, w);
    XFlush(d);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && minimized_on(d, w))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the window manager's answer has no event here
    base::logger("media_engine::video::share")->info("share: restored a minimized window");
    return true;
}

}  // namespace oru::media_engine::video
