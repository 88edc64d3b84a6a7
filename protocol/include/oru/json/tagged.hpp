#pragma once

// Internally tagged values: one key of an object (the tag) names the variant and the
// variant's own keys stand beside it, in any order. The object is taken apart into
// the variant's index and the remaining pairs, buffered in document order; the
// variant then reads its record from those pairs.

#include "oru/json/content.hpp"
#include "oru/json/enum.hpp"

namespace oru::json {

struct TagSpec {
    std::string_view tag_key;
    std::string_view expected;  // "internally tagged enum Component"
    NameTable names;
};

struct Tagged {
    std::size_t variant = 0;
    Content rest;  // a map of the other pairs
};

// Errors: not an object ("invalid type: ..., expected internally tagged enum X"); a
// second tag ("duplicate field `tag`"); a tag that is not a string ("variant
// identifier"); an unknown name without a catch-all; no tag ("missing field `tag`").
[[nodiscard]] Result<Tagged> split_tagged(JsonReader& r, const TagSpec& form);
[[nodiscard]] Result<Tagged> split_tagged(Value&& v, const TagSpec& form);
[[nodiscard]] Result<Tagged> split_tagged(Content&& c, const TagSpec& form);

}  // namespace oru::json
