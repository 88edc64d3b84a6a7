// A signalling server of our own on loopback that answers a join with more than the
// client builds: the connect ends at once with an error that names the bound, not at
// the join's time limit; an update over the bound later is dropped with a line and the
// connection goes on.

#include "oru/room/signal_client/region.hpp"

#include "hostile_signal_server.hpp"

#include "oru/base/log_limit.hpp"
#include "oru/room/proto/codec.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../rtc_engine/tests/log_capture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <cstdio>

namespace oru::room::signal_client {
namespace {

namespace asio = boost::asio;
using testing::HostileSignalServer;
using testing::join_answer;
using testing::participants;

// The count is not checked here, so the same helper builds both the update that must be dropped
// and the one that must arrive.
proto::Bytes update_of(std::size_t count) {
    proto::ParticipantUpdate update;
    update.participants = participants(count);
    proto::SignalResponse response;
    response.message.emplace<proto::signal_response::Update>(std::move(update));
    return proto::encode(response);
}

// The outcome of one connect and the time it took; the outcome is moved in, as the client is used
// from it afterwards.
struct Joined {
    std::expected<SignalClientConnected, SignalError> connected;
    std::chrono::milliseconds took;
};

// Runs the connect to its end on the caller's io_context. The tests go on using that same context
// to receive from the client and to close it.
Joined join(asio::io_context& io, const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    // Wrapped: the runner's result must be default-constructible.
    auto connected = oru::test::run(io, [&]() -> asio::awaitable<std::optional<Joined>> {
        auto connecting = signal_client_connect(url, "token", SignalOptions{});
        auto result = co_await std::move(connecting);
        // The time is left at zero here; the return below builds a new Joined with the measured
        // one.
        co_return Joined{std::move(result), {}};
    }());
    // The optional is dereferenced unchecked because the coroutine's one co_return fills it.
    return {std::move(connected->connected),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Tries both sides of the limit: exactly max_listed_participants others still joins, one more
// fails.
TEST(HostileSignalServer, AJoinAnswerOverTheParticipantBoundEndsTheConnectAtOnceNamingTheBound) {
    const struct {
        std::size_t others;
        bool joins;
    } cases[] = {{proto::max_listed_participants, true}, {proto::max_listed_participants + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.others);
        // Declared before the io_context, so it is destroyed after it and outlasts the client's
        // side of the connection.
        HostileSignalServer server({join_answer(c.others)});
        asio::io_context io;
        auto [connected, took] = join(io, server.url());
        std::printf("[figure] a join answer of %zu participants: %s after %lld ms\n", c.others,
                    connected ? "joined" : connected.error().text().c_str(), static_cast<long long>(took.count()));
        // Holds for both rows: the refused answer must not lead to a second upgrade.
        EXPECT_EQ(server.upgrades(), 1);
        if (c.joins) {
            ASSERT_TRUE(connected) << connected.error().text();
            EXPECT_EQ(connected->join_response.other_participants.size(), c.others);
            // The joined row closes its client while the io_context and the server still exist,
            // then skips the checks meant for the failure.
            oru::test::run(io, signal_close(*connected->client));
            continue;
        }
        ASSERT_FALSE(connected);
        EXPECT_LT(took, std::chrono::seconds(2));
        ASSERT_TRUE(std::holds_alternative<signal_error::ProtoParse>(connected.error().value))
            << connected.error().debug();
        const auto text = connected.error().text();
        EXPECT_TRUE(text.starts_with("failed to decode messages from server: ")) << text;
        // The bound is spelled out here while the rows use the constant, so changing
        // max_listed_participants means changing this text too.
        EXPECT_NE(text.find("more than the 10000 elements accepted"), std::string::npos) << text;
    }
}

// After the join, an update over the bound is dropped with one line, and the messages
// after it still arrive on the same connection.
TEST(HostileSignalServer, AnUpdateOverTheBoundIsDroppedWithALineAndTheConnectionGoesOn) {
    // The messages differ in size so the test can tell them apart: a join with one other
    // participant, an update one over the bound, then an update of two.
    HostileSignalServer server({join_answer(1), update_of(proto::max_listed_participants + 1), update_of(2)});
    // Clears the limiting state earlier tests may have left, so the one line counted below is not
    // held back.
    base::reset_log_limits();
    rtc_engine::LogCapture lines("signal_client");
    asio::io_context io;
    auto [connected, took] = join(io, server.url());
    ASSERT_TRUE(connected) << connected.error().text();
    // Gives an empty optional both when the time runs out and when the event channel yields
    // nothing.
    auto next = oru::test::run(io, [&]() -> asio::awaitable<std::optional<SignalEvent>> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
        // The first of the two to finish cancels the other, and the variant's index tells which it
        // was: 0 for an event, 1 for the timer.
        auto first = co_await (connected->events.receive() || timer.async_wait(asio::use_awaitable));
        // The index is tested first, since std::get<0> throws when the timer won.
        if (first.index() == 1 || !std::get<0>(first)) co_return std::nullopt;
        co_return std::move(*std::get<0>(first));
    }());
    ASSERT_TRUE(next);
    const auto* message = std::get_if<SignalEvent::Message>(&next->value);
    ASSERT_TRUE(message);
    const auto* update = std::get_if<proto::signal_response::Update>(&message->response.message);
    ASSERT_TRUE(update);
    // Two participants means the first event delivered came from the third message, so the
    // oversized update produced no message event before it.
    EXPECT_EQ(update->participants.size(), 2u);
    EXPECT_EQ(lines.count("failed to decode SignalResponse"), 1u) << lines.text();
    EXPECT_NE(lines.text().find("the list holds more than"), std::string::npos) << lines.text();
    EXPECT_LT(lines.text().size(), 1000u) << "the line is short whatever the server sent";
    EXPECT_TRUE(oru::test::run(io, signal_is_connected(*connected->client)));
    oru::test::run(io, signal_close(*connected->client));
    // Still one upgrade at the end, so the later update came over the original connection and not
    // after a reconnect.
    EXPECT_EQ(server.upgrades(), 1);
}

}  // namespace
}  // namespace oru::room::signal_client
