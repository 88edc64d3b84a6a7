/*
 * Checks the rules for message embeds and for the links inside them. Each table row holds a list
 * of embeds and the one refusal expected for it, given as the path of the field and a message. A
 * helper reduces the validator's result to that form, with an empty FieldError standing for
 * acceptance, so valid and invalid input go through the same comparison. Limits are tried at or
 * just past their edge.
 */
#include "oru/model/message/embeds.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;
using namespace oru::model::server_core;

// Acceptance becomes an empty FieldError. Another kind of error, or a validation error that
// doesn't hold exactly one entry, becomes "?", which no case expects, so it shows up as a failure.
FieldError embed_refusal(const std::expected<void, ApiError>& r) {
    if (r) return {};
    const auto* v = r.error().get_if<ApiError::Validation>();
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. Execution goes on, so the next line tests the pointer again.
    EXPECT_NE(v, nullptr);
    return v && v->errors.size() == 1 ? v->errors.front() : FieldError{"?", "?"};
}

Embed titled(std::string title) {
    Embed e;
    e.title = std::move(title);
    return e;
}

// Repeats a piece that may be several bytes long, which the std::string fill constructor can't do;
// 256 times "é" is 256 characters but 512 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

// Fills many parts of one embed with values that are just allowed: line breaks and a tab in the
// description, the highest colour, plain http, and a missing author icon.
TEST(Embeds, ValidEmbedsPass) {
    Embed e = titled("Title");
    e.description = "line one\nline two\twith tab";
    e.url = "https://example.com/a?b#c";
    e.color = 0xFFFFFF;
    e.author = EmbedAuthor{"Ada", "http://example.com", std::nullopt};
    e.fields = {EmbedField{"name", "value\nmore", true}};
    e.footer = EmbedFooter{"foot", "https://example.com/i.png"};
    EXPECT_EQ(embed_refusal(validate_embeds(std::vector{e})), FieldError{});
    // A message without embeds is valid.
    EXPECT_EQ(embed_refusal(validate_embeds(std::vector<Embed>{})), FieldError{});
    // A picture alone is not empty.
    Embed picture;
    picture.image = EmbedMedia{"https://example.com/p.png"};
    EXPECT_EQ(embed_refusal(validate_embeds(std::vector{picture})), FieldError{});
}

struct EmbedCase {
    const char* name;
    std::vector<Embed> embeds;
    FieldError expected;
};

class EmbedRules : public ::testing::TestWithParam<EmbedCase> {};

// An expected value of {} in the table means that the embeds must pass.
TEST_P(EmbedRules, FirstBrokenRuleIsReported) {
    EXPECT_EQ(embed_refusal(validate_embeds(GetParam().embeds)), GetParam().expected) << GetParam().name;
}

// Takes the embed by value and returns the changed copy, so a case can be written as one
// expression. The function pointer accepts lambdas without captures only.
Embed with(Embed e, void (*f)(Embed&)) {
    f(e);
    return e;
}

// Indexes in the path start at 0, so embeds[1] is the second embed. The text rules depend on the
// field: a title refuses line breaks and bidi overrides but keeps a tab, while a description takes
// both and still refuses a bell. The total includes titles: 4000 + 1 + 1999 + 1 is 6001 and fails,
// 4000 + 1 + 1998 + 1 is exactly 6000 and passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmbedRules,
    ::testing::Values(
        EmbedCase{"eleven embeds", std::vector<Embed>(11, titled("t")), {"embeds", "at most 10 embeds"}},
        EmbedCase{"empty embed", {titled("t"), Embed{}}, {"embeds[1]", "an empty embed"}},
        EmbedCase{"blank title only counts as text", {titled(" ")}, {}},
        EmbedCase{"title too long", {titled(std::string(257, 'a'))}, {"embeds[0].title", "at most 256 characters"}},
        EmbedCase{"title counts characters", {titled(repeat("é", 256))}, {}},
        EmbedCase{"title with a line break", {titled("a\nb")}, {"embeds[0].title", "control characters"}},
        EmbedCase{"title with a bidi override", {titled("a\u202Eb")}, {"embeds[0].title", "control characters"}},
        EmbedCase{"title keeps a tab", {titled("a\tb")}, {}},
        EmbedCase{
            "description allows bidi marks", {with(titled("t"), [](Embed& e) { e.description = "a\u202Eb\n"; })}, {}},
        EmbedCase{"description with a bell",
                  {with(titled("t"), [](Embed& e) { e.description = "a\x07"; })},
                  {"embeds[0].description", "control characters"}},
        EmbedCase{"url without scheme",
                  {with(titled("t"), [](Embed& e) { e.url = "example.com"; })},
                  {"embeds[0].url", "not an http(s) URL"}},
        EmbedCase{"colour above 24 bits",
                  {with(titled("t"), [](Embed& e) { e.color = 0x1000000; })},
                  {"embeds[0].color", "at most 0xFFFFFF"}},
        EmbedCase{"blank author name",
                  {with(titled("t"),
                        [](Embed& e) {
                            // A single space counts as blank here, although the same text is
                            // accepted as a title above.
                            e.author = EmbedAuthor{" ", {}, {}};
                        })},
                  {"embeds[0].author.name", "must not be blank"}},
        EmbedCase{"author icon not a link",
                  {with(titled("t"),
                        [](Embed& e) {
                            // The name is valid, so the check gets as far as the icon, where a
                            // scheme other than http or https is refused.
                            e.author = EmbedAuthor{"a", {}, "ftp://x"};
                        })},
                  {"embeds[0].author.iconUrl", "not an http(s) URL"}},
        EmbedCase{"26 fields",
                  {with(titled("t"),
                        [](Embed& e) {
                            // One more than the limit. The error names the list itself and not the
                            // field at index 25.
                            e.fields.assign(26, EmbedField{"n", "v", false});
                        })},
                  {"embeds[0].fields", "at most 25 fields"}},
        EmbedCase{"blank field value",
                  {with(titled("t"),
                        [](Embed& e) {
                            // The first field is valid, which shows that the path carries the
                            // index of the broken one.
                            e.fields = {EmbedField{"n", "v", false}, EmbedField{"n", "", false}};
                        })},
                  {"embeds[0].fields[1].value", "must not be blank"}},
        EmbedCase{"field value too long",
                  {with(titled("t"),
                        [](Embed& e) {
                            // One character above the limit, with a valid name so that the value
                            // is what gets reported.
                            e.fields = {EmbedField{"n", std::string(1025, 'v'), false}};
                        })},
                  {"embeds[0].fields[0].value", "at most 1024 characters"}},
        EmbedCase{"thumbnail url blank",
                  {with(titled("t"), [](Embed& e) { e.thumbnail = EmbedMedia{""}; })},
                  {"embeds[0].thumbnail.url", "not an http(s) URL"}},
        EmbedCase{"footer text too long",
                  {with(titled("t"),
                        [](Embed& e) {
                            // One character above the limit, and still far below the 6000 for the
                            // whole message, so the footer's own rule is the one that answers.
                            e.footer = EmbedFooter{std::string(2049, 'f'), {}};
                        })},
                  {"embeds[0].footer.text", "at most 2048 characters"}},
        EmbedCase{"all embeds together above 6000",
                  {with(titled("t"), [](Embed& e) { e.description = std::string(4000, 'd'); }),
                   with(titled("t"), [](Embed& e) { e.description = std::string(1999, 'd'); })},
                  {"embeds", "at most 6000 characters in all embeds together"}},
        EmbedCase{"exactly 6000 together",
                  {with(titled("t"), [](Embed& e) { e.description = std::string(4000, 'd'); }),
                   with(titled("t"), [](Embed& e) { e.description = std::string(1998, 'd'); })},
                  {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(HttpUrl, Forms) {
    EXPECT_TRUE(is_http_url("https://a"));
    EXPECT_TRUE(is_http_url("http://user@host/x"));
    // The scheme is compared exactly, so capitals are refused.
    EXPECT_FALSE(is_http_url("HTTPS://a"));
    EXPECT_FALSE(is_http_url("https://"));
    // Something must stand between the scheme and the first "/" or "?". An "@" is fine after a
    // user name, as in the accepted form above, but not at the very start.
    EXPECT_FALSE(is_http_url("https:///path"));
    EXPECT_FALSE(is_http_url("https://?q"));
    EXPECT_FALSE(is_http_url("https://@host"));
    EXPECT_FALSE(is_http_url("https://a b"));
    EXPECT_FALSE(is_http_url("https://a\tb"));
    // Invisible direction marks are refused in the path too, not just in the host.
    EXPECT_FALSE(is_http_url("https://a/\u200Eb"));
    EXPECT_TRUE(is_http_url("https://a/" + std::string(2038, 'x')));   // 2048 characters
    EXPECT_FALSE(is_http_url("https://a/" + std::string(2039, 'x')));  // 2049
}

}  // namespace
