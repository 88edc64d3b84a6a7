#pragma once

// The logger every source of the direct call writes to.

#include "oru/base/log.hpp"

namespace oru::client_core {

inline auto direct_voice_log() { return base::logger("client_core::direct_voice"); }

}  // namespace oru::client_core
