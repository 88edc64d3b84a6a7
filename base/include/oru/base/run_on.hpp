#pragma once

// Runs a coroutine on another executor (a connection's strand, say) and awaits its
// result from here, carrying a cancellation of the waiting coroutine over to it.
//
// Asio's own `co_await co_spawn(other, work, use_awaitable)` forwards a cancellation by
// posting to `other` a call on a signal that lives inside the spawn's completion: when
// `work` finishes while that post is queued, the waiting coroutine resumes, the signal
// is destroyed, and the queued call then writes into freed memory. Here the signal is
// shared by the post and the wait, so it lives until both are done with it.
//
// When `executor` belongs to another execution context (a thread pool of its own), the
// work can end after the caller's loop has ended; asio's hand-back would then post into
// the freed loop. So the waiting coroutine is held by its loop (`LoopBound`): when that
// loop ends the coroutine is let go of unresumed, and a result that comes later is
// dropped on the other side.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/detail/wait_queue.hpp"
#include "oru/base/loop_bound.hpp"

namespace oru::base {

namespace detail {

// What the work on the other context ended with, read by the caller once resumed.
template <typename T>
struct RunOnOutcome {
    std::exception_ptr error;
    std::optional<T> value;
};
template <>
struct RunOnOutcome<void> {
    std::exception_ptr error;
};

// Forwards the waiting coroutine's cancellation to the work, on the work's executor.
inline auto cancellation_forwarder(std::shared_ptr<boost::asio::cancellation_signal> signal,
                                   boost::asio::any_io_executor executor) {
    return [signal = std::move(signal), executor = std::move(executor)](boost::asio::cancellation_type type) {
        boost::asio::dispatch(executor, [signal, type] { signal->emit(type); });
    };
}

// Runs `work` on `executor`, a context other than the caller's, and resumes the caller
// with its outcome unless the caller's loop has ended first.
template <typename T>
boost::asio::awaitable<T> run_elsewhere(boost::asio::any_io_executor caller, boost::asio::any_io_executor executor,
                                        boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto outcome = std::make_shared<RunOnOutcome<T>>();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&](auto handler) {
            Waiter waiter(std::move(handler));
            auto slot = waiter.cancellation_slot();
            if (slot.is_connected()) slot.assign(cancellation_forwarder(signal, executor));
            const LoopBound<std::optional<Waiter>> parked(caller, std::optional<Waiter>(std::move(waiter)));
            // The work's cancellation state lives in `signal`, and the spawn reads it
            // until its own end, after the completion below: the signal is let go of in
            // a job after that one (`executor` runs one thing at a time), not with the
            // caller, which may have gone with its loop.
            auto resume = [parked, signal, executor]() mutable {
                (void)parked.with([](std::optional<Waiter>& waiting) {
                    if (!waiting) return;
                    Waiter resumed = std::move(*waiting);
                    waiting.reset();
                    std::move(resumed).complete({});
                });
                asio::post(executor, [kept = std::move(signal)] {});
            };
            if constexpr (std::is_void_v<T>) {
                auto ended = [outcome, resume](std::exception_ptr e) mutable {
                    outcome->error = std::move(e);
                    resume();
                };
                asio::co_spawn(executor, std::move(work),
                               asio::bind_cancellation_slot(signal->slot(), std::move(ended)));
            } else {
                auto ended = [outcome, resume](std::exception_ptr e, T value) mutable {
                    if (e)
                        outcome->error = std::move(e);
                    else
                        outcome->value.emplace(std::move(value));
                    resume();
                };
                asio::co_spawn(executor, std::move(work),
                               asio::bind_cancellation_slot(signal->slot(), std::move(ended)));
            }
        },
        asio::use_awaitable);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
}

}  // namespace detail

// `executor` must run one thing at a time (a strand, or a context run by one thread):
// the cancellation reaches `work` there, never beside it.
template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    const auto caller = co_await asio::this_coro::executor;
    if (&asio::query(caller, asio::execution::context) != &asio::query(executor, asio::execution::context))
        co_return co_await detail::run_elsewhere(caller, std::move(executor), std::move(work));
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
        slot.assign(detail::cancellation_forwarder(signal, executor));
    }
    co_return co_await asio::co_spawn(executor, std::move(work),
                                      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace oru::base
