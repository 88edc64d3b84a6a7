#pragma once

// Voice states and the description of a member's screen share.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

// A member's screen share.
struct StreamInfo {
    StreamMode mode = StreamMode::server;
    bool companion = false;
    bool audio = false;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint64_t> since;  // Unix milliseconds

    friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

// A user's state in a voice channel.
struct VoiceState {
    Snowflake guild_id;
    Snowflake user_id;
    std::optional<Snowflake> channel_id;
    bool self_mute = false;
    bool self_deaf = false;
    bool server_mute = false;
    bool server_deaf = false;
    bool streaming = false;
    std::optional<std::uint64_t> streaming_since;  // Unix milliseconds
    std::vector<Snowflake> watching;
    bool away = false;
    std::optional<Snowflake> moved_by;
    std::optional<Snowflake> connection_id;
    VoiceDevice device = VoiceDevice::desktop;
    bool camera = false;
    std::optional<CameraSource> camera_source;
    std::optional<StreamInfo> stream;

    friend bool operator==(const VoiceState&, const VoiceState&) = default;
};

// The two decimal ids of a media room name "v_{}_{}" (digits only, no leading zero).
struct VoiceRoomIds {
    std::uint64_t first = 0;
    std::uint64_t second = 0;

    friend bool operator==(const VoiceRoomIds&, const VoiceRoomIds&) = default;
};
[[nodiscard]] std::optional<VoiceRoomIds> parse_voice_room_name(std::string_view name);

}  // namespace oru::model
