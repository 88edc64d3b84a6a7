// What a server's messages make this side hold past the signal stream: an update
// keeps its share of the stream's inbound budget through the session and into the
// engine's event, so a room that has not taken the events pauses the reading.

#include "oru/room/rtc_engine/session.hpp"

#include "oru/room/proto/codec.hpp"
#include "oru/room/signal_client/stream.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../signal_client/tests/fake_transport.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
using signal_client::signal_inbound_budget_bytes;

// An update of `records` participants with empty tracks: small on the wire, much
// larger decoded. The first participant names the update, to see the order.
proto::Bytes update(int index, std::size_t records) {
    proto::ParticipantUpdate update;
    update.participants.resize(records);
    update.participants[0].identity = "u" + std::to_string(index);
    for (auto& p : update.participants) p.tracks.resize(1);
    proto::SignalResponse response;
    response.message.emplace<proto::signal_response::Update>(std::move(update));
    return proto::encode(response);
}

// The signal client's part: the stream's messages go on with their budget.
asio::awaitable<void> hand_on(signal_client::SignalMessageReceiver messages,
                              base::ChannelSender<signal_client::SignalEvent> out) {
    for (;;) {
        auto next = co_await messages.receive_held();
        if (!next) break;
        if (next->refused) continue;
        (void)out.send(signal_client::SignalEvent{
            signal_client::SignalEvent::Message{std::move(next->response), std::move(next->budget)}});
    }
}

// The engine's part: every session event but Close goes on to the room.
asio::awaitable<void> forward(base::ChannelReceiver<SessionEvent> events, base::ChannelSender<EngineEvent> out) {
    for (;;) {
        auto next = co_await events.receive();
        if (!next) break;
        if (auto forwarded = engine_event_from(std::move(*next))) (void)out.send(std::move(*forwarded));
    }
}

struct Pipeline {
    asio::io_context io;
    std::shared_ptr<signal_client::testing::FakeConnection> conn =
        std::make_shared<signal_client::testing::FakeConnection>();
    std::optional<signal_client::SignalStream> stream;
    std::optional<base::ChannelReceiver<EngineEvent>> room;
    CloseSender close;

    Pipeline() {
        auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
        (void)dc_rx;
        auto [session_tx, session_rx] = base::make_channel<SessionEvent>();
        auto session = std::make_shared<RtcSession>(io.get_executor(), dc_tx, session_tx);
        auto [stream_, messages] = signal_client::signal_stream_spawn(io.get_executor(), conn);
        stream.emplace(std::move(stream_));
        auto [signal_tx, signal_rx] = base::make_channel<signal_client::SignalEvent>();
        auto [engine_tx, engine_rx] = base::make_channel<EngineEvent>();
        room.emplace(std::move(engine_rx));
        (void)base::spawn_detached(io.get_executor(), hand_on(std::move(messages), std::move(signal_tx)), "test",
                                   "hand_on");
        (void)base::spawn_detached(io.get_executor(), signal_task(session, std::move(signal_rx), close.subscribe()),
                                   "test", "signal_task");
        (void)base::spawn_detached(io.get_executor(), forward(std::move(session_rx), std::move(engine_tx)), "test",
                                   "forward");
    }
    ~Pipeline() {
        auto closing = oru::test::start(
            io, signal_client::signal_stream_close(std::move(*stream), true, std::chrono::milliseconds(500)));
        conn->end();
        oru::test::drive(io, closing);
    }
    // The identities naming the updates the room takes, up to `count`.
    std::vector<std::string> take(int count) {
        return oru::test::run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> named;
            while (static_cast<int>(named.size()) < count) {
                auto next = co_await room->receive();
                if (!next) break;
                if (const auto* u = std::get_if<se::ParticipantUpdate>(&next->value))
                    named.push_back(u->updates.empty() ? "" : u->updates[0].identity);
            }
            co_return named;
        }());
    }
};

std::vector<std::string> names(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("u" + std::to_string(i));
    return out;
}

TEST(SignalBudget, ARoomThatHasNotTakenItsUpdatesPausesTheReadingAndTheyAllArriveInOrderOnceTaken) {
    constexpr std::size_t records = 1000;
    constexpr int sent = 60;
    const auto one = update(0, records);
    auto measured = proto::decode_SignalResponse_measured(one);
    ASSERT_TRUE(measured);
    const std::size_t weight = one.size() + measured->list_bytes;
    ASSERT_LT(weight * 4, signal_inbound_budget_bytes) << "the updates must be small beside the budget";
    ASSERT_GT(weight * sent, 2 * signal_inbound_budget_bytes) << "and many beside it";

    Pipeline p;
    for (int i = 0; i < sent; ++i) p.conn->push_raw(update(i, records));
    oru::test::settle(p.io);
    const int read = p.conn->received;
    std::printf("[figure] %d updates of %zu bytes decoded each, none taken by the room: %d read, %zu bytes held\n",
                sent, weight, read, static_cast<std::size_t>(read - 1) * weight);
    // The one read last waits for room; the others hold what the budget allows.
    EXPECT_LE(static_cast<std::size_t>(read - 1) * weight, signal_inbound_budget_bytes) << read << " read";
    EXPECT_LT(read, sent);
    EXPECT_GT(read, 1);

    // Taking a few makes room for as many again, and nothing is read past that.
    const int taken = 5;
    EXPECT_EQ(p.take(taken), names(0, taken));
    oru::test::settle(p.io);
    EXPECT_GT(p.conn->received, read);
    EXPECT_LE(p.conn->received, read + taken);

    // Taking them all reads on to the end, in the order they were sent.
    EXPECT_EQ(p.take(sent - taken), names(taken, sent));
    EXPECT_EQ(p.conn->received, sent);
}

// An honest flow of small updates, taken as they come, arrives whole and in order.
TEST(SignalBudget, SmallUpdatesPassThroughInOrderWhileTheRoomTakesThem) {
    constexpr int sent = 200;
    Pipeline p;
    for (int i = 0; i < sent; ++i) p.conn->push_raw(update(i, 3));
    EXPECT_EQ(p.take(sent), names(0, sent));
}

}  // namespace
}  // namespace oru::room::rtc_engine
