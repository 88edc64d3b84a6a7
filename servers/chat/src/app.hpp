#pragma once

// The chat service's state: configuration, the database, id allocation, the gateway
// hub and (in test mode) the control state. Everything runs on one thread: a handler
// commits its writes and queues its dispatches before the next request is looked at,
// so every session sees the changes in one order.

#include "db.hpp"
#include "http_types.hpp"
#include "rate_limit.hpp"

#include "oru/model/guild/guild.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/message/message.hpp"
#include "oru/model/account/user.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace oru::chat {

class GatewayHub;
struct VoiceRegistry;

struct ServerConfig {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    bool allow_public = false;
    std::string data_dir;
    bool seed_demo = false;
    bool test_mode = false;
    std::uint64_t heartbeat_interval_ms = 41250;
    std::size_t resume_buffer = 8192;
    std::string demo_password = "oru-demo-password";
    // Failed guesses (passwords, codes) allowed per client address and minute.
    std::uint32_t address_guesses_per_minute = 30;
    // Signals one user may send on one direct pair within ten seconds: a call's offer,
    // answer and candidates, and a few restarts, fit easily; two peers caught in a loop
    // of restarts do not, and would otherwise keep each other (and this server) busy.
    // (The same holds for one viewer's or sharer's signals on one direct share.)
    std::uint32_t direct_signals_per_10s = 120;
    // Voice joins (each a switch of channel when the account is in one) and moves one
    // account may make within ten seconds: a person switches a few times a second at
    // most; each switch has the media server end and set up a connection.
    std::uint32_t voice_joins_per_10s = 30;
    // Connections served at once; 0 takes a share of the process's file limit.
    std::size_t max_connections = 0;
    // Time to send a request's headers, and to start the next one on a kept connection.
    std::uint64_t header_timeout_ms = 10'000;
    std::uint64_t idle_timeout_ms = 120'000;
    // Bytes a gateway connection may have waiting to be sent before it is dropped.
    std::size_t send_queue_limit = 8 * 1024 * 1024;
    // Gateway sessions one user may hold, and the bytes all sessions keep for resuming.
    std::size_t sessions_per_user = 10;
    std::size_t resume_memory = 64 * 1024 * 1024;
    // How long an upload that no message took stays.
    std::uint64_t upload_lifetime_ms = 24ull * 3600 * 1000;
    // How long a click on a bot's component waits for the bot's answer.
    std::uint64_t interaction_wait_ms = 3000;
    // How long a connection granted a media room may stay listed before the media
    // server reports its participant there: a client that failed (or crashed) after
    // its grant shows in the channel no longer than this. Only for a media server that
    // reports its rooms to this server (its webhook): 0, the default, waits for ever.
    std::uint64_t media_join_grace_ms = 0;
    // How long a direct share's announcement holds unless renewed (at least a second).
    std::uint64_t p2p_lease_secs = 60;
    std::string media_url;                // the media server voice grants point at
    std::vector<std::uint8_t> media_key;  // the key voice tokens are signed with
};

// A fault rule of test mode: requests whose method and path match are delayed,
// dropped, or answered with the given status and body, `times` times (0: always).
// With `after`, the request is handled first and then its reply is dropped or replaced
// (the service did the work but the client does not learn it).
struct FaultRule {
    std::string method;  // empty: any
    std::string path_prefix;
    std::optional<unsigned> status;
    std::string body;
    std::uint64_t delay_ms = 0;
    bool drop = false;
    bool after = false;
    std::uint64_t times = 0;
    std::uint64_t used = 0;
};

struct RequestLogEntry {
    std::string method;
    std::string path;
    unsigned status = 0;
    std::uint64_t duration_ms = 0;
};

struct TestControl {
    std::unordered_map<std::string, std::string> mailbox;  // lower-cased e-mail -> last code
    std::vector<FaultRule> faults;
    std::deque<RequestLogEntry> requests;
    bool withhold_heartbeat_acks = false;
    // New gateway connections are answered 503 while set; open ones are left alone.
    bool refuse_gateway = false;
};

// A reply that another request gives (a bot answering a click) before the timer
// ends; when it ends first, `on_timeout` is the reply.
struct PendingReply {
    explicit PendingReply(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    std::optional<Response> answer;
    Response on_timeout;

    void settle(Response r) {
        answer = std::move(r);
        timer.cancel();
    }
};

// A click on a bot's component that waits for the bot.
struct WaitingInteraction {
    model::Snowflake bot;
    model::Snowflake channel;
    model::Snowflake message;
    model::Snowflake user;  // who clicked
    std::weak_ptr<PendingReply> reply;
};

class App;

struct RouteCtx {
    App& app;
    const Request& req;
    std::vector<std::string> params;
    model::Snowflake user_id;  // the signed-in user, for routes that need one
    std::string token_hash;

    // The n-th path parameter as an id; a reply of 404 when it is not one.
    model::Snowflake id(std::size_t n) const;
};

using Handler = std::function<Response(RouteCtx&)>;

enum class BodyKind { none, json, upload };

struct Route {
    std::string method;
    std::vector<std::string> pattern;  // "{}" matches one segment
    bool auth = true;
    BodyKind body = BodyKind::json;
    std::size_t body_limit = 64 * 1024;
    Handler handler;
};

class Router {
public:
    void add(std::string method, std::string_view pattern, Handler h, bool auth = true, BodyKind body = BodyKind::json,
             std::size_t body_limit = 64 * 1024);
    // The route for a method and path with its parameters; `path_known` tells a
    // wrong method from an unknown path.
    const Route* match(std::string_view method, std::string_view path, std::vector<std::string>& params,
                       bool& path_known) const;

private:
    std::vector<Route> routes_;
};

class App {
public:
    App(boost::asio::io_context& io, ServerConfig config, std::unique_ptr<Database> db);
    ~App();

    boost::asio::io_context& io;
    ServerConfig config;
    std::unique_ptr<Database> db;
    std::unique_ptr<GatewayHub> hub;
    std::unique_ptr<VoiceRegistry> voice;
    TestControl control;
    Router router;
    RateLimiter limits;
    // Clicks waiting for their bot, by interaction id.
    std::unordered_map<std::uint64_t, WaitingInteraction> interactions;
    // Runs of wrong codes per account (e-mail verification and password reset).
    LockOut code_lockout{10, 15 * 60 * 1000, 24 * 3600 * 1000};

    model::Snowflake next_id();
    std::uint64_t now_ms() const;
    std::string attachments_dir() const;

    // The user that a bearer token belongs to.
    std::optional<model::Snowflake> user_for_token(std::string_view token, std::string* token_hash = nullptr);

private:
    std::uint64_t last_id_ = 0;
};

// A hash of a secret (token, ticket, code) as hexadecimal text: what is stored.
std::string secret_hash(std::string_view secret);
// `bytes` random bytes as URL-safe text.
std::string random_token(std::size_t bytes = 32);
// A six-digit code.
std::string random_code();

void add_auth_routes(Router& r);
void add_user_routes(Router& r);
void add_guild_routes(Router& r);
void add_message_routes(Router& r);
void add_social_routes(Router& r);
void add_media_routes(Router& r);
void add_control_routes(Router& r);
void add_update_routes(Router& r);
void add_voice_routes(Router& r);
void add_moderation_routes(Router& r);
void add_poll_routes(Router& r);
void add_admin_routes(Router& r);
void add_language_routes(Router& r);

// Adds the user to the guild as a member without roles.
model::Member join_guild(App& app, model::Snowflake guild, model::Snowflake user);
// Adds the user to the guild and tells the members and the newcomer.
void admit_member(App& app, model::Snowflake guild, model::Snowflake user);
// Whether the user is banned from the guild (joining through an invite is refused).
bool is_banned(App& app, model::Snowflake guild, model::Snowflake user);
// Everyone who shares a guild or a conversation with the user, and the user.
std::vector<model::Snowflake> people_who_see(App& app, model::Snowflake user);

}  // namespace oru::chat
