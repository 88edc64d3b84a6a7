/*
 * Turns floating-point numbers into the shortest text that reads back as the same value. A finite
 * number is split into sign, digits and a decimal exponent, then laid out plainly or with an
 * exponent; the general form picks the shorter. NaN and infinities get fixed words before any
 * splitting.
 */
#include "oru/base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace oru::base {

namespace {

template <typename F>
bool non_finite(F value, std::string& out) {
    if (std::isnan(value)) {
        out = "NaN";
    } else if (std::isinf(value)) {
        out = value < 0 ? "-inf" : "inf";
    } else {
        return false;
    }
    return true;
}

// 1234.5 prints as "1.2345e+03" and becomes digits "12345", exponent 3: the point belongs after
// the first digit. NaN and infinities give no digits.
template <typename F>
ShortestDecimal decompose(F value) {
    ShortestDecimal decimal{std::signbit(value), {}, 0};
    if (!std::isfinite(value)) return decimal;
    char buffer[64];
    // The sign is recorded apart, so -0.0 keeps its minus.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const auto e = text.find('e');
    for (const char c : text.substr(0, e)) {
        if (c != '.') decimal.digits.push_back(c);
    }
    std::string_view exponent = text.substr(e + 1);
    // `std::from_chars` accepts a leading minus but not a plus.
    if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), decimal.exponent);
    return decimal;
}

// The digits laid out without exponent. Built from the shortest digits rather than
// by std::to_chars' fixed form, which prints large values exactly
// (1e23 as 99999999999999991611392) instead of padding the shortest digits.
std::string lay_out_plain(const ShortestDecimal& d) {
    std::string out = d.negative ? "-" : "";
    const int count = static_cast<int>(d.digits.size());
    // An integer: digits "15" with exponent 3 get two zeros, "1500".
    if (d.exponent >= count - 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exponent - (count - 1)), '0');
    } else if (d.exponent >= 0) {
        // The point falls inside: "12345" with exponent 3 gives "1234.5".
        out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
    } else {
        out += "0.";
        // "15" with exponent -3 gets two zeros after the point, "0.0015".
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += d.digits;
    }
    return out;
}

// Needs at least one digit, so non-finite values must be handled before. The exponent has no plus
// sign or padding: "1.2345e3".
std::string lay_out_exponent(const ShortestDecimal& d) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.front();
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(d.exponent);
    return out;
}

template <typename F>
std::string general(F value) {
    std::string out;
    if (non_finite(value, out)) return out;
    const auto decimal = decompose(value);
    std::string plain = lay_out_plain(decimal);
    std::string exponent = lay_out_exponent(decimal);
    // A tie goes to the plain form: 100 stays "100", while 1000 becomes "1e3".
    return exponent.size() < plain.size() ? exponent : plain;
}

template <typename F>
std::string plain(F value) {
    std::string out;
    if (non_finite(value, out)) return out;
    return lay_out_plain(decompose(value));
}

}  // namespace

std::string format_float(double value) { return general(value); }
// Kept apart from the double overload: 0.1f gives "0.1", but widened first it would give
// "0.10000000149011612".
std::string format_float(float value) { return general(value); }
std::string format_float_plain(double value) { return plain(value); }
std::string format_float_plain(float value) { return plain(value); }
ShortestDecimal shortest_decimal(double value) { return decompose(value); }
ShortestDecimal shortest_decimal(float value) { return decompose(value); }

}  // namespace oru::base
