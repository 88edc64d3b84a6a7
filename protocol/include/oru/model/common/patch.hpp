#pragma once

// A property of an edit request that is left unchanged (the key is left out),
// cleared (written as null) or set to a value.

#include "oru/base/patch.hpp"

namespace oru::model {

using base::Patch;

}  // namespace oru::model
