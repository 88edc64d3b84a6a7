/*
 * Plain value records for the notification choices: one global block, then per guild with its
 * categories and channels nested inside, and direct messages apart. Default-constructed, every
 * global switch is on, levels are inherit and nothing is muted.
 */
#pragma once

// The user's notification settings.

#include <cstdint>
#include <map>
#include <optional>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

// One switch per kind of notification, in NotificationKind order.
struct NotificationTypes {
    bool message = true;
    bool mention = true;
    bool reply = true;
    bool dm = true;
    bool friend_request = true;
    bool nudge = true;
    bool reaction = true;

    [[nodiscard]] bool allows(NotificationKind kind) const;

    friend bool operator==(const NotificationTypes&, const NotificationTypes&) = default;
};

struct GlobalNotificationSettings {
    bool desktop = true;
    bool mobile_push = true;
    NotificationTypes types;
    bool previews = true;
    bool sound = true;
    bool quiet_when_dnd = true;
    bool quiet_phone_on_desktop = true;

    friend bool operator==(const GlobalNotificationSettings&, const GlobalNotificationSettings&) = default;
};

// The settings of one category or channel of a guild. `mute_until` is in Unix
// milliseconds.
struct ScopeNotificationSettings {
    NotificationLevel level = NotificationLevel::inherit;
    // Empty means not muted, which is also what clearing the mute through a patch returns to.
    std::optional<std::uint64_t> mute_until;

    friend bool operator==(const ScopeNotificationSettings&, const ScopeNotificationSettings&) = default;
};

struct GuildNotificationSettings {
    // With no level chosen, the guild's size decides: 100 stored members still notify of
    // everything, 101 only of mentions.
    NotificationLevel level = NotificationLevel::inherit;
    std::optional<std::uint64_t> mute_until;
    std::map<Snowflake, ScopeNotificationSettings> categories;
    std::map<Snowflake, ScopeNotificationSettings> channels;

    friend bool operator==(const GuildNotificationSettings&, const GuildNotificationSettings&) = default;
};

struct DmNotificationSettings {
    std::optional<std::uint64_t> mute_until;

    friend bool operator==(const DmNotificationSettings&, const DmNotificationSettings&) = default;
};

struct NotificationSettings {
    GlobalNotificationSettings global;
    std::map<Snowflake, GuildNotificationSettings> guilds;
    std::map<Snowflake, DmNotificationSettings> dms;

    // Compares the maps entry by entry, so a guild or dm entry holding only defaults differs from
    // an absent one. Look up with find, since operator[] would insert such an entry and break
    // equality.
    friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
};

}  // namespace oru::model
