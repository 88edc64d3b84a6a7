#pragma once

// The logger every source of the gateway connection writes to, made once.

#include "oru/base/log.hpp"

namespace oru::client_core::gateway {

inline auto gateway_log() {
    static auto logger = base::logger("client_core::gateway");
    return logger;
}

}  // namespace oru::client_core::gateway
