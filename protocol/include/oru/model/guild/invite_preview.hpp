#pragma once

// What an invite code leads to, shown before the user joins.

#include <cstdint>
#include <optional>
#include <string>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

struct InvitePreview {
    std::string code;
    Snowflake guild_id;
    std::string guild_name;
    std::uint64_t member_count = 0;
    std::optional<std::uint64_t> expires_at;  // Unix milliseconds; none: never
    GuildAccess access = GuildAccess::inviteOnly;
    std::optional<std::string> description;
    std::optional<GuildCategory> category;

    friend bool operator==(const InvitePreview&, const InvitePreview&) = default;
};

}  // namespace oru::model
