/*
 * Compares float formatting with exact text in two styles: a general one that may use an exponent
 * and a plain one that writes out the zeros instead. Both rest on the fewest digits that still
 * identify the value in its own type, which shortest_decimal exposes as sign, digits and exponent.
 * Tables hold the finite cases, with separate float tables because a float needs fewer digits than
 * the same value widened to double.
 */
#include "oru/base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace oru::base;

// One value with its text in both styles; 1e21 is "1e21" in `general` and a 1 with 21 zeros in
// `plain`.
struct DoubleCase {
    double value;
    std::string general;
    std::string plain;
};

TEST(FloatText, DoublesInTheShortestForm) {
    // The digit 5 of 5e-324 stands in decimal place 324, hence 323 zeros before it.
    const std::string smallest_subnormal = "0." + std::string(323, '0') + "5";
    const DoubleCase cases[] = {
        {0.1, "0.1", "0.1"},
        {1.0, "1", "1"},
        {2.5, "2.5", "2.5"},
        {100.0, "100", "100"},
        {-0.0, "-0", "-0"},
        {0.0, "0", "0"},
        {1e21, "1e21", "1000000000000000000000"},
        {1e16, "1e16", "10000000000000000"},
        {5e-324, "5e-324", smallest_subnormal},
        {1e-7, "1e-7", "0.0000001"},
        {1.5e-7, "1.5e-7", "0.00000015"},
        {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
        {123456789012345680.0, "123456789012345680", "123456789012345680"},
        {-1234.5, "-1234.5", "-1234.5"},
        {1e23, "1e23", "1" + std::string(23, '0')},
        {1.7976931348623157e308, "1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.value), c.general) << c.general;
        EXPECT_EQ(format_float_plain(c.value), c.plain) << c.general;
        const auto text = format_float_plain(c.value);
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        // Proves that the plain text loses nothing. Zero and minus zero compare equal, so the sign
        // of -0 is checked by the text comparison alone.
        EXPECT_EQ(back, c.value) << "reads back: " << c.general;
    }
}

TEST(FloatText, FloatsUseTheirOwnShortestDigits) {
    struct Case {
        float value;
        std::string general;
        std::string plain;
    };
    // Widened to double, 0.1f would need many more digits to be exact; as a float, "0.1" already
    // identifies it. The literals keep their `f` so that the float overload is chosen.
    const Case cases[] = {
        {0.1f, "0.1", "0.1"},
        {0.3f, "0.3", "0.3"},
        {0.6f, "0.6", "0.6"},
        {1.0f, "1", "1"},
        {16777216.0f, "16777216", "16777216"},
        {3.4028235e38f, "3.4028235e38", "340282350000000000000000000000000000000"},
        {1e-45f, "1e-45", "0." + std::string(44, '0') + "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.value), c.general) << c.general;
        EXPECT_EQ(format_float_plain(c.value), c.plain) << c.general;
    }
}

TEST(FloatText, NonFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(format_float(nan), "NaN");
    // The sign of a NaN is dropped, while that of an infinity is kept.
    EXPECT_EQ(format_float(-nan), "NaN");
    EXPECT_EQ(format_float(inf), "inf");
    EXPECT_EQ(format_float(-inf), "-inf");
    EXPECT_EQ(format_float_plain(static_cast<float>(-inf)), "-inf");
    EXPECT_EQ(format_float_plain(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

TEST(FloatText, ShortestDecimalDigitsAndExponent) {
    struct Case {
        double value;
        // The exponent belongs to the first digit: 123.45 is 1.2345 * 10^2, so digits "12345" and
        // exponent 2. Trailing zeros are left out, and zero is the digit "0" with exponent 0 and
        // its own sign.
        ShortestDecimal expected;
    };
    const Case cases[] = {
        {0.1, {false, "1", -1}},      {123.45, {false, "12345", 2}}, {1.0, {false, "1", 0}}, {1e21, {false, "1", 21}},
        {5e-324, {false, "5", -324}}, {0.0, {false, "0", 0}},        {-0.0, {true, "0", 0}}, {-2.5, {true, "25", 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.value), c.expected) << c.value;
    // Floats are checked outside the table, whose `double` field would widen them and change the
    // digits.
    EXPECT_EQ(shortest_decimal(0.1f), (ShortestDecimal{false, "1", -1}));
    EXPECT_EQ(shortest_decimal(30.0f), (ShortestDecimal{false, "3", 1}));
}

}  // namespace
