/*
 * Pins the exact strings that signal errors and the proto debug helpers produce, so a change in
 * wording, quoting or number format fails here. Each error is built from one alternative and
 * rendered two ways: text() gives a readable sentence, debug() a structural form with the
 * alternative's name and escaped strings. The cases share no state and need no connection or event
 * loop.
 */
#include "oru/room/proto/debug.hpp"
#include "oru/room/signal_client/signal_error.hpp"

#include <gtest/gtest.h>

namespace oru::room::signal_client {
namespace {

namespace e = signal_error;

TEST(SignalError, TextsAndDebugForms) {
    const struct {
        SignalError error;
        // Payload strings go into the sentence unescaped, so InvalidState with say "hi" reads:
        // cannot say "hi".
        const char* text;
        // Here the same payload is quoted and its inner quotes gain a backslash. Alternatives
        // without fields print as a bare name.
        const char* debug;
    } cases[] = {
        {{e::UrlParse{"bad"}}, "failed to parse the url: bad", "UrlParse(\"bad\")"},
        {{e::TokenFormat{}}, "access token has invalid characters", "TokenFormat"},
        {{e::Client{401, "denied"}}, "client error: 401 Unauthorized - denied", "Client(401, \"denied\")"},
        {{e::Server{503, "x"}}, "server error: 503 Service Unavailable - x", "Server(503, \"x\")"},
        {{e::Handshake{502}}, "handshake error: 502 Bad Gateway", "Handshake { status: 502 }"},
        {{e::Timeout{"transport timed out"}}, "transport timed out", "Timeout(\"transport timed out\")"},
        {{e::SendError{}}, "failed to send message to the server", "SendError"},
        {{e::Connection{""}}, "transport connection error: ", "Connection(\"\")"},
        {{e::Closed{}}, "transport closed", "Closed"},
        {{e::InvalidState{"say \"hi\""}}, "cannot say \"hi\"", "InvalidState(\"say \\\"hi\\\"\")"},
        {{e::TransportNotConfigured{}}, "no network transport registered", "TransportNotConfigured"},
        {{e::RegionError{"404"}}, "failed to retrieve region info: 404", "RegionError(\"404\")"},
        {{e::LeaveRequest{proto::DisconnectReason::ServerShutdown, proto::LeaveAction::Reconnect}},
         "server sent leave during reconnect: reason=ServerShutdown, action=Reconnect",
         "LeaveRequest { reason: ServerShutdown, action: Reconnect }"},
        {{e::LeaveRequest{}},
         "server sent leave during reconnect: reason=UnknownReason, action=Disconnect",
         "LeaveRequest { reason: UnknownReason, action: Disconnect }"},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(SignalError, HexadecimalStatusAndDecodeErrors) {
    const SignalError client{e::Client{401, "x"}};
    // 401 is 1*256 + 9*16 + 1, hence 191, printed without a 0x prefix. The quoted string is
    // unaffected by the integer format.
    EXPECT_EQ(client.debug(DebugIntegers::lower_hex), "Client(191, \"x\")");
    // 191 has no letter digits, so this value is what shows the upper case.
    EXPECT_EQ(SignalError{e::Handshake{0xABC}}.debug(DebugIntegers::upper_hex), "Handshake { status: ABC }");
    // The stack pairs a message with its field: text() joins them with a dot, debug() lists them
    // as tuples.
    proto::DecodeError decode{"buffer underflow", {{"DataPacket", "participant_sid"}}};
    const SignalError parse{e::ProtoParse{decode}};
    EXPECT_EQ(parse.text(),
              "failed to decode messages from server: failed to decode Protobuf message: DataPacket.participant_sid: "
              "buffer underflow");
    EXPECT_EQ(parse.debug(),
              "ProtoParse(DecodeError { description: \"buffer underflow\", stack: [(\"DataPacket\", "
              "\"participant_sid\")] })");
}

TEST(DebugForms, ByteStringsAndFloats) {
    EXPECT_EQ(proto::debug_byte_string(proto::Bytes{}), "b\"\"");
    // Byte 0 has the short form \0, while 16 needs \x10; 65 is printable and stays A.
    EXPECT_EQ(proto::debug_byte_string(proto::Bytes{16, 0, 65}), "b\"\\x10\\0A\"");
    EXPECT_EQ(proto::debug_byte_string(proto::Bytes{'"', '\\', '\t', '\n', '\r', 0xff, '~', ' '}),
              "b\"\\\"\\\\\\t\\n\\r\\xff~ \"");
    EXPECT_EQ(proto::debug_float(1.0f), "1.0");
    EXPECT_EQ(proto::debug_quoted("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(proto::value_name(proto::VideoQuality::Off), "Off");
    EXPECT_EQ(proto::value_name(proto::PeerTarget::Subscriber), "Subscriber");
}

}  // namespace
}  // namespace oru::room::signal_client
