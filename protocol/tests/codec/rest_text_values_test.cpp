/*
 * Checks how loosely typed values, which may be a number, text or a boolean, become a colour or a
 * piece of text. Colour conversion has three outcomes: a number, none for blank text, or an error
 * with one fixed message. The first three tests take one outcome apiece, and the last covers the
 * text conversion, which has no error case here.
 */
#include "oru/codec/rest_text_values.hpp"

#include <gtest/gtest.h>

namespace {

using oru::codec::color_from_stringish;
using oru::codec::nonblank_text;
using oru::model::Stringish;

TEST(ColorValue, AcceptedFormsGiveTheColour) {
    // A # or 0x prefix means hexadecimal and bare digits mean decimal, so "#f00" is 15 * 256 =
    // 3840. Surrounding white space is ignored, including the wide and no-break spaces. Leading
    // zeros do not count against the range: the limit is on the value, up to 4294967295. A double
    // passes if it is whole, like 1e3.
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
        // Success has to be established first, since the value inside is itself optional.
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, expected);
    }
}

TEST(ColorValue, BlankTextGivesNone) {
    for (const char* text : {"", "   ", "\t\n"}) {
        const auto got = color_from_stringish(Stringish{std::string(text)});
        ASSERT_TRUE(got.has_value());
        // Blank input is a success that holds nothing, which a caller can tell apart from a
        // refusal.
        EXPECT_EQ(*got, std::nullopt);
    }
}

TEST(ColorValue, RefusedFormsFailWithTheColourText) {
    // "ff0000" fails because without a prefix it is read as decimal. "#100000000" and 4294967296
    // are the same number, one past the largest 32-bit value. Space inside the digits is not
    // skipped.
    const std::vector<Stringish> cases = {
        Stringish{std::string("ff0000")},      Stringish{std::string("#")},
        Stringish{std::string("0x")},          Stringish{std::string("#-1")},
        Stringish{std::string("#gg0000")},     Stringish{std::string("#100000000")},
        Stringish{std::string("+")},           Stringish{std::string("-")},
        Stringish{std::string("-5")},          Stringish{std::string("4294967296")},
        Stringish{std::string("#ff 00")},      Stringish{std::int64_t{-1}},
        Stringish{1.5},                        Stringish{4294967296.0},
        Stringish{-1.0},                       Stringish{std::uint64_t{4294967296}},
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
    // Blankness follows Unicode white space, so a line separator and a wide space count as well as
    // plain spaces.
    EXPECT_EQ(nonblank_text(Stringish{std::string("   ")}), std::nullopt);
    EXPECT_EQ(nonblank_text(Stringish{std::string("\u2028\u3000")}), std::nullopt);
    EXPECT_EQ(nonblank_text(Stringish{std::string("")}), std::nullopt);
    // Trimming serves only to decide whether the text is blank; the result keeps its outer spaces.
    EXPECT_EQ(nonblank_text(Stringish{std::string(" word ")}), " word ");
    EXPECT_EQ(nonblank_text(Stringish{std::uint64_t{42}}), "42");
    EXPECT_EQ(nonblank_text(Stringish{true}), "true");
    EXPECT_EQ(nonblank_text(Stringish{1.5}), "1.5");
    // A zero-width space is not white space.
    EXPECT_EQ(nonblank_text(Stringish{std::string("\u200b")}), "\u200b");
}

}  // namespace
