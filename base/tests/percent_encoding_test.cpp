/*
 * Feeds one table of inputs to three percent-encoders and compares each result with that encoder's
 * own column, so a row shows where their sets of unescaped characters differ.
 */
#include "oru/base/percent_encoding.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace oru::base;

// For "-._~" the path encoder keeps all four characters, the query encoder escapes all four, and
// the form encoder escapes only the tilde.
struct Case {
    std::string input;
    std::string path_segment;
    std::string query_component;
    std::string form;
};

TEST(PercentEncoding, EachEncoderKeepsItsOwnSet) {
    // The row with a zero byte gives its length of 3, since a plain literal would end at that byte
    // and become empty.
    const Case cases[] = {
        {"", "", "", ""},
        {"AZaz09", "AZaz09", "AZaz09", "AZaz09"},
        {"-._~", "-._~", "%2D%2E%5F%7E", "-._%7E"},
        {"*", "%2A", "%2A", "*"},
        {"a b", "a%20b", "a%20b", "a+b"},
        {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
        {"%+&=,:@", "%25%2B%26%3D%2C%3A%40", "%25%2B%26%3D%2C%3A%40", "%25%2B%26%3D%2C%3A%40"},
        {"\xC3\xA7", "%C3%A7", "%C3%A7", "%C3%A7"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80", "%F0%9F%98%80", "%F0%9F%98%80"},
        {"emoji:123", "emoji%3A123", "emoji%3A123", "emoji%3A123"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF", "%00%7F%FF", "%00%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_path_segment(c.input), c.path_segment) << c.input;
        EXPECT_EQ(encode_query_component(c.input), c.query_component) << c.input;
        EXPECT_EQ(form_urlencode(c.input), c.form) << c.input;
    }
}

}  // namespace
