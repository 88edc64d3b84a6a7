#include "oru/room/signal_client/client.hpp"

#include "fake_transport.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../rtc_engine/tests/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace oru::room::signal_client {
namespace {

namespace asio = boost::asio;
namespace sr = proto::signal_response;
using testing::FakeConnection;
using testing::mute_request;
using testing::trickle_request;

proto::SignalResponse response_of(auto setter) {
    proto::SignalResponse r;
    setter(r.message);
    return r;
}

TEST(PingTimes, ServerValuesThatCannotDriveATimerAreClamped) {
    const struct {
        int interval, timeout, want_interval, want_timeout;
    } cases[] = {{5, 15, 5, 15},
                 {0, 0, 1, 3},
                 {-5, 10, 1, 10},
                 {2, 0, 2, 6},
                 {2, -1, 2, 6},
                 {INT32_MAX, 10, 60, 10},
                 {10, INT32_MAX, 10, 120},
                 {60, 0, 60, 120},
                 {INT32_MAX, 0, 60, 120},
                 {INT32_MIN, INT32_MIN, 1, 3}};
    for (const auto& c : cases) {
        proto::JoinResponse join;
        join.ping_interval = c.interval;
        join.ping_timeout = c.timeout;
        auto [interval, timeout] = effective_ping_times(join);
        EXPECT_EQ(interval.count(), c.want_interval) << c.interval;
        EXPECT_EQ(timeout.count(), c.want_timeout) << c.timeout;
    }
}

TEST(ReconnectWaitRouting, MessagesBeforeTheAnswerAreHeldInOrder) {
    asio::io_context io;
    auto [tx, rx] = make_signal_message_channel();
    (void)tx.send(response_of([](auto& m) { m.template emplace<sr::Update>(); }));
    (void)tx.send(response_of([](auto& m) {
        m.template emplace<sr::Offer>(proto::SessionDescription{"offer", "v=0", 0, {}});
    }));
    (void)tx.send(response_of(
        [](auto& m) { m.template emplace<sr::Reconnect>(proto::ReconnectResponse{.last_message_seq = 9}); }));
    (void)tx.send(response_of([](auto& m) { m.template emplace<sr::Pong>(1); }));
    auto waited = oru::test::run(io, signal_handle_reconnect_response(rx));
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->response.last_message_seq, 9u);
    ASSERT_EQ(waited->held.size(), 2u);
    EXPECT_EQ(signal_message_name(waited->held[0].response), "Update");
    EXPECT_EQ(signal_message_name(waited->held[1].response), "Offer");
    // What followed the answer stays for the next reader.
    auto next = rx.try_receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->message.index(), sr::Pong);
}

// A server that floods the wait for its answer: the messages held for the new ping
// task keep their share of the inbound budget, so the reading pauses at the budget.
TEST(ReconnectWaitRouting, AFloodBeforeTheAnswerHoldsNoMoreThanTheBudget) {
    constexpr int flood = 40;
    constexpr std::size_t size = 1024 * 1024;
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    for (int i = 0; i < flood; ++i)
        conn->push(response_of([](auto& m) { m.template emplace<sr::RefreshToken>(std::string(size, 't')); }));
    conn->push(response_of([](auto& m) { m.template emplace<sr::Reconnect>(); }));
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), conn);
    auto waiting = oru::test::start(io, signal_handle_reconnect_response(messages));
    oru::test::settle(io);
    EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_LE(static_cast<std::size_t>(conn->received.load()) * size, signal_inbound_budget_bytes + size);
    EXPECT_LT(conn->received.load(), flood);
    // The wait ends with the stream, and what it held gives its share back.
    auto closing = oru::test::start(io, signal_stream_close(std::move(stream), false, std::chrono::milliseconds(200)));
    conn->end();
    oru::test::drive(io, closing);
    auto waited = oru::test::drive(io, waiting);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), "transport closed");
    EXPECT_EQ(messages.budget_available(), signal_inbound_budget_bytes);
}

// The held messages' shares travel with them into the client's events: the budget
// comes back only as the session takes them.
TEST(ReconnectWaitRouting, HeldMessagesKeepTheirShareUntilTheSessionTakesThem) {
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    conn->push(response_of([](auto& m) { m.template emplace<sr::RefreshToken>(std::string(1000, 'a')); }));
    conn->push(response_of([](auto& m) { m.template emplace<sr::Reconnect>(); }));
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), conn);
    auto waited = oru::test::run(io, signal_handle_reconnect_response(messages));
    ASSERT_TRUE(waited);
    ASSERT_EQ(waited->held.size(), 1u);
    EXPECT_LT(messages.budget_available(), signal_inbound_budget_bytes);
    auto inner = std::make_shared<SignalClientInner>();
    auto [events_tx, events_rx] = base::make_channel<SignalEvent>();
    auto ping = base::spawn(io.get_executor(),
                            signal_ping_task(inner, events_tx, std::move(messages), std::move(waited->held)));
    // An event has no empty form: it comes back in an optional.
    auto first = oru::test::run(io, [&]() -> asio::awaitable<std::optional<SignalEvent>> {
        auto event = co_await events_rx.receive();
        if (!event) co_return std::nullopt;
        co_return std::move(*event);
    }());
    ASSERT_TRUE(first);
    const auto& message = std::get<SignalEvent::Message>(first->value);
    EXPECT_EQ(message.response.message.index(), sr::RefreshToken);
    EXPECT_EQ(signal_token(*inner), std::string(1000, 'a'));
    ASSERT_TRUE(message.budget);
    ping.cancel();
    (void)oru::test::run(io, ping.join());
    auto closing = oru::test::start(io, signal_stream_close(std::move(stream), false, std::chrono::milliseconds(200)));
    conn->end();
    oru::test::drive(io, closing);
}

TEST(ReconnectWaitRouting, LeaveAndEndOfStream) {
    const struct {
        std::int32_t reason, action;
        const char* text;
    } cases[] = {
        {3, 1, "server sent leave during reconnect: reason=ServerShutdown, action=Resume"},
        {99, 7, "server sent leave during reconnect: reason=UnknownReason, action=Disconnect"},
        {-1, -1, "server sent leave during reconnect: reason=UnknownReason, action=Disconnect"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto [tx, rx] = make_signal_message_channel();
        (void)tx.send(response_of([&](auto& m) {
            m.template emplace<sr::Leave>(proto::LeaveRequest{true, c.reason, c.action, {}});
        }));
        auto waited = oru::test::run(io, signal_handle_reconnect_response(rx));
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error().text(), c.text);
    }
    asio::io_context io;
    auto [tx, rx] = make_signal_message_channel();
    { auto gone = std::move(tx); }
    auto waited = oru::test::run(io, signal_handle_reconnect_response(rx));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), "transport closed");
}

void put_varint(proto::Bytes& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Field `number` of `body`, length-delimited.
proto::Bytes field(std::uint32_t number, const proto::Bytes& body) {
    proto::Bytes out;
    put_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The number of the server message's variant `index`, taken from the encoder.
std::uint32_t variant_number(auto setter) { return proto::encode(response_of(setter))[0] >> 3; }

// A resume answer the client will not build (its ICE servers, two bytes each on the
// wire, would take more than a message's lists may) ends the wait with the reason at
// once; a refused join answer is no part of the resume and is passed over.
TEST(ReconnectWaitRouting, AResumeAnswerTheClientRefusesEndsTheWaitWithTheReason) {
    proto::Bytes servers;
    for (std::size_t i = 0; i < 2'000'000; ++i) {
        servers.push_back(0x0a);  // ice_servers, empty
        servers.push_back(0x00);
    }
    proto::Bytes others;
    for (std::size_t i = 0; i <= proto::max_listed_participants; ++i) {
        others.push_back(0x1a);  // other_participants, empty
        others.push_back(0x00);
    }
    const auto reconnect = field(variant_number([](auto& m) { m.template emplace<sr::Reconnect>(); }), servers);
    const auto join = field(variant_number([](auto& m) { m.template emplace<sr::Join>(); }), others);
    ASSERT_FALSE(proto::decode_SignalResponse(join));
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    auto waited = oru::test::run(io, [&]() -> asio::awaitable<std::expected<ReconnectWait, SignalError>> {
        auto [stream, messages] = signal_stream_spawn(co_await asio::this_coro::executor, conn);
        conn->push_raw(join);
        conn->push(response_of([](auto& m) { m.template emplace<sr::Pong>(1); }));
        conn->push_raw(reconnect);
        auto waiting = signal_handle_reconnect_response(messages);
        auto out = co_await std::move(waiting);
        conn->end();
        co_await signal_stream_close(std::move(stream), true, std::chrono::milliseconds(500));
        co_return out;
    }());
    ASSERT_FALSE(waited);
    ASSERT_TRUE(std::holds_alternative<signal_error::ProtoParse>(waited.error().value)) << waited.error().debug();
    EXPECT_NE(waited.error().text().find("ReconnectResponse.ice_servers"), std::string::npos) << waited.error().text();
    EXPECT_NE(waited.error().text().find("bytes accepted"), std::string::npos) << waited.error().text();
}

// A client's shared state in a chosen lifecycle state over a fake connection.
struct Rig {
    asio::io_context io;
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
    std::shared_ptr<SignalClientInner> inner = std::make_shared<SignalClientInner>();
    std::optional<SignalMessageReceiver> messages;

    explicit Rig(SignalLifecycleState::Kind kind, std::chrono::milliseconds write_limit = SignalTimings{}.write_limit) {
        inner->state.kind = kind;
        if (kind == SignalLifecycleState::Kind::Connected || kind == SignalLifecycleState::Kind::Reconnecting) {
            auto [stream, rx] = signal_stream_spawn(io.get_executor(), conn, write_limit);
            inner->state.stream = std::move(stream);
            messages.emplace(std::move(rx));
        }
    }
    ~Rig() {
        conn->end();
        if (inner->state.stream) {
            auto stream = std::move(*inner->state.stream);
            inner->state.stream.reset();
            oru::test::run(io, signal_stream_close(std::move(stream), true, std::chrono::milliseconds(200)));
        }
    }
    void send(proto::SignalRequest request) { oru::test::run(io, signal_send(*inner, std::move(request))); }
};

TEST(SignalSend, QueuedRequestsGoOutFirstOnceConfirmed) {
    Rig rig(SignalLifecycleState::Kind::Offline);
    rig.send(mute_request("a"));
    rig.send(trickle_request("dropped"));  // a pass-through kind is never queued
    ASSERT_EQ(rig.inner->queue.size(), 1u);
    // Now confirmed: the queue is written before the new request.
    auto [stream, rx] = signal_stream_spawn(rig.io.get_executor(), rig.conn);
    rig.inner->state = SignalLifecycleState{SignalLifecycleState::Kind::Connected, std::move(stream)};
    rig.messages.emplace(std::move(rx));
    rig.send(mute_request("b"));
    auto sent = rig.conn->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<proto::signal_request::Mute>(sent[0].message).sid, "a");
    EXPECT_EQ(std::get<proto::signal_request::Mute>(sent[1].message).sid, "b");
    EXPECT_TRUE(rig.inner->queue.empty());
}

TEST(SignalSend, UnconfirmedStreamTakesOnlyPassThroughKinds) {
    Rig rig(SignalLifecycleState::Kind::Reconnecting);
    rig.send(trickle_request("c1"));
    rig.send(mute_request("later"));
    auto sent = rig.conn->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.index(), proto::signal_request::Trickle);
    ASSERT_EQ(rig.inner->queue.size(), 1u);
}

TEST(SignalSend, FailedWritesQueueOrDropByKind) {
    Rig rig(SignalLifecycleState::Kind::Connected);
    rig.conn->fail_sends = true;
    rig.send(mute_request("m"));  // its write fails: queued again, unchanged
    ASSERT_EQ(rig.inner->queue.size(), 1u);
    EXPECT_EQ(std::get<proto::signal_request::Mute>(rig.inner->queue.front().message).sid, "m");
    // The next send flushes first: over a dead writer the queued entry is lost (and
    // logged); the trickle itself is then dropped, never queued.
    rig.send(trickle_request("t"));
    EXPECT_TRUE(rig.inner->queue.empty());
    rig.send(mute_request("n"));
    ASSERT_EQ(rig.inner->queue.size(), 1u);
    EXPECT_EQ(std::get<proto::signal_request::Mute>(rig.inner->queue.front().message).sid, "n");
    EXPECT_TRUE(rig.conn->sent().empty());
}

// A caller that goes on sending while nothing can be written: the queue fills and every
// later request is dropped, and a flush over a writer that is gone loses all the queue
// holds. Each burst is told in a few lines that still give how many were dropped or
// lost, whether the drops end with a flush (the queue has room again) or with the close.
TEST(SignalSend, AFullQueueAndAGoneWriterAreToldInAFewLinesWithTheirCounts) {
    constexpr std::size_t dropped = 476;
    for (const bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "a flush over a gone writer, then the close" : "the close alone");
        rtc_engine::LogCapture lines("signal_client");
        Rig rig(SignalLifecycleState::Kind::Offline);
        for (std::size_t i = 0; i < pending_queue_limit + dropped; ++i) rig.send(mute_request(std::to_string(i)));
        ASSERT_EQ(rig.inner->queue.size(), pending_queue_limit);
        EXPECT_EQ(lines.count("dropping signal, pending queue full: no confirmed transport"), 1u) << lines.text();
        if (flushed) {
            auto [stream, rx] = signal_stream_spawn(rig.io.get_executor(), rig.conn);
            rig.inner->state = SignalLifecycleState{SignalLifecycleState::Kind::Connected, std::move(stream)};
            rig.messages.emplace(std::move(rx));
            rig.conn->fail_sends = true;
            rig.send(mute_request("own"));
            // Every entry was lost; the request's own write failed, so it waits again.
            ASSERT_EQ(rig.inner->queue.size(), 1u);
            EXPECT_EQ(std::get<proto::signal_request::Mute>(rig.inner->queue.front().message).sid, "own");
            EXPECT_EQ(testing::lost_from_queue(lines.text()), pending_queue_limit) << lines.text();
            EXPECT_EQ(testing::dropped_for_full_queue(lines.text()), dropped) << lines.text();
        }
        auto [events_tx, events_rx] = base::make_channel<SignalEvent>();
        SignalClient client(rig.inner, events_tx,
                            base::spawn(rig.io.get_executor(), []() -> asio::awaitable<void> { co_return; }()));
        oru::test::run(rig.io, signal_close(client));
        // The close tells what no flush told, and nothing twice.
        EXPECT_EQ(testing::dropped_for_full_queue(lines.text()), dropped) << lines.text();
        const auto text = lines.text();
        EXPECT_LE(std::count(text.begin(), text.end(), '\n'), flushed ? 4 : 2) << text;
    }
}

// Drops that nothing told yet, those after the close (the queue stays full, so every
// send then is dropped) or of a client let go without a close, are told when the
// client's state goes.
TEST(SignalSend, DropsNotYetToldAreToldWhenTheClientGoes) {
    constexpr std::size_t before_close = 3, after_close = 5;
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "sends after the close" : "no close");
        rtc_engine::LogCapture lines("signal_client");
        {
            Rig rig(SignalLifecycleState::Kind::Offline);
            for (std::size_t i = 0; i < pending_queue_limit + before_close; ++i)
                rig.send(mute_request(std::to_string(i)));
            auto [events_tx, events_rx] = base::make_channel<SignalEvent>();
            std::optional<SignalClient> client;
            if (closed) {
                client.emplace(rig.inner, events_tx,
                               base::spawn(rig.io.get_executor(), []() -> asio::awaitable<void> { co_return; }()));
                oru::test::run(rig.io, signal_close(*client));
                ASSERT_EQ(testing::dropped_for_full_queue(lines.text()), before_close) << lines.text();
            }
            for (std::size_t i = 0; i < after_close; ++i) rig.send(mute_request("late"));
            // Only the first drop of the burst is told as it happens.
            EXPECT_EQ(testing::dropped_for_full_queue(lines.text()), closed ? before_close + 1 : 1) << lines.text();
        }
        EXPECT_EQ(testing::dropped_for_full_queue(lines.text()), before_close + after_close) << lines.text();
    }
}

// A server that keeps its connection open but stops reading: the send in progress holds
// the state's read lock, which the close needs for writing. Once the close's grace has
// passed the send gives its write up, so the close ends by its grace rather than at the
// write's own limit, and so does the send. A write given up is a failed write: the
// request goes back to the queue unchanged, not lost.
TEST(SignalClose, EndsInBoundedTimeBehindAWriteThePeerNeverTakes) {
    using namespace std::chrono_literals;
    Rig rig(SignalLifecycleState::Kind::Connected, 2000ms);
    rig.inner->options.timings.close_grace = 200ms;
    rig.conn->hold_sends = true;
    auto [events_tx, events_rx] = base::make_channel<SignalEvent>();
    auto ping_task = base::spawn(rig.io.get_executor(), []() -> asio::awaitable<void> { co_return; }());
    SignalClient client(rig.inner, events_tx, std::move(ping_task));
    auto sending = oru::test::start(rig.io, signal_send(*rig.inner, mute_request("held")));
    oru::test::settle(rig.io);
    ASSERT_NE(sending.wait_for(0s), std::future_status::ready);

    const auto start = std::chrono::steady_clock::now();
    oru::test::run(rig.io, signal_close(client));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "the close waited for the write's limit";
    EXPECT_EQ(rig.inner->state.kind, SignalLifecycleState::Kind::Closed);
    oru::test::drive(rig.io, sending);
    ASSERT_EQ(rig.inner->queue.size(), 1u) << "the held request was lost with its write";
    EXPECT_EQ(std::get<proto::signal_request::Mute>(rig.inner->queue.front().message).sid, "held");
}

// The round trip the pings carry is the local time less the one the server's pong
// echoes, negative when the server's lies ahead; an echoed time so far off that the
// difference leaves 64 bits is no time this side sent, and the last round trip stands.
TEST(PingTask, APongEchoingAnImpossibleTimeLeavesTheLastRoundTrip) {
    using namespace std::chrono_literals;
    Rig rig(SignalLifecycleState::Kind::Connected);
    rig.inner->join_response.ping_interval = 1;
    rig.inner->join_response.ping_timeout = 30;
    auto [events_tx, events_rx] = base::make_channel<SignalEvent>();
    auto task = base::spawn(rig.io.get_executor(), signal_ping_task(rig.inner, events_tx, std::move(*rig.messages)));
    rig.messages.reset();
    // The rtt of the `n`th ping, once it is written.
    const auto ping_rtt = [&](std::size_t n) -> std::optional<std::int64_t> {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            rig.io.restart();
            rig.io.run_for(10ms);
            std::vector<proto::PingRequest> pings;
            for (const auto& r : rig.conn->sent())
                if (const auto* p = std::get_if<proto::signal_request::PingReq>(&r.message)) pings.push_back(*p);
            if (pings.size() >= n) return pings[n - 1].rtt;
        }
        return std::nullopt;
    };
    const auto pong = [&](std::int64_t echoed) {
        rig.conn->push(response_of([&](auto& m) { m.template emplace<sr::PongResp>(proto::Pong{echoed, 0}); }));
    };
    const auto now_ms = [] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    EXPECT_EQ(ping_rtt(1), 0);
    pong(now_ms() + 1'000'000);
    auto ahead = ping_rtt(2);
    ASSERT_TRUE(ahead);
    EXPECT_LE(*ahead, -1'000'000 + 1500) << "a time ahead gives a negative round trip";
    EXPECT_GE(*ahead, -1'000'000);
    pong(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ping_rtt(3), ahead);
    task.cancel();
    oru::test::run(rig.io, [&]() -> asio::awaitable<void> { (void)co_await task.join(); }());
}

}  // namespace
}  // namespace oru::room::signal_client
