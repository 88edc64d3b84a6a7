#pragma once

// The state the front end loads: the whole client snapshot and the records it and the
// client events carry (connection, voice status, voice notices, volumes, join-request
// updates).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oru/model/account/user.hpp"
#include "oru/wire/shell.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/limits.hpp"
#include "oru/model/guild/guild.hpp"

namespace oru::model {

// The signed-in user and the base address of the service the session belongs to.
struct SessionInfo {
    User user;
    std::string server_url;

    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// The gateway connection with the last heartbeat round trip.
struct ConnectionStatus {
    GatewayConnectionState state = GatewayConnectionState::offline;
    std::optional<std::uint32_t> ping_ms;

    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// The client's own voice connection; no guild and channel when not in voice.
struct VoiceStatus {
    VoiceConnectionState state = VoiceConnectionState::idle;
    std::optional<Snowflake> guild_id;
    std::optional<Snowflake> channel_id;
    bool self_mute = false;
    bool self_deaf = false;
    bool server_mute = false;
    bool server_deaf = false;

    friend bool operator==(const VoiceStatus&, const VoiceStatus&) = default;
};

// One-off notices about the user's voice connection, tagged by "kind".
struct VoiceNoticeOtherDevice {
    friend bool operator==(VoiceNoticeOtherDevice, VoiceNoticeOtherDevice) = default;
};
struct VoiceNoticeMoved {
    Snowflake guild_id;
    Snowflake channel_id;
    Snowflake by;
    friend bool operator==(const VoiceNoticeMoved&, const VoiceNoticeMoved&) = default;
};
struct VoiceNoticeDisconnected {
    Snowflake guild_id;
    Snowflake by;
    friend bool operator==(const VoiceNoticeDisconnected&, const VoiceNoticeDisconnected&) = default;
};
struct VoiceNoticeMovedToOtherDevice {
    VoiceDevice device = VoiceDevice::desktop;
    friend bool operator==(const VoiceNoticeMovedToOtherDevice&, const VoiceNoticeMovedToOtherDevice&) = default;
};
struct VoiceNoticeDirectConsentNeeded {
    Snowflake guild_id;
    Snowflake channel_id;
    friend bool operator==(const VoiceNoticeDirectConsentNeeded&, const VoiceNoticeDirectConsentNeeded&) = default;
};
using VoiceNotice = std::variant<VoiceNoticeOtherDevice, VoiceNoticeMoved, VoiceNoticeDisconnected,
                                 VoiceNoticeMovedToOtherDevice, VoiceNoticeDirectConsentNeeded>;

// The "kind" names of the notices, in variant order.
inline constexpr std::array<std::string_view, 5> voice_notice_kinds = {"otherDevice", "moved", "disconnected",
                                                                       "movedToOtherDevice", "directConsentNeeded"};

// The playback volumes of one user.
struct UserVolumes {
    float voice = 1.0f;
    float stream = 1.0f;

    friend bool operator==(const UserVolumes&, const UserVolumes&) = default;
};

// The state of one of the user's own requests to join a guild.
struct JoinRequestUpdate {
    Snowflake guild_id;
    std::string guild_name;
    JoinRequestStatus status = JoinRequestStatus::unknown;

    friend bool operator==(const JoinRequestUpdate&, const JoinRequestUpdate&) = default;
};

// The whole state of the signed-in client.
struct ClientSnapshot {
    std::optional<SessionInfo> me;  // none when no one is signed in
    std::optional<MyEntitlements> entitlements;
    std::vector<GuildSnapshot> guilds;
    ConnectionStatus connection;
    VoiceStatus voice;
    StatusSetting status = StatusSetting::online;
    std::vector<DmChannel> dms;
    std::vector<Relationship> relationships;
    std::vector<ReadState> read_states;
    std::vector<JoinRequestUpdate> join_request_updates;

    friend bool operator==(const ClientSnapshot&, const ClientSnapshot&) = default;
};

}  // namespace oru::model
