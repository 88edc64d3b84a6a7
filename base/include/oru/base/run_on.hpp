#pragma once

// Runs a coroutine on another executor (a connection's strand, say) and awaits its
// result from here, carrying a cancellation of the waiting coroutine over to it.
//
// Asio's own `co_await co_spawn(other, work, use_awaitable)` forwards a cancellation by
// posting to `other` a call on a signal that lives inside the spawn's completion: when
// `work` finishes while that post is queued, the waiting coroutine resumes, the signal
// is destroyed, and the queued call then writes into freed memory. Here the signal is
// shared by the post and the wait, so it lives until both are done with it.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oru::base {

// `executor` must run one thing at a time (a strand, or a context run by one thread):
// the cancellation reaches `work` there, never beside it.
template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    // The waiting coroutine's slot gets a forwarder for as long as this call awaits.
    struct Forwarding {
        asio::cancellation_slot slot;
        ~Forwarding() {
            if (slot.is_connected()) slot.clear();
        }
    } forwarding{slot};
    if (slot.is_connected()) {
        slot.assign([signal, executor](asio::cancellation_type type) {
            asio::dispatch(executor, [signal, type] { signal->emit(type); });
        });
    }
    co_return co_await asio::co_spawn(executor, std::move(work),
                                      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace oru::base
