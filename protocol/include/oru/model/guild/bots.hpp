#pragma once

// A guild's bots: user accounts run by members, each driven by a token.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/account/user.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

struct Bot {
    User user;
    Snowflake guild_id;
    std::optional<Snowflake> creator_id;
    std::uint64_t created_at = 0;  // Unix milliseconds

    friend bool operator==(const Bot&, const Bot&) = default;
};

struct GuildBots {
    std::vector<Bot> bots;
    // How many bots the guild may hold; none when the service states no limit.
    std::optional<std::uint64_t> max_bots;

    friend bool operator==(const GuildBots&, const GuildBots&) = default;
};

// A bot with a freshly issued token. The token is a secret: never logged.
struct BotToken {
    Bot bot;
    std::string token;

    friend bool operator==(const BotToken&, const BotToken&) = default;
};

}  // namespace oru::model
