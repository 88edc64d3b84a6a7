#pragma once

// Lenient text and colour values of embeds: text keys take a string, number or bool
// and drop text that is only white space; a colour is a number or a colour text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "oru/model/stringish.hpp"

namespace oru::codec {

// The one message of every refused colour.
inline constexpr std::string_view color_error_text = "color: a number, or \"#rrggbb\"";

// The value as text, or none when that text is empty or only white space. A text that
// says something is kept untrimmed.
[[nodiscard]] std::optional<std::string> nonblank_text(const model::Stringish& value);

// A colour from a text value: an integer 0 to 4294967295; a whole float in that
// range; a text that is, after trimming, "#" and hexadecimal digits, "0x"/"0X" and
// hexadecimal digits, or decimal digits (one leading "+" allowed after the prefix,
// leading zeros allowed). A blank text gives none. Anything else fails with
// color_error_text.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> color_from_stringish(
    const model::Stringish& value);

}  // namespace oru::codec
