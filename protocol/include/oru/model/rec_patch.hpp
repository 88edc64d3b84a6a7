#pragma once

// A property of an edit request that can be left unchanged, cleared or set:
// no value (unchanged, the key is left out), an empty inner value (cleared, written
// as null), or a value.

#include <optional>

namespace oru::model {

template <class T>
using PatchField = std::optional<std::optional<T>>;

// The cleared state, for readability at call sites: `request.topic = cleared<std::string>();`
template <class T>
[[nodiscard]] constexpr PatchField<T> cleared() {
    return PatchField<T>(std::in_place, std::nullopt);
}

}  // namespace oru::model
