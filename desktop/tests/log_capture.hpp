#pragma once
// Captures what one logger writes (the message alone) while the capture lives.

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "oru/base/log.hpp"

struct LogCapture {
    explicit LogCapture(std::string_view target) : logger(oru::base::logger(target)) {
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
        sink->set_pattern("%v");
        logger->sinks().push_back(sink);
    }
    ~LogCapture() { logger->sinks().pop_back(); }
    std::string str() const { return text.str(); }
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};
