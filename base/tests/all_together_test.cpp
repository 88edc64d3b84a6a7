#include "oru/base/all_together.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "oru/base/notify.hpp"

namespace {

namespace asio = boost::asio;
using oru::base::all_together;
using oru::base::Notify;
using namespace std::chrono_literals;

// Waits for `go`, then gives `value`: run one after the other, a task that waits for a
// later one would never end.
asio::awaitable<int> after(Notify& go, int value) {
    co_await go.notified();
    co_return value;
}

// Waits for `wait`, then lets `tell` go and gives `value`.
asio::awaitable<int> relay(Notify& wait, Notify& tell, int value) {
    co_await wait.notified();
    tell.notify_one();
    co_return value;
}

asio::awaitable<int> telling(Notify& tell, int value) {
    tell.notify_one();
    co_return value;
}

// The tasks end in the reverse of their order, each let go by the one after it.
TEST(AllTogether, RunsTheTasksAtOnceAndGivesTheirResultsInTheOrderGiven) {
    asio::io_context io;
    Notify first_go, second_go;
    std::vector<asio::awaitable<int>> tasks;
    tasks.push_back(after(first_go, 1));
    tasks.push_back(relay(second_go, first_go, 2));
    tasks.push_back(telling(second_go, 3));
    const auto results = oru::test::run(io, all_together(std::move(tasks)));
    EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));
}

TEST(AllTogether, NoTasksGiveNoResults) {
    asio::io_context io;
    EXPECT_TRUE(oru::test::run(io, all_together(std::vector<asio::awaitable<int>>{})).empty());
}

// A task that fails does not end the others early: the caller, whose frame they may
// use, resumes with the failure only once every task has ended.
TEST(AllTogether, AFailureComesBackOnlyAfterEveryTaskEnded) {
    asio::io_context io;
    Notify go;
    bool slow_ended = false;
    std::vector<asio::awaitable<int>> tasks;
    tasks.push_back([](Notify& go, bool& ended) -> asio::awaitable<int> {
        co_await go.notified();
        ended = true;
        co_return 1;
    }(go, slow_ended));
    tasks.push_back([](Notify& go) -> asio::awaitable<int> {
        go.notify_one();
        throw std::runtime_error("the second failed");
        co_return 2;
    }(go));
    bool slow_ended_at_failure = false;
    std::string failure;
    oru::test::run(io,
                   [](std::vector<asio::awaitable<int>> tasks, const bool& slow_ended, bool& seen,
                      std::string& failure) -> asio::awaitable<void> {
                       try {
                           (void)co_await all_together(std::move(tasks));
                       } catch (const std::runtime_error& error) {
                           failure = error.what();
                           seen = slow_ended;
                       }
                   }(std::move(tasks), slow_ended, slow_ended_at_failure, failure));
    EXPECT_EQ(failure, "the second failed");
    EXPECT_TRUE(slow_ended_at_failure) << "the caller resumed before the other task ended";
}

// Cancelling the caller reaches every task, and it ends without waiting for theirs.
TEST(AllTogether, ACancelOfTheCallerReachesEveryTask) {
    asio::io_context io;
    int aborted = 0;
    const auto waiting = [](int& aborted) -> asio::awaitable<int> {
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        try {
            co_await never.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) ++aborted;
            throw;
        }
        co_return 0;
    };
    std::vector<asio::awaitable<int>> tasks;
    tasks.push_back(waiting(aborted));
    tasks.push_back(waiting(aborted));
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(io, all_together(std::move(tasks)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, std::vector<int>) {
                       ended = failure != nullptr;
                   }));
    oru::test::settle(io);
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(oru::test::wait_bound);
    EXPECT_TRUE(ended) << "the cancelled caller did not end with a failure";
    EXPECT_EQ(aborted, 2) << "the cancel did not reach every task";
}

}  // namespace
