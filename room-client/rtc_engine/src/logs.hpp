#pragma once

// The loggers the engine's sources share: the engine's, its sessions' and their peer
// transports'.

#include "oru/base/log.hpp"

namespace oru::room::rtc_engine {

inline const std::shared_ptr<spdlog::logger>& engine_log() {
    static const auto logger = base::logger("rtc_engine");
    return logger;
}

inline const std::shared_ptr<spdlog::logger>& session_log() {
    static const auto logger = base::logger("rtc_engine::rtc_session");
    return logger;
}

inline const std::shared_ptr<spdlog::logger>& transport_log() {
    static const auto logger = base::logger("rtc_engine::peer_transport");
    return logger;
}

}  // namespace oru::room::rtc_engine
