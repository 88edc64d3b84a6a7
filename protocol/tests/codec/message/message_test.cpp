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

// The same documents are read as plain text, as a value tree and as held content, since the three
// differ on repeated keys and on numbers used as tags. Components come first, then a whole message
// that nests them, then the body of an edit. Many checks go through rewrite, which reads a
// document and writes it back, or gives a string starting with "error: " when the read fails, so
// one string comparison covers both outcomes.
constexpr const char* guild_head = R"({"id":"1","name":"g","ownerId":"2","plan":"pro")";

TEST(Component, InternallyTaggedWithACatchAll) {
    for (const auto s : sources) {
        // The two documents differ only in where the tag stands. With the tag last, style and
        // label have to be kept until it is known.
        const auto first = read_from<m::Component>(s, R"({"type":"button","style":"link","label":"go"})");
        const auto last = read_from<m::Component>(s, R"({"style":"link","label":"go","type":"button"})");
        ASSERT_TRUE(first.has_value()) << first.error().text();
        // Only `first` was asserted to hold a value; being equal to it shows that `last` was read
        // too.
        EXPECT_EQ(first, last);
        EXPECT_EQ(std::get<m::Button>(*first).style, m::ButtonStyle::link);
        // An unfamiliar tag is no error, and the members that came with it are dropped unread.
        const auto other = read_from<m::Component>(s, R"({"type":"select","options":[1,2]})");
        ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(std::holds_alternative<m::UnknownComponent>(*other));
        EXPECT_EQ(message_of<m::Component>(s, R"({"style":"link"})"), "missing field `type`");
        if (s != Source::content) {  // held content takes a number (below)
            EXPECT_EQ(message_of<m::Component>(s, R"({"type":5})"),
                      "invalid type: integer `5`, expected variant identifier");
        }
        EXPECT_EQ(message_of<m::Component>(s, "null"), "invalid type: null, expected internally tagged enum Component");
        // Once the tag has chosen a button, the button's own required members apply, and style is
        // one of them.
        EXPECT_EQ(message_of<m::Component>(s, R"({"type":"button"})"), "missing field `style`");
    }
    // Run on text alone, because a value tree has already dropped one of two equal keys.
    EXPECT_EQ(message_of<m::Component>(Source::text, R"({"type":"button","type":"button","style":"link"})"),
              "duplicate field `type`");
    // The two members given as nullopt must leave no key behind, while disabled is written because
    // it is true.
    const m::Component b = m::Button{m::ButtonStyle::danger, "x", std::nullopt, std::string("c"), std::nullopt, true};
    EXPECT_EQ(json::to_text(b), R"({"type":"button","style":"danger","label":"x","customId":"c","disabled":true})");
    EXPECT_EQ(json::from_text<m::Component>(json::to_text(b)), b);
}

// A component's members may come before its "type"; they are held and read once the
// type is known. Only a held component takes a whole number as its type, and only a
// held button style a one-member object with an empty object.
TEST(Component, MembersBeforeTheTypeAndHeldForms) {
    for (const auto s : sources) {
        // Tags are case-sensitive, so "Button" falls to the catch-all. The label of the wrong type
        // does no harm, as an unknown component never reads its members.
        EXPECT_EQ(rewrite<m::Component>(R"({"label":[],"type":"Button"})", s), R"({"type":"unknown"})")
            << source_name(s);
        // The output has style before label: the writer keeps its own order, not that of the
        // input.
        EXPECT_EQ(rewrite<m::Component>(R"({"label":"go","style":"danger","type":"button"})", s),
                  R"({"type":"button","style":"danger","label":"go"})")
            << source_name(s);
        // Two booleans are compared: the duplicate error must appear for text and held content,
        // and must not appear for a value tree.
        EXPECT_EQ(rewrite<m::Component>(R"({"label":"go","style":"danger","label":"again","type":"button"})", s)
                      .starts_with("error: duplicate field `label`"),
                  s != Source::value)  // a value tree keeps one of the two
            << source_name(s);
    }
    struct Case {
        const char* doc;
        std::string held;   // read from held content
        std::string other;  // read from text and from a value tree
    };
    const std::string button = R"({"type":"button","style":"primary","label":"x"})";
    // Held, type 0 selects button, 7 lands in the catch-all and -1 is refused; the other sources
    // refuse all three. Style is read alike everywhere: an object must have exactly one member,
    // holding null or an empty object, so none, two or the value 1 fail. An unfamiliar style name
    // such as "Primary" becomes `unknown`, but the number 3 is an error.
    const Case cases[] = {
        {R"({"label":"x","style":"primary","type":0})", button,
         "error: invalid type: integer `0`, expected variant identifier"},
        {R"({"label":"x","type":7})", R"({"type":"unknown"})",
         "error: invalid type: integer `7`, expected variant identifier"},
        {R"({"label":"x","type":-1})", "error", "error: invalid type: integer `-1`, expected variant identifier"},
        // The members of a component are always read from its held rest.
        {R"({"type":"button","label":"x","style":{"primary":{}}})", button, button},
        {R"({"type":"button","label":"x","style":{"primary":null}})", button, button},
        {R"({"label":"x","style":"Primary","type":"button"})", R"({"type":"button","style":"unknown","label":"x"})",
         R"({"type":"button","style":"unknown","label":"x"})"},
        {R"({"label":"x","style":{},"type":"button"})", "error", "error"},
        {R"({"label":"x","style":{"primary":null,"danger":null},"type":"button"})", "error", "error"},
        {R"({"label":"x","style":{"primary":1},"type":"button"})", "error", "error"},
        {R"({"label":"x","style":3,"type":"button"})", "error", "error"},
    };
    // Only whether an error is expected, unless the whole text is given.
    auto matches = [](const std::string& got, const std::string& want) {
        // A `want` that spells out a whole error text is still compared in full; just the bare
        // word "error" accepts any failure.
        return want == "error" ? got.starts_with("error: ") : got == want;
    };
    for (const auto& c : cases) {
        const auto held = rewrite<m::Component>(c.doc, Source::content);
        EXPECT_TRUE(matches(held, c.held)) << c.doc << " held: " << held;
        for (const auto s : {Source::text, Source::value}) {
            const auto other = rewrite<m::Component>(c.doc, s);
            EXPECT_TRUE(matches(other, c.other)) << c.doc << " " << source_name(s) << ": " << other;
        }
    }
}

TEST(Message, ReadsNestedPartsAndWritesTheFirstEightKeysAlways) {
    // One document gathers the odd inputs: nulls for optional members, an id with a plus sign, a
    // poll answer id at the top of its range, and a button without a label.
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
        // A leading plus is accepted in an id, so "+3" reads as 3.
        EXPECT_EQ(msg->mentions, std::vector<m::Snowflake>{m::Snowflake{3}});
        ASSERT_TRUE(msg->author.has_value());
        EXPECT_EQ(msg->author->username, "u");
        EXPECT_EQ(msg->attachments.at(0).hd->content_type, "image/png");
        // A null emoji id means a plain Unicode emoji, which is known by its name alone.
        EXPECT_EQ(msg->reactions.at(0).emoji, m::EmojiRef(m::UnicodeEmoji{"x"}));
        EXPECT_EQ(msg->embeds.at(0).author->icon_url, "i");
        // 255 is the largest answer id that fits in a u8; the last check of this test shows 256
        // being refused.
        EXPECT_EQ(msg->poll->answers.at(0).id, 255);
        // Compared by value and not by text, since the writer need not repeat the input's
        // spelling: "+3", for one, goes out as "3".
        EXPECT_EQ(json::from_text<m::Message>(json::to_text(*msg)), msg);
    }
    m::Message bare;
    // nonce and editedAt are written as null, and the first two lists as [], even when there is
    // nothing in them. Components, reactions, author, poll and embeds get no key when empty.
    EXPECT_EQ(
        json::to_text(bare),
        R"({"id":"0","channelId":"0","authorId":"0","content":"","nonce":null,"editedAt":null,"attachments":[],"mentions":[]})");
    EXPECT_EQ(
        message_of<m::Message>(
            Source::text,
            R"({"id":"1","channelId":"2","authorId":"3","content":"","poll":{"question":"q","answers":[{"id":256,"text":"a"}],"expiresAt":1}})"),
        "invalid value: integer `256`, expected u8");
}

}  // namespace

namespace {

namespace m = oru::model;

TEST(EditMessageBody, OnlyWhatIsGivenAfterTheContent) {
    m::EditMessageRequest edit{"new \"text\"", std::nullopt, std::nullopt, std::nullopt};
    // Content is written in every case, with its quotes escaped; the three unset members leave no
    // trace.
    EXPECT_EQ(oru::codec::edit_message_body_to_json(edit), R"({"content":"new \"text\""})");
    // A member that is set to false or to an empty list has still been given, so it must be
    // written. A writer that tested for emptiness, and not for whether the optional holds a value,
    // would lose these edits. The keys follow the body's order, components before plain, not the
    // order of assignment here.
    edit.plain = false;
    edit.components = std::vector<m::ActionRow>{};
    edit.embeds = std::vector<m::Embed>{};
    EXPECT_EQ(oru::codec::edit_message_body_to_json(edit),
              R"({"content":"new \"text\"","components":[],"plain":false,"embeds":[]})");
}

}  // namespace
