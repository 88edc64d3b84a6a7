/*
 * Builds the texts of JSON errors and formats floating-point numbers. The describe functions word
 * what was found, and invalid_type and invalid_value join such a phrase to what was expected,
 * while the other builders make a message of their own. JsonError::text adds the position when
 * there is one. format_float settles NaN, infinities and zero first and leaves the remaining
 * numbers to layout_shortest, which chooses between plain and exponent notation.
 */
#include "oru/json/error.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace oru::json {

std::string JsonError::text() const {
    // The reader counts lines from 1, so 0 marks an error without a position.
    if (line == 0) return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_integer(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_float(double value) { return "floating point `" + format_float(value) + "`"; }

// Escapes quotes, backslashes and control bytes, so the text cannot break up the message. Bytes
// from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    // The opening `string "` takes 8 bytes and the closing quote one; escapes may still make the
    // string grow.
    out.reserve(text.size() + 10);
    static constexpr char hex[] = "0123456789abcdef";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xf];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// names must hold count entries and is not read when count is 0. Two names are joined by "or";
// three or more become a list after "one of".
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
    std::string out = "unknown variant `";
    out += name;
    out += "`, ";
    if (count == 0) {
        out += "there are no variants";
        return out;
    }
    out += "expected ";
    if (count == 1) {
        out += '`';
        out += names[0];
        out += '`';
    } else if (count == 2) {
        out += '`';
        out += names[0];
        out += "` or `";
        out += names[1];
        out += '`';
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            out += '`';
            out += names[i];
            out += '`';
        }
    }
    return out;
}

std::string struct_length_text(std::string_view struct_text, std::size_t fields) {
    std::string out(struct_text);
    out += " with ";
    out += std::to_string(fields);
    // Only 1 takes the singular, so 0 gives "0 elements".
    out += fields == 1 ? " element" : " elements";
    return out;
}

std::string untagged_mismatch(std::string_view enum_name) {
    return "data did not match any variant of untagged enum " + std::string(enum_name);
}

namespace {

// Lays out the shortest digits of a finite, non-zero number: plain notation while the
// decimal exponent stays within [-lower, upper), exponent notation outside.
template <class F>
std::string layout_shortest(F value, int upper, int lower) {
    // The shortest scientific form of a float or double fits in 64 bytes with room left, so res.ec
    // is not tested.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci[0] == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    // A finite number in scientific form has an exponent, so the 'e' is found. NaN and infinity
    // have none and must be filtered out by the caller.
    const auto e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    // std::from_chars takes a minus but not a plus, so a plus is stepped over first.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    // k is the number of zeros to add after the digits. 1500 has digits 15, kk 4 and k 2; 0.015
    // has digits 15, kk -1 and k -3.
    const int k = kk - length;
    std::string out = negative ? "-" : "";
    if (k >= 0 && kk <= upper) {
        // A whole number: 1500 becomes 1500.0, and the added fraction marks it as floating point.
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= upper) {
        // The point falls among the digits: 12.5 has digits 125 and kk 2.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -lower && kk <= 0) {
        // -kk zeros follow the point: 0.015 has kk -1 and so gets one.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // A single digit gets no point, so a double of 1e16, with kk 17, prints as `1e16`.
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

template <class F>
std::string format_any(F value, int upper, int lower) {
    // NaN is the one value that differs from itself.
    if (value != value) return "NaN";
    if (value == std::numeric_limits<F>::infinity()) return "inf";
    if (value == -std::numeric_limits<F>::infinity()) return "-inf";
    // Negative zero compares equal to zero, so only signbit can keep its sign.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    return layout_shortest(value, upper, lower);
}

}  // namespace

// For a double, 1e-5 has kk -4 and prints as 0.00001, while 1e-6 has kk -5 and prints as `1e-6`. A
// float still prints 1e-6 in plain form, but turns to exponents from 1e13 up.
std::string format_float(double value) { return format_any(value, 16, 5); }
std::string format_float(float value) { return format_any(value, 13, 6); }

}  // namespace oru::json
