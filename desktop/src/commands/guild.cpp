// A guild's bots, members, bans, roles, guild profiles and tags; the user's away flag
// and plan entitlements.

#include "rows.hpp"

#include "oru/base/whitespace.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/codec/account/settings.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/common/limits.hpp"
#include "oru/codec/guild/bots.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/moderation/bans.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace m = model;

Prepared bot_name(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(name, command_arg_string(arg(call, "name")));
    // Sent even when nothing is left: the service judges the name.
    req.body = json::to_text(m::CreateBotRequest{std::string(base::trim_whitespace(name))});
    return {};
}

Prepared ban_reason(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(reason, command_arg_optional_string(arg(call, "reason")));
    m::ReasonRequest body;
    // A missing reason and one of white space only give the same body, with no reason set. The ban
    // itself is sent either way.
    if (reason) {
        auto trimmed = base::trim_whitespace(*reason);
        if (!trimmed.empty()) body.reason = std::string(trimmed);
    }
    req.body = json::to_text(body);
    return {};
}

Prepared role_assigned(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(assigned, command_arg_bool(arg(call, "assigned")));
    // Overrides the method in the set_member_role row. With assigned false, the same address is
    // sent as DELETE, which takes the role away.
    req.method = assigned ? "PUT" : "DELETE";
    return {};
}

// Completes the address of clear_guild_profile: no part gives .../profile, which stands for the
// whole, and "nick" gives .../nick. Without this step the address would be the one that
// kick_member sends with DELETE, so the row must not lose it.
Prepared profile_part(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(part, command_arg_optional_string(arg(call, "part")));
    if (!part) {
        req.path += "/profile";
        return {};
    }
    for (std::string_view known : {"nick", "avatar", "banner", "tag"})
        if (*part == known) {
            req.path += '/';
            // Appends the matching constant and not the caller's text, so nothing but these four
            // words can enter the address. The comparison is exact: "Nick" is refused.
            req.path += known;
            return {};
        }
    return std::unexpected(reject(m::ClientError::protocol("part: nick, avatar, banner or tag")));
}

Prepared nick(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(text, command_arg_optional_string(arg(call, "nick")));
    // Always the key: null takes the nickname away.
    std::string value = "null";
    if (text) {
        // The writer appends to the string it is given, so the initial null has to go first. An
        // empty nickname is sent as an empty JSON string, which is not the same as null.
        value.clear();
        json::Writer w(value);
        w.string(*text);
    }
    req.body = one_member("nick", value);
    return {};
}

Prepared worn_tag(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(guild, command_arg_optional_id(arg(call, "guildId")));
    m::UpdateMeRequest body;
    // Without a guild the field is sent as cleared, which takes the worn tag off. Leaving the
    // patch untouched would not express that wish.
    body.tag_guild_id = guild ? m::Patch<m::Snowflake>::set(*guild) : m::Patch<m::Snowflake>::cleared();
    req.body = json::to_text(body);
    return {};
}

// Kept in the client (and announced when they changed) while the session lasts.
[[nodiscard]] std::expected<std::string, m::ClientError> stored_entitlements(const RowReply& reply) {
    auto record = read_reply<m::MyEntitlements>(reply.body);
    if (!record) return std::unexpected(std::move(record.error()));
    // The generation ties the record to the session that asked. The caller gets the record as read
    // from this reply, not as read back from the client.
    reply.client->set_entitlements(reply.generation, *record);
    return json::to_text(*record);
}

// The method and address in a row are starting values: role_assigned replaces the method and
// profile_part extends the address. Rows with neither a reply reader nor a prepare function, such
// as kick_member, are described fully by their address.
constexpr Row guild_row_entries[] = {
    // Bots.
    {"list_bots", "GET", "/v1/guilds/{guildId}/bots", echo<m::GuildBots>},
    {"create_bot", "POST", "/v1/guilds/{guildId}/bots", echo<m::BotToken>, bot_name},
    {"reset_bot_token", "POST", "/v1/guilds/{guildId}/bots/{botId}/token", echo<m::BotToken>},
    {"delete_bot", "DELETE", "/v1/guilds/{guildId}/bots/{botId}"},
    // Members and bans.
    {"nudge_member", "POST", "/v1/guilds/{guildId}/members/{userId}/nudge"},
    {"list_bans", "GET", "/v1/guilds/{guildId}/bans", echo<std::vector<m::GuildBan>>},
    {"unban_member", "DELETE", "/v1/guilds/{guildId}/bans/{userId}"},
    {"ban_member", "PUT", "/v1/guilds/{guildId}/bans/{userId}", nullptr, ban_reason},
    {"kick_member", "DELETE", "/v1/guilds/{guildId}/members/{userId}"},
    {"set_member_role", "PUT", "/v1/guilds/{guildId}/members/{userId}/roles/{roleId}", echo<m::Member>, role_assigned},
    // Roles.
    {"create_role", "POST", "/v1/guilds/{guildId}/roles", echo<m::Role>,
     record_body<m::CreateRoleRequest, request_key>},
    {"update_role", "PATCH", "/v1/guilds/{guildId}/roles/{roleId}", echo<m::Role>,
     record_body<m::UpdateRoleRequest, request_key>},
    {"delete_role", "DELETE", "/v1/guilds/{guildId}/roles/{roleId}"},
    {"reorder_roles", "PATCH", "/v1/guilds/{guildId}/roles", nullptr,
     record_body<std::vector<m::RolePositionUpdate>, positions_key>},
    // Guild profiles and tags.
    {"clear_guild_profile", "DELETE", "/v1/guilds/{guildId}/members/{userId}", echo<m::Member>, profile_part},
    {"set_guild_nick", "PATCH", "/v1/guilds/{guildId}/members/@me", echo<m::Member>, nick},
    {"wear_tag", "PATCH", "/v1/users/@me", echo<m::User>, worn_tag},
    {"clear_guild_tag", "DELETE", "/v1/guilds/{guildId}/tag", echo<m::Guild>},
    {"set_guild_tag", "PUT", "/v1/guilds/{guildId}/tag", echo<m::Guild>, record_body<m::GuildTag, tag_key>},
    {"set_member_tag", "PUT", "/v1/guilds/{guildId}/members/@me/tag", echo<m::Member>,
     record_body<m::GuildTag, tag_key>},
    // Entitlements.
    {"refresh_entitlements", "GET", "/v1/users/@me/entitlements", stored_entitlements},
};

// Makes no request: it gives what the client holds, or null when it holds nothing.
// refresh_entitlements is the command that fetches and stores a new record.
boost::asio::awaitable<CommandResult> get_entitlements(const CommandContext& ctx, const InvokeMessage&) {
    auto stored = ctx.client->entitlements();
    co_return stored ? json::to_text(*stored) : std::string("null");
}

boost::asio::awaitable<CommandResult> set_away(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(away, command_arg_bool(arg(call, "away")));
    // Passes the flag to the client and answers null at once; no result of the change is reported
    // to the caller.
    ctx.client->set_away_flag(away);
    co_return std::string("null");
}

// These two work on the client directly and do not fit the pattern of one request and one reply
// that the rows describe.
constexpr Entry guild_entries[] = {
    {"get_entitlements", get_entitlements},
    {"set_away", set_away},
};

}  // namespace

std::span<const Row> guild_rows() { return guild_row_entries; }
std::span<const Entry> guild_commands() { return guild_entries; }

}  // namespace oru::desktop::commands
