#pragma once

// Percent-encoders for URLs and headers. Each writes every byte of the UTF-8 text
// outside its kept set as "%" and two upper-case hexadecimal digits.

#include <string>
#include <string_view>

namespace oru::base {

// One URL path segment (or a header value): keeps the RFC 3986 unreserved
// characters, the ASCII letters and digits and "-", ".", "_", "~".
[[nodiscard]] std::string encode_path_segment(std::string_view text);

// A query value: keeps only ASCII letters and digits.
[[nodiscard]] std::string encode_query_component(std::string_view text);

// The application/x-www-form-urlencoded byte serializer: a space becomes "+";
// keeps ASCII letters and digits and "*", "-", ".", "_".
[[nodiscard]] std::string form_urlencode(std::string_view text);

}  // namespace oru::base
