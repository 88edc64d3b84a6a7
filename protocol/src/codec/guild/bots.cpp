// Record tables of bots. Every element of the array form is mandatory, the optional
// ones included.

#include "oru/codec/guild/bots.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::Bot> {
    using R = m::Bot;
    static constexpr std::string_view name = "Bot";
    // No field has a default or a skip rule, so all four keys are written for every bot.
    static constexpr auto fields = json::fields(field("user", &R::user), field("guildId", &R::guild_id),
                                                field("creatorId", &R::creator_id), field("createdAt", &R::created_at));
};

template <>
struct json::RecordTable<m::GuildBots> {
    using R = m::GuildBots;
    static constexpr std::string_view name = "GuildBots";
    // The limit travels with the list, so a reader can compare the number of bots with maxBots
    // without another request.
    static constexpr auto fields = json::fields(field("bots", &R::bots), field("maxBots", &R::max_bots));
};

template <>
struct json::RecordTable<m::BotToken> {
    using R = m::BotToken;
    static constexpr std::string_view name = "BotToken";
    // The token uses SecretText in place of the plain text codec. Dropping it would change how the
    // token is handled wherever this record's codec is used.
    static constexpr auto fields =
        json::fields(field("bot", &R::bot), field("token", &R::token).with<oru::codec::SecretText>());
};

// Each line relies on the table of the same type above it.
ORU_JSON_DEFINE_RECORD(oru::model::Bot)
ORU_JSON_DEFINE_RECORD(oru::model::GuildBots)
ORU_JSON_DEFINE_RECORD(oru::model::BotToken)
