#include "oru/base/thread_name.hpp"
#include "oru/desktop/idle.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "oru/base/log.hpp"

namespace oru::desktop {

void idle_pass(const IdleTimeSource& source, const std::function<void(bool)>& set_idle) {
    if (auto since = source()) set_idle(*since >= idle_after);
}

void idle_loop(const IdleTimeSource& source, const std::function<void(bool)>& set_idle, IdleTimings timings,
               std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        idle_pass(source, set_idle);
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, timings.period, [] { return false; });
    }
}

std::jthread start_idle_watcher(IdleTimeSource source, std::function<void(bool)> set_idle, IdleTimings timings) {
    try {
        return std::jthread(
            [source = std::move(source), set_idle = std::move(set_idle), timings](std::stop_token stop) {
                oru::base::name_this_thread("oru-idle");
                idle_loop(source, set_idle, timings, stop);
            });
    } catch (const std::system_error& e) {
        base::logger("oru_desktop::idle")->warn("idle monitor unavailable: {}", e.what());
        return {};
    }
}

bool user_sees_main_window(const std::optional<MainWindowView>& main) {
    if (!main) return false;
    return main->visible.value_or(false) && main->focused.value_or(false) && !main->minimized.value_or(false);
}

}  // namespace oru::desktop
