// Closes that race other work: a close while a resume's stream is still opening (the
// server takes the member back with the upgrade, so the stream that opens after the
// close carries a leave before it is closed, whether the resume was only overtaken by
// the close or also cut off by it), and closes over a link that takes nothing, raced by
// sends or by a resume's flush of the queue.

#include "oru/room/signal_client/client.hpp"
#include "oru/room/signal_client/region.hpp"

#include "fake_transport.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../base/tests/net/loopback_server.hpp"
#include "../../rtc_engine/tests/log_capture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace oru::room::signal_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds each upgrade until released, then reads the connection to its end and keeps
// what the client sent.
class HeldUpgradeServer final : public ::oru::net::testing::LoopbackServer {
public:
    HeldUpgradeServer() { start(); }
    ~HeldUpgradeServer() {
        release();
        stop();
    }
    std::string url() const { return "ws://127.0.0.1:" + port_text(); }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Whether an upgrade has come and waits, within a bound.
    bool wait_for_upgrade() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, oru::test::wait_bound, [&] { return held_ > 0; });
    }
    // What one connection sent, once it has ended, within a bound.
    std::optional<std::vector<proto::SignalRequest>> wait_for_end() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, oru::test::wait_bound, [&] { return ended_; })) return std::nullopt;
        return requests_;
    }

private:
    void serve(tcp::socket peer) override {
        {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        boost::beast::websocket::stream<tcp::socket> ws(std::move(peer));
        boost::system::error_code ec;
        ws.accept(ec);
        std::vector<proto::SignalRequest> got;
        while (!ec) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) break;
            auto data = buffer.cdata();
            auto request = proto::decode<proto::SignalRequest>(
                std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
            if (request) got.push_back(std::move(*request));
        }
        std::lock_guard lock(mutex_);
        requests_ = std::move(got);
        ended_ = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
    bool ended_ = false;
    std::vector<proto::SignalRequest> requests_;
};

TEST(ACloseDuringAResume, LeavesOnTheStreamThatOpensAfterIt) {
    const struct {
        const char* what;
        bool cut;  // the resume is cancelled right after the close, as the engine's close does
    } cases[] = {{"overtaken by the close", false}, {"cut off by the close", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldUpgradeServer server;
        asio::io_context io;
        auto inner = std::make_shared<SignalClientInner>();
        inner->url = server.url();
        inner->token = "token";
        inner->join_response.participant.emplace().sid = "PA_me";
        // The old stream the resume retires.
        auto old = std::make_shared<testing::FakeConnection>();
        auto [stream, rx] = signal_stream_spawn(io.get_executor(), old);
        inner->state = SignalLifecycleState{SignalLifecycleState::Kind::Connected, std::move(stream)};
        auto [events_tx, events_rx] = base::make_channel<SignalEvent>();
        auto client = std::make_shared<SignalClient>(
            inner, events_tx, base::spawn(io.get_executor(), []() -> asio::awaitable<void> { co_return; }()));

        auto resume = base::spawn(io.get_executor(), [](std::shared_ptr<SignalClient> client) -> asio::awaitable<void> {
            (void)co_await signal_resume(*client, 1);
        }(client));
        old->end();
        // Driven from here while the server's thread holds the upgrade.
        auto upgrade_seen = std::async(std::launch::async, [&] { return server.wait_for_upgrade(); });
        while (upgrade_seen.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
        ASSERT_TRUE(upgrade_seen.get()) << "the resume's upgrade never came";

        // The close's leave finds no stream yet and is dropped; the close then ends the client.
        oru::test::run(io, signal_send(*inner, leave_request(proto::DisconnectReason::ClientInitiated)));
        oru::test::run(io, signal_close(*client, 2000ms));
        ASSERT_EQ(inner->state.kind, SignalLifecycleState::Kind::Closed);
        if (c.cut) resume.cancel();
        oru::test::settle(io);
        server.release();

        auto ended = oru::test::run(io, resume.join());
        (void)ended;
        auto sent = std::async(std::launch::async, [&] { return server.wait_for_end(); });
        while (sent.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
        auto requests = sent.get();
        ASSERT_TRUE(requests) << "the late stream was never closed";
        ASSERT_EQ(requests->size(), 1u) << "the late stream carried no leave";
        const auto* leave = std::get_if<proto::signal_request::Leave>(&requests->front().message);
        ASSERT_NE(leave, nullptr);
        EXPECT_EQ(leave->reason, static_cast<std::int32_t>(proto::DisconnectReason::ClientInitiated));
        EXPECT_FALSE(leave->can_reconnect);
    }
}

// Closes over a link that takes none of the client's writes for its first 600 ms, and
// every write after: longer than a close may take, so a close that waits for a write
// overruns its bound, and anything a close let through reaches the server once the
// link is back. Each close keeps the deadline it was given, whatever work races it:
// a send begun before it, or a resume's flush of the queue, gives its write up once
// the deadline has passed (a queued kind goes back to the queue, a queue entry is
// logged and lost), and a send begun after it finds the client closing and writes
// nothing (a queued kind is queued, a pass-through kind dropped, as with no transport).
TEST(AStalledLink, TheCloseKeepsItsDeadlineWhateverSendsRaceIt) {
    enum class Closing { cut_connect, client_close, resume_flush };
    enum class Racing { none, begun_before, begun_after };
    constexpr auto dropped_closing = "dropping pass-through signal: no confirmed transport";
    const struct {
        const char* what;
        Closing closing;
        Racing racing;
        bool pass_through;                // the racing send is a trickle, not a mute
        std::vector<std::string> queued;  // the mutes queued once all is over, in order
        std::size_t lost;                 // queue entries logged as lost
        std::size_t dropped;              // pass-through sends dropped for want of a transport
    } cases[] = {
        {"a connect cut off while it waits for its join", Closing::cut_connect, Racing::none, false, {}, 0, 0},
        {"a client close while the ping's write is held", Closing::client_close, Racing::none, false, {}, 0, 0},
        {"a client close with a send begun before it, flushing what was queued",
         Closing::client_close,
         Racing::begun_before,
         false,
         {"TR_a"},
         2,
         0},
        {"a client close with a send begun 20 ms after it",
         Closing::client_close,
         Racing::begun_after,
         false,
         {"TR_a"},
         0,
         0},
        {"a client close with a pass-through send begun 20 ms after it",
         Closing::client_close,
         Racing::begun_after,
         true,
         {},
         0,
         1},
        {"a client close while a resume's flush of the queue is held",
         Closing::resume_flush,
         Racing::none,
         false,
         {},
         2,
         0},
    };
    const auto link_back_after = 600ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rtc_engine::LogCapture lines("signal_client");
        const auto connector = std::make_shared<testing::StallingConnector>();
        const testing::ScopedConnector registration(connector);
        ASSERT_TRUE(registration.registered()) << "another connector was left registered";
        asio::io_context io;
        SignalOptions options;
        options.timings.close_grace = 3000ms;
        options.timings.join_wait = 30000ms;
        options.timings.write_limit = 5000ms;
        options.cut_deadline = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
            std::chrono::steady_clock::time_point::max());
        const auto link_back_at = [&](std::chrono::steady_clock::time_point at) {
            return base::spawn(io.get_executor(),
                               [](std::shared_ptr<testing::FakeConnection> link,
                                  std::chrono::steady_clock::time_point at) -> asio::awaitable<void> {
                                   asio::steady_timer timer(co_await asio::this_coro::executor, at);
                                   co_await timer.async_wait(asio::use_awaitable);
                                   link->hold_sends = false;
                               }(connector->last, at));
        };
        // The racing send, and how long it took from its start.
        const auto send_after = [](std::shared_ptr<SignalClient> client, proto::SignalRequest request,
                                   std::chrono::milliseconds after,
                                   std::shared_ptr<std::chrono::steady_clock::duration> took) -> asio::awaitable<void> {
            if (after.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, after);
                co_await timer.async_wait(asio::use_awaitable);
            }
            const auto begun = std::chrono::steady_clock::now();
            co_await client->send(std::move(request));
            *took = std::chrono::steady_clock::now() - begun;
        };
        const auto racing_request = c.pass_through ? testing::trickle_request("late") : testing::mute_request("TR_a");
        const auto send_took = std::make_shared<std::chrono::steady_clock::duration>();
        std::shared_ptr<SignalClient> client;
        std::optional<base::TaskHandle<void>> racing, link_back;
        std::chrono::steady_clock::time_point started;
        if (c.closing == Closing::cut_connect) {
            auto connecting = base::spawn(io.get_executor(), [](SignalOptions options) -> asio::awaitable<void> {
                (void)co_await signal_connect("ws://stalled.invalid", "token", std::move(options));
            }(options));
            while (!connector->last) io.run_one_for(10ms);
            oru::test::settle(io);
            started = std::chrono::steady_clock::now();
            link_back.emplace(link_back_at(started + link_back_after));
            options.cut_deadline->store(started + 300ms);
            connecting.cancel();
            (void)oru::test::run(io, connecting.join());
        } else if (c.closing == Closing::resume_flush) {
            // A resumed stream over the stalled link, not yet confirmed, with requests
            // queued meanwhile: finishing the resume writes them under the state's write
            // lock, and the first of them is what the link holds.
            connector->last = std::make_shared<testing::FakeConnection>();
            connector->last->hold_sends = true;
            auto inner = std::make_shared<SignalClientInner>();
            inner->url = "ws://stalled.invalid";
            inner->options = options;
            inner->join_response.participant.emplace().sid = "PA_me";
            auto [stream, messages] =
                signal_stream_spawn(io.get_executor(), connector->last, options.timings.write_limit);
            inner->state = SignalLifecycleState{SignalLifecycleState::Kind::Reconnecting, std::move(stream)};
            inner->queue.push_back(testing::mute_request("TR_q1"));
            inner->queue.push_back(testing::mute_request("TR_q2"));
            auto [events_tx, events_rx] = base::make_channel<SignalEvent>();
            client = std::make_shared<SignalClient>(
                inner, events_tx, base::spawn(io.get_executor(), []() -> asio::awaitable<void> { co_return; }()));
            racing.emplace(
                base::spawn(io.get_executor(), [](std::shared_ptr<SignalClient> client) -> asio::awaitable<void> {
                    co_await signal_finish_resume(*client);
                }(client)));
            oru::test::settle(io);
            ASSERT_GT(connector->last->sends_running.load(), 0) << "the link holds none of the flush's writes";
            started = std::chrono::steady_clock::now();
            link_back.emplace(link_back_at(started + link_back_after));
            oru::test::run(io, signal_close(*client, 300ms));
        } else {
            auto connecting =
                base::spawn(io.get_executor(),
                            [](SignalOptions options, std::shared_ptr<SignalClient>& client) -> asio::awaitable<void> {
                                auto connected =
                                    co_await signal_client_connect("ws://stalled.invalid", "token", std::move(options));
                                if (connected) client = connected->client;
                            }(options, client));
            while (!connector->last) io.run_one_for(10ms);
            proto::SignalResponse joined;
            joined.message.emplace<proto::signal_response::Join>().participant.emplace().sid = "PA_me";
            connector->last->push(joined);
            (void)oru::test::run(io, connecting.join());
            ASSERT_TRUE(client);
            // The ping task's write is the one the link holds.
            while (connector->last->sends_running.load() == 0) io.run_one_for(10ms);
            if (c.racing == Racing::begun_before) {
                // Requests queued while the connection was not confirmed: the send writes
                // them first, and the first of them is what waits behind the ping.
                client->inner()->queue.push_back(testing::mute_request("TR_q1"));
                client->inner()->queue.push_back(testing::mute_request("TR_q2"));
                racing.emplace(base::spawn(io.get_executor(), send_after(client, racing_request, 0ms, send_took)));
                oru::test::settle(io);
            }
            started = std::chrono::steady_clock::now();
            link_back.emplace(link_back_at(started + link_back_after));
            if (c.racing == Racing::begun_after)
                racing.emplace(base::spawn(io.get_executor(), send_after(client, racing_request, 20ms, send_took)));
            oru::test::run(io, signal_close(*client, 300ms));
        }
        const auto took = std::chrono::steady_clock::now() - started;
        std::printf("[figure] %s: the close took %lld ms against its 300 ms\n", c.what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // The close's bound is 300 ms; the margin is for a loaded machine, well short of
        // the link's stall.
        EXPECT_LT(took, 450ms) << "the close waited for a write";
        if (client) {
            EXPECT_EQ(client->inner()->state.kind, SignalLifecycleState::Kind::Closed);
        }
        if (racing) {
            EXPECT_TRUE(racing->is_finished()) << "the racing work outlived the close";
        }
        // A send on a client that is closing has no transport to wait for: it is done at
        // once, not held until the close has taken the state.
        if (c.racing == Racing::begun_after) {
            EXPECT_LT(*send_took, 100ms) << "the send waited behind the close";
        }
        (void)oru::test::run(io, link_back->join());
        oru::test::settle(io);
        EXPECT_TRUE(connector->last->sent().empty()) << "a write reached the server after the close";
        // Nothing was lost without a word, and nothing the close did not write was lost.
        std::vector<std::string> queued;
        if (client) {
            for (const auto& entry : client->inner()->queue) {
                const auto* mute = std::get_if<proto::signal_request::Mute>(&entry.message);
                queued.push_back(mute ? mute->sid : "(not a mute)");
            }
        }
        EXPECT_EQ(queued, c.queued) << lines.text();
        EXPECT_EQ(testing::lost_from_queue(lines.text()), c.lost) << lines.text();
        EXPECT_EQ(lines.count(dropped_closing), c.dropped) << lines.text();
    }
}

// A client that a close has ended may still be resumed. The resumed client writes
// again: what was queued meanwhile, its pings and later requests all reach the new
// stream, whether the close took the state in time or ran out of time behind a write
// the link held.
TEST(AResumedClient, WritesAgainAfterTheCloseThatEndedIt) {
    for (const bool overdue : {false, true}) {
        SCOPED_TRACE(overdue ? "the close ran out of time behind a held ping" : "a close in time");
        rtc_engine::LogCapture lines("signal_client");
        asio::io_context io;
        auto first = std::make_shared<testing::FakeConnection>();
        first->hold_sends = overdue;
        auto inner = std::make_shared<SignalClientInner>();
        inner->url = "ws://fake.invalid";
        inner->options.timings.close_grace = 300ms;
        inner->options.timings.join_wait = 2000ms;
        inner->join_response.ping_interval = 5;
        inner->join_response.ping_timeout = 15;
        inner->join_response.participant.emplace().sid = "PA_me";
        inner->token = "token";
        auto [stream, messages] = signal_stream_spawn(io.get_executor(), first);
        inner->state = SignalLifecycleState{SignalLifecycleState::Kind::Connected, std::move(stream)};
        auto [client, events] =
            start_signal_client(io.get_executor(), SignalConnected{inner, inner->join_response, std::move(messages)});
        // The ping task's first ping goes out at once; held, it keeps the state's read lock.
        if (overdue)
            while (first->sends_running.load() == 0) io.run_one_for(10ms);
        oru::test::run(io, signal_close(*client, 100ms));
        ASSERT_EQ(inner->state.kind, SignalLifecycleState::Kind::Closed);
        first->hold_sends = false;

        const auto connector = std::make_shared<testing::FakeConnector>();
        const testing::ScopedConnector registration(connector);
        ASSERT_TRUE(registration.registered()) << "another connector was left registered";
        auto resuming = base::spawn(io.get_executor(), signal_resume(*client, 1));
        while (!connector->last) {
            io.restart();
            io.run_one_for(10ms);
        }
        proto::SignalResponse answer;
        answer.message.emplace<proto::signal_response::Reconnect>();
        connector->last->push(answer);
        auto resumed = oru::test::run(io, resuming.join());
        ASSERT_TRUE(resumed && *resumed) << lines.text();
        // The deadline of the close that ended the client is no bound of the resumed one.
        EXPECT_FALSE(inner->closed_by);
        oru::test::run(io, signal_finish_resume(*client));
        ASSERT_EQ(inner->state.kind, SignalLifecycleState::Kind::Connected);
        oru::test::run(io, signal_send(*inner, testing::mute_request("TR_after")));

        const auto sent = connector->last->sent();
        ASSERT_FALSE(sent.empty()) << "nothing reached the resumed stream";
        EXPECT_TRUE(std::ranges::any_of(sent, [](const auto& r) {
            return r.message.index() == proto::signal_request::PingReq;
        })) << "no ping reached the resumed stream";
        const auto* last = std::get_if<proto::signal_request::Mute>(&sent.back().message);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->sid, "TR_after");
        EXPECT_TRUE(inner->queue.empty());
        EXPECT_EQ(testing::lost_from_queue(lines.text()), 0u) << lines.text();
        oru::test::run(io, signal_close(*client));
    }
}

asio::awaitable<void> hold_read(SignalClientInner* inner, std::optional<base::AsyncRwLock::ReadGuard>* held) {
    held->emplace(co_await inner->state_lock.read());
}

// A close that begins while a resume of the closed client waits for the state, and gets
// the state after that resume: from its start until it has ended the resumed client,
// a send finds the client closing and is queued at once, never waiting for the state
// behind the close.
TEST(ACloseRacingAResumeOfTheClosedClient, KeepsSendsOffTheStateUntilItHasEndedTheClient) {
    asio::io_context io;
    auto first = std::make_shared<testing::FakeConnection>();
    auto inner = std::make_shared<SignalClientInner>();
    inner->url = "ws://fake.invalid";
    inner->options.timings.close_grace = 300ms;
    inner->join_response.ping_interval = 5;
    inner->join_response.ping_timeout = 15;
    inner->join_response.participant.emplace().sid = "PA_me";
    inner->token = "token";
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), first);
    inner->state = SignalLifecycleState{SignalLifecycleState::Kind::Connected, std::move(stream)};
    auto [client, events] =
        start_signal_client(io.get_executor(), SignalConnected{inner, inner->join_response, std::move(messages)});
    oru::test::run(io, signal_close(*client));
    ASSERT_EQ(inner->state.kind, SignalLifecycleState::Kind::Closed);

    const auto connector = std::make_shared<testing::FakeConnector>();
    const testing::ScopedConnector registration(connector);
    ASSERT_TRUE(registration.registered()) << "another connector was left registered";
    // The state is held while the resume, a reader and then the second close ask for it,
    // so that they get it in that order.
    auto held = inner->state_lock.try_read();
    ASSERT_TRUE(held);
    auto resuming = base::spawn(io.get_executor(), signal_resume(*client, 1));
    oru::test::settle(io);
    std::optional<base::AsyncRwLock::ReadGuard> reader;
    auto reading = base::spawn(io.get_executor(), hold_read(inner.get(), &reader));
    oru::test::settle(io);
    auto closing = base::spawn(io.get_executor(), signal_close(*client));
    oru::test::settle(io);
    ASSERT_FALSE(reader) << "the reader came before the resume";
    held.reset();
    oru::test::settle(io);
    ASSERT_TRUE(reader) << "the reader never had the state";
    ASSERT_EQ(inner->state.kind, SignalLifecycleState::Kind::Reconnecting) << "the resume did not come first";
    EXPECT_TRUE(inner->close_started) << "the resume cleared the mark of the close in flight";

    // The close waits behind the reader: a send now must not wait behind the close.
    auto sending = base::spawn(io.get_executor(), signal_send(*inner, testing::mute_request("TR_during")));
    oru::test::settle(io);
    EXPECT_TRUE(sending.is_finished()) << "the send waits for the state behind the close";

    reader.reset();
    oru::test::run(io, closing.join());
    (void)oru::test::run(io, resuming.join());
    (void)oru::test::run(io, sending.join());
    EXPECT_EQ(inner->state.kind, SignalLifecycleState::Kind::Closed);
    EXPECT_TRUE(inner->close_started);
    EXPECT_TRUE(inner->closed_by);
    // Behind what was queued before it.
    ASSERT_FALSE(inner->queue.empty());
    const auto* queued = std::get_if<proto::signal_request::Mute>(&inner->queue.back().message);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->sid, "TR_during");
    EXPECT_TRUE(connector->last == nullptr || connector->last->sent().size() <= 1u)
        << "the late stream carried more than the close's leave";
}

}  // namespace
}  // namespace oru::room::signal_client
