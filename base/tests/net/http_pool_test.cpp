// Kept-alive TLS connections against a loopback server that sends more than it was
// asked for, or closes the connection while it is idle.

#include "oru/net/http.hpp"

#include "loopback_server.hpp"
#include "pki.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace oru::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace test_pki;

std::string reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers each request with {"real":n}, n counting requests over all connections; after
// the first reply it does what `after_first` says on that connection's stream.
class TlsServer : public testing::LoopbackServer {
public:
    using Stream = ssl::stream<tcp::socket>;
    explicit TlsServer(const Pki& pki, std::function<void(Stream&)> after_first)
        : after_first_(std::move(after_first)) {
        SSL_CTX_use_certificate(context_.native_handle(), pki.leaf.get());
        SSL_CTX_use_PrivateKey(context_.native_handle(), pki.leaf_key.get());
        start();
    }
    ~TlsServer() { stop(); }

    int connections() const { return connections_; }
    // Set once `after_first` has run.
    bool done_after_first() const { return done_; }

private:
    void serve(tcp::socket peer) override {
        ++connections_;
        Stream stream(std::move(peer), context_);
        boost::system::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        asio::streambuf in;
        for (;;) {
            const auto n = asio::read_until(stream, in, "\r\n\r\n", ec);
            if (ec) return;
            in.consume(n);
            const int i = ++requests_;
            asio::write(stream, asio::buffer(reply("{\"real\":" + std::to_string(i) + "}")), ec);
            if (ec) return;
            if (i == 1) {
                after_first_(stream);
                done_ = true;
                if (!stream.lowest_layer().is_open()) return;
            }
        }
    }

    ssl::context context_{ssl::context::tls_server};
    std::function<void(Stream&)> after_first_;
    std::atomic<int> connections_ = 0;
    std::atomic<int> requests_ = 0;
    std::atomic<bool> done_ = false;
};

struct Client {
    asio::io_context io;
    std::shared_ptr<ssl::context> tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    std::unique_ptr<HttpConnections> connections;

    explicit Client(const Pki& pki) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(tls->native_handle()), pki.root.get());
        tls->set_verify_mode(ssl::verify_peer);
        connections = std::make_unique<HttpConnections>(io.get_executor(), HttpSettings{.tls = tls});
    }

    // The body of a GET, or the failure's text.
    std::string get(unsigned short port, const std::string& path) {
        const HttpTarget target{.tls = true,
                                .host = "127.0.0.1",
                                .port = std::to_string(port),
                                .path = path,
                                .origin = "https://127.0.0.1:" + std::to_string(port)};
        std::string body;
        HttpExchange request;
        request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        request.on_chunk = [&](std::string_view chunk) {
            body += chunk;
            return true;
        };
        auto done = asio::co_spawn(io, connections->send(target, request), asio::use_future);
        io.restart();
        io.run();
        auto result = done.get();
        if (!result) return "failed: " + result.error().text;
        return body;
    }
};

void wait_for(const TlsServer& server) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.done_after_first() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(server.done_after_first());
    // Long enough for what was sent to arrive over loopback.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A TLS record of data the server sends past a reply, at once or while the connection
// is idle, is no reply to the next request: the connection it came on is not used again.
TEST(HttpPool, TlsRecordPastAReplyDoesNotAnswerTheNextRequest) {
    const std::string forged = reply("{\"forged\":1}");
    struct Case {
        const char* name;
        std::chrono::milliseconds delay;
    } cases[] = {{"right after the reply", std::chrono::milliseconds(0)},
                 {"while idle", std::chrono::milliseconds(200)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pki pki;
        TlsServer server(pki, [&](TlsServer::Stream& stream) {
            std::this_thread::sleep_for(c.delay);
            boost::system::error_code ec;
            asio::write(stream, asio::buffer(forged), ec);
        });
        Client client(pki);
        EXPECT_EQ(client.get(server.port(), "/a"), "{\"real\":1}");
        wait_for(server);
        EXPECT_EQ(client.get(server.port(), "/b"), "{\"real\":2}");
        EXPECT_EQ(client.get(server.port(), "/c"), "{\"real\":3}");
        EXPECT_EQ(server.connections(), 2);
    }
}

// A server that ends an idle kept-alive connection with its TLS close leaves nothing to
// reuse: the next request goes out on a new connection and gets its reply.
TEST(HttpPool, TlsConnectionTheServerClosedIsNotReused) {
    Pki pki;
    std::atomic<bool> closing = false;
    TlsServer server(pki, [&closing](TlsServer::Stream& stream) {
        boost::system::error_code ec;
        // Its close goes out and the socket stays open while it waits for the client's
        // (which never comes: the client drops the connection once it sees the close).
        closing = true;
        stream.shutdown(ec);
        stream.lowest_layer().close(ec);
    });
    Client client(pki);
    EXPECT_EQ(client.get(server.port(), "/a"), "{\"real\":1}");
    // The server is about to write its close: half a second lets it reach the client's
    // socket over the loopback, so the next request's checkout finds it waiting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!closing && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(closing);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(client.get(server.port(), "/b"), "{\"real\":2}");
    EXPECT_EQ(server.connections(), 2);
}

// Session tickets the server sends after the handshake do not keep a connection from
// being reused.
TEST(HttpPool, TlsConnectionIsReusedPastSessionTickets) {
    Pki pki;
    TlsServer server(pki, [](TlsServer::Stream&) {});
    Client client(pki);
    EXPECT_EQ(client.get(server.port(), "/a"), "{\"real\":1}");
    wait_for(server);
    EXPECT_EQ(client.get(server.port(), "/b"), "{\"real\":2}");
    EXPECT_EQ(client.get(server.port(), "/c"), "{\"real\":3}");
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace oru::net
