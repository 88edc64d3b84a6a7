// What the receive path makes of received records.

#include "oru/room/proto/received.hpp"

#include <gtest/gtest.h>

namespace oru::room::proto {
namespace {

// Checks how received records become the values a caller works with: timeouts, RPC results and
// error texts, and the sender of a user packet. The cases set only the fields that decide the
// outcome.
TEST(Received, RpcTimeoutAndResult) {
    EXPECT_EQ(rpc_request_timeout({.response_timeout_ms = 1500}),
              std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
    EXPECT_EQ(rpc_request_timeout({.response_timeout_ms = 0}), std::chrono::nanoseconds(0));
    EXPECT_EQ(rpc_response_result({.value = std::string("ok")}), std::string("ok"));
    EXPECT_EQ(rpc_response_result({.value = std::string()}), std::string());
    const RpcError app{.code = 7, .message = "m", .data = "d"};
    EXPECT_EQ(rpc_response_result({.value = app}), std::unexpected(app));
    // A response without a value becomes an application error, not an empty success; only the data
    // text tells it from the compressed case below.
    EXPECT_EQ(rpc_response_result({}),
              std::unexpected(RpcError{1500, "Application error in method handler", "RPC response carried no value"}));
    EXPECT_EQ(rpc_response_result({.value = Bytes{1}}),
              std::unexpected(
                  RpcError{1500, "Application error in method handler", "Compressed RPC responses are not supported"}));
}

TEST(Received, BuiltInRpcErrorCodes) {
    EXPECT_EQ(rpc_error_message(1404), "Unsupported RPC version");
    EXPECT_EQ(rpc_error_message(1504), "Response payload too large");
    // 1405 directly follows a known code, so messages go by exact code and not by range.
    EXPECT_EQ(rpc_error_message(1405), std::nullopt);
    EXPECT_EQ(rpc_error_message(1499), std::nullopt);
    EXPECT_EQ(rpc_error(1505), (RpcError{1505, "Failed to send", ""}));
}

TEST(Received, UserPacketSender) {
    const UserPacket own{.participant_sid = "PA_own", .participant_identity = "own"};
    // The envelope's identity and sid win over the packet's own, which serve as the fallback when
    // the envelope has none.
    EXPECT_EQ(user_packet_sender({.participant_identity = "a", .participant_sid = "PA_a"}, own), (Sender{"a", "PA_a"}));
    EXPECT_EQ(user_packet_sender({}, own), (Sender{"own", "PA_own"}));
    EXPECT_EQ(user_packet_sender({}, {.participant_sid = "TR_x"}), (Sender{"", std::nullopt}));
    EXPECT_EQ(user_packet_sender({}, {.participant_sid = "PA"}), (Sender{"", std::nullopt}));
    // A sid without the PA_ prefix counts as absent, so the packet's own is used.
    EXPECT_EQ(user_packet_sender({.participant_sid = "TR_env"}, own), (Sender{"own", "PA_own"}));
    // The prefix alone is enough; nothing has to follow it.
    EXPECT_EQ(participant_sid_of("PA_"), "PA_");
}

}  // namespace
}  // namespace oru::room::proto
