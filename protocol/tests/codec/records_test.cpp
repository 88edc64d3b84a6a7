// The shared records described by the codec's tables, read from each source and
// written back, with their special readers: lenient tags, adjacently tagged overwrite
// targets, internally tagged components, untagged text and a patch request.

#include "oru/codec/guild.hpp"
#include "oru/codec/message.hpp"
#include "oru/codec/user.hpp"
#include "oru/codec/voice.hpp"
#include "oru/json/document.hpp"

#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = oru::json;
namespace m = oru::model;

using namespace codec_test;

TEST(ReadState, EverySourceReadsAndRefusesAlike) {
    for (const auto s : sources) {
        // Only channelId is required. The two nullable members read as absent and the two counters
        // as 0.
        const auto one = read_from<m::ReadState>(s, R"({"channelId":"12"})");
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(*one, (m::ReadState{m::Snowflake{12}, std::nullopt, std::nullopt, 0, 0}));
        // Four trailing elements may be left off, so a one-element array equals the one-key
        // object. The empty array fails because channelId has no default.
        EXPECT_EQ(read_from<m::ReadState>(s, R"(["12"])"), one);
        EXPECT_EQ(message_of<m::ReadState>(s, "[]"), "invalid length 0, expected struct ReadState with 5 elements");
        EXPECT_EQ(message_of<m::ReadState>(s, "{}"), "missing field `channelId`");
        EXPECT_EQ(message_of<m::ReadState>(s, R"({"channelId":"1","lastReadMessageId":5})"),
                  "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string");
    }
    // One element too many is refused by all three sources, but in different words. The text
    // reader finds more input after the fifth element, where it expected the end, while the value
    // and content readers already hold the whole array and can report its length of 6.
    EXPECT_EQ(message_of<m::ReadState>(Source::text, R"(["1",null,null,0,0,0])"), "trailing characters");
    EXPECT_EQ(message_of<m::ReadState>(Source::value, R"(["1",null,null,0,0,0])"),
              "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(message_of<m::ReadState>(Source::content, R"(["1",null,null,0,0,0])"),
              "invalid length 6, expected 5 elements in sequence");
}

// Has no closing brace, so a test can add a tag and close it. It is a plain character pointer, so
// it is wrapped in std::string before anything is appended.
constexpr const char* guild_head = R"({"id":"1","name":"g","ownerId":"2","plan":"pro")";

TEST(Guild, TagIsReadLenientlyButBrokenJsonStillFails) {
    for (const auto s : sources) {
        // Values of the wrong type, an empty object, a text that is not a string, and a style that
        // lacks textColor. One bad part inside the style costs the whole tag, yet the guild itself
        // still reads.
        for (const char* tag : {"null", "5", "\"x\"", "{}", R"({"text":1})", R"({"text":"t","style":{"background":1}})"}) {
            const auto g = read_from<m::Guild>(s, std::string(guild_head) + R"(,"tag":)" + tag + "}");
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a guild.
            ASSERT_TRUE(g.has_value()) << tag << ": " << g.error().text();
            EXPECT_FALSE(g->tag.has_value()) << tag;
            EXPECT_EQ(g->name, "g");
        }
        // A tag with a text and no style is complete: the default style is filled in, unlike a
        // style that is present but broken.
        const auto styled = read_from<m::Guild>(s, std::string(guild_head) + R"(,"tag":{"text":"t"}})");
        ASSERT_TRUE(styled.has_value());
        ASSERT_TRUE(styled->tag.has_value());
        EXPECT_EQ(styled->tag->style, m::default_tag_style());
    }
    // Read into a value tree first, so a repeated key inside the tag keeps the last.
    const auto twice = json::from_text<m::Guild>(std::string(guild_head) + R"(,"tag":{"text":"a","text":"b"}})");
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->tag->text, "b");
    // Leniency covers values of the wrong shape, not broken syntax. The input ends inside the
    // tag's string, and that error fails the whole guild.
    const auto cut = json::from_text<m::Guild>(std::string(guild_head) + R"(,"tag":{"text":"a)");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message, "EOF while parsing a string");
}

TEST(Guild, TagStyleReadsItsPartsLeniently) {
    // Font, gradient and emoji are unusable here, and each is replaced on its own: the font by
    // sans, the other two by nothing. The valid shape next to them is kept.
    const auto style = json::from_text<m::TagStyle>(
        R"({"shape":"hexagon","font":3,"background":1,"textColor":2,"gradient":{"to":5},"emoji":{"name":""}})");
    ASSERT_TRUE(style.has_value()) << style.error().text();
    EXPECT_EQ(style->shape, m::TagShape::hexagon);
    EXPECT_EQ(style->font, m::TagFont::sans);
    EXPECT_FALSE(style->gradient.has_value());
    EXPECT_FALSE(style->emoji.has_value());
    // An emoji without an id reads as a unicode emoji, provided its name is not empty. An unknown
    // shape falls back to pill.
    const auto unicode = json::from_text<m::TagStyle>(R"({"background":1,"textColor":2,"emoji":{"name":"x"},"shape":"Pill2"})");
    ASSERT_TRUE(unicode.has_value());
    EXPECT_EQ(unicode->emoji, m::EmojiRef(m::UnicodeEmoji{"x"}));
    EXPECT_EQ(unicode->shape, m::TagShape::pill);
    // The colours are the strict part of a style: a missing background is an error, which a
    // guild's reader then turns into a missing tag.
    EXPECT_EQ(json::from_text<m::TagStyle>(R"({"textColor":2})").error().message, "missing field `background`");
}

TEST(Guild, WritersKeepDeclarationOrderAndTheirRules) {
    m::Guild g;
    g.id = m::Snowflake{1};
    g.name = "g";
    g.owner_id = m::Snowflake{2};
    g.plan = m::PlanId::pro;
    g.category = m::GuildCategory::unknown;
    // Icon and banner are written as null when absent, whereas the missing description and tag and
    // the default memberTags are left out.
    EXPECT_EQ(json::to_text(g),
              R"({"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,"access":"inviteOnly","category":"unknown"})");
    // The snapshot writer differs in one place for this guild: it writes the missing description
    // as null, between access and category.
    EXPECT_EQ(oru::codec::guild_snapshot_json(g),
              R"({"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,"access":"inviteOnly","description":null,"category":"unknown"})");
    // The key appeared in neither text above because it is written only when it differs from its
    // default, so false has to be written to survive a round trip.
    g.member_tags = false;
    EXPECT_TRUE(json::to_text(g).ends_with(R"("memberTags":false})"));
    EXPECT_EQ(json::from_text<m::Guild>(json::to_text(g)), g);
}

TEST(User, WriterLeavesOutFalseFlagsFreeTierAndEmptyBadges) {
    m::User u;
    u.id = m::Snowflake{7};
    u.username = "u";
    // The four nullable keys and bot are written even when empty or false; deleted, tier and
    // badges stay out until they hold something other than their default.
    EXPECT_EQ(json::to_text(u), R"({"id":"7","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})");
    u.deleted = true;
    // An unknown tier is not the free tier, so it is written by that name and reads back as the
    // same value.
    u.tier = m::TierId::unknown;
    u.badges = {m::BadgeId::founder};
    EXPECT_EQ(json::to_text(u),
              R"({"id":"7","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false,"deleted":true,"tier":"unknown","badges":["founder"]})");
    EXPECT_EQ(json::from_text<m::User>(json::to_text(u)), u);
    EXPECT_EQ(json::debug_text(m::Snowflake{42}), "Snowflake(42)");
}

TEST(OverwriteTarget, AdjacentlyTaggedInEitherOrder) {
    const m::OverwriteTarget member = m::MemberTarget{m::Snowflake{5}};
    for (const auto s : sources) {
        // The id arrives before the type that says what it belongs to, with an unrelated key in
        // between that is skipped.
        EXPECT_EQ(read_from<m::OverwriteTarget>(s, R"({"id":"5","x":[1],"type":"member"})"), member);
        // A variant name may also be a one-key map holding null, and the plus sign in the id is
        // accepted.
        EXPECT_EQ(read_from<m::OverwriteTarget>(s, R"({"type":{"member":null},"id":"+5"})"), member);
        EXPECT_EQ(read_from<m::OverwriteTarget>(s, R"(["member","5"])"), member);
        // Unlike a report target, this enum has no catch-all: an unknown type is an error that
        // lists the allowed names.
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"({"type":"everyone","id":"1"})"),
                  "unknown variant `everyone`, expected `role` or `member`");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"({"type":"role"})"), "missing field `id`");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"({"id":"1"})"), "missing field `type`");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"("role")"),
                  "invalid type: string \"role\", expected adjacently tagged enum OverwriteTarget");
        // The array form needs exactly the tag and the id, and it counts what it found when one is
        // lacking.
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"(["role"])"),
                  "invalid length 1, expected adjacently tagged enum OverwriteTarget");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"([1,"5"])"), "invalid type: integer `1`, expected variant identifier");
    }
    // Checked from text only, because a value tree keeps one pair per key and so cannot show the
    // repeat.
    EXPECT_EQ(message_of<m::OverwriteTarget>(Source::text, R"({"type":"role","type":"role","id":"1"})"),
              "duplicate field `type`");
}

TEST(Channel, OverwritesAreStrict) {
    // Ends inside the open permissionOverwrites array, so a case has to close the array and then
    // the object.
    const std::string head = R"({"id":"1","guildId":"2","kind":"voice","name":"c","parentId":null,"position":-3,"permissionOverwrites":[)";
    // Permission bits are decimal strings, like ids, and a leading plus is accepted: "+16" reads
    // as 16.
    const auto ok = json::from_text<m::Channel>(head + R"({"target":{"type":"role","id":"1"},"allow":"768","deny":"+16"}]})");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    ASSERT_EQ(ok->permission_overwrites.size(), 1u);
    EXPECT_EQ(ok->permission_overwrites[0].allow.bits, 768u);
    EXPECT_EQ(ok->permission_overwrites[0].deny.bits, 16u);
    EXPECT_EQ(ok->name_align, m::ChannelNameAlign::left);
    // The target may be an array, so the numeric allow is what fails. One bad overwrite fails the
    // whole channel, in contrast to a guild's broken tag, which is dropped.
    const auto bad = json::from_text<m::Channel>(head + R"({"target":["role","1"],"allow":768,"deny":"0"}]})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message.starts_with("invalid type: integer `768`")) << bad.error().message;
    // The bits are written back without the plus. The left name alignment, being the default, is
    // not written, while topic and voice are written as null.
    EXPECT_EQ(json::to_text(*ok),
              R"({"id":"1","guildId":"2","kind":"voice","name":"c","parentId":null,"position":-3,"topic":null,"voice":null,"permissionOverwrites":[{"target":{"type":"role","id":"1"},"allow":"768","deny":"16"}]})");
}

TEST(Component, InternallyTaggedWithACatchAll) {
    for (const auto s : sources) {
        // The tag comes first in one document and last in the other, and both must give the same
        // button.
        const auto first = read_from<m::Component>(s, R"({"type":"button","style":"link","label":"go"})");
        const auto last = read_from<m::Component>(s, R"({"style":"link","label":"go","type":"button"})");
        ASSERT_TRUE(first.has_value()) << first.error().text();
        EXPECT_EQ(first, last);
        EXPECT_EQ(std::get<m::Button>(*first).style, m::ButtonStyle::link);
        // An unknown type yields a placeholder and its other keys are skipped, so a message with
        // newer components can still be read.
        const auto other = read_from<m::Component>(s, R"({"type":"select","options":[1,2]})");
        ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(std::holds_alternative<m::UnknownComponent>(*other));
        EXPECT_EQ(message_of<m::Component>(s, R"({"style":"link"})"), "missing field `type`");
        EXPECT_EQ(message_of<m::Component>(s, R"({"type":5})"), "invalid type: integer `5`, expected variant identifier");
        EXPECT_EQ(message_of<m::Component>(s, "null"), "invalid type: null, expected internally tagged enum Component");
        EXPECT_EQ(message_of<m::Component>(s, R"({"type":"button"})"), "missing field `style`");
    }
    EXPECT_EQ(message_of<m::Component>(Source::text, R"({"type":"button","type":"button","style":"link"})"),
              "duplicate field `type`");
    // The three empty members of this button leave no key behind in the text, so only the set ones
    // appear, after the type.
    const m::Component b = m::Button{m::ButtonStyle::danger, "x", std::nullopt, std::string("c"), std::nullopt, true};
    EXPECT_EQ(json::to_text(b), R"({"type":"button","style":"danger","label":"x","customId":"c","disabled":true})");
    EXPECT_EQ(json::from_text<m::Component>(json::to_text(b)), b);
}

TEST(Stringish, UntaggedAlternativesInOrder) {
    for (const auto s : sources) {
        EXPECT_EQ(read_from<m::Stringish>(s, R"("a")"), m::Stringish(std::string("a")));
        EXPECT_EQ(read_from<m::Stringish>(s, "true"), m::Stringish(true));
        // The alternatives are tried in order, and 7 would also fit a signed integer or a double.
        // The unsigned one comes first and takes it, -7 falls through to the signed one, and 7.5
        // fits only the double.
        EXPECT_EQ(read_from<m::Stringish>(s, "7"), m::Stringish(std::uint64_t{7}));
        EXPECT_EQ(read_from<m::Stringish>(s, "-7"), m::Stringish(std::int64_t{-7}));
        EXPECT_EQ(read_from<m::Stringish>(s, "7.5"), m::Stringish(7.5));
        EXPECT_EQ(message_of<m::Stringish>(s, "[1]"), "data did not match any variant of untagged enum Stringish");
        EXPECT_EQ(message_of<m::Stringish>(s, "{}"), "data did not match any variant of untagged enum Stringish");
    }
    // No alternative can be ruled out until the value has been read in full, so the position is
    // the end of the five-character document, not the place of the first mismatch.
    EXPECT_EQ(json::from_text<m::Stringish>("[[1]]").error().text(),
              "data did not match any variant of untagged enum Stringish at line 1 column 5");
}

TEST(UpdateMeRequest, AbsentNullAndValueAreThreeStates) {
    using R = oru::codec::UpdateMeRequest;
    for (const auto s : sources) {
        // An absent key means leave the value as it is, which is a different state from null.
        const auto none = read_from<R>(s, "{}");
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->bio.is_unchanged());
        // Null asks for the value to be cleared, and a string sets it.
        const auto cleared = read_from<R>(s, R"({"bio":null,"tagGuildId":null,"displayName":"d"})");
        ASSERT_TRUE(cleared.has_value());
        EXPECT_TRUE(cleared->bio.is_cleared());
        EXPECT_TRUE(cleared->tag_guild_id.is_cleared());
        EXPECT_EQ(cleared->display_name.value(), "d");
        // The three states apply to the patch members only. clearAvatar is a plain boolean and
        // refuses null.
        EXPECT_EQ(message_of<R>(s, R"({"clearAvatar":null})"), "invalid type: null, expected a boolean");
        // Cleared members are written as null and unchanged ones left out, so the request keeps
        // its meaning when sent on. The keys follow declaration order, not the order read.
        EXPECT_EQ(json::to_text(*cleared), R"({"displayName":"d","bio":null,"tagGuildId":null})");
        EXPECT_EQ(json::to_text(*none), "{}");
    }
}

TEST(Message, ReadsNestedPartsAndWritesTheFirstEightKeysAlways) {
    // Packs the lenient spots into one message: a mention with a plus sign, an author without bot,
    // an embed with null fields, and 255, the largest answer id a u8 holds.
    const char* doc = R"({"id":"10","channelId":"2","authorId":"3","content":"hi","nonce":null,"editedAt":null,
        "attachments":[{"id":"4","filename":"a.png","sizeBytes":5,"hd":{"id":"6","url":null,"size":1,"width":2,"height":3,"contentType":"image/png"}}],
        "mentions":["+3"],"components":[{"components":[{"type":"button","style":"primary"}]}],
        "reactions":[{"emoji":{"id":null,"name":"x"},"count":2}],
        "author":{"id":"3","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null},
        "poll":{"question":"q","answers":[{"id":255,"text":"a"}],"expiresAt":9},
        "embeds":[{"title":"t","fields":null,"author":{"name":"n","icon_url":"i"}}]})";
    for (const auto s : sources) {
        const auto msg = read_from<m::Message>(s, doc);
        ASSERT_TRUE(msg.has_value()) << msg.error().text();
        EXPECT_EQ(msg->mentions, std::vector<m::Snowflake>{m::Snowflake{3}});
        ASSERT_TRUE(msg->author.has_value());
        EXPECT_EQ(msg->author->username, "u");
        EXPECT_EQ(msg->attachments.at(0).hd->content_type, "image/png");
        EXPECT_EQ(msg->reactions.at(0).emoji, m::EmojiRef(m::UnicodeEmoji{"x"}));
        EXPECT_EQ(msg->embeds.at(0).author->icon_url, "i");
        EXPECT_EQ(msg->poll->answers.at(0).id, 255);
        // Compares values, not texts, since the writer normalises the document: the mention "+3",
        // for one, becomes "3".
        EXPECT_EQ(json::from_text<m::Message>(json::to_text(*msg)), msg);
    }
    m::Message bare;
    // A default message shows which keys do not depend on content: ids of 0, nulls and empty lists
    // are all written, while reactions, poll, embeds and the rest stay out.
    EXPECT_EQ(json::to_text(bare),
              R"({"id":"0","channelId":"0","authorId":"0","content":"","nonce":null,"editedAt":null,"attachments":[],"mentions":[]})");
    // 256 is one more than a u8 holds. The error inside the poll fails the whole message.
    EXPECT_EQ(message_of<m::Message>(Source::text, R"({"id":"1","channelId":"2","authorId":"3","content":"","poll":{"question":"q","answers":[{"id":256,"text":"a"}],"expiresAt":1}})"),
              "invalid value: integer `256`, expected u8");
}

TEST(VoiceState, StreamIsLenient) {
    for (const auto s : sources) {
        // The stream is a string the reader cannot use, so it reads as absent and the voice state
        // survives. An unknown device, checked below, fails the record.
        const auto v = read_from<m::VoiceState>(s, R"({"guildId":"1","userId":"2","channelId":null,"stream":"screen","device":"mobile"})");
        ASSERT_TRUE(v.has_value()) << v.error().text();
        EXPECT_FALSE(v->stream.has_value());
        EXPECT_EQ(v->device, m::VoiceDevice::mobile);
        EXPECT_EQ(message_of<m::VoiceState>(s, R"({"guildId":"1","userId":"2","channelId":null,"device":"tv"})"),
                  "unknown variant `tv`, expected `desktop` or `mobile`");
    }
}

}  // namespace
