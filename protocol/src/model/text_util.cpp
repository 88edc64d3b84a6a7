/*
 * Reads UTF-8 text as Unicode scalars and builds counting, trimming and searching on top of that.
 * The readers step through the bytes with decode_one, which moves the index on by at least one
 * byte, so their loops end on malformed input too. append_utf8 goes the other way and writes one
 * scalar as bytes.
 */
#include "text_util.hpp"

namespace oru::model::text {

namespace {

// Decodes one scalar at `i`, advancing `i`; malformed input gives U+FFFD for one byte.
char32_t decode_one(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // min is the smallest value that needs this many bytes, which exposes overlong forms: 0xC0
    // 0x80 decodes to 0, below 0x80, and gives U+FFFD.
    if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; min = 0x10000; }
    else { ++i; return 0xFFFD; }
    // A sequence cut off by the end costs one byte, and the bytes after it are decoded anew: 0xE2
    // 0x82 at the end counts as two scalars.
    if (i + len > s.size()) { ++i; return 0xFFFD; }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        c = (c << 6) | (b & 0x3F);
    }
    // Surrogates are not scalars, so their three-byte forms are malformed as well.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += len;
    return c;
}

}  // namespace

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    // A scalar takes at least one byte, so the byte length is enough room.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(decode_one(text, i));
    return out;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) decode_one(text, i);
    return n;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Decoding moves a copy of the index, so begin stays in front of the first scalar that is
        // not white space.
        std::size_t next = begin;
        if (!is_white_space(decode_one(text, next))) break;
        begin = next;
    }
    // Walk forward remembering where the last non-space scalar ended.
    std::size_t end = begin;
    // White space inside the text is kept: for " a b " end moves to 2 and then to 4, which gives
    // "a b".
    for (std::size_t i = begin; i < text.size();) {
        const char32_t c = decode_one(text, i);
        if (!is_white_space(c)) end = i;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// Stops at the first match, and is false for empty text.
bool has_any(std::string_view text, bool (*pred)(char32_t)) {
    for (std::size_t i = 0; i < text.size();) {
        if (pred(decode_one(text, i))) return true;
    }
    return false;
}

// Expects a valid scalar, as neither surrogates nor values above 0x10FFFF are checked for. U+20AC
// takes the three-byte branch and becomes 0xE2 0x82 0xAC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace oru::model::text
