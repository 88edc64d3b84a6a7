// The frames the client writes and the log forms of frames.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "oru/client_core/gateway/frames.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/json/document.hpp"

namespace gw = oru::client_core::gateway;
namespace m = oru::model;
using namespace std::chrono_literals;

// Pins the exact text of the frames the client writes, what it takes and refuses when it reads
// them, and the log form that hides tokens and cuts session ids. A text goes through the local
// read into a GatewayMessage, which is then written again or turned into its debug form; the tests
// of refused frames call read_gateway_message themselves and look into the error. Many tables give
// one frame with its keys in different orders, because a payload met before its name is held and
// read later, and both ways must agree. The tests share no state, so each can run alone.
TEST(GatewayFrames, WrittenFramesLeaveOutAbsentFields) {
    EXPECT_EQ(gw::identify_frame("t", false, std::nullopt), R"({"op":"identify","d":{"token":"t","idle":false}})");
    EXPECT_EQ(gw::presence_frame(std::nullopt, std::nullopt), R"({"op":"updatePresence","d":{}})");
    // A false is a value and not an absence: idle set to false must be written, while the nullopt
    // in the call before leaves the key out altogether.
    EXPECT_EQ(gw::presence_frame(false, m::StatusSetting::online),
              R"({"op":"updatePresence","d":{"idle":false,"status":"online"}})");
    // This is 2^64 - 1, the top of the range of an unsigned 64-bit number. It must come out digit
    // for digit, which a detour through a signed number or a double would not give.
    EXPECT_EQ(gw::heartbeat_frame(18446744073709551615ull),
              R"({"op":"heartbeat","d":{"lastSeq":18446744073709551615}})");
    // Text is escaped.
    EXPECT_EQ(gw::resume_frame("a\"b", "s", 1), R"({"op":"resume","d":{"token":"a\"b","sessionId":"s","lastSeq":1}})");
}

namespace {

// Uses EXPECT_TRUE because the fatal ASSERT macros need a function that returns void. A text that
// does not read is therefore reported here, and the calling test goes on with a default-made
// GatewayMessage, so later failures in the same test may only follow from this one.
gw::GatewayMessage read(std::string_view text) {
    auto frame = gw::read_gateway_message(text);
    // The error is asked for only when there is no frame, since a result that holds a value has no
    // error to give.
    EXPECT_TRUE(frame) << text << ": " << (frame ? "" : frame.error().text());
    return frame ? std::move(*frame) : gw::GatewayMessage{};
}

}  // namespace

// Each op read and written again gives its written form: compact, "op" then "d", the
// payload's keys in record order, absent optional fields and empty ready lists that
// may be left out left out, "d" never written for the ops without a payload.
TEST(GatewayFrames, EveryOpWritesBackInItsWrittenForm) {
    // The user's full written form comes from the codec itself, so the expected ready text does
    // not spell out every field of a user. It must hold the same id and name as the user in
    // ready_minimal, or the two ready cases below no longer match.
    const std::string user = oru::json::to_text(m::User{.id = m::Snowflake{1}, .username = "a"});
    const std::string ready_minimal =
        R"({"op":"ready","d":{"sessionId":"s","user":{"id":"1","username":"a"},"guilds":[]}})";
    // Doubled braces are fmt's way to write one brace; the single {} takes the user's text.
    // Reading ready_minimal fills in status, dms and relationships, and these are written even at
    // their defaults, while the empty blocked and readStates lists stay out.
    const std::string ready_written = fmt::format(
        R"({{"op":"ready","d":{{"sessionId":"s","user":{},"guilds":[],"status":"online","dms":[],"relationships":[]}}}})",
        user);
    struct Case {
        std::string read;
        std::string written;  // empty: the same as read
    };
    // A row that changes when written shows a normalisation: key order, a null dropped, a missing
    // idle written as false. The ready text appears twice, once as the result of the short form
    // and once as input, which proves that the written form reads back to itself.
    const Case cases[] = {
        {R"({"op":"hello","d":{"heartbeatIntervalMs":41250}})", ""},
        {R"({"op":"identify","d":{"token":"t\"x","idle":true,"client":{"os":"linux","version":"1.2","form":"laptop","locale":"tr"}}})",
         ""},
        // Absent client fields, null or missing, are left out.
        {R"({"op":"identify","d":{"token":"t","idle":false,"client":{"os":"linux","version":null,"form":"laptop"}}})",
         R"({"op":"identify","d":{"token":"t","idle":false,"client":{"os":"linux","form":"laptop"}}})"},
        {R"({"op":"identify","d":{"token":"t"}})", R"({"op":"identify","d":{"token":"t","idle":false}})"},
        {ready_minimal, ready_written},
        {ready_written, ""},
        {R"({"op":"dispatch","d":{"seq":18446744073709551615,"event":{"t":"dmDelete","d":{"id":"7"}}}})", ""},
        {R"({"op":"dispatch","d":{"event":{"d":"idle","t":"statusSettingUpdate"},"seq":7}})",
         R"({"op":"dispatch","d":{"seq":7,"event":{"t":"statusSettingUpdate","d":"idle"}}})"},
        {R"({"op":"heartbeat","d":{"lastSeq":0}})", ""},
        {R"({"op":"heartbeatAck","d":null})", R"({"op":"heartbeatAck"})"},
        {R"({"op":"resume","d":{"token":"t","sessionId":"s","lastSeq":9}})", ""},
        {R"({"op":"resumed"})", ""},
        {R"({"op":"updatePresence","d":{"idle":null}})", R"({"op":"updatePresence","d":{}})"},
        {R"({"op":"updatePresence","d":{"idle":true,"status":"doNotDisturb"}})", ""},
        {R"({"op":"reconnect","d":null})", R"({"op":"reconnect"})"},
        {R"({"d":{"resumable":true},"op":"invalidSession"})", R"({"op":"invalidSession","d":{"resumable":true}})"},
    };
    for (const auto& c : cases) {
        const auto written = gw::write_gateway_message(read(c.read));
        // Stops the test before the next line, which reads the text out of the result and may do
        // so only when writing succeeded.
        ASSERT_TRUE(written) << c.read << ": " << written.error().text();
        EXPECT_EQ(*written, c.written.empty() ? c.read : c.written);
    }

    // A ready's blocked users and read states are written when there are any, and read back.
    auto full = read(
        R"({"op":"ready","d":{"sessionId":"s","user":{"id":"1","username":"a"},"guilds":[],)"
        R"("blocked":[{"user":{"id":"2","username":"b"},"kind":"blocked","since":5}],"readStates":[{"channelId":"3"}]}})");
    const auto text = gw::write_gateway_message(full);
    ASSERT_TRUE(text);
    // The comma at the start of the searched text shows that the key follows another member, so
    // the list was added to the payload and did not replace what comes before it.
    EXPECT_NE(text->find(R"(,"blocked":[{)"), std::string::npos) << *text;
    EXPECT_NE(text->find(R"(,"readStates":[{"channelId":"3")"), std::string::npos) << *text;
    // The whole text is not spelled out here, so a second round stands in for it: what was written
    // is read and written once more, and a field lost or changed on the way would make the two
    // texts differ.
    const auto again = gw::write_gateway_message(read(*text));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);
}

// A dispatch whose event cannot be written fails and gives no text.
TEST(GatewayFrames, ADispatchOfAnEventThatCannotBeWrittenFails) {
    // A name the client does not know still reads without an error, so the failure below comes
    // from writing. The debug form of such an event shows its name and nothing of its payload.
    auto unknown = read(R"({"op":"dispatch","d":{"seq":6,"event":{"t":"somethingNew","d":{}}}})");
    const auto written = gw::write_gateway_message(unknown);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "the enum variant Event::Unknown cannot be serialized");
}

TEST(GatewayFrames, DebugFormsShowEachOpAndHideSecrets) {
    struct Case {
        std::string_view frame;
        std::string_view debug;
    };
    // Keep the hello row first: the check after the loop compares cases[0] in full. The secrets in
    // the rows are a token, shown as redacted, a session id, of which abcdef123456 leaves abcd and
    // an ellipsis, and the payload of an unknown event.
    const Case cases[] = {
        {R"({"op":"hello","d":{"heartbeatIntervalMs":41250}})", "Hello { heartbeat_interval_ms: 41250 }"},
        {R"({"op":"heartbeatAck","d":null})", "HeartbeatAck"},
        {R"({"op":"resumed"})", "Resumed"},
        {R"({"op":"reconnect","d":null})", "Reconnect"},
        {R"({"op":"heartbeat","d":{"lastSeq":7}})", "Heartbeat { last_seq: 7 }"},
        {R"({"op":"invalidSession","d":{"resumable":true}})", "InvalidSession { resumable: true }"},
        {R"({"op":"updatePresence","d":{"idle":true}})", "UpdatePresence { idle: Some(true), status: None }"},
        {R"({"op":"identify","d":{"token":"tok-SECRET","idle":false}})",
         "Identify { token: Token(<redacted>), idle: false, client: None }"},
        {R"({"op":"resume","d":{"token":"tok-SECRET","sessionId":"abcdef123456","lastSeq":9}})",
         R"(Resume { token: Token(<redacted>), session_id: "abcd…", last_seq: 9 })"},
        {R"({"op":"dispatch","d":{"seq":4,"event":{"t":"messageReactionRemoveAll","d":{"channelId":"1","messageId":"2"}}}})",
         "Dispatch { seq: 4, event: MessageReactionRemoveAll(MessageReactionRemoveAll { channel_id: Snowflake(1), "
         "message_id: Snowflake(2), guild_id: None }) }"},
        {R"({"op":"dispatch","d":{"seq":5,"event":{"t":"dmDelete","d":{"id":"7"}}}})",
         "Dispatch { seq: 5, event: DmDelete(DmDelete { id: Snowflake(7) }) }"},
        {R"({"op":"dispatch","d":{"seq":7,"event":{"t":"guildMemberUpdate","d":{"userId":"4","guildId":"3","roleIds":["5","6"],"joinedAt":9}}}})",
         "Dispatch { seq: 7, event: GuildMemberUpdate(Member { user_id: Snowflake(4), guild_id: Snowflake(3), nick: "
         "None, "
         "role_ids: [Snowflake(5), Snowflake(6)], joined_at: Timestamp(9), avatar: None, banner: None, tag: None }) }"},
        {R"({"op":"dispatch","d":{"seq":8,"event":{"t":"presenceUpdate","d":{"userId":"4","status":"doNotDisturb"}}}})",
         "Dispatch { seq: 8, event: PresenceUpdate(PresenceUpdate { user_id: Snowflake(4), status: DoNotDisturb"},
        {R"({"op":"dispatch","d":{"seq":6,"event":{"t":"somethingNew","d":{"secret":"x"}}}})",
         R"(Dispatch { seq: 6, event: Unknown { event_type: "somethingNew" } })"},
    };
    // A form that the table gives only in part must start with it.
    for (const auto& c : cases)
        EXPECT_TRUE(gw::frame_debug(read(c.frame)).starts_with(c.debug)) << gw::frame_debug(read(c.frame));
    // The loop accepts any text that begins with the expected one, so it would not notice
    // something added at the end. This compares one form from start to end.
    EXPECT_EQ(gw::frame_debug(read(cases[0].frame)), cases[0].debug);
    // Only the diagnostic form shows the time as a Timestamp: the wire keeps the number.
    oru::model::Member member;
    // The same number as joinedAt in the guildMemberUpdate row above, where the debug form gives
    // Timestamp(9); the JSON must keep the plain 9.
    member.joined_at = 9;
    EXPECT_NE(oru::json::to_text(member).find(R"("joinedAt":9)"), std::string::npos) << oru::json::to_text(member);

    // Signalling text carries session descriptions with addresses: only its size shows.
    const auto p2p = gw::frame_debug(read(
        R"({"op":"dispatch","d":{"seq":1,"event":{"t":"p2pSignal","d":{"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"offer","data":"v=0 c=IN IP4 10.1.2.3"}}}})"));
    EXPECT_EQ(p2p.find("10.1.2.3"), std::string::npos) << p2p;
    EXPECT_NE(p2p.find("P2pSignal(P2pSignal { session_id: Snowflake(1)"), std::string::npos) << p2p;
    EXPECT_NE(p2p.find("<21 bytes>"), std::string::npos) << p2p;
    const auto ready = gw::frame_debug(
        read(R"({"op":"ready","d":{"sessionId":"sess-LONG-ID","user":{"id":"1","username":"a"},"guilds":[]}})"));
    EXPECT_EQ(ready.find("sess-LONG-ID"), std::string::npos) << ready;
    // The id is cut to its first four characters, sess, and an ellipsis. The check above proves
    // that the full id is nowhere else in the form, which a look at the start alone would not
    // show.
    EXPECT_TRUE(ready.starts_with(R"(Ready { session_id: "sess…", user: User { id: Snowflake(1))")) << ready;

    // An id of three characters shows nothing but the ellipsis, because the usual prefix of four
    // would give away all of it.
    EXPECT_EQ(gw::redacted_session_id("abc"), "…");
    EXPECT_EQ(gw::close_debug(std::nullopt, ""), "None");
    EXPECT_EQ(gw::close_debug(4004, "x"), R"(Some(CloseFrame { code: 4004, reason: "x" }))");
}

// A payload met before the name that decides its record is held and read the same way.
TEST(GatewayFrames, MemberOrderDoesNotChangeTheFrame) {
    struct Case {
        std::string_view usual;
        std::string_view reordered;
    };
    // The reordered texts differ in where they force holding: with "d" before "op" the whole
    // payload waits, and with the event's "d" before its "t" only the event's payload does. The
    // ready row also has an unknown member x in front, which must be skipped. In the last row the
    // component's type is the number 0, which must read the same as the name button.
    const Case cases[] = {
        {R"({"op":"hello","d":{"heartbeatIntervalMs":5}})", R"({"d":{"heartbeatIntervalMs":5},"op":"hello"})"},
        {R"({"op":"identify","d":{"token":"t","idle":true,"client":{"os":"linux"}}})",
         R"({"d":{"client":{"os":"linux"},"idle":true,"token":"t"},"op":"identify"})"},
        {R"({"op":"ready","d":{"sessionId":"s","user":{"id":"1","username":"a"},"guilds":[],"blocked":[],"status":"idle"}})",
         R"({"x":[1],"d":{"status":"idle","guilds":[],"blocked":[],"user":{"id":"1","username":"a"},"sessionId":"s"},"op":"ready"})"},
        {R"({"op":"dispatch","d":{"seq":3,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}})",
         R"({"d":{"event":{"d":{"userId":"3","channelId":"2"},"t":"typingStart"},"seq":3},"op":"dispatch"})"},
        {R"({"op":"dispatch","d":{"seq":3,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}})",
         R"({"op":"dispatch","d":{"event":{"d":{"userId":"3","channelId":"2"},"t":"typingStart"},"seq":3}})"},
        {R"({"op":"heartbeat","d":{"lastSeq":1}})", R"({"d":{"lastSeq":1},"op":"heartbeat"})"},
        {R"({"op":"resume","d":{"token":"t","sessionId":"s","lastSeq":2}})",
         R"({"d":{"lastSeq":2,"sessionId":"s","token":"t"},"op":"resume"})"},
        {R"({"op":"updatePresence","d":{"status":"doNotDisturb"}})",
         R"({"d":{"status":"doNotDisturb","idle":null},"op":"updatePresence"})"},
        {R"({"op":"invalidSession","d":{"resumable":false}})", R"({"d":{"resumable":false},"op":"invalidSession"})"},
        {R"({"op":"heartbeatAck"})", R"({"d":null,"op":"heartbeatAck"})"},
        // A message whose event payload is held: its component's type comes last and
        // the button style in the one-member form that only a held value takes.
        {R"({"op":"dispatch","d":{"seq":4,"event":{"t":"messageCreate","d":{"id":"10","channelId":"2","authorId":"3","content":"hi","nonce":null,"editedAt":null,"components":[{"components":[{"type":"button","style":"primary","label":"go"}]}]}}}})",
         R"({"d":{"event":{"d":{"id":"10","channelId":"2","authorId":"3","content":"hi","nonce":null,"editedAt":null,"components":[{"components":[{"label":"go","style":{"primary":{}},"type":"button"}]}]},"t":"messageCreate"},"seq":4},"op":"dispatch"})"},
        {R"({"op":"dispatch","d":{"seq":4,"event":{"t":"messageCreate","d":{"id":"10","channelId":"2","authorId":"3","content":"hi","nonce":null,"editedAt":null,"components":[{"components":[{"type":"button","style":"primary","label":"go"}]}]}}}})",
         R"({"op":"dispatch","d":{"seq":4,"event":{"d":{"id":"10","channelId":"2","authorId":"3","content":"hi","nonce":null,"editedAt":null,"components":[{"components":[{"label":"go","style":"primary","type":0}]}]},"t":"messageCreate"}}})"},
    };
    for (const auto& c : cases) {
        const auto a = read(c.usual);
        const auto b = read(c.reordered);
        EXPECT_EQ(a.op, b.op) << c.reordered;
        // The frames are compared through their debug forms, so a difference in something that
        // form hides, such as the token, does not show here.
        EXPECT_EQ(gw::frame_debug(a), gw::frame_debug(b)) << c.reordered;
    }
    // Checks what the debug form hides: a token lost while the payload was held would have passed
    // the loop. The index must keep naming the identify row, since std::get throws when the
    // payload is of another type. The payload is copied out because the message itself is gone at
    // the end of this statement.
    const auto identify = std::get<gw::IdentifyPayload>(read(cases[1].reordered).payload);
    EXPECT_EQ(identify.token.value, "t");
    ASSERT_TRUE(identify.client);
    EXPECT_EQ(identify.client->os, m::Platform::linux);
}

// The usual dispatch ({"op"}, then {"seq"} before {"event"}, {"t"} before {"d"}) is
// read by a quicker way than any other shape: each case near its edges gives what the
// same frame gives with its event before its sequence number, which that way never reads.
TEST(GatewayFrames, UsualDispatchReadsAsTheSameFrameInAnotherOrder) {
    struct Case {
        std::string_view usual;
        std::string_view event_first;
    };
    // Each usual text keeps to the expected order and bends one thing: spacing, an escape in a
    // name or key, an extra member at one of three depths, or a payload that is unknown or does
    // not read. In the second column the event comes before seq, and where the usual text has
    // escaped names or extra members, the other is plain, so both must come to the same frame.
    const Case cases[] = {
        // Escapes in a payload's text, and a sequence number at the top of its range.
        {R"({"op":"dispatch","d":{"seq":18446744073709551615,"event":{"t":"messageCreate","d":{"id":"10","channelId":"2","authorId":"3","content":"a \"quoted\" line\nnext \u00e9 \ud83d\ude00","attachments":[],"mentions":["4"]}}}})",
         R"({"op":"dispatch","d":{"event":{"t":"messageCreate","d":{"id":"10","channelId":"2","authorId":"3","content":"a \"quoted\" line\nnext \u00e9 \ud83d\ude00","attachments":[],"mentions":["4"]}},"seq":18446744073709551615}})"},
        // Whitespace between every token and after the frame.
        {" {\n \"op\" : \"dispatch\" ,\t\"d\" : { \"seq\" : 5 , \"event\" : { \"t\" : \"typingStart\" , \"d\" : "
         "{ \"channelId\" : \"2\" , \"userId\" : \"3\" } } } } \r\n",
         R"({"op":"dispatch","d":{"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}},"seq":5}})"},
        // Names and keys written with escapes.
        {R"({"op":"dispatch","d":{"seq":5,"event":{"t":"typing\u0053tart","d":{"channelId":"2","userId":"3"}}}})",
         R"({"op":"dispatch","d":{"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}},"seq":5}})"},
        {R"({"op":"dispatch","d":{"seq":5,"event":{"\u0074":"typingStart","d":{"channelId":"2","userId":"3"}}}})",
         R"({"op":"dispatch","d":{"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}},"seq":5}})"},
        {R"({"op":"dispatc\u0068","d":{"seq":5,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}})",
         R"({"op":"dispatch","d":{"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}},"seq":5}})"},
        // Members nobody reads, in the frame, the dispatch and the event.
        {R"({"op":"dispatch","d":{"seq":5,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"},"x":[1,{"y":null}]}}})",
         R"({"op":"dispatch","d":{"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}},"seq":5}})"},
        {R"({"op":"dispatch","d":{"seq":5,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}},"x":"y"}})",
         R"({"op":"dispatch","d":{"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}},"seq":5}})"},
        {R"({"op":"dispatch","d":{"seq":5,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}},"x":{}})",
         R"({"op":"dispatch","d":{"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}},"seq":5}})"},
        // A name this client does not know, and a payload that does not read.
        {R"({"op":"dispatch","d":{"seq":6,"event":{"t":"somethingNew","d":{"a":[1]}}}})",
         R"({"op":"dispatch","d":{"event":{"t":"somethingNew","d":{"a":[1]}},"seq":6}})"},
        {R"({"op":"dispatch","d":{"seq":7,"event":{"t":"typingStart","d":{"channelId":"2"}}}})",
         R"({"op":"dispatch","d":{"event":{"t":"typingStart","d":{"channelId":"2"}},"seq":7}})"},
        {R"({"op":"dispatch","d":{"seq":7,"event":{"t":"messageReactionAdd","d":{"channelId":"2","messageId":"9","userId":"3","emoji":{"id":null,"name":"x"}}}}})",
         R"({"op":"dispatch","d":{"event":{"t":"messageReactionAdd","d":{"channelId":"2","messageId":"9","userId":"3","emoji":{"id":null,"name":"x"}}},"seq":7}})"},
        // The two events whose wire record differs from the model's.
        {R"({"op":"dispatch","d":{"seq":8,"event":{"t":"guildMemberAdd","d":{"member":{"userId":"3","guildId":"1"},"user":{"id":"3","username":"a"}}}}})",
         R"({"op":"dispatch","d":{"event":{"t":"guildMemberAdd","d":{"member":{"userId":"3","guildId":"1"},"user":{"id":"3","username":"a"}}},"seq":8}})"},
        {R"({"op":"dispatch","d":{"seq":8,"event":{"t":"relationshipRemove","d":{"userId":"3"}}}})",
         R"({"op":"dispatch","d":{"event":{"t":"relationshipRemove","d":{"userId":"3"}},"seq":8}})"},
    };
    for (const auto& c : cases) {
        const auto a = gw::read_gateway_message(c.usual);
        const auto b = gw::read_gateway_message(c.event_first);
        // Both orders must agree on whether the frame reads at all. The test stops if they do not,
        // as the lines after this take either two errors or two frames.
        ASSERT_EQ(a.has_value(), b.has_value()) << c.usual;
        if (!a) {
            // Compares message and not text(), because text() also tells the line and column where
            // reading stopped, and those move with the order of the keys.
            EXPECT_EQ(a.error().message, b.error().message) << c.usual;
            continue;
        }
        EXPECT_EQ(a->op, b->op) << c.usual;
        EXPECT_EQ(gw::frame_debug(*a), gw::frame_debug(*b)) << c.usual;
    }
    // The first case's text really came through, escapes decoded.
    const auto frame = read(cases[0].usual);
    // This refers into frame, which is why the message is kept in a local first. A reference taken
    // straight from the result of read would be left dangling.
    const auto& first = std::get<gw::DispatchPayload>(frame.payload);
    // The event is picked by its place in the variant, so the EventKind values must follow the
    // order of the variant's alternatives. Picking by type compiles only for a type that the
    // variant lists once.
    const auto& message = std::get<static_cast<std::size_t>(m::EventKind::messageCreate)>(first.event);
    EXPECT_EQ(message.content, "a \"quoted\" line\nnext \xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(first.seq, 18446744073709551615ull);
}

// Frames of the usual shape that are still refused whole.
TEST(GatewayFrames, UsualDispatchRefusedWhereTheFrameIsBroken) {
    struct Case {
        std::string_view frame;
        std::string_view error_holds;
    };
    // The first three rows break the sequence number: negative, fractional, and a string instead
    // of a number. The others have a complete event and break what follows it: stray text, one
    // closing brace too many, one too few so that the text ends early, and a bracket where a brace
    // belongs. A good event must not save such a frame.
    const Case cases[] = {
        {R"({"op":"dispatch","d":{"seq":-1,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}})", "-1"},
        {R"({"op":"dispatch","d":{"seq":1.5,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}})", "1.5"},
        {R"({"op":"dispatch","d":{"seq":"1","event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}})",
         "string"},
        {R"({"op":"dispatch","d":{"seq":1,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}} x)",
         "trailing"},
        {R"({"op":"dispatch","d":{"seq":1,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}}})",
         "trailing"},
        {R"({"op":"dispatch","d":{"seq":1,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}})", "EOF"},
        {R"({"op":"dispatch","d":{"seq":1,"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}],)", ""},
    };
    for (const auto& c : cases) {
        auto frame = gw::read_gateway_message(c.frame);
        ASSERT_FALSE(frame) << c.frame;
        EXPECT_NE(frame.error().text().find(c.error_holds), std::string::npos)
            << c.frame << " -> " << frame.error().text();
    }
}

TEST(GatewayFrames, RefusedFramesAndPayloads) {
    struct Case {
        std::string_view frame;
        std::string_view error_holds;
    };
    // Each row names a piece that the error must hold, such as the missing key, the refused value
    // or the type being read. Where "d" comes first, its content can be judged only once "op" is
    // known, and the error must still name the key or value at fault. The sessionId rows check
    // this in both orders.
    const Case cases[] = {
        // A held payload of an op without one must be null.
        {R"({"d":{},"op":"heartbeatAck"})", "unit variant GatewayMessage::HeartbeatAck"},
        {R"({"d":0,"op":"reconnect"})", "unit variant GatewayMessage::Reconnect"},
        {R"({"op":"resumed","d":[]})", "unit variant GatewayMessage::Resumed"},
        {R"({"d":{},"op":"hello"})", "heartbeatIntervalMs"},
        {R"({"d":{"idle":true},"op":"identify"})", "token"},
        {R"({"d":{"user":{"id":"1","username":"a"},"guilds":[]},"op":"ready"})", "sessionId"},
        {R"({"op":"ready","d":{"user":{"id":"1","username":"a"},"guilds":[]}})",
         "missing field `sessionId` at line 1 column "},
        {R"({"d":{"token":"t","sessionId":"s"},"op":"resume"})", "lastSeq"},
        {R"({"d":{},"op":"invalidSession"})", "resumable"},
        {R"({"d":{"lastSeq":-1},"op":"heartbeat"})", "-1"},
        {R"({"d":{"status":"away"},"op":"updatePresence"})", "away"},
        {R"({"d":{"event":{"t":"typingStart","d":{}}},"op":"dispatch"})", "seq"},
        {R"({"op":"dispatch","d":{"event":{"t":"typingStart","d":{"channelId":"2","userId":"3"}}}})",
         "missing field `seq`"},
        {R"({"op":"hello","d":{"heartbeatIntervalMs":5},"op":"hello"})", "op"},
        {R"({"op":"hello"})", "d"},
        {R"({"op":"hello","d":{"heartbeatIntervalMs":5}} x)", "trailing"},
        {R"([])", "GatewayMessage"},
    };
    for (const auto& c : cases) {
        auto frame = gw::read_gateway_message(c.frame);
        ASSERT_FALSE(frame) << c.frame;
        EXPECT_NE(frame.error().text().find(c.error_holds), std::string::npos)
            << c.frame << " -> " << frame.error().text();
    }
}

// A named event whose record does not read fails the whole frame, whichever order
// the keys come in, with the record's error and where reading stopped.
TEST(GatewayFrames, ADispatchWhoseEventDoesNotReadFailsWhole) {
    // The first three texts carry the same bad id in three orders: the usual one, the event before
    // seq, and everything held. The last has a good name but gives channelId as a number, where
    // ids are written as strings.
    for (std::string_view text : {
             R"({"op":"dispatch","d":{"seq":12,"event":{"t":"messageDelete","d":{"id":"x"}}}})",
             R"({"op":"dispatch","d":{"event":{"t":"messageDelete","d":{"id":"x"}},"seq":12}})",
             R"({"d":{"event":{"d":{"id":"x"},"t":"messageDelete"},"seq":12},"op":"dispatch"})",
             R"({"d":{"seq":12,"event":{"t":"typingStart","d":{"channelId":5}}},"op":"dispatch"})",
         }) {
        auto frame = gw::read_gateway_message(text);
        // The debug form is built only when the check fails, which is when there is a frame to
        // show; on the expected path the dereference does not run.
        ASSERT_FALSE(frame) << text << " -> " << gw::frame_debug(*frame);
        // The column is left open because it depends on the order of the keys. The line is 1 in
        // each case, as none of the texts has a line break.
        EXPECT_NE(frame.error().text().find(" at line 1 column "), std::string::npos) << frame.error().text();
    }
}

// An event that is not an object fails the frame with one text, whatever the order of
// the keys around it.
TEST(GatewayFrames, AnEventThatIsNotAnObjectFailsWithOneTextInEveryOrder) {
    // The string is the name of a real event on purpose: a bare name must not be taken for an
    // event without a payload.
    for (std::string_view event : {"null", R"("messageDelete")", "5", "[]"}) {
        std::vector<std::string> messages;
        for (const auto& text : {fmt::format(R"({{"op":"dispatch","d":{{"seq":1,"event":{}}}}})", event),
                                 fmt::format(R"({{"op":"dispatch","d":{{"event":{},"seq":1}}}})", event),
                                 fmt::format(R"({{"d":{{"seq":1,"event":{}}},"op":"dispatch"}})", event)}) {
            auto frame = gw::read_gateway_message(text);
            ASSERT_FALSE(frame) << text << " -> " << gw::frame_debug(*frame);
            // Keeps the message without its position, since the event stands at another column in
            // each of the three texts and text() would differ for that reason alone.
            messages.push_back(frame.error().message);
        }
        // The first message is checked for its content and the other two against the first, so all
        // three are held to one wording. Indexing up to 2 is in range because the ASSERT above
        // ends the test if any text was accepted.
        EXPECT_NE(messages[0].find("expected struct RawEvent"), std::string::npos) << messages[0];
        EXPECT_EQ(messages[1], messages[0]) << event;
        EXPECT_EQ(messages[2], messages[0]) << event;
    }
}

// A repeated key anywhere in a frame fails it with the key's name, with "op" before
// "d" and with the payload held until its op is known.
TEST(GatewayFrames, ARepeatedKeyFailsTheFrameOnEveryPath) {
    struct Case {
        std::string_view op;
        std::string_view d;
        std::string_view key;
    };
    // The repeats sit at each depth: in the payload, in a client record inside it, in the event,
    // and in the event's own payload. Some repeat the key with another value, so that neither the
    // first nor the last could quietly win. The row that starts with somethingNew shows that an
    // unknown name does not end the check for a second "t".
    const Case cases[] = {
        {"identify", R"({"token":"a","token":"b"})", "token"},
        {"identify", R"({"token":"a","client":{"os":"linux","os":"windows"}})", "os"},
        {"ready", R"({"sessionId":"s","user":{"id":"1","username":"a"},"guilds":[],"sessionId":"t"})", "sessionId"},
        {"dispatch", R"({"seq":1,"seq":9,"event":{"t":"dmDelete","d":{"id":"7"}}})", "seq"},
        {"dispatch", R"({"seq":1,"event":{"t":"dmDelete","d":{"id":"7"}},"event":{"t":"dmDelete","d":{"id":"8"}}})",
         "event"},
        {"dispatch", R"({"seq":1,"event":{"t":"dmDelete","t":"dmCreate","d":{"id":"7"}}})", "t"},
        {"dispatch", R"({"seq":1,"event":{"t":"dmDelete","d":{"id":"7"},"d":{"id":"8"}}})", "d"},
        {"dispatch", R"({"seq":1,"event":{"d":{"id":"7"},"d":{"id":"8"},"t":"dmDelete"}})", "d"},
        {"dispatch", R"({"seq":1,"event":{"t":"dmDelete","d":{"id":"7","id":"8"}}})", "id"},
        {"dispatch", R"({"seq":1,"event":{"t":"somethingNew","t":"dmDelete","d":{"id":"7"}}})", "t"},
        {"updatePresence", R"({"idle":true,"idle":false})", "idle"},
        {"hello", R"({"heartbeatIntervalMs":1,"heartbeatIntervalMs":2})", "heartbeatIntervalMs"},
    };
    for (const auto& c : cases) {
        // Builds both orders from one row. The second text puts "d" first, so the payload is held,
        // and a holder that kept one value per key without checking would lose the repeat.
        for (const auto& text :
             {fmt::format(R"({{"op":"{}","d":{}}})", c.op, c.d), fmt::format(R"({{"d":{},"op":"{}"}})", c.d, c.op)}) {
            auto frame = gw::read_gateway_message(text);
            ASSERT_FALSE(frame) << text << " -> " << gw::frame_debug(*frame);
            // The error must begin with the repeated key, so the repeat is reported itself and not
            // some later trouble that it causes. The column differs between the two texts and is
            // left open.
            EXPECT_TRUE(frame.error().text().starts_with(fmt::format("duplicate field `{}` at line 1 column ", c.key)))
                << text << " -> " << frame.error().text();
        }
    }
}

// The payload leaves out status, dms and blocked. Code that uses a ready payload can read them
// without asking whether they were sent: a missing status counts as online and a missing list is
// empty.
TEST(GatewayFrames, ReadyTakesDefaultsForOptionalLists) {
    auto frame = read(R"({"op":"ready","d":{"sessionId":"s","user":{"id":"1","username":"a"},"guilds":[]}})");
    const auto& ready = std::get<gw::ReadyPayload>(frame.payload);
    EXPECT_EQ(ready.status, m::StatusSetting::online);
    EXPECT_TRUE(ready.dms.empty());
    EXPECT_TRUE(ready.blocked.empty());
}

// Forgiving fields read the same way through the one-pass reader and the held one.
TEST(GatewayFrames, LenientFieldsOfDispatchedRecords) {
    // Holds the members without the braces around them, so that each case can add its own. An
    // extra must therefore start with a comma.
    constexpr std::string_view base = R"("userId":"1","guildId":"2","channelId":"3","sessionId":"s")";
    for (bool held : {false, true}) {
        // Wraps the members in a voiceStateUpdate and gives back the event or the error's text.
        // The failure is returned and not checked here, because the last case expects one.
        auto go = [&](std::string_view extra) {
            const auto state = fmt::format("{{{}{}}}", base, extra);
            // The held text has both "d" before "op" and the event's "d" before its "t", so the
            // record is read from a held value. The other text has the usual order and is read in
            // one pass.
            const auto text =
                held ? fmt::format(R"({{"d":{{"event":{{"d":{},"t":"voiceStateUpdate"}},"seq":1}},"op":"dispatch"}})",
                                   state)
                     : fmt::format(R"({{"op":"dispatch","d":{{"seq":1,"event":{{"t":"voiceStateUpdate","d":{}}}}}}})",
                                   state);
            auto frame = gw::read_gateway_message(text);
            // The result type is written out in both returns because a lambda without a declared
            // return type needs them to be the same.
            if (!frame) return std::expected<m::Event, std::string>(std::unexpected(frame.error().text()));
            return std::expected<m::Event, std::string>(std::get<gw::DispatchPayload>(std::move(frame->payload)).event);
        };
        auto stream_string = go(R"(,"stream":"bad")");
        ASSERT_TRUE(stream_string) << stream_string.error();
        // A stream that is not an object is dropped, and the rest of the voice state is kept.
        EXPECT_FALSE(std::get<m::VoiceState>(*stream_string).stream);
        auto odd_mode = go(R"(,"stream":{"mode":"relay"})");
        ASSERT_TRUE(odd_mode) << odd_mode.error();
        ASSERT_TRUE(std::get<m::VoiceState>(*odd_mode).stream);
        // A mode the client does not know keeps the stream and turns into unknown, so the user
        // still counts as streaming.
        EXPECT_EQ(std::get<m::VoiceState>(*odd_mode).stream->mode, m::StreamMode::unknown);
        // The device is not forgiving: a name the client does not know fails the frame on both
        // paths. The message tells which path was taken.
        EXPECT_FALSE(go(R"(,"device":"watch")")) << held;
    }
}

// The unit is the largest in which the value is at least one: 1500 ms gives 1.5s, while 250 ms
// stays in milliseconds. Zero reaches no unit and falls to ns, and a whole number is written
// without a decimal part.
TEST(GatewayFrames, DurationShortForm) {
    EXPECT_EQ(gw::duration_text(0ns), "0ns");
    EXPECT_EQ(gw::duration_text(1500ms), "1.5s");
    EXPECT_EQ(gw::duration_text(250ms), "250ms");
    EXPECT_EQ(gw::duration_text(1500ns), "1.5µs");
    EXPECT_EQ(gw::duration_text(30s), "30s");
}
