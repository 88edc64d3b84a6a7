/*
 * Runs coroutines as tasks and checks what their handles report: a result, a failure with its
 * text, a cancel, a time-out, or a result already taken. Most tests use a local io_context, which
 * does nothing until a helper such as run, settle or drive turns it, so the test decides when a
 * task reaches its wait. Tasks are usually parked on a Notify that the test signals or leaves
 * silent. The tests on detached tasks also read what was logged, and the last one covers a bounded
 * shutdown.
 */
#include "oru/base/task.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "oru/base/notify.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/log.hpp"

namespace {

using oru::base::Notify;
using oru::base::spawn;
using oru::base::TaskError;
using oru::base::TaskHandle;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds the handle by reference, so the test can still query or join it afterwards; the handle
// must stay alive until this coroutine ends.
template <typename T>
asio::awaitable<std::expected<T, TaskError>> join(TaskHandle<T>& handle) {
    co_return co_await handle.join();
}

// `go` is a reference kept in the coroutine frame, so the Notify must outlive the task, while
// `value` is copied in.
asio::awaitable<int> wait_then(Notify& go, int value) {
    co_await go.notified();
    co_return value;
}

TEST(Task, JoinGivesTheResult) {
    asio::io_context ioc;
    auto number = spawn(ioc.get_executor(), []() -> asio::awaitable<int> { co_return 7; }());
    // The result type is move-only, so it can reach the joiner only by moves.
    auto owned = spawn(ioc.get_executor(), []() -> asio::awaitable<std::unique_ptr<std::string>> {
        co_return std::make_unique<std::string>("moved out");
    }());
    bool ran = false;
    // The flag comes in as a parameter, not a capture: the lambda is a temporary that is gone
    // before the task runs, while parameters live on in the coroutine frame.
    auto nothing = spawn(ioc.get_executor(), [](bool& ran) -> asio::awaitable<void> {
        ran = true;
        co_return;
    }(ran));
    EXPECT_EQ(oru::test::run(ioc, join(number)), 7);
    // Unwrapped inside a coroutine: `*result` is the unique_ptr and `**result` the string.
    auto text = oru::test::run(ioc, [](TaskHandle<std::unique_ptr<std::string>>& h) -> asio::awaitable<std::string> {
        auto result = co_await h.join();
        co_return result ? **result : "error";
    }(owned));
    EXPECT_EQ(text, "moved out");
    EXPECT_TRUE(oru::test::run(ioc, join(nothing)).has_value());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(number.is_finished());
}

TEST(Task, ExceptionBecomesAFailureWithItsText) {
    asio::io_context ioc;
    auto failing = spawn(ioc.get_executor(), []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would happen at
        // the call, before there is a task to fail.
        co_return 0;
    }());
    EXPECT_EQ(oru::test::run(ioc, join(failing)), std::unexpected(TaskError{TaskError::Kind::failed, "boom"}));
}

TEST(Task, ADetachedTaskThatThrowsIsLoggedNotLost) {
    asio::io_context ioc;
    auto logger = oru::base::logger("test::detached");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // Only the message text is kept, plus the sink's line end, hence the "\n" in the expected
    // line.
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
    auto failing = oru::base::spawn_detached(
        ioc.get_executor(),
        []() -> asio::awaitable<void> {
            throw std::runtime_error("observer broke");
            co_return;
        }(),
        "test::detached", "the event pump");
    // A cancelled one ends quietly.
    Notify never;
    auto cancelled = oru::base::spawn_detached(
        ioc.get_executor(), [](Notify& n) -> asio::awaitable<void> { co_await n.notified(); }(never), "test::detached",
        "the waiter");
    // Brings the second task to its wait on `never`, so that the cancel interrupts a wait already
    // begun.
    oru::test::settle(ioc);
    cancelled.cancel();
    EXPECT_EQ(oru::test::run(ioc, join(failing)),
              std::unexpected(TaskError{TaskError::Kind::failed, "observer broke"}));
    EXPECT_EQ(oru::test::run(ioc, join(cancelled)), std::unexpected(TaskError{TaskError::Kind::cancelled, {}}));
    // Removes the sink pushed above, once both joins have shown that the tasks are over.
    logger->sinks().pop_back();
    auto lines = sink->last_formatted();
    // One line for two tasks: the cancelled one wrote none. It is an ASSERT because lines[0] is
    // read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "the event pump failed: observer broke\n");
}

// The exception is raised when the coroutine is awaited. With two of these under `||` no branch
// succeeds, so the operator throws one error for the pair.
asio::awaitable<void> throw_lane_broke() {
    throw std::runtime_error("lane broke");
    co_return;
}

// A detached task whose waits go through `||` sees a cancel, and a failure of every
// branch, folded into one error: the cancel stays quiet, the failure keeps its text.
TEST(Task, ADetachedTaskWaitingOnTheFirstOfTwoIsQuietWhenCancelledAndLoggedWhenBothFail) {
    using namespace asio::experimental::awaitable_operators;
    struct Case {
        const char* name;
        bool cancel;
        std::vector<std::string> lines;
    };
    // The cancel row expects no log line at all, the failing row exactly one, with the text of a
    // branch.
    for (const Case& c : {Case{"a cancel during a bounded join", true, {}},
                          Case{"both branches failing", false, {"the waiter failed: lane broke\n"}}}) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        auto logger = oru::base::logger("test::detached_or");
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
        sink->set_pattern("%v");
        logger->sinks().push_back(sink);
        Notify never;
        auto stuck = spawn(ioc.get_executor(), wait_then(never, 1));
        // Only the chosen lambda is called, and its coroutine does not start until it is spawned.
        // In the cancel case join_for stays parked, since `stuck` never finishes by itself and the
        // bound is an hour.
        auto body = c.cancel ? [](TaskHandle<int>& s) -> asio::awaitable<void> { (void)co_await s.join_for(1h); }(stuck)
                             : []() -> asio::awaitable<void> { co_await (throw_lane_broke() || throw_lane_broke()); }();
        auto waiter = oru::base::spawn_detached(ioc.get_executor(), std::move(body), "test::detached_or", "the waiter");
        oru::test::settle(ioc);
        if (c.cancel) waiter.cancel();
        auto outcome = oru::test::run(ioc, join(waiter));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, c.cancel ? TaskError::Kind::cancelled : TaskError::Kind::failed);
        logger->sinks().pop_back();
        EXPECT_EQ(sink->last_formatted(), c.lines);
        // `never` is destroyed before the io_context, which would still hold a coroutine waiting
        // on it, so `stuck` is ended and joined while both exist.
        stuck.cancel();
        (void)oru::test::run(ioc, join(stuck));
    }
}

TEST(Task, BoundedWaitTimesOutAndLeavesTheTaskRunning) {
    asio::io_context ioc;
    Notify go;
    auto handle = spawn(ioc.get_executor(), wait_then(go, 42));
    auto first = oru::test::run(ioc, [](TaskHandle<int>& h) -> asio::awaitable<std::expected<int, TaskError>> {
        // Nothing has signalled `go` yet, so the 5ms bound has to run out.
        co_return co_await h.join_for(5ms);
    }(handle));
    EXPECT_EQ(first, std::unexpected(TaskError{TaskError::Kind::timed_out, {}}));
    EXPECT_FALSE(handle.is_finished());
    // The same task is still parked on `go`. The 42 that follows shows that the time-out neither
    // ended it nor used up its result.
    go.notify_one();
    EXPECT_EQ(oru::test::run(ioc, join(handle)), 42) << "the task finished after the timed-out wait";
}

TEST(Task, BoundedWaitReturnsTheResultWhenInTime) {
    asio::io_context ioc;
    Notify go;
    // Signalled before the task has run: the notification is kept, so wait_then goes straight
    // through when it gets there.
    go.notify_one();
    auto handle = spawn(ioc.get_executor(), wait_then(go, 5));
    auto result = oru::test::run(ioc, [](TaskHandle<int>& h) -> asio::awaitable<std::expected<int, TaskError>> {
        co_return co_await h.join_for(oru::test::wait_bound);
    }(handle));
    EXPECT_EQ(result, 5);
}

TEST(Task, CancelFromAnotherThreadEndsTheTaskAsCancelled) {
    asio::thread_pool pool(2);
    Notify never;
    auto handle = spawn(pool.get_executor(), wait_then(never, 1));
    // The pool is already running the task, so the cancel may land before or after it parks on
    // `never`; either way it must end as cancelled.
    std::thread canceller([&handle] { handle.cancel(); });
    canceller.join();
    // The pool's own threads drive the join, so the test thread only waits on a future.
    auto joined = asio::co_spawn(pool, handle.join(), asio::use_future);
    EXPECT_EQ(oru::test::await_future(joined), std::unexpected(TaskError{TaskError::Kind::cancelled, {}}));
    pool.join();
}

TEST(Task, CancelAfterTheEndKeepsTheResult) {
    asio::io_context ioc;
    Notify go;
    go.notify_one();
    auto handle = spawn(ioc.get_executor(), wait_then(go, 3));
    oru::test::settle(ioc);
    // The cancel must come after the end for this test to mean anything, hence an ASSERT.
    ASSERT_TRUE(handle.is_finished());
    handle.cancel();
    EXPECT_EQ(oru::test::run(ioc, join(handle)), 3);
}

TEST(Task, AResultIsHandedOutOnceThenReportedTaken) {
    asio::io_context ioc;
    Notify go;
    go.notify_one();
    auto handle = spawn(ioc.get_executor(), wait_then(go, 3));
    // join_for finishes only once the task has, and takes the result.
    EXPECT_EQ(oru::test::run(ioc, handle.join_for(oru::test::wait_bound)), 3);
    // The first wait moved the 3 out. Later joins, bounded or not, report `taken` instead of
    // waiting for a second result.
    EXPECT_EQ(oru::test::run(ioc, join(handle)), std::unexpected(TaskError{TaskError::Kind::taken, {}}));
    EXPECT_EQ(oru::test::run(ioc, handle.join_for(oru::test::wait_bound)),
              std::unexpected(TaskError{TaskError::Kind::taken, {}}));
}

TEST(Task, JoinsOutliveTheirHandle) {
    asio::io_context ioc;
    Notify go;
    // The handles are temporaries: only the pending joins keep the task's state.
    auto joined = spawn(ioc.get_executor(), wait_then(go, 4)).join();
    auto bounded = spawn(ioc.get_executor(), wait_then(go, 5)).join_for(oru::test::wait_bound);
    auto waiting = oru::test::start(ioc, std::move(joined));
    auto waiting_bounded = oru::test::start(ioc, std::move(bounded));
    // One notify_waiters() has to wake both tasks, so both are brought to their wait first.
    oru::test::settle(ioc);
    go.notify_waiters();
    EXPECT_EQ(oru::test::drive(ioc, waiting), 4);
    EXPECT_EQ(oru::test::drive(ioc, waiting_bounded), 5);
}

TEST(Task, CancelledBeforeItFinishesThenJoined) {
    asio::io_context ioc;
    Notify never;
    auto handle = spawn(ioc.get_executor(), wait_then(never, 1));
    oru::test::settle(ioc);
    EXPECT_FALSE(handle.is_finished());
    handle.cancel();
    EXPECT_EQ(oru::test::run(ioc, join(handle)), std::unexpected(TaskError{TaskError::Kind::cancelled, {}}));
}

TEST(Task, DroppingTheHandleLeavesTheTaskRunning) {
    asio::io_context ioc;
    Notify go;
    auto [tx, rx] = oru::base::make_oneshot<int>();
    {
        auto handle =
            spawn(ioc.get_executor(), [](Notify& go, oru::base::OneshotSender<int> tx) -> asio::awaitable<void> {
                co_await go.notified();
                static_cast<void>(std::move(tx).send(11));
            }(go, std::move(tx)));
        // Parks the task on `go` before the handle leaves the scope, so the drop meets a task
        // under way.
        oru::test::settle(ioc);
    }
    go.notify_one();
    auto got = oru::test::run(ioc, [](auto& rx) -> asio::awaitable<int> {
        auto v = co_await rx.receive();
        co_return v ? *v : -1;
    }(rx));
    EXPECT_EQ(got, 11);
}

// A shutdown that waits for a task: in time, a task stuck on something the cancel
// ends, and one that ignores the cancel, none of which may hang the caller.
TEST(Task, JoinOrCancelWaitsThenCancelsButNeverHangs) {
    asio::io_context ioc;
    Notify go;
    go.notify_one();
    auto in_time = spawn(ioc.get_executor(), wait_then(go, 1));
    EXPECT_TRUE(oru::test::run(ioc, oru::base::join_or_cancel(std::move(in_time), oru::test::wait_bound)));

    Notify never;
    auto stuck = spawn(ioc.get_executor(), wait_then(never, 2));
    auto watched = stuck.join();  // a second join sees how the task ended
    auto outcome = oru::test::start(ioc, std::move(watched));
    // join_or_cancel takes the handle over, so the join that reads the outcome was made
    // beforehand. False means the task did not end within the first bound.
    EXPECT_FALSE(oru::test::run(ioc, oru::base::join_or_cancel(std::move(stuck), 20ms)));
    EXPECT_EQ(oru::test::drive(ioc, outcome), std::unexpected(TaskError{TaskError::Kind::cancelled, {}}));

    // Catches every abort and waits again: the caller is back after two bounds.
    auto aborts = std::make_shared<int>(0);
    auto stop = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(ioc);
    auto stubborn = spawn(ioc.get_executor(), [](auto timer, auto aborts, auto stop) -> asio::awaitable<void> {
        // By default a cancelled coroutine throws at its next co_await. Turned off here, so the
        // loop goes on after a cancel.
        co_await asio::this_coro::throw_if_cancelled(false);
        while (!*stop) {
            timer->expires_after(1h);
            // as_tuple delivers the error code as a value, so an aborted wait does not throw out
            // of the loop.
            auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) ++*aborts;
            // Forgets the cancel just seen, so the next round waits anew for its full hour.
            co_await asio::this_coro::reset_cancellation_state();
        }
    }(timer, aborts, stop));
    // Made before the handle is moved away, to show later whether the task still runs.
    auto left = stubborn.join_for(1h);
    auto left_outcome = oru::test::start(ioc, std::move(left));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(oru::test::run(ioc, oru::base::join_or_cancel(std::move(stubborn), 20ms)));
    // Two 20ms bounds make about 40ms; 5s leaves room for a slow machine and is still far below
    // the hour-long waits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Checked before the timer is cancelled below, as that abort is counted too.
    EXPECT_EQ(*aborts, 1) << "the cancel reached the task";
    EXPECT_NE(left_outcome.wait_for(0s), std::future_status::ready) << "the task is still running";
    // Ended for good, so that nothing of it outlives the test.
    *stop = true;
    // The aborted wait wakes the loop, which now finds `stop` set and leaves; without the flag it
    // would wait another hour.
    timer->cancel();
    EXPECT_TRUE(oru::test::drive(ioc, left_outcome).has_value());
}

}  // namespace
