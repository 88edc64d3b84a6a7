#pragma once

// Names of files and media paths.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oru/wire/common.hpp"

namespace oru::model {

// "avatars" 0, "banners" 1, "icons" 2, "guild-banners" 3, "member-avatars" 4,
// "member-banners" 5; any other segment names no kind.
[[nodiscard]] std::optional<MediaKind> media_kind_from_name(std::string_view segment);

// Exactly 16 characters of 0-9 and a-f.
[[nodiscard]] bool is_lower_hex16(std::string_view text);

// A file name made safe to save: invisible and zero-width characters are dropped;
// control characters and : * ? " < > | become "_"; everything else, slashes
// included, is kept.
[[nodiscard]] std::string sanitize_file_name(std::string_view name);

}  // namespace oru::model
