/*
 * Runs room coroutines to their end from an ordinary test body, so tests read as straight-line
 * code. The server and the factory are static and nothing here starts them by itself: a suite that
 * joins rooms calls start_server before its first join, which dereferences both pointers, and
 * stop_server after its last test. join keeps a reference to the room for TearDown to close and
 * gives the test the receiver that next_of drains.
 */
#pragma once
// Members in rooms on the stand-in media server: one server and one peer connection
// factory for a suite, rooms the test joins, closed after it.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "oru/room/room/room.hpp"
#include "rtc_backend.hpp"
#include "test_runtime.hpp"

namespace oru::media_engine::test {

class RoomFixture : public ::testing::Test {
protected:
    using Room = oru::room::room::Room;
    using RoomEvents = oru::base::ChannelReceiver<oru::room::room::RoomEvent>;

    static void start_server() {
        oru::media_server::ServerConfig config;
        config.departure_timeout = std::chrono::seconds(20);
        server_ = new oru::media_server::testing::MediaServerFixture(config, oru::media_server::make_rtc_backend());
        factory_ = new oru::webrtc_binding::PeerConnectionFactory(
            oru::webrtc_binding::PeerConnectionFactory::create(false, true));
    }
    // Deletes in the reverse order of creation. The pointers are nulled, so a second call deletes
    // null, which does nothing.
    static void stop_server() {
        delete factory_;
        factory_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override {
        // The lambda captures nothing and takes the room by value, so the coroutine's own frame
        // holds a reference until close has finished.
        for (auto& room : rooms_)
            runtime_.run([](std::shared_ptr<Room> r) -> boost::asio::awaitable<void> { co_await r->close(); }(room));
    }

    std::pair<std::shared_ptr<Room>, RoomEvents> join(const std::string& room, const std::string& identity) {
        oru::room::room::RoomConnectOptions options;
        auto joined = runtime_.run(Room::connect(server_->url(), server_->token(room, identity), options, *factory_));
        // Throws because gtest's ASSERT macros need a function returning void; gtest reports the
        // exception as a failure of the test.
        if (!joined) throw std::runtime_error("join failed: " + joined.error().text());
        // Copied before the pair is moved out below, which would leave this pointer empty.
        rooms_.push_back(joined->first);
        return std::move(*joined);
    }

    // The next event that `match` accepts, within `bound` from now: the events skipped on
    // the way share the one deadline.
    template <class E>
    std::optional<E> next_of(RoomEvents& rx, const std::function<bool(const E&)>& match,
                             std::chrono::seconds bound = std::chrono::seconds(30)) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
            auto event = runtime_.run(
                [](RoomEvents* rx,
                   Clock::time_point deadline) -> boost::asio::awaitable<std::optional<oru::room::room::RoomEvent>> {
                    using namespace boost::asio::experimental::awaitable_operators;
                    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
                    auto first = co_await (rx->receive() || timer.async_wait(boost::asio::use_awaitable));
                    // Index 1 means the timer won. An empty receive ends the wait as well, before
                    // the deadline, instead of looping on a channel that gives nothing.
                    if (first.index() == 1 || !std::get<0>(first)) co_return std::nullopt;
                    co_return std::move(*std::get<0>(first));
                }(&rx, deadline),
                bound + std::chrono::seconds(5));
            if (!event) return std::nullopt;
            // An event of another type, or one that match declines, is dropped and not put back,
            // so a later next_of on the same receiver can't find it.
            if (const auto* e = std::get_if<E>(&*event); e && match(*e)) return *e;
        }
    }

    static inline oru::media_server::testing::MediaServerFixture* server_ = nullptr;
    static inline oru::webrtc_binding::PeerConnectionFactory* factory_ = nullptr;
    oru::media_server::testing::TestRuntime runtime_;
    std::vector<std::shared_ptr<Room>> rooms_;
};

}  // namespace oru::media_engine::test
