#include "oru/desktop/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"

namespace oru::desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

std::shared_ptr<Shutdown> Shutdown::create(asio::any_io_executor executor, Steps steps,
                                           std::chrono::milliseconds client_deadline) {
    return std::shared_ptr<Shutdown>(new Shutdown(std::move(executor), std::move(steps), client_deadline));
}

void Shutdown::request() {
    if (requested_.exchange(true)) return;
    shutting_down_ = true;
    if (steps_.save_window_place) steps_.save_window_place();
    (void)base::spawn_detached(
        executor_,
        [](std::shared_ptr<Shutdown> self) -> asio::awaitable<void> {
            co_await self->wait_update_then_exit();
        }(shared_from_this()),
        "oru_desktop::shutdown", "the shutdown");
}

asio::awaitable<void> Shutdown::wait_update_then_exit() {
    if (steps_.update_waiting && steps_.install_pending_update && steps_.update_waiting())
        co_await steps_.install_pending_update(shared_from_this());
    co_await shutdown_task();
    if (steps_.exit) steps_.exit();
}

asio::awaitable<void> Shutdown::shutdown_task() {
    shutting_down_ = true;
    if (steps_.stop_updates) steps_.stop_updates();
    if (steps_.close_viewers) steps_.close_viewers();
    if (steps_.close_overlay) steps_.close_overlay();
    if (steps_.hide_inline_view) steps_.hide_inline_view();
    if (!steps_.stop_client) co_return;
    // The client's stop runs as its own task, so that abandoning it at the deadline
    // leaves it to finish (or not) on its own without holding up the exit.
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(executor_, 1);
    (void)base::spawn_detached(
        executor_,
        [](auto stop, auto done) -> asio::awaitable<void> {
            co_await stop();
            done->try_send(boost::system::error_code{});
        }(steps_.stop_client, done),
        "oru_desktop::shutdown", "stopping the client");
    asio::steady_timer deadline(executor_, deadline_);
    auto waited = co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (waited.index() == 1)
        base::logger("oru_desktop")->warn("core did not stop within {}; going on anyway", duration_text(deadline_));
}

}  // namespace oru::desktop
