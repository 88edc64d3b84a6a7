#pragma once

// What one logger writes ("level message") while the capture lives, at debug level
// and above.

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "oru/base/log.hpp"

namespace oru::room::room {

struct LogCapture {
    std::shared_ptr<spdlog::logger> log;
    std::ostringstream out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    spdlog::level::level_enum was;
    explicit LogCapture(std::string_view target) : log(oru::base::logger(target)), was(log->level()) {
        sink->set_pattern("%l %v");
        log->sinks().push_back(sink);
        log->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        std::erase(log->sinks(), sink);
        log->set_level(was);
    }
    std::string text() {
        sink->flush();
        return out.str();
    }
};

}  // namespace oru::room::room
