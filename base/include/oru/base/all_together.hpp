#pragma once

// Running several coroutines at once and taking their results together.

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oru::base {

// Runs every task at once on the caller's executor and gives their results in the
// order given, once all have ended: one task slow to end holds up none of the others.
// A cancellation of the caller reaches every task, and the caller resumes only after
// all have ended, so that a task may use what the caller's frame holds. When tasks
// fail, the first failure in the order given is rethrown, after all have ended.
template <typename T>
[[nodiscard]] boost::asio::awaitable<std::vector<T>> all_together(std::vector<boost::asio::awaitable<T>> tasks) {
    namespace asio = boost::asio;
    if (tasks.empty()) co_return std::vector<T>{};
    const auto executor = co_await asio::this_coro::executor;
    using Started = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<T>>(), asio::deferred));
    std::vector<Started> started;
    started.reserve(tasks.size());
    for (auto& task : tasks) started.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(started));
    auto ending = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, errors, results] = co_await std::move(ending);
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    co_return std::move(results);
}

}  // namespace oru::base
