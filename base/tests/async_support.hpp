#pragma once

// Helpers for driving coroutines in tests: every wait is bounded, none sleeps.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace oru::test {

inline constexpr std::chrono::seconds wait_bound{10};

// Runs `ioc` on this thread until `future` is ready; throws when the bound passes.
template <typename T>
T drive(boost::asio::io_context& ioc, std::future<T>& future) {
    const auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the coroutine did not finish in time");
        if (ioc.stopped()) {
            ioc.restart();
            std::this_thread::yield();
        }
        ioc.run_one_for(std::chrono::milliseconds(10));
    }
    return future.get();
}

// Starts `task` on `ioc` and returns its future; the caller drives the context.
template <typename T>
std::future<T> start(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
}

// Runs `task` on `ioc` to completion and returns its result.
template <typename T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
    auto future = start(ioc, std::move(task));
    return drive(ioc, future);
}

// Runs every handler that is ready, so started coroutines reach their first wait.
inline void settle(boost::asio::io_context& ioc) {
    ioc.restart();
    ioc.poll();
}

// Waits (bounded) for a future fed by another thread or a thread pool.
template <typename T>
T await_future(std::future<T>& future) {
    if (future.wait_for(wait_bound) != std::future_status::ready)
        throw std::runtime_error("the future was not ready in time");
    return future.get();
}

}  // namespace oru::test
