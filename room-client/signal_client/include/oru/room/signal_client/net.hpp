#pragma once

// The signalling client's network access: a websocket connector and an HTTP client,
// looked up in a process-wide registry with one slot each. An empty slot is served by
// the built-in transport (Beast over TCP or TLS, through the proxy the environment
// names), one object for both.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace oru::room::signal_client {

using Bytes = std::vector<std::uint8_t>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace transport_error {
struct Timeout {};
struct Connection {
    std::string text;
};
struct Http {
    std::uint16_t status = 0;
};
struct Closed {};
struct Other {
    std::string text;
};
}  // namespace transport_error

// The failure of any transport operation.
struct TransportError {
    std::variant<transport_error::Timeout, transport_error::Connection, transport_error::Http, transport_error::Closed,
                 transport_error::Other>
        value;

    // "transport timed out", "transport http error: status 401", ...
    std::string text() const;
    // "Timeout", "Connection(\"refused\")", "Http { status: 404 }", ...
    std::string debug() const;
};

enum class HttpMethod : std::uint8_t { Get = 0, Post = 1 };

struct HttpResponse {
    std::uint16_t status = 0;
    HeaderList headers;  // in the order received
    Bytes body;
};

// One open websocket. `send` and `close` may run while another task waits in `recv`.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    // Sends one binary message.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, TransportError>> send(Bytes bytes) = 0;
    // The next binary message; nothing at the end of the connection.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> recv() = 0;
    // Closes the websocket; failures are ignored.
    virtual boost::asio::awaitable<void> close() = 0;
    // Drops the connection at once, from any thread: a write or close still waiting on
    // the peer ends with an error.
    virtual void abort() = 0;
};

class WebSocketConnector {
public:
    virtual ~WebSocketConnector() = default;
    // Opens the websocket at `url` with `headers` on the upgrade, within `timeout_ms`.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>>
    connect(std::string url, HeaderList headers, std::uint64_t timeout_ms) = 0;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Any reply, 4xx and 5xx included, is a response.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<HttpResponse, TransportError>> request(
        HttpMethod method, std::string url, HeaderList headers, std::optional<Bytes> body) = 0;
};

// The registered connector, else the built-in transport. Never empty.
std::shared_ptr<WebSocketConnector> lookup_websocket_connector();
// The registered HTTP client, else the built-in transport. Never empty.
std::shared_ptr<HttpClient> lookup_http_client();
// Fills a slot; false when it was already filled (it keeps its first implementation).
bool register_websocket_connector(std::shared_ptr<WebSocketConnector> connector);
// Empties the slot when `connector` is the one it holds (false otherwise), so that the
// built-in transport is used again.
bool unregister_websocket_connector(const std::shared_ptr<WebSocketConnector>& connector);
bool register_http_client(std::shared_ptr<HttpClient> client);
// Empties the HTTP slot when `client` is the one it holds (false otherwise).
bool unregister_http_client(const std::shared_ptr<HttpClient>& client);

// A GET on `client`, its result unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, TransportError>> http_get(HttpClient& client,
                                                                                           std::string url,
                                                                                           HeaderList headers);

// The built-in transport's websocket connect, used by the registry and by tests that
// want to reach it directly.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>>
native_connect_websocket(std::string url, HeaderList headers, std::uint64_t timeout_ms);
[[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, TransportError>> native_http_request(
    HttpMethod method, std::string url, HeaderList headers, std::optional<Bytes> body);

}  // namespace oru::room::signal_client
