#pragma once

// Small request bodies the client sends to the service and no other record shares.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

// {"username"}: adding a friend.
struct UsernameBody {
    std::string username;
    friend bool operator==(const UsernameBody&, const UsernameBody&) = default;
};

// Opening a direct conversation.
struct OpenDmBody {
    std::vector<Snowflake> recipient_ids;
    std::optional<std::string> name;
    friend bool operator==(const OpenDmBody&, const OpenDmBody&) = default;
};

// {"name"}: renaming an emoji.
struct NameBody {
    std::string name;
    friend bool operator==(const NameBody&, const NameBody&) = default;
};

// {"password"}: deleting a guild or the account.
struct PasswordBody {
    std::string password;
    friend bool operator==(const PasswordBody&, const PasswordBody&) = default;
};

// Changing the user name.
struct UsernamePasswordBody {
    std::string username;
    std::string password;
    friend bool operator==(const UsernamePasswordBody&, const UsernamePasswordBody&) = default;
};

// Handing a guild to another member.
struct TransferBody {
    Snowflake user_id;
    std::string password;
    friend bool operator==(const TransferBody&, const TransferBody&) = default;
};

struct TranslateRequest {
    std::string lang;
    // Set to translate a voice message's attachment instead of the text.
    std::optional<Snowflake> attachment_id;
    friend bool operator==(const TranslateRequest&, const TranslateRequest&) = default;
};

// Only the fields being changed are set.
struct TranslationSettingsPatch {
    std::optional<std::vector<std::string>> languages;
    std::optional<bool> auto_translate;
    friend bool operator==(const TranslationSettingsPatch&, const TranslationSettingsPatch&) = default;
};

struct TranslationConsent {
    std::string version;
    friend bool operator==(const TranslationConsent&, const TranslationConsent&) = default;
};

struct SetPlanRequest {
    PlanId plan = PlanId::free;
    friend bool operator==(const SetPlanRequest&, const SetPlanRequest&) = default;
};

struct VoiceJoinRequest {
    bool self_mute = false;
    bool self_deaf = false;
    // Replace the account's voice session on another device.
    bool replace_other_device = false;
    bool direct = false;
    friend bool operator==(const VoiceJoinRequest&, const VoiceJoinRequest&) = default;
};

struct VoiceMoveRequest {
    Snowflake channel_id;
    std::optional<Snowflake> connection_id;
    friend bool operator==(const VoiceMoveRequest&, const VoiceMoveRequest&) = default;
};

// Only the settings being set or cleared are present.
struct VoiceModerationRequest {
    std::optional<bool> server_mute;
    std::optional<bool> server_deaf;
    friend bool operator==(const VoiceModerationRequest&, const VoiceModerationRequest&) = default;
};

// The own voice state's update: only the keys that are set are sent.
struct VoiceStatePatch {
    std::optional<bool> self_mute;
    std::optional<bool> self_deaf;
    std::optional<std::vector<Snowflake>> watching;
    std::optional<bool> away;
    std::optional<Snowflake> connection_id;
    friend bool operator==(const VoiceStatePatch&, const VoiceStatePatch&) = default;
};

struct P2pShareRequest {
    bool audio = false;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool replace = false;
    std::optional<Snowflake> connection_id;
    friend bool operator==(const P2pShareRequest&, const P2pShareRequest&) = default;
};

struct P2pWatchRequest {
    Snowflake user_id;
    friend bool operator==(const P2pWatchRequest&, const P2pWatchRequest&) = default;
};

}  // namespace oru::model
