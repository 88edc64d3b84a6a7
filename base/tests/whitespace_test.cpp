/*
 * Checks which code points count as white space, then that trimming removes exactly those from the
 * start, the end or both. Trimming works on UTF-8 text, so a multi-byte space must go as a whole
 * and malformed bytes must stay.
 */
#include "oru/base/whitespace.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace oru::base;

TEST(UnicodeWhitespace, HoldsExactlyTheTwentyFiveCodePoints) {
    const char32_t members[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    static_assert(std::size(members) == 25);
    for (char32_t c : members) EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);

    int count = 0;
    // Together with the loop above this rules out extras: all 25 listed are accepted, and the
    // whole range yields 25.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_whitespace(c) ? 1 : 0;
    EXPECT_EQ(count, 25);

    // Look-alikes that are not in the set.
    for (char32_t c : {char32_t{0x1C}, char32_t{0x1F}, char32_t{0x180E}, char32_t{0x200B}, char32_t{0x2060},
                       char32_t{0xFEFF}, char32_t{0x08}, char32_t{0x0E}}) {
        EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(TrimWhitespace, TrimsUnicodeWhiteSpaceAtTheEnds) {
    struct Case {
        std::string input, both, start, end;
    };
    // The columns are the input, then trimmed at both ends, at the start only and at the end only.
    // In the last row the C2 is a lead byte without its continuation, so it stops the trimming
    // from the end and the space before it remains there.
    const Case cases[] = {
        {"", "", "", ""},
        {"   ", "", "", ""},
        {"x", "x", "x", "x"},
        {" \t a b \n", "a b", "a b \n", " \t a b"},
        {"\xE3\x80\x80hi\xC2\xA0", "hi", "hi\xC2\xA0", "\xE3\x80\x80hi"},
        {"\xE2\x80\xA8\xE2\x80\xAFx\xC2\x85\xE1\x9A\x80", "x", "x\xC2\x85\xE1\x9A\x80", "\xE2\x80\xA8\xE2\x80\xAFx"},
        // Zero width space and the byte order mark are not white space.
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
         "\xE2\x80\x8Bx\xEF\xBB\xBF"},
        // Invalid bytes stop the trimming and are kept.
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        {" \xC2", "\xC2", "\xC2", " \xC2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_whitespace(c.input), c.both) << c.input;
        EXPECT_EQ(trim_whitespace_start(c.input), c.start) << c.input;
        EXPECT_EQ(trim_whitespace_end(c.input), c.end) << c.input;
    }
}

}  // namespace
