#pragma once

// The public guild directory and requests to join a guild.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/account/user.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

// A guild's card in the directory, with the reading user's standing towards it.
struct DiscoveryGuild {
    Snowflake id;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> banner;
    std::optional<std::string> description;
    std::optional<GuildCategory> category;
    std::optional<Locale> locale;
    GuildAccess access = GuildAccess::unknown;
    std::uint64_t member_count = 0;
    std::uint64_t online_count = 0;
    std::uint64_t created_at = 0;                 // Unix milliseconds
    bool member = false;                          // the reading user already belongs to the guild
    bool requested = false;                       // the reading user's request to join is pending
    std::optional<std::uint64_t> rejected_until;  // Unix milliseconds

    friend bool operator==(const DiscoveryGuild&, const DiscoveryGuild&) = default;
};

struct DiscoveryPage {
    std::vector<DiscoveryGuild> guilds;
    std::optional<std::string> next_cursor;  // opaque; none on the last page

    friend bool operator==(const DiscoveryPage&, const DiscoveryPage&) = default;
};

// The user's own request to join a guild.
struct JoinRequest {
    Snowflake guild_id;
    JoinRequestStatus status = JoinRequestStatus::unknown;
    std::optional<std::string> message;
    std::uint64_t created_at = 0;  // Unix milliseconds

    friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

// A request to join as the guild's moderators see it.
struct GuildJoinRequest {
    Snowflake id;
    Snowflake user_id;
    User user;
    std::optional<std::string> message;
    std::uint64_t created_at = 0;       // Unix milliseconds
    std::uint64_t user_created_at = 0;  // Unix milliseconds
    std::uint32_t mutual_guilds = 0;

    friend bool operator==(const GuildJoinRequest&, const GuildJoinRequest&) = default;
};

// The body of asking to join a guild.
struct RequestJoinRequest {
    std::optional<std::string> message;

    friend bool operator==(const RequestJoinRequest&, const RequestJoinRequest&) = default;
};

// A search of the public guild directory.
struct DiscoveryQuery {
    std::optional<std::string> q;
    std::optional<GuildCategory> category;
    std::optional<Locale> locale;
    std::optional<DiscoverySort> sort;
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;

    friend bool operator==(const DiscoveryQuery&, const DiscoveryQuery&) = default;
};

}  // namespace oru::model
