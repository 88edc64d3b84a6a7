// The websocket connector against loopback servers: an echo server (plain or TLS) that
// records each upgrade request, and a CONNECT proxy stand-in that tunnels, refuses or
// misbehaves.

#include "oru/net/websocket.hpp"

#include "../async_support.hpp"
#include "oru/net/proxy.hpp"
#include "oru/net/tls.hpp"
#include "hostile_server.hpp"
#include "loopback_server.hpp"
#include "pki.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace oru::net {
namespace {

using namespace test_pki;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stage = WsFailure::Stage;

const auto loopback = asio::ip::make_address("127.0.0.1");

using testing::LoopbackServer;

// Echoes every message with its type until the client goes. With a certificate it
// speaks TLS first; told to decline, it answers every upgrade with 403.
class EchoServer final : public LoopbackServer {
public:
    struct Upgrade {
        std::string target, host, user_agent, custom;
    };

    explicit EchoServer(X509* cert = nullptr, EVP_PKEY* key = nullptr, bool decline = false) : decline_(decline) {
        if (cert) {
            tls_.emplace(ssl::context::tls_server);
            SSL_CTX_use_certificate(tls_->native_handle(), cert);
            SSL_CTX_use_PrivateKey(tls_->native_handle(), key);
        }
        start();
    }
    ~EchoServer() { stop(); }

    std::vector<Upgrade> upgrades() {
        std::lock_guard lock(mutex_);
        return upgrades_;
    }

private:
    void serve(tcp::socket peer) override {
        if (decline_) {
            asio::streambuf request;
            boost::system::error_code ec;
            asio::read_until(peer, request, "\r\n\r\n", ec);
            asio::write(peer, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), ec);
            return;
        }
        if (!tls_) return echo(websocket::stream<tcp::socket>(std::move(peer)));
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(peer), *tls_);
        boost::system::error_code ec;
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (!ec) echo(std::move(ws));
    }

    template <class Ws>
    void echo(Ws ws) {
        boost::system::error_code ec;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(ws.next_layer(), buffer, request, ec);
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            upgrades_.push_back({std::string(request.target()), std::string(request[http::field::host]),
                                 std::string(request[http::field::user_agent]), std::string(request["X-Test"])});
        }
        ws.accept(request, ec);
        if (ec) return;
        for (;;) {
            buffer.clear();
            ws.read(buffer, ec);
            if (ec) return;
            ws.text(ws.got_text());
            ws.write(buffer.data(), ec);
            if (ec) return;
        }
    }

    std::optional<ssl::context> tls_;
    bool decline_ = false;
    std::mutex mutex_;
    std::vector<Upgrade> upgrades_;
};

// A CONNECT proxy: records each request's header, then tunnels to the host and port
// it names, or answers as its mode says.
class ConnectProxy final : public LoopbackServer {
public:
    enum class Mode { Tunnel, Refuse, HangUp, EndlessHeader };

    explicit ConnectProxy(Mode mode = Mode::Tunnel) : mode_(mode) { start(); }
    ~ConnectProxy() { stop(); }

    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve(tcp::socket client) override {
        boost::system::error_code ec;
        asio::streambuf head;
        const std::size_t n = asio::read_until(client, head, "\r\n\r\n", ec);
        if (ec) return;
        std::string request(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        switch (mode_) {
            case Mode::Refuse:
                asio::write(client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\n\r\n")), ec);
                return;
            case Mode::HangUp: return;
            case Mode::EndlessHeader: {
                const std::string line = "X-Filler: " + std::string(1000, 'x') + "\r\n";
                asio::write(client, asio::buffer(std::string("HTTP/1.1 200 OK\r\n")), ec);
                while (!ec) asio::write(client, asio::buffer(line), ec);
                return;
            }
            case Mode::Tunnel: break;
        }
        // "CONNECT host:port HTTP/1.1"
        const auto start = request.find(' ') + 1;
        const auto colon = request.find(':', start);
        const auto end = request.find(' ', colon);
        tcp::socket upstream(io_);
        upstream.connect(
            tcp::endpoint(asio::ip::make_address(request.substr(start, colon - start)),
                          static_cast<unsigned short>(std::stoi(request.substr(colon + 1, end - colon - 1)))),
            ec);
        if (ec) return;
        asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
        // Anything the client sent after its header goes first.
        if (head.size() > n) asio::write(upstream, asio::buffer(head.data() + n), ec);
        auto relay = [](tcp::socket& from, tcp::socket& to) {
            char chunk[4096];
            boost::system::error_code e;
            for (;;) {
                const std::size_t got = from.read_some(asio::buffer(chunk), e);
                if (e) break;
                asio::write(to, asio::buffer(chunk, got), e);
                if (e) break;
            }
            from.shutdown(tcp::socket::shutdown_both, e);
            to.shutdown(tcp::socket::shutdown_both, e);
        };
        std::thread back([&] { relay(upstream, client); });
        relay(client, upstream);
        back.join();
    }

    Mode mode_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

using Opened = std::expected<std::unique_ptr<WebSocket>, WsFailure>;

[[nodiscard]] Opened open(asio::io_context& io, WsTarget target, WsSettings settings) {
    return test::run(io, open_websocket(io.get_executor(), std::move(target), std::move(settings)));
}

WsTarget loopback_target(const LoopbackServer& server, bool tls) {
    return {.tls = tls,
            .host = "127.0.0.1",
            .port = server.port_text(),
            .resource = "/rtc?access_token=t",
            .host_header = "127.0.0.1:" + server.port_text()};
}

struct Received {
    bool text = false;
    std::string data;
};

// Sends one message and reads the next one back.
[[nodiscard]] std::expected<Received, WsReadEnd> round_trip(asio::io_context& io, WebSocket& ws, std::string message) {
    return test::run(io, [&]() -> asio::awaitable<std::expected<Received, WsReadEnd>> {
        if (auto ec = co_await ws.write(message))
            co_return std::unexpected(WsReadEnd{WsReadEnd::Kind::Other, ec, ec.message(), {}, {}});
        auto got = co_await ws.read();
        if (!got) co_return std::unexpected(std::move(got.error()));
        co_return Received{got->text, std::string(got->data)};
    }());
}

TEST(WebSocketConnector, OpensDirectlyOrThroughTheProxyPlainOrTls) {
    Pki pki;
    auto roots = tls_context_with_roots({der_of(pki.root.get())});
    ASSERT_TRUE(roots) << roots.error();
    struct Case {
        const char* name;
        bool tls;
        bool proxy;
        bool text;
    };
    for (const Case& c :
         {Case{"plain", false, false, true}, Case{"tls", true, false, false},
          Case{"plain through the proxy", false, true, false}, Case{"tls through the proxy", true, true, true}}) {
        SCOPED_TRACE(c.name);
        EchoServer server(c.tls ? pki.leaf.get() : nullptr, pki.leaf_key.get());
        ConnectProxy proxy;
        asio::io_context io;
        WsSettings settings{.headers = {{"X-Test", "yes"}}, .tls = roots->context, .text = c.text};
        if (c.proxy) settings.proxy = "http://user:secret@127.0.0.1:" + proxy.port_text() + "/ignored";
        auto ws = open(io, loopback_target(server, c.tls), settings);
        ASSERT_TRUE(ws) << ws.error().text;

        auto echoed = round_trip(io, **ws, "hello");
        ASSERT_TRUE(echoed) << echoed.error().text;
        EXPECT_EQ(echoed->data, "hello");
        EXPECT_EQ(echoed->text, c.text);
        (void)test::run(io, (*ws)->close(1000, "done"));

        auto upgrades = server.upgrades();
        ASSERT_EQ(upgrades.size(), 1u);
        EXPECT_EQ(upgrades[0].target, "/rtc?access_token=t");
        EXPECT_EQ(upgrades[0].host, "127.0.0.1:" + server.port_text());
        EXPECT_EQ(upgrades[0].custom, "yes");
        EXPECT_EQ(upgrades[0].user_agent, "") << "the library's own user agent went out";

        auto requests = proxy.requests();
        if (!c.proxy) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        const std::string tunnel = "127.0.0.1:" + server.port_text();
        EXPECT_EQ(requests[0], "CONNECT " + tunnel + " HTTP/1.1\r\nHost: " + tunnel +
                                   "\r\nProxy-Authorization: Basic " + base64_standard("user:secret") + "\r\n\r\n");
    }
}

TEST(WebSocketConnector, AProxyThatGivesNoTunnelFailsTheOpening) {
    EchoServer server;
    struct Case {
        const char* name;
        ConnectProxy::Mode mode;
        std::string text;
    };
    for (const Case& c :
         {Case{"refused", ConnectProxy::Mode::Refuse, "Proxy connection failed: HTTP/1.1 403 Forbidden"},
          Case{"hung up", ConnectProxy::Mode::HangUp, "Proxy connection closed while reading response"},
          Case{"endless header", ConnectProxy::Mode::EndlessHeader, "Proxy response header too large"}}) {
        SCOPED_TRACE(c.name);
        ConnectProxy proxy(c.mode);
        asio::io_context io;
        auto ws = open(io, loopback_target(server, false), {.proxy = "http://127.0.0.1:" + proxy.port_text()});
        ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error().stage, Stage::Proxy);
        EXPECT_EQ(ws.error().text, c.text);
        EXPECT_EQ(proxy.requests().size(), 1u);
    }
    EXPECT_TRUE(server.upgrades().empty()) << "a refused tunnel reached the server";

    // A proxy that cannot be reached (its port closed again), or named by no URL.
    asio::io_context io;
    tcp::acceptor closed(io, tcp::endpoint(loopback, 0));
    const std::string closed_port = std::to_string(closed.local_endpoint().port());
    closed.close();
    auto unreachable = open(io, loopback_target(server, false), {.proxy = "http://127.0.0.1:" + closed_port});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().stage, Stage::Proxy);
    EXPECT_EQ(unreachable.error().code, asio::error::connection_refused);
    auto no_url = open(io, loopback_target(server, false), {.proxy = "no proxy here"});
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error().stage, Stage::Proxy);
    EXPECT_EQ(no_url.error().text.rfind("Invalid proxy URL: ", 0), 0u) << no_url.error().text;
}

TEST(WebSocketConnector, AMessageOverTheBoundEndsTheReadAsAProtocolFailure) {
    EchoServer server;
    constexpr std::size_t bound = 1024;
    struct Case {
        std::size_t size;
        bool arrives;
    };
    for (const Case& c : {Case{bound, true}, Case{bound + 1, false}}) {
        SCOPED_TRACE(c.size);
        asio::io_context io;
        auto ws = open(io, loopback_target(server, false), {.read_message_max = bound});
        ASSERT_TRUE(ws) << ws.error().text;
        auto echoed = round_trip(io, **ws, std::string(c.size, 'x'));
        ASSERT_EQ(echoed.has_value(), c.arrives);
        if (c.arrives) {
            EXPECT_EQ(echoed->data.size(), c.size);
            continue;
        }
        EXPECT_EQ(echoed.error().kind, WsReadEnd::Kind::Protocol);
        EXPECT_EQ(echoed.error().code, websocket::error::message_too_big);
    }
}

TEST(WebSocketConnector, TheServerMustProveTheNameAskedFor) {
    Pki pki;
    auto roots = tls_context_with_roots({der_of(pki.root.get())});
    ASSERT_TRUE(roots) << roots.error();
    auto other_roots = tls_context_with_roots({der_of(pki.other.get())});
    ASSERT_TRUE(other_roots) << other_roots.error();
    struct Case {
        const char* name;
        X509* cert;
        std::shared_ptr<ssl::context> trust;
        bool opens;
    };
    for (const Case& c : {Case{"its name", pki.leaf.get(), roots->context, true},
                          Case{"another name", pki.elsewhere.get(), roots->context, false},
                          Case{"an untrusted root", pki.leaf.get(), other_roots->context, false}}) {
        SCOPED_TRACE(c.name);
        EchoServer server(c.cert, pki.leaf_key.get());
        asio::io_context io;
        auto ws = open(io, loopback_target(server, true), {.tls = c.trust});
        EXPECT_EQ(ws.has_value(), c.opens);
        if (c.opens) continue;
        EXPECT_EQ(ws.error().stage, Stage::TlsHandshake);
        EXPECT_NE(ws.error().text.find("certificate verify failed"), std::string::npos) << ws.error().text;
        EXPECT_TRUE(server.upgrades().empty());
    }
}

TEST(WebSocketConnector, ADeclinedUpgradeCarriesTheStatus) {
    EchoServer server(nullptr, nullptr, true);
    asio::io_context io;
    auto ws = open(io, loopback_target(server, false), {});
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().stage, Stage::Upgrade);
    EXPECT_EQ(ws.error().status, 403u);
    EXPECT_TRUE(ws.error().declined);
}

}  // namespace
}  // namespace oru::net

namespace oru::net {
namespace {

using Millis = std::chrono::milliseconds;

Millis since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

WsTarget plain_target(unsigned short port) {
    return {.host = "127.0.0.1",
            .port = std::to_string(port),
            .resource = "/",
            .host_header = "127.0.0.1:" + std::to_string(port)};
}

// One websocket peer at a time, played by a script on the server's thread after the
// upgrade (plain, or TLS with a certificate); the script writes raw frames so it can be
// as slow as it likes at each step.
class ScriptedPeer final : public LoopbackServer {
public:
    struct Wire {
        std::function<void(std::string_view)> send;
        std::function<void()> take_some;  // waits for some bytes from the client
        unsigned short client_port = 0;   // the client's end of the connection
    };
    using Script = std::function<void(Wire&)>;

    explicit ScriptedPeer(Script script, X509* cert = nullptr, EVP_PKEY* key = nullptr) : script_(std::move(script)) {
        if (cert) {
            tls_.emplace(ssl::context::tls_server);
            SSL_CTX_use_certificate(tls_->native_handle(), cert);
            SSL_CTX_use_PrivateKey(tls_->native_handle(), key);
        }
        start();
    }
    ~ScriptedPeer() { stop(); }

private:
    void serve(tcp::socket peer) override {
        boost::system::error_code ec;
        if (!tls_) {
            websocket::stream<tcp::socket> ws(std::move(peer));
            ws.accept(ec);
            if (!ec) play(ws.next_layer());
            return;
        }
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(peer), *tls_);
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (!ec) ws.accept(ec);
        if (!ec) play(ws.next_layer());
    }

    template <class Stream>
    void play(Stream& s) {
        boost::system::error_code ec;
        Wire wire{[&](std::string_view bytes) { asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec); },
                  [&] {
                      char sink[256];
                      (void)s.read_some(asio::buffer(sink), ec);
                  },
                  beast::get_lowest_layer(s).remote_endpoint(ec).port()};
        script_(wire);
    }

    Script script_;
    std::optional<ssl::context> tls_;
};

// A close frame as a server sends it (unmasked), with a code and a short reason.
std::string close_frame(std::uint16_t code, std::string_view reason) {
    std::string f{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                  static_cast<char>(code & 0xff)};
    return f.append(reason);
}

constexpr auto close_bound = Millis(400);
// How late past the bound an end may come on a loaded machine.
constexpr auto slack = Millis(500);

// A read that refuses a frame answers with a close and waits for the server to end its
// stream; a server that never does, and a close the server never answers, end at the
// close bound all the same, not before it. The refused frame keeps its cause.
TEST(WebSocketConnector, AClosingHandshakeTheServerNeverFinishesEndsAtTheCloseBound) {
    using testing::Hostile;
    for (const bool refused_frame : {true, false}) {
        SCOPED_TRACE(refused_frame ? "refused frame" : "our close");
        testing::HostileServer server(refused_frame ? Hostile::WsHugeFrame : Hostile::WsStalledFrame);
        asio::io_context io;
        auto ws = open(io, plain_target(server.port()), {.read_message_max = 1024, .close_timeout = close_bound});
        ASSERT_TRUE(ws) << ws.error().text;
        const auto start = std::chrono::steady_clock::now();
        if (refused_frame) {
            auto got = test::run(io, (*ws)->read());
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, WsReadEnd::Kind::Protocol) << got.error().text;
            EXPECT_EQ(got.error().code, websocket::error::message_too_big) << got.error().text;
        } else {
            const auto ec = test::run(io, (*ws)->close(1000, "bye"));
            EXPECT_EQ(ec, beast::error::timeout) << ec.message();
        }
        const auto took = since(start);
        EXPECT_GE(took, close_bound - Millis(20));
        EXPECT_LT(took, close_bound + slack);
        EXPECT_TRUE(server.all_ended(std::chrono::seconds(2)));
    }
}

// The server's close frame is the answer however late its end of the stream comes: the
// read reports the close with its code and reason, at once when the stream ends soon,
// at the close bound when it does not; over TLS as well.
TEST(WebSocketConnector, TheServersCloseKeepsItsCodeWhenItsStreamEndsLate) {
    Pki pki;
    auto roots = tls_context_with_roots({der_of(pki.root.get())});
    ASSERT_TRUE(roots) << roots.error();
    for (const bool tls : {false, true}) {
        for (const auto hold : {close_bound / 2, close_bound * 3}) {
            SCOPED_TRACE(::testing::Message() << (tls ? "tls " : "plain ") << hold.count() << " ms");
            ScriptedPeer server(
                [hold](ScriptedPeer::Wire& wire) {
                    wire.send(close_frame(4004, "refused"));
                    wire.take_some();  // our answering close
                    std::this_thread::sleep_for(hold);
                },
                tls ? pki.leaf.get() : nullptr, pki.leaf_key.get());
            asio::io_context io;
            auto ws = open(io, loopback_target(server, tls), {.tls = roots->context, .close_timeout = close_bound});
            ASSERT_TRUE(ws) << ws.error().text;
            const auto start = std::chrono::steady_clock::now();
            auto got = test::run(io, (*ws)->read());
            const auto took = since(start);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, WsReadEnd::Kind::Closed) << got.error().text;
            EXPECT_EQ(got.error().close_code, std::optional<std::uint16_t>(4004));
            EXPECT_EQ(got.error().close_reason, "refused");
            EXPECT_GE(took, std::min(hold, close_bound) - Millis(20));
            EXPECT_LT(took, std::min(hold, close_bound) + slack);
        }
    }
}

// A server that answers our close inside the bound, however slowly, ends it cleanly.
TEST(WebSocketConnector, OurCloseAnsweredInsideTheBoundSucceeds) {
    const auto delay = close_bound * 3 / 4;
    ScriptedPeer server([delay](ScriptedPeer::Wire& wire) {
        wire.take_some();  // our close
        std::this_thread::sleep_for(delay);
        wire.send(close_frame(1000, ""));
    });
    asio::io_context io;
    auto ws = open(io, plain_target(server.port()), {.close_timeout = close_bound});
    ASSERT_TRUE(ws) << ws.error().text;
    const auto start = std::chrono::steady_clock::now();
    const auto ec = test::run(io, (*ws)->close(1000, "bye"));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GE(since(start), delay - Millis(20));
}

// A read waiting on a quiet server runs no timer: the loop has nothing to do until the
// server speaks.
TEST(WebSocketConnector, AReadWaitingOnAQuietServerWakesNothing) {
    EchoServer server;
    asio::io_context io;
    auto ws = open(io, loopback_target(server, false), {.close_timeout = Millis(100)});
    ASSERT_TRUE(ws) << ws.error().text;
    auto read = test::start(io, (*ws)->read());
    test::settle(io);
    ASSERT_NE(read.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    io.restart();
    const std::size_t handlers = io.run_for(Millis(600));
    EXPECT_EQ(handlers, 0u);
    (*ws)->shut();
    auto got = test::drive(io, read);
    EXPECT_FALSE(got);
}

}  // namespace
}  // namespace oru::net

namespace oru::net {
namespace {

using Millis = std::chrono::milliseconds;
using testing::Hostile;
using testing::HostileServer;

constexpr auto stall_bound = Millis(600);
// Only a hang misses this: the bound holds on a loaded machine under the sanitizers.
constexpr auto hang_bound = std::chrono::seconds(8);

Millis elapsed(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

// A write the server takes none of fails at the stall bound, and the connection ends
// with it (a read behind it ends too); a write the server takes slowly but steadily
// runs past the bound to its end.
TEST(WebSocketWrite, AWriteTheServerStopsTakingEndsAtTheStallBound) {
    const std::string big(8u << 20, 'x');
    struct Case {
        Hostile how;
        bool stalls;
    };
    for (const Case& c : {Case{Hostile::WsDeaf, true}, Case{Hostile::WsSlowReader, false}}) {
        SCOPED_TRACE(testing::hostile_name(c.how));
        HostileServer server(c.how, {.trickle_every = Millis(40)});
        asio::io_context io;
        auto ws = open(io, plain_target(server.port()), {.write_stall_timeout = stall_bound});
        ASSERT_TRUE(ws) << ws.error().text;
        auto read = test::start(io, (*ws)->read());
        const auto start = std::chrono::steady_clock::now();
        const auto ec = test::run(io, (*ws)->write(big));
        const auto took = elapsed(start);
        EXPECT_GE(took, stall_bound - Millis(20));
        if (!c.stalls) {
            EXPECT_FALSE(ec) << ec.message();
            (*ws)->shut();
            (void)test::drive(io, read);
            continue;
        }
        EXPECT_EQ(ec, beast::error::timeout) << ec.message();
        EXPECT_LT(took, hang_bound);
        auto got = test::drive(io, read);
        EXPECT_FALSE(got);
    }
}

// Without a bound a write waits for the server as long as it takes: a slow server is
// no fault of its own.
TEST(WebSocketWrite, NoStallBoundUnlessOneIsSet) {
    HostileServer server(Hostile::WsDeaf);
    asio::io_context io;
    auto ws = open(io, plain_target(server.port()), {});
    ASSERT_TRUE(ws) << ws.error().text;
    const std::string big(8u << 20, 'x');  // the write reads it until it ends
    auto write = test::start(io, (*ws)->write(big));
    io.restart();
    io.run_for(stall_bound * 3);
    EXPECT_NE(write.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    (*ws)->shut();
    EXPECT_TRUE(test::drive(io, write));
}

// The client's end of a loopback connection, found by its port among this process's
// descriptors.
int client_socket(unsigned short port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in at{};
        socklen_t size = sizeof at;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0 || at.sin_family != AF_INET) continue;
        if (ntohs(at.sin_port) == port) return fd;
    }
    return -1;
}

// Fills the socket's way out until the system takes no more, the server's window and
// then the socket's own queue; the bytes never reach the websocket, whose server reads
// nothing.
std::size_t fill_send_queue(int fd) {
    const std::string chunk(64 * 1024, 'f');
    std::size_t total = 0;
    for (int quiet = 0; quiet < 3;) {
        const auto n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            quiet = 0;
            continue;
        }
        // Full for now; the queue may yet drain into the server's window.
        ++quiet;
        std::this_thread::sleep_for(Millis(50));
    }
    return total;
}

// The server sends a message with a frame past the bound right behind it, and reads
// nothing: the read that meets the refused frame finds it already buffered, and the
// close frame it answers with cannot go out. The close bound still ends the read.
TEST(WebSocketConnector, ARefusedFrameAlreadyReadEndsAtTheCloseBoundWhenNothingCanBeSent) {
    std::promise<unsigned short> client_port;
    std::promise<void> go, done;
    auto go_seen = go.get_future();
    auto done_seen = done.get_future();
    ScriptedPeer server([&](ScriptedPeer::Wire& wire) {
        client_port.set_value(wire.client_port);
        if (go_seen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        std::string bytes{'\x81', '\x02', 'h', 'i'};
        bytes += "\x81\x7f";
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(((1ull << 40) >> shift) & 0xff));
        wire.send(bytes);
        // Holds the connection, reading nothing, until the test is over.
        (void)done_seen.wait_for(std::chrono::seconds(30));
    });
    struct Release {
        std::promise<void>& done;
        ~Release() { done.set_value(); }
    } release{done};
    asio::io_context io;
    auto ws = open(io, plain_target(server.port()), {.read_message_max = 1024, .close_timeout = close_bound});
    ASSERT_TRUE(ws) << ws.error().text;
    auto port = client_port.get_future();
    ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const int fd = client_socket(port.get());
    ASSERT_GE(fd, 0);
    EXPECT_GT(fill_send_queue(fd), 0u);
    go.set_value();
    auto first = test::run(io, (*ws)->read());
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->data, "hi");
    const auto start = std::chrono::steady_clock::now();
    auto got = test::run(io, (*ws)->read());
    const auto took = elapsed(start);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, WsReadEnd::Kind::TimedOut) << got.error().text;
    EXPECT_GE(took, close_bound - Millis(20));
    EXPECT_LT(took, hang_bound);
}

// A frame past the bound from a server that then says nothing and reads nothing ends the
// read at the close bound with the refused frame as its cause, over TLS as without it.
TEST(WebSocketConnector, ARefusedFrameKeepsItsCauseOverTlsToo) {
    Pki pki;
    auto roots = tls_context_with_roots({der_of(pki.root.get())});
    ASSERT_TRUE(roots) << roots.error();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        ScriptedPeer server(
            [](ScriptedPeer::Wire& wire) {
                std::string header = "\x81\x7f";
                for (int shift = 56; shift >= 0; shift -= 8)
                    header.push_back(static_cast<char>(((1ull << 40) >> shift) & 0xff));
                wire.send(header);
                std::this_thread::sleep_for(close_bound * 4);
            },
            tls ? pki.leaf.get() : nullptr, pki.leaf_key.get());
        asio::io_context io;
        auto ws = open(io, loopback_target(server, tls),
                       {.tls = roots->context, .read_message_max = 1024, .close_timeout = close_bound});
        ASSERT_TRUE(ws) << ws.error().text;
        const auto start = std::chrono::steady_clock::now();
        auto got = test::run(io, (*ws)->read());
        const auto took = elapsed(start);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, WsReadEnd::Kind::Protocol) << got.error().text;
        EXPECT_EQ(got.error().code, websocket::error::message_too_big) << got.error().text;
        EXPECT_GE(took, close_bound - Millis(20));
        EXPECT_LT(took, hang_bound);
    }
}

// Over TLS too, a write the server takes none of fails at the stall bound with the stall
// as its cause, however the shut connection broke the TLS layer's own write; the read
// behind it ends with it.
TEST(WebSocketWrite, AWriteTheServerStopsTakingEndsAtTheStallBoundOverTls) {
    Pki pki;
    auto roots = tls_context_with_roots({der_of(pki.root.get())});
    ASSERT_TRUE(roots) << roots.error();
    std::promise<void> done;
    auto done_seen = done.get_future();
    ScriptedPeer server([&](ScriptedPeer::Wire&) { (void)done_seen.wait_for(std::chrono::seconds(30)); },
                        pki.leaf.get(), pki.leaf_key.get());
    struct Release {
        std::promise<void>& done;
        ~Release() { done.set_value(); }
    } release{done};
    asio::io_context io;
    auto ws = open(io, loopback_target(server, true), {.tls = roots->context, .write_stall_timeout = stall_bound});
    ASSERT_TRUE(ws) << ws.error().text;
    auto read = test::start(io, (*ws)->read());
    const std::string big(16u << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    const auto ec = test::run(io, (*ws)->write(big));
    const auto took = elapsed(start);
    EXPECT_EQ(ec, beast::error::timeout) << ec.message();
    EXPECT_GE(took, stall_bound - Millis(20));
    EXPECT_LT(took, hang_bound);
    auto got = test::drive(io, read);
    EXPECT_FALSE(got);
}

// The frames the library writes on its own are bounded as ours are. With the way to the
// server full, a ping's pong cannot go out: the read that met the ping ends at the stall
// bound as a time-out, rather than wait for as long as the server holds the connection.
// The answer to the server's close cannot go out either: the read ends at the close
// bound with the server's close and its code. Over TLS as without it.
TEST(WebSocketWrite, AFrameTheLibrarySendsEndsTheReadWhenTheServerTakesNothing) {
    Pki pki;
    auto roots = tls_context_with_roots({der_of(pki.root.get())});
    ASSERT_TRUE(roots) << roots.error();
    struct Case {
        const char* name;
        std::string frame;
        WsReadEnd::Kind kind;
        Millis bound;
    };
    const Case cases[] = {{"ping", std::string{'\x89', '\x04'} + "beat", WsReadEnd::Kind::TimedOut, stall_bound},
                          {"close", close_frame(4004, "refused"), WsReadEnd::Kind::Closed, close_bound}};
    for (const auto& c : cases) {
        for (const bool tls : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (tls ? " tls" : " plain"));
            std::promise<unsigned short> client_port;
            std::promise<void> go, done;
            auto go_seen = go.get_future();
            auto done_seen = done.get_future();
            ScriptedPeer server(
                [&](ScriptedPeer::Wire& wire) {
                    client_port.set_value(wire.client_port);
                    if (go_seen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
                    wire.send(c.frame);
                    // Holds the connection, reading nothing, until the case is over.
                    (void)done_seen.wait_for(std::chrono::seconds(30));
                },
                tls ? pki.leaf.get() : nullptr, pki.leaf_key.get());
            struct Release {
                std::promise<void>& done;
                ~Release() { done.set_value(); }
            } release{done};
            asio::io_context io;
            auto ws = open(io, loopback_target(server, tls),
                           {.tls = roots->context, .close_timeout = close_bound, .write_stall_timeout = stall_bound});
            ASSERT_TRUE(ws) << ws.error().text;
            auto port = client_port.get_future();
            ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const int fd = client_socket(port.get());
            ASSERT_GE(fd, 0);
            EXPECT_GT(fill_send_queue(fd), 0u);
            go.set_value();
            const auto start = std::chrono::steady_clock::now();
            auto read = test::start(io, (*ws)->read());
            io.restart();
            while (read.wait_for(std::chrono::seconds(0)) != std::future_status::ready && elapsed(start) < hang_bound)
                io.run_one_for(Millis(10));
            const auto took = elapsed(start);
            if (read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                (*ws)->shut();
                (void)test::drive(io, read);
                ADD_FAILURE() << "the read did not end";
                continue;
            }
            auto got = read.get();
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
            if (c.kind == WsReadEnd::Kind::TimedOut) {
                EXPECT_EQ(got.error().code, beast::error::timeout);
            } else {
                EXPECT_EQ(got.error().close_code, std::optional<std::uint16_t>(4004));
            }
            EXPECT_GE(took, c.bound - Millis(20));
            EXPECT_LT(took, hang_bound);
        }
    }
}

// The memory a large message took is given back once the next message is read; small
// messages keep what they need.
TEST(WebSocketConnector, TheReadBufferIsGivenBackAfterALargeMessage) {
    EchoServer server;
    asio::io_context io;
    auto ws = open(io, loopback_target(server, false), {});
    ASSERT_TRUE(ws) << ws.error().text;
    const std::size_t large = 512 * 1024;
    auto echoed = round_trip(io, **ws, std::string(large, 'x'));
    ASSERT_TRUE(echoed) << echoed.error().text;
    ASSERT_EQ(echoed->data.size(), large);
    EXPECT_GE((*ws)->read_buffer_capacity(), large);
    for (int i = 0; i < 3; ++i) {
        auto small = round_trip(io, **ws, "small");
        ASSERT_TRUE(small) << small.error().text;
        EXPECT_EQ(small->data, "small");
        EXPECT_LE((*ws)->read_buffer_capacity(), 64u * 1024);
    }
}

}  // namespace
}  // namespace oru::net
