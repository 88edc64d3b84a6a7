/*
 * Reads the pixels of another process's window and sends it mouse and key input, all over one X
 * connection. A caller first gets a window's id from window_of and passes it to the other calls;
 * those that need the window's size ask for it afresh each time, as it may have changed or the
 * window may be gone. Pixels come through grab, input goes through the XTest extension. Keys land
 * in whatever window has the focus, so focus has to be set before typing. A window that cannot be
 * read gives 0 or no action, not an error.
 */
#include "shell_screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace shell_screen {
namespace {

class XScreen final : public Screen {
public:
    // Takes over the connection, which the destructor closes. The error handler is set for the
    // whole process, not for this display alone; without it Xlib's default one would end the
    // program on the first failed request.
    explicit XScreen(Display* d) : display_(d) {
        // Windows come and go while they are looked at (a process starting or
        // ending): a request on one that is gone fails, and only that request.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        away_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        // X refuses the focus to a window that is not viewable, so this one has to be mapped
        // before focus(0) can use it.
        XMapWindow(display_, away_);
        XSync(display_, False);
    }
    ~XScreen() override {
        XDestroyWindow(display_, away_);
        XCloseDisplay(display_);
    }

    unsigned long window_of(int pid) override {
        // True asks only for an atom that already exists: if nobody has made it, no window can
        // carry the property.
        const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", True);
        if (wm_pid == 0) return 0;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) return 0;
        // Starts from no window and an area of 0; of two equally large windows the one met first
        // stays.
        unsigned long best = 0;
        long best_area = 0;
        for (unsigned i = 0; i < n; ++i) {
            // A window manager reparents the window: look one level down too.
            std::vector<Window> look{children[i]};
            Window r2 = 0, p2 = 0, *inner = nullptr;
            unsigned m = 0;
            // On failure, as when the child has just gone, only the child itself is looked at.
            if (XQueryTree(display_, children[i], &r2, &p2, &inner, &m)) {
                look.insert(look.end(), inner, inner + m);
                if (inner) XFree(inner);
            }
            for (Window w : look) {
                // A window without a readable process id gives -1 and so matches no real process.
                if (property_pid(w, wm_pid) != pid) continue;
                XWindowAttributes a{};
                if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) continue;
                // A 200 by 100 dialog (20000) loses to a main window of 1280 by 800 (1024000).
                const long area = long(a.width) * a.height;
                if (area > best_area) best = w, best_area = area;
            }
        }
        // Xlib allocated the list, and the loop above reads it to its last turn, so it is freed
        // only here.
        if (children) XFree(children);
        return best;
    }

    int colours(unsigned long window, Area area) override {
        XImage* image = grab(window, area);
        if (!image) return 0;
        // Only the low 24 bits of a pixel go in, so that values differing just in the bits above
        // them count as one colour.
        std::set<unsigned long> seen;
        // Every third pixel: fine enough to meet a line of text.
        for (int y = 0; y < image->height && seen.size() < 64; y += 3)
            for (int x = 0; x < image->width && seen.size() < 64; x += 3)
                seen.insert(XGetPixel(image, x, y) & 0xffffff);
        XDestroyImage(image);
        return int(seen.size());
    }

    // The image's size is not hashed, so digests are comparable only for the same area of a window
    // of unchanged size.
    unsigned long long digest(unsigned long window, Area area) override {
        XImage* image = grab(window, area);
        if (!image) return 0;
        // FNV-1a over every other pixel: a line of text moved by a row changes it.
        unsigned long long hash = 1469598103934665603ull;
        for (int y = 0; y < image->height; y += 2)
            for (int x = 0; x < image->width; x += 2)
                hash = (hash ^ (XGetPixel(image, x, y) & 0xffffff)) * 1099511628211ull;
        XDestroyImage(image);
        // 0 is kept for "cannot be read", so a hash that happens to be 0 is given as 1.
        return hash == 0 ? 1 : hash;
    }

    void focus(unsigned long window) override {
        XSetInputFocus(display_, window ? window : away_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }

    void click(unsigned long window, double x, double y) override {
        XWindowAttributes a{};
        if (!window || !XGetWindowAttributes(display_, window, &a)) return;
        XRaiseWindow(display_, window);
        // The position is relative to the window: (0.5, 0.9) of 1000 by 800 is the pixel (500,
        // 720). The button events carry no position of their own and act where the pointer is, so
        // the move comes first.
        XWarpPointer(display_, 0, window, 0, 0, 0, 0, int(a.width * x), int(a.height * y));
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }

    void scroll(unsigned long window, double x, double y, int clicks) override {
        XWindowAttributes a{};
        if (!window || !XGetWindowAttributes(display_, window, &a)) return;
        XRaiseWindow(display_, window);
        XWarpPointer(display_, 0, window, 0, 0, 0, 0, int(a.width * x), int(a.height * y));
        // X reports the wheel as buttons, 4 for a notch up and 5 for one down: -3 clicks press
        // button 4 three times.
        const unsigned button = clicks < 0 ? 4 : 5;
        for (int i = 0; i < std::abs(clicks); ++i) {
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
            // Sent notch by notch; otherwise the events could wait in Xlib's buffer through the
            // pauses and arrive together.
            XSync(display_, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }

    void control(const char* key) override {
        const KeyCode ctrl = XKeysymToKeycode(display_, XStringToKeysym("Control_L"));
        XTestFakeKeyEvent(display_, ctrl, True, CurrentTime);
        press(XStringToKeysym(key));
        // Released only after the key has gone down and up; left held, Control would alter every
        // key typed later.
        XTestFakeKeyEvent(display_, ctrl, False, CurrentTime);
        XSync(display_, False);
    }

    void type_line(const std::string& text) override {
        type(text);
        press(XStringToKeysym("Return"));
    }

    void type_text(const std::string& text, const char* key_after) override {
        type(text);
        if (key_after) press(XStringToKeysym(key_after));
    }

private:
    // The area of a window on screen, fetched whole (less than a round trip per point);
    // none while the window is not shown.
    XImage* grab(unsigned long window, Area area) {
        XWindowAttributes a{};
        if (!window || !XGetWindowAttributes(display_, window, &a) || a.map_state != IsViewable) return nullptr;
        // Fractions become whole pixels, at least one each way since X refuses an empty image:
        // left 0.25 and right 0.75 of a width of 1000 give x0 = 250 and w = 500.
        const int x0 = int(a.width * area.left), y0 = int(a.height * area.top);
        const int w = std::max(1, int(a.width * (area.right - area.left)));
        const int h = std::max(1, int(a.height * (area.bottom - area.top)));
        // Null when the request fails; otherwise the caller has to release the image with
        // XDestroyImage.
        return XGetImage(display_, window, x0, y0, w, h, AllPlanes, ZPixmap);
    }

    void type(const std::string& text) {
        for (char c : text) {
            const char name[2] = {c, 0};
            // A letter or digit is its own X key name, but the space has to be spelt out.
            press(c == ' ' ? XStringToKeysym("space") : XStringToKeysym(name));
        }
    }

    long property_pid(Window w, Atom wm_pid) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        // Asks for a single 32-bit item. Xlib hands items of format 32 over as C longs, even where
        // a long has 64 bits, hence the cast to unsigned long.
        if (XGetWindowProperty(display_, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
                Success &&
            data && items == 1 && format == 32)
            pid = long(*reinterpret_cast<unsigned long*>(data));
        // Xlib may return data even when the type or count did not fit, so it is freed whatever
        // the test said.
        if (data) XFree(data);
        return pid;
    }

    void press(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        // A symbol that no key of the current keyboard map gives has code 0; nothing is sent for
        // it.
        if (!code) return;
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }

    Display* display_;
    // Takes the focus in focus(0); it lives as long as the connection.
    Window away_ = 0;
};

}  // namespace

std::unique_ptr<Screen> Screen::open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    return std::make_unique<XScreen>(d);
}

}  // namespace shell_screen
