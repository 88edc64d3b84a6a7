/*
 * Checks how gateway frames, and two records related to them, are read from JSON. Frames go
 * through read_gateway_frame as plain text, and failures are compared with their full wording,
 * including line and column. The later tests run the same document through several sources (text,
 * buffered content, a value tree) using the shared helpers, and compare messages without a
 * position. Where the sources disagree on a rule, the expectation is chosen by source.
 */
#include "oru/codec/gateway/frames.hpp"
#include "oru/codec/gateway/ready.hpp"
#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using oru::codec::GatewayFrame;
using oru::codec::read_gateway_frame;
using oru::model::GatewayOp;

// A frame that reads successfully yields "<read>", so an unexpected success shows up as a plain
// string mismatch rather than as access to a missing error.
std::string error_of(std::string_view text) {
    auto f = read_gateway_frame(text);
    return f ? std::string("<read>") : f.error().text();
}

TEST(GatewayFrame, PayloadBeforeOpReadsTheSameAsAfter) {
    const auto first = read_gateway_frame(R"({"op":"hello","d":{"heartbeatIntervalMs":41250}})");
    // The payload's type is known only once op has been seen, so d has to be held until then. The
    // unknown key x, with an array as its value, must be skipped without disturbing either.
    const auto later = read_gateway_frame(R"({"x":[1],"d":{"heartbeatIntervalMs":41250},"op":"hello"})");
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first, later);
    EXPECT_EQ(std::get<oru::model::Hello>(first->payload).heartbeat_interval_ms, 41250u);
    const auto resume = read_gateway_frame(R"({"d":{"lastSeq":3,"sessionId":"s","token":"t"},"op":"resume"})");
    ASSERT_TRUE(resume.has_value());
    EXPECT_EQ(std::get<oru::model::Resume>(resume->payload), (oru::model::Resume{{"t"}, "s", 3}));
    // The debug text must hide the token while still showing the other fields, since such text may
    // end up in logs.
    EXPECT_EQ(oru::json::debug_text(oru::model::Resume{{"secret-token"}, "s", 3}),
              R"(Resume { token: Token(<redacted>), session_id: "s", last_seq: 3 })");
}

TEST(GatewayFrame, OpsWithoutPayloadTakeNullOrNothing) {
    // An absent d, a null after op and a null before op all count as no payload.
    for (const char* text :
         {R"({"op":"heartbeatAck"})", R"({"op":"heartbeatAck","d":null})", R"({"d":null,"op":"heartbeatAck"})"}) {
        const auto f = read_gateway_frame(text);
        ASSERT_TRUE(f.has_value()) << text;
        EXPECT_EQ(f->op, GatewayOp::heartbeatAck);
    }
    // The column shows when the payload is judged. With op first, the error is at column 22, the
    // colon just before the offending map.
    EXPECT_EQ(error_of(R"({"op":"reconnect","d":{}})"),
              "invalid type: map, expected unit variant GatewayMessage::Reconnect at line 1 column 22");
    // With d first, the map is accepted for the moment and refused once op is read, so column 24
    // is the closing quote of "reconnect".
    EXPECT_EQ(error_of(R"({"d":{},"op":"reconnect"})"),
              "invalid type: map, expected unit variant GatewayMessage::Reconnect at line 1 column 24");
}

TEST(GatewayFrame, Errors) {
    EXPECT_EQ(error_of(R"({"op":"hello"})"), "missing field `d` at line 1 column 14");
    // For an op that carries data, a null d is a type error, not a missing field. Column 22 is the
    // last letter of null here; in the reversed order below, the same number is the closing quote
    // of "hello".
    EXPECT_EQ(error_of(R"({"op":"hello","d":null})"),
              "invalid type: null, expected struct variant GatewayMessage::Hello at line 1 column 22");
    EXPECT_EQ(error_of(R"({"d":null,"op":"hello"})"),
              "invalid type: null, expected struct variant GatewayMessage::Hello at line 1 column 22");
    EXPECT_EQ(error_of(R"({"op":0})"), "expected value at line 1 column 7");
    // Op names are case-sensitive. Only the start is compared, because the position follows the
    // list of names.
    EXPECT_TRUE(error_of(R"({"op":"Hello","d":{}})")
                    .starts_with("unknown variant `Hello`, expected one of `hello`, `identify`, `ready`, `dispatch`, "
                                 "`heartbeat`, `heartbeatAck`, "
                                 "`resume`, `resumed`, `updatePresence`, `reconnect`, `invalidSession`"));
    EXPECT_EQ(error_of(R"({"d":{}})"), "missing field `op` at line 1 column 8");
    // The second op is refused at the end of its key, column 22, before its value is read, so
    // repeating the same value does not help.
    EXPECT_EQ(error_of(R"({"op":"heartbeat","op":"heartbeat"})"), "duplicate field `op` at line 1 column 22");
    EXPECT_EQ(error_of(R"("hello")"),
              "invalid type: string \"hello\", expected adjacently tagged enum GatewayMessage at line 1 column 7");
    // Blank space after the frame is skipped, and the error points at the second document's
    // opening brace, column 38.
    EXPECT_EQ(error_of(R"({"op":"heartbeat","d":{"lastSeq":1}} {})"), "trailing characters at line 1 column 38");
    // The bad number sits at columns 17 and 18, but a payload held back for op is decoded late, so
    // the error carries column 36, where the op value ends.
    EXPECT_EQ(error_of(R"({"d":{"lastSeq":-1},"op":"heartbeat"})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 36");
}

}  // namespace

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(ClientInfo, KeyedAndPositionalForms) {
    for (const auto s : sources) {
        const auto only_os = must_read<m::ClientInfo>(R"({"os":"windows"})", s);
        EXPECT_EQ(only_os, (m::ClientInfo{m::Platform::windows, std::nullopt, std::nullopt, std::nullopt}));
        // Unrecognized enumeration names become unknown instead of failing, so values added later
        // by a peer do not break the read.
        const auto strange = must_read<m::ClientInfo>(R"({"os":"haiku","form":"watch","x":[1]})", s);
        EXPECT_EQ(strange.os, m::Platform::unknown);
        EXPECT_EQ(strange.form, m::DeviceForm::unknown);
        // The positional order is os, version, form, locale.
        EXPECT_EQ(must_read<m::ClientInfo>(R"(["linux","1.0","desktop","tr"])", s),
                  (m::ClientInfo{m::Platform::linux, "1.0", m::DeviceForm::desktop, "tr"}));
        EXPECT_EQ(message_of<m::ClientInfo>(s, R"({"version":"1"})"), "missing field `os`");
        // JSON text reads an enumeration's name by its own rule.
        EXPECT_EQ(message_of<m::ClientInfo>(s, R"({"os":null})"),
                  s == Source::text ? "expected value" : "invalid type: null, expected string or map");
        EXPECT_EQ(message_of<m::ClientInfo>(s, R"({"os":"linux","locale":5})"),
                  "invalid type: integer `5`, expected a string");
        EXPECT_EQ(message_of<m::ClientInfo>(s, "[]"), "invalid length 0, expected struct ClientInfo with 4 elements");
        EXPECT_EQ(message_of<m::ClientInfo>(s, R"("linux")"),
                  "invalid type: string \"linux\", expected struct ClientInfo");
    }
    // Repeated keys: text and buffered content refuse them, a value tree keeps the last.
    for (const auto s : {Source::text, Source::content}) {
        EXPECT_EQ(message_of<m::ClientInfo>(s, R"({"os":"linux","version":null,"version":"2"})"),
                  "duplicate field `version`");
    }
    // A fifth element is refused even though the first four are valid.
    EXPECT_EQ(message_of<m::ClientInfo>(Source::content, R"(["linux",null,null,null,5])"),
              "invalid length 5, expected 4 elements in sequence");
}

}  // namespace

namespace {

TEST(Ready, RequiredKeysAndDefaults) {
    using namespace codec_test;
    namespace m = oru::model;
    // Holds just the required keys; the list fields checked below are left out and must come back
    // empty rather than cause an error.
    const char* minimal = R"({"sessionId":"s","user":{"id":"1","username":"u"},"guilds":[]})";
    for (const auto s : sources) {
        const auto r = must_read<m::Ready>(minimal, s);
        EXPECT_EQ(r.session_id, "s");
        // An absent status reads as online.
        EXPECT_EQ(r.status, m::StatusSetting::online);
        EXPECT_TRUE(r.dms.empty() && r.relationships.empty() && r.blocked.empty() && r.read_states.empty());
        EXPECT_EQ(message_of<m::Ready>(s, R"({"sessionId":"s","user":{"id":"1","username":"u"}})"),
                  "missing field `guilds`");
        EXPECT_EQ(message_of<m::Ready>(s, R"({"user":{"id":"1","username":"u"},"guilds":[]})"),
                  "missing field `sessionId`");
    }
}

}  // namespace
