// Embeds: lenient texts, colours, timestamps, dropped parts and the writer.

#include "oru/codec/message/message.hpp"
#include "codec_test_support.hpp"
#include "oru/model/message/embeds.hpp"

#include <gtest/gtest.h>

namespace {

namespace m = oru::model;
using namespace codec_test;

struct Case {
    std::string_view doc;
    std::string_view expected;  // the embed written back, or "error: " and the message
};

void expect_embeds(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        for (const auto s : sources) {
            EXPECT_EQ(rewrite<m::Embed>(c.doc, s), c.expected) << source_name(s) << ": " << c.doc;
        }
    }
}

TEST(Embed, TextsTakeAnyScalarAndBlankTextIsAbsent) {
    expect_embeds({
        {"{}", "{}"},
        {"[]", "{}"},
        {R"({"title":"   ","description":"\u2003\n","url":""})", "{}"},
        {R"({"title":42,"description":true,"url":1.5})", R"({"title":"42","description":"true","url":"1.5"})"},
        {R"({"title":" keep me "})", R"({"title":" keep me "})"},
        {R"({"title":[]})", "error: data did not match any variant of untagged enum Stringish"},
        {R"({"fields":null})", "{}"},
        {R"({"fields":[{"name":"","value":""},["a",2,true],{"inline":null}]})",
         R"({"fields":[{"name":"","value":""},{"name":"a","value":"2","inline":true},{"name":"","value":""}]})"},
        {R"({"fields":{}})", "error: invalid type: map, expected a sequence"},
        {R"({"fields":[{"inline":"yes"}]})", R"(error: invalid type: string "yes", expected a boolean)"},
        {R"(["t","d","u",255])", R"({"title":"t","description":"d","url":"u","color":255})"},
    });
}

TEST(Embed, ColoursAreNumbersOrColourTexts) {
    const char* const same[] = {"16711680",       R"("#ff0000")", R"("0xFF0000")",  R"("16711680")",
                                R"(" #ff0000 ")", "16711680.0",   R"("+16711680")", R"("#+ff0000")"};
    for (const auto* color : same) {
        EXPECT_EQ(rewrite<m::Embed>(std::string(R"({"color":)") + color + "}"), R"({"color":16711680})") << color;
    }
    expect_embeds({
        {R"({"color":"#fff"})", R"({"color":4095})"},
        {R"({"color":255.0})", R"({"color":255})"},
        {R"({"color":""})", "{}"},
        {R"({"color":null})", "{}"},
    });
    const char* const refused[] = {"-1",       "255.5",  "4294967296", "true",
                                   R"("red")", R"("#")", R"("0x")",    R"("#1000000000")"};
    for (const auto* color : refused) {
        EXPECT_EQ(message_of<m::Embed>(std::string(R"({"color":)") + color + "}"), "color: a number, or \"#rrggbb\"")
            << color;
    }
    EXPECT_EQ(message_of<m::Embed>(R"({"color":[255]})"), "data did not match any variant of untagged enum Stringish");
}

TEST(Embed, TimestampsAreMillisecondsOrRfc3339FromTheEpochOn) {
    struct Ts {
        std::string_view value;
        std::string_view expected;
    };
    const Ts cases[] = {
        {"0", R"({"timestamp":0})"},
        {R"("1970-01-01T00:00:00.25Z")", R"({"timestamp":250})"},
        {R"("1970-01-01T01:00:00+01:00")", R"({"timestamp":0})"},
        {R"("2024-01-01T00:00:00Z")", R"({"timestamp":1704067200000})"},
        {R"("2024-01-01T01:00:00.500+01:00")", R"({"timestamp":1704067200500})"},
        {R"("2024-01-01 00:00:60z")", R"({"timestamp":1704067259000})"},
        {R"("2024-01-01T00:00:00.1239Z")", R"({"timestamp":1704067200123})"},
        {R"("")", "{}"},
        {R"("  ")", "{}"},
        {"null", "{}"},
        {R"("2024-01-01T00:00:00")", "error: timestamp: Unix milliseconds or RFC 3339"},
        {R"("1969-12-31T23:59:59Z")", "error: timestamp: Unix milliseconds or RFC 3339"},
        {R"(" 2024-01-01T00:00:00Z")", "error: timestamp: Unix milliseconds or RFC 3339"},
        {R"("2024-02-30T00:00:00Z")", "error: timestamp: Unix milliseconds or RFC 3339"},
        {R"("yesterday")", "error: timestamp: Unix milliseconds or RFC 3339"},
        {"-5", "error: data did not match any variant of untagged enum Raw"},
        {"1.5", "error: data did not match any variant of untagged enum Raw"},
        {"1e3", "error: data did not match any variant of untagged enum Raw"},
        {"true", "error: data did not match any variant of untagged enum Raw"},
        {"{}", "error: data did not match any variant of untagged enum Raw"},
    };
    for (const auto& c : cases) {
        for (const auto s : sources) {
            EXPECT_EQ(rewrite<m::Embed>(std::string(R"({"timestamp":)") + std::string(c.value) + "}", s), c.expected)
                << source_name(s) << ": " << c.value;
        }
    }
}

TEST(Embed, PartsWithoutTheirMainTextAreDropped) {
    expect_embeds({
        {R"({"author":{"url":"https://a"},"title":"t"})", R"({"title":"t"})"},
        {R"({"author":{"name":"  ","icon_url":"i"}})", "{}"},
        {R"({"author":{"name":"Ann","icon_url":"https://i","icon":"x"}})",
         R"({"author":{"name":"Ann","iconUrl":"https://i"}})"},
        {R"({"author":{"name":"Ann","icon":"x","url":" "}})", R"({"author":{"name":"Ann"}})"},
        {R"({"author":["Ann",null,"i"]})", R"({"author":{"name":"Ann","iconUrl":"i"}})"},
        {R"({"author":{"name":"Ann","iconUrl":"a","icon_url":"b"}})", "error: duplicate field `iconUrl`"},
        {R"({"author":"Ann"})", R"(error: invalid type: string "Ann", expected struct EmbedAuthor)"},
        {R"({"image":{"url":"https://p","width":5,"proxy":{"a":1}},"thumbnail":{"url":" "}})",
         R"({"image":{"url":"https://p"}})"},
        {R"({"image":["https://p"],"thumbnail":[]})", R"({"image":{"url":"https://p"}})"},
        {R"({"footer":{"text":"","iconUrl":"https://i"}})", "{}"},
        {R"({"footer":{"text":7}})", R"({"footer":{"text":"7"}})"},
        {R"({"image":5})", "error: invalid type: integer `5`, expected struct EmbedMedia"},
    });
    EXPECT_EQ(message_of<m::Embed>(Source::value, R"({"image":["a","b"]})"),
              "invalid length 2, expected fewer elements in array");
    EXPECT_EQ(message_of<m::Embed>(R"({"title":"a","title":"b"})"), "duplicate field `title`");
    EXPECT_EQ(message_of<m::Embed>(R"({"author":{"name":"Ann","icon_url":"a","icon_url":"b"}})"),
              "duplicate field `iconUrl`");
}

TEST(Embed, WrittenInKeyOrderWithEveryPart) {
    expect_embeds({
        {R"({"timestamp":5,"footer":{"text":"f","icon_url":"fi"},"thumbnail":{"url":"th"},"image":{"url":"im"},)"
         R"("fields":[{"name":"n","value":"v","inline":false}],"author":{"name":"a","url":"au"},"color":"#000001",)"
         R"("url":"u","description":"d","title":"t"})",
         R"({"title":"t","description":"d","url":"u","color":1,"author":{"name":"a","url":"au"},)"
         R"("fields":[{"name":"n","value":"v"}],"image":{"url":"im"},"thumbnail":{"url":"th"},)"
         R"("footer":{"text":"f","iconUrl":"fi"},"timestamp":5})"},
    });
}

TEST(Embed, AFaultyEmbedFailsItsMessage) {
    const auto doc =
        R"({"id":"1","channelId":"2","authorId":"3","content":"","embeds":[{"title":"ok"},{"color":"red"}]})";
    EXPECT_EQ(message_of<m::Message>(doc), "color: a number, or \"#rrggbb\"");
    auto positioned = json::from_text<m::Message>(doc);
    ASSERT_FALSE(positioned);
    EXPECT_TRUE(positioned.error().has_position());
}

// A list of `n` elements made by `element(i)`.
std::string list_of(std::size_t n, const std::function<std::string(std::size_t)>& element) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + element(i);
    return out + "]";
}

TEST(Embed, AMessageKeepsItsFirstTenEmbedsAndPassesOverTheRestUnread) {
    // Past the tenth, elements are not read at all: not even a faulty one fails the message.
    const std::string embeds = list_of(13, [](std::size_t i) {
        return i < 11 ? R"({"title":")" + std::to_string(i) + R"("})" : std::string(R"({"color":"red"})");
    });
    const std::string doc = R"({"id":"1","channelId":"2","authorId":"3","content":"","embeds":)" + embeds + "}";
    for (const auto s : sources) {
        const auto message = must_read<m::Message>(doc, s);
        ASSERT_EQ(message.embeds.size(), m::server_core::max_embeds) << source_name(s);
        EXPECT_EQ(message.embeds.front().title, "0") << source_name(s);
        EXPECT_EQ(message.embeds.back().title, "9") << source_name(s);
    }
    // A frame's worth of the cheapest embeds there are: read, it would take gigabytes.
    const std::string flood = R"({"id":"1","channelId":"2","authorId":"3","content":"","embeds":)" +
                              list_of(2'000'000, [](std::size_t) { return std::string("[]"); }) + "}";
    EXPECT_EQ(must_read<m::Message>(flood).embeds.size(), m::server_core::max_embeds);
    // The bound still holds the list to the rules of a list.
    std::string trailing = list_of(12, [](std::size_t) { return std::string("{}"); });
    trailing.back() = ',';
    EXPECT_EQ(
        message_of<m::Message>(R"({"id":"1","channelId":"2","authorId":"3","content":"","embeds":)" + trailing + "]}"),
        "trailing comma");
}

TEST(Embed, FieldsPastTheMostAllowedAreKeptOnlyToBeRefused) {
    const std::string doc =
        R"({"title":"t","fields":)" +
        list_of(10'000, [](std::size_t i) { return R"({"name":"n)" + std::to_string(i) + R"(","value":"v"})"; }) + "}";
    for (const auto s : sources) {
        const auto embed = must_read<m::Embed>(doc, s);
        ASSERT_EQ(embed.fields.size(), m::server_core::max_embed_fields + 1) << source_name(s);
        EXPECT_EQ(embed.fields.back().name, "n25") << source_name(s);
        const auto checked = m::server_core::validate_embeds(std::span(&embed, 1));
        ASSERT_FALSE(checked) << source_name(s);
        EXPECT_EQ(checked.error(), m::field_validation_error("embeds[0].fields", "at most 25 fields"))
            << source_name(s);
    }
}

}  // namespace
