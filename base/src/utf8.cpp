/*
 * Decodes, checks, repairs, cuts and measures UTF-8 text. The decoder returns one unit at a time,
 * with its scalar, its length in bytes and whether it was well formed; the lossy copy and both
 * counters walk the text through it. The validity check repeats its rules in a faster form, so a
 * change to the accepted ranges must be made in both. The cutting functions look only at
 * continuation bits and return views into the caller's text.
 */
#include "oru/base/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace oru::base {

namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

// The offset must be below the size, since the lead byte is read unchecked. The returned length is
// at least 1 even for bad input, which is what moves the callers' loops forward.
Utf8Unit decode_utf8_at(std::string_view text, std::size_t offset) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    const std::size_t available = text.size() - offset;
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};

    // The well-formed sequences: the lead byte decides the length and the range
    // allowed for the second byte (which excludes over-long forms, surrogates and
    // values past U+10FFFF); later bytes are plain continuation bytes.
    std::size_t length;
    unsigned char second_low = 0x80, second_high = 0xBF;
    char32_t scalar;
    // 0xC0 and 0xC1 are left out because they could only start over-long forms.
    if (in(lead, 0xC2, 0xDF)) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (in(lead, 0xE0, 0xEF)) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {replacement_character, 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (i >= available) return {replacement_character, i, false};
        const unsigned char next = byte(i);
        const bool fits = i == 1 ? in(next, second_low, second_high) : in(next, 0x80, 0xBF);
        // The length covers just the bytes that fitted, so the offending one is decoded afresh: E2
        // 82 41 gives one replacement of length 2, then the letter A.
        if (!fits) return {replacement_character, i, false};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        scalar = (scalar << 6) | (next & 0x3F);
    }
    return {scalar, length, true};
}

// Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    for (std::size_t i = 0; i < size;) {
        // Runs of ASCII sixteen or eight bytes at a time: the JSON reader checks every
        // string with non-ASCII bytes here.
#if defined(__SSE2__)
        if (size - i >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            // Bit k is the top bit of byte k, so zero means sixteen ASCII bytes. Otherwise the
            // lowest set bit is the index of the first non-ASCII byte; the count below needs a
            // nonzero value, which the branch ensures.
            const auto high = static_cast<unsigned>(_mm_movemask_epi8(block));
            if (high == 0) {
                i += 16;
                continue;
            }
            i += static_cast<std::size_t>(__builtin_ctz(high));  // to the first byte of a sequence
        }
#endif
        if (size - i >= 8) {
            std::uint64_t word;
            // Copied because the position may be unaligned. The mask tests the top bit of every
            // byte, so byte order does not matter.
            std::memcpy(&word, data + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        // One sequence, checked as decode_utf8_at judges it without computing its
        // scalar: the lead byte decides the length and the second byte's range.
        const unsigned char lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char second_low = 0x80, second_high = 0xBF;
        if (in(lead, 0xC2, 0xDF)) {
            length = 2;
        } else if (in(lead, 0xE0, 0xEF)) {
            length = 3;
            if (lead == 0xE0) second_low = 0xA0;
            if (lead == 0xED) second_high = 0x9F;
        } else if (in(lead, 0xF0, 0xF4)) {
            length = 4;
            if (lead == 0xF0) second_low = 0x90;
            if (lead == 0xF4) second_high = 0x8F;
        } else {
            return false;
        }
        // The length is tested first, which keeps the reads inside the text; a sequence cut off by
        // the end is invalid.
        if (size - i < length || !in(data[i + 1], second_low, second_high)) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Surrogates and values past U+10FFFF are replaced, so the appended bytes are well formed. U+1F600
// takes the last branch and becomes F0 9F 98 80.
void append_utf8(std::string& out, char32_t scalar) {
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = replacement_character;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// Copies valid runs whole and puts one replacement for each ill-formed unit. For a, FF, b, the bad
// byte at 1 flushes the a, and the run then restarts at 2.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t clean_from = 0;  // start of the valid run not yet copied
    for (std::size_t i = 0; i < bytes.size();) {
        const auto unit = decode_utf8_at(bytes, i);
        if (!unit.valid) {
            out.append(bytes.substr(clean_from, i - clean_from));
            append_utf8(out, replacement_character);
            clean_from = i + unit.length;
        }
        i += unit.length;
    }
    // When the text ended in a bad unit, the start equals the size, for which substr gives an
    // empty view.
    out.append(bytes.substr(clean_from));
    return out;
}

namespace {
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Points at the first byte left out. If that is a continuation byte, the cut would split a
    // character, so it moves back to the lead: 61 E2 82 AC cut to 3 bytes keeps only 61.
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation(text[end])) --end;
    return text.substr(0, end);
}

std::string_view utf8_suffix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Moves forward past the rest of a split character, so the result may be shorter than asked:
    // the last 2 bytes of E2 82 AC 61 give only 61.
    std::size_t start = text.size() - max_bytes;
    while (start < text.size() && is_continuation(text[start])) ++start;
    return text.substr(start);
}

// An ill-formed unit counts as one, matching the single replacement utf8_lossy writes for it.
std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_utf8_at(text, i).length;
    return count;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = decode_utf8_at(text, i);
        // Scalars from 0x10000 up need a surrogate pair in UTF-16, so the letter a followed by
        // U+1F600 measures 3 units from 5 bytes.
        units += unit.scalar >= 0x10000 ? 2 : 1;
        i += unit.length;
    }
    return units;
}

}  // namespace oru::base
