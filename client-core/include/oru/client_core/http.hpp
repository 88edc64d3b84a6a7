#pragma once

// The one HTTP client of the process: HTTPS with the system's root certificates (or
// only the configured ones) and host-name verification, a keep-alive connection pool
// per origin, a connect and a whole-request time limit, no redirects followed, request
// and reply bodies that can be streamed with progress and cancellation, and a cap on
// every reply body that the caller does not stream.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/client_core/config.hpp"
#include "oru/model/common/client_error.hpp"

namespace oru::client_core {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // absolute http or https address
    std::vector<HttpHeader> headers;
    std::string body;
    // A streamed request body instead of `body`: each call gives the next chunk, an
    // empty chunk ends the body; an error stops the request with that error.
    std::function<std::expected<std::string, ClientError>()> body_source;
    std::uint64_t body_length = 0;    // with body_source
    std::optional<Duration> timeout;  // the whole request; the configuration's by default
};

struct HttpResponse {
    unsigned status = 0;
    std::vector<HttpHeader> headers;
    std::string body;  // empty for a streamed reply

    // The first header of that name (any case).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// A streamed reply: the head (with the announced length, when there is one), then the
// body's chunks. An error returned by either stops the request with that error.
struct ReplySink {
    std::function<std::expected<void, ClientError>(const HttpResponse& head, std::optional<std::uint64_t> length)>
        on_head;
    std::function<std::expected<void, ClientError>(std::string_view chunk)> on_chunk;
};

class HttpClient {
public:
    static constexpr std::uint64_t default_reply_cap = 32u << 20;

    // Fails with `Network` when the client cannot be built (a user agent that is not a
    // header value, a TLS set-up failure).
    [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, ClientError> build(
        const ClientConfig& config, boost::asio::any_io_executor executor);
    ~HttpClient();

    // The whole reply, at most `reply_cap` bytes of body ("reply too large" beyond).
    boost::asio::awaitable<std::expected<HttpResponse, ClientError>> send(HttpRequest request,
                                                                          std::uint64_t reply_cap = default_reply_cap);
    // The reply's body goes to the sink; the returned response has the head only.
    boost::asio::awaitable<std::expected<HttpResponse, ClientError>> send_streamed(HttpRequest request, ReplySink sink);

    const std::string& user_agent() const;
    const std::optional<std::string>& accept_language() const;
    // Present only with configured root certificates: the TLS settings the gateway's
    // websocket uses too (an ssl::context).
    std::shared_ptr<void> tls_settings() const;

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace oru::client_core
