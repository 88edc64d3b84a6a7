#pragma once

// Floating-point numbers as the shortest decimal text that reads back as the same
// value. Not-a-number is written "NaN" and the infinities "inf" and "-inf".

#include <string>

namespace oru::base {

// Plain or exponent form, whichever is shorter (plain on a tie). The exponent is
// written without "+" or leading zeros: 1e21, 5e-324, 1.5e-7. A whole value has no
// fraction: 1.0 gives "1", and negative zero gives "-0".
[[nodiscard]] std::string format_float(double value);
[[nodiscard]] std::string format_float(float value);

// Never an exponent: 1e21 gives "1000000000000000000000", 5e-324 gives "0.",
// 323 zeros and "5"; a whole value has no fraction (2.0 gives "2").
[[nodiscard]] std::string format_float_plain(double value);
[[nodiscard]] std::string format_float_plain(float value);

// The shortest digits of a finite value, for writers that lay them out their own
// way: the value is (negative ? -1 : 1) * d.ddd... * 10^exponent, where the
// digits carry no trailing zero except for zero itself ("0", exponent 0).
struct ShortestDecimal {
    bool negative;
    std::string digits;
    int exponent;

    friend bool operator==(const ShortestDecimal&, const ShortestDecimal&) = default;
};
[[nodiscard]] ShortestDecimal shortest_decimal(double value);
[[nodiscard]] ShortestDecimal shortest_decimal(float value);

}  // namespace oru::base
