#pragma once

// Whether and how an event notifies the user, by the user's notification settings.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oru/model/account/notification_settings.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

// Where an event happened, as the settings decision sees it.
struct GuildChannelScope {
    std::optional<Snowflake> category_id;
    Snowflake guild_id;
    Snowflake channel_id;
    std::size_t member_count = 0;  // the members the store holds for the guild
};
struct DirectScope {
    Snowflake channel_id;
};
struct NoScope {};
using NotificationScope = std::variant<GuildChannelScope, DirectScope, NoScope>;

// A guild whose settings choose no level notifies of everything up to this many
// stored members, and only of mentions above.
inline constexpr std::size_t large_guild_members = 100;

// The kind a notification takes, or none. `kinds` lists the candidate kinds in order
// of preference; `now` is Unix milliseconds.
[[nodiscard]] std::optional<NotificationKind> notification_kind_for(const NotificationSettings& settings,
                                                                    bool phone_form,
                                                                    std::span<const NotificationKind> kinds,
                                                                    const NotificationScope& scope, bool do_not_disturb,
                                                                    std::uint64_t now);

// The reaction grouping record: per (signed-in user, message) the reacting users not
// yet announced and the end of the open window.
struct RecentReactionEntry {
    std::vector<Snowflake> users;
    std::uint64_t window_end = 0;  // Unix milliseconds
};
using RecentNotificationKey = std::pair<Snowflake, Snowflake>;
using RecentNotifications = std::map<RecentNotificationKey, RecentReactionEntry>;

inline constexpr std::size_t recent_notifications_limit = 50000;

// Show (with the number of other users who reacted silently) or suppress.
struct ReactionGrouping {
    bool show = false;
    std::size_t others = 0;

    friend bool operator==(const ReactionGrouping&, const ReactionGrouping&) = default;
};

[[nodiscard]] ReactionGrouping group_reaction_notification(RecentNotifications& recent,
                                                           const RecentNotificationKey& key, Snowflake reactor,
                                                           std::uint64_t now, std::uint64_t window_ms);

// The index of a supported interface language by a tag's primary subtag (before "-"
// or "_"): 0 tr, 1 en, 2 de, 3 fr, 4 es; 255 when not supported.
[[nodiscard]] std::uint8_t supported_locale_index(std::string_view tag);

}  // namespace oru::model
