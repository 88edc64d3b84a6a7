/*
 * Checks UTF-8 decoding, repair, counting, encoding and cutting, mostly from tables of bytes and
 * expected results. Bad input is never an error for the caller: it reads as U+FFFD, and the
 * repair, the scalar count and the UTF-16 length must agree on how many of those there are. The
 * cutting tests at the end hold byte limits to character boundaries.
 */
#include "oru/base/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace oru::base;

// U+FFFD in UTF-8: three bytes, but one scalar and one UTF-16 unit in the counts below.
const std::string fffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
    // Both counts are for the repaired text, so each replacement adds one to either. They differ
    // past U+FFFF, where a scalar takes two UTF-16 units: the row with a two-, a three- and a
    // four-byte character has 3 scalars and 1 + 1 + 2 = 4 units.
    std::size_t scalars;
    std::size_t utf16;
};

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
    // A run of bytes that could still have become a character is replaced as one: F0 9F 98 lacks
    // only its last byte, so it gives one U+FFFD. In E0 80 AF the 80 may not follow E0, which
    // needs A0 to BF there, so each byte stands alone and gives three.
    const LossyCase cases[] = {
        {"ascii", "abc", "abc", 3, 3},
        {"empty", "", "", 0, 0},
        {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, 4},
        {"edges of the ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 6, 8},
        {"lone continuation", "\x80", fffd, 1, 1},
        {"two continuations", "\x80\xBF", repeat(fffd, 2), 2, 2},
        {"over-long slash, two bytes", "\xC0\xAF", repeat(fffd, 2), 2, 2},
        {"over-long slash, three bytes", "\xE0\x80\xAF", repeat(fffd, 3), 3, 3},
        {"over-long, four bytes", "\xF0\x80\x80\xAF", repeat(fffd, 4), 4, 4},
        {"C1 lead", "\xC1\xBF", repeat(fffd, 2), 2, 2},
        {"high surrogate", "\xED\xA0\x80", repeat(fffd, 3), 3, 3},
        {"low surrogate", "\xED\xBF\xBF", repeat(fffd, 3), 3, 3},
        {"surrogate pair encoded", "\xED\xA0\xBD\xED\xB8\x80", repeat(fffd, 6), 6, 6},
        {"past U+10FFFF", "\xF4\x90\x80\x80", repeat(fffd, 4), 4, 4},
        {"F5 and FF leads", "\xF5\xFF", repeat(fffd, 2), 2, 2},
        {"truncated four bytes at the end", "\xF0\x9F\x98", fffd, 1, 1},
        {"truncated four bytes then ascii",
         "\xF0\x9F\x98"
         "A",
         fffd + "A", 2, 2},
        {"truncated three bytes then a whole one", "\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC", 2, 2},
        {"lead then ascii", "\xC3(", fffd + "(", 2, 2},
        // The worked example in the Unicode standard's chapter on conformance.
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d", 10, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.name;
        // Validity needs no column of its own: input is valid exactly when the repair leaves it
        // unchanged.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
        EXPECT_EQ(count_scalars(c.input), c.scalars) << c.name;
        EXPECT_EQ(utf16_length(c.input), c.utf16) << c.name;
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input))) << c.name;
    }
}

TEST(Utf8Decode, ReportsScalarAndLength) {
    // Offsets: `a` at 0, the two-byte character at 1, the four-byte one at 3, and the broken E0 80
    // at 7.
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xE0\x80";
    EXPECT_EQ(decode_utf8_at(text, 0).scalar, U'a');
    auto e = decode_utf8_at(text, 1);
    EXPECT_EQ(e.scalar, U'\u00E9');
    EXPECT_EQ(e.length, 2u);
    EXPECT_TRUE(e.valid);
    auto emoji = decode_utf8_at(text, 3);
    EXPECT_EQ(emoji.scalar, U'\U0001F600');
    EXPECT_EQ(emoji.length, 4u);
    // 80 cannot follow E0, so only the E0 is consumed and the length is 1; the 80 is left for the
    // next decode.
    auto bad = decode_utf8_at(text, 7);
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.scalar, replacement_character);
    EXPECT_EQ(bad.length, 1u);
}

TEST(Utf8Append, EncodesScalarsAndReplacesNonScalars) {
    struct Case {
        char32_t scalar;
        std::string expected;
    };
    // The rows sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000.
    // Surrogates and values above 10FFFF are not scalars and come out as U+FFFD.
    const Case cases[] = {
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, fffd},
        {0xDFFF, fffd},
        {0x110000, fffd},
    };
    for (const auto& c : cases) {
        std::string out;
        append_utf8(out, c.scalar);
        // The cast prints the code point as a number; a char stream does not accept char32_t.
        EXPECT_EQ(out, c.expected) << std::hex << static_cast<unsigned>(c.scalar);
    }
}

}  // namespace

namespace {

// Byte limits never cut a character: the cut moves back (or, for an end, forward)
// to the nearest character boundary.
TEST(Utf8Cut, StopsOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::string prefix;
        std::string suffix;
    };
    const std::string s_cedilla = "\xC5\x9F";     // 2 bytes
    const std::string euro = "\xE2\x82\xAC";      // 3 bytes
    const std::string grin = "\xF0\x9F\x98\x80";  // 4 bytes
    // With `a`, a two-byte character and `b` (4 bytes) and a limit of 2, the prefix would end
    // inside the character and moves back to "a", while the suffix would start inside it and moves
    // forward to "b". The result may be shorter than the limit, even empty, but never longer.
    const Case cases[] = {
        {"short text is whole", "abc", 5, "abc", "abc"},
        {"exact fit", "ab" + s_cedilla, 4, "ab" + s_cedilla, "ab" + s_cedilla},
        {"inside a two-byte character", "a" + s_cedilla + "b", 2, "a", "b"},
        {"inside a three-byte character", euro + euro, 4, euro, euro},
        {"inside a four-byte character", "x" + grin + "y", 3, "x", "y"},
        {"on a boundary", grin + grin, 4, grin, grin},
        {"nothing fits", grin, 3, "", ""},
        {"zero bytes", "abc", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix);
        EXPECT_EQ(utf8_suffix(c.text, c.max), c.suffix);
        EXPECT_TRUE(is_valid_utf8(utf8_prefix(c.text, c.max)));
        EXPECT_TRUE(is_valid_utf8(utf8_suffix(c.text, c.max)));
    }
}

}  // namespace
