#pragma once
// What the global input does with the stream viewer windows: F11 and Escape for
// the viewer in front, a double click in a viewer toggling its full screen, the
// wheel changing its stream's volume, a right click opening its menu; and putting a
// viewer's plain title back a moment after the last volume change showed the
// volume in it. The viewer windows themselves belong to the video pipeline, which
// provides them through `ViewerInputWindows`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oru::desktop {

// A viewer window as the desktop names it (an X11 window id).
using NativeWindow = std::uint64_t;

// The viewer windows, as the input hooks see them. Callable from the input
// dispatcher thread.
class ViewerInputWindows {
public:
    virtual ~ViewerInputWindows() = default;
    // The native handles of the open viewer windows; empty when none is open.
    [[nodiscard]] virtual std::vector<NativeWindow> handles() = 0;
    // The viewer window that is the foreground window, if any.
    [[nodiscard]] virtual std::optional<NativeWindow> foreground_viewer() = 0;
    // Which of `handles` the screen point hits (the window under the point or its
    // top-level window), and whether the point lies in that window's client area.
    struct Hit {
        NativeWindow window = 0;
        bool inside = false;
    };
    [[nodiscard]] virtual std::optional<Hit> at_point(std::span<const NativeWindow> handles, std::int32_t x,
                                                      std::int32_t y) = 0;
    // The desktop's double-click time, read at each click.
    [[nodiscard]] virtual std::chrono::milliseconds double_click_time() = 0;
    virtual void toggle_fullscreen(NativeWindow window) = 0;
    // Leaves full screen; nothing when the window is not in full screen.
    virtual void leave_fullscreen(NativeWindow window) = 0;
    // Changes the viewer's stream volume by a number of wheel notches.
    virtual void wheel_volume(NativeWindow window, float notches) = 0;
    virtual void open_menu(NativeWindow window) = 0;
};

// The last left click inside a viewer, for telling a double click.
struct LastClick {
    std::chrono::steady_clock::time_point at;
    NativeWindow window = 0;
    std::int32_t x = 0, y = 0;
};

// Whether a click at `at` on (x, y) in `window` makes a double click with `last`:
// the same window, within the double-click time, at most 4 pixels away both ways.
[[nodiscard]] bool is_double_click(const std::optional<LastClick>& last, NativeWindow window, std::int32_t x,
                                   std::int32_t y, std::chrono::steady_clock::time_point at,
                                   std::chrono::milliseconds double_click_time);

// Wheel notches of a wheel delta (120 a notch; fine-grained wheels give fractions).
[[nodiscard]] float wheel_notches(std::int16_t delta);

// The title state of one viewer window, shared with its title restore threads.
struct ViewerTitle {
    std::string title;                      // the title the window opened with; never changes
    std::atomic<std::uint64_t> changes{0};  // volume changes so far
};

// How long the volume stays in a viewer's title after the last change.
inline constexpr std::chrono::milliseconds viewer_title_hold{1500};

// The body of the thread "oru-viewer-title": sleeps `hold`, then, when no newer
// volume change came meanwhile (`changes` still equals `count`), sets the plain
// title through `set_title`. The outcome of setting it is not looked at.
void restore_viewer_title(const std::function<void(const std::string&)>& set_title,
                          const std::shared_ptr<ViewerTitle>& title, std::uint64_t count,
                          std::chrono::milliseconds hold = viewer_title_hold);
// Starts that thread (joined at exit); false when it could not be started (nothing is
// reported; the next change's thread restores the title).
bool start_viewer_title_restore(std::function<void(const std::string&)> set_title, std::shared_ptr<ViewerTitle> title,
                                std::uint64_t count, std::chrono::milliseconds hold = viewer_title_hold);

}  // namespace oru::desktop
