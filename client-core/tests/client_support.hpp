#pragma once

// A client on its own runtime thread, with a subscriber that waits for events with a
// bound.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <thread>

#include "oru/client_core/client.hpp"

namespace oru::test {

namespace cc = oru::client_core;

struct ClientHarness {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner;
    std::filesystem::path data;
    std::shared_ptr<cc::MemoryCredentialStore> credentials = std::make_shared<cc::MemoryCredentialStore>();
    cc::ClientPtr client;
    std::optional<cc::EventReceiver> events;

    explicit ClientHarness(std::function<void(cc::ClientConfig&)> adjust = {}, cc::ClientHooks hooks = {}) {
        char tmpl[] = "/tmp/oru-client-XXXXXX";
        data = ::mkdtemp(tmpl);
        auto config = cc::client_config_in("Oru", data, credentials);
        if (adjust) adjust(config);
        client = cc::Client::create(std::move(config), io.get_executor(), std::move(hooks)).value();
        events = client->subscribe_events();
        runner = std::thread([this] { io.run(); });
    }
    ~ClientHarness() {
        if (client)
            boost::asio::co_spawn(io, client->shutdown(), boost::asio::use_future).wait_for(std::chrono::seconds(5));
        client.reset();
        work.reset();
        io.stop();
        runner.join();
        std::filesystem::remove_all(data);
    }

    // Runs a coroutine on the client's runtime and waits for its result.
    template <class F>
    auto run(F f) {
        return boost::asio::co_spawn(io, f(client), boost::asio::use_future).get();
    }

    // The next event of that kind within the bound, skipping others; none when the
    // bound passes first.
    std::optional<cc::ClientEvent> wait_for(cc::ClientEventKind kind,
                                            std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        auto* receiver = &*events;
        return boost::asio::co_spawn(
                   io,
                   [receiver, kind, bound]() -> boost::asio::awaitable<std::optional<cc::ClientEvent>> {
                       using namespace boost::asio::experimental::awaitable_operators;
                       boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
                       auto find = [receiver, kind]() -> boost::asio::awaitable<std::optional<cc::ClientEvent>> {
                           for (;;) {
                               auto e = co_await receiver->receive();
                               if (!e) co_return std::nullopt;
                               if (e->kind == kind) co_return std::move(*e);
                           }
                       };
                       auto first = co_await (find() || timer.async_wait(boost::asio::use_awaitable));
                       if (first.index() == 1) co_return std::nullopt;
                       co_return std::get<0>(std::move(first));
                   },
                   boost::asio::use_future)
            .get();
    }

    // Every event queued so far, in order.
    std::vector<cc::ClientEvent> drain() {
        std::vector<cc::ClientEvent> out;
        while (auto e = events->try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

inline model::User test_user(std::uint64_t id, std::string name) {
    model::User u;
    u.id = model::Snowflake{id};
    u.username = std::move(name);
    return u;
}

}  // namespace oru::test
