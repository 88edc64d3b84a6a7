#pragma once

// The gateway's websocket and the task that reads its messages ahead of the loop that
// handles them, within a fixed number of credits. Internal to the gateway (and its tests).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "oru/base/channel.hpp"
#include "oru/base/semaphore.hpp"

namespace oru::client_core::gateway {

struct Incoming {
    // `unreadable`: the socket failed on a frame the server sent (see
    // Connection::on_unreadable_frame); `failure`: any other failure.
    enum class Kind { text, closed, end, failure, unreadable } kind = Kind::text;
    std::string text;  // the message, the close reason or the failure
    std::optional<std::uint16_t> code;
    // The reader's place in the bounded queue, freed once the message is handled.
    std::optional<base::SemaphorePermit> credit;
};

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

struct Socket {
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    std::shared_ptr<boost::asio::ssl::context> tls;

    template <class F>
    decltype(auto) with(F&& f) {
        return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
    }
    void shut() {
        with([](auto& s) {
            boost::beast::error_code ec;
            boost::beast::get_lowest_layer(s).socket().close(ec);
        });
    }
};

// Reads every message into the channel until the socket ends, never more than the
// credits allow ahead of the loop that handles them: a server that sends faster than
// the client applies waits in its socket, not in this process's memory.
boost::asio::awaitable<void> read_frames(std::shared_ptr<Socket> socket, std::shared_ptr<base::Semaphore> credits,
                                         base::ChannelSender<Incoming> out);

}  // namespace oru::client_core::gateway
