#pragma once

// Runs one piece of asynchronous work once, after a quiet period: each trigger during
// the wait pushes the start back to a full delay after it. Single use: once the work
// has run (or the handle was dropped, which cancels a wait) triggers fail and the
// owner makes a new debouncer.

#include "oru/base/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <variant>

namespace oru::room::rtc_engine {

struct DebouncerClosed {};

class Debouncer {
public:
    using Work = std::function<boost::asio::awaitable<void>()>;

    // Starts the wait at once: a debouncer never triggered runs its work one delay
    // after it was made.
    [[nodiscard]] static Debouncer spawn(const boost::asio::any_io_executor& executor, std::chrono::nanoseconds delay,
                                         Work work);

    Debouncer(Debouncer&& other) noexcept;
    Debouncer& operator=(Debouncer&& other) noexcept;
    // Cancels a wait in progress; a running work is left to finish. Never waits.
    ~Debouncer();

    // Never waits; fails once the work has run or the debouncer was cancelled.
    [[nodiscard]] std::expected<void, DebouncerClosed> trigger() const;

private:
    Debouncer(base::ChannelSender<std::monostate> cancel, base::ChannelSender<std::monostate> triggers)
        : cancel_(std::move(cancel)), triggers_(std::move(triggers)) {}
    void cancel();

    std::optional<base::ChannelSender<std::monostate>> cancel_;
    std::optional<base::ChannelSender<std::monostate>> triggers_;
};

}  // namespace oru::room::rtc_engine
