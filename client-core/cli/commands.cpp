// Command bodies of the command-line host.

#include "commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <functional>
#include <map>

#include "oru/client_core/requests.hpp"
#include "oru/codec/account/account.hpp"
#include "oru/codec/account/auth.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/json/document.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/message/input_rules.hpp"
#include "oru/model/message/reactions.hpp"

namespace oru::cli {

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using Result = std::expected<std::string, m::ClientError>;

namespace {

// Maps a command name to a coroutine that reads its JSON arguments, acts through the shared client
// and yields reply text or a ClientError. run_command looks the name up in a static table; the
// chosen body checks its arguments first and returns early on the first bad one. Sign-in commands
// send REST requests without a token and then hand the outcome to the client, while commands of a
// signed-in session take their credentials from session_rest_handle. Session, pending
// verification, message store and outbox live in the client, so the bodies keep no state between
// calls. Code that writes a reply into the client after a suspension uses the handle's generation
// to tie it to the session that asked.
m::ClientError invalid_argument(std::string_view name) {
    return cc::field_error(std::string(name), "invalid argument");
}

// A missing key, a value that is not a string and args that are not an object all give the same
// error, which names the argument. An empty string passes.
std::expected<std::string, m::ClientError> arg_string(const json::Value& args, std::string_view name) {
    const json::Value* v = args.is_object() ? args.find(name) : nullptr;
    if (!v || !v->is_string()) return std::unexpected(invalid_argument(name));
    return v->as_string();
}

// A value of the wrong kind counts as absent: with "email": 5 the caller sees nullopt, not an
// error.
std::optional<std::string> arg_optional_string(const json::Value& args, std::string_view name) {
    const json::Value* v = args.is_object() ? args.find(name) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// Accepts an id as a decimal string or as an unsigned JSON number: "42" and 42 both give Snowflake
// 42. Signs, spaces, an empty string and other JSON kinds give nullopt.
std::optional<m::Snowflake> as_id(const json::Value& v) {
    if (v.is_string()) {
        const auto& s = v.as_string();
        // The digit check comes first because stoull alone would accept leading spaces, a sign or
        // trailing text. Twenty digits is the length of the largest 64-bit value,
        // 18446744073709551615.
        if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        try {
            return m::Snowflake{std::stoull(s)};
        } catch (...) {
            // The length check still lets through 20-digit values above the 64-bit range, such as
            // 99999999999999999999; stoull throws for those and they count as no id.
            return std::nullopt;
        }
    }
    if (v.kind() == json::Value::Kind::u64) return m::Snowflake{v.as_u64()};
    return std::nullopt;
}

// Success also proves that args is an object, which is why callers may use args.find directly
// afterwards.
std::expected<m::Snowflake, m::ClientError> arg_id(const json::Value& args, std::string_view name) {
    const json::Value* v = args.is_object() ? args.find(name) : nullptr;
    if (!v) return std::unexpected(invalid_argument(name));
    auto id = as_id(*v);
    if (!id) return std::unexpected(invalid_argument(name));
    return *id;
}

// Absent, null and malformed all come back as nullopt, so a caller cannot tell a bad id from one
// that was not given.
std::optional<m::Snowflake> arg_optional_id(const json::Value& args, std::string_view name) {
    const json::Value* v = args.is_object() ? args.find(name) : nullptr;
    if (!v || v->is_null()) return std::nullopt;
    return as_id(*v);
}

// Only a JSON true yields true. The string "true", the number 1 and a missing key all read as
// false, so a consent flag must be given explicitly.
bool arg_bool(const json::Value& args, std::string_view name) {
    const json::Value* v = args.is_object() ? args.find(name) : nullptr;
    return v && v->kind() == json::Value::Kind::boolean && v->as_bool();
}

// Turns a successful REST body into a T. A body that does not parse becomes a protocol error,
// which keeps it apart from the errors the request itself returns.
template <class T>
std::expected<T, m::ClientError> read_reply(const std::string& body) {
    auto v = json::from_text<T>(body);
    if (!v) return std::unexpected(m::ClientError::protocol(v.error().text()));
    return std::move(*v);
}

std::string verification_info(const m::EmailVerification& v) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("email");
    w.string(v.email);
    w.key("expiresAt");
    w.u64(v.expires_at);
    w.key("resendAfterMs");
    w.u64(v.resend_after_ms);
    // The key is written only when true, so a reader must take its absence as false.
    if (v.verified) {
        w.key("verified");
        w.boolean(true);
    }
    w.end_object();
    return out;
}

std::string session_info_json(const m::SessionInfo& info) {
    std::string out;
    json::Writer w(out);
    codec::session_info_to_json(w, info);
    return out;
}

// Credentials with no token, for requests made before a session exists. session_restore fills the
// same slot with the stored token.
cc::RestCredentials anonymous(const cc::ClientPtr& client, std::string server_url) {
    return cc::RestCredentials{std::move(server_url), std::nullopt, client->http_client()};
}

// Shared last step of login and verify_email. It takes the raw request outcome, so a failed reply
// passes through here too and can leave a pending verification behind before the error is
// returned.
asio::awaitable<Result> signed_in_from(cc::ClientPtr client, std::string server_url,
                                       std::expected<std::string, m::ClientError> reply) {
    if (!reply) {
        // A sign-in the server holds back until the e-mail address is confirmed.
        if (const auto* api = reply.error().api())
            if (const auto* pending = api->get_if<m::ApiError::EmailNotVerified>())
                client->record_pending_verification(server_url, pending->verification);
        co_return std::unexpected(std::move(reply.error()));
    }
    auto auth = read_reply<m::AuthResponse>(*reply);
    if (!auth) co_return std::unexpected(std::move(auth.error()));
    // The session is established only once the reply has parsed; a malformed one returns above and
    // leaves the client's session untouched.
    auto info = co_await client->complete_sign_in(server_url, auth->token.value, auth->user);
    co_return session_info_json(info);
}

// The server address, user name and password that signing in and signing up both take.
struct SignInArgs {
    std::string server;
    std::string username;
    std::string password;
};

std::expected<SignInArgs, m::ClientError> sign_in_args(const json::Value& args) {
    auto url = arg_string(args, "serverUrl");
    auto username = arg_string(args, "username");
    auto password = arg_string(args, "password");
    // The three arguments are read first and then checked in a fixed order, so when several are
    // missing the error names serverUrl, then username, then password.
    if (!url) return std::unexpected(url.error());
    if (!username) return std::unexpected(username.error());
    if (!password) return std::unexpected(password.error());
    // From here on callers use the parsed form of the address, not the text the user gave.
    auto server = cc::parse_server_url(*url);
    if (!server) return std::unexpected(server.error());
    return SignInArgs{std::move(*server), std::move(*username), std::move(*password)};
}

asio::awaitable<Result> login(cc::ClientPtr client, json::Value args) {
    auto sign_in = sign_in_args(args);
    if (!sign_in) co_return std::unexpected(std::move(sign_in.error()));
    // The names refer into sign_in, which lives in the coroutine frame and so stays valid across
    // the co_await below.
    auto& [server, username, password] = *sign_in;
    const std::string body = json::to_text(m::LoginRequest{username, password});
    auto reply = co_await cc::task_rest_request(anonymous(client, server), "POST", "/v1/auth/login", body);
    co_return co_await signed_in_from(client, server, std::move(reply));
}

// Creates the account but starts no session. The server's answer is recorded as a pending
// verification, and verify_email later uses that record to finish signing in.
asio::awaitable<Result> register_account(cc::ClientPtr client, json::Value args) {
    auto sign_in = sign_in_args(args);
    if (!sign_in) co_return std::unexpected(std::move(sign_in.error()));
    auto& [server, username, password] = *sign_in;
    const bool accept_terms = arg_bool(args, "acceptTerms");
    m::RegisterRequest request;
    request.username = username;
    request.email = arg_optional_string(args, "email");
    request.password = password;
    request.invite_code = arg_optional_string(args, "inviteCode");
    // The version fields are set only on acceptance; otherwise they keep the defaults of
    // RegisterRequest. Both documents share one version constant.
    if (accept_terms) {
        request.terms_version = std::string(m::accepted_terms_version);
        request.privacy_version = std::string(m::accepted_terms_version);
    }
    request.abroad_transfer_consent = arg_bool(args, "abroadTransferConsent");
    const std::string body = json::to_text(request);
    auto reply = co_await cc::task_rest_request(anonymous(client, server), "POST", "/v1/auth/register", body);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto verification = read_reply<m::EmailVerification>(*reply);
    if (!verification) co_return std::unexpected(std::move(verification.error()));
    co_return verification_info(client->record_pending_verification(server, std::move(*verification)));
}

// Takes only the code from the caller. The server address (first) and the ticket (second) come
// from the pending verification the client holds, so without one the command fails before any
// request is sent.
asio::awaitable<Result> verify_email(cc::ClientPtr client, json::Value args) {
    auto code = arg_string(args, "code");
    if (!code) co_return std::unexpected(code.error());
    auto pending = client->pending_verification_ticket();
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    const std::string body = json::to_text(m::VerifyEmailRequest{pending->second, *code});
    auto reply = co_await cc::task_rest_request(anonymous(client, pending->first), "POST", "/v1/auth/verify-email", body);
    // Dropped only on success: after a rejected code the pending verification remains and the user
    // can try again.
    if (reply) client->cancel_pending_verification();
    co_return co_await signed_in_from(client, pending->first, std::move(reply));
}

// Answers with the live session if there is one; otherwise tries the stored one against the
// server. The text null means there is nothing to restore and the user has to sign in, while an
// error means the attempt itself failed.
asio::awaitable<Result> session_restore(cc::ClientPtr client, json::Value) {
    if (auto info = client->session_info()) co_return session_info_json(*info);
    auto stored = client->config().storage->load_session_file();
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Two levels: the outer check above catches a failed load, this one a load that worked but
    // found no stored session.
    if (!*stored) co_return std::string("null");
    auto server = cc::parse_server_url((*stored)->server_url);
    // A stored address that no longer parses can never be used, so the entry is removed and the
    // next start does not meet it again.
    if (!server) {
        client->clear_stored_session();
        co_return std::string("null");
    }
    const std::string url = cc::redirect_server_url(client->config(), *server);
    cc::RestCredentials credentials{url, (*stored)->token, client->http_client()};
    // Fetching the user's own record both tests the token and supplies current user data for the
    // session.
    auto reply = co_await cc::task_rest_request(credentials, "GET", "/v1/users/@me", std::nullopt);
    if (!reply) {
        const auto* api = reply.error().api();
        // Only an Unauthorized answer discards the stored session. Other failures, such as an
        // unreachable server, return an error and keep it, so a later restore can still succeed.
        if (api && api->is<m::ApiError::Unauthorized>()) {
            client->clear_stored_session();
            co_return std::string("null");
        }
        co_return std::unexpected(std::move(reply.error()));
    }
    auto user = read_reply<m::User>(*reply);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto info = client->begin_session(url, (*stored)->token, *user);
    // Writes the session back only when something changed: the address was redirected, no user was
    // stored, or the stored user differs from the one just fetched.
    if (url != (*stored)->server_url || !(*stored)->user || !(*(*stored)->user == *user))
        client->store_session(url, (*stored)->token, *user, true);
    co_return session_info_json(info);
}

asio::awaitable<Result> logout(cc::ClientPtr client, json::Value) {
    using namespace asio::experimental::awaitable_operators;
    auto handle = client->session_rest_handle();
    // Without a session handle there is no read state to send, but the sign-out and the clearing
    // below still run.
    if (handle) {
        asio::steady_timer limit(client->executor(), std::chrono::seconds(2));
        (void)co_await (client->ack_read_state(handle->generation) || limit.async_wait(asio::use_awaitable));
    }
    co_await client->sign_out(std::nullopt, true, true);
    client->clear_stored_session();
    co_return std::string("null");
}

asio::awaitable<Result> get_snapshot(cc::ClientPtr client, json::Value) {
    std::string out;
    json::Writer w(out);
    codec::client_snapshot_to_json(w, client->snapshot());
    co_return out;
}

// Serves a page from the client's store when it has one, otherwise fetches it from the server and
// stores it. before selects older messages; without it the newest page is meant.
asio::awaitable<Result> list_messages(cc::ClientPtr client, json::Value args) {
    auto channel = arg_id(args, "channelId");
    if (!channel) co_return std::unexpected(channel.error());
    const auto before = arg_optional_id(args, "before");
    std::size_t limit = 50;
    // Only an unsigned number changes the default of 50: 0 becomes 1, 500 becomes 100, and "20" as
    // a string leaves 50. Taking the minimum in 64 bits before the cast keeps a huge value from
    // being cut down to a small one where size_t is narrower.
    if (const auto* v = args.find("limit"); v && v->kind() == json::Value::Kind::u64)
        limit = std::clamp<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(v->as_u64(), 100)), 1, 100);
    // Taken before the cache lookup, so even a cached page needs a signed-in session.
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto cached = client->with_store([&](cc::Store& s) {
        auto page = s.read_cached_page(*channel, before, limit);
        if (page) s.decorate_messages(*page);
        else if (!before) s.ensure_channel_cache(*channel);
        return page;
    });
    if (cached) co_return json::to_text(*cached);
    std::string path = fmt::format("/v1/channels/{}/messages?limit={}", channel->value, limit);
    if (before) path += fmt::format("&before={}", before->value);
    auto reply = co_await cc::task_rest_request(handle->credentials, "GET", path, std::nullopt);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto page = read_reply<std::vector<m::Message>>(*reply);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The session may have ended or been replaced while the request was suspended. The generation
    // check keeps this page out of another session's store; the caller gets the page in either
    // case.
    if (client->is_current_session(handle->generation)) {
        client->with_store([&](cc::Store& s) {
            s.record_message_extras(*page);
            s.store_message_page(*channel, before, limit, *page);
            return 0;
        });
    }
    co_return json::to_text(*page);
}

std::string queued(const std::string& nonce) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("nonce");
    w.string(nonce);
    w.end_object();
    return out;
}

// Puts the message in the client's outbox and answers at once with its nonce, without waiting here
// for the server. retry_message and discard_message take that nonce to name the message later.
asio::awaitable<Result> send_message(cc::ClientPtr client, json::Value args) {
    auto channel = arg_id(args, "channelId");
    auto content = arg_string(args, "content");
    if (!channel) co_return std::unexpected(channel.error());
    if (!content) co_return std::unexpected(content.error());
    cc::MessageDraft draft;
    draft.content = *content;
    if (const auto* ids = args.find("attachmentIds"); ids && ids->is_array())
        for (const auto& v : ids->as_array())
            if (auto id = as_id(v)) draft.attachment_ids.push_back(*id);
    // mentionReplied is read only together with a usable replyTo and has no effect without one.
    if (auto reply_to = arg_optional_id(args, "replyTo")) {
        draft.reply_to = *reply_to;
        draft.mention_replied = arg_bool(args, "mentionReplied");
    }
    auto nonce = client->queue_message(*channel, std::move(draft));
    if (!nonce) co_return std::unexpected(std::move(nonce.error()));
    co_return queued(*nonce);
}

// Common body of retry_message and discard_message, which differ only in the retry flag. It acts
// on the outbox entry that send_message's nonce identifies.
asio::awaitable<Result> by_nonce(cc::ClientPtr client, json::Value args, bool retry) {
    auto nonce = arg_string(args, "nonce");
    if (!nonce) co_return std::unexpected(nonce.error());
    auto done = retry ? client->retry_outbox_message(*nonce) : client->discard_outbox_message(*nonce);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::string("null");
}

// A REST call of the signed-in session whose reply body is dropped.
asio::awaitable<Result> session_call(cc::ClientPtr client, std::string method, std::string path,
                                     std::optional<std::string> body) {
    // The handle is fetched anew for each call, so a command issued after sign-out fails here
    // without touching the network. On success the body goes back to the caller: create_channel
    // parses it, the others replace it with null.
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto reply = co_await cc::task_rest_request(handle->credentials, std::move(method), std::move(path), std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(*reply);
}

asio::awaitable<Result> edit_message(cc::ClientPtr client, json::Value args) {
    auto channel = arg_id(args, "channelId");
    auto message = arg_id(args, "messageId");
    auto content = arg_string(args, "content");
    if (!channel) co_return std::unexpected(channel.error());
    if (!message) co_return std::unexpected(message.error());
    if (!content) co_return std::unexpected(content.error());
    // Checked locally so that unacceptable content fails without a request. The failure is wrapped
    // as an API error, so callers handle it like one the server sent.
    if (auto ok = m::server_core::validate_required_content(*content); !ok)
        co_return std::unexpected(m::ClientError::from_api(std::move(ok.error())));
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("content");
    w.string(*content);
    w.end_object();
    auto r = co_await session_call(client, "PATCH", fmt::format("/v1/channels/{}/messages/{}", channel->value, message->value), body);
    if (!r) co_return r;
    co_return std::string("null");
}

asio::awaitable<Result> delete_message(cc::ClientPtr client, json::Value args) {
    auto channel = arg_id(args, "channelId");
    auto message = arg_id(args, "messageId");
    if (!channel) co_return std::unexpected(channel.error());
    if (!message) co_return std::unexpected(message.error());
    auto r = co_await session_call(client, "DELETE", fmt::format("/v1/channels/{}/messages/{}", channel->value, message->value), std::nullopt);
    if (!r) co_return r;
    co_return std::string("null");
}

asio::awaitable<Result> send_typing(cc::ClientPtr client, json::Value args) {
    auto channel = arg_id(args, "channelId");
    if (!channel) co_return std::unexpected(channel.error());
    auto r = co_await session_call(client, "POST", fmt::format("/v1/channels/{}/typing", channel->value), std::string("{}"));
    if (!r) co_return r;
    co_return std::string("null");
}

// Goes through the client and builds no REST request here; logout is where this code asks for the
// read state to be acknowledged.
asio::awaitable<Result> mark_read(cc::ClientPtr client, json::Value args) {
    auto channel = arg_id(args, "channelId");
    if (!channel) co_return std::unexpected(channel.error());
    if (auto done = client->mark_read(*channel); !done) co_return std::unexpected(std::move(done.error()));
    co_return std::string("null");
}

// Serves both react and unreact: the path is the same and only the method differs, PUT to add and
// DELETE to remove the user's own reaction.
asio::awaitable<Result> react(cc::ClientPtr client, json::Value args, bool add) {
    auto channel = arg_id(args, "channelId");
    auto message = arg_id(args, "messageId");
    auto emoji = arg_string(args, "emoji");
    if (!channel) co_return std::unexpected(channel.error());
    if (!message) co_return std::unexpected(message.error());
    if (!emoji) co_return std::unexpected(emoji.error());
    // The emoji text is parsed before use and the path segment is built from the parsed value, so
    // input that does not parse never reaches the URL.
    auto parsed = cc::reaction_emoji_path(*emoji);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    const std::string segment = m::reaction_emoji_key(*parsed);
    // (The method is chosen outside the co_await: g++ 12 miscompiles conditionals there.)
    std::string method = add ? "PUT" : "DELETE";
    auto r = co_await session_call(client, std::move(method),
                                   fmt::format("/v1/channels/{}/messages/{}/reactions/{}/@me", channel->value,
                                               message->value, segment),
                                   std::nullopt);
    if (!r) co_return r;
    co_return std::string("null");
}

asio::awaitable<Result> create_guild(cc::ClientPtr client, json::Value args) {
    auto name = arg_string(args, "name");
    if (!name) co_return std::unexpected(name.error());
    // Holds its own handle instead of using session_call, because the generation is needed again
    // once the reply is in.
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("name");
    w.string(*name);
    w.end_object();
    auto reply = co_await cc::task_rest_request(handle->credentials, "POST", "/v1/guilds", body);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto snapshot = read_reply<m::GuildSnapshot>(*reply);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    // The new guild goes into the client's state right away, tagged with the generation the
    // request was made under.
    client->apply_guild_snapshot(handle->generation, *snapshot);
    co_return json::to_text(*snapshot);
}

asio::awaitable<Result> create_channel(cc::ClientPtr client, json::Value args) {
    auto guild = arg_id(args, "guildId");
    if (!guild) co_return std::unexpected(guild.error());
    // Calling find directly is fine here because arg_id has already established that args is an
    // object.
    const json::Value* request = args.find("request");
    if (!request) co_return std::unexpected(invalid_argument("request"));
    auto parsed = json::from_value<m::CreateChannelRequest>(*request);
    if (!parsed) co_return std::unexpected(invalid_argument("request"));
    auto r = co_await session_call(client, "POST", fmt::format("/v1/guilds/{}/channels", guild->value),
                                   json::to_text(*parsed));
    if (!r) co_return r;
    auto channel = read_reply<m::Channel>(*r);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return json::to_text(*channel);
}

using Body = std::function<asio::awaitable<Result>(cc::ClientPtr, json::Value)>;

// Built on first use and never changed afterwards, so references and iterators into it stay valid
// for the rest of the program. The lambdas are plain functions that return an awaitable not yet
// started; their own parameters are gone by the time it runs, so the command bodies must take
// client and args by value.
const std::map<std::string, Body, std::less<>>& table() {
    static const std::map<std::string, Body, std::less<>> commands = {
        {"session_restore", session_restore},
        {"register", register_account},
        {"verify_email", verify_email},
        {"login", login},
        {"logout", logout},
        {"get_snapshot", get_snapshot},
        {"list_messages", list_messages},
        {"send_message", send_message},
        {"retry_message", [](cc::ClientPtr c, json::Value a) { return by_nonce(std::move(c), std::move(a), true); }},
        {"discard_message", [](cc::ClientPtr c, json::Value a) { return by_nonce(std::move(c), std::move(a), false); }},
        {"edit_message", edit_message},
        {"delete_message", delete_message},
        {"send_typing", send_typing},
        {"mark_read", mark_read},
        {"react", [](cc::ClientPtr c, json::Value a) { return react(std::move(c), std::move(a), true); }},
        {"unreact", [](cc::ClientPtr c, json::Value a) { return react(std::move(c), std::move(a), false); }},
        {"create_guild", create_guild},
        {"create_channel", create_channel},
    };
    return commands;
}

}  // namespace

// An unknown name is reported as a protocol error and no command runs. The iterator may be held
// across the co_await because the table is static and constant.
asio::awaitable<Result> run_command(cc::ClientPtr client, std::string name, json::Value args) {
    const auto& commands = table();
    auto it = commands.find(name);
    if (it == commands.end()) co_return std::unexpected(m::ClientError::protocol(fmt::format("unknown command {}", name)));
    co_return co_await it->second(std::move(client), std::move(args));
}

}  // namespace oru::cli
