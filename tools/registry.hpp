#pragma once

// Every type the codec reads, by the name the model gives it: a document read as the
// type from one of the three sources and written back as compact JSON by the type's
// front-end writer (its default writer where it has no other). Used by the oru-json
// tool; adding a type is one line in registry.cpp.

#include "oru/json/error.hpp"

#include <span>
#include <string>
#include <string_view>

namespace oru::codec {

enum class Source { text, value, content };

struct TypeEntry {
    std::string_view name;
    json::Result<std::string> (*read_and_write)(std::string_view document, Source from);
};

std::span<const TypeEntry> registered_types();
const TypeEntry* find_type(std::string_view name);

}  // namespace oru::codec
