/*
 * Checks free functions and record readers that turn JSON into model values and back, mainly for
 * limits documents, emoji, guild snapshots, components and enumerations. Most tests walk a table
 * of input and expected text, where a failed read is shown as its error message, so one string
 * comparison covers both outcomes. The same types are fed from streamed text, from buffered
 * content and from a parsed value tree, because these sources differ in places, such as what a
 * component's tag may be. Error texts are compared word for word, so rewording a reader's message
 * breaks these tables. The tests share small helpers and no mutable state.
 */
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/common/services.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/voice/voice.hpp"
#include "oru/json/document.hpp"
#include "oru/json/writer.hpp"

#include "codec_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace json = oru::json;
namespace m = oru::model;
namespace codec = oru::codec;
using codec_test::Source;

// The document read from text, written back; "error: <message>" when reading fails.
std::string limits_via_text(std::string_view text) {
    // The text is read from a stream and the result written with the matching writer, so what
    // comes back shows the writer's key order and not that of the input.
    json::JsonReader r(text);
    auto doc = codec::limits_document_from_json(r);
    if (!doc) return "error: " + doc.error().message;
    std::string out;
    // The writer appends to `out` as it goes, and the text is taken with no finishing call on the
    // writer.
    json::Writer w(out);
    codec::write_limits_json(*doc, w);
    return out;
}

// An unknown name is skipped, but a known name with a bad value fails the whole document; it is
// not dropped quietly.
TEST(LimitsDocumentService, ReadsKnownLimitsSkipsOthersAndStopsAtARefusedValue) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Two kinds of refusal are told apart. `"lots"` and `true` have a form some limit could take,
    // so the message names what this count expects; -1, null and a mixed list have no limit form,
    // so the message is the general one. In the second case `max_members` comes before `hd_media`
    // and leaves after it, since output follows a fixed order.
    const Case cases[] = {
        {R"({})", R"({})"},
        // Unknown names are passed over with whatever they hold, nested values included.
        {R"({"max_everything":{"a":[1,2]},"max_members":50,"hd_media":true})", R"({"hd_media":true,"max_members":50})"},
        {R"({"max_bots":"unlimited","storage_quota_bytes":0})", R"({"storage_quota_bytes":0,"max_bots":"unlimited"})"},
        {R"({"max_members":"lots"})", R"(error: expected a whole number or "unlimited")"},
        {R"({"max_members":true})", R"(error: expected a whole number or "unlimited")"},
        // A value of no limit form at all, whatever the limit.
        {R"({"max_members":-1})", "error: data did not match any variant of untagged enum Raw"},
        {R"({"max_members":null})", "error: data did not match any variant of untagged enum Raw"},
        {R"({"max_stream":["720p30",1]})", "error: data did not match any variant of untagged enum Raw"},
        {R"([])", "error: invalid type: sequence, expected an object of entitlement values"},
        {R"(null)", "error: invalid type: null, expected an object of entitlement values"},
        {R"("unlimited")", R"(error: invalid type: string "unlimited", expected an object of entitlement values)"},
    };
    for (const auto& c : cases) {
        // The input is streamed into the failure message because the cases share this one line.
        EXPECT_EQ(limits_via_text(c.in), c.out) << c.in;
    }
}

TEST(LimitsDocumentService, ReadsInPlaceAndLeavesTheReaderAfterTheObject) {
    // The object is followed by more text, as when it sits inside a larger document. The read has
    // to end at its closing brace and must not treat the rest as an error.
    json::JsonReader r(R"({"max_camera":"720p30"} , 7)");
    auto doc = codec::limits_document_from_json(r);
    ASSERT_TRUE(doc) << doc.error().text();
    // This has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(doc->max_camera);
    EXPECT_EQ(m::format_stream_quality(*doc->max_camera), "720p30");
    EXPECT_FALSE(doc->max_members);
    // The comma is found although a space stands before it, so a caller can carry on with the next
    // token without skipping blanks itself.
    EXPECT_EQ(r.peek(), ',');
}

// Each limit is optional, and a document with none set still has to give a complete object.
TEST(LimitsDocumentService, WritesOnlySetLimitsAndUnlimitedForAnUnboundCount) {
    m::LimitsDocument doc;
    std::string out;
    json::Writer empty(out);
    codec::write_limits_json(doc, empty);
    EXPECT_EQ(out, "{}");

    // The fields cover the forms that differ on output: an unbounded count becomes a string, a
    // bounded one a number, and a flag set to false is still written because it is set. They are
    // assigned out of output order, so the expected text also pins the order.
    doc.max_members = m::LimitCount::unlimited();
    doc.max_owned_guilds = m::LimitCount::of(3);
    doc.max_voice_bitrate_kbps = 96;
    doc.tag_styling = false;
    // The first writer left `{}` in the string, and a writer appends, so without the clear the
    // second document would follow the first.
    out.clear();
    json::Writer w(out);
    codec::write_limits_json(doc, w);
    EXPECT_EQ(out,
              R"({"max_owned_guilds":3,"max_members":"unlimited","max_voice_bitrate_kbps":96,"tag_styling":false})");
    // What is written reads back to the same document.
    json::JsonReader r(out);
    auto back = codec::limits_document_from_json(r);
    ASSERT_TRUE(back) << back.error().text();
    // Equality on the whole document also proves that limits left unset stay unset after the round
    // trip, which a check of the four assigned fields would miss.
    EXPECT_EQ(*back, doc);
}

// Here the members are held in memory before the limits are read. They are applied one after
// another, so 1 followed by `"unlimited"` leaves `"unlimited"`, while a bad first value ends the
// read before the good second one is reached.
TEST(LimitsDocumentService, BufferedMembersAreStoredInDocumentOrder) {
    struct Case {
        const char* doc;
        const char* out;
    };
    const Case cases[] = {
        {R"({"max_bots":1,"max_bots":"unlimited","other":null})", R"({"max_bots":"unlimited"})"},
        // A refused value fails the read even when a later member names the limit again.
        {R"({"max_bots":"many","max_bots":2})", R"(error: expected a whole number or "unlimited")"},
        {R"({"max_bots":null})", "error: data did not match any variant of untagged enum Raw"},
        {"[]", "error: invalid type: sequence, expected an object of entitlement values"},
    };
    for (const auto& c : cases) {
        auto content = json::Content::parse(c.doc);
        // Parsing must succeed even for the refused cases, because `[]` and `null` values are
        // valid JSON. The refusal under test comes from from_content alone.
        ASSERT_TRUE(content) << c.doc;
        // The held content is given up to the reader here and must not be used afterwards, which
        // is why failures print `c.doc`.
        auto doc = json::from_content<m::LimitsDocument>(std::move(*content));
        std::string got;
        if (!doc) {
            got = "error: " + doc.error().message;
        } else {
            json::Writer w(got);
            codec::write_limits_json(*doc, w);
        }
        EXPECT_EQ(got, c.out) << c.doc;
    }
}

// The result has three states: an error, a successful read of nothing for null, and a document.
// The plain text reader above refuses null, so the two entry points can't be swapped freely.
TEST(LimitsDocumentService, OptionalFromValueTree) {
    struct Case {
        const char* in;
        const char* out;  // "none", the document written, or "error: ..."
    };
    const Case cases[] = {
        {"null", "none"},
        {R"({"max_bots":2,"nope":1})", R"({"max_bots":2})"},
        {R"([1])", "error: invalid type: sequence, expected an object of entitlement values"},
        {"true", "error: invalid type: boolean `true`, expected an object of entitlement values"},
        {R"({"max_bots":1.5})", "error: data did not match any variant of untagged enum Raw"},
    };
    for (const auto& c : cases) {
        auto v = json::Value::parse(c.in);
        ASSERT_TRUE(v) << c.in;
        auto doc = codec::opt_limits_document_from_value(std::move(*v));
        std::string got;
        // The outer result has to be tested before the optional inside it: `!doc` means the read
        // failed, `!*doc` means it succeeded with null, and only then is `**doc` valid.
        if (!doc) {
            got = "error: " + doc.error().message;
        } else if (!*doc) {
            got = "none";
        } else {
            std::string text;
            json::Writer w(text);
            codec::write_limits_json(**doc, w);
            got = text;
        }
        EXPECT_EQ(got, c.out) << c.in;
    }
}

// The id decides the kind: a non-null id gives a custom emoji, while a null or missing one gives a
// Unicode emoji. A missing name reads as empty text, so `{}` succeeds, and an array is taken by
// position, id first.
TEST(EmojiService, ReadsTheRawEmojiFormFromAValueTree) {
    struct Case {
        const char* in;
        std::optional<m::EmojiRef> want;
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":"42","name":"party","extra":1})", m::EmojiRef(m::CustomEmojiRef{m::Snowflake{42}, "party"}), ""},
        {R"({"id":null,"name":"🎉"})", m::EmojiRef(m::UnicodeEmoji{"🎉"}), ""},
        {R"({"name":"🎉"})", m::EmojiRef(m::UnicodeEmoji{"🎉"}), ""},
        {R"({})", m::EmojiRef(m::UnicodeEmoji{""}), ""},
        {R"(["7","x"])", m::EmojiRef(m::CustomEmojiRef{m::Snowflake{7}, "x"}), ""},
        {R"(5)", std::nullopt, "invalid type: integer `5`, expected struct RawEmoji"},
        {R"("🎉")", std::nullopt, R"(invalid type: string "🎉", expected struct RawEmoji)"},
        {R"({"id":"-1","name":"x"})", std::nullopt,
         R"(invalid value: string "-1", expected an unsigned 64-bit integer as a decimal string)"},
    };
    for (const auto& c : cases) {
        auto v = json::Value::parse(c.in);
        ASSERT_TRUE(v) << c.in;
        auto e = codec::emoji_from_value(std::move(*v));
        // `want` selects the branch: when it is empty the read must fail and `error` holds the
        // exact message; otherwise `error` is unused.
        if (c.want) {
            ASSERT_TRUE(e) << c.in << ": " << e.error().message;
            EXPECT_EQ(*e, *c.want) << c.in;
        } else {
            ASSERT_FALSE(e) << c.in;
            EXPECT_EQ(e.error().message, c.error) << c.in;
        }
    }
}

// The largest 64-bit id is used because it would lose digits if it went through a double; quoted
// as a string it is exact. The quotes inside the second name check escaping.
TEST(EmojiService, TagEmojiWritesAnIdOnlyForACustomEmoji) {
    struct Case {
        m::EmojiRef emoji;
        const char* text;
    };
    const Case cases[] = {
        {m::CustomEmojiRef{m::Snowflake{18446744073709551615ull}, "blob"},
         R"({"id":"18446744073709551615","name":"blob"})"},
        {m::UnicodeEmoji{"\"🎉\""}, R"({"name":"\"🎉\""})"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::Writer w(out);
        codec::write_tag_emoji_json(w, c.emoji);
        EXPECT_EQ(out, c.text);
        // The value tree gives the same text as the writer here because `id` comes before `name`
        // in both the written and the alphabetical order. For records whose written order isn't
        // alphabetical the two texts differ, as the member test shows.
        EXPECT_EQ(codec::tag_emoji_to_value(c.emoji).to_text(), c.text);
    }
}

TEST(EmojiService, TagStyleWritesItsEmojiInTheTagForm) {
    auto style = m::default_tag_style();
    style.emoji = m::UnicodeEmoji{"🔥"};
    // Matching the end of the text, closing brace of the style included, pins the emoji as the
    // last key written. The tree orders keys by name, so the next check can just look for the
    // emoji anywhere.
    EXPECT_TRUE(json::to_text(style).ends_with(R"("emoji":{"name":"🔥"}})")) << json::to_text(style);
    EXPECT_TRUE(json::to_value(style).to_text().find(R"("emoji":{"name":"🔥"})") != std::string::npos);
}

// The ids are bytes but have to appear as JSON numbers, not as characters or a string. The
// repeated 2 and the 0 show that the list is neither sorted nor stripped of duplicates, and 255 is
// the top of the byte range.
TEST(PollVoteBody, WritesTheIdsAsNumbersInOrder) {
    struct Case {
        std::vector<std::uint8_t> ids;
        const char* text;
    };
    const Case cases[] = {
        {{}, R"({"answerIds":[]})"},
        {{2, 0, 2, 255}, R"({"answerIds":[2,0,2,255]})"},
    };
    for (const auto& c : cases) {
        std::string out;
        codec::poll_vote_body_to_json(c.ids, out);
        EXPECT_EQ(out, c.text);
    }
}

// ---- Shared record writers and readers -------------------------------------------------

constexpr const char* guild_json = R"({"id":"1","name":"g","ownerId":"2","plan":"pro"})";

// Builds a snapshot object with seven keys in a fixed order, less those named in `drop`. An empty
// list gives the full object, and a name that matches no key has no effect.
std::string snapshot_object(std::initializer_list<const char*> drop) {
    const std::pair<const char*, std::string> keys[] = {
        {"guild", guild_json},
        {"channels", "[]"},
        {"roles", "[]"},
        {"members", "[]"},
        {"voiceStates", "[]"},
        {"permissions", R"("0")"},
        {"channelPermissions", "[]"},
    };
    std::string out = "{";
    for (const auto& [k, v] : keys) {
        bool skip = false;
        // The string_view is needed so that `==` compares characters; two `const char*` would be
        // compared by address.
        for (const auto* d : drop) skip = skip || std::string_view(d) == k;
        if (skip) continue;
        // A length of 1 means just the opening brace is there. Testing the output, not the loop
        // position, keeps the comma right even when the first key is dropped.
        if (out.size() > 1) out += ',';
        out += '"' + std::string(k) + "\":" + v;
    }
    return out + "}";
}

// An array may end after the seventh element, but the error for six still quotes the full 13. With
// two keys dropped, the one earlier in the record's order is reported: `voiceStates` before
// `channelPermissions`.
TEST(GuildSnapshotReader, TheSevenLeadingListsAndValuesAreRequired) {
    const std::string seven = std::string("[") + guild_json + R"(,[],[],[],[],"0",[]])";
    const std::string six = std::string("[") + guild_json + R"(,[],[],[],[],"0"])";
    struct Case {
        std::string doc;
        const char* message;
    };
    const Case cases[] = {
        {snapshot_object({}), "<read>"},
        {seven, "<read>"},
        {six, "invalid length 6, expected struct GuildSnapshot with 13 elements"},
        {snapshot_object({"channels"}), "missing field `channels`"},
        {snapshot_object({"roles"}), "missing field `roles`"},
        {snapshot_object({"members"}), "missing field `members`"},
        {snapshot_object({"voiceStates", "channelPermissions"}), "missing field `voiceStates`"},
        {snapshot_object({"channelPermissions"}), "missing field `channelPermissions`"},
    };
    for (const auto& c : cases) {
        // Every case runs through each source, so streamed text, held content and value trees must
        // agree on the message, or on `<read>` for success.
        for (const auto s : codec_test::sources) {
            EXPECT_EQ(codec_test::message_of<m::GuildSnapshot>(s, c.doc), c.message)
                << codec_test::source_name(s) << ": " << c.doc;
        }
    }
    // The short array is read once more to see what the elements after the seventh default to,
    // since message_of reports just that the read worked.
    auto snap = json::from_text<m::GuildSnapshot>(seven);
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->presences.empty());
    EXPECT_EQ(snap->presence_version, 0u);
    EXPECT_EQ(snap->open_reports, 0u);
}

// to_text keeps the record's own key order, while a value tree prints its keys alphabetically, so
// each state of the member is checked against two different texts.
TEST(MemberWriter, LeavesOutAvatarBannerAndTagWhenNoneButWritesNickAsNull) {
    m::Member member;
    member.user_id = m::Snowflake{1};
    member.guild_id = m::Snowflake{2};
    member.joined_at = 5;
    EXPECT_EQ(json::to_text(member), R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":5})");
    EXPECT_EQ(json::to_value(member).to_text(),
              R"({"guildId":"2","joinedAt":5,"nick":null,"roleIds":[],"userId":"1"})");

    // The two new keys go at the end of the written text but at the front of the tree's, by name.
    member.avatar = "a.png";
    member.banner = "b.png";
    EXPECT_EQ(
        json::to_text(member),
        R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":5,"avatar":"a.png","banner":"b.png"})");
    EXPECT_EQ(
        json::to_value(member).to_text(),
        R"({"avatar":"a.png","banner":"b.png","guildId":"2","joinedAt":5,"nick":null,"roleIds":[],"userId":"1"})");
}

// In a reaction a Unicode emoji has `"id":null`, unlike the tag form tested above, which has no id
// key. The two emoji writers are therefore not interchangeable.
TEST(SharedWriters, ReactionAndCustomEmojiLeaveOutFalseAndAbsentKeys) {
    m::Reaction r{m::UnicodeEmoji{"👍"}, 3, false};
    EXPECT_EQ(json::to_text(r), R"({"emoji":{"id":null,"name":"👍"},"count":3})");
    r.me = true;
    r.emoji = m::CustomEmojiRef{m::Snowflake{9}, "cat"};
    EXPECT_EQ(json::to_text(r), R"({"emoji":{"id":"9","name":"cat"},"count":3,"me":true})");

    m::CustomEmoji e;
    e.id = m::Snowflake{1};
    e.guild_id = m::Snowflake{2};
    e.name = "blob";
    EXPECT_EQ(json::to_text(e), R"({"id":"1","guildId":"2","name":"blob"})");
    e.animated = true;
    e.creator_id = m::Snowflake{3};
    EXPECT_EQ(json::to_text(e), R"({"id":"1","guildId":"2","name":"blob","animated":true,"creatorId":"3"})");
}

// Unlike the records above, this one keeps its nulls and zeros, so a fresh state still shows all
// its keys.
TEST(SharedWriters, ReadStateWritesAllFiveKeysInOrder) {
    m::ReadState s;
    s.channel_id = m::Snowflake{4};
    EXPECT_EQ(json::to_text(s),
              R"({"channelId":"4","lastReadMessageId":null,"lastMessageId":null,"unreadCount":0,"mentionCount":0})");
}

// In array form the first element is the tag and the rest are the variant's fields. An
// unrecognised tag reads as the unknown variant and ignores object keys, but it allows no further
// array elements, so `["menu",1]` fails with a length of 1.
TEST(ComponentFromContent, TheTagSelectsTheVariant) {
    struct Case {
        const char* doc;
        const char* result;  // "button", "unknown" or the error message
    };
    const Case cases[] = {
        {R"({"label":"Go","type":"button","style":"primary"})", "button"},
        {R"({"type":"select","whatever":[1,{}]})", "unknown"},
        {R"(["menu"])", "unknown"},
        {R"(["menu",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"type":null})", "invalid type: null, expected variant identifier"},
        {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"style":"primary"})", "missing field `type`"},
        {R"({"type":"button","type":"button"})", "duplicate field `type`"},
        {R"([])", "missing field `type`"},
        {R"("button")", R"(invalid type: string "button", expected internally tagged enum Component)"},
    };
    for (const auto& c : cases) {
        auto content = json::Content::parse(c.doc);
        ASSERT_TRUE(content) << c.doc;
        auto comp = json::from_content<m::Component>(std::move(*content));
        std::string got;
        if (!comp) {
            got = comp.error().message;
        } else {
            // The index of the variant isn't printed: whatever isn't a Button is reported as
            // `unknown`.
            got = std::holds_alternative<m::Button>(*comp) ? "button" : "unknown";
        }
        EXPECT_EQ(got, c.result) << c.doc;
    }
}

// From text the tag may come after other keys, as in the first case, so those keys can't be
// dispatched until the tag is known. A second `type` is refused even when its value differs from
// the first.
TEST(ComponentFromText, TheTagMustBeAStringAndTheValueAnObjectOrArray) {
    struct Case {
        const char* doc;
        const char* result;
    };
    const Case cases[] = {
        {R"({"style":"primary","type":"button","label":"Go"})", "button"},
        {R"(["button","primary","Go"])", "button"},
        {R"({"type":"menu","options":[{"deep":[[]]}]})", "unknown"},
        {R"({"type":0})", "invalid type: integer `0`, expected variant identifier"},
        {R"({"label":"Go"})", "missing field `type`"},
        {R"({"type":"button","type":"menu"})", "duplicate field `type`"},
        {"7", "invalid type: integer `7`, expected internally tagged enum Component"},
    };
    for (const auto& c : cases) {
        auto comp = json::from_text<m::Component>(c.doc);
        std::string got;
        if (!comp) {
            got = comp.error().message;
        } else {
            got = std::holds_alternative<m::Button>(*comp) ? "button" : "unknown";
        }
        EXPECT_EQ(got, c.result) << c.doc;
    }
}

TEST(StringishFromContent, OnlyScalarsRead) {
    for (const char* doc : {"[]", "{}", R"([1])"}) {
        EXPECT_EQ(codec_test::message_of<m::Stringish>(Source::content, doc),
                  "data did not match any variant of untagged enum Stringish")
            << doc;
    }
    // The number is turned into text with its sign kept.
    auto s = json::from_content<m::Stringish>(*json::Content::parse("-3"));
    ASSERT_TRUE(s);
    EXPECT_EQ(m::stringish_to_string(*s), "-3");
}

// Name enumerations read from a value tree: a name, or an object whose single key is
// the name with null as its value.
template <class E>
std::string enum_from_value(std::string_view doc) {
    // A parse failure has its own wording without the `error: ` prefix, so a malformed test
    // document can't pass for a refusal by the enumeration's reader.
    auto v = json::Value::parse(doc);
    if (!v) return "parse error";
    auto e = json::from_value<E>(std::move(*v));
    if (!e) return "error: " + e.error().message;
    // The enumerator's number is printed, which ties the expected values to the declaration order
    // or assigned values of the enumeration.
    return std::to_string(static_cast<int>(*e));
}

// SoundSet and TierId have a catch-all, so `"Ahsap"`, differing just in case, reads as 4 and
// `"platinum"` as 3. CameraSource has none and refuses an unknown name. A catch-all covers
// strings, not other types: 5 and null still fail.
TEST(EnumFromValue, NamesOneKeyObjectsCatchAllsAndRefusals) {
    struct Case {
        // A function pointer to an instance of the template lets one table hold several
        // enumeration types.
        std::string (*read)(std::string_view);
        const char* doc;
        const char* want;
    };
    const Case cases[] = {
        {enum_from_value<m::SoundSet>, R"("ahsap")", "1"},
        {enum_from_value<m::SoundSet>, R"({"sade":null})", "3"},
        {enum_from_value<m::SoundSet>, R"("Ahsap")", "4"},
        {enum_from_value<m::SoundSet>, "5", "error: invalid type: integer `5`, expected string or map"},
        {enum_from_value<m::SoundSet>, "null", "error: invalid type: null, expected string or map"},
        {enum_from_value<m::TierId>, R"("quorin")", "2"},
        {enum_from_value<m::TierId>, R"("platinum")", "3"},
        {enum_from_value<m::TierId>, R"({"free":null})", "0"},
        {enum_from_value<m::CameraSource>, R"("desktop")", "1"},
        {enum_from_value<m::CameraSource>, R"("tablet")",
         "error: unknown variant `tablet`, expected `phone` or `desktop`"},
        {enum_from_value<m::CameraSource>, "true", "error: invalid type: boolean `true`, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.doc), c.want) << c.doc;
}

TEST(IdKeyedMapFromValue, KeysAreDecimalIdsAndALaterSameIdReplaces) {
    // Wraps the map under test in the smallest settings object that carries it, so each case needs
    // to state just the map.
    auto read = [](std::string_view categories) {
        auto v = json::Value::parse(std::string(R"({"categories":)") + std::string(categories) + "}");
        return json::from_value<m::GuildNotificationSettings>(std::move(*v));
    };
    // `"+5"` and `"5"` are different JSON keys but the same id. The later entry replaces the
    // earlier, so two entries remain and id 5 has a mute time of one second past the epoch, 1000
    // milliseconds.
    auto both = read(R"({"+5":{"muteUntil":null},"5":{"muteUntil":"1970-01-01T00:00:01Z"},"7":{}})");
    ASSERT_TRUE(both) << both.error().message;
    ASSERT_EQ(both->categories.size(), 2u);
    EXPECT_EQ(both->categories.at(m::Snowflake{5}).mute_until, 1000u);
    EXPECT_TRUE(both->categories.contains(m::Snowflake{7}));

    struct Case {
        const char* categories;
        const char* error;
    };
    // 18446744073709551616 is one more than the largest unsigned 64-bit value, so it is refused
    // and not wrapped to 0. In the last case the key is good and the value fails.
    const Case cases[] = {
        {"null", "invalid type: null, expected a map"},
        {"[]", "invalid type: sequence, expected a map"},
        {R"({"x":{}})", R"(invalid value: string "x", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"18446744073709551616":{}})",
         R"(invalid value: string "18446744073709551616", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"1":5})", "invalid type: integer `5`, expected struct ScopeNotificationSettings"},
    };
    for (const auto& c : cases) {
        auto r = read(c.categories);
        ASSERT_FALSE(r) << c.categories;
        EXPECT_EQ(r.error().message, c.error) << c.categories;
    }
}

// Null counts as false here, while a string is still an error. Flags in other records, such as a
// user's `bot`, refuse null.
TEST(EmbedFieldReader, NullInlineIsFalse) {
    auto f = json::from_value<m::EmbedField>(*json::Value::parse(R"({"name":"n","value":"v","inline":null})"));
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_FALSE(f->inline_);
    auto bad = json::from_value<m::EmbedField>(*json::Value::parse(R"({"name":"n","value":"v","inline":"yes"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, R"(invalid type: string "yes", expected a boolean)");
}

}  // namespace
