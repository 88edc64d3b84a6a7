/*
 * Runs a media server inside the test process and talks to it from outside, over real loopback
 * HTTP. The constructor starts the server on its own thread. The destructor hands the shutdown to
 * that thread, then stops and joins it. The token methods sign with the same key the server was
 * given. The control and participant helpers all go through one blocking request method, so they
 * read the server's state without sharing memory with its thread.
 */
#include "fixture.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>

namespace oru::media_server::testing {

namespace beast = boost::beast;
namespace http = beast::http;

MediaServerFixture::MediaServerFixture(ServerConfig config, std::unique_ptr<MediaBackend> backend, bool test_mode)
    : key_(32) {
    // The same 32 bytes in each fixture: 3, 10, 17 and so on to 31 * 7 + 3 = 220, so no value
    // wraps in a byte.
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    config.key = key_;
    config.test_mode = test_mode;
    // Replaces any port the caller set, so that fixtures don't collide; the port actually bound is
    // read back below.
    config.port = 0;
    auto started = start_server(io_, std::move(config), backend ? std::move(backend) : make_signalling_only_backend());
    // Thrown before the thread exists, so unwinding never meets a joinable std::thread, which
    // would end the process.
    if (!started) throw std::runtime_error(started.error());
    server_ = started->first;
    port_ = started->second.port();
    thread_ = std::thread([this] { io_.run(); });
}

MediaServerFixture::~MediaServerFixture() {
    // The participants' connections end on the server's thread while it still runs.
    std::promise<void> done;
    // The captures by reference stay valid because the join below comes before `done` goes out of
    // scope.
    boost::asio::post(io_, [&] {
        shutdown_server(*server_);
        done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(20));
    // Makes run() return even if work is still pending; without it the join could wait on.
    io_.stop();
    thread_.join();
}

std::string MediaServerFixture::token(const std::string& room, const std::string& identity,
                                      const std::string& name) const {
    return media_token::sign(
        {.room = room, .identity = identity, .name = name, .expires_at = media_token::unix_now() + 3600}, key_);
}

std::string MediaServerFixture::rights_token(const std::string& room, const std::string& identity,
                                             const std::vector<std::string>& sources) const {
    // Read once, so that the token's lifetime is exactly 60 seconds from its issue.
    const auto now = media_token::unix_now();
    return media_token::sign({.room = room,
                              .identity = identity,
                              .expires_at = now + 60,
                              .can_publish = !sources.empty(),
                              .can_subscribe = true,
                              .can_publish_data = true,
                              .can_publish_sources = sources,
                              .purpose = "permission",
                              .issued_at = now},
                             key_);
}

unsigned MediaServerFixture::change_rights(const std::string& room, const std::string& identity,
                                           const std::vector<std::string>& sources) const {
    auto body = json::Value::object();
    body.insert("permission", json::Value::string(rights_token(room, identity, sources)));
    return request("POST", "/rtc/permission", body.to_text()).status;
}

// Uses an io_context of its own, as io_ belongs to the server's thread. A failed connect, write or
// read throws, while an HTTP error status comes back as an ordinary reply.
HttpReply MediaServerFixture::request(const std::string& method, const std::string& target, const std::string& body,
                                      const std::string& bearer) const {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
    req.body() = body;
    // Sets the content length from the body, so it must follow the body's assignment.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), res.body()};
}

json::Value MediaServerFixture::control(const std::string& what, const std::string& body) const {
    auto reply = request("POST", "/__control/" + what, body);
    // Not fatal: the test is marked failed but goes on, and a body that doesn't parse yields null.
    EXPECT_EQ(reply.status, 200u) << what << ": " << reply.body;
    auto parsed = json::Value::parse(reply.body);
    return parsed ? *parsed : json::Value();
}

json::Value MediaServerFixture::control_get(const std::string& what) const {
    auto reply = request("GET", "/__control/" + what);
    EXPECT_EQ(reply.status, 200u) << what;
    auto parsed = json::Value::parse(reply.body);
    return parsed ? *parsed : json::Value();
}

json::Value MediaServerFixture::participant(const std::string& identity) const {
    auto list = participants();
    if (list.is_array())
        for (const auto& p : list.as_array())
            if (const auto* id = p.find("identity"); id && id->as_string() == identity) return p;
    return json::Value();
}

bool MediaServerFixture::wait_for(const std::function<bool(const json::Value&)>& check) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Checks at once, then after each 20 ms pause, so at most about 500 times in 10 seconds.
    while (std::chrono::steady_clock::now() < deadline) {
        if (check(participants())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the server's state, bounded
    }
    return false;
}

}  // namespace oru::media_server::testing
