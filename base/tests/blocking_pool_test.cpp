#include "oru/base/blocking_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "oru/base/task.hpp"

namespace {

namespace asio = boost::asio;
using oru::base::BlockingError;
using oru::base::BlockingPool;

std::string this_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(BlockingPool, RunsOffTheRuntimeThreadAndResumesOnIt) {
    asio::io_context io;
    BlockingPool pool("oru-blocking", 2, 8);
    const auto runtime = std::this_thread::get_id();
    struct Seen {
        std::thread::id work;
        std::string name;
        std::thread::id resumed;
        int value;
    };
    auto seen = oru::test::run(io, [&]() -> asio::awaitable<Seen> {
        Seen s;
        auto r = co_await pool.run([&] {
            s.work = std::this_thread::get_id();
            s.name = this_thread_name();
            return std::make_unique<int>(41);  // a move-only result
        });
        s.resumed = std::this_thread::get_id();
        s.value = r ? **r + 1 : -1;
        co_return s;
    }());
    EXPECT_NE(seen.work, runtime);
    EXPECT_EQ(seen.name.rfind("oru-blocking-", 0), 0u) << seen.name;
    EXPECT_EQ(seen.resumed, runtime);
    EXPECT_EQ(seen.value, 42);
}

TEST(BlockingPool, AwaitingFromAStrandKeepsTheStrand) {
    // A task runs on a strand of its own, and the awaited work resumes it there. The
    // strand's executor is copied into the waiting operation and must be let go of
    // exactly once: one release too many frees the strand under the task, which
    // still runs on it (AddressSanitizer and valgrind report the use after free).
    asio::io_context io;
    BlockingPool pool("t", 2, 8);
    auto body = [](BlockingPool& pool) -> asio::awaitable<int> {
        int sum = 0;
        for (int i = 0; i < 20; ++i) {
            auto work = pool.run([i] { return i; });
            auto r = co_await std::move(work);
            sum += r.value_or(-1000);
        }
        co_return sum;
    }(pool);
    auto task = oru::base::spawn(io.get_executor(), std::move(body));
    auto joined = oru::test::run(io, task.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, 190);
}

// A caller may end its runtime as soon as it has its result (a client's last
// handle goes, the runtime stops and is destroyed): by then the pool must hold
// nothing of the work, whose captures are the caller's objects (a client, sockets
// and timers of that runtime). Here the work's capture runs the caller's ready
// handlers as it goes, so a result handed back before the work is let go of
// resumes the caller while the capture still lives.
TEST(BlockingPool, TheWorkIsLetGoOfBeforeTheCallerResumes) {
    asio::io_context io;
    BlockingPool pool("t", 1, 8);
    struct Capture {
        asio::io_context* io;
        std::atomic<bool>* gone;
        std::promise<void>* ended;
        Capture(asio::io_context* io, std::atomic<bool>* gone, std::promise<void>* ended)
            : io(io), gone(gone), ended(ended) {}
        Capture(Capture&& other) noexcept
            : io(std::exchange(other.io, nullptr)), gone(other.gone), ended(other.ended) {}
        ~Capture() {
            if (!io) return;
            io->poll();
            gone->store(true);
            ended->set_value();
        }
    };
    std::atomic<bool> gone{false};
    std::promise<void> ended;
    std::promise<void> go;
    std::optional<bool> gone_at_resume;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto work = pool.run([c = Capture(&io, &gone, &ended), started = go.get_future().share()] {
                started.wait();
                return 1;
            });
            auto r = co_await std::move(work);
            EXPECT_EQ(r.value_or(0), 1);
            gone_at_resume = gone.load();
        },
        asio::detached);
    io.poll();  // the caller starts and waits on the pool
    go.set_value();
    // The pool's thread alone runs the caller's handlers until the work is gone.
    ASSERT_EQ(ended.get_future().wait_for(oru::test::wait_bound), std::future_status::ready);
    io.run_for(oru::test::wait_bound);
    ASSERT_TRUE(gone_at_resume.has_value());
    EXPECT_TRUE(*gone_at_resume) << "the caller resumed while the pool still held its work";
}

TEST(BlockingPool, AThrowBecomesAFailure) {
    asio::io_context io;
    BlockingPool pool("t", 1, 4);
    auto r = oru::test::run(io, [&]() -> asio::awaitable<std::expected<void, BlockingError>> {
        co_return co_await pool.run([] { throw std::runtime_error("keyring gone"); });
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (BlockingError{BlockingError::Kind::failed, "keyring gone", 1}));
}

// How an abnormal end reads, in the pool's words and as a task's: each awaited work
// has its own number, and a throw without a message is told apart from one with.
TEST(BlockingPool, AnAbnormalEndIsToldWithTheWorksNumber) {
    asio::io_context io;
    BlockingPool pool("t", 1, 4);
    auto run = [&](auto work) {
        return oru::test::run(
            io, [&]() -> asio::awaitable<std::expected<void, BlockingError>> { co_return co_await pool.run(work); }());
    };
    ASSERT_TRUE(run([] {}));
    auto thrown = run([] { throw std::runtime_error("device busy"); });
    auto bare = run([] { throw 7; });
    pool.stop();
    auto refused = run([] {});
    ASSERT_FALSE(thrown);
    ASSERT_FALSE(bare);
    ASSERT_FALSE(refused);
    const std::pair<BlockingError, std::pair<const char*, const char*>> cases[] = {
        {thrown.error(), {"device busy", "task 2 panicked with message device busy"}},
        {bare.error(), {"unknown exception", "task 3 panicked"}},
        {refused.error(), {"the blocking pool has stopped", "task 4 was cancelled"}},
        {BlockingError{BlockingError::Kind::full, {}, 9}, {"the blocking pool is full", "task 9 was cancelled"}},
    };
    for (const auto& [error, texts] : cases) {
        EXPECT_EQ(oru::base::blocking_error_text(error), texts.first);
        EXPECT_EQ(oru::base::blocking_task_text(error), texts.second);
    }
}

TEST(BlockingPool, TheRuntimeKeepsServingWhileWorkBlocks) {
    asio::io_context io;
    BlockingPool pool("t", 1, 4);
    std::promise<void> release;
    auto released = release.get_future().share();
    // (Arguments, not captures: the coroutine outlives this full expression.)
    auto slow = oru::test::start(io, [](BlockingPool& pool, std::shared_future<void> released) -> asio::awaitable<int> {
        // The work is named before it is awaited: g++ 12 destroys a temporary
        // holding a capture with a destructor twice when it sits inside co_await.
        auto work = pool.run([released] {
            released.wait();
            return 1;
        });
        auto r = co_await std::move(work);
        co_return r.value_or(-1);
    }(pool, released));
    // Another coroutine finishes on the same runtime thread while the work blocks.
    EXPECT_EQ(oru::test::run(io, []() -> asio::awaitable<int> { co_return 5; }()), 5);
    release.set_value();
    EXPECT_EQ(oru::test::drive(io, slow), 1);
}

TEST(BlockingPool, WorkBeyondTheBoundIsRefusedAtOnce) {
    asio::io_context io;
    BlockingPool pool("t", 1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::latch started(1);
    // One job holds the only thread, one waits in the queue: the third is refused.
    ASSERT_TRUE(pool.post([&started, released] {
        started.count_down();
        released.wait();
    }));
    started.wait();
    ASSERT_TRUE(pool.post([] {}));
    auto r = oru::test::run(io, [&]() -> asio::awaitable<std::expected<int, BlockingError>> {
        co_return co_await pool.run([] { return 3; });
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BlockingError::Kind::full);
    EXPECT_FALSE(pool.post([] {}));
    release.set_value();
}

TEST(BlockingPool, QueuedWorkStillRunsWhenThePoolStops) {
    std::atomic<int> ran = 0;
    std::promise<void> release;
    auto released = release.get_future().share();
    {
        BlockingPool pool("t", 1, 8);
        ASSERT_TRUE(pool.post([released] { released.wait(); }));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&ran] { ++ran; }));
        release.set_value();
        pool.stop();
        EXPECT_EQ(ran.load(), 3);
        EXPECT_FALSE(pool.post([&ran] { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 3);
}

TEST(BlockingPool, AStoppedPoolRefusesAwaitedWork) {
    asio::io_context io;
    BlockingPool pool("t", 1, 4);
    pool.stop();
    auto r = oru::test::run(io, [&]() -> asio::awaitable<std::expected<int, BlockingError>> {
        co_return co_await pool.run([] { return 3; });
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BlockingError::Kind::stopped);
}

}  // namespace
