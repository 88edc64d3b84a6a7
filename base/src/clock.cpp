/*
 * Provides time through one interface in two forms: the system's clocks, shared as a single
 * instance, and a clock moved by hand, whose steady and wall times are guarded by a mutex.
 */
#include "oru/base/clock.hpp"

namespace oru::base {

std::chrono::steady_clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::int64_t SystemClock::unix_millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

ManualClock::ManualClock(std::int64_t unix_millis) : wall_(std::chrono::milliseconds(unix_millis)) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

std::int64_t ManualClock::unix_millis() const {
    std::lock_guard lock(mutex_);
    // Finer steps add up in `wall_`: two advances of 600 microseconds from 0 read as 0, then 1.
    return std::chrono::floor<std::chrono::milliseconds>(wall_).count();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    steady_ += by;
    wall_ += by;
}

// The steady time stays put, so intervals measured with `now` are unaffected.
void ManualClock::set_unix_millis(std::int64_t unix_millis) {
    std::lock_guard lock(mutex_);
    wall_ = std::chrono::milliseconds(unix_millis);
}

}  // namespace oru::base
