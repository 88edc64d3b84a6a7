#include "oru/room/signal_client/client.hpp"
#include "oru/room/signal_client/stream.hpp"

#include "fake_transport.hpp"

#include "../../../base/tests/async_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace oru::room::signal_client {
namespace {

using testing::FakeConnection;
using testing::mute_request;
namespace asio = boost::asio;

TEST(SignalStream, WritesRequestsInOrderAndDeliversDecodedMessages) {
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    auto result = oru::test::run(io, [&]() -> asio::awaitable<std::vector<proto::SignalResponse>> {
        auto [stream, messages] = signal_stream_spawn(co_await asio::this_coro::executor, conn);
        for (int i = 0; i < 3; ++i) {
            auto request = mute_request("TR_" + std::to_string(i));
            auto sent = co_await signal_stream_send(stream, std::move(request));
            EXPECT_TRUE(sent);
        }
        proto::SignalResponse pong;
        pong.message.emplace<proto::signal_response::Pong>(7);
        conn->push(pong);
        conn->push_raw({0x07, 0xff});         // not a SignalResponse: skipped, the stream stays up
        conn->push(proto::SignalResponse{});  // no variant: skipped
        proto::SignalResponse token;
        token.message.emplace<proto::signal_response::RefreshToken>("t2");
        conn->push(token);
        conn->end();
        std::vector<proto::SignalResponse> got;
        for (;;) {
            auto m = co_await messages.receive();
            if (!m) break;
            got.push_back(std::move(*m));
        }
        co_await signal_stream_close(std::move(stream), true, std::chrono::milliseconds(500));
        co_return got;
    }());
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(std::get<proto::signal_response::Pong>(result[0].message), 7);
    EXPECT_EQ(std::get<proto::signal_response::RefreshToken>(result[1].message), "t2");
    auto sent = conn->sent();
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::get<proto::signal_request::Mute>(sent[i].message).sid, "TR_" + std::to_string(i));
    EXPECT_EQ(conn->close_calls(), 1);
}

TEST(SignalStream, FailedWriteReportsItAndLaterSendsGetSendError) {
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    conn->fail_sends = true;
    auto [first, second] = oru::test::run(io, [&]() -> asio::awaitable<std::pair<SignalError, SignalError>> {
        auto [stream, messages] = signal_stream_spawn(co_await asio::this_coro::executor, conn);
        auto ra = mute_request("a");
        auto a = co_await signal_stream_send(stream, std::move(ra));
        auto rb = mute_request("b");
        auto b = co_await signal_stream_send(stream, std::move(rb));
        conn->end();
        co_await signal_stream_close(std::move(stream), false, std::chrono::milliseconds(500));
        co_return std::pair{a.error(), b.error()};
    }());
    EXPECT_EQ(first.text(), "transport connection error: broken pipe");
    EXPECT_EQ(second.text(), "failed to send message to the server");
}

TEST(SignalStream, CloseIsBoundedWhenTheWebsocketCloseHangs) {
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    conn->hold_close = true;
    auto took = oru::test::run(io, [&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
        auto [stream, messages] = signal_stream_spawn(co_await asio::this_coro::executor, conn);
        auto start = std::chrono::steady_clock::now();
        co_await signal_stream_close(std::move(stream), true, std::chrono::milliseconds(200));
        co_return std::chrono::steady_clock::now() - start;
    }());
    conn->hold_close = false;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(3));
}

// A peer that has stopped reading holds a write when the stream closes: the close stops
// that write and returns only once it has ended, so the request never reaches the peer
// later, when nobody waits for it any more; its sender learns that it failed.
TEST(SignalStream, AWriteHeldWhenTheStreamClosesNeverReachesThePeerLater) {
    using namespace std::chrono_literals;
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    conn->hold_sends = true;
    auto spawned = signal_stream_spawn(io.get_executor(), conn, 5000ms);
    auto& stream = spawned.first;
    auto sending = oru::test::start(io, signal_stream_send(stream, mute_request("held")));
    oru::test::settle(io);
    ASSERT_EQ(conn->sends_running, 1) << "the write never began";
    int running_after_close = -1;
    oru::test::run(io, [&]() -> asio::awaitable<void> {
        co_await signal_stream_close(std::move(stream), true, 200ms);
        running_after_close = conn->sends_running;
    }());
    EXPECT_EQ(running_after_close, 0) << "the close returned while its write was still running";
    // The peer reads again: whatever was left of the stream would arrive now.
    conn->hold_sends = false;
    EXPECT_FALSE(oru::test::drive(io, sending));
    io.restart();
    io.run_for(2s);
    EXPECT_TRUE(conn->sent().empty()) << "a write stopped by the close reached the peer after it";
}

// Each write has the limit to itself: quick writes never drop the connection however
// long the stream lives, and a write the peer holds past it fails as timed out and
// drops the connection.
TEST(SignalStream, AWriteHeldPastItsOwnLimitDropsTheConnectionAndQuickOnesNeverDo) {
    using namespace std::chrono_literals;
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    auto spawned = signal_stream_spawn(io.get_executor(), conn, 100ms);
    auto& stream = spawned.first;
    auto [quick_ok, held, took] = oru::test::run(
        io, [&]() -> asio::awaitable<std::tuple<bool, std::expected<void, SignalError>, std::chrono::nanoseconds>> {
            bool all_sent = true;
            // Six writes over more than twice the limit.
            for (int i = 0; i < 6; ++i) {
                auto sent = co_await signal_stream_send(stream, mute_request(std::to_string(i)));
                all_sent = all_sent && sent.has_value();
                asio::steady_timer pause(co_await asio::this_coro::executor, 40ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            all_sent = all_sent && !conn->aborted;
            conn->hold_sends = true;
            const auto start = std::chrono::steady_clock::now();
            auto held_send = co_await signal_stream_send(stream, mute_request("held"));
            co_return std::tuple{all_sent, std::move(held_send), std::chrono::steady_clock::now() - start};
        }());
    EXPECT_TRUE(quick_ok) << "a quick write failed or dropped the connection";
    EXPECT_EQ(conn->sent().size(), 6u);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), "signal write timed out");
    EXPECT_TRUE(conn->aborted);
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
    oru::test::run(io, signal_stream_close(std::move(stream), false, 200ms));
}

TEST(SignalStream, EightRequestsWaitWhileAWriteIsHeldAndTheNinthWaitsForRoom) {
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    conn->hold_sends = true;
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), conn);
    std::vector<std::future<std::expected<void, SignalError>>> sends;
    for (int i = 0; i < 10; ++i)
        sends.push_back(oru::test::start(io, signal_stream_send(stream, mute_request(std::to_string(i)))));
    oru::test::settle(io);
    // One is being written, eight wait in the channel, the tenth waits for room.
    EXPECT_EQ(stream.sender.room->available(), 0u);
    conn->hold_sends = false;
    for (auto& f : sends) EXPECT_TRUE(oru::test::drive(io, f));
    EXPECT_EQ(conn->sent().size(), 10u);
    auto closing = oru::test::start(io, signal_stream_close(std::move(stream), true, std::chrono::milliseconds(500)));
    conn->end();
    oru::test::drive(io, closing);
}

// With a write held and the channel full, the close's message waits for room and the
// write task for its end: both within the one grace, not a grace each.
TEST(SignalStream, CloseKeepsOneGraceWhenTheChannelIsFullAndTheWriteIsHeld) {
    using namespace std::chrono_literals;
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    conn->hold_sends = true;
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), conn, 10000ms);
    std::vector<std::future<std::expected<void, SignalError>>> sends;
    for (int i = 0; i < 9; ++i)
        sends.push_back(oru::test::start(io, signal_stream_send(stream, mute_request(std::to_string(i)))));
    oru::test::settle(io);
    ASSERT_EQ(stream.sender.room->available(), 0u);
    const auto started = std::chrono::steady_clock::now();
    oru::test::run(io, signal_stream_close(std::move(stream), true, 300ms));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 290ms) << "the close gave the full channel no time";
    EXPECT_LT(took, 450ms) << "the wait for room and the write task's end each took the grace";
    for (auto& f : sends) EXPECT_FALSE(oru::test::drive(io, f));
    EXPECT_TRUE(conn->sent().empty());
}

// A server that has sent 64 messages of a megabyte each, numbered at their start.
constexpr int flood = 64;
constexpr std::size_t flood_message_bytes = 1024 * 1024;

std::shared_ptr<FakeConnection> flooded_connection() {
    auto conn = std::make_shared<FakeConnection>();
    const std::string token(flood_message_bytes, 't');
    for (int i = 0; i < flood; ++i) {
        proto::SignalResponse big;
        big.message.emplace<proto::signal_response::RefreshToken>(std::to_string(i) + token);
        conn->push(big);
    }
    return conn;
}

// Nobody reads yet: the read task has stopped once the budget is held.
void expect_reading_held(const FakeConnection& conn) {
    const int held = conn.received.load();
    EXPECT_LE(static_cast<std::size_t>(held) * flood_message_bytes, signal_inbound_budget_bytes + flood_message_bytes);
    EXPECT_LT(held, flood);
}

TEST(SignalStream, AFloodFromTheServerIsReadOnlyAsFastAsItIsConsumed) {
    asio::io_context io;
    auto conn = flooded_connection();
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), conn);
    oru::test::settle(io);
    expect_reading_held(*conn);
    // Reading makes room again, and every message still arrives, in order.
    auto got = oru::test::run(io, [&]() -> asio::awaitable<int> {
        int count = 0;
        for (; count < flood; ++count) {
            auto m = co_await messages.receive();
            if (!m) break;
            const auto& text = std::get<proto::signal_response::RefreshToken>(m->message);
            if (!text.starts_with(std::to_string(count) + "t")) break;
        }
        co_return count;
    }());
    EXPECT_EQ(got, flood);
    EXPECT_EQ(messages.budget_available(), signal_inbound_budget_bytes);
    auto closing = oru::test::start(io, signal_stream_close(std::move(stream), true, std::chrono::milliseconds(500)));
    conn->end();
    oru::test::drive(io, closing);
}

// Updates of empty participant records, two bytes each on the wire and hundreds
// decoded: the budget weighs what they hold decoded, so the reading pauses after a few
// of them, not after the hundreds their wire bytes would allow.
TEST(SignalStream, MessagesAreWeighedByWhatTheyHoldDecoded) {
    constexpr std::size_t records = 9000;  // within the bound of one message
    proto::Bytes body;
    for (std::size_t i = 0; i < records; ++i) {
        body.push_back(0x0a);  // participants, empty
        body.push_back(0x00);
    }
    proto::SignalResponse probe;
    probe.message.emplace<proto::signal_response::Update>();
    proto::Bytes update{proto::encode(probe)[0]};  // the update variant's key
    auto n = body.size();
    for (; n >= 0x80; n >>= 7) update.push_back(static_cast<std::uint8_t>(n | 0x80));
    update.push_back(static_cast<std::uint8_t>(n));
    update.insert(update.end(), body.begin(), body.end());
    auto measured = proto::decode_SignalResponse_measured(update);
    ASSERT_TRUE(measured);
    ASSERT_EQ(std::get<proto::signal_response::Update>(measured->response.message).participants.size(), records);
    const std::size_t weight = update.size() + measured->list_bytes;
    std::printf("[figure] an update of %zu empty participants: %zu bytes on the wire, %zu decoded\n", records,
                update.size(), weight);

    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    constexpr int sent = 40;
    for (int i = 0; i < sent; ++i) conn->push_raw(update);
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), conn);
    oru::test::settle(io);
    const int read = conn->received;
    EXPECT_LE(static_cast<std::size_t>(read - 1) * weight, signal_inbound_budget_bytes) << read << " read";
    EXPECT_LT(read, sent);
    // Taking them makes room again, and every one arrives.
    auto got = oru::test::run(io, [&]() -> asio::awaitable<int> {
        int count = 0;
        for (; count < sent; ++count)
            if (!co_await messages.receive()) break;
        co_return count;
    }());
    EXPECT_EQ(got, sent);
    auto closing = oru::test::start(io, signal_stream_close(std::move(stream), true, std::chrono::milliseconds(500)));
    conn->end();
    oru::test::drive(io, closing);
}

// Pongs of three bytes each on the wire: each still takes its whole record in the
// channel, so a server that streams them pauses the reading once the budget holds that
// many records, not after the millions their wire bytes would allow.
TEST(SignalStream, TinyMessagesAreWeighedByTheRecordTheyAreHeldIn) {
    proto::SignalResponse pong;
    pong.message.emplace<proto::signal_response::Pong>(0);
    const auto bytes = proto::encode(pong);
    ASSERT_LE(bytes.size(), 3u);
    const int fit = static_cast<int>(signal_inbound_budget_bytes / sizeof(InboundSignal));
    const int sent = 3 * fit;

    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    for (int i = 0; i < sent; ++i) conn->push_raw(bytes);
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), conn);
    oru::test::settle(io);
    const int read = conn->received;
    EXPECT_LE(read, fit + 1) << "records of " << sizeof(InboundSignal) << " bytes held past the budget";
    auto got = oru::test::run(io, [&]() -> asio::awaitable<int> {
        int count = 0;
        for (; count < sent; ++count)
            if (!co_await messages.receive()) break;
        co_return count;
    }());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(messages.budget_available(), signal_inbound_budget_bytes);
    auto closing = oru::test::start(io, signal_stream_close(std::move(stream), true, std::chrono::milliseconds(500)));
    conn->end();
    oru::test::drive(io, closing);
}

// Updates that each hold, decoded, more than the whole budget (participants with as
// many empty tracks as a record may list): the next is read off the socket only once
// the one before it is let go, so at most one of them is held beyond the budget, not
// one with the room and another decoded and waiting for its turn.
TEST(SignalStream, AMessageThatWeighsTheWholeBudgetIsLetGoBeforeTheNextIsRead) {
    proto::ParticipantUpdate update;
    update.participants.resize(1000);
    for (auto& p : update.participants) p.tracks.resize(proto::max_listed_tracks);
    proto::SignalResponse response;
    response.message.emplace<proto::signal_response::Update>(std::move(update));
    const auto bytes = proto::encode(response);
    auto measured = proto::decode_SignalResponse_measured(bytes);
    ASSERT_TRUE(measured);
    std::printf(
        "[figure] an update of 1000 participants with 64 empty tracks each: %zu bytes on the wire, %zu decoded\n",
        bytes.size(), bytes.size() + measured->list_bytes);
    ASSERT_GE(bytes.size() + measured->list_bytes, signal_inbound_budget_bytes);

    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    constexpr int sent = 3;
    for (int i = 0; i < sent; ++i) conn->push_raw(bytes);
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), conn);
    oru::test::settle(io);
    EXPECT_EQ(conn->received, 1) << "read while the first weighs the whole budget";
    for (int taken = 1; taken <= sent; ++taken) {
        auto held = oru::test::run(io, messages.receive_held());
        ASSERT_TRUE(held);
        oru::test::settle(io);
        EXPECT_EQ(conn->received, taken) << "read while message " << taken << " is held";
        held->budget.reset();
        oru::test::settle(io);
        EXPECT_EQ(conn->received, std::min(taken + 1, sent)) << "read once message " << taken << " is let go";
    }
    auto closing = oru::test::start(io, signal_stream_close(std::move(stream), true, std::chrono::milliseconds(500)));
    conn->end();
    oru::test::drive(io, closing);
}

TEST(SignalStream, AMessageLargerThanTheBudgetStillPassesAlone) {
    asio::io_context io;
    auto conn = std::make_shared<FakeConnection>();
    proto::SignalResponse huge;
    huge.message.emplace<proto::signal_response::RefreshToken>(std::string(signal_inbound_budget_bytes + 10, 'h'));
    conn->push(huge);
    conn->end();
    auto sizes = oru::test::run(io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
        auto [stream, messages] = signal_stream_spawn(co_await asio::this_coro::executor, conn);
        std::vector<std::size_t> out;
        for (;;) {
            auto m = co_await messages.receive();
            if (!m) break;
            out.push_back(std::get<proto::signal_response::RefreshToken>(m->message).size());
        }
        co_await signal_stream_close(std::move(stream), true, std::chrono::milliseconds(500));
        co_return out;
    }());
    EXPECT_EQ(sizes, std::vector<std::size_t>{signal_inbound_budget_bytes + 10});
}

// The client's events keep their messages' share of the budget until the consumer
// lets them go: a consumer that falls behind pauses the reading, however many hands
// the messages pass through on the way.
TEST(SignalStream, AClientWhoseEventsAreNotReadStopsReadingTheServer) {
    asio::io_context io;
    auto conn = flooded_connection();
    auto [stream, messages] = signal_stream_spawn(io.get_executor(), conn);
    auto [client, events] = start_signal_client(
        io.get_executor(), SignalConnected{std::make_shared<SignalClientInner>(), {}, std::move(messages)});
    oru::test::settle(io);
    expect_reading_held(*conn);
    auto got = oru::test::run(io, [&]() -> asio::awaitable<int> {
        int count = 0;
        while (count < flood) {
            auto event = co_await events.receive();
            if (!event) break;
            const auto* message = std::get_if<SignalEvent::Message>(&event->value);
            if (!message) continue;
            const auto* text = std::get_if<proto::signal_response::RefreshToken>(&message->response.message);
            if (!text || !text->starts_with(std::to_string(count) + "t")) break;
            ++count;
        }
        co_return count;
    }());
    EXPECT_EQ(got, flood);
    auto closing = oru::test::start(io, signal_stream_close(std::move(stream), true, std::chrono::milliseconds(500)));
    conn->end();
    oru::test::drive(io, closing);
    // The ping task ends with its stream.
    oru::test::run(io, signal_close(*client));
}

}  // namespace
}  // namespace oru::room::signal_client
