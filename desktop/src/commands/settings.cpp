// The user's profile and a guild's settings, channels, direct conversations, invites,
// the administrator's views, friends and blocks.

#include "rows.hpp"

#include "oru/base/percent_encoding.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/client_core/config.hpp"
#include "oru/codec/account/settings.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/invite_preview.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/moderation/admin.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace asio = boost::asio;
namespace cc = client_core;
namespace m = model;

// Spaces around the name are dropped, as login does with its username, so a pasted name matches.
Prepared friend_name(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(username, command_arg_string(arg(call, "username")));
    req.body = json::to_text(m::UsernameBody{std::string(base::trim_whitespace(username))});
    return {};
}

// The recipients are checked as ids before anything is sent. The name is optional and goes into
// the body as absent when the page gives none.
Prepared dm_body(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(recipients, command_arg_recipient_ids(arg(call, "recipientIds")));
    ORU_ROW_ARG(name, command_arg_optional_string(arg(call, "name")));
    req.body = json::to_text(m::OpenDmBody{std::move(recipients), std::move(name)});
    return {};
}

// An absent flag and a false one send the same request, with no query at all; only true adds
// "?includeReview=true".
Prepared review_query(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(include, command_arg_optional_bool(arg(call, "includeReview")));
    if (include.value_or(false)) add_query(req.path, "includeReview", "true");
    return {};
}

// The plan is read as one of the enum's wire names, so an unknown name is refused here and not by
// the service.
Prepared plan_body(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(plan, command_arg_wire_enum<m::PlanId>(arg(call, "plan")));
    req.body = json::to_text(m::SetPlanRequest{plan});
    return {};
}

// An invite code as one path segment: trimmed for a look or a join, as given for a
// deletion (which also encodes "-", ".", "_" and "~").
template <bool Trim>
Prepared invite_code(const InvokeMessage& call, RowRequest& req) {
    // Both rows using this hook have a path ending in "/", and the code is appended as the last
    // segment. Encoding keeps a "/" or "?" within a code from changing the path. The code "a-b" is
    // sent as "/v1/invites/a-b" for a join and as "/v1/invites/a%2Db" for a deletion.
    ORU_ROW_ARG(code, command_arg_string(arg(call, "code")));
    if (Trim) {
        req.path += base::encode_path_segment(base::trim_whitespace(code));
    } else {
        req.path += base::encode_query_component(code);
    }
    return {};
}

// Without options the body is still sent, written from a default CreateInviteRequest, so the
// service receives a JSON record either way.
Prepared invite_options(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(options, command_arg_optional_record<m::CreateInviteRequest>(arg(call, "options")));
    req.body = json::to_text(options.value_or(m::CreateInviteRequest{}));
    return {};
}

// The guild joined enters the client's state while the session lasts.
[[nodiscard]] std::expected<std::string, m::ClientError> joined_guild(const RowReply& reply) {
    // Used for creating a guild as well as for joining one. If the body does not read, the
    // client's state is left untouched, and since both rows are POSTs run_row reports that the
    // change was made but its reply was unreadable.
    auto snapshot = read_reply<m::GuildSnapshot>(reply.body);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // The generation ties the snapshot to the session that asked, and tags_asked_at keeps it from
    // undoing tag changes the gateway brought while the request was under way.
    reply.client->apply_guild_snapshot(reply.generation, *snapshot, reply.tags_asked_at);
    return json::to_text(*snapshot);
}

Prepared guild_name(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(name, command_arg_string(arg(call, "name")));
    req.body = json::to_text(m::NameBody{std::string(base::trim_whitespace(name))});
    return {};
}

// Fields run name, method, path, answer, prepare. A row that has a hook but drops the reply must
// therefore write nullptr in the answer's place, as reorder_channels does; one with neither, such
// as leave_dm, stops after the path and answers null. The text in braces must equal the argument
// key the page sends, since run_row looks the id up by it.
constexpr Row settings_row_entries[] = {
    {"create_guild", "POST", "/v1/guilds", joined_guild, guild_name},
    // Profile and guild settings.
    {"update_me", "PATCH", "/v1/users/@me", echo<m::User>, record_body<m::UpdateMeRequest, request_key>},
    {"update_guild", "PATCH", "/v1/guilds/{guildId}", echo<m::Guild>, record_body<m::UpdateGuildRequest, request_key>},
    // Direct conversations.
    {"open_dm", "POST", "/v1/users/@me/dms", echo<m::DmChannel>, dm_body},
    {"leave_dm", "DELETE", "/v1/users/@me/dms/{channelId}"},
    // Channels.
    {"create_channel", "POST", "/v1/guilds/{guildId}/channels", echo<m::Channel>,
     record_body<m::CreateChannelRequest, request_key>},
    {"delete_channel", "DELETE", "/v1/channels/{channelId}"},
    {"reorder_channels", "PATCH", "/v1/guilds/{guildId}/channels", nullptr,
     record_body<std::vector<m::ChannelPositionUpdate>, positions_key>},
    {"update_channel", "PATCH", "/v1/channels/{channelId}", echo<m::Channel>,
     record_body<m::UpdateChannelRequest, request_key>},
    // Invites (the preview, which may go to another server, is written out below).
    {"join_invite", "POST", "/v1/invites/", joined_guild, invite_code<true>},
    {"delete_invite", "DELETE", "/v1/invites/", nullptr, invite_code<false>},
    {"list_invites", "GET", "/v1/guilds/{guildId}/invites", echo<std::vector<m::Invite>>},
    {"create_invite", "POST", "/v1/guilds/{guildId}/invites", echo<m::Invite>, invite_options},
    // The administrator's views.
    {"admin_overview", "GET", "/v1/admin/overview", echo<m::AdminOverview>},
    {"admin_users", "GET", "/v1/admin/users", echo<std::vector<m::AdminUser>>},
    {"admin_guilds", "GET", "/v1/admin/guilds", echo<std::vector<m::AdminGuild>>, review_query},
    {"admin_set_plan", "PATCH", "/v1/admin/guilds/{guildId}", echo<m::AdminGuild>, plan_body},
    // Friends and blocks.
    {"add_friend", "POST", "/v1/users/@me/relationships", echo<m::Relationship>, friend_name},
    {"accept_friend", "PUT", "/v1/users/@me/relationships/{userId}", echo<m::Relationship>},
    {"remove_friend", "DELETE", "/v1/users/@me/relationships/{userId}"},
    {"block_user", "PUT", "/v1/users/@me/blocks/{userId}", echo<m::Relationship>},
    {"unblock_user", "DELETE", "/v1/users/@me/blocks/{userId}"},
};

// Sent without a token, to the server named or to the session's own.
asio::awaitable<CommandResult> preview_invite(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(code, command_arg_string(arg(call, "code")));
    ORU_TRY_ARG(server_url, command_arg_optional_string(arg(call, "serverUrl")));
    std::string server;
    // A server named by the page needs no session, so an invite can be previewed before signing
    // in. Without one the session's server is used, and having no session is then an error.
    if (server_url) {
        auto parsed = cc::parse_server_url(*server_url);
        if (!parsed) co_return std::unexpected(reject(parsed.error()));
        server = std::move(*parsed);
    } else {
        auto handle = ctx.client->session_rest_handle();
        if (!handle) co_return std::unexpected(reject(handle.error()));
        // Only the address is taken from the session's handle; its token stays behind.
        server = handle->base_url;
    }
    // Built without a token for both cases, so the session's token does not reach a server that
    // merely appeared in an invite.
    cc::RestHandle anonymous{0, std::move(server), std::nullopt, ctx.client->http_client()};
    // The code is trimmed and encoded as for a join, so the preview and the join ask about the
    // same invite.
    auto reply = co_await cc::rest_request(
        anonymous, "GET", "/v1/invites/" + base::encode_path_segment(base::trim_whitespace(code)), std::nullopt);
    if (!reply) co_return std::unexpected(reject(reply.error()));
    auto preview = read_reply<m::InvitePreview>(*reply);
    if (!preview) co_return std::unexpected(reject(preview.error()));
    co_return json::to_text(*preview);
}

// Kept out of the row table because run_row always sends through the session's handle, which fits
// neither another server nor a request without a token.
constexpr Entry settings_entries[] = {
    {"preview_invite", preview_invite},
};

}  // namespace

// Rows and handwritten commands are handed out separately: rows are data for run_row, while
// entries carry a function of their own.
std::span<const Row> settings_rows() { return settings_row_entries; }
std::span<const Entry> settings_commands() { return settings_entries; }

}  // namespace oru::desktop::commands
