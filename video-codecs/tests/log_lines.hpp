/*
 * Gathers the log messages of a scope: the object adds itself as a log stream when built, removes
 * itself when destroyed, and counts the messages that contain a given text.
 */
#pragma once
// The library's log lines while a test runs.

#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/logging.h"

namespace oru::video_codecs::testing {

class LogLines final : public rtc::LogSink {
public:
    explicit LogLines(rtc::LoggingSeverity from = rtc::LS_INFO) { rtc::LogMessage::AddLogToStream(this, from); }
    ~LogLines() override { rtc::LogMessage::RemoveLogToStream(this); }
    void OnLogMessage(const std::string& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(message);
    }
    int count(const std::string& part) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& line : lines_) n += line.find(part) != std::string::npos;
        return n;
    }

private:
    // Messages may arrive on another thread during a count; mutable lets the const count() take
    // the lock.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace oru::video_codecs::testing
