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

}  // namespace
}  // namespace oru::room::rtc_engine
