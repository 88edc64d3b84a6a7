#pragma once
// Whether the user is at the machine: the idle watcher tells the client when nobody
// has touched keyboard or mouse for ten minutes, and the notification gate holds
// desktop notifications back while the user looks at the main window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <optional>
#include <stop_token>

namespace oru::desktop {

inline constexpr std::chrono::milliseconds idle_after{600000};

struct IdleTimings {
    std::chrono::milliseconds period{5000};
};

// The time since the last keyboard or mouse input, or none when the system cannot say.
using IdleTimeSource = std::function<std::optional<std::chrono::milliseconds>()>;

// One pass: reads the source and, when it answers, reports idle (ten minutes or
// more) to `set_idle`, which acts only on a change.
void idle_pass(const IdleTimeSource& source, const std::function<void(bool)>& set_idle);

// Passes at once and then every period until `stop` is asked (never, in the program).
void idle_loop(const IdleTimeSource& source, const std::function<void(bool)>& set_idle, IdleTimings timings,
               std::stop_token stop);

// Starts the thread "oru-idle"; the caller owns it, and its end stops and joins it.
// When it cannot start, logs "idle monitor unavailable: {}" and there is no idle
// reporting (the thread handed back is empty).
[[nodiscard]] std::jthread start_idle_watcher(IdleTimeSource source, std::function<void(bool)> set_idle,
                                              IdleTimings timings = {});

// The main window as the notification gate sees it; a query that failed is none.
struct MainWindowView {
    std::optional<bool> visible;
    std::optional<bool> focused;
    std::optional<bool> minimized;
};

// Whether the user is looking at the main window (visible, focused, not minimized),
// a failed query counting as false. No main window: false.
[[nodiscard]] bool user_sees_main_window(const std::optional<MainWindowView>& main);

}  // namespace oru::desktop
