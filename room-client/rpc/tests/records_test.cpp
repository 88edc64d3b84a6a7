#include "oru/room/rpc/records.hpp"

#include <gtest/gtest.h>

namespace oru::room::rpc {
namespace {

TEST(RpcError, TruncationKeepsCharactersWhole) {
    const struct {
        std::string text;
        std::size_t expected;
    } cases[] = {
        {std::string(256, 'a'), 256},
        {std::string(257, 'a'), 256},
        {std::string(255, 'a') + "\xC3\xA9", 255},
        {std::string(254, 'a') + "\xE2\x82\xAC", 254},
        {std::string(253, 'a') + "\xF0\x9F\x98\x80", 253},
        {std::string(252, 'a') + "\xF0\x9F\x98\x80", 256},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpc_error_new(1, c.text, std::nullopt).message.size(), c.expected) << c.text.size();
    EXPECT_EQ(rpc_error_new(1, "m", std::string(15361, 'd')).data->size(), 15360u);
    EXPECT_FALSE(rpc_error_new(1, "m", std::nullopt).data);
}

TEST(RpcError, BuiltinsAndProtocolForm) {
    auto e = rpc_builtin_error(RpcCode::RecipientDisconnected);
    EXPECT_EQ(e, (RpcError{1503, "Recipient disconnected", std::nullopt}));
    EXPECT_EQ(rpc_builtin_error(RpcCode::MethodNotSupported).message, "Method not supported at destination");
    EXPECT_EQ(rpc_builtin_error(RpcCode::ResponsePayloadTooLarge).message, "Response payload too large");
    EXPECT_EQ(rpc_error_to_protocol(e), (proto::RpcError{1503, "Recipient disconnected", ""}));
    auto back = rpc_error_from_protocol({4242, std::string(300, 'm'), ""});
    EXPECT_EQ(back.code, 4242u);
    EXPECT_EQ(back.message.size(), 256u);
    EXPECT_EQ(back.data, std::optional<std::string>(""));
    EXPECT_EQ(RpcTransportError{"abc"}.debug(), "RpcTransportError(\"abc\")");
}

}  // namespace
}  // namespace oru::room::rpc
