#pragma once

// The enumerations of the wire model. Each value's index is the position of its wire
// name; a catch-all, where there is one, takes every name outside the list.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "oru/wire/common.hpp"

namespace oru::model {}  // namespace oru::model

// Enumerations of the front end's command arguments and settings records.

namespace oru::model {}  // namespace oru::model
