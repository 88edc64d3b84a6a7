// The built-in transport: websockets (directly or through an HTTP CONNECT proxy named
// by the environment) and HTTP requests, plain or TLS, on the client's network module.

#include "oru/room/signal_client/net.hpp"
#include "oru/room/signal_client/join_url.hpp"
#include "oru/room/signal_client/proxy.hpp"

#include "read_end.hpp"

#include "oru/base/async_mutex.hpp"
#include "oru/base/run_on.hpp"
#include "oru/net/http.hpp"
#include "oru/net/tls.hpp"
#include "oru/net/websocket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace oru::room::signal_client {

namespace asio = boost::asio;
namespace te = transport_error;
using asio::use_awaitable;

namespace {

TransportError connection_error(std::string text) { return TransportError{te::Connection{std::move(text)}}; }

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c != 0x7f))) return false;
    return true;
}

// The caller's headers, later entries of one name replacing earlier ones.
[[nodiscard]] std::expected<HeaderList, TransportError> checked_headers(const HeaderList& headers) {
    HeaderList out;
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
            return std::unexpected(TransportError{te::Other{"bad header name"}});
        if (!valid_header_value(value)) return std::unexpected(TransportError{te::Other{"bad header value"}});
        std::erase_if(out, [&](const auto& h) { return same_name(h.first, name); });
        out.emplace_back(name, value);
    }
    return out;
}

struct Target {
    bool secure = false;
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string resource;  // path and query
};

[[nodiscard]] std::expected<Target, TransportError> parse_target(std::string_view text, bool websocket_url) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::unexpected(connection_error(parsed.error().message()));
    Target t;
    t.scheme = std::string(parsed->scheme());
    if (websocket_url ? (t.scheme != "ws" && t.scheme != "wss") : (t.scheme != "http" && t.scheme != "https"))
        return std::unexpected(connection_error(fmt::format("unsupported scheme: {}", t.scheme)));
    t.secure = t.scheme == "wss" || t.scheme == "https";
    t.host = parsed->host_address();
    if (t.host.empty()) return std::unexpected(connection_error("URL has no host"));
    t.port = parsed->has_port() ? parsed->port_number() : (t.secure ? 443 : 80);
    t.resource = std::string(parsed->encoded_path());
    if (t.resource.empty()) t.resource = "/";
    if (parsed->has_query()) t.resource += "?" + std::string(parsed->encoded_query());
    return t;
}

}  // namespace

bool is_end_of_stream(const net::WsReadEnd& end) {
    using Kind = net::WsReadEnd::Kind;
    const auto& ec = end.code;
    return end.kind == Kind::Closed || end.kind == Kind::Eof || end.kind == Kind::TimedOut || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::not_connected || ec == asio::error::broken_pipe;
}

namespace {

class NativeConnection final : public WebSocketConnection {
public:
    NativeConnection(asio::strand<asio::any_io_executor> strand, std::unique_ptr<net::WebSocket> ws)
        : strand_(std::move(strand)), ws_(std::move(ws)) {}

    asio::awaitable<std::expected<void, TransportError>> send(Bytes bytes) override {
        co_return co_await base::run_on(strand_, do_send(std::move(bytes)));
    }
    asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> recv() override {
        co_return co_await base::run_on(strand_, do_recv());
    }
    asio::awaitable<void> close() override { co_await base::run_on(strand_, do_close()); }
    void abort() override {
        // The socket belongs to its strand; the shut ends a write stuck on the peer, and
        // with it the lock a close waits for.
        asio::post(strand_, [ws = ws_] { ws->shut(); });
    }

private:
    asio::awaitable<std::expected<void, TransportError>> do_send(Bytes bytes) {
        auto guard = co_await writer_.lock();
        auto ec = co_await ws_->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (ec) co_return std::unexpected(connection_error(ec.message()));
        co_return std::expected<void, TransportError>{};
    }
    asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> do_recv() {
        auto guard = co_await reader_.lock();
        for (;;) {
            auto got = co_await ws_->read();
            if (!got) {
                if (is_end_of_stream(got.error())) co_return std::optional<Bytes>{};
                if (got.error().kind == net::WsReadEnd::Kind::Aborted)
                    throw boost::system::system_error(got.error().code);
                co_return std::unexpected(connection_error(got.error().text));
            }
            if (got->text) continue;  // text messages are not part of the protocol
            const auto* p = reinterpret_cast<const std::uint8_t*>(got->data.data());
            co_return std::optional<Bytes>(Bytes(p, p + got->data.size()));
        }
    }
    // The closing handshake ends within the websocket's close limit, the one rule for a
    // websocket close; the stream's wait for its write task (the close grace) is wider
    // and also covers a write still queued before the close.
    static_assert(net::websocket_close_limit <= SignalTimings{}.close_grace);
    asio::awaitable<void> do_close() {
        auto guard = co_await writer_.lock();
        (void)co_await ws_->close(1000, {});
    }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<net::WebSocket> ws_;
    base::AsyncMutex reader_;
    base::AsyncMutex writer_;
};

TransportError open_error(const net::WsFailure& failure, const Target& target) {
    using Stage = net::WsFailure::Stage;
    switch (failure.stage) {
        case Stage::HostName: return connection_error(fmt::format("Invalid DNS name: {}", target.host));
        case Stage::TlsHandshake: return connection_error(fmt::format("TLS connection error: {}", failure.text));
        case Stage::Upgrade:
            if (failure.status != 0 && failure.status != 101)
                return TransportError{te::Http{static_cast<std::uint16_t>(failure.status)}};
            return connection_error(failure.text);
        default: return connection_error(failure.text);
    }
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> connect_step(
    asio::strand<asio::any_io_executor> strand, Target target, HeaderList headers) {
    using Result = std::expected<std::shared_ptr<WebSocketConnection>, TransportError>;
    net::WsTarget to{.tls = target.secure,
                     .host = target.host,
                     .port = std::to_string(target.port),
                     .resource = target.resource,
                     .host_header = target.host};
    if (!((target.secure && target.port == 443) || (!target.secure && target.port == 80)))
        to.host_header += ":" + std::to_string(target.port);
    net::WsSettings settings;
    for (auto& [name, value] : headers) settings.headers.push_back({std::move(name), std::move(value)});
    settings.proxy = proxy_for_scheme(target.scheme);
    settings.read_message_max = 16 * 1024 * 1024;
    settings.text = false;
    auto opened = co_await net::open_websocket(strand, std::move(to), std::move(settings));
    if (!opened) co_return std::unexpected(open_error(opened.error(), target));
    co_return Result(std::make_shared<NativeConnection>(strand, std::move(*opened)));
}

// Races `work` (on its own strand) against a deadline of `timeout_ms`.
template <class T>
asio::awaitable<std::expected<T, TransportError>> within(asio::awaitable<std::expected<T, TransportError>> work,
                                                         asio::strand<asio::any_io_executor> strand,
                                                         std::uint64_t timeout_ms) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    constexpr std::uint64_t no_bound = std::uint64_t{1} << 62;
    if (timeout_ms >= no_bound) co_return co_await base::run_on(strand, std::move(work));
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    auto first = co_await (base::run_on(strand, std::move(work)) || timer.async_wait(use_awaitable));
    if (first.index() == 1) co_return std::unexpected(TransportError{te::Timeout{}});
    co_return std::move(std::get<0>(first));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> native_connect_websocket(
    std::string url, HeaderList headers, std::uint64_t timeout_ms) {
    auto target = parse_target(url, true);
    if (!target) co_return std::unexpected(target.error());
    auto checked = checked_headers(headers);
    if (!checked) co_return std::unexpected(checked.error());
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await within(connect_step(strand, std::move(*target), std::move(*checked)), strand, timeout_ms);
}

namespace {

// A reply body larger than this is refused, not buffered.
constexpr std::size_t http_body_limit = 16 * 1024 * 1024;

TransportError http_error(const net::HttpFailure& failure, const Target& target) {
    using Stage = net::HttpFailure::Stage;
    switch (failure.stage) {
        case Stage::HostName: return connection_error(fmt::format("Invalid DNS name: {}", target.host));
        // A body that breaks off is not a failure to connect.
        case Stage::ReadBody: return TransportError{te::Other{failure.text}};
        default: return connection_error(failure.text);
    }
}

// The reply's headers as received, names in lower case, those whose value is not
// printable text left out.
HeaderList printable_headers(const std::vector<net::HttpHeader>& headers) {
    HeaderList out;
    for (const auto& [name, value] : headers) {
        bool printable = std::all_of(value.begin(), value.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u == '\t' || (u >= 0x20 && u <= 0x7e);
        });
        if (!printable) continue;
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.emplace_back(std::move(lower), value);
    }
    return out;
}

}  // namespace

[[nodiscard]] std::expected<RootCertificateLoad, TransportError> load_native_root_certificates(x509_store_st* store,
                                                                                               const EnvLookup& env) {
    auto load = net::load_native_root_certificates(store, env);
    if (!load) return std::unexpected(connection_error(std::move(load.error())));
    return std::move(*load);
}

asio::awaitable<std::expected<HttpResponse, TransportError>> native_http_request(HttpMethod method, std::string url,
                                                                                 HeaderList headers,
                                                                                 std::optional<Bytes> body) {
    auto target = parse_target(url, false);
    if (!target) co_return std::unexpected(target.error());
    auto checked = checked_headers(headers);
    if (!checked) co_return std::unexpected(checked.error());
    // One connection per request, closed after it, straight to the server.
    auto executor = co_await asio::this_coro::executor;
    net::HttpConnections connections(executor, net::HttpSettings{.reuse_connections = false});
    net::HttpExchange exchange;
    exchange.method = method == HttpMethod::Get ? "GET" : "POST";
    for (auto& [name, value] : *checked) exchange.headers.push_back({std::move(name), std::move(value)});
    if (body) exchange.body.assign(body->begin(), body->end());
    std::optional<TransportError> stopped;
    Bytes reply;
    // An announced length past the limit is refused before the body is read; a body
    // that grows past it while arriving is cut there.
    exchange.on_head = [&](const net::HttpHead&, std::optional<std::uint64_t> length) {
        if (!length || *length <= http_body_limit) return true;
        stopped = connection_error("body limit exceeded");
        return false;
    };
    exchange.on_chunk = [&](std::string_view chunk) {
        if (reply.size() + chunk.size() > http_body_limit) {
            stopped = TransportError{te::Other{"body limit exceeded"}};
            return false;
        }
        reply.insert(reply.end(), chunk.begin(), chunk.end());
        return true;
    };
    net::HttpTarget to{.tls = target->secure,
                       .host = target->host,
                       .port = std::to_string(target->port),
                       .path = target->resource,
                       .origin = {}};
    auto head = co_await connections.send(to, exchange);
    if (!head) {
        if (head.error().stage == net::HttpFailure::Stage::Stopped && stopped) co_return std::unexpected(*stopped);
        co_return std::unexpected(http_error(head.error(), *target));
    }
    HttpResponse out;
    out.status = static_cast<std::uint16_t>(head->status);
    out.headers = printable_headers(head->headers);
    out.body = std::move(reply);
    co_return out;
}

}  // namespace oru::room::signal_client
