#pragma once

// A voice channel's statistics as the service reports them: how long the room has
// been live and, per connected member, the numbers it last received.

#include <cstdint>
#include <optional>
#include <vector>

#include "oru/model/enums.hpp"
#include "oru/model/ids.hpp"

namespace oru::model {

struct VoiceStatsNumbers {
    std::optional<std::uint32_t> rtt_ms;
    float loss_in_pct = 0;
    float loss_out_pct = 0;
    std::uint32_t jitter_ms = 0;
    VoiceHealth health = VoiceHealth::good;

    friend bool operator==(const VoiceStatsNumbers&, const VoiceStatsNumbers&) = default;
};

struct MemberVoiceStats {
    Snowflake user_id;
    VoiceDevice device = VoiceDevice::desktop;
    std::optional<Snowflake> connection_id;
    StatsFreshness status = StatsFreshness::live;
    std::optional<std::uint64_t> age_ms;
    std::optional<VoiceStatsNumbers> stats;

    friend bool operator==(const MemberVoiceStats&, const MemberVoiceStats&) = default;
};

struct VoiceRoomStats {
    std::vector<MemberVoiceStats> members;
    std::uint64_t live_secs = 0;

    friend bool operator==(const VoiceRoomStats&, const VoiceRoomStats&) = default;
};

}  // namespace oru::model
