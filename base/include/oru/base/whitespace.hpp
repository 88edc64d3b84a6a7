#pragma once

// The Unicode White_Space property (25 code points) and trimming by it.

#include <string_view>

namespace oru::base {

[[nodiscard]] bool is_unicode_whitespace(char32_t c);

// Trims UTF-8 text at both ends, at the start or at the end. Invalid bytes are
// not white space and stop the trimming.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);
[[nodiscard]] std::string_view trim_whitespace_start(std::string_view text);
[[nodiscard]] std::string_view trim_whitespace_end(std::string_view text);

}  // namespace oru::base
