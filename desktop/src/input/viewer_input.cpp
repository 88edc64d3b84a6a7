/*
 * Holds the viewer windows' click and wheel arithmetic and the delayed return of a temporary
 * title. The title's change counter decides which of several waiting threads may put it back.
 */
#include "oru/desktop/input/viewer_input.hpp"

#include <pthread.h>

#include <cstdlib>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "oru/base/background_threads.hpp"

namespace oru::desktop {

bool is_double_click(const std::optional<LastClick>& last, NativeWindow window, std::int32_t x, std::int32_t y,
                     std::chrono::steady_clock::time_point at, std::chrono::milliseconds double_click_time) {
    if (!last || last->window != window) return false;
    if (at - last->at > double_click_time) return false;
    // The limits are inclusive: from x 100, a click at 104 counts and one at 105 does not.
    // Widening to 64 bits keeps the subtraction from overflowing for far-apart coordinates.
    return std::abs(std::int64_t{x} - last->x) <= 4 && std::abs(std::int64_t{y} - last->y) <= 4;
}

// One wheel notch is 120 units, so -240 gives -2.0 and a fine step of 60 gives 0.5.
float wheel_notches(std::int16_t delta) { return static_cast<float>(delta) / 120.0f; }

void restore_viewer_title(const std::function<void(const std::string&)>& set_title,
                          const std::shared_ptr<ViewerTitle>& title, std::uint64_t count,
                          std::chrono::milliseconds hold) {
    std::this_thread::sleep_for(hold);
    // A newer change came meanwhile: its own thread puts the title back later.
    if (title->changes.load() != count) return;
    if (set_title) set_title(title->title);
}

bool start_viewer_title_restore(std::function<void(const std::string&)> set_title, std::shared_ptr<ViewerTitle> title,
                                std::uint64_t count, std::chrono::milliseconds hold) {
    return base::start_background_thread(
        "oru-viewer-title",
        [set_title = std::move(set_title), title = std::move(title), count, hold](std::stop_token stop) {
            // The wait ends early when the program exits; the title stays then.
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            // The predicate is never true, so a timeout also returns false; the separate stop
            // check tells an exit from a finished wait.
            if (wake.wait_for(lock, stop, hold, [] { return false; }) || stop.stop_requested()) return;
            // The hold has already passed above, so zero is given and only the counter check
            // remains.
            restore_viewer_title(set_title, title, count, std::chrono::milliseconds(0));
        });
}

}  // namespace oru::desktop
