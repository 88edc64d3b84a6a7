#pragma once

// The chat service's state: configuration, the database, id allocation, the gateway
// hub and (in test mode) the control state. Everything runs on one thread: a handler
// commits its writes and queues its dispatches before the next request is looked at,
// so every session sees the changes in one order.

#include "db.hpp"
#include "http_types.hpp"

#include "oru/model/guild/guild.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/message/message.hpp"
#include "oru/model/account/user.hpp"

#include <boost/asio/io_context.hpp>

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
    void add(std::string method, std::string_view pattern, Handler h, bool auth = true,
             BodyKind body = BodyKind::json, std::size_t body_limit = 64 * 1024);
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
    TestControl control;
    Router router;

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

}  // namespace oru::chat
