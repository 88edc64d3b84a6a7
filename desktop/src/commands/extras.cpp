// A guild's extras: webhooks and their messages, custom emoji, GIF search, linked ids,
// the audit log, the public directory with joining and join requests, and how a guild
// admits people.

#include "rows.hpp"

#include <fmt/format.h>

#include "oru/base/percent_encoding.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/client_core/store.hpp"
#include "oru/codec/account/linked_ids.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/discovery.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/guild/webhook.hpp"
#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/moderation/audit_log.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/message/embeds.hpp"

namespace oru::desktop::commands {

namespace {

namespace cc = client_core;
namespace m = model;
namespace asio = boost::asio;

// Trimmed of white space at both ends; none when nothing is left.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    // "  cat " gives "cat", while "   " gives none, the same as a missing argument. Callers rely
    // on this to treat blank text as not given.
    if (!text) return std::nullopt;
    auto t = base::trim_whitespace(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Gives a local refusal the same form as a validation error from the service, naming the field at
// fault. No request is sent, because the prepare function returns it as its error.
Rejection refuse(std::string field, std::string message) {
    return reject(m::ClientError::from_api(m::field_validation_error(std::move(field), std::move(message))));
}

// ---- Webhooks

Prepared webhook_name(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(name, command_arg_string(arg(call, "name")));
    // Sent even when nothing is left: the service judges the name.
    req.body = one_member("name", json_string(base::trim_whitespace(name)));
    return {};
}

Prepared webhook_message(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(request, command_arg_record<m::ExecuteWebhookRequest>(arg(call, request_key)));
    // Embeds are checked here before anything is sent, and a failure is reported in the form of a
    // service error. The body is written only after the check has passed.
    if (auto checked = m::server_core::validate_embeds(request.embeds); !checked)
        return std::unexpected(reject(m::ClientError::from_api(checked.error())));
    req.body = json::to_text(request);
    return {};
}

Prepared webhook_message_edit(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(request, command_arg_record<m::EditWebhookMessageRequest>(arg(call, request_key)));
    // An edit may leave the embeds out, and then there is nothing to check. An empty list that is
    // given still goes through the check.
    if (request.embeds)
        if (auto checked = m::server_core::validate_embeds(*request.embeds); !checked)
            return std::unexpected(reject(m::ClientError::from_api(checked.error())));
    req.body = json::to_text(request);
    return {};
}

// A header that yields no text and one that is not a valid id both give none, so the callers
// report the two cases with one error naming the header.
std::optional<m::Snowflake> header_id(const RawBody* body, std::string_view name) {
    auto text = usable_header(body, name);
    return text ? m::parse_snowflake(*text) : std::nullopt;
}

// The raw body as an image with its type, or none when it holds no bytes.
std::optional<cc::ProfileImage> raw_image(const RawBody* raw) {
    // No raw payload and a payload of zero bytes are treated alike. set_webhook_avatar passes the
    // resulting none on, while create_emoji refuses it.
    if (!raw || raw->bytes.empty()) return std::nullopt;
    auto type = usable_header(raw, "x-content-type");
    // The image is sent on with a generic binary type when the header gives none; the bytes are
    // not inspected here to find one.
    return cc::ProfileImage{type ? std::string(*type) : std::string("application/octet-stream"), raw->take_bytes()};
}

asio::awaitable<CommandResult> set_webhook_avatar(const CommandContext& ctx, const InvokeMessage& call) {
    // The payload is a variant: get_if gives null when the call did not carry raw bytes. The id
    // then cannot be read, and the command ends with the protocol error below.
    const auto* raw = std::get_if<RawBody>(&call.payload);
    auto id = header_id(raw, "x-webhook-id");
    if (!id) co_return std::unexpected(reject(m::ClientError::protocol("webhook avatar: x-webhook-id")));
    // An empty image is not an error here. The request is still made with none in its place, so
    // the command can be called without a picture.
    auto image = raw_image(raw);
    // The session is asked for only after the arguments have been read, so a malformed call gets
    // its argument error even when there is no session.
    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    auto op = cc::send_image_request(std::move(*handle), fmt::format("/v1/webhooks/{}/avatar", id->value),
                                     std::move(image), ctx.client->config().image_upload_timeout);
    auto body = co_await std::move(op);
    co_return reply_as<m::Webhook>(body);
}

// ---- Custom emoji

asio::awaitable<CommandResult> create_emoji(const CommandContext& ctx, const InvokeMessage& call) {
    const auto* raw = std::get_if<RawBody>(&call.payload);
    // Errors in how the call was put together are protocol errors, unlike the field errors made by
    // refuse. The text names the missing piece, for example "emoji: x-name".
    auto fail = [](std::string_view what) {
        return std::unexpected(reject(m::ClientError::protocol(fmt::format("emoji: {}", what))));
    };
    auto guild = header_id(raw, "x-guild-id");
    if (!guild) co_return fail("x-guild-id");
    auto encoded = usable_header(raw, "x-name");
    // The name travels percent-encoded in its header. A missing header and one that cannot be
    // decoded both end as none and give the same error.
    auto name = encoded ? percent_decode_header(*encoded) : std::nullopt;
    if (!name) co_return fail("x-name");
    auto image = raw_image(raw);
    if (!image) co_return fail("no image");
    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    // The decoded name goes through emoji_name_query to become part of the address, because the
    // body holds the image itself. The method is given explicitly here, whereas set_webhook_avatar
    // uses the default.
    auto op = cc::send_image_request(std::move(*handle),
                                     fmt::format("/v1/guilds/{}/emojis?{}", guild->value, cc::emoji_name_query(*name)),
                                     std::move(image), ctx.client->config().image_upload_timeout, "POST");
    auto body = co_await std::move(op);
    co_return reply_as<m::CustomEmoji>(body);
}

// The name is sent exactly as given, without the trimming that webhook_name does.
Prepared emoji_name(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(name, command_arg_string(arg(call, "name")));
    req.body = one_member("name", json_string(name));
    return {};
}

// ---- GIFs

Prepared gif_locale(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(locale, command_arg_optional_string(arg(call, "locale")));
    // The categories take only a locale; the search text, cursor and limit stay unset.
    req.path += cc::gif_query_string(cc::GifQuery{std::nullopt, locale, std::nullopt, std::nullopt});
    return {};
}

// Shared by trending and search, which differ only in the search text: trending passes none. The
// query is appended, so req.path must already hold the address and no query.
Prepared gif_page_args(const InvokeMessage& call, RowRequest& req, std::optional<std::string> q) {
    ORU_ROW_ARG(locale, command_arg_optional_string(arg(call, "locale")));
    ORU_ROW_ARG(cursor, command_arg_optional_string(arg(call, "cursor")));
    ORU_ROW_ARG(limit, command_arg_optional_u32(arg(call, "limit")));
    req.path += cc::gif_query_string(cc::GifQuery{std::move(q), locale, cursor, limit});
    return {};
}

Prepared gif_trending(const InvokeMessage& call, RowRequest& req) { return gif_page_args(call, req, std::nullopt); }

Prepared gif_search(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(query, command_arg_string(arg(call, "query")));
    auto q = trimmed_or_none(query);
    // Read the other arguments first: a wrong one is the argument error either way.
    auto ready = gif_page_args(call, req, q);
    if (!ready) return ready;
    // Blank search text is refused without a request. With query "  " and a limit of the wrong
    // type, the caller hears about the limit, since that was read first.
    if (!q) return std::unexpected(refuse("q", "empty"));
    return {};
}

// ---- Linked ids

[[nodiscard]] std::expected<std::string, m::ClientError> link_list(const RowReply& reply) {
    auto record = read_reply<m::LinkedIds>(reply.body);
    if (!record) return std::unexpected(std::move(record.error()));
    return json::to_text(record->links);
}

// Appends one segment to the row's address, so .../linked-ids becomes .../linked-ids/ followed by
// the provider's wire name. Since the name comes from a known enum value, it needs no escaping.
Prepared link_provider(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(provider, command_arg_wire_enum<m::LinkedIdProvider>(arg(call, "provider")));
    req.path += '/';
    req.path += wire::wire_name(provider);
    return {};
}

// The provider and the external id as path segments; the id must be 15 to 20 ASCII
// digits once trimmed, so it needs no escaping.
Prepared link_key(const InvokeMessage& call, RowRequest& req) {
    // The provider must be appended first, because the address has the provider before the
    // external id. If it fails, its error is passed on and the id is not read.
    if (auto ready = link_provider(call, req); !ready) return ready;
    ORU_ROW_ARG(external, command_arg_string(arg(call, "externalId")));
    const auto id = base::trim_whitespace(external);
    // " 123456789012345 " passes, being 15 digits after trimming, while 14 digits are refused. The
    // comparison with '0' and '9' keeps out digits of other scripts, which would need escaping in
    // the address.
    const bool digits = id.size() >= 15 && id.size() <= 20 &&
                        std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!digits) return std::unexpected(refuse("externalId", "15 to 20 digits"));
    req.path += '/';
    req.path += id;
    return {};
}

// The address comes from link_key and names the external account; the body names the user it is
// linked to. Removing a link uses link_key alone, with no body.
Prepared link_set(const InvokeMessage& call, RowRequest& req) {
    if (auto ready = link_key(call, req); !ready) return ready;
    ORU_ROW_ARG(user, command_arg_id(arg(call, "userId")));
    req.body = json::to_text(m::SetLinkedIdRequest{user});
    return {};
}

// ---- Audit log

Prepared audit_query(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(guild, command_arg_id(arg(call, "guildId")));
    ORU_ROW_ARG(query, command_arg_record<m::AuditLogQuery>(arg(call, "query")));
    // Replaces the whole address instead of adding to it, which is why the guild id is read here.
    // A change to the path in the audit_log row has to be made in build_audit_log_query as well.
    req.path = cc::build_audit_log_query(guild, query);
    return {};
}

// ---- Directory and joining

Prepared discovery_query(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(query, command_arg_record<m::DiscoveryQuery>(arg(call, "query")));
    // Filters that are not given are left out of the address, and blank search text counts as not
    // given. Only the search text and the cursor are free text and need encoding; the others are
    // wire names and a number.
    if (auto q = trimmed_or_none(query.q)) add_query(req.path, "q", base::encode_query_component(*q));
    if (query.category) add_query(req.path, "category", wire::wire_name(*query.category));
    if (query.locale) add_query(req.path, "locale", wire::wire_name(*query.locale));
    if (query.sort) add_query(req.path, "sort", wire::wire_name(*query.sort));
    if (query.cursor) add_query(req.path, "cursor", base::encode_query_component(*query.cursor));
    if (query.limit) add_query(req.path, "limit", std::to_string(*query.limit));
    return {};
}

// A joined guild enters the state of the session that asked, if it still lasts.
[[nodiscard]] std::expected<std::string, m::ClientError> joined(const RowReply& reply) {
    auto snapshot = read_reply<m::GuildSnapshot>(reply.body);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // The generation identifies the session that made the request, so a late reply does not put
    // the guild into a later session's state. A reply that cannot be read returns before this and
    // leaves the state as it was.
    reply.client->apply_guild_snapshot(reply.generation, *snapshot, reply.tags_asked_at);
    return json::to_text(*snapshot);
}

Prepared join_message(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(message, command_arg_optional_string(arg(call, "message")));
    // A message of white space only is sent as no message at all.
    req.body = json::to_text(m::RequestJoinRequest{trimmed_or_none(message)});
    return {};
}

// The request stands now: the last word the gateway gave about an earlier one goes.
[[nodiscard]] std::expected<std::string, m::ClientError> join_requested(const RowReply& reply) {
    auto request = read_reply<m::JoinRequest>(reply.body);
    if (!request) return std::unexpected(std::move(request.error()));
    // The guild id is taken from the reply, not from the arguments. This runs only once the reply
    // has been read, so a failed request leaves the earlier update in place.
    reply.client->with_store([&](cc::Store& s) { s.forget_join_request_update(request->guild_id); });
    return json::to_text(*request);
}

Prepared join_request_page(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(cursor, command_arg_optional_id(arg(call, "cursor")));
    ORU_ROW_ARG(limit, command_arg_optional_u32(arg(call, "limit")));
    // The cursor here is an id, unlike the text cursors of the GIF and directory pages, so it is
    // written as a number and needs no encoding.
    if (cursor) add_query(req.path, "cursor", std::to_string(cursor->value));
    if (limit) add_query(req.path, "limit", std::to_string(*limit));
    return {};
}

Prepared reject_reason(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(reason, command_arg_optional_string(arg(call, "reason")));
    // A blank reason is sent as none, and the body is sent in either case.
    req.body = json::to_text(m::ReasonRequest{trimmed_or_none(reason)});
    return {};
}

Prepared guild_access(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(access, command_arg_wire_enum<m::GuildAccess>(arg(call, "access")));
    ORU_ROW_ARG(description, command_arg_optional_string(arg(call, "description")));
    ORU_ROW_ARG(category, command_arg_optional_enum(arg(call, "category"), enum_names::guild_category));
    ORU_ROW_ARG(locale, command_arg_optional_enum(arg(call, "locale"), enum_names::locale));
    // The four always go: null clears a setting.
    m::UpdateGuildRequest patch;
    patch.access = access;
    // An empty text that is given is set as the description; only a missing or null one clears it.
    // The text is not trimmed.
    patch.description = description ? m::Patch<std::string>::set(*description) : m::Patch<std::string>::cleared();
    // The argument reader returns a plain value for the name it found, and the cast turns it into
    // the model's enum. The name list and the enum must therefore keep the same order, or another
    // category would be set. The same holds for the locale below.
    patch.category = category ? m::Patch<m::GuildCategory>::set(static_cast<m::GuildCategory>(*category))
                              : m::Patch<m::GuildCategory>::cleared();
    patch.locale = locale ? m::Patch<m::Locale>::set(static_cast<m::Locale>(*locale)) : m::Patch<m::Locale>::cleared();
    req.body = json::to_text(patch);
    return {};
}

// The guild's new settings reach the state through the gateway.
[[nodiscard]] std::expected<std::string, m::ClientError> guild_dropped(const RowReply& reply) {
    auto guild = read_reply<m::Guild>(reply.body);
    if (!guild) return std::unexpected(std::move(guild.error()));
    return std::string("null");
}

// Each row gives the command name, method, address, reply reader and the function that prepares
// the request. The last two may be left out; a row that prepares a request but reads no reply
// needs nullptr between them. Several prepare functions extend the address, so it is not always
// the final one.
constexpr Row extras_row_entries[] = {
    // Webhooks.
    {"list_webhooks", "GET", "/v1/channels/{channelId}/webhooks", echo<std::vector<m::Webhook>>},
    {"create_webhook", "POST", "/v1/channels/{channelId}/webhooks", echo<m::WebhookToken>, webhook_name},
    {"update_webhook", "PATCH", "/v1/webhooks/{webhookId}", echo<m::Webhook>,
     record_body<m::UpdateWebhookRequest, request_key>},
    {"rotate_webhook_token", "POST", "/v1/webhooks/{webhookId}/token", echo<m::WebhookToken>},
    {"delete_webhook", "DELETE", "/v1/webhooks/{webhookId}"},
    {"send_webhook_message", "POST", "/v1/webhooks/{webhookId}/messages", echo<m::Message>, webhook_message},
    {"edit_webhook_message", "PATCH", "/v1/webhooks/{webhookId}/messages/{messageId}", echo<m::Message>,
     webhook_message_edit},
    {"delete_webhook_message", "DELETE", "/v1/webhooks/{webhookId}/messages/{messageId}"},
    // Custom emoji.
    {"rename_emoji", "PATCH", "/v1/guilds/{guildId}/emojis/{emojiId}", echo<m::CustomEmoji>, emoji_name},
    {"delete_emoji", "DELETE", "/v1/guilds/{guildId}/emojis/{emojiId}"},
    // GIFs.
    {"gif_status", "GET", "/v1/gifs", echo<m::GifStatus>},
    {"gif_categories", "GET", "/v1/gifs/categories", echo<std::vector<m::GifCategory>>, gif_locale},
    {"trending_gifs", "GET", "/v1/gifs/trending", echo<m::GifPage>, gif_trending},
    {"search_gifs", "GET", "/v1/gifs/search", echo<m::GifPage>, gif_search},
    // Linked ids.
    {"linked_ids", "GET", "/v1/guilds/{guildId}/linked-ids", link_list},
    {"set_linked_id", "PUT", "/v1/guilds/{guildId}/linked-ids", echo<m::LinkedId>, link_set},
    {"remove_linked_id", "DELETE", "/v1/guilds/{guildId}/linked-ids", nullptr, link_key},
    {"my_linked_ids", "GET", "/v1/guilds/{guildId}/linked-ids/@me", link_list},
    {"remove_my_linked_id", "DELETE", "/v1/guilds/{guildId}/linked-ids/@me", nullptr, link_provider},
    // Audit log.
    {"audit_log", "GET", "/v1/guilds/{guildId}/audit-log", echo<m::AuditLogPage>, audit_query},
    // Directory, joining and join requests.
    {"discover_guilds", "GET", "/v1/discovery/guilds", echo<m::DiscoveryPage>, discovery_query},
    {"guild_preview", "GET", "/v1/guilds/{guildId}/preview", echo<m::DiscoveryGuild>},
    {"join_guild", "POST", "/v1/guilds/{guildId}/join", joined},
    {"request_join", "POST", "/v1/guilds/{guildId}/join-requests", join_requested, join_message},
    {"withdraw_join_request", "DELETE", "/v1/guilds/{guildId}/join-requests/@me"},
    {"join_requests", "GET", "/v1/guilds/{guildId}/join-requests", echo<std::vector<m::GuildJoinRequest>>,
     join_request_page},
    {"approve_join_request", "POST", "/v1/guilds/{guildId}/join-requests/{userId}/approve"},
    {"reject_join_request", "POST", "/v1/guilds/{guildId}/join-requests/{userId}/reject", nullptr, reject_reason},
    {"set_guild_access", "PATCH", "/v1/guilds/{guildId}", guild_dropped, guild_access},
};

// These two take their image as a raw body with the arguments in headers, so they are written out
// as commands of their own instead of rows.
constexpr Entry extras_entries[] = {
    {"create_emoji", create_emoji},
    {"set_webhook_avatar", set_webhook_avatar},
};

}  // namespace

// Both spans point into constant arrays that last for the whole program, so callers may keep them.
std::span<const Row> extras_rows() { return extras_row_entries; }
std::span<const Entry> extras_commands() { return extras_entries; }

}  // namespace oru::desktop::commands
