#pragma once

// One entry of a guild's ban list.

#include <cstdint>
#include <optional>
#include <string>

#include "oru/model/account/user.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

struct GuildBan {
    User user;
    std::optional<std::string> reason;
    std::optional<Snowflake> banned_by;
    std::uint64_t created_at = 0;  // Unix milliseconds

    friend bool operator==(const GuildBan&, const GuildBan&) = default;
};

}  // namespace oru::model
