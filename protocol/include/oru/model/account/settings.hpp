#pragma once

// Changes to the personal and notification settings, and the account request bodies.
// In every patch a property that is not set keeps its value on the service.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "oru/model/account/preferences.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/patch.hpp"

namespace oru::model {

struct SoundPreferencesPatch {
    std::optional<SoundSet> set;
    // One entry per changed sound: true switches it on, false off. Ordered by the
    // events' declaration order, which is the order they are written in.
    std::map<SoundEvent, bool> events;

    friend bool operator==(const SoundPreferencesPatch&, const SoundPreferencesPatch&) = default;
};

struct PreferencesPatch {
    std::optional<SoundPreferencesPatch> sounds;
    std::optional<StatusColors> status_colors;  // replaces all four colours

    friend bool operator==(const PreferencesPatch&, const PreferencesPatch&) = default;
};

struct NotificationTypesPatch {
    std::optional<bool> message;
    std::optional<bool> mention;
    std::optional<bool> reply;
    std::optional<bool> dm;
    std::optional<bool> friend_request;
    std::optional<bool> nudge;
    std::optional<bool> reaction;

    friend bool operator==(const NotificationTypesPatch&, const NotificationTypesPatch&) = default;
};

struct GlobalNotificationPatch {
    std::optional<bool> desktop;
    std::optional<bool> mobile_push;
    std::optional<NotificationTypesPatch> types;
    std::optional<bool> previews;
    std::optional<bool> sound;
    std::optional<bool> quiet_when_dnd;
    std::optional<bool> quiet_phone_on_desktop;

    friend bool operator==(const GlobalNotificationPatch&, const GlobalNotificationPatch&) = default;
};

// A cleared level or mute goes back to the default (inherit, not muted).
struct ScopeNotificationPatch {
    Patch<NotificationLevel> level;
    Patch<std::uint64_t> mute_until;  // Unix milliseconds

    friend bool operator==(const ScopeNotificationPatch&, const ScopeNotificationPatch&) = default;
};

// An entry of none in a scope map removes that scope's settings.
using ScopePatchMap = std::map<Snowflake, std::optional<ScopeNotificationPatch>>;

struct GuildNotificationPatch {
    Patch<NotificationLevel> level;
    Patch<std::uint64_t> mute_until;  // Unix milliseconds
    std::optional<ScopePatchMap> categories;
    std::optional<ScopePatchMap> channels;

    friend bool operator==(const GuildNotificationPatch&, const GuildNotificationPatch&) = default;
};

struct DmNotificationPatch {
    Patch<std::uint64_t> mute_until;  // Unix milliseconds

    friend bool operator==(const DmNotificationPatch&, const DmNotificationPatch&) = default;
};

struct NotificationSettingsPatch {
    std::optional<GlobalNotificationPatch> global;
    std::optional<std::map<Snowflake, std::optional<GuildNotificationPatch>>> guilds;
    std::optional<std::map<Snowflake, std::optional<DmNotificationPatch>>> dms;

    friend bool operator==(const NotificationSettingsPatch&, const NotificationSettingsPatch&) = default;
};

// The profile edit; display name, bio and the worn tag can be set or cleared.
struct UpdateMeRequest {
    Patch<std::string> display_name;
    Patch<std::string> bio;
    bool clear_avatar = false;
    bool clear_banner = false;
    Patch<Snowflake> tag_guild_id;

    friend bool operator==(const UpdateMeRequest&, const UpdateMeRequest&) = default;
};

// Giving or withdrawing the consent to e-mail transfer.
struct EmailConsentRequest {
    std::optional<bool> email_transfer;

    friend bool operator==(const EmailConsentRequest&, const EmailConsentRequest&) = default;
};

}  // namespace oru::model
