#pragma once
// X errors on connections of this program's own that ask about other programs'
// windows, which may go away between two questions: their errors mean "no answer".
//
// A process has one X error handler, which the toolkit sets for its display. Swapping
// it around each question raced between threads: one thread could put its ignoring
// handler back for good over the toolkit's, or restore the toolkit's while another
// thread's question failed (the toolkit passes an error on a display it does not know
// to Xlib's default handler, which ends the process). Instead one handler is set
// once, and a connection is quiet while a `QuietErrors` of it lives: its errors are
// dropped, every other connection's go to the handler that was in place before.
//
// Header only: included where Xlib is used, by modules that link it.

#include <X11/Xlib.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace oru::base::x11 {

namespace detail {

struct QuietConnections {
    std::mutex mutex;
    std::multiset<Display*> quiet;
    // Our handler is in place before the one it replaced is known here: an error
    // arriving in between waits for it rather than being dropped.
    std::condition_variable known_changed;
    bool known = false;
    XErrorHandler before = nullptr;
};

inline QuietConnections& quiet_connections() {
    static QuietConnections connections;
    return connections;
}

inline int route_error(Display* display, XErrorEvent* error) {
    XErrorHandler before = nullptr;
    {
        auto& q = quiet_connections();
        std::unique_lock lock(q.mutex);
        if (q.quiet.contains(display)) return 0;
        q.known_changed.wait(lock, [&] { return q.known; });
        before = q.before;
    }
    return before ? before(display, error) : 0;
}

}  // namespace detail

class QuietErrors {
public:
    explicit QuietErrors(Display* display) : display_(display) {
        if (display_ == nullptr) return;
        static std::once_flag set;
        std::call_once(set, [] {
            // (Xlib's own lock is taken here: never under ours.)
            XErrorHandler before = XSetErrorHandler(&detail::route_error);
            auto& q = detail::quiet_connections();
            {
                std::lock_guard lock(q.mutex);
                q.before = before;
                q.known = true;
            }
            q.known_changed.notify_all();
        });
        auto& q = detail::quiet_connections();
        std::lock_guard lock(q.mutex);
        q.quiet.insert(display_);
    }
    // The errors of every request made meanwhile arrive before the connection is
    // quiet no more.
    ~QuietErrors() {
        if (display_ == nullptr) return;
        XSync(display_, False);
        auto& q = detail::quiet_connections();
        std::lock_guard lock(q.mutex);
        if (auto it = q.quiet.find(display_); it != q.quiet.end()) q.quiet.erase(it);
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    Display* display_;
};

}  // namespace oru::base::x11
