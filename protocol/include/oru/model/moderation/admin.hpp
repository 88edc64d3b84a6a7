/*
 * Plain value types that carry counts, times and nested records, with no behavior beyond
 * member-by-member equality. A user record holds its sessions and last action by value, so a copy
 * shares nothing with its source. Optional members start empty, which keeps an absent value apart
 * from a zero or an empty text.
 */
#pragma once

// The operators' administrator view: the service overview, user accounts with their
// sessions and last action, and guilds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/account/user.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/guild/guild.hpp"

namespace oru::model {

struct AdminOverview {
    // These counts share one type, so reordering them would silently change what a positional
    // initializer sets.
    std::uint64_t users = 0;
    std::uint64_t online_users = 0;
    std::uint64_t guilds = 0;
    std::uint64_t review_guilds = 0;
    std::uint64_t messages = 0;
    std::uint64_t files = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t database_bytes = 0;

    friend bool operator==(const AdminOverview&, const AdminOverview&) = default;
};

struct AdminSession {
    std::uint64_t created_at = 0;
    std::uint64_t last_used_at = 0;
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;
    std::optional<std::string> user_agent;

    friend bool operator==(const AdminSession&, const AdminSession&) = default;
};

struct AdminAction {
    std::uint64_t at = 0;
    std::string action;
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;

    friend bool operator==(const AdminAction&, const AdminAction&) = default;
};

struct AdminUser {
    User user;
    std::optional<std::string> email;
    std::uint64_t created_at = 0;
    std::optional<std::uint64_t> last_seen_at;
    PresenceStatus status = PresenceStatus::offline;
    std::uint32_t guilds_owned = 0;
    std::uint32_t guilds_joined = 0;
    std::uint64_t upload_bytes = 0;
    // Equality is order-sensitive here: the same two sessions listed the other way round make the
    // users unequal.
    std::vector<AdminSession> sessions;
    std::optional<AdminAction> last_action;

    friend bool operator==(const AdminUser&, const AdminUser&) = default;
};

struct AdminGuild {
    Guild guild;
    std::string owner_username;
    std::uint32_t members = 0;
    std::uint64_t messages = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t created_at = 0;
    bool review = false;

    // The defaulted comparison is deleted if a member type, such as Guild, loses its own equality.
    friend bool operator==(const AdminGuild&, const AdminGuild&) = default;
};

}  // namespace oru::model
