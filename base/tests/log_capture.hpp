#pragma once

// Captures what one logger writes while the capture lives: each line's message alone, or
// "level message"; given a level, the logger writes from that level on until the capture
// ends.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "oru/base/log.hpp"

namespace oru::test {

// The sink a logger's captures write through. Once added it stays on its logger: a
// sink taken off while another thread walks the logger's sinks (logging's own thread
// writes the counts of held-back lines whenever their interval ends) is a race, so
// only the captures it writes to change, under the sink's lock.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    enum class Form { message, level_and_message };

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
    void add(std::ostringstream* out, Form form) {
        std::lock_guard lock(mutex_);
        outs_.emplace_back(out, form);
    }
    void remove(std::ostringstream* out) {
        std::lock_guard lock(mutex_);
        std::erase_if(outs_, [out](const auto& o) { return o.first == out; });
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
        for (auto& [out, form] : outs_) {
            if (form == Form::level_and_message) {
                out->write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
            } else {
                out->write(msg.payload.data(), static_cast<std::streamsize>(msg.payload.size()));
                out->put('\n');
            }
        }
    }
    void flush_() override {}

private:
    std::vector<std::pair<std::ostringstream*, Form>> outs_;
};

struct LogCapture {
    using Form = CaptureSink::Form;
    std::shared_ptr<spdlog::logger> log;
    std::ostringstream out;
    std::shared_ptr<CaptureSink> sink;
    spdlog::level::level_enum level;
    explicit LogCapture(std::string_view target, std::optional<spdlog::level::level_enum> at = std::nullopt,
                        Form form = Form::level_and_message)
        : log(base::logger(target)), sink(CaptureSink::of(*log)), level(log->level()) {
        sink->add(&out, form);
        if (at && level > *at) log->set_level(*at);
    }
    ~LogCapture() {
        sink->remove(&out);
        log->set_level(level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return sink->read(out); }
    // How many times `needle` was written so far.
    std::size_t count(std::string_view needle) const {
        const auto all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
        return n;
    }
};

}  // namespace oru::test
