// Dispatched events: the envelope, the name look-up and the payload each name selects.

#include "oru/codec/gateway/dispatch.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/message/message.hpp"
#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace m = oru::model;
using namespace codec_test;
using oru::codec::decode_event;
using oru::codec::event_from_value;
using oru::codec::parse_raw_event_json;
using oru::codec::RawEvent;

// The event decoded from the text of a dispatch envelope, or the failure's text.
[[nodiscard]] std::expected<m::Event, std::string> decoded(std::string_view text) {
    // Both stages are reduced to the bare message, without line, column or event name, so that a
    // result can be compared with a one-step read whose error is shaped differently. The envelope
    // is moved on, since it is not needed after its payload is decoded.
    auto raw = parse_raw_event_json(text);
    if (!raw) return std::unexpected(raw.error().message);
    auto event = decode_event(std::move(*raw));
    if (!event) return std::unexpected(event.error().error.message);
    return std::move(*event);
}

// Reads through a value tree with the strict reader and gives "<read>" on success, so success and
// failure can be compared as one string. The text passed in must be valid JSON, because the parsed
// value is used right after the check.
std::string strict_error(std::string_view text) {
    auto v = json::Value::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    auto e = event_from_value(std::move(*v));
    return e ? std::string("<read>") : e.error().message;
}

TEST(RawEvent, EnvelopeForms) {
    // Keys are matched whole: "tx" and "dd" start like the real ones but are passed over. The
    // payload also comes before the name here, so the reader has to hold it until the name is
    // known.
    const auto obj = parse_raw_event_json(R"({"tx":1,"d":{"a":1},"dd":2,"t":"nudge"})");
    ASSERT_TRUE(obj.has_value()) << obj.error().text();
    EXPECT_EQ(obj->t, "nudge");
    EXPECT_EQ(obj->d.to_text(), R"({"a":1})");
    // In the array form the name is first and the payload second. A payload left out, in either
    // form, becomes null and not an error; it is the later decoding that decides whether null will
    // do.
    const auto pair = parse_raw_event_json(R"(["x",[1,2]])");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->d.to_text(), "[1,2]");
    const auto alone = parse_raw_event_json(R"(["x"])");
    ASSERT_TRUE(alone.has_value());
    EXPECT_TRUE(alone->d.is_null());
    const auto no_d = parse_raw_event_json(R"({"t":"x"})");
    ASSERT_TRUE(no_d.has_value());
    EXPECT_TRUE(no_d->d.is_null());
}

TEST(RawEvent, EnvelopeErrors) {
    // The columns show when each fault is noticed. A missing name is known only at the closing
    // brace, column 21 of the first case. A repeated key is caught at the end of its second key,
    // column 19 in the second case, before its value is read. In the last case column 11 is the
    // third element itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"d":{"guildId":"1"}})", "missing field `t` at line 1 column 21"},
        {R"({"t":"dmDelete","t":"guildDelete","d":{"id":"1"}})", "duplicate field `t` at line 1 column 19"},
        {R"({"t":"a","d":1,"d":2})", "duplicate field `d` at line 1 column 18"},
        {R"({"t":5,"d":{}})", "invalid type: integer `5`, expected a string at line 1 column 6"},
        {R"("nudge")", "invalid type: string \"nudge\", expected struct RawEvent at line 1 column 7"},
        {R"([])", "invalid length 0, expected struct RawEvent with 2 elements at line 1 column 2"},
        {R"(["a",null,3])", "trailing characters at line 1 column 11"},
    };
    for (const auto& [text, error] : cases) {
        const auto r = parse_raw_event_json(text);
        EXPECT_EQ(r ? std::string("<read>") : r.error().text(), error) << text;
    }
}

TEST(DecodeEvent, UnknownNamesKeepTheNameAndNeverLookAtThePayload) {
    // Names are case-sensitive, so "MessageCreate" is not "messageCreate" and its empty payload is
    // not checked for missing fields. The word "unknown" names a kind in the enum, yet on the wire
    // it is treated like other names that are not recognised.
    for (const char* text :
         {R"({"t":"somethingNew","d":[1,2]})", R"({"t":"MessageCreate","d":{}})", R"({"t":"unknown","d":{"x":1}})"}) {
        const auto e = decoded(text);
        ASSERT_TRUE(e.has_value()) << text << ": " << e.error();
        ASSERT_EQ(m::event_kind(*e), m::EventKind::unknown) << text;
    }
    // The name is kept exactly as received, capital letter included, so a caller can still report
    // or log it.
    EXPECT_EQ(std::get<m::UnknownEvent>(*decoded(R"({"t":"MessageCreate","d":{}})")).event_type, "MessageCreate");
}

TEST(DecodeEvent, KnownNamesReadTheirPayload) {
    const auto typing = decoded(R"({"t":"typingStart","d":{"channelId":"1","userId":"2"},"seq":9})");
    ASSERT_TRUE(typing.has_value()) << typing.error();
    EXPECT_EQ(std::get<m::TypingStart>(*typing), (m::TypingStart{m::Snowflake{1}, m::Snowflake{2}}));

    // The array envelope leads to the same payload reader as the object form. The keys guildId and
    // from are enough here, and the sender needs only id and username.
    const auto nudge = decoded(R"(["nudge",{"guildId":"3","from":{"id":"4","username":"ada"}}])");
    ASSERT_TRUE(nudge.has_value()) << nudge.error();
    EXPECT_EQ(m::event_kind(*nudge), m::EventKind::nudge);
    EXPECT_EQ(std::get<m::Nudge>(*nudge).from.username, "ada");

    // A payload need not be an object: this one is a bare string that is read as an enum value.
    const auto status = decoded(R"({"t":"statusSettingUpdate","d":"idle"})");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(std::get<m::StatusSetting>(*status), m::StatusSetting::idle);

    // Names that share a payload stay apart by their kind.
    const auto removed = decoded(
        R"({"t":"messageReactionRemove","d":{"channelId":"1","messageId":"2","userId":"3","emoji":{"name":"x"}}})");
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(m::event_kind(*removed), m::EventKind::messageReactionRemove);

    const auto joined = decoded(R"({"t":"guildMemberAdd","d":{"user":{"id":"7","username":"bo"},)"
                                R"("member":{"guildId":"1","userId":"7","joinedAt":5}}})");
    ASSERT_TRUE(joined.has_value()) << joined.error();
    // The alternative is picked by position, not by type, so the number of each EventKind must
    // equal the index of its alternative in the variant. Reordering one without the other would
    // select the wrong payload or fail to compile.
    const auto& gm = std::get<static_cast<std::size_t>(m::EventKind::guildMemberAdd)>(*joined);
    EXPECT_EQ(gm.user.username, "bo");
    EXPECT_EQ(gm.member.joined_at, 5u);

    const auto unfriended = decoded(R"({"t":"relationshipRemove","d":{"userId":"42"}})");
    ASSERT_TRUE(unfriended.has_value()) << unfriended.error();
    EXPECT_EQ(std::get<m::RelationshipRemove>(*unfriended).user_id, m::Snowflake{42});
}

TEST(DecodeEvent, AnUnreadablePayloadIsReportedWithItsEventName) {
    // A payload that is absent was turned into null by the envelope, so "guildDelete" without "d"
    // fails on the type of null and not on a missing field "d". The strict reader tested further
    // down words the same input differently.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"t":"guildDelete"})", "invalid type: null, expected struct GuildDelete"},
        {R"(["nudge"])", "invalid type: null, expected struct Nudge"},
        {R"({"t":"guildDelete","d":{"guildId":"x"}})",
         "invalid value: string \"x\", expected an unsigned 64-bit integer as a decimal string"},
        {R"({"t":"statusSettingUpdate","d":"away"})",
         "unknown variant `away`, expected one of `online`, `idle`, `doNotDisturb`, `invisible`"},
        {R"({"t":"guildMemberAdd","d":7})", "invalid type: integer `7`, expected struct GuildMemberAdd"},
        {R"({"t":"relationshipRemove","d":[]})", "invalid length 0, expected struct RelationshipRemove with 1 element"},
        {R"({"t":"guildMemberRemove","d":{}})", "missing field `guildId`"},
    };
    for (const auto& [text, message] : cases) {
        auto raw = parse_raw_event_json(text);
        ASSERT_TRUE(raw.has_value()) << text;
        // The name is copied before the envelope is moved into decode_event, since the checks
        // below still need it afterwards.
        const std::string name = raw->t;
        const auto e = decode_event(std::move(*raw));
        ASSERT_FALSE(e.has_value()) << text;
        EXPECT_EQ(e.error().event, name);
        EXPECT_EQ(e.error().error.message, message) << text;
        EXPECT_EQ(e.error().text(), name + ": " + message);
    }
}

TEST(EventFromValue, StrictAdjacentTagging) {
    // Extra keys and the array form are accepted even by the strict reader; strictness lies in the
    // name and in the presence of the payload.
    EXPECT_EQ(strict_error(R"({"t":"dmDelete","d":{"id":"1"},"x":0})"), "<read>");
    EXPECT_EQ(strict_error(R"(["dmDelete",{"id":"1"}])"), "<read>");
    EXPECT_EQ(strict_error(R"({"d":{"id":"1"}})"), "missing field `t`");
    // Here the payload key must be present. The envelope reader accepts the same two inputs and
    // supplies null, so the two entry points cannot be swapped without changing the error that is
    // reported.
    EXPECT_EQ(strict_error(R"({"t":"dmDelete"})"), "missing field `d`");
    EXPECT_EQ(strict_error(R"(["dmDelete"])"), "missing field `d`");
    EXPECT_EQ(strict_error(R"(5)"), "invalid type: integer `5`, expected adjacently tagged enum Event");
    EXPECT_EQ(strict_error(R"({"t":7,"d":{}})"), "invalid type: integer `7`, expected variant identifier");
    // A name with the wrong case is an error here and not an unknown event. Only the start and the
    // end of the list of names are checked, which leaves the names between them free to change but
    // fixes the first two and the last two.
    const std::string unknown = strict_error(R"({"t":"dmdelete","d":{}})");
    EXPECT_TRUE(unknown.starts_with("unknown variant `dmdelete`, expected one of `messageCreate`, `messageUpdate`"))
        << unknown;
    EXPECT_TRUE(unknown.ends_with("`directSignal`, `voiceRoomReset`")) << unknown;
}

TEST(EventCodec, EverySourceDecodesTheSameWay) {
    // With the payload ahead of the name, a reader cannot know the record type when it meets "d".
    // It must keep the content and read it once "t" arrives, and the unread key "extra" must not
    // disturb that.
    const std::string doc = R"({"d":{"guildId":"5","count":3,"extra":true},"t":"joinRequestCreate"})";
    for (auto s : sources) {
        const auto e = read_from<m::Event>(s, doc);
        ASSERT_TRUE(e.has_value()) << source_name(s) << ": " << e.error().text();
        EXPECT_EQ(std::get<m::JoinRequestCount>(*e), (m::JoinRequestCount{m::Snowflake{5}, 3}));
        // 4294967296 is 2 to the power 32, one more than a u32 can hold. The count is refused and
        // not wrapped round to 0.
        EXPECT_EQ(message_of<m::Event>(s, R"({"t":"joinRequestCreate","d":{"guildId":"5","count":4294967296}})"),
                  "invalid value: integer `4294967296`, expected u32")
            << source_name(s);
        EXPECT_EQ(message_of<m::Event>(s, R"({"t":"later","d":{"any":[1]}})"), "<read>") << source_name(s);
    }
    // Text keeps the repeated-key check of the envelope; a value tree keeps the last.
    EXPECT_EQ(message_of<m::Event>(Source::text, R"({"t":"a","t":"b"})"), "duplicate field `t`");
}

// Read from text, an envelope gives the event, or the error message, that reading
// the envelope first and then its payload gives: whatever the order of its keys, and
// whatever the payload holds in keys no record reads.
TEST(EventCodec, TextGivesWhatTheEnvelopeAndItsPayloadGive) {
    // Two hundred arrays inside one another, placed under a key that TypingStart does not read.
    // The test does not say whether such depth is accepted, only that both ways of reading agree
    // about it.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The cases mix good envelopes with faults in parts that are skipped, repeated keys on either
    // level, wrong payload types and an envelope without its last brace. Those holding the byte
    // 0xff use ordinary literals, because a raw string would keep the escape as four characters
    // and the byte itself would never reach the reader.
    const std::vector<std::string> cases = {
        R"({"t":"typingStart","d":{"channelId":"1","userId":"2"}})",
        R"({"d":{"channelId":"1","userId":"2"},"t":"typingStart"})",
        R"({"t":"typingStart","d":{"channelId":"1","userId":"2"},"s":7,"x":{"y":[1,2]}})",
        "{\"t\":\"typingStart\",\"d\":{\"channelId\":\"1\",\"userId\":\"2\"},\"x\":\"\xff\"}",
        // Passed over inside the payload, yet checked as a value tree checks it.
        "{\"t\":\"typingStart\",\"d\":{\"channelId\":\"1\",\"userId\":\"2\",\"x\":\"\xff\"}}",
        R"({"t":"typingStart","d":{"channelId":"1","userId":"2","x":1e400}})",
        R"({"t":"typingStart","d":{"channelId":"1","userId":"2","x":)" + deep + "}}",
        R"({"t":"typingStart","d":{"channelId":"1","userId":"2","x":[[[{"a":-0.5e-3}]]]}})",
        // A repeated key of the payload: the tree keeps the last one.
        R"({"t":"typingStart","d":{"channelId":"1","channelId":"3","userId":"2"}})",
        R"({"t":"typingStart","d":{"channelId":"1","userId":"2"},"t":"nudge"})",
        R"({"t":"typingStart","d":{"channelId":"1","userId":"2"},"d":null})",
        R"({"t":"typingStart","d":{"channelId":1,"userId":"2"}})",
        R"({"t":"typingStart","d":{"channelId":"1"}})",
        R"({"t":"typingStart","d":null})",
        R"({"t":"later","d":{"x":1}})",
        R"({"t":"messageDelete","d":{"id":"5","channelId":"6"})",
        R"({"t":"messageCreate","d":{"id":"1","channelId":"2","authorId":"3","content":"hi\n","nonce":null,)"
        R"("editedAt":null,"author":{"id":"3","username":"u","displayName":null,"avatar":null,"banner":null,)"
        R"("bio":null,"extra":{"k":["\u00e9"]}},"reactions":[{"emoji":{"id":null,"name":"x"},"count":1}]}})",
    };
    // Reading in one step must be indistinguishable from the two-step way, so the expected result
    // is computed and not written down. A new case therefore needs only its text, but a change
    // that alters both ways alike will pass here.
    for (const auto& text : cases) {
        const auto direct = json::from_text<m::Event>(text);
        const auto two_steps = decoded(text);
        // This has to be fatal: the branches below take the value or the error of both results on
        // the strength of the first one. When the two differ, the output shows the error of
        // whichever failed.
        ASSERT_EQ(direct.has_value(), two_steps.has_value())
            << text << ": " << (direct ? two_steps.error() : direct.error().text());
        if (direct) {
            EXPECT_EQ(*direct, *two_steps) << text;
        } else {
            // Only the message is compared, because decoded() has already dropped the place.
            EXPECT_EQ(direct.error().message, two_steps.error()) << text;
        }
    }
    // Faults keep their places: a fault of the text where it is, a payload that does
    // not read as its record where the envelope ends.
    const auto bad_text =
        json::from_text<m::Event>("{\"t\":\"typingStart\",\n\"d\":{\"channelId\":\"1\",\"x\":\"\xff\"}}");
    ASSERT_FALSE(bad_text.has_value());
    // The bad byte is column 27 of the second line and the error is placed on the closing quote
    // after it. The payload also lacks "userId", but the fault in the text is the one reported.
    EXPECT_EQ(bad_text.error().text(), "invalid unicode code point at line 2 column 28");
    const auto bad_payload = json::from_text<m::Event>("{\"t\":\"typingStart\",\n\"d\":{\"channelId\":\"1\"}}");
    ASSERT_FALSE(bad_payload.has_value());
    // The payload's own brace is column 21 and the envelope's is column 22, which is the place
    // given. A reader that reported the error as soon as the payload closed would be one column
    // short.
    EXPECT_EQ(bad_payload.error().text(), "missing field `userId` at line 2 column 22");
}

TEST(EventCodec, WritesAndDebugForms) {
    // The kind is given as a template argument, which ties the name written in "t" to the payload
    // type. The debug form shows the kind and then the record, and the id is a bare number there
    // although JSON has it as a string.
    const auto dm = m::make_event<m::EventKind::dmDelete>(m::DmDelete{m::Snowflake{7}});
    EXPECT_EQ(json::to_text(dm), R"({"t":"dmDelete","d":{"id":"7"}})");
    EXPECT_EQ(json::debug_text(dm), "DmDelete(DmDelete { id: Snowflake(7) })");
    // An unknown event holds its name and nothing else, so it is written with a null payload.
    // Reading such an event and writing it again keeps the name but loses what it carried.
    const m::Event unknown = m::make_event<m::EventKind::unknown>(m::UnknownEvent{"later"});
    EXPECT_EQ(json::debug_text(unknown), R"(Unknown { event_type: "later" })");
    EXPECT_EQ(json::to_text(unknown), R"({"t":"later","d":null})");
}

// Payload rules the event reader relies on, read as the gateway reads them (value tree).
TEST(EventPayloads, ValueTreeRules) {
    // These cases separate three kinds of leniency. A field may have a default, as the tag does
    // when the array stops at "5". A field may fall back, as a tag of 7 or a status of "later"
    // does. Null is still refused where a list, number or string is expected, even if the key
    // could be left out.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"t":"guildDelete","d":{"guildId":5}})",
         "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"t":"guildTagUpdate","d":["5"]})", "<read>"},
        {R"({"t":"guildTagUpdate","d":{"guildId":"5","tag":7}})", "<read>"},
        {R"({"t":"guildEmojisUpdate","d":{"guildId":"5","emojis":[]}})", "<read>"},
        {R"({"t":"guildEmojisUpdate","d":{"guildId":"5","emojis":null}})", "invalid type: null, expected a sequence"},
        {R"({"t":"nudge","d":{"guildId":"5","from":"6"}})", "invalid type: string \"6\", expected struct User"},
        {R"({"t":"joinRequestUpdate","d":{"guildId":"5","guildName":"g","status":"later"}})", "<read>"},
        {R"({"t":"joinRequestUpdate","d":{"guildId":"5","guildName":"g","status":null}})",
         "invalid type: null, expected string or map"},
        {R"({"t":"typingStart","d":["12"]})", "invalid length 1, expected struct TypingStart with 2 elements"},
        {R"({"t":"typingStart","d":["12","34","56"]})", "invalid length 3, expected fewer elements in array"},
        {R"({"t":"messagePollVote","d":{"channelId":"1","messageId":"2","userId":"3","answerIds":[1,256]}})",
         "invalid value: integer `256`, expected u8"},
        {R"({"t":"messagePollVote","d":{"channelId":"1","messageId":"2","userId":"3","totalVoters":null}})",
         "invalid type: null, expected u32"},
        {R"({"t":"attachmentTranscript","d":{"channelId":"1","messageId":"2","attachmentId":"3","text":"",)"
         R"("language":"en","model":null}})",
         "invalid type: null, expected a string"},
        {R"({"t":"p2pSignal","d":{"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5",)"
         R"("kind":"x","data":{"sdp":"x"}}})",
         "invalid type: map, expected a string"},
        {R"({"t":"p2pSignal","d":["1","2","3","4","5",null,"watch"]})", "<read>"},
        {R"({"t":"p2pSignal","d":["1","2","3","4","5",null]})",
         "invalid length 6, expected struct P2pSignal with 9 elements"},
    };
    // The tree is moved into the reader and cannot be used twice, so the second read starts again
    // from the text.
    for (const auto& [text, message] : cases) {
        auto v = json::Value::parse(text);
        ASSERT_TRUE(v.has_value()) << text;
        const auto e = json::from_value<m::Event>(std::move(*v));
        EXPECT_EQ(e ? std::string("<read>") : e.error().message, message) << text;
        // Read from the text, the payload follows the same rules.
        const auto t = json::from_text<m::Event>(text);
        // Only messages are compared, as a text error also has a place. Three elements for
        // TypingStart give "expected fewer elements in array" from text as well, whereas a third
        // element in the envelope itself gives "trailing characters".
        EXPECT_EQ(t ? std::string("<read>") : t.error().message, message) << "from text: " << text;
    }
}

// Messages and dispatched payloads as every source reads them: required keys, the
// catch-alls, array forms and the envelope's name rules.
TEST(DispatchPayloads, ReadFromEverySource) {
    // Each pair holds the input and what is written after reading it, or "error: " and the
    // message. As object keys, nonce and editedAt may be absent and become null, but the array
    // form must reach them: six elements read and five do not. The error names all 20 fields of
    // the record, not the six that are needed.
    expect_rewrites<m::Message>({
        {R"({"id":"1","channelId":"2","authorId":"3","content":""})",
         R"({"id":"1","channelId":"2","authorId":"3","content":"","nonce":null,"editedAt":null,"attachments":[],"mentions":[]})"},
        {R"({"id":"1","channelId":"2","authorId":"3"})", R"(error: missing field `content`)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","attachments":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","editedAt":-1})",
         R"(error: invalid value: integer `-1`, expected u64)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","editedAt":1.5})",
         R"(error: invalid type: floating point `1.5`, expected u64)"},
        {R"(["1","2","3","c",null,null])",
         R"({"id":"1","channelId":"2","authorId":"3","content":"c","nonce":null,"editedAt":null,"attachments":[],"mentions":[]})"},
        {R"(["1","2","3","c",null])", R"(error: invalid length 5, expected struct Message with 20 elements)"},
    });
    // Both parts of the emoji have defaults, so an empty object reads as a null id and an empty
    // name. The count has none. A null id is written out here, unlike in the emoji of a
    // MessageReaction below.
    expect_rewrites<m::Reaction>({
        {R"({"emoji":{"name":"x"},"count":1})", R"({"emoji":{"id":null,"name":"x"},"count":1})"},
        {R"({"emoji":{"id":"5","name":"x"},"count":1})", R"({"emoji":{"id":"5","name":"x"},"count":1})"},
        {R"({"emoji":{},"count":1})", R"({"emoji":{"id":null,"name":""},"count":1})"},
        {R"({"emoji":{"id":5},"count":1})",
         R"(error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"emoji":{"name":"x"}})", R"(error: missing field `count`)"},
    });
    // An unrecognised type turns the whole component into "unknown" and its other keys are not
    // checked, so the numeric style does no harm. A button's style falls back in the same way, and
    // case matters: "Primary" is not "primary". The fallback covers strange values only; a missing
    // type or style is still an error.
    expect_rewrites<m::ActionRow>({
        {R"({"components":[{"type":"select","style":5}]})", R"({"components":[{"type":"unknown"}]})"},
        {R"({"components":[{"style":"primary"}]})", R"(error: missing field `type`)"},
        {R"({"components":[{"type":"button","style":"Primary","label":"x","customId":"c"}]})",
         R"({"components":[{"type":"button","style":"unknown","label":"x","customId":"c"}]})"},
        {R"({"components":[{"type":"button","label":"x","customId":"c"}]})", R"(error: missing field `style`)"},
    });
    // A whole number as a component's type: only held content takes it.
    expect_rewrites<m::ActionRow>(
        {{R"({"components":[{"type":1}]})", R"(error: invalid type: integer `1`, expected variant identifier)"}},
        {Source::text, Source::value});
    // The same document succeeds here, which is why the sources are listed by hand in both calls.
    // The number gives "unknown" and does not select a known component type.
    expect_rewrites<m::ActionRow>({{R"({"components":[{"type":1}]})", R"({"components":[{"type":"unknown"}]})"}},
                                  {Source::content});
    // Unread keys are dropped when writing. Zero is an ordinary count, and the first value past
    // the u32 range is an error from every source.
    expect_rewrites<m::JoinRequestCount>({
        {R"({"guildId":"5","count":3,"extra":true})", R"({"guildId":"5","count":3})"},
        {R"({"guildId":"5","count":0})", R"({"guildId":"5","count":0})"},
        {R"({"guildId":"5","count":4294967296})", R"(error: invalid value: integer `4294967296`, expected u32)"},
    });
    // Ids must be strings even when the number is small enough to be exact.
    expect_rewrites<m::GuildDelete>({
        {R"({"guildId":5})",
         R"(error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string)"},
    });
    // A tag that cannot be read becomes null and the update survives, so a bad decoration does not
    // cost the whole event. The null is written out, where some other records leave an absent
    // field out. The id has no such fallback.
    expect_rewrites<m::GuildTagUpdate>({
        {R"({"guildId":"5","tag":7})", R"({"guildId":"5","tag":null})"},
        {R"({"guildId":"5","tag":{"style":{}}})", R"({"guildId":"5","tag":null})"},
        {R"(["5"])", R"({"guildId":"5","tag":null})"},
    });
    // An empty list is a valid update with no emojis in it; null is not taken to mean the same.
    expect_rewrites<m::GuildEmojisUpdate>({
        {R"({"guildId":"5","emojis":[]})", R"({"guildId":"5","emojis":[]})"},
        {R"({"guildId":"5","emojis":null})", R"(error: invalid type: null, expected a sequence)"},
    });
    // Neither id has a default, so the array form needs both.
    expect_rewrites<m::TypingStart>({
        {R"(["12","34"])", R"({"channelId":"12","userId":"34"})"},
        {R"(["12"])", R"(error: invalid length 1, expected struct TypingStart with 2 elements)"},
    });
    // Written events are normalised: "seq" is gone, the nudge loses its channelId, and the sender
    // gains the fields that were left out, with null or false in them. The array envelope is
    // written back as an object. Name faults come from the envelope reader, so a numeric "t" is
    // told that a string is expected, not a variant identifier.
    expect_rewrites<m::Event>({
        {R"({"t":"later","d":[1,2]})", R"({"t":"later","d":null})"},
        {R"({"t":"MessageCreate","d":{}})", R"({"t":"MessageCreate","d":null})"},
        {R"({"t":"guildDelete"})", R"(error: invalid type: null, expected struct GuildDelete)"},
        {R"({"d":{"guildId":"1"}})", R"(error: missing field `t`)"},
        {R"({"t":"typingStart","d":{"channelId":"1","userId":"2"},"seq":9})",
         R"({"t":"typingStart","d":{"channelId":"1","userId":"2"}})"},
        {R"(["nudge",{"from":{"id":"1","username":"u"},"guildId":"3","channelId":"2"}])",
         R"({"t":"nudge","d":{"guildId":"3","from":{"id":"1","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false}}})"},
        {R"(["nudge"])", R"(error: invalid type: null, expected struct Nudge)"},
        {R"({"t":5,"d":{}})", R"(error: invalid type: integer `5`, expected a string)"},
        {R"({"t":"guildDelete","d":{"guildId":"x"}})",
         R"(error: invalid value: string "x", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"t":"statusSettingUpdate","d":"idle"})", R"({"t":"statusSettingUpdate","d":"idle"})"},
        {R"({"t":"statusSettingUpdate","d":"away"})",
         R"(error: unknown variant `away`, expected one of `online`, `idle`, `doNotDisturb`, `invisible`)"},
    });
    // The reason is matched by exact case and falls back to "other", so an unfamiliar reason does
    // not stop a reset from being read.
    expect_rewrites<m::VoiceRoomReset>({
        {R"({"guildId":"1","channelId":"2","path":"server","reason":"pathChanged"})",
         R"({"guildId":"1","channelId":"2","path":"server","reason":"pathChanged"})"},
        {R"({"guildId":"1","channelId":"2","path":"server","reason":"PathChanged"})",
         R"({"guildId":"1","channelId":"2","path":"server","reason":"other"})"},
    });
    // The lists and the total may be left out and come back as empty and 0. Leaving a key out is
    // the only way to get the default: an explicit null for the total is an error. Answer ids are
    // bytes, so 255 is the largest and 256 fails.
    expect_rewrites<m::MessagePollVote>({
        {R"({"channelId":"1","messageId":"2","userId":"3"})",
         R"({"channelId":"1","messageId":"2","userId":"3","answerIds":[],"results":[],"totalVoters":0})"},
        {R"({"channelId":"1","messageId":"2","userId":"3","answerIds":[1,256]})",
         R"(error: invalid value: integer `256`, expected u8)"},
        {R"({"channelId":"1","messageId":"2","userId":"3","totalVoters":null})",
         R"(error: invalid type: null, expected u32)"},
    });
    // The failed flag is written when it is true and left out when the input has none, as the last
    // case shows. An empty text is accepted, but the model must be a string.
    expect_rewrites<m::AttachmentTranscript>({
        {R"({"channelId":"1","messageId":"2","attachmentId":"3","text":"","language":"en","durationMs":1,"model":"m","failed":true})",
         R"({"channelId":"1","messageId":"2","attachmentId":"3","text":"","language":"en","durationMs":1,"model":"m","failed":true})"},
        {R"({"channelId":"1","messageId":"2","attachmentId":"3","text":"","language":"en","durationMs":1,"model":null})",
         R"(error: invalid type: null, expected a string)"},
        {R"({"channelId":"1","messageId":"2","attachmentId":"3","text":"t","language":"en","durationMs":1,"model":"m"})",
         R"({"channelId":"1","messageId":"2","attachmentId":"3","text":"t","language":"en","durationMs":1,"model":"m"})"},
    });
    // A null guildId counts as absent and is not written back, and nor is the emoji id that was
    // never given.
    expect_rewrites<m::MessageReaction>({
        {R"({"channelId":"1","messageId":"2","userId":"3","emoji":{"name":"x"},"guildId":null})",
         R"({"channelId":"1","messageId":"2","userId":"3","emoji":{"name":"x"}})"},
    });
    // The three lenient fields differ. A strange kind becomes "unknown"; a strange reason string
    // becomes "other", but a reason of the wrong type is dropped; data may be null or absent, yet
    // an object in its place is an error. In the array form the sixth element must be there, even
    // as null, so that the seventh can be the kind, which has no default.
    expect_rewrites<m::P2pSignal>({
        {R"(["1","2","3","4","5",null,"offer"])",
         R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"offer"})"},
        {R"(["1","2","3","4","5",null])", R"(error: invalid length 6, expected struct P2pSignal with 9 elements)"},
        {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","from":null,"kind":"weird","reason":5})",
         R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"unknown"})"},
        {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","from":null})",
         R"(error: missing field `kind`)"},
        {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","from":null,"kind":"offer","reason":null,"data":null})",
         R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"offer"})"},
        {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","from":null,"kind":"offer","reason":"bogus"})",
         R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"offer","reason":"other"})"},
        {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","from":null,"kind":"offer","data":{"sdp":"x"}})",
         R"(error: invalid type: map, expected a string)"},
    });
    // The data field follows the same rule as in P2pSignal: null is left out on writing, and an
    // object is refused and not turned into text.
    expect_rewrites<m::DirectSignal>({
        {R"({"pairId":"1","guildId":"2","channelId":"3","offererId":"4","answererId":"5","kind":"offer","data":null})",
         R"({"pairId":"1","guildId":"2","channelId":"3","offererId":"4","answererId":"5","kind":"offer"})"},
        {R"({"pairId":"1","guildId":"2","channelId":"3","offererId":"4","answererId":"5","kind":"offer","data":{"sdp":"x"}})",
         R"(error: invalid type: map, expected a string)"},
    });
}

// Reaction, vote, transcript, deletion and envelope payloads: ids as decimal strings,
// defaults, the array forms and what a value tree does with repeated keys.
TEST(DispatchPayloads, ReactionsVotesTranscriptsDeletionsAndEnvelopes) {
    expect_rewrites<m::MessageReaction>({
        {R"({"ChannelId":"1","messageId":"2","userId":"3","emoji":{"name":"x"}})",
         R"(error: missing field `channelId`)"},
        {R"({"channelId":"1","messageId":"2","userId":"3","emoji":{"name":"x"},"guildId":"0","future":{"a":[1]}})",
         R"({"channelId":"1","messageId":"2","guildId":"0","userId":"3","emoji":{"name":"x"}})"},
        {R"({"channelId":"1","messageId":"2","userId":"3","emoji":{"name":"x"},"guildId":5})",
         R"(error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"channelId":"+1","messageId":"2","userId":"3","emoji":{"id":"42","name":"party"}})",
         R"({"channelId":"1","messageId":"2","userId":"3","emoji":{"id":"42","name":"party"}})"},
        {R"({"channelId":"-5","messageId":"2","userId":"3","emoji":{}})",
         R"(error: invalid value: string "-5", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"channelId":"5a","messageId":"2","userId":"3","emoji":{}})",
         R"(error: invalid value: string "5a", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"channelId":"18446744073709551616","messageId":"2","userId":"3","emoji":{}})",
         R"(error: invalid value: string "18446744073709551616", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"channelId":"","messageId":"2","userId":"3","emoji":{}})",
         R"(error: invalid value: string "", expected an unsigned 64-bit integer as a decimal string)"},
    });
    // The duration defaults to 0 when absent, but null and fractions are refused. The failed flag
    // does not excuse a missing text: a failed transcript must still send the key, if only with an
    // empty string.
    expect_rewrites<m::AttachmentTranscript>({
        {R"({"channelId":"1","messageId":"2","attachmentId":"3","text":"","language":"en","model":"m"})",
         R"({"channelId":"1","messageId":"2","attachmentId":"3","text":"","language":"en","durationMs":0,"model":"m"})"},
        {R"({"channelId":"1","messageId":"2","attachmentId":"3","text":"","language":"en","model":"m","durationMs":null})",
         R"(error: invalid type: null, expected u32)"},
        {R"({"channelId":"1","messageId":"2","attachmentId":"3","text":"","language":"en","model":"m","durationMs":1.5})",
         R"(error: invalid type: floating point `1.5`, expected u32)"},
        {R"({"channelId":"1","messageId":"2","attachmentId":"3","model":"m","failed":true})",
         R"(error: missing field `text`)"},
        {R"(5)", R"(error: invalid type: integer `5`, expected struct AttachmentTranscript)"},
    });
    // The message says 2 although the array holds one element, so its number must not be taken for
    // the length of the input.
    expect_rewrites<m::MessagePollVote>({
        {R"({"channelId":"1","messageId":"2","userId":"3","answerIds":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"(["1"])", R"(error: invalid length 2, expected struct MessagePollVote with 7 elements)"},
    });
    // The guild comes last in the record and may be left off the array; it is then left out of the
    // output too.
    expect_rewrites<m::MessageReactionRemoveAll>({
        {R"(["1","2","3"])", R"({"channelId":"1","messageId":"2","guildId":"3"})"},
        {R"(["1","2"])", R"({"channelId":"1","messageId":"2"})"},
        {R"(["1"])", R"(error: invalid length 1, expected struct MessageReactionRemoveAll with 3 elements)"},
    });
    // This record does not read guildId, so the key is passed over like an unfamiliar one and is
    // lost on writing.
    expect_rewrites<m::MessageDelete>({
        {R"({"id":"1","channelId":"2","guildId":"3"})", R"({"id":"1","channelId":"2"})"},
    });
    // Here the guild is required, in contrast to the message deletion above.
    expect_rewrites<m::ChannelDelete>({
        {R"({"id":"1"})", R"(error: missing field `guildId`)"},
    });
    // The sender must be a full object: null is not read as an absent user, and the username has
    // no default although the display name and avatar do.
    expect_rewrites<m::Nudge>({
        {R"({"from":null,"guildId":"1","channelId":"2"})", R"(error: invalid type: null, expected struct User)"},
        {R"({"from":{"id":"1"},"guildId":"1","channelId":"2"})", R"(error: missing field `username`)"},
    });
    // The envelope alone does not judge the name or the payload, so "future" and a missing "d"
    // both read. Repeated keys inside the payload are settled by keeping the last, here 2, from
    // every source; only the envelope's own keys can raise the duplicate error.
    expect_rewrites<RawEvent>({
        {R"({"t":"messageDelete"})", R"({"t":"messageDelete","d":null})"},
        {R"({"t":5})", R"(error: invalid type: integer `5`, expected a string)"},
        {R"({"t":"x","d":{"a":1,"a":2}})", R"({"t":"x","d":{"a":2}})"},
        {R"({"t":"future"})", R"({"t":"future","d":null})"},
    });
    // The same text that RawEvent accepts fails as an Event, because the name now selects a record
    // and null cannot fill it.
    expect_rewrites<m::Event>({
        {R"({"t":"messageDelete"})", R"(error: invalid type: null, expected struct MessageDelete)"},
    });
    // The first guildId is null, yet the second is still a duplicate: what counts is that the key
    // was seen, not that it held a value. The value tree is left out of the sources because it
    // keeps a single entry for each key.
    expect_rewrites<m::MessageReaction>(
        {
            {R"({"channelId":"1","messageId":"2","userId":"3","emoji":{},"guildId":null,"guildId":"1"})",
             "error: duplicate field `guildId`"},
        },
        {Source::text, Source::content});
    // Text and held content still show both names to the reader, so the repeat is refused. The
    // same input is used below for the tree, where "b" wins.
    expect_rewrites<RawEvent>({{R"({"t":"a","t":"b"})", "error: duplicate field `t`"}},
                              {Source::text, Source::content});
    // The frame's value tree keeps the last of repeated keys.
    expect_rewrites<RawEvent>({{R"({"t":"a","t":"b"})", R"({"t":"b","d":null})"}}, {Source::value});
}

}  // namespace
