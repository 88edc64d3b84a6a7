#pragma once

// An await that tells a cancel of its caller apart from the awaited work's own end, at
// the moment the cancel is made: a later ask of the same thing can then take the
// cancelled one's place instead of being refused while the cancelled one unwinds.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace oru::room::rtc_engine {

// Awaits `inner`, marking `abandoned` first when a cancel of the caller reaches it. The
// mark is made within the cancel itself, before anything of `inner` has unwound.
template <typename T>
boost::asio::awaitable<T> marking_cancel(boost::asio::awaitable<T> inner,
                                         std::shared_ptr<std::atomic<bool>> abandoned) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto forward = std::make_shared<asio::cancellation_signal>();
    auto initiation = [executor, forward, abandoned = std::move(abandoned)](auto handler, asio::awaitable<T> run) {
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected())
            slot.assign([forward, abandoned](asio::cancellation_type type) {
                abandoned->store(true);
                forward->emit(type);
            });
        asio::co_spawn(executor, std::move(run), asio::bind_cancellation_slot(forward->slot(), std::move(handler)));
    };
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
        std::move(initiation), asio::use_awaitable, std::move(inner));
    co_return co_await std::move(waiting);
}

}  // namespace oru::room::rtc_engine
