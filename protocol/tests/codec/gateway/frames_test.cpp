#include "oru/codec/gateway/frames.hpp"

#include <gtest/gtest.h>

namespace {

using oru::codec::GatewayFrame;
using oru::model::GatewayOp;
using oru::codec::read_gateway_frame;

std::string error_of(std::string_view text) {
    auto f = read_gateway_frame(text);
    return f ? std::string("<read>") : f.error().text();
}

TEST(GatewayFrame, PayloadBeforeOpReadsTheSameAsAfter) {
    const auto first = read_gateway_frame(R"({"op":"hello","d":{"heartbeatIntervalMs":41250}})");
    const auto later = read_gateway_frame(R"({"x":[1],"d":{"heartbeatIntervalMs":41250},"op":"hello"})");
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first, later);
    EXPECT_EQ(std::get<oru::model::Hello>(first->payload).heartbeat_interval_ms, 41250u);
    const auto resume = read_gateway_frame(R"({"d":{"lastSeq":3,"sessionId":"s","token":"t"},"op":"resume"})");
    ASSERT_TRUE(resume.has_value());
    EXPECT_EQ(std::get<oru::model::Resume>(resume->payload), (oru::model::Resume{"t", "s", 3}));
}

TEST(GatewayFrame, OpsWithoutPayloadTakeNullOrNothing) {
    for (const char* text : {R"({"op":"heartbeatAck"})", R"({"op":"heartbeatAck","d":null})", R"({"d":null,"op":"heartbeatAck"})"}) {
        const auto f = read_gateway_frame(text);
        ASSERT_TRUE(f.has_value()) << text;
        EXPECT_EQ(f->op, GatewayOp::heartbeatAck);
    }
    EXPECT_EQ(error_of(R"({"op":"reconnect","d":{}})"),
              "invalid type: map, expected unit variant GatewayMessage::Reconnect at line 1 column 22");
    EXPECT_EQ(error_of(R"({"d":{},"op":"reconnect"})"),
              "invalid type: map, expected unit variant GatewayMessage::Reconnect at line 1 column 24");
}

TEST(GatewayFrame, Errors) {
    EXPECT_EQ(error_of(R"({"op":"hello"})"), "missing field `d` at line 1 column 14");
    EXPECT_EQ(error_of(R"({"op":"hello","d":null})"),
              "invalid type: null, expected struct variant GatewayMessage::Hello at line 1 column 22");
    EXPECT_EQ(error_of(R"({"d":null,"op":"hello"})"),
              "invalid type: null, expected struct variant GatewayMessage::Hello at line 1 column 22");
    EXPECT_EQ(error_of(R"({"op":0})"), "expected value at line 1 column 7");
    EXPECT_TRUE(error_of(R"({"op":"Hello","d":{}})").starts_with(
        "unknown variant `Hello`, expected one of `hello`, `identify`, `ready`, `dispatch`, `heartbeat`, `heartbeatAck`, "
        "`resume`, `resumed`, `updatePresence`, `reconnect`, `invalidSession`"));
    EXPECT_EQ(error_of(R"({"d":{}})"), "missing field `op` at line 1 column 8");
    EXPECT_EQ(error_of(R"({"op":"heartbeat","op":"heartbeat"})"), "duplicate field `op` at line 1 column 22");
    EXPECT_EQ(error_of(R"("hello")"), "invalid type: string \"hello\", expected adjacently tagged enum GatewayMessage at line 1 column 7");
    EXPECT_EQ(error_of(R"({"op":"heartbeat","d":{"lastSeq":1}} {})"), "trailing characters at line 1 column 38");
    EXPECT_EQ(error_of(R"({"d":{"lastSeq":-1},"op":"heartbeat"})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 36");
}

}  // namespace
