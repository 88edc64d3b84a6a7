#pragma once

// A handle to a spawned coroutine. It can be awaited for the result, awaited with a
// time bound (the task keeps running when the bound passes) and cancelled. Dropping
// the handle leaves the task running. Each task runs on its own strand of the
// executor it is spawned on, so cancelling it from any thread is safe.

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "oru/base/detail/wait_queue.hpp"

namespace oru::base {

struct TaskError {
    enum class Kind {
        cancelled,  // the task was cancelled
        failed,     // the task ended with an exception; `message` holds its text
        timed_out,  // a bounded wait ended first; the task is still running
        taken,      // the result was already handed out by an earlier join
    };
    Kind kind;
    std::string message;

    friend bool operator==(const TaskError&, const TaskError&) = default;
};

namespace detail {

// Maps the exception a task ended with to its error.
TaskError task_error_from(std::exception_ptr error, bool cancel_requested);

// The part of a task's state that a wait for its end looks at, whatever the result
// type: the bounded wait is then compiled once, not once per result type in every
// file that awaits a task.
struct TaskStateBase : WaitState {
    bool finished = false;
};

// Waits until the task has finished or `bound` has passed; answers whether it finished.
boost::asio::awaitable<bool> wait_finished_for(std::shared_ptr<TaskStateBase> state,
                                               std::chrono::steady_clock::duration bound);

template <typename T>
struct TaskState final : TaskStateBase {
    explicit TaskState(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}

    void finish(std::expected<T, TaskError> outcome) {
        Wakeups wakeups;
        std::lock_guard lock(mutex);
        result.emplace(std::move(outcome));
        finished = true;
        wake_all(wakeups);
    }

    boost::asio::any_io_executor executor;    // the task's strand
    boost::asio::cancellation_signal signal;  // emitted only on `executor`
    std::optional<std::expected<T, TaskError>> result;
    bool cancel_requested = false;
};

template <typename T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> task) {
    std::optional<std::expected<T, TaskError>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.emplace();
        } else {
            outcome.emplace(co_await std::move(task));
        }
    } catch (...) {
        bool cancel_requested;
        {
            std::lock_guard lock(state->mutex);
            cancel_requested = state->cancel_requested;
        }
        outcome.emplace(std::unexpected(task_error_from(std::current_exception(), cancel_requested)));
    }
    state->finish(std::move(*outcome));
}

// The spawn's completion. It keeps the state, and with it the cancellation signal
// the coroutine machinery still refers to, until that machinery is done.
template <typename T>
struct TaskDone {
    std::shared_ptr<TaskState<T>> state;
    void operator()(std::exception_ptr) {
        auto executor = state->executor;
        boost::asio::post(executor, [held = std::move(state)] {});
    }
};

}  // namespace detail

template <typename T>
class TaskHandle {
public:
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;

    // Waits for the task and hands out its result (once; later joins get `taken`).
    // The wait owns the task's state, so it may outlive this handle.
    [[nodiscard]] boost::asio::awaitable<std::expected<T, TaskError>> join() const { return join_state(state_); }

    // Like join, but gives up after `bound` with `timed_out`, leaving the task
    // running and its result in place for a later join.
    [[nodiscard]] boost::asio::awaitable<std::expected<T, TaskError>> join_for(
        std::chrono::steady_clock::duration bound) const {
        return join_state_for(state_, bound);
    }

    // Asks the task to stop: the operation it awaits ends with operation_aborted.
    // Safe from any thread; does nothing once the task has finished.
    void cancel() const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->cancel_requested = true;
        }
        boost::asio::post(state_->executor, [state = state_] {
            bool finished;
            {
                std::lock_guard lock(state->mutex);
                finished = state->finished;
            }
            if (!finished) state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    [[nodiscard]] bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

private:
    template <typename U>
    friend TaskHandle<U> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<U> task);

    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    static bool finished(const detail::TaskState<T>& s) { return s.finished; }

    static boost::asio::awaitable<std::expected<T, TaskError>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
        co_await detail::wait_until(state, &TaskHandle::finished);
        co_return take(*state);
    }

    static boost::asio::awaitable<std::expected<T, TaskError>> join_state_for(
        std::shared_ptr<detail::TaskState<T>> state, std::chrono::steady_clock::duration bound) {
        const bool finished = co_await detail::wait_finished_for(state, bound);
        if (!finished) co_return std::unexpected(TaskError{TaskError::Kind::timed_out, {}});
        co_return take(*state);
    }

    [[nodiscard]] static std::expected<T, TaskError> take(detail::TaskState<T>& state) {
        std::lock_guard lock(state.mutex);
        if (!state.result) return std::unexpected(TaskError{TaskError::Kind::taken, {}});
        std::expected<T, TaskError> outcome = std::move(*state.result);
        state.result.reset();
        return outcome;
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a new strand of `executor`.
template <typename T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>(boost::asio::make_strand(executor));
    boost::asio::co_spawn(state->executor, detail::run_task(state, std::move(task)),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), detail::TaskDone<T>{state}));
    return TaskHandle<T>(std::move(state));
}

// Waits up to `bound` for `task` to end; one still running then is cancelled and
// waited for up to `bound` again, so that a caller shutting down never hangs on it (a
// task that ignores the cancel is left behind). Answers whether the task ended within
// the first bound, before any cancel.
template <typename T>
[[nodiscard]] boost::asio::awaitable<bool> join_or_cancel(TaskHandle<T> task,
                                                          std::chrono::steady_clock::duration bound) {
    auto ended = co_await task.join_for(bound);
    if (ended || ended.error().kind != TaskError::Kind::timed_out) co_return true;
    task.cancel();
    (void)co_await task.join_for(bound);
    co_return false;
}

namespace detail {
// Runs `task`; a failure other than cancellation is logged under `area` with `what`.
boost::asio::awaitable<void> log_failure(boost::asio::awaitable<void> task, std::string area, std::string what);
}  // namespace detail

// Starts `task`, which nobody awaits, on a new strand of `executor`. A throw does not
// end it silently: it is logged under `area` ("<what> failed: <text>"). The handle
// may be dropped, or kept to cancel the task.
inline TaskHandle<void> spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                                       std::string area, std::string what) {
    return spawn(executor, detail::log_failure(std::move(task), std::move(area), std::move(what)));
}

}  // namespace oru::base
