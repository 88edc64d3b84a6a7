#pragma once

#include <string_view>

namespace oru::json {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view bytes) noexcept;

}  // namespace oru::json
