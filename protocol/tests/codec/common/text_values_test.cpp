/*
 * Checks the two helpers that turn a Stringish, a value that may be text, a number or a boolean,
 * into an optional colour or optional text, and then the JSON readers that give the same results.
 * The first tests call the helpers directly with ready-made values. The last one goes through
 * json::from_text and json::from_value, so null input and error positions are covered too. Blank
 * text gives an empty optional on both sides, while text that is no colour is a failure, so a
 * colour has three outcomes to keep apart: number, none and error.
 */
#include "oru/codec/common/support.hpp"

#include <gtest/gtest.h>

#include "oru/json/document.hpp"

namespace {

using oru::codec::color_from_stringish;
using oru::codec::nonblank_text;
using oru::model::Stringish;

TEST(ColorValue, AcceptedFormsGiveTheColour) {
    // Hex and decimal spellings meet at one number: hex ff0000 is 16711680. The digits after the
    // prefix are read as a plain number, so a plus sign and leading zeros pass, and the limit is
    // the value, not the digit count. A double is taken when it is whole, as 1e3 is.
    const std::vector<std::pair<Stringish, std::uint32_t>> cases = {
        {Stringish{std::uint64_t{16711680}}, 16711680},
        {Stringish{std::string("#ff0000")}, 16711680},
        {Stringish{std::string("#FF0000")}, 16711680},
        {Stringish{std::string("  #ff0000 \t")}, 16711680},
        {Stringish{std::string("\u3000#ff0000\u00a0")}, 16711680},
        {Stringish{std::string("0xff0000")}, 16711680},
        {Stringish{std::string("0Xff0000")}, 16711680},
        {Stringish{std::string("16711680")}, 16711680},
        {Stringish{std::string("#f00")}, 3840},  // three digits are a number, not a short form
        {Stringish{std::string("#+ff")}, 255},
        {Stringish{std::string("#000000000ff")}, 255},
        {Stringish{std::string("4294967295")}, 4294967295u},
        {Stringish{std::uint64_t{4294967295u}}, 4294967295u},
        {Stringish{1e3}, 1000},
        {Stringish{0.0}, 0},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(oru::model::stringish_to_string(value));
        const auto got = color_from_stringish(value);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, expected);
    }
}

TEST(ColorValue, BlankTextGivesNone) {
    for (const char* text : {"", "   ", "\t\n"}) {
        const auto got = color_from_stringish(Stringish{std::string(text)});
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::nullopt);
    }
}

TEST(ColorValue, RefusedFormsFailWithTheColourText) {
    // Without a prefix ff0000 is no decimal number. 4294967296 is one past the 32-bit limit and is
    // refused as text, hex, integer and double. A prefix or sign with no digits fails instead of
    // counting as blank.
    const std::vector<Stringish> cases = {
        Stringish{std::string("ff0000")},
        Stringish{std::string("#")},
        Stringish{std::string("0x")},
        Stringish{std::string("#-1")},
        Stringish{std::string("#gg0000")},
        Stringish{std::string("#100000000")},
        Stringish{std::string("+")},
        Stringish{std::string("-")},
        Stringish{std::string("-5")},
        Stringish{std::string("4294967296")},
        Stringish{std::string("#ff 00")},
        Stringish{std::int64_t{-1}},
        Stringish{1.5},
        Stringish{4294967296.0},
        Stringish{-1.0},
        Stringish{std::uint64_t{4294967296}},
        Stringish{true},
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(oru::model::stringish_to_string(value));
        const auto got = color_from_stringish(value);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "color: a number, or \"#rrggbb\"");
    }
}

TEST(NonblankText, BlankIsNoneAndOtherTextIsKeptUntrimmed) {
    EXPECT_EQ(nonblank_text(Stringish{std::string("   ")}), std::nullopt);
    EXPECT_EQ(nonblank_text(Stringish{std::string("\u2028\u3000")}), std::nullopt);
    EXPECT_EQ(nonblank_text(Stringish{std::string("")}), std::nullopt);
    EXPECT_EQ(nonblank_text(Stringish{std::string(" word ")}), " word ");
    // Numbers and booleans count as text here and come back in their written form.
    EXPECT_EQ(nonblank_text(Stringish{std::uint64_t{42}}), "42");
    EXPECT_EQ(nonblank_text(Stringish{true}), "true");
    EXPECT_EQ(nonblank_text(Stringish{1.5}), "1.5");
    // A zero-width space is not white space.
    EXPECT_EQ(nonblank_text(Stringish{std::string("\u200b")}), "\u200b");
}

TEST(EmbedValueReaders, NullBlankTextAndFailuresFromEveryFamily) {
    namespace json = oru::json;
    using oru::codec::OptColor;
    using oru::codec::OptNonblankText;
    using Text = std::optional<std::string>;
    using Color = std::optional<std::uint32_t>;
    // The second template argument names the reader, since the result types are plain optionals
    // that say nothing of blank or colour rules.
    const auto text = [](std::string_view doc) { return json::from_text<Text, OptNonblankText>(doc); };
    const auto text_value = [](json::Value v) { return json::from_value<Text, OptNonblankText>(std::move(v)); };
    const auto color = [](std::string_view doc) { return json::from_text<Color, OptColor>(doc); };
    const auto color_value = [](json::Value v) { return json::from_value<Color, OptColor>(std::move(v)); };
    EXPECT_EQ(text("null").value(), Text{});
    EXPECT_EQ(text(R"("   ")").value(), Text{});
    EXPECT_EQ(text("42").value(), Text{"42"});
    EXPECT_EQ(text_value(json::Value::boolean(true)).value(), Text{"true"});
    EXPECT_EQ(color(R"(" #FF0000 ")").value(), Color{16711680});
    EXPECT_EQ(color(R"("")").value(), Color{});
    EXPECT_EQ(color_value(json::Value()).value(), Color{});

    const auto array = text("[1]");
    ASSERT_FALSE(array.has_value());
    EXPECT_EQ(array.error().message, "data did not match any variant of untagged enum Stringish");
    const auto bad = color(R"(  "ff0000")");
    ASSERT_FALSE(bad.has_value());
    // Two spaces, a quote at column 3 and six letters put the closing quote at column 10, where
    // the error is placed. The value tree below gives the same message with no place.
    EXPECT_EQ(bad.error().text(), "color: a number, or \"#rrggbb\" at line 1 column 10");
    const auto bad_value = color_value(json::Value::i64(-1));
    ASSERT_FALSE(bad_value.has_value());
    EXPECT_EQ(bad_value.error().text(), "color: a number, or \"#rrggbb\"");
    const auto write = [](const Color& c) { return json::to_text<Color, OptColor>(c); };
    EXPECT_EQ(write(Color{255}), "255");
    EXPECT_EQ(write(Color{}), "null");
}

}  // namespace
