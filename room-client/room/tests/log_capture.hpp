#pragma once

// What one logger writes ("level message") while the capture lives, at debug level
// and above: the engine's capture, lowered to debug.

#include <string_view>

#include "../../rtc_engine/tests/log_capture.hpp"

namespace oru::room::room {

struct LogCapture : rtc_engine::LogCapture {
    explicit LogCapture(std::string_view target) : rtc_engine::LogCapture(target, spdlog::level::debug) {}
};

}  // namespace oru::room::room
