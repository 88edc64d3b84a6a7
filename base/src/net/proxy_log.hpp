#pragma once

// The log the proxy and the root-certificate loading write to, whichever connection asks.

#include "oru/base/log.hpp"

namespace oru::net::detail {

inline const auto& proxy_log() {
    static auto logger = base::logger("net::native::proxy");
    return logger;
}

}  // namespace oru::net::detail
