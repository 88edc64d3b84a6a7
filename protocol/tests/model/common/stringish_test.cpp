/*
 * Checks the text form of a value that may hold a string, a bool, an integer or a floating-point
 * number. A table fixes exact texts, and a second test parses difficult doubles back to show that
 * no precision is lost.
 */
#include "oru/model/common/stringish.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace {

using namespace oru::model;

struct Case {
    Stringish value;
    const char* text;
};

class StringishText : public ::testing::TestWithParam<Case> {};

TEST_P(StringishText, Converts) { EXPECT_EQ(stringish_to_string(GetParam().value), GetParam().text); }

// The integer cases are the two ends of the 64-bit ranges, which would be rounded if they passed
// through a double. The smallest one is written as a subtraction because 9223372036854775808 does
// not fit a signed literal. Whole doubles lose their fraction, so 2.0 gives "2".
INSTANTIATE_TEST_SUITE_P(Cases, StringishText,
                         ::testing::Values(Case{std::string("héllo"), "héllo"}, Case{std::string(""), ""},
                                           Case{true, "true"}, Case{false, "false"},
                                           Case{std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
                                           Case{std::int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
                                           Case{std::int64_t{0}, "0"}, Case{2.0, "2"}, Case{42.0, "42"},
                                           Case{2.5, "2.5"}, Case{-0.125, "-0.125"}, Case{0.1, "0.1"},
                                           Case{1e21, "1000000000000000000000"}, Case{1e-7, "0.0000001"},
                                           Case{123456789.125, "123456789.125"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StringishText, FloatsReadBackExactly) {
    // These include the smallest subnormal and the largest finite double, which needs 309 digits
    // when written without an exponent. The comparison below is exact on purpose; a tolerance
    // would hide a lost last digit.
    for (const double d : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308}) {
        const std::string text = stringish_to_string(d);
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    }
}

}  // namespace
