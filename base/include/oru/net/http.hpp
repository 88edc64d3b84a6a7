#pragma once

// The HTTP/1.1 exchange every client of the process makes, whoever asks: a
// connection per origin (kept alive and reused when the caller wants it), plain or
// TLS, a connect and a whole-request deadline, request and reply bodies streamed in
// chunks. Callers keep their own address rules, header checks and error texts; this
// reports where an exchange failed and why.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace oru::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Where a request goes, already parsed and checked by its caller.
struct HttpTarget {
    bool tls = false;
    std::string host;  // a name or an address, without brackets
    std::string port;
    std::string path;  // path and query
    std::string origin;
};

struct HttpHead {
    unsigned status = 0;
    std::vector<HttpHeader> headers;  // as received
};

struct HttpExchange {
    std::string method = "GET";
    std::vector<HttpHeader> headers;
    std::string body;
    // A streamed body instead of `body`: each call gives the next chunk, an empty chunk
    // ends it, nothing stops the request (`Stopped`).
    std::function<std::optional<std::string>()> body_source;
    std::uint64_t body_length = 0;  // with body_source
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // The reply's head (with its announced length), then its body's chunks; false stops
    // the request (`Stopped`).
    std::function<bool(const HttpHead& head, std::optional<std::uint64_t> length)> on_head;
    std::function<bool(std::string_view chunk)> on_chunk;
};

struct HttpFailure {
    enum class Stage : std::uint8_t {
        Resolve,
        Connect,
        NoTlsSettings,  // the system's roots could not be loaded; `text` says why
        HostName,       // the host name cannot be sent over TLS
        Handshake,
        Write,
        ReadHead,
        ReadBody,
        Stopped,  // a callback of the caller's stopped it
    };
    Stage stage = Stage::Connect;
    boost::system::error_code code;
    std::string text;

    // The deadline passed (whatever the stage).
    [[nodiscard]] bool timed_out() const;
};

struct HttpSettings {
    std::optional<std::string> user_agent;
    std::optional<std::string> accept_language;
    std::optional<std::chrono::nanoseconds> connect_timeout;
    // The roots to trust; the process's settings on the system's roots when empty.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Connections kept open and reused (at most 8 idle per origin); otherwise each
    // request asks the server to close its connection.
    bool reuse_connections = true;
};

class HttpConnections {
public:
    HttpConnections(boost::asio::any_io_executor executor, HttpSettings settings);
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    const HttpSettings& settings() const;

    // One request and its reply's head; the reply's body went to `on_chunk`. A request
    // is sent again, once, on a new connection only when writing it failed on a reused
    // connection the server had closed meanwhile (and its body was not streamed): one
    // that went out may have been carried out.
    [[nodiscard]] boost::asio::awaitable<std::expected<HttpHead, HttpFailure>> send(const HttpTarget& target,
                                                                                    HttpExchange& exchange);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace oru::net
