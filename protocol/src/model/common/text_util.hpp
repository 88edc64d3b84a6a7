#pragma once

// Unicode helpers of the model's input rules, on top of base's UTF-8 and White_Space
// functions: scalar values, trimming and the control-character classes the rules
// refuse.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oru::model::text {

// The scalar values of a UTF-8 text; a malformed sequence counts as U+FFFD, so that
// no input is ever dropped silently.
std::vector<char32_t> scalars(std::string_view text);
std::size_t scalar_count(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space at either end.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

// Below U+0020 or U+007F to U+009F.
inline bool is_c0_or_c1(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A control character of message content: C0 and C1 except tab, line feed and
// carriage return.
inline bool is_content_control(char32_t c) { return is_c0_or_c1(c) && c != U'\t' && c != U'\n' && c != U'\r'; }

bool has_any(std::string_view text, bool (*pred)(char32_t));

void append_utf8(std::string& out, char32_t c);

}  // namespace oru::model::text
