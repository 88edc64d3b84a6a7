// The shared records described by the codec's tables, read from each source and
// written back, with their special readers: lenient tags, adjacently tagged overwrite
// targets, internally tagged components, untagged text and a patch request.

#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/voice/voice.hpp"
#include "oru/json/document.hpp"

#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = oru::json;
namespace m = oru::model;

using namespace codec_test;

// Deliberately left without its closing brace, so that each test can append a tag and close the
// object itself.
constexpr const char* guild_head = R"({"id":"1","name":"g","ownerId":"2","plan":"pro")";

TEST(Guild, TagIsReadLenientlyButBrokenJsonStillFails) {
    for (const auto s : sources) {
        // Every one of these tags is well-formed JSON but not a usable tag, and the guild must
        // still be read without it. In the last one the text is fine but the style lacks
        // textColor; the whole tag is dropped rather than given the default style.
        for (const char* tag :
             {"null", "5", "\"x\"", "{}", R"({"text":1})", R"({"text":"t","style":{"background":1}})"}) {
            const auto g = read_from<m::Guild>(s, std::string(guild_head) + R"(,"tag":)" + tag + "}");
            ASSERT_TRUE(g.has_value()) << tag << ": " << g.error().text();
            EXPECT_FALSE(g->tag.has_value()) << tag;
            EXPECT_EQ(g->name, "g");
        }
        const auto styled = read_from<m::Guild>(s, std::string(guild_head) + R"(,"tag":{"text":"t"}})");
        ASSERT_TRUE(styled.has_value());
        ASSERT_TRUE(styled->tag.has_value());
        // A style that is absent, unlike one that is broken, is replaced by the default.
        EXPECT_EQ(styled->tag->style, m::default_tag_style());
    }
    // Read into a value tree first, so a repeated key inside the tag keeps the last.
    const auto twice = json::from_text<m::Guild>(std::string(guild_head) + R"(,"tag":{"text":"a","text":"b"}})");
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->tag->text, "b");
    // The input ends inside the tag's string. Leniency covers values of the wrong shape, not
    // broken syntax, so the error must reach the caller.
    const auto cut = json::from_text<m::Guild>(std::string(guild_head) + R"(,"tag":{"text":"a)");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message, "EOF while parsing a string");
}

TEST(Guild, TagStyleReadsItsPartsLeniently) {
    // Each faulty part falls back on its own: the numeric font becomes sans, and the gradient
    // without its other end and the emoji with an empty name become absent. The valid shape is
    // kept.
    const auto style = json::from_text<m::TagStyle>(
        R"({"shape":"hexagon","font":3,"background":1,"textColor":2,"gradient":{"to":5},"emoji":{"name":""}})");
    ASSERT_TRUE(style.has_value()) << style.error().text();
    EXPECT_EQ(style->shape, m::TagShape::hexagon);
    EXPECT_EQ(style->font, m::TagFont::sans);
    EXPECT_FALSE(style->gradient.has_value());
    EXPECT_FALSE(style->emoji.has_value());
    // An emoji with just a name is read as a Unicode emoji, and an unrecognized shape becomes
    // pill.
    const auto unicode =
        json::from_text<m::TagStyle>(R"({"background":1,"textColor":2,"emoji":{"name":"x"},"shape":"Pill2"})");
    ASSERT_TRUE(unicode.has_value());
    EXPECT_EQ(unicode->emoji, m::EmojiRef(m::UnicodeEmoji{"x"}));
    EXPECT_EQ(unicode->shape, m::TagShape::pill);
    // The colours are not covered by that leniency: without background the style itself fails.
    EXPECT_EQ(json::from_text<m::TagStyle>(R"({"textColor":2})").error().message, "missing field `background`");
}

TEST(Guild, WritersKeepDeclarationOrderAndTheirRules) {
    m::Guild g;
    g.id = m::Snowflake{1};
    g.name = "g";
    g.owner_id = m::Snowflake{2};
    g.plan = m::PlanId::pro;
    g.category = m::GuildCategory::unknown;
    // Icon and banner are written as null when unset, but an unset description is left out.
    EXPECT_EQ(
        json::to_text(g),
        R"({"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,"access":"inviteOnly","category":"unknown"})");
    // The snapshot form differs in that it writes the unset description as null, in its place
    // between access and category.
    EXPECT_EQ(
        oru::codec::guild_snapshot_json(g),
        R"({"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,"access":"inviteOnly","description":null,"category":"unknown"})");
    // Once set, false is written too; the texts above have no memberTags key because it had not
    // been set.
    g.member_tags = false;
    EXPECT_TRUE(json::to_text(g).ends_with(R"("memberTags":false})"));
    // Reading the written text back must give an equal guild, so keys left out by the writer have
    // to read as the same unset values.
    EXPECT_EQ(json::from_text<m::Guild>(json::to_text(g)), g);
}

TEST(OverwriteTarget, AdjacentlyTaggedInEitherOrder) {
    const m::OverwriteTarget member = m::MemberTarget{m::Snowflake{5}};
    for (const auto s : sources) {
        // The id comes before the type that says what it belongs to, so it has to be kept until
        // the type is known; the unknown key between them is skipped.
        EXPECT_EQ(read_from<m::OverwriteTarget>(s, R"({"id":"5","x":[1],"type":"member"})"), member);
        // The type may also be an object with one key and a null value, and a leading plus sign in
        // an id is accepted.
        EXPECT_EQ(read_from<m::OverwriteTarget>(s, R"({"type":{"member":null},"id":"+5"})"), member);
        EXPECT_EQ(read_from<m::OverwriteTarget>(s, R"(["member","5"])"), member);
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"({"type":"everyone","id":"1"})"),
                  "unknown variant `everyone`, expected `role` or `member`");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"({"type":"role"})"), "missing field `id`");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"({"id":"1"})"), "missing field `type`");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"("role")"),
                  "invalid type: string \"role\", expected adjacently tagged enum OverwriteTarget");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"(["role"])"),
                  "invalid length 1, expected adjacently tagged enum OverwriteTarget");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"([null,"5"])"),
                  "invalid type: null, expected variant identifier");
        EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"([-1,"5"])"),
                  "invalid type: integer `-1`, expected variant identifier");
        // Only buffered content names the kind of an array-form target by its index.
        if (s == Source::content) {
            // Index 0 stands for role and 1 for member, so reordering the two alternatives would
            // change what such input means.
            EXPECT_EQ(read_from<m::OverwriteTarget>(s, R"([1,"5"])"), member);
            EXPECT_EQ(read_from<m::OverwriteTarget>(s, R"([0,"5"])"),
                      m::OverwriteTarget(m::RoleTarget{m::Snowflake{5}}));
            EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"([2,"5"])"),
                      "invalid value: integer `2`, expected variant index 0 <= i < 2");
            // In the keyed form the kind is an enumeration value, never an index.
            EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"({"type":1,"id":"5"})"),
                      "invalid type: integer `1`, expected string or map");
        } else {
            EXPECT_EQ(message_of<m::OverwriteTarget>(s, R"([1,"5"])"),
                      "invalid type: integer `1`, expected variant identifier");
        }
    }
    // The repeated key is refused even though both values agree.
    EXPECT_EQ(message_of<m::OverwriteTarget>(Source::text, R"({"type":"role","type":"role","id":"1"})"),
              "duplicate field `type`");
}

TEST(Channel, OverwritesAreStrict) {
    // Ends inside the open overwrites array, so each use must append an overwrite and then close
    // both the array and the object.
    const std::string head =
        R"({"id":"1","guildId":"2","kind":"voice","name":"c","parentId":null,"position":-3,"permissionOverwrites":[)";
    // Permission bits travel as decimal strings. The plus sign in "+16" is accepted on reading and
    // gone when written back as "16".
    const auto ok =
        json::from_text<m::Channel>(head + R"({"target":{"type":"role","id":"1"},"allow":"768","deny":"+16"}]})");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    ASSERT_EQ(ok->permission_overwrites.size(), 1u);
    EXPECT_EQ(ok->permission_overwrites[0].allow.bits, 768u);
    EXPECT_EQ(ok->permission_overwrites[0].deny.bits, 16u);
    // An absent alignment reads as left, and the text written at the end of this test has no key
    // for it.
    EXPECT_EQ(ok->name_align, m::ChannelNameAlign::left);
    // The target in array form is valid, so the first fault is allow given as a bare number.
    // Unlike a guild's tag, a faulty overwrite fails the whole channel.
    const auto bad = json::from_text<m::Channel>(head + R"({"target":["role","1"],"allow":768,"deny":"0"}]})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message.starts_with("invalid type: integer `768`")) << bad.error().message;
    EXPECT_EQ(
        json::to_text(*ok),
        R"({"id":"1","guildId":"2","kind":"voice","name":"c","parentId":null,"position":-3,"topic":null,"voice":null,"permissionOverwrites":[{"target":{"type":"role","id":"1"},"allow":"768","deny":"16"}]})");
}

}  // namespace
