/*
 * Builds the common starting points for tests over the server's public HTTP API, and offers a raw
 * TCP client beside it. The set-up functions record a test failure on an unexpected status but do
 * not stop the test. The connection keeps received bytes in a buffer that its reading calls share,
 * so bytes that arrive after a marker wait for the next read. Waiting goes through poll with a
 * time limit, so a silent server cannot hang a test.
 */
#include "scenes.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace oru::chat::testing {

// Relies on the creation reply, which already holds the guild and its channels, so no second
// request is needed.
Hall make_hall(HttpClient& http, const Account& owner, const std::string& name) {
    auto r = http.request("POST", "/v1/guilds", R"({"name":")" + name + R"("})", owner.token);
    EXPECT_EQ(r.status, 200u) << r.body;
    auto g = r.json();
    return {str(at(g, "guild"), "id"), str(at(g, "channels").as_array().at(0), "id")};
}

void invite(HttpClient& http, const Hall& hall, const Account& owner, const Account& who) {
    auto code = str(http.request("POST", "/v1/guilds/" + hall.guild + "/invites", "{}", owner.token).json(), "code");
    EXPECT_EQ(http.request("POST", "/v1/invites/" + code, {}, who.token).status, 200u);
}

std::string post_text(HttpClient& http, const std::string& channel, const Account& who, const std::string& text) {
    auto r =
        http.request("POST", "/v1/channels/" + channel + "/messages", R"({"content":")" + text + R"("})", who.token);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200 ? str(r.json(), "id") : std::string();
}

RawConnection::RawConnection(const ServerProcess& server) {
    // A write to a connection the server closed must fail, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    inet_pton(AF_INET, server.host().c_str(), &addr.sin_addr);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to the server");
}

RawConnection::~RawConnection() { close(); }

// Setting the descriptor to -1 makes a second call harmless, so a test may close early and the
// destructor can still run.
void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 10'000) <= 0) return false;
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EINTR;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawConnection::read_until(std::string_view marker, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Hands out the first n bytes and keeps the rest. With "HTTP/1.1 200 OK", a blank line and
    // "body" in the buffer, reading up to "\r\n\r\n" gives 19 bytes and leaves "body".
    auto taken = [&](std::size_t n) {
        std::string out = got_.substr(0, n);
        got_.erase(0, n);
        return out;
    };
    for (;;) {
        if (auto at = got_.find(marker); at != std::string::npos) return taken(at + marker.size());
        // Measured against a fixed deadline, so bytes trickling in cannot extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got_.append(buf, static_cast<std::size_t>(n));
    }
    return taken(got_.size());
}

bool RawConnection::closed_within(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) return true;
        got_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace oru::chat::testing
