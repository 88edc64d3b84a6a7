#include "oru/base/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace oru::base {

namespace {

std::once_flag init_once;
std::mutex loggers_mutex;

spdlog::sink_ptr shared_sink() {
    static spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    return sink;
}

}  // namespace

spdlog::level::level_enum parse_log_level(std::string_view text) {
    if (text == "trace") return spdlog::level::trace;
    if (text == "debug") return spdlog::level::debug;
    if (text == "info") return spdlog::level::info;
    if (text == "warn" || text == "warning") return spdlog::level::warn;
    if (text == "error") return spdlog::level::err;
    if (text == "off") return spdlog::level::off;
    return spdlog::level::info;
}

void init_logging() {
    std::call_once(init_once, [] {
        const char* env = std::getenv(std::string(log_level_variable).c_str());
        spdlog::set_level(parse_log_level(env ? env : "info"));
        spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc);
    });
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    init_logging();
    std::lock_guard lock(loggers_mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto made = std::make_shared<spdlog::logger>(name, shared_sink());
    made->set_level(spdlog::get_level());
    made->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc);
    spdlog::register_logger(made);
    return made;
}

}  // namespace oru::base
