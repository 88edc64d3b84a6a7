#pragma once

// Runs the real server process for a test: a fresh data folder, port 0, test mode;
// the address comes from its first line of output. Small blocking HTTP and websocket
// clients talk to it; every wait is bounded.

#include "oru/json/value.hpp"
#include "oru/media_token/token.hpp"
#include "oru/model/common/permissions.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace oru::chat::testing {

// The permission bits of the flags as the service writes them: a decimal string.
inline std::string permission_bits(std::initializer_list<model::Permission> flags) {
    model::Permissions p;
    for (auto f : flags) p |= model::Permissions::of(f);
    return std::to_string(p.bits);
}

// The body the media server posts of a participant's event in its room, signed with
// the key the service was started with.
std::string media_event_body(const std::string& room, const std::string& identity, const std::string& event,
                             const std::string& connection, const media_token::Key& key);

class ServerProcess {
public:
    // Starts the server on a new temporary data folder.
    explicit ServerProcess(std::vector<std::string> extra_args = {}, bool test_mode = true);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void stop();     // SIGTERM, then waits for the exit; the exit status is kept
    void restart();  // stops and starts again on the same data folder
    // As restart, listening on the same port: clients already pointed at it come back.
    void restart_on_same_port();
    int exit_status() const { return exit_status_; }

    const std::string& host() const { return host_; }
    unsigned short port() const { return port_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    pid_t pid() const { return pid_; }

private:
    void start(unsigned short port = 0);
    std::vector<std::string> extra_;
    bool test_mode_ = true;
    std::filesystem::path data_dir_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    std::string host_;
    unsigned short port_ = 0;
};

struct HttpReply {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    json::Value json() const;  // the body parsed; fails the test when it is not JSON
};

struct Header {
    std::string name;
    std::string value;
};

// One keep-alive HTTP connection.
class HttpClient {
public:
    HttpClient(const ServerProcess& server);
    ~HttpClient();
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::string& token = {}, const std::vector<Header>& headers = {});
    bool connected() const;

private:
    void connect();
    std::string host_;
    unsigned short port_;
    // The connection's Beast stream, known only to fixture.cpp: the tests that include
    // this header compile none of Beast.
    class Stream;
    boost::asio::io_context io_;
    std::unique_ptr<Stream> stream_;
};

// A gateway client: frames as parsed values.
class GatewayClient {
public:
    // `receive_buffer`: the socket's receive buffer in bytes (0: the system's), for
    // a client that reads slowly.
    explicit GatewayClient(const ServerProcess& server, int receive_buffer = 0);
    ~GatewayClient();
    void send(const std::string& text);
    // The next text frame, or none when the connection ended or nothing came in time.
    std::optional<json::Value> next(std::chrono::milliseconds within = std::chrono::seconds(5));
    // Frames until one with this op (skipping others); none on end or time-out.
    std::optional<json::Value> until_op(const std::string& op,
                                        std::chrono::milliseconds within = std::chrono::seconds(5));
    // The close code when the server closed the connection with a close frame.
    std::optional<std::uint16_t> close_code() const { return close_code_; }
    std::string close_reason() const { return close_reason_; }
    bool ended() const { return ended_; }

private:
    class Stream;  // Beast's websocket, as for HttpClient
    boost::asio::io_context io_;
    std::unique_ptr<Stream> ws_;
    std::optional<std::uint16_t> close_code_;
    std::string close_reason_;
    bool ended_ = false;
};

// Text helpers over parsed values.
std::string str(const json::Value& v, std::string_view key);
std::uint64_t num(const json::Value& v, std::string_view key);
const json::Value& at(const json::Value& v, std::string_view key);

// A signed-up, verified account and its token.
struct Account {
    std::string username;
    std::string email;
    std::string password;
    std::string token;
    std::string id;
};
Account sign_up(HttpClient& http, const std::string& username, const std::string& password = "correct horse");

// identify on a fresh gateway connection, returning the ready frame's payload.
json::Value identify(GatewayClient& gw, const std::string& token);

}  // namespace oru::chat::testing
