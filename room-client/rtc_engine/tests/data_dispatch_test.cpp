#include "oru/room/rtc_engine/data_encryption.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include <gtest/gtest.h>

namespace oru::room::rtc_engine {
namespace {

TEST(RpcResponseEvent, EveryValueKind) {
    proto::RpcResponse payload{"a", std::string("result")};
    auto e = rpc_response_event(payload);
    EXPECT_EQ(e.request_id, "a");
    EXPECT_EQ(e.payload, std::optional<std::string>("result"));
    EXPECT_FALSE(e.error);

    proto::RpcResponse error{"b", proto::RpcError{7, "m", "d"}};
    e = rpc_response_event(error);
    EXPECT_FALSE(e.payload);
    EXPECT_EQ(e.error, (proto::RpcError{7, "m", "d"}));

    const struct {
        proto::RpcResponse response;
        const char* data;
    } failures[] = {
        {{"c", proto::Bytes{1, 2}}, "Compressed RPC responses are not supported"},
        {{"d", std::monostate{}}, "RPC response carried no value"},
    };
    for (const auto& f : failures) {
        e = rpc_response_event(f.response);
        EXPECT_FALSE(e.payload);
        EXPECT_EQ(e.error, (proto::RpcError{1500, "Application error in method handler", f.data}));
    }
}

// The RPC client settles a call only with answers of the participant it called, so
// both answers carry the identity the server stamped on their packet (a sealed packet's
// content, once opened, goes through the same dispatch).
TEST(RpcResponseEvent, AnswersCarryTheirSendersIdentity) {
    for (const proto::DataPacketValue& value :
         {proto::DataPacketValue(proto::RpcAck{.request_id = "r"}),
          proto::DataPacketValue(proto::RpcResponse{.request_id = "r", .value = std::string("x")})}) {
        proto::DataPacket packet{.value = value, .participant_identity = "bob"};
        auto events = data_packet_events(packet, DataPacketKind::Reliable, nullptr);
        ASSERT_EQ(events.size(), 1u);
        if (auto* ack = std::get_if<se::RpcAck>(&events[0].value))
            EXPECT_EQ(ack->participant_identity, "bob");
        else
            EXPECT_EQ(std::get<se::RpcResponse>(events[0].value).participant_identity, "bob");
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
