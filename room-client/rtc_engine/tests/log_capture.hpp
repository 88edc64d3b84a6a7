#pragma once

// Captures what one logger writes ("level message") while the capture lives; given a
// level, the logger writes from that level on until the capture ends.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "oru/base/log.hpp"

namespace oru::room::rtc_engine {

// The sink a logger's captures write through. Once added it stays on its logger: a
// sink taken off while another thread walks the logger's sinks (logging's own thread
// writes the counts of held-back lines whenever their interval ends) is a race, so
// only the captures it writes to change, under the sink's lock.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static std::shared_ptr<CaptureSink> of(spdlog::logger& log) {
        static std::mutex adding;
        std::lock_guard lock(adding);
        for (const auto& sink : log.sinks())
            if (auto capture = std::dynamic_pointer_cast<CaptureSink>(sink)) return capture;
        auto capture = std::make_shared<CaptureSink>();
        capture->set_pattern("%l %v");
        log.sinks().push_back(capture);
        return capture;
    }
    void add(std::ostringstream* out) {
        std::lock_guard lock(mutex_);
        outs_.push_back(out);
    }
    void remove(std::ostringstream* out) {
        std::lock_guard lock(mutex_);
        std::erase(outs_, out);
    }
    std::string read(const std::ostringstream& out) {
        std::lock_guard lock(mutex_);
        return out.str();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (outs_.empty()) return;
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        for (auto* out : outs_) out->write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
    }
    void flush_() override {}

private:
    std::vector<std::ostringstream*> outs_;
};

struct LogCapture {
    std::shared_ptr<spdlog::logger> log;
    std::ostringstream out;
    std::shared_ptr<CaptureSink> sink;
    spdlog::level::level_enum level;
    explicit LogCapture(std::string_view target, std::optional<spdlog::level::level_enum> at = std::nullopt)
        : log(base::logger(target)), sink(CaptureSink::of(*log)), level(log->level()) {
        sink->add(&out);
        if (at && level > *at) log->set_level(*at);
    }
    ~LogCapture() {
        sink->remove(&out);
        log->set_level(level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() { return sink->read(out); }
    // How many times `needle` was written so far.
    std::size_t count(std::string_view needle) {
        const auto all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
        return n;
    }
};

}  // namespace oru::room::rtc_engine
