#pragma once

// Lines that a peer or a server can make the program write at will. A hostile sender
// must not be able to fill the log: each such line has a limiter that lets one line
// through per interval and counts the ones it held back, and the text the sender
// controls is cut to a short prefix.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "oru/base/clock.hpp"

namespace oru::base {

// One line per interval for each call site that a peer can trigger.
inline constexpr std::chrono::seconds kLogLimitInterval{10};
// What is shown of a text that a peer chose (an id, a name, a reason).
inline constexpr std::size_t kPeerTextShown = 64;

class LogLimiter {
public:
    explicit LogLimiter(std::chrono::nanoseconds interval = kLogLimitInterval,
                        std::shared_ptr<const Clock> clock = system_clock());
    // A limiter still holding a count is forgotten by logging's thread as it goes.
    ~LogLimiter();
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // The number of occurrences held back since the last line when this one may be
    // written; nothing when it is to be held back (and counted).
    [[nodiscard]] std::optional<std::uint64_t> admit();

    // Writes a line that `admit` let through, with the count it gave, and keeps what
    // the count of the lines held back after it needs: when no later line carries that
    // count, logging's thread writes it once the interval ends.
    void write(spdlog::logger& log, spdlog::level::level_enum level, std::string line, std::uint64_t held_back);

    struct Tail;

private:
    std::mutex mutex_;
    std::chrono::nanoseconds interval_;
    std::shared_ptr<const Clock> clock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint64_t held_back_ = 0;
    std::uint64_t generation_ = 0;
    std::unique_ptr<Tail> tail_;  // set by the first line written
};

// Writes the count of the lines each limiter held back that no later line carried:
// of the limiters whose interval has ended by their own clock, or of all of them when
// `all`. Logging's thread does this as intervals end, and for all at its shutdown;
// tests call it when their clock is not the real one or to see a count at once.
void write_held_back_counts(bool all = false);

// Lets the next line of every limiter through, as at start-up: for tests that look
// for a line a previous test may have written just before.
void reset_log_limits();

// `text` whole when it is short; otherwise its first `shown` bytes (never cutting a
// UTF-8 sequence) followed by "…" and the full length in bytes.
[[nodiscard]] std::string peer_text(std::string_view text, std::size_t shown = kPeerTextShown);

// What `peer_text` shows of a text of `full_size` bytes that was cut: the part kept
// (`kept`, already fit to be shown) followed by "…" and the full length in bytes.
[[nodiscard]] std::string cut_peer_text(std::string_view kept, std::size_t full_size);

// Writes the line when the limiter lets it through, with the count of the lines held
// back since the previous one appended. Nothing is formatted when the level is off.
template <typename... Args>
void log_limited(LogLimiter& limiter, spdlog::logger& log, spdlog::level::level_enum level,
                 fmt::format_string<Args...> format, Args&&... args) {
    if (!log.should_log(level)) return;
    auto held_back = limiter.admit();
    if (!held_back) return;
    limiter.write(log, level, fmt::format(format, std::forward<Args>(args)...), *held_back);
}

}  // namespace oru::base

// `log_limited` with a limiter of the call site's own: each place in the code that a
// peer can reach writes at most one line per interval.
#define ORU_LOG_LIMITED(logger, level, ...)                                          \
    do {                                                                             \
        static ::oru::base::LogLimiter oru_site_limiter;                             \
        ::oru::base::log_limited(oru_site_limiter, *(logger), (level), __VA_ARGS__); \
    } while (false)
