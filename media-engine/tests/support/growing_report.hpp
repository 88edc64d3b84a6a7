#pragma once

// A statistics report whose counters have been running for a long time and grow at a
// steady rate: a sample that takes in one connection's whole lifetime as one interval's
// growth, or measures two intervals' growth over one, shows at once against the rates
// below. Chosen reads fail, with a text the reader refuses; chosen reads answer late.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace oru::testing {

class GrowingReport {
public:
    // Per second, on top of the lifetime counts a long call has gathered.
    static constexpr std::uint64_t kPairBytesPerSecond = 20'000;   // 160 kbps
    static constexpr std::uint64_t kLayerBytesPerSecond = 10'000;  // 80 kbps
    static constexpr std::uint64_t kFramesPerSecond = 30;

    // `failing`: the numbers of the reads that fail, from 1. `share_track`: the
    // report also carries an outgoing video layer of that track, with the number of
    // the read as its frame width, so that a sample tells which read it summed.
    explicit GrowingReport(std::set<int> failing, std::optional<std::string> share_track = std::nullopt)
        : failing_(std::move(failing)), share_track_(std::move(share_track)) {}

    // The reads, numbered from 1, that answer only after `delay`, their counters as of
    // the end of it: a library slow to answer, within the reader's bound.
    void slow(std::set<int> reads, std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        slow_ = std::move(reads);
        delay_ = delay;
    }

    // The next read's report text; from any thread.
    std::string next() {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex_);
            if (slow_.contains(reads_ + 1)) delay = delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(mutex_);
        const int read = ++reads_;
        if (failing_.contains(read)) return "not a report";
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const auto grown = [&](std::uint64_t lifetime, std::uint64_t per_second) {
            return lifetime + static_cast<std::uint64_t>(seconds * static_cast<double>(per_second));
        };
        // The round trip names the read too, in milliseconds.
        std::string out =
            fmt::format(R"([{{"type":"candidate-pair","id":"CP1","timestamp":0,"bytesSent":{},"bytesReceived":0,)"
                        R"("currentRoundTripTime":{}}})",
                        grown(50'000'000, kPairBytesPerSecond), read / 1000.0);
        if (share_track_)
            out += fmt::format(
                R"(,{{"type":"media-source","id":"MS1","timestamp":0,"kind":"video","trackIdentifier":"{}"}})"
                R"(,{{"type":"outbound-rtp","id":"OV1","timestamp":0,"kind":"video","mediaSourceId":"MS1",)"
                R"("framesSent":{},"framesEncoded":{},"bytesSent":{},"frameWidth":{},"frameHeight":720}})",
                *share_track_, grown(100'000, kFramesPerSecond), grown(100'000, kFramesPerSecond),
                grown(40'000'000, kLayerBytesPerSecond), read);
        return out + "]";
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    const std::set<int> failing_;
    const std::optional<std::string> share_track_;
    int reads_ = 0;
    std::set<int> slow_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace oru::testing
