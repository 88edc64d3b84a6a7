#pragma once

// UTF-8 decoding that never fails: an invalid sequence becomes one U+FFFD per
// maximal subpart, the practice the Unicode standard recommends (and browsers
// follow), so "\xE0\x80" gives two replacement characters and a truncated
// four-byte sequence gives one.

#include <cstddef>
#include <string>
#include <string_view>

namespace oru::base {

inline constexpr char32_t replacement_character = U'\uFFFD';

// What starts at one offset: a scalar value and its length in bytes, or, when
// `valid` is false, a maximal invalid subpart (`scalar` is U+FFFD).
struct Utf8Unit {
    char32_t scalar;
    std::size_t length;
    bool valid;
};

// Decodes the unit at `offset`; `offset` must be below text.size().
Utf8Unit decode_utf8_at(std::string_view text, std::size_t offset);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every invalid subpart replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `scalar`; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

// The longest start (or end) of `text` of at most `max_bytes` bytes that does not
// cut a character in two: a limit in bytes applied to text kept as UTF-8.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
[[nodiscard]] std::string_view utf8_suffix(std::string_view text, std::size_t max_bytes);

// Counts as the lossy form reads: every invalid subpart is one U+FFFD.
[[nodiscard]] std::size_t count_scalars(std::string_view text);
[[nodiscard]] std::size_t utf16_length(std::string_view text);

}  // namespace oru::base
