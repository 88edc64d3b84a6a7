#pragma once
// The window in front on X11, as the window manager announces it
// (_NET_ACTIVE_WINDOW, _NET_WM_STATE), and a watcher thread that reports every
// change of it, or of its place and state, for the overlay to follow.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "oru/desktop/overlay.hpp"

namespace oru::desktop::x11 {

// One connection held for repeated questions about windows (the in-view check asks
// several times a second while it is wanted, the overlay at every move of the window
// in front): opened at the first question and again only after it was closed or the
// server dropped it, whose loss ends no more than that connection. One thread at a
// time.
class WindowQuestions {
public:
    WindowQuestions();
    ~WindowQuestions();
    WindowQuestions(const WindowQuestions&) = delete;
    WindowQuestions& operator=(const WindowQuestions&) = delete;

    // The window in front: none without a display, a window manager that names one,
    // or when it cannot be read.
    [[nodiscard]] std::optional<ForegroundInfo> foreground();
    // A window's rectangle on the screen and the work area around it, in physical
    // pixels; none when the window cannot be read.
    [[nodiscard]] std::optional<std::pair<OverlayRect, MonitorArea>> window_place(std::uint64_t window, double scale);
    // The work area around a rectangle on the screen (of the monitor it lies on most), in
    // physical pixels; none without a display.
    [[nodiscard]] std::optional<MonitorArea> work_area_around(const OverlayRect& rect, double scale);
    // Closes the held connection, if any; the next question opens one again.
    void close();
    // The X connection (a Display*) the next question goes on: the held one, or a new
    // one when there is none or it was lost; none without a display.
    [[nodiscard]] void* connection();

private:
    void* display_ = nullptr;
    bool lost_ = false;
};

class ForegroundWatcher {
public:
    // Starts the thread "oru-overlay-watch" on its own display connection. A new
    // window in front, or one minimised or brought back, calls `changed` at once and
    // once more `settle` after the last of a burst; a move or resize of the window in
    // front calls it at once only; its other changes (a new title) not at all.
    // None without a display.
    static std::unique_ptr<ForegroundWatcher> start(std::function<void()> changed,
                                                    std::chrono::milliseconds settle = std::chrono::milliseconds(250));
    // Stops the thread and waits for it.
    ~ForegroundWatcher();
    ForegroundWatcher(const ForegroundWatcher&) = delete;
    ForegroundWatcher& operator=(const ForegroundWatcher&) = delete;

private:
    ForegroundWatcher() = default;
    void run(void* display, std::function<void()> changed, std::chrono::milliseconds settle);

    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace oru::desktop::x11
