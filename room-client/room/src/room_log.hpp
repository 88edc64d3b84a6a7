#pragma once

// The logger the room's sources share.

#include "oru/base/log.hpp"

namespace oru::room::room {

inline const std::shared_ptr<spdlog::logger>& room_log() {
    static const auto logger = base::logger("room");
    return logger;
}

}  // namespace oru::room::room
