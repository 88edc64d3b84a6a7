/*
 * Supports running tasks: sorts the way a task ended into cancelled or failed, waits a bounded
 * time for its end, and logs failures. The logging wrapper awaits the task, classifies the
 * exception with the same function as above it, and passes the original exception on. A requested
 * cancel outweighs the kind of error it surfaced as.
 */
#include "oru/base/task.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "oru/base/log.hpp"

namespace oru::base::detail {

// Rethrows the exception to sort it by type, so the pointer must not be null. A connection reset
// counts as failed, but as cancelled once a cancel was requested; operation_aborted counts as
// cancelled either way. The handler for std::exception must stay after the more specific ones,
// which derive from it.
TaskError task_error_from(std::exception_ptr error, bool cancel_requested) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::asio::multiple_exceptions& e) {
        // A wait for the first of several operations (`||`) that all ended with an
        // error reports the first error: a cancel reaches every one of them.
        if (auto first = e.first_exception()) return task_error_from(first, cancel_requested);
        if (cancel_requested) return TaskError{TaskError::Kind::cancelled, {}};
        return TaskError{TaskError::Kind::failed, e.what()};
    } catch (const boost::system::system_error& e) {
        if (cancel_requested || e.code() == boost::asio::error::operation_aborted) {
            return TaskError{TaskError::Kind::cancelled, {}};
        }
        return TaskError{TaskError::Kind::failed, e.what()};
    } catch (const std::exception& e) {
        if (cancel_requested) return TaskError{TaskError::Kind::cancelled, {}};
        return TaskError{TaskError::Kind::failed, e.what()};
    } catch (...) {
        if (cancel_requested) return TaskError{TaskError::Kind::cancelled, {}};
        return TaskError{TaskError::Kind::failed, "unknown exception"};
    }
}

// Races the task's end against a timer; the operator cancels whichever wait loses. True means the
// task finished, false that the bound passed first. Running out of time ends only this wait and
// asks nothing of the task.
boost::asio::awaitable<bool> wait_finished_for(std::shared_ptr<TaskStateBase> state,
                                               std::chrono::steady_clock::duration bound) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
    auto first = co_await (wait_until(state, [](const TaskStateBase& s) { return s.finished; }) ||
                           timer.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 0;
}

}  // namespace oru::base::detail

namespace oru::base::detail {

// The area and the text are taken by value, so they live in the coroutine frame until the task has
// ended.
boost::asio::awaitable<void> log_failure(boost::asio::awaitable<void> task, std::string area, std::string what) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        // Only stored here, because co_await is not allowed inside a catch handler and the
        // cancellation state is awaited below.
        error = std::current_exception();
    }
    if (!error) co_return;
    // A cancel of the task, whatever error it surfaced as, is no failure.
    const auto cancel = co_await boost::asio::this_coro::cancellation_state;
    const auto outcome = task_error_from(error, cancel.cancelled() != boost::asio::cancellation_type::none);
    if (outcome.kind != TaskError::Kind::cancelled) logger(area)->error("{} failed: {}", what, outcome.message);
    // The handle, when kept, still sees how the task ended.
    std::rethrow_exception(error);
}

}  // namespace oru::base::detail
