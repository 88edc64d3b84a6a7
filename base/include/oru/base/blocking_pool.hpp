#pragma once

// A few named threads for calls that block (a keyring that may prompt, a file sync, a
// device that may not answer), so that neither the runtime thread nor the GTK main
// thread ever waits on one. Work is awaited from a coroutine; its result comes back
// on the awaiting coroutine's executor. The queue is bounded: work beyond it is
// refused at once rather than piling up. Work queued when the pool ends still runs
// (a preference save queued at exit is not lost); the threads are joined then.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oru::base {

struct BlockingError {
    enum class Kind {
        full,     // the queue was full; the work did not run
        stopped,  // the pool has ended; the work did not run
        failed,   // the work threw; `message` holds its text, empty for a throw without one
    };
    Kind kind;
    std::string message;
    // The work's number in its pool (from 1; 0 for work given by `post`), which the
    // task texts name.
    std::uint64_t task = 0;

    friend bool operator==(const BlockingError&, const BlockingError&) = default;
};

// The pool's own words: "the blocking pool is full", "... has stopped", or what the
// work threw.
[[nodiscard]] std::string blocking_error_text(const BlockingError& error);
// The same end told as a task's: "task {} was cancelled" for work that never ran,
// "task {} panicked" for a throw without a message, "task {} panicked with message
// {}" otherwise.
[[nodiscard]] std::string blocking_task_text(const BlockingError& error);

class BlockingPool {
public:
    // `name` names the threads ("<name>-<n>", at most 15 bytes in all).
    BlockingPool(std::string name, std::size_t threads, std::size_t max_queued);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `work` on a pool thread and resumes the caller with its result.
    template <typename F, typename R = std::invoke_result_t<F&>>
    [[nodiscard]] boost::asio::awaitable<std::expected<R, BlockingError>> run(F work) {
        using Outcome = std::expected<R, BlockingError>;
        auto executor = co_await boost::asio::this_coro::executor;
        // The operation is made in a statement of its own and then awaited: g++ 12
        // destroys a lambda or braced temporary that sits inside a co_await
        // expression twice, and this one holds the caller's executor (for a task,
        // its strand, which would then be released once more than it was taken).
        auto operation = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
            [this, executor](auto handler, F work) {
                // Runs the work, or is told why it will not run; either way the
                // awaiting coroutine resumes on its own executor.
                const std::uint64_t task = next_task_.fetch_add(1, std::memory_order_relaxed) + 1;
                enqueue([handler = std::move(handler), work = std::optional<F>(std::move(work)), task,
                         guard = boost::asio::make_work_guard(executor)](std::optional<BlockingError> refused) mutable {
                    Outcome outcome = refused ? Outcome(std::unexpected(std::move(*refused))) : invoke(*work);
                    if (!outcome) outcome.error().task = task;
                    // The caller may end its runtime as soon as it resumes: what the
                    // work holds (the caller's objects) goes now, before the result is
                    // handed back, and the hold on the caller's runtime goes back with
                    // the result, so this thread keeps nothing of either afterwards.
                    work.reset();
                    auto target = boost::asio::get_associated_executor(handler, guard.get_executor());
                    boost::asio::post(target,
                                      [handler = std::move(handler), outcome = std::move(outcome),
                                       guard = std::move(guard)]() mutable { std::move(handler)(std::move(outcome)); });
                });
            },
            boost::asio::use_awaitable, std::move(work));
        co_return co_await std::move(operation);
    }

    // Queues `work` without waiting for it; false when it was refused.
    [[nodiscard]] bool post(std::move_only_function<void()> work);

    // Stops taking work, runs what is queued and joins the threads. Idempotent.
    void stop();

private:
    template <typename F, typename R = std::invoke_result_t<F&>>
    [[nodiscard]] static std::expected<R, BlockingError> invoke(F& work) {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                return {};
            } else {
                return work();
            }
        } catch (const std::exception& e) {
            return std::unexpected(BlockingError{BlockingError::Kind::failed, e.what()});
        } catch (...) {
            return std::unexpected(BlockingError{BlockingError::Kind::failed, {}});
        }
    }

    // A job runs with no error, or is handed the reason it was refused.
    using Job = std::move_only_function<void(std::optional<BlockingError>)>;
    // Queues a job, or hands it its refusal at once.
    void enqueue(Job job);
    void worker();

    std::string name_;
    std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> next_task_{0};
    std::vector<std::jthread> threads_;
};

}  // namespace oru::base
