#pragma once

// Waiting on two channels and a timer at once without losing a value.
//
// Racing two `receive()` calls with `||` loses values: when both channels have one,
// both receives take theirs, and the race throws away the value of the branch that
// finished second. Here only `ready()` waits race, and the value is taken afterwards,
// from one channel, in a step that cannot be cancelled.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/channel.hpp"

namespace oru::base {

// What a wait over channels and a timer gave: `source` 0 is the first channel, 1 the
// second, `timed_out` the timer. A channel's outcome is its value, or how it ended.
// (Plain members rather than a variant of `std::expected`s: g++ 12 warns falsely when
// such a variant is moved out of a coroutine.)
template <typename A, typename B = A>
struct Selected {
    static constexpr std::size_t timed_out = 2;
    std::size_t source = timed_out;
    std::optional<A> first;
    std::optional<B> second;
    ChannelError end = ChannelError::empty;  // the source channel ended, and how

    [[nodiscard]] std::size_t index() const { return source; }
    [[nodiscard]] std::expected<A, ChannelError> take_first() {
        if (first) return std::move(*first);
        return std::unexpected(end);
    }
    [[nodiscard]] std::expected<B, ChannelError> take_second() {
        if (second) return std::move(*second);
        return std::unexpected(end);
    }
};

namespace detail {

// One look at a channel: true when it gave a value or has ended, noted in `out`.
template <typename T>
bool take_into(ChannelReceiver<T>& channel, std::optional<T>& value, ChannelError& end) {
    auto next = channel.try_receive();
    if (next) {
        value.emplace(std::move(*next));
        return true;
    }
    if (next.error() == ChannelError::empty) return false;
    end = next.error();
    return true;
}

}  // namespace detail

// The next value of `first` or `second` (or the end of either), `first` looked at
// first when both have one; timed out once the timer's expiry has passed and neither
// has anything. Values queued before the expiry are still handed out after it.
template <typename A, typename B>
[[nodiscard]] boost::asio::awaitable<Selected<A, B>> receive_first(ChannelReceiver<A>& first,
                                                                   ChannelReceiver<B>& second,
                                                                   boost::asio::steady_timer& timer) {
    using namespace boost::asio::experimental::awaitable_operators;
    Selected<A, B> out;
    for (;;) {
        if (detail::take_into(first, out.first, out.end)) {
            out.source = 0;
            co_return out;
        }
        if (detail::take_into(second, out.second, out.end)) {
            out.source = 1;
            co_return out;
        }
        if (timer.expiry() <= std::chrono::steady_clock::now()) co_return out;
        (void)co_await (first.ready() || second.ready() ||
                        timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
}

// The next value of `channel` (or its end); timed out once the timer's expiry has
// passed and nothing is queued. The outcome is in `first`.
template <typename A>
[[nodiscard]] boost::asio::awaitable<Selected<A>> receive_until(ChannelReceiver<A>& channel,
                                                                boost::asio::steady_timer& timer) {
    using namespace boost::asio::experimental::awaitable_operators;
    Selected<A> out;
    for (;;) {
        if (detail::take_into(channel, out.first, out.end)) {
            out.source = 0;
            co_return out;
        }
        if (timer.expiry() <= std::chrono::steady_clock::now()) co_return out;
        (void)co_await (channel.ready() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
}

}  // namespace oru::base
