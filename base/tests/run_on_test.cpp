#include "oru/base/run_on.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "oru/base/task.hpp"

namespace {

namespace asio = boost::asio;
using oru::base::TaskError;

// A context run by several threads for the length of a test.
struct Threads {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::jthread> threads;
    explicit Threads(int count) {
        for (int i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Threads() {
        work.reset();
        io.stop();
    }
};

template <typename T>
[[nodiscard]] std::expected<T, TaskError> join(const oru::base::TaskHandle<T>& task, asio::io_context& io) {
    auto done = asio::co_spawn(io, task.join(), asio::use_future);
    return oru::test::await_future(done);
}

// The coroutines below take what they use as parameters: a lambda's captures die with
// the lambda, before its coroutine has run.
asio::awaitable<bool> inside(asio::strand<asio::io_context::executor_type> target) {
    co_return target.running_in_this_thread();
}

asio::awaitable<bool> hop(asio::strand<asio::io_context::executor_type> target) {
    auto caller = co_await asio::this_coro::executor;
    bool there = co_await oru::base::run_on(target, inside(target));
    const auto* strand = caller.target<asio::strand<asio::any_io_executor>>();
    co_return there&& strand && strand->running_in_this_thread();
}

TEST(RunOn, RunsTheWorkOnTheGivenStrandAndResumesOnTheCaller) {
    Threads pool(3);
    auto task = oru::base::spawn(pool.io.get_executor(), hop(asio::make_strand(pool.io)));
    auto result = join(task, pool.io);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

asio::awaitable<void> wait_long(std::atomic<bool>* waiting, std::atomic<bool>* aborted) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    *waiting = true;
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        *aborted = e.code() == asio::error::operation_aborted;
        throw;
    }
}

TEST(RunOn, CancellingTheCallerEndsTheWorkItAwaits) {
    Threads pool(2);
    std::atomic<bool> waiting{false}, aborted{false};
    auto task = oru::base::spawn(pool.io.get_executor(),
                                 oru::base::run_on(asio::make_strand(pool.io), wait_long(&waiting, &aborted)));
    const auto deadline = std::chrono::steady_clock::now() + oru::test::wait_bound;
    while (!waiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(waiting);
    task.cancel();
    auto result = join(task, pool.io);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TaskError::Kind::cancelled);
    EXPECT_TRUE(aborted);
}

// A cancellation that arrives just as the work ends must not touch what the ending
// freed (run under AddressSanitizer, the plain cross-strand spawn fails this within a
// few hundred rounds); each round ends with the whole result or as cancelled.
asio::awaitable<int> value_after_a_post(int value) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return value;
}

asio::awaitable<int> three_hops(asio::strand<asio::io_context::executor_type> target) {
    int sum = 0;
    for (int i = 0; i < 3; ++i) sum += co_await oru::base::run_on(target, value_after_a_post(i));
    co_return sum;
}

TEST(RunOn, ACancellationRacingTheEndOfTheWorkIsSafe) {
    Threads pool(4);
    for (int round = 0; round < 2000; ++round) {
        auto task = oru::base::spawn(pool.io.get_executor(), three_hops(asio::make_strand(pool.io)));
        if (round % 2) std::this_thread::yield();
        task.cancel();
        auto result = join(task, pool.io);
        if (result) {
            EXPECT_EQ(*result, 3);
        } else {
            EXPECT_EQ(result.error().kind, TaskError::Kind::cancelled) << result.error().message;
        }
    }
}

// Work on a context of its own (a thread pool) that the caller's loop does not run.
asio::awaitable<bool> on_the_pool(asio::thread_pool::executor_type pool) { co_return pool.running_in_this_thread(); }

asio::awaitable<int> fails_there() {
    throw std::runtime_error("failed there");
    co_return 0;
}

asio::awaitable<std::string> hop_to_the_pool(asio::io_context::executor_type loop,
                                             asio::thread_pool::executor_type pool) {
    const bool there = co_await oru::base::run_on(pool, on_the_pool(pool));
    const bool back = loop.running_in_this_thread();
    std::string failure;
    try {
        (void)co_await oru::base::run_on(pool, fails_there());
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    co_return fmt::format("{} {} {}", there, back, failure);
}

TEST(RunOn, WorkOnAnotherContextResumesTheCallerWithItsOutcome) {
    Threads loop(1);
    asio::thread_pool pool(1);
    auto task = oru::base::spawn(loop.io.get_executor(), hop_to_the_pool(loop.io.get_executor(), pool.get_executor()));
    auto result = join(task, loop.io);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "true true failed there");
}

TEST(RunOn, CancellingTheCallerReachesWorkOnAnotherContext) {
    Threads loop(1);
    asio::thread_pool pool(1);
    std::atomic<bool> waiting{false}, aborted{false};
    auto task =
        oru::base::spawn(loop.io.get_executor(), oru::base::run_on(pool.get_executor(), wait_long(&waiting, &aborted)));
    const auto deadline = std::chrono::steady_clock::now() + oru::test::wait_bound;
    while (!waiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(waiting);
    task.cancel();
    auto result = join(task, loop.io);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TaskError::Kind::cancelled);
    EXPECT_TRUE(aborted);
}

// What the caller keeps while it waits; its frame's end and its resumption are marked.
struct CallerMarks {
    std::atomic<bool> resumed{false};
    std::atomic<bool> frame_gone{false};
};

asio::awaitable<int> held_on_the_pool(std::promise<void>* started, std::shared_future<void> go) {
    started->set_value();
    go.wait();
    co_return 7;
}

asio::awaitable<void> wait_for_the_pool(asio::thread_pool::executor_type pool, std::promise<void>* started,
                                        std::shared_future<void> go, std::shared_ptr<CallerMarks> marks) {
    struct Gone {
        CallerMarks* marks;
        ~Gone() { marks->frame_gone = true; }
    } gone{marks.get()};
    (void)co_await oru::base::run_on(pool, held_on_the_pool(started, std::move(go)));
    marks->resumed = true;
}

// The caller's loop ends while the work is still on the pool: the waiting caller goes
// with its loop, and the result that comes afterwards reaches nothing of that loop
// (under the sanitizers: no post into the freed loop).
TEST(RunOn, AResultFromAnotherContextAfterTheCallersLoopEndedIsDropped) {
    asio::thread_pool pool(1);
    auto marks = std::make_shared<CallerMarks>();
    std::promise<void> started, go;
    {
        asio::io_context loop;
        auto work = asio::make_work_guard(loop);
        std::thread runner([&] { loop.run(); });
        asio::co_spawn(loop, wait_for_the_pool(pool.get_executor(), &started, go.get_future().share(), marks),
                       asio::detached);
        ASSERT_EQ(started.get_future().wait_for(oru::test::wait_bound), std::future_status::ready);
        work.reset();
        loop.stop();
        runner.join();
    }
    EXPECT_TRUE(marks->frame_gone) << "the waiting caller outlived its loop";
    go.set_value();
    pool.join();
    EXPECT_FALSE(marks->resumed);
}

}  // namespace
