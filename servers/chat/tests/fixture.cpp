/*
 * Starts a chat server as a child process and gives tests clients to drive it over HTTP and a
 * WebSocket gateway. The server prints its address on its first line of output, and both clients
 * connect to the host and port parsed from it, so it must be started first. Server data lives in a
 * temporary directory that outlasts restarts and is removed with the fixture. The JSON helpers
 * record a test failure and return an empty value instead of throwing, so a test carries on after
 * a bad reply. Sign-up and identify chain these pieces into the steps a test needs before its own
 * checks.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace oru::chat::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// create_directory returns false when the name already exists, so a collision draws new numbers
// and the caller owns a directory it created itself. Other filesystem errors throw.
std::filesystem::path fresh_dir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto p = base / ("oru-chat-test-" + std::to_string(rd()) + std::to_string(rd()));
        if (std::filesystem::create_directory(p)) return p;
    }
}
}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> extra_args, bool test_mode)
    : extra_(std::move(extra_args)), test_mode_(test_mode), data_dir_(fresh_dir()) {
    start();
}

// The server is stopped before its directory is deleted, so it cannot write there during removal.
// The error_code overload keeps a failed removal from throwing out of the destructor.
ServerProcess::~ServerProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
}

void ServerProcess::start(unsigned short port) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the dup2 action below makes
    // descriptor 1 a copy without that flag, so stdout survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const auto listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {ORU_CHAT_SERVER_PATH, "--listen",          listen, "--data",
                                     data_dir_.string(),   "--exit-with-parent"};
    if (test_mode_) args.push_back("--test-mode");
    args.insert(args.end(), extra_.begin(), extra_.end());
    // argv holds pointers into the strings of args, so args must be complete before this loop; a
    // later push_back could move them.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, ORU_CHAT_SERVER_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that read returns 0 if the server exits early, rather than
    // waiting out the deadline.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start the server");
    }
    // The first line, within ten seconds.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A read may deliver part of a line, so chunks are gathered until a newline arrives. Timeout,
    // end of file and errors all leave the loop, and the prefix check below then judges what was
    // received.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        auto n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    const std::string prefix = "listening on http://";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    auto rest = line.substr(prefix.size(), line.find('\n') - prefix.size());
    auto colon = rest.rfind(':');
    host_ = rest.substr(0, colon);
    port_ = static_cast<unsigned short>(std::stoi(rest.substr(colon + 1)));
}

// Blocks until the child is reaped, so a following start does not overlap the old process. Setting
// pid_ to -1 makes a second call, such as the destructor's, do nothing. exit_status_ holds the raw
// waitpid value, to be read with macros such as WIFEXITED and WEXITSTATUS.
void ServerProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_status_ = status;
    pid_ = -1;
}

void ServerProcess::restart() {
    stop();
    start();
}

// port_ still holds the value parsed at the previous start, so clients built for that address can
// reconnect.
void ServerProcess::restart_on_same_port() {
    stop();
    start(port_);
}

json::Value HttpReply::json() const {
    auto v = json::Value::parse(body);
    if (!v) {
        ADD_FAILURE() << "reply is not JSON: " << body;
        return {};
    }
    return std::move(*v);
}

class HttpClient::Stream : public beast::tcp_stream {
public:
    using beast::tcp_stream::tcp_stream;
};

HttpClient::HttpClient(const ServerProcess& server) : host_(server.host()), port_(server.port()) { connect(); }

HttpClient::~HttpClient() = default;

void HttpClient::connect() {
    stream_ = std::make_unique<Stream>(io_);
    stream_->connect(tcp::endpoint(asio::ip::make_address(host_), port_));
}

// An open socket only means this side has not closed it; a peer that has gone away shows up in the
// next write or read, which is why request retries.
bool HttpClient::connected() const { return stream_ && stream_->socket().is_open(); }

// Tries at most twice, reconnecting when the kept-alive connection turns out to be dead. Exchange
// failures come back as status 0 with the reason in the body, while a failed connect throws.
HttpReply HttpClient::request(const std::string& method, const std::string& target, const std::string& body,
                              const std::string& token, const std::vector<Header>& headers) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connected()) connect();
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, host_);
        req.keep_alive(true);
        if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        bool has_type = false;
        for (const auto& h : headers) {
            // set replaces a field of the same name, so a caller's header overrides the host or
            // bearer token set above.
            req.set(h.name, h.value);
            if (beast::iequals(h.name, "content-type")) has_type = true;
        }
        if (!body.empty()) {
            if (!has_type) req.set(http::field::content_type, "application/json");
            req.body() = body;
        }
        // Derives Content-Length from the body, so it must follow the body assignment.
        req.prepare_payload();
        beast::error_code ec;
        stream_->expires_after(std::chrono::seconds(30));
        http::write(*stream_, req, ec);
        if (ec) {
            stream_.reset();
            continue;
        }
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> res;
        res.body_limit(64 * 1024 * 1024);
        http::read(*stream_, buffer, res, ec);
        if (ec) {
            stream_.reset();
            // Only a connection closed or reset before a reply earns the second attempt; other
            // errors, such as a body over the 64 MiB limit, are reported at once.
            if (attempt == 0 && (ec == http::error::end_of_stream || ec == asio::error::connection_reset)) continue;
            return HttpReply{0, ec.message(), {}};
        }
        auto& msg = res.get();
        HttpReply out{msg.result_int(), msg.body(), std::string(msg[http::field::content_type])};
        if (!msg.keep_alive()) stream_.reset();
        return out;
    }
    return HttpReply{0, "connection failed", {}};
}

class GatewayClient::Stream : public websocket::stream<tcp::socket> {
public:
    using websocket::stream<tcp::socket>::stream;
};

GatewayClient::GatewayClient(const ServerProcess& server, int receive_buffer) : ws_(std::make_unique<Stream>(io_)) {
    const tcp::endpoint ep(asio::ip::make_address(server.host()), server.port());
    if (receive_buffer > 0) {
        // The socket is opened by hand because the receive buffer should be set before connecting,
        // when TCP negotiates its window scaling.
        ws_->next_layer().open(ep.protocol());
        ws_->next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    ws_->next_layer().connect(ep);
    ws_->handshake(server.host(), "/v1/gateway?v=1");
    ws_->text(true);
}

GatewayClient::~GatewayClient() {
    beast::error_code ec;
    ws_->next_layer().close(ec);
}

void GatewayClient::send(const std::string& text) {
    beast::error_code ec;
    ws_->write(asio::buffer(text), ec);
}

// Runs one asynchronous read on the private io context for at most the given time. Timeout or a
// read error ends the client for good, and later calls return nullopt immediately; a frame that is
// not JSON fails the test but leaves the connection usable.
std::optional<json::Value> GatewayClient::next(std::chrono::milliseconds within) {
    if (ended_) return std::nullopt;
    beast::flat_buffer buffer;
    beast::error_code result;
    bool done = false;
    ws_->async_read(buffer, [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    io_.restart();
    io_.run_for(within);
    if (!done) {
        // The pending handler refers to locals of this call, so it is cancelled and run to
        // completion before returning. A cancelled read leaves the WebSocket stream unusable,
        // hence ended_.
        beast::error_code ec;
        ws_->next_layer().cancel(ec);
        io_.restart();
        io_.run();
        ended_ = true;
        return std::nullopt;
    }
    if (result) {
        ended_ = true;
        // The close code and reason are recorded only when the peer sent a close frame, not for a
        // dropped connection.
        if (result == websocket::error::closed) {
            close_code_ = static_cast<std::uint16_t>(ws_->reason().code);
            close_reason_ = std::string(ws_->reason().reason.c_str());
        }
        return std::nullopt;
    }
    auto v = json::Value::parse(beast::buffers_to_string(buffer.data()));
    if (!v) {
        ADD_FAILURE() << "frame is not JSON";
        return std::nullopt;
    }
    return std::move(*v);
}

// Frames with another op are consumed and lost. One deadline covers the whole search: with 5000 ms
// allowed and a frame after 1200 ms, the next read gets 3800 ms.
std::optional<json::Value> GatewayClient::until_op(const std::string& op, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto f = next(left);
        if (!f) return std::nullopt;
        if (str(*f, "op") == op) return f;
    }
}

// The result refers into v, so v must outlive it; a missing key or a non-object yields a shared
// null value.
const json::Value& at(const json::Value& v, std::string_view key) {
    static const json::Value null_value;
    const json::Value* p = v.is_object() ? v.find(key) : nullptr;
    if (!p) {
        ADD_FAILURE() << "no key " << key << " in " << v.to_text();
        return null_value;
    }
    return *p;
}

std::string str(const json::Value& v, std::string_view key) {
    const auto& x = at(v, key);
    if (!x.is_string()) {
        ADD_FAILURE() << key << " is not a string in " << v.to_text();
        return {};
    }
    return x.as_string();
}

std::uint64_t num(const json::Value& v, std::string_view key) {
    const auto& x = at(v, key);
    if (x.kind() != json::Value::Kind::u64) {
        ADD_FAILURE() << key << " is not an unsigned number in " << v.to_text();
        return 0;
    }
    return x.as_u64();
}

// Registration yields a ticket, the control mailbox yields the mailed code, and the two together
// buy the token and user id. Values are spliced into the JSON and the query unescaped, so pass
// names and passwords without quotes or backslashes.
Account sign_up(HttpClient& http, const std::string& username, const std::string& password) {
    Account a{username, username + "@example.test", password, {}, {}};
    auto reg = http.request("POST", "/v1/auth/register",
                            R"({"username":")" + username + R"(","email":")" + a.email + R"(","password":")" +
                                password + R"(","termsVersion":"2026-11-15","privacyVersion":"2026-11-15"})");
    EXPECT_EQ(reg.status, 200u) << reg.body;
    auto ticket = str(reg.json(), "ticket");
    auto mail = http.request("GET", "/__control/mailbox?email=" + a.email);
    EXPECT_EQ(mail.status, 200u) << mail.body;
    auto code = str(mail.json(), "code");
    auto ver =
        http.request("POST", "/v1/auth/verify-email", R"({"ticket":")" + ticket + R"(","code":")" + code + R"("})");
    EXPECT_EQ(ver.status, 200u) << ver.body;
    auto v = ver.json();
    a.token = str(v, "token");
    a.id = str(at(v, "user"), "id");
    return a;
}

// The server speaks first, so hello is read before identify is sent. The ready payload is returned
// by value because the frame holding it is local.
json::Value identify(GatewayClient& gw, const std::string& token) {
    auto hello = gw.next();
    EXPECT_TRUE(hello && str(*hello, "op") == "hello");
    gw.send(R"({"op":"identify","d":{"token":")" + token + R"(","idle":false}})");
    auto ready = gw.until_op("ready");
    if (!ready) {
        ADD_FAILURE() << "no ready";
        return {};
    }
    return at(*ready, "d");
}

// The event travels inside a signed token valid for 60 seconds, with the event in its name field
// and the connection in its metadata.
std::string media_event_body(const std::string& room, const std::string& identity, const std::string& event,
                             const std::string& connection, const media_token::Key& key) {
    return R"({"event":")" +
           media_token::sign({.room = room,
                              .identity = identity,
                              .name = event,
                              .expires_at = media_token::unix_now() + 60,
                              .metadata = connection,
                              .issue_order = media_token::next_issue_order()},
                             key) +
           "\"}";
}

}  // namespace oru::chat::testing
