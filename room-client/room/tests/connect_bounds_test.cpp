// The room's connect against a signalling server of our own that answers each join
// with more participants than the client builds: every attempt ends at once, and the
// connect fails with an error that names the bound instead of at the join's time limit.

#include "oru/room/room/room.hpp"

#include "../../signal_client/tests/hostile_signal_server.hpp"

#include "../../../base/tests/async_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
using signal_client::testing::HostileSignalServer;
using signal_client::testing::join_answer;

TEST(RoomConnectBounds, AJoinAnswerOverTheParticipantBoundFailsTheConnectAtOnceNamingTheBound) {
    HostileSignalServer server({join_answer(proto::max_listed_participants + 1)});
    RoomConnectOptions options;
    // The two-connection path opens no peer connection before the join, so no media
    // library is needed to reach the answer.
    options.single_pc_mode = false;
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto joined =
        oru::test::run(io, [&]() -> asio::awaitable<std::optional<std::expected<Room::Connected, RoomError>>> {
            auto connecting =
                Room::connect(server.url(), "token", options, webrtc_binding::PeerConnectionFactory{nullptr});
            auto result = co_await std::move(connecting);
            co_return std::move(result);
        }());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    const auto text = joined->error().text();
    std::printf(
        "[figure] a join answer of %zu participants: the room's connect failed after %lld ms and %d "
        "attempts: %s\n",
        proto::max_listed_participants + 1, static_cast<long long>(took.count()), server.upgrades(), text.c_str());
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_NE(text.find("failed to decode messages from server: "), std::string::npos) << text;
    EXPECT_NE(text.find("more than the 10000 elements accepted"), std::string::npos) << text;
    EXPECT_EQ(static_cast<std::uint64_t>(server.upgrades()), join_attempts(options.join_retries));
}

}  // namespace
}  // namespace oru::room::room
