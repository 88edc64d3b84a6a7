#pragma once

// The websocket every client of the process opens, whoever asks: TCP straight to the
// server or through an HTTP CONNECT tunnel, plain or TLS on the process's settings,
// the upgrade with the caller's headers, a bound on each message read. Callers keep
// their own address rules, limits, error texts and reading discipline; this reports
// where an opening failed and how a read ended.
//
// A socket is not safe to use from two operations of one direction at once: callers
// run at most one read and one write (or close) at a time, on the executor it was
// opened with.

#include "oru/net/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace oru::net {

// How long a closing handshake may take unless a caller's own rule says otherwise: the
// one bound of every websocket close in the process (the gateway's, the room's
// signalling, whose wait for its write task is wider and contains it).
inline constexpr std::chrono::seconds websocket_close_limit{2};

// Where a websocket goes, already parsed and checked by its caller.
struct WsTarget {
    bool tls = false;
    std::string host;  // a name or an address, without brackets
    std::string port;
    std::string resource;     // path and query
    std::string host_header;  // the Host the upgrade request names
};

struct WsSettings {
    // Set on the upgrade request, in order; the library's own User-Agent is never sent.
    std::vector<HttpHeader> headers;
    // An HTTP CONNECT proxy's URL text; straight to the server when empty.
    std::optional<std::string> proxy;
    // The roots to trust; the process's settings on the system's roots when empty.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // A message larger than this ends the read with a `Protocol` failure.
    std::uint64_t read_message_max = 16 * 1024 * 1024;
    // Messages go out as text, else as binary.
    bool text = false;
    // How long a closing handshake may wait for the server's close frame and the end of
    // its stream before the connection is dropped, counted from the handshake's start:
    // ours (`close`, which then fails as a time-out), the one that answers the server's
    // close frame, and the one a read starts when the server broke the protocol or a
    // bound, which reports the read's end only once it is over. The read then ends with
    // what it met (the server's close with its code, the refused frame), or as
    // `TimedOut` when the server never answered.
    std::chrono::steady_clock::duration close_timeout = websocket_close_limit;
    // A write during which the server takes none of our bytes for this long fails with
    // `boost::beast::error::timeout` and ends the connection (its reads end too): a
    // server whose receive window stays full would otherwise hold the write, and every
    // write behind it, for as long as it likes. A write that goes on moving bytes, however
    // slowly, is not cut. The frames the library writes on its own are held to the same
    // bound: a read whose pong the server takes none of ends as `TimedOut`. No bound when
    // none.
    std::optional<std::chrono::steady_clock::duration> write_stall_timeout;
};

struct WsFailure {
    enum class Stage : std::uint8_t {
        Proxy,          // the proxy URL, its connection or its answer; `text` says what
        Resolve,        // the server's name
        Connect,        // TCP to the server
        NoTlsSettings,  // the system's roots could not be loaded; `text` says why
        HostName,       // the host name cannot be sent over TLS
        TlsHandshake,
        Upgrade,
    };
    Stage stage = Stage::Connect;
    boost::system::error_code code;
    std::string text;
    // At the upgrade: the answer's status when one arrived (0 when none did), and
    // whether the server declined the upgrade with it.
    unsigned status = 0;
    bool declined = false;
};

// How a read ended when it brought no message.
struct WsReadEnd {
    enum class Kind : std::uint8_t {
        Closed,    // the server's close frame; `close_code` and `close_reason` as sent
        Eof,       // the connection ended without a close frame
        TimedOut,  // the socket's own time limit passed
        Protocol,  // the server broke the websocket protocol or a bound (a message too big)
        Aborted,   // the read was cancelled
        Other,     // any other failure of the connection
    };
    Kind kind = Kind::Other;
    boost::system::error_code code;
    std::string text;
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
};

struct WsMessage {
    bool text = false;
    std::string_view data;  // valid until the next read
};

class WebSocket {
public:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    [[nodiscard]] boost::asio::awaitable<std::expected<WsMessage, WsReadEnd>> read();
    // Sends one message, as text or binary per the settings.
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> write(std::string_view data);
    // The closing handshake: sends the close frame and waits for the server's.
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> close(std::uint16_t code, std::string_view reason);
    // Closes the connection at once, without a closing handshake; pending operations end.
    void shut();
    // The memory the socket keeps for the messages it reads, in bytes.
    [[nodiscard]] std::size_t read_buffer_capacity() const noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

// Opens TCP (through the proxy when the settings name one), then TLS when the target
// asks for it, then the upgrade. The socket's operations run on `executor`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, WsFailure>> open_websocket(
    boost::asio::any_io_executor executor, WsTarget target, WsSettings settings);

}  // namespace oru::net
