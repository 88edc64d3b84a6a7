#pragma once

// One sample of voice connection numbers, passed on to the front end as the
// "voiceStats" event.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

// The user's own outgoing screen share.
struct ShareOutStats {
    float fps = 0;
    float encoded_fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float kbps = 0;
    float target_kbps = 0;
    // The encoder's quality-limitation reason: "none", "cpu", "bandwidth" or "other".
    std::string limitation;
    std::string encoder;
    std::uint32_t huge_frames = 0;
    std::uint32_t nacks = 0;
    std::uint32_t plis = 0;
    std::uint32_t layers = 0;
    std::optional<std::uint32_t> direct_viewers;

    friend bool operator==(const ShareOutStats&, const ShareOutStats&) = default;
};

// One incoming screen share. The sharer's identity is known only for the entries of
// the list of incoming shares; the watched share alone carries none.
struct StreamInStats {
    std::optional<std::string> user_id;
    float fps = 0;
    std::uint32_t dropped = 0;
    std::uint32_t freezes = 0;
    float freeze_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float kbps = 0;
    float loss_pct = 0;
    float jitter_ms = 0;
    float buffer_ms = 0;
    // The name the statistics know the stream by; never written out.
    std::string stream_key;

    friend bool operator==(const StreamInStats&, const StreamInStats&) = default;
};

// One peer link of a direct call.
struct DirectPairStats {
    std::string peer;
    std::optional<float> rtt_ms;
    float loss_in_pct = 0;
    float loss_out_pct = 0;
    float jitter_ms = 0;
    float out_kbps = 0;

    friend bool operator==(const DirectPairStats&, const DirectPairStats&) = default;
};

struct DirectLinkStats {
    std::vector<DirectPairStats> pairs;
    std::uint32_t total = 0;

    friend bool operator==(const DirectLinkStats&, const DirectLinkStats&) = default;
};

struct VoiceStatsSample {
    std::optional<float> rtt_ms;
    float loss_in_pct = 0;
    float loss_out_pct = 0;
    float in_kbps = 0;
    float out_kbps = 0;
    float jitter_ms = 0;
    float jitter_buffer_ms = 0;
    std::optional<float> estimated_latency_ms;
    std::optional<ShareOutStats> share_out;
    std::optional<StreamInStats> stream_in;
    std::vector<StreamInStats> streams_in;
    std::optional<DirectLinkStats> direct;

    friend bool operator==(const VoiceStatsSample&, const VoiceStatsSample&) = default;
};

}  // namespace oru::model

// A voice channel's statistics as the service reports them: how long the room has
// been live and, per connected member, the numbers it last received.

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
