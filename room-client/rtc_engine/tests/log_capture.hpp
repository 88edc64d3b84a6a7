#pragma once

// Captures what one logger writes ("level message") while the capture lives; given a
// level, the logger writes from that level on until the capture ends.

#include <memory>
#include <optional>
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
    spdlog::level::level_enum level;
    explicit LogCapture(std::string_view target, std::optional<spdlog::level::level_enum> at = std::nullopt)
        : log(base::logger(target)), level(log->level()) {
        sink->set_pattern("%l %v");
        log->sinks().push_back(sink);
        if (at && level > *at) log->set_level(*at);
    }
    ~LogCapture() {
        std::erase(log->sinks(), sink);
        log->set_level(level);
    }
    std::string text() {
        sink->flush();
        return out.str();
    }
    // How many times `needle` was written so far.
    std::size_t count(std::string_view needle) {
        const auto all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
        return n;
    }
};

}  // namespace oru::room::rtc_engine
