// The account's own business: e-mail confirmation mails, passwords and their reset,
// the availability check of sign-up, deletion and restore, the user name and the
// e-mail consent, reports, and a whole guild handed over, deleted or reloaded.

#include "rows.hpp"
#include "signin.hpp"

#include "oru/base/percent_encoding.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/codec/account/account.hpp"
#include "oru/codec/account/auth.hpp"
#include "oru/codec/account/settings.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/moderation/reports.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace asio = boost::asio;
namespace cc = client_core;
namespace m = model;

// ---- E-mail confirmation and passwords

asio::awaitable<CommandResult> resend_verification(const CommandContext& ctx, const InvokeMessage&) {
    auto pending = ctx.client->pending_verification_ticket();
    if (!pending) co_return std::unexpected(reject(pending.error()));
    auto op = cc::rest_request(anonymous(ctx.client, pending->first), "POST", "/v1/auth/verify-email/resend",
                               json::to_text(m::TicketRequest{pending->second}));
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(reject(reply.error()));
    auto verification = read_reply<m::EmailVerification>(*reply);
    if (!verification) co_return std::unexpected(reject(verification.error()));
    co_return json::to_text(ctx.client->record_pending_verification(pending->first, std::move(*verification)));
}

// {login, expiresAt, resendAfterMs}: what the page may know of a pending reset.
std::string reset_info(std::string_view login, const m::PasswordReset& reset) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("login");
    w.string(login);
    w.key("expiresAt");
    w.u64(reset.expires_at);
    w.key("resendAfterMs");
    w.u64(reset.resend_after_ms);
    w.end_object();
    return out;
}

asio::awaitable<CommandResult> reset_request(const CommandContext& ctx, const std::string& server, std::string login) {
    auto op = cc::post_password_reset_rest(ctx.client, server, login);
    auto reset = co_await std::move(op);
    if (!reset) co_return std::unexpected(reject(reset.error()));
    co_return reset_info(login, *reset);
}

asio::awaitable<CommandResult> request_password_reset(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(url, command_arg_string(arg(call, "serverUrl")));
    ORU_TRY_ARG(login, command_arg_string(arg(call, "login")));
    auto server = server_for(ctx.client, url);
    if (!server) co_return std::unexpected(reject(server.error()));
    auto op = reset_request(ctx, *server, std::move(login));
    co_return co_await std::move(op);
}

asio::awaitable<CommandResult> resend_password_reset(const CommandContext& ctx, const InvokeMessage&) {
    auto pending = ctx.client->pending_password_reset();
    if (!pending) co_return std::unexpected(reject(cc::Client::password_reset_expired_error()));
    auto op = reset_request(ctx, pending->server_url, pending->login);
    co_return co_await std::move(op);
}

asio::awaitable<CommandResult> confirm_password_reset(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(code, command_arg_string(arg(call, "code")));
    ORU_TRY_ARG(password, command_arg_string(arg(call, "newPassword")));
    auto pending = ctx.client->pending_password_reset();
    if (!pending) co_return std::unexpected(reject(cc::Client::password_reset_expired_error()));
    auto op = cc::rest_request(anonymous(ctx.client, pending->server_url), "POST", "/v1/auth/password-reset/confirm",
                               json::to_text(m::PasswordResetConfirmRequest{pending->ticket, code, password}));
    auto reply = co_await std::move(op);
    if (!reply) {
        const auto* api = reply.error().api();
        if (cc::is_ticket_error(reply.error()) || (api && api->is<m::ApiError::AccountPendingDeletion>()))
            ctx.client->clear_pending_password_reset();
        co_return std::unexpected(reject(reply.error()));
    }
    ctx.client->clear_pending_password_reset();
    auto signing = signed_in_from(ctx.client, pending->server_url, std::move(reply));
    co_return co_await std::move(signing);
}

asio::awaitable<CommandResult> cancel_password_reset(const CommandContext& ctx, const InvokeMessage&) {
    ctx.client->clear_pending_password_reset();
    co_return std::string("null");
}

Prepared password_change(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(current, command_arg_string(arg(call, "currentPassword")));
    ORU_ROW_ARG(fresh, command_arg_string(arg(call, "newPassword")));
    req.body = json::to_text(m::ChangePasswordRequest{current, fresh});
    return {};
}

// The count of sessions the service ended, as a bare number.
[[nodiscard]] std::expected<std::string, m::ClientError> revoked_count(const RowReply& reply) {
    auto record = read_reply<m::SessionsRevoked>(reply.body);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::to_string(record->revoked);
}

// Sent to the server the page names, with no token: the session's token stays with
// the session's own server.
asio::awaitable<CommandResult> check_availability(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(url, command_arg_string(arg(call, "serverUrl")));
    ORU_TRY_ARG(username, command_arg_string(arg(call, "username")));
    ORU_TRY_ARG(email, command_arg_string(arg(call, "email")));
    auto server = server_for(ctx.client, url);
    if (!server) co_return std::unexpected(reject(server.error()));
    const auto path = fmt::format("/v1/auth/availability?username={}&email={}",
                                  base::encode_query_component(base::trim_whitespace(username)),
                                  base::encode_query_component(base::trim_whitespace(email)));
    auto op = cc::rest_request(anonymous(ctx.client, *server), "GET", path, std::nullopt);
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(reject(reply.error()));
    auto availability = read_reply<m::Availability>(*reply);
    if (!availability) co_return std::unexpected(reject(availability.error()));
    co_return json::to_text(*availability);
}

// ---- Deletion and restore

// Ends the session that asked for the deletion, and only that one: a sign-in that
// happened while the request was under way keeps its session and its stored copy.
asio::awaitable<CommandResult> delete_account(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(password, command_arg_string(arg(call, "password")));
    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    const auto generation = handle->generation;
    auto op =
        cc::rest_request(std::move(*handle), "POST", "/v1/users/@me/delete", json::to_text(m::PasswordBody{password}));
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(reject(reply.error()));
    auto current = ctx.client->session_rest_handle();
    const bool still_ours = current && current->generation == generation;
    auto ending = ctx.client->sign_out(generation, true, true);
    co_await std::move(ending);
    if (still_ours) {
        ctx.client->clear_stored_session();
        // The streams and cameras of the ended session go with it.
        close_session_videos(ctx);
    }
    co_return std::string("null");
}

asio::awaitable<CommandResult> restore_account(const CommandContext& ctx, const InvokeMessage& call) {
    return sign_in_with_password(ctx, call, "/v1/auth/restore");
}

// ---- Name and consent

Prepared username_change(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(username, command_arg_string(arg(call, "username")));
    ORU_ROW_ARG(password, command_arg_string(arg(call, "password")));
    req.body = json::to_text(m::UsernamePasswordBody{std::string(base::trim_whitespace(username)), password});
    return {};
}

Prepared consent_change(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(give, command_arg_bool(arg(call, "give")));
    req.body = json::to_text(m::EmailConsentRequest{give});
    return {};
}

// ---- Reports

Prepared report_body(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(target, command_arg_record<m::ReportTarget>(arg(call, "target")));
    ORU_ROW_ARG(reason, command_arg_wire_enum<m::ReportReason>(arg(call, "reason")));
    ORU_ROW_ARG(details, command_arg_optional_string(arg(call, "details")));
    m::CreateReportRequest body{std::move(target), reason, std::nullopt};
    if (details)
        if (auto t = base::trim_whitespace(*details); !t.empty()) body.details = std::string(t);
    req.body = json::to_text(body);
    return {};
}

// The new report's id as a JSON string.
[[nodiscard]] std::expected<std::string, m::ClientError> report_id(const RowReply& reply) {
    auto created = read_reply<m::ReportCreated>(reply.body);
    if (!created) return std::unexpected(std::move(created.error()));
    return json::to_text(created->id);
}

Prepared report_page(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(status, command_arg_optional_enum(arg(call, "status"), enum_names::report_status));
    ORU_ROW_ARG(before, command_arg_optional_id(arg(call, "before")));
    ORU_ROW_ARG(limit, command_arg_optional_u32(arg(call, "limit")));
    if (status) add_query(req.path, "status", wire::wire_name(static_cast<m::ReportStatus>(*status)));
    if (before) add_query(req.path, "before", std::to_string(before->value));
    if (limit) add_query(req.path, "limit", std::to_string(*limit));
    return {};
}

Prepared report_status(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(status, command_arg_wire_enum<m::ReportStatus>(arg(call, "status")));
    req.body = json::to_text(m::UpdateReportRequest{status});
    return {};
}

// ---- A whole guild

Prepared transfer_body(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(user, command_arg_id(arg(call, "userId")));
    ORU_ROW_ARG(password, command_arg_string(arg(call, "password")));
    req.body = json::to_text(m::TransferBody{user, password});
    return {};
}

// The fresh snapshot enters the state of the session that asked, if it still lasts.
[[nodiscard]] std::expected<std::string, m::ClientError> refreshed(const RowReply& reply) {
    auto snapshot = read_reply<m::GuildSnapshot>(reply.body);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    reply.client->apply_guild_snapshot(reply.generation, *snapshot, reply.tags_asked_at);
    return json::to_text(*snapshot);
}

asio::awaitable<CommandResult> delete_guild(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(guild, command_arg_id(arg(call, "guildId")));
    ORU_TRY_ARG(password, command_arg_string(arg(call, "password")));
    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    const auto generation = handle->generation;
    auto op = cc::rest_request(std::move(*handle), "POST", fmt::format("/v1/guilds/{}/delete", guild.value),
                               json::to_text(m::PasswordBody{password}));
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(reject(reply.error()));
    ctx.client->forget_guild(generation, guild);
    co_return std::string("null");
}

constexpr Row account_row_entries[] = {
    {"change_password", "POST", "/v1/auth/password", revoked_count, password_change},
    {"logout_others", "POST", "/v1/auth/logout-others", revoked_count},
    {"change_username", "POST", "/v1/users/@me/username", echo<m::User>, username_change},
    {"get_consents", "GET", "/v1/users/@me/consents", echo<m::Consents>},
    {"set_email_consent", "PATCH", "/v1/users/@me/consents", echo<m::Consents>, consent_change},
    {"report", "POST", "/v1/reports", report_id, report_body},
    {"guild_reports", "GET", "/v1/guilds/{guildId}/reports", echo<std::vector<m::GuildReport>>, report_page},
    {"set_report_status", "PATCH", "/v1/guilds/{guildId}/reports/{reportId}", nullptr, report_status},
    {"transfer_guild", "POST", "/v1/guilds/{guildId}/transfer", nullptr, transfer_body},
    {"refresh_guild", "GET", "/v1/guilds/{guildId}", refreshed},
};

constexpr Entry account_entries[] = {
    {"cancel_password_reset", cancel_password_reset},
    {"check_availability", check_availability},
    {"confirm_password_reset", confirm_password_reset},
    {"delete_account", delete_account},
    {"delete_guild", delete_guild},
    {"request_password_reset", request_password_reset},
    {"resend_password_reset", resend_password_reset},
    {"resend_verification", resend_verification},
    {"restore_account", restore_account},
};

}  // namespace

std::span<const Row> account_rows() { return account_row_entries; }
std::span<const Entry> account_commands() { return account_entries; }

}  // namespace oru::desktop::commands
