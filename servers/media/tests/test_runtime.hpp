/*
 * A promise carries each result from the io_context's thread to the thread that called run, which
 * blocks on the future. So run must be called from another thread than the runtime's own, which
 * has to stay free to resume the task.
 */
#pragma once

// The runtime of clients under test: one thread running an io_context, and a run of a
// coroutine from the test's thread that waits for its result with a bound.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace oru::media_server::testing {

class TestRuntime {
public:
    TestRuntime() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~TestRuntime() {
        work_.reset();
        // Dropping the work guard alone would let io_.run() wait for operations still pending, so
        // stop() makes it return before the join.
        io_.stop();
        thread_.join();
    }
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(60)) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        // The task and promise go in as parameters because those live in the coroutine's frame,
        // while captures would die with the temporary lambda. Sharing the promise lets a task
        // finish after run has timed out.
        boost::asio::co_spawn(
            io_,
            [](boost::asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(t);
                    p->set_value();
                } else {
                    p->set_value(co_await std::move(t));
                }
            }(std::move(task), promise),
            boost::asio::detached);
        if (future.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error("the task did not finish in time");
        return future.get();
    }
    boost::asio::io_context& io() { return io_; }

private:
    // Declared first, so it exists before the guard and the thread that use it.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace oru::media_server::testing
