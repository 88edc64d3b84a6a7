/*
 * Lets codec tests state wire input and expected results as readable hex text: one path turns the
 * text into bytes, decodes them as a chosen record and encodes that again, another keeps just the
 * decode error.
 */
#pragma once

#include "oru/room/proto/codec.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace oru::room::proto::test {

// "0a 02 61 62" (blanks ignored) as bytes.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        // A negative value means no digit is pending: "6a" first stores 6, then pushes 6 * 16 + 10
        // = 106.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // A leftover digit marks the test as failed but does not stop it; the whole bytes read so far
    // are still returned.
    EXPECT_LT(high, 0) << "odd number of hex digits in " << text;
    return out;
}

inline std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Decodes and re-encodes: the canonical bytes of what was read, or the error's text.
template <class R>
std::string reencode(std::string_view input_hex) {
    const Bytes in = hex(input_hex);
    const auto decoded = decode<R>(in);
    if (!decoded) return decoded.error().text();
    // The "= " prefix tells a successful round trip from an error text.
    return "= " + to_hex(encode(*decoded));
}

template <class R>
std::string decode_error(const Bytes& in) {
    const auto decoded = decode<R>(in);
    return decoded ? std::string("(decoded)") : decoded.error().text();
}

}  // namespace oru::room::proto::test
