// Signing in and out: login, registration with e-mail confirmation, restoring the
// stored session.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signin.hpp"
#include "oru/base/log.hpp"
#include "oru/base/watch.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/codec/account/account.hpp"
#include "oru/codec/account/auth.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace asio = boost::asio;
namespace cc = client_core;
namespace m = model;

std::string session_info_json(const m::SessionInfo& info) {
    std::string out;
    json::Writer w(out);
    codec::session_info_to_json(w, info);
    return out;
}

// For requests made outside a session: the handle carries no token, and 0 as its generation.
cc::RestHandle anonymous(const cc::ClientPtr& client, std::string server_url) {
    return cc::RestHandle{0, std::move(server_url), std::nullopt, client->http_client()};
}

// The address the user typed, parsed and then passed through the configured redirects. Callers
// send to the result and also sign in under it, so the session belongs to the address that was
// really asked.
[[nodiscard]] std::expected<std::string, m::ClientError> server_for(const cc::ClientPtr& client,
                                                                    const std::string& url) {
    auto server = cc::parse_server_url(url);
    if (!server) return std::unexpected(std::move(server.error()));
    return cc::redirect_server_url(client->config(), *server);
}

// The common end of a password sign-in and an e-mail confirmation: the raw reply becomes a session
// or an error. The client and address are taken by value so that the coroutine's own frame keeps
// them across its suspension.
asio::awaitable<CommandResult> signed_in_from(cc::ClientPtr client, std::string server_url,
                                              std::expected<std::string, m::ClientError> reply) {
    if (!reply) {
        // A sign-in the server holds back until the e-mail address is confirmed.
        if (const auto* api = reply.error().api())
            if (const auto* pending = api->get_if<m::ApiError::EmailNotVerified>()) {
                // Recorded with its ticket, before the copy for the page loses it: verify_email
                // later reads the ticket and server back from the client.
                client->record_pending_verification(server_url, pending->verification);
                // The ticket stays in the client: the page gets the rest.
                auto shown = pending->verification;
                shown.ticket.reset();
                co_return std::unexpected(
                    reject(m::ClientError::from_api(m::ApiError::EmailNotVerified{std::move(shown)})));
            }
        co_return std::unexpected(reject(reply.error()));
    }
    auto auth = read_reply<m::AuthResponse>(*reply);
    if (!auth) co_return std::unexpected(reject(auth.error()));
    auto info = co_await client->complete_sign_in(server_url, auth->token.value, auth->user);
    co_return session_info_json(info);
}

// The path is only a view, and an awaitable does not start until it is awaited, so the text behind
// it must outlive the whole sign-in. A string literal, as login passes, does. The username is
// trimmed, while the password goes out exactly as typed, since spaces may be part of it.
asio::awaitable<CommandResult> sign_in_with_password(const CommandContext& ctx, const InvokeMessage& call,
                                                     std::string_view path) {
    ORU_TRY_ARG(url, command_arg_string(arg(call, "serverUrl")));
    ORU_TRY_ARG(username, command_arg_string(arg(call, "username")));
    ORU_TRY_ARG(password, command_arg_string(arg(call, "password")));
    auto server = server_for(ctx.client, url);
    if (!server) co_return std::unexpected(reject(server.error()));
    const std::string body = json::to_text(m::LoginRequest{std::string(base::trim_whitespace(username)), password});
    auto op = cc::rest_request(anonymous(ctx.client, *server), "POST", std::string(path), body);
    auto reply = co_await std::move(op);
    auto signing = signed_in_from(ctx.client, *server, std::move(reply));
    co_return co_await std::move(signing);
}

// A host without viewers has nothing to close, and one with viewers may still lack an inline view,
// hence the two checks.
void close_session_videos(const CommandContext& ctx) {
    if (!ctx.viewers) return;
    ctx.viewers->close_all();
    if (ctx.viewers->inline_view()) ctx.viewers->inline_view()->hide();
}

namespace {

// Not a coroutine itself: it hands on the awaitable, which keeps referring to ctx and call, so
// both must live until that has finished.
asio::awaitable<CommandResult> login(const CommandContext& ctx, const InvokeMessage& call) {
    return sign_in_with_password(ctx, call, "/v1/auth/login");
}

asio::awaitable<CommandResult> register_account(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(url, command_arg_string(arg(call, "serverUrl")));
    ORU_TRY_ARG(username, command_arg_string(arg(call, "username")));
    ORU_TRY_ARG(email, command_arg_string(arg(call, "email")));
    ORU_TRY_ARG(password, command_arg_string(arg(call, "password")));
    ORU_TRY_ARG(invite_code, command_arg_optional_string(arg(call, "inviteCode")));
    ORU_TRY_ARG(accept_terms, command_arg_bool(arg(call, "acceptTerms")));
    ORU_TRY_ARG(abroad, command_arg_bool(arg(call, "abroadTransferConsent")));
    auto server = server_for(ctx.client, url);
    if (!server) co_return std::unexpected(reject(server.error()));
    m::RegisterRequest request;
    request.username = username;
    request.email = email;
    request.password = password;
    request.invite_code = invite_code;
    // The versions are filled in only on acceptance; otherwise the request keeps its defaults and
    // the service decides what to answer.
    if (accept_terms) {
        request.terms_version = std::string(m::accepted_terms_version);
        request.privacy_version = std::string(m::accepted_terms_version);
    }
    request.abroad_transfer_consent = abroad;
    const std::string body = json::to_text(request);
    auto reply = co_await cc::rest_request(anonymous(ctx.client, *server), "POST", "/v1/auth/register", body);
    if (!reply) co_return std::unexpected(reject(reply.error()));
    auto verification = read_reply<m::EmailVerification>(*reply);
    if (!verification) co_return std::unexpected(reject(verification.error()));
    // Registering does not sign in. The client keeps the pending verification for verify_email,
    // and the page is shown what the client returns for it.
    co_return json::to_text(ctx.client->record_pending_verification(*server, std::move(*verification)));
}

asio::awaitable<CommandResult> verify_email(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(code, command_arg_string(arg(call, "code")));
    // A pair: the server the verification belongs to, then the ticket. Using the recorded server
    // means the page sends only the code.
    auto pending = ctx.client->pending_verification_ticket();
    if (!pending) co_return std::unexpected(reject(pending.error()));
    const std::string body = json::to_text(m::VerifyEmailRequest{pending->second, code});
    auto reply =
        co_await cc::rest_request(anonymous(ctx.client, pending->first), "POST", "/v1/auth/verify-email", body);
    // Dropped only once the service has accepted the code. After a refusal or a failed request the
    // record stays, so the user can enter the code again without registering anew.
    if (reply) ctx.client->cancel_pending_verification();
    co_return co_await signed_in_from(ctx.client, pending->first, std::move(reply));
}

asio::awaitable<CommandResult> cancel_verification(const CommandContext& ctx, const InvokeMessage&) {
    ctx.client->cancel_pending_verification();
    co_return std::string("null");
}

asio::awaitable<CommandResult> restore_stored_session(cc::ClientPtr client);

// The page's own call waits for the restore the shell started at launch, then answers
// from the session it restored (or checks again when it restored none, so the page
// sees the real error).
asio::awaitable<CommandResult> session_restore(const CommandContext& ctx, const InvokeMessage&) {
    // Holds its own reference to the sender: the launch job clears the record before it signals,
    // and this copy keeps the sender alive for the wait.
    if (auto running = ctx.launch_restore ? ctx.launch_restore->done : nullptr) {
        auto finished = running->subscribe();
        // The value is looked at before waiting, so a restore that has already finished does not
        // block. If changed() reports false the wait ends too, and the call below settles the
        // answer.
        while (!finished.borrow())
            if (!co_await finished.changed()) break;
    }
    co_return co_await restore_stored_session(ctx.client);
}

asio::awaitable<CommandResult> restore_stored_session(cc::ClientPtr client) {
    // A session already in place is answered with no request, which is the usual path for the
    // page's call after a successful launch restore.
    if (auto info = client->session_info()) co_return session_info_json(*info);
    // A sign-in or sign-out that completes while the stored token is checked wins.
    const auto seen_changes = client->session_changes();
    auto stored = co_await client->load_stored_session();
    if (!stored) co_return std::unexpected(reject(stored.error()));
    if (!*stored) co_return std::string("null");
    auto server = cc::parse_server_url((*stored)->server_url);
    if (!server) {
        // An address that does not parse can never be used, so the stored session is dropped and
        // the answer is null, as if none had been stored.
        client->clear_stored_session();
        co_return std::string("null");
    }
    const std::string url = cc::redirect_server_url(client->config(), *server);
    cc::RestHandle credentials{0, url, (*stored)->token, client->http_client()};
    auto reply = co_await cc::rest_request(credentials, "GET", "/v1/users/@me", std::nullopt);
    if (!reply) {
        const auto* api = reply.error().api();
        // Only a refused token discards the stored session. Other failures, such as an unreachable
        // server, are reported and leave it in place, so a later restore can try again.
        if (api && api->is<m::ApiError::Unauthorized>()) {
            client->clear_stored_session();
            co_return std::string("null");
        }
        co_return std::unexpected(reject(reply.error()));
    }
    auto user = read_reply<m::User>(*reply);
    if (!user) co_return std::unexpected(reject(user.error()));
    auto info = co_await client->restore_session(url, (*stored)->token, *user, seen_changes);
    // The restore gave way to a change made meanwhile: answer with the session that now holds, or
    // null if there is none.
    if (!info) {
        if (auto current = client->session_info()) co_return session_info_json(*current);
        co_return std::string("null");
    }
    // Written again only when something differs: the address was redirected, no user was stored,
    // or the stored user is not the one just fetched. A user renamed since the last run is one
    // such case.
    if (url != (*stored)->server_url || !(*stored)->user || !(*(*stored)->user == *user))
        client->store_session(url, (*stored)->token, *user, true);
    co_return session_info_json(*info);
}

// The order matters: videos close first, then the read state is acknowledged while the session's
// handle can still be had, and sign_out comes last. The acknowledgement gets a deadline two
// seconds away and its result is ignored, so a failure there does not stop the sign-out.
asio::awaitable<CommandResult> logout(const CommandContext& ctx, const InvokeMessage&) {
    using namespace asio::experimental::awaitable_operators;
    auto client = ctx.client;
    close_session_videos(ctx);
    auto handle = client->session_rest_handle();
    if (handle) {
        (void)co_await client->ack_read_state(handle->generation,
                                              std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    co_await client->sign_out(std::nullopt, true, true);
    co_return std::string("null");
}

asio::awaitable<CommandResult> set_status(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(status, command_arg_wire_enum<m::StatusSetting>(arg(call, "status")));
    if (auto done = ctx.client->set_own_status(status); !done) co_return std::unexpected(reject(done.error()));
    co_return std::string("null");
}

constexpr Entry session_entries[] = {
    {"cancel_verification", cancel_verification},
    {"login", login},
    {"logout", logout},
    {"register", register_account},
    {"session_restore", session_restore},
    {"set_status", set_status},
    {"verify_email", verify_email},
};

}  // namespace

std::span<const Entry> session_commands() { return session_entries; }

}  // namespace oru::desktop::commands

namespace oru::desktop {

// The job copies the client and the record out of the context, because it runs detached and may
// outlast the reference passed in. co_spawn keeps the moved lambda, and with it the captures,
// until the coroutine ends.
void start_launch_restore(const CommandContext& context) {
    using namespace commands;
    // The record is set and cleared on the client's strand, where the page's calls
    // read it: a call that comes after this start finds the restore running.
    auto job = [client = context.client, record = context.launch_restore]() -> asio::awaitable<void> {
        auto done = std::make_shared<base::WatchSender<bool>>(false);
        if (record) record->done = done;
        // Caught here, not by a task: the page's call waits for `done`, which must be
        // sent however the restore ended.
        try {
            (void)co_await restore_stored_session(client);
        } catch (const std::exception& e) {
            base::logger("oru_desktop::session")->warn("restoring the stored session at launch failed: {}", e.what());
        }
        // Cleared only if the record still holds this run's sender, so that a later start's is
        // left alone. Clearing comes before the signal: a call arriving afterwards finds no
        // restore to wait for, while those already waiting hold their own reference.
        if (record && record->done == done) record->done.reset();
        done->send(true);
    };
    asio::co_spawn(context.client->executor(), std::move(job), asio::detached);
}

}  // namespace oru::desktop
