#pragma once

// A patch member (base::Patch) is read from any source as absent (unchanged), null
// (cleared) or a value, and written as nothing, null or the value.

#include "oru/base/patch.hpp"

namespace oru::json {

using base::Patch;

template <class M>
inline constexpr bool is_patch = false;
template <class T>
inline constexpr bool is_patch<Patch<T>> = true;

}  // namespace oru::json
