// The built-in transport's websocket connect against a loopback server that refuses
// whatever it is asked (an upgrade, a tunnel): the failures reach the signalling in
// its own texts.

#include "oru/room/signal_client/net.hpp"

#include "../src/read_end.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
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

// A server that sends one binary message and then ends the connection in `tail`'s
// way: its raw bytes (unmasked frames, or none), then the end of its TCP stream; or,
// with `reset`, once the client has answered that message, a TCP reset.
[[nodiscard]] std::expected<std::optional<Bytes>, TransportError> after_one_message(
    const std::vector<std::uint8_t>& tail, bool reset = false) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/rtc";
    std::thread server([&] {
        asio::io_context server_io;
        boost::beast::websocket::stream<tcp::socket> ws(server_io);
        boost::system::error_code ec;
        acceptor.accept(ws.next_layer(), ec);
        if (!ec) ws.accept(ec);
        if (ec) return;
        ws.binary(true);
        ws.write(asio::buffer(std::string("hi")), ec);
        if (reset) {
            // The answer says the message was read: a reset before it could take it away.
            boost::beast::flat_buffer answer;
            ws.read(answer, ec);
            ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
            ws.next_layer().close(ec);
            return;
        }
        asio::write(ws.next_layer(), asio::buffer(tail), ec);
        ws.next_layer().shutdown(tcp::socket::shutdown_send, ec);
        // Whatever the client answers (its close frame) is read and let go.
        char in[256];
        while (!ec) (void)ws.next_layer().read_some(asio::buffer(in), ec);
    });
    auto future = asio::co_spawn(
        io,
        [](std::string url, bool reset) -> asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> {
            auto connected = co_await native_connect_websocket(std::move(url), {}, 5'000);
            if (!connected) co_return std::unexpected(connected.error());
            auto first = co_await (*connected)->recv();
            EXPECT_TRUE(first && *first && *first == Bytes({'h', 'i'})) << "the message before the end was lost";
            if (reset) {
                // Named: g++ 12 cannot keep a braced list's array in a coroutine's frame.
                const std::string ok = "ok";
                auto answered = co_await (*connected)->send(Bytes(ok.begin(), ok.end()));
                EXPECT_TRUE(answered) << answered.error().debug();
            }
            auto second = co_await (*connected)->recv();
            co_await (*connected)->close();
            co_return second;
        }(url, reset),
        asio::use_future);
    io.run();
    server.join();
    return future.get();
}

// However the server ends its stream (with a close frame, without one, or in the middle
// of a frame), the receiver sees the end of the stream; a frame that breaks the protocol
// is a receive error.
TEST(TransportWebSocket, TheServersEndOfStreamIsAnEndAndABrokenFrameAnError) {
    const struct {
        const char* what;
        std::vector<std::uint8_t> tail;
        bool error;
        bool reset = false;
    } cases[] = {
        {"a close frame", {0x88, 0x02, 0x03, 0xe8}, false},
        {"no close frame", {}, false},
        {"a frame cut off after 3 of its 100 bytes", {0x82, 100, 1, 2, 3}, false},
        {"a frame with a reserved opcode", {0x83, 0x01, 0x00}, true},
        {"a reset without a closing handshake", {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = after_one_message(c.tail, c.reset);
        if (c.error) {
            EXPECT_FALSE(got);
            if (!got) {
                EXPECT_TRUE(std::holds_alternative<transport_error::Connection>(got.error().value))
                    << got.error().debug();
            }
        } else {
            EXPECT_TRUE(got) << got.error().debug();
            if (got) {
                EXPECT_FALSE(*got) << "a message after the end";
            }
        }
    }
}

// How the ends a read meets are told apart. The end of the stream (the server's close,
// its stream ending with or without the TLS close, a reset, or the connection already
// closed: our closing handshake that the server never finished, a socket no longer
// connected or whose peer is gone) is no failure; a broken frame and every other
// failure is a receive error.
TEST(TransportWebSocket, ReadEndsThatCloseTheConnectionAreAnEndAndTheRestErrors) {
    using Kind = net::WsReadEnd::Kind;
    namespace error = asio::error;
    const struct {
        const char* what;
        Kind kind;
        boost::system::error_code code;
        bool end;
    } cases[] = {
        {"the server's close frame", Kind::Closed, boost::beast::websocket::error::closed, true},
        {"the stream ended without one", Kind::Eof, error::eof, true},
        {"TLS ended without its close", Kind::Other, asio::ssl::error::stream_truncated, true},
        {"a reset", Kind::Other, error::connection_reset, true},
        {"our closing handshake never finished", Kind::TimedOut, boost::beast::error::timeout, true},
        {"a socket no longer connected", Kind::Other, error::not_connected, true},
        {"a peer gone under the read's own answer", Kind::Other, error::broken_pipe, true},
        {"a broken frame", Kind::Protocol, boost::beast::websocket::error::bad_opcode, false},
        {"a message over the bound", Kind::Protocol, boost::beast::websocket::error::message_too_big, false},
        {"the network unreachable", Kind::Other, error::network_unreachable, false},
        {"no buffer space", Kind::Other, error::no_buffer_space, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_end_of_stream(net::WsReadEnd{c.kind, c.code, c.code.message(), std::nullopt, {}}), c.end);
    }
}

}  // namespace
}  // namespace oru::room::signal_client
