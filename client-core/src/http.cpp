// The client core's HTTP client: its address rules, header checks and error texts over
// the process's shared HTTP connections.

#include "oru/client_core/http.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/net/http.hpp"
#include "oru/net/tls.hpp"

namespace oru::client_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

namespace {

// Checks requests, sends them over the shared connections and turns their failures into
// ClientError. HttpClient::build validates the configuration once and creates the connections;
// send_streamed then checks the headers, parses the address and passes head and chunks to the
// caller's sink as they arrive. The buffered send is a sink on top of it that gathers the body up
// to a cap. An error from a caller's callback is kept aside while the exchange stops, and is
// returned in place of the transport's own.
bool is_header_value(std::string_view v, bool allow_tab) {
    // The bytes are read as unsigned, so those from 0x80 up pass; as signed values they would be
    // negative and fall under the 0x20 test.
    for (unsigned char c : v) {
        if (c == 0x7F) return false;
        if (c < 0x20 && !(allow_tab && c == '\t')) return false;
    }
    return true;
}

using Target = net::HttpTarget;

// Splits an absolute address into what a connection needs, filling in what may be left out. With
// https, host h, no port, no path and the query q=1, it gives port 443 and the path "/?q=1".
[[nodiscard]] std::expected<Target, ClientError> parse_target(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed)
        return std::unexpected(ClientError::network(fmt::format("invalid address: {}", parsed.error().message())));
    Target t;
    std::string scheme(parsed->scheme());
    if (scheme == "https")
        t.tls = true;
    else if (scheme != "http")
        return std::unexpected(ClientError::network(fmt::format("unsupported scheme {}", scheme)));
    t.host = std::string(parsed->encoded_host());
    if (t.host.empty()) return std::unexpected(ClientError::network("invalid address: no host"));
    // An IPv6 literal is bracketed in an address but not as a host to connect to: "[::1]" becomes
    // "::1".
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']')
        t.host = t.host.substr(1, t.host.size() - 2);
    t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    // Path and query stay percent-encoded, so an escaped slash such as %2F is not turned into a
    // path separator on the way.
    t.path = std::string(parsed->encoded_path());
    if (t.path.empty()) t.path = "/";
    if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
    // The port is written even when it is the default, so an address with :443 and one without it
    // share the same origin.
    t.origin = fmt::format("{}://{}:{}", scheme, t.host, t.port);
    return t;
}

}  // namespace

// What one client keeps between requests. The connections are declared last and so are destroyed
// before the settings they were built from.
struct HttpClient::Impl {
    std::string user_agent;
    std::optional<std::string> accept_language;
    Duration request_timeout;
    // Only with configured roots; otherwise the process's settings on the system's roots.
    std::shared_ptr<ssl::context> custom_tls;
    std::unique_ptr<net::HttpConnections> connections;
};

namespace {

// The stage is looked at before the timeout, so a failure over TLS settings or the host name keeps
// its own text. What remains is either a timeout or the transport's message.
ClientError transport_error(const net::HttpFailure& failure) {
    using Stage = net::HttpFailure::Stage;
    if (failure.stage == Stage::NoTlsSettings) return ClientError::network(fmt::format("TLS: {}", failure.text));
    if (failure.stage == Stage::HostName) return ClientError::network("TLS: the host name cannot be sent");
    if (failure.timed_out()) return ClientError::timeout();
    return ClientError::network(failure.text);
}

}  // namespace

// Names match in any letter case and the first match wins when a header repeats. The view points
// into this response and must not outlive its headers.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (beast::iequals(h.name, name)) return h.value;
    return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
HttpClient::~HttpClient() = default;

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }
const std::optional<std::string>& HttpClient::accept_language() const { return impl_->accept_language; }
// Null when no roots were configured.
std::shared_ptr<void> HttpClient::tls_settings() const { return impl_->custom_tls; }

std::expected<std::shared_ptr<HttpClient>, ClientError> HttpClient::build(const ClientConfig& config,
                                                                          asio::any_io_executor executor) {
    auto impl = std::make_unique<Impl>();
    // A bad user agent fails the whole build, while a blank or unusable locale further down merely
    // leaves the language header unset.
    if (!is_header_value(config.user_agent, true))
        return std::unexpected(ClientError::network("builder error: the user agent is not a header value"));
    impl->user_agent = config.user_agent;
    if (config.locale) {
        const std::string_view trimmed = base::trim_whitespace(*config.locale);
        if (!trimmed.empty() && is_header_value(trimmed, true)) impl->accept_language = std::string(trimmed);
    }
    impl->request_timeout = config.request_timeout;
    if (config.root_certificates) {
        auto made = net::tls_context_with_roots(*config.root_certificates);
        // Failing here keeps a client from falling back to the system's roots when the configured
        // ones cannot be used.
        if (!made) return std::unexpected(ClientError::network(std::move(made.error())));
        impl->custom_tls = std::move(made->context);
        base::logger("client_core::client")
            ->info("TLS: {} root certificates ({} skipped)", made->accepted,
                   config.root_certificates->size() - made->accepted);
    }
    // The request timeout is not among these settings; send_streamed applies it to each request as
    // a deadline.
    impl->connections = std::make_unique<net::HttpConnections>(
        std::move(executor), net::HttpSettings{.user_agent = impl->user_agent,
                                               .accept_language = impl->accept_language,
                                               .connect_timeout = config.connect_timeout,
                                               .tls = impl->custom_tls,
                                               .reuse_connections = true});
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// The callbacks below capture locals by reference. That holds because request, sink and response
// live in this coroutine's frame, which stays until the exchange has finished.
asio::awaitable<std::expected<HttpResponse, ClientError>> HttpClient::send_streamed(HttpRequest request,
                                                                                    ReplySink sink) {
    // A line break in a header would let its value write further headers or a request.
    const bool headers_clean = std::all_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& h) {
        return is_header_value(h.name, false) && is_header_value(h.value, true);
    });
    if (!headers_clean) co_return std::unexpected(ClientError::protocol("a request header holds a control character"));
    auto target = parse_target(request.url);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // The request's own timeout goes before the client's. It becomes one fixed point in time for
    // the exchange, not a fresh allowance for each step.
    const auto timeout = request.timeout.value_or(impl_->request_timeout);
    net::HttpExchange exchange;
    exchange.method = std::move(request.method);
    for (auto& h : request.headers) exchange.headers.push_back({std::move(h.name), std::move(h.value)});
    exchange.body = std::move(request.body);
    exchange.body_length = request.body_length;
    exchange.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    // What a callback of the caller's stopped the request with.
    std::optional<ClientError> stopped;
    if (request.body_source) {
        // The transport only learns that the body stopped; the reason waits in stopped until send
        // returns.
        exchange.body_source = [&]() -> std::optional<std::string> {
            auto chunk = request.body_source();
            if (!chunk) {
                stopped = std::move(chunk.error());
                return std::nullopt;
            }
            return std::move(*chunk);
        };
    }
    HttpResponse response;
    exchange.on_head = [&](const net::HttpHead& head, std::optional<std::uint64_t> length) {
        response.status = head.status;
        // Clearing first means that a further head would replace the earlier headers, not add to
        // them.
        response.headers.clear();
        for (const auto& h : head.headers) response.headers.push_back({h.name, h.value});
        if (!sink.on_head) return true;
        auto ok = sink.on_head(response, length);
        if (!ok) stopped = std::move(ok.error());
        return ok.has_value();
    };
    exchange.on_chunk = [&](std::string_view chunk) {
        if (!sink.on_chunk) return true;
        auto ok = sink.on_chunk(chunk);
        if (!ok) stopped = std::move(ok.error());
        return ok.has_value();
    };
    auto head = co_await impl_->connections->send(*target, exchange);
    if (!head) {
        // Both conditions are needed: the caller's error is returned only if the exchange ended
        // because a callback stopped it.
        if (head.error().stage == net::HttpFailure::Stage::Stopped && stopped) co_return std::unexpected(*stopped);
        co_return std::unexpected(transport_error(head.error()));
    }
    // The body is left empty here, as the chunks went to the sink alone.
    co_return response;
}

asio::awaitable<std::expected<HttpResponse, ClientError>> HttpClient::send(HttpRequest request,
                                                                           std::uint64_t reply_cap) {
    std::string body;
    ReplySink sink;
    sink.on_head = [&](const HttpResponse&, std::optional<std::uint64_t> length) -> std::expected<void, ClientError> {
        // A declared length over the cap is refused before any body is read, and before the
        // reserve below could allocate for it.
        if (length && *length > reply_cap) return std::unexpected(ClientError::protocol("reply too large"));
        if (length) body.reserve(static_cast<std::size_t>(*length));
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) -> std::expected<void, ClientError> {
        // Counted again while reading, since the length may be absent. With a cap of 10 and 8
        // bytes held, a chunk of 2 still fits and one of 3 fails.
        if (body.size() + chunk.size() > reply_cap) return std::unexpected(ClientError::protocol("reply too large"));
        body.append(chunk);
        return {};
    };
    auto response = co_await send_streamed(std::move(request), std::move(sink));
    if (!response) co_return response;
    response->body = std::move(body);
    co_return response;
}

}  // namespace oru::client_core
