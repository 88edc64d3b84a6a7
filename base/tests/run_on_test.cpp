#include "oru/base/run_on.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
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

}  // namespace
