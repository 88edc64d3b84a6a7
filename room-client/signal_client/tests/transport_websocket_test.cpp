// The built-in transport's websocket connect against a loopback server that refuses
// whatever it is asked (an upgrade, a tunnel): the failures reach the signalling in
// its own texts.

#include "oru/room/signal_client/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace oru::room::signal_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connects to `url` (through `proxy` when set) while the server on `acceptor` answers
// the first bytes it reads with 403.
[[nodiscard]] std::expected<std::shared_ptr<WebSocketConnection>, TransportError> refused_connect(
    const std::string& url, const std::optional<std::string>& proxy, tcp::acceptor& acceptor) {
    std::thread server([&] {
        asio::io_context server_io;
        tcp::socket peer(server_io);
        boost::system::error_code ec;
        acceptor.accept(peer, ec);
        if (ec) return;
        // Whatever arrives first (a TLS hello holds no blank line) is answered.
        char in[4096];
        (void)peer.read_some(asio::buffer(in), ec);
        asio::write(peer, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), ec);
        peer.shutdown(tcp::socket::shutdown_both, ec);
    });
    if (proxy)
        EXPECT_EQ(::setenv("HTTP_PROXY", proxy->c_str(), 1), 0);
    else
        EXPECT_EQ(::unsetenv("HTTP_PROXY"), 0);
    asio::io_context io;
    auto future = asio::co_spawn(io, native_connect_websocket(url, {}, 10'000), asio::use_future);
    io.run();
    server.join();
    EXPECT_EQ(::unsetenv("HTTP_PROXY"), 0);
    return future.get();
}

TEST(TransportWebSocket, RefusalsReachTheSignallingInItsOwnTexts) {
    ASSERT_EQ(::unsetenv("http_proxy"), 0);
    struct Case {
        const char* name;
        bool through_proxy;
        const char* scheme;
        std::string text;
    };
    for (const Case& c : {
             Case{"upgrade declined", false, "ws", "transport http error: status 403"},
             Case{"tunnel refused", true, "ws",
                  "transport connection error: Proxy connection failed: HTTP/1.1 403 Forbidden"},
             Case{"no TLS where TLS was asked", false, "wss", "transport connection error: TLS connection error: "},
         }) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::string port = std::to_string(acceptor.local_endpoint().port());
        // Through the proxy the server named is never reached: the proxy answers first.
        const std::string url = std::string(c.scheme) + "://127.0.0.1:" + (c.through_proxy ? "1" : port) + "/rtc";
        auto connected =
            refused_connect(url, c.through_proxy ? std::optional("http://127.0.0.1:" + port) : std::nullopt, acceptor);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().text().substr(0, c.text.size()), c.text);
    }
}

}  // namespace
}  // namespace oru::room::signal_client
