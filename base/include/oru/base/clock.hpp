#pragma once

// Time as the program reads it: steady time for measuring intervals and wall-clock
// Unix milliseconds for timestamps. Code takes a Clock so tests can set the time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace oru::base {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time; only differences between two readings mean anything.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Milliseconds since the Unix epoch by the wall clock (may jump).
    virtual std::int64_t unix_millis() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    std::int64_t unix_millis() const override;
};

// The process-wide system clock.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t unix_millis = 0);

    std::chrono::steady_clock::time_point now() const override;
    std::int64_t unix_millis() const override;

    // Moves both the steady time and the wall clock forward.
    void advance(std::chrono::nanoseconds by);
    // Sets the wall clock alone, as a clock adjustment would.
    void set_unix_millis(std::int64_t unix_millis);

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point steady_{};
    std::chrono::nanoseconds wall_;  // since the Unix epoch
};

}  // namespace oru::base
