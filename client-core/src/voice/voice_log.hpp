#pragma once

// The logger every source of the voice session writes to.

#include "oru/base/log.hpp"

namespace oru::client_core {

inline auto voice_log() { return base::logger("client_core::voice"); }

}  // namespace oru::client_core
