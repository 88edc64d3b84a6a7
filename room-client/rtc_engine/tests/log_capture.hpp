#pragma once

// Captures what one logger writes ("level message") while the capture lives.

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "oru/base/log.hpp"

namespace oru::room::rtc_engine {

struct LogCapture {
    std::shared_ptr<spdlog::logger> log;
    std::ostringstream out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    explicit LogCapture(std::string_view target) : log(base::logger(target)) {
        sink->set_pattern("%l %v");
        log->sinks().push_back(sink);
    }
    ~LogCapture() { std::erase(log->sinks(), sink); }
    std::string text() {
        sink->flush();
        return out.str();
    }
};

}  // namespace oru::room::rtc_engine
