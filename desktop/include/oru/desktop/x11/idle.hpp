#pragma once
// The X screensaver extension's idle time: how long since the last input of any
// device on the display.

#include <chrono>
#include <memory>
#include <optional>

namespace oru::desktop::x11 {

class IdleTime {
public:
    // Opens its own connection to the display named by DISPLAY; none when there is
    // no display or it lacks the extension.
    static std::shared_ptr<IdleTime> open();
    ~IdleTime();
    IdleTime(const IdleTime&) = delete;
    IdleTime& operator=(const IdleTime&) = delete;

    // Time since the last input; none when the query fails.
    std::optional<std::chrono::milliseconds> since_last_input();

private:
    explicit IdleTime(void* display) : display_(display) {}
    void* display_;
};

}  // namespace oru::desktop::x11
