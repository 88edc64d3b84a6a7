// The built-in transport: websockets and HTTP requests over Beast, plain or TLS,
// directly or through an HTTP CONNECT proxy named by the environment.

#include "oru/room/signal_client/net.hpp"
#include "oru/room/signal_client/proxy.hpp"

#include "oru/base/async_mutex.hpp"
#include "oru/base/log.hpp"
#include "oru/base/run_on.hpp"
#include "oru/net/http.hpp"
#include "oru/net/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <openssl/ssl.h>

#include <chrono>

namespace oru::room::signal_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace te = transport_error;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

const auto& proxy_log() {
    static auto logger = base::logger("net::native::proxy");
    return logger;
}

// The process's TLS client settings on the system's roots.
[[nodiscard]] std::expected<asio::ssl::context*, TransportError> tls_context() {
    auto made = net::system_tls_context();
    if (!made) return std::unexpected(TransportError{te::Connection{std::move(made.error())}});
    return made->get();
}

TransportError connection_error(std::string text) { return TransportError{te::Connection{std::move(text)}}; }

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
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
        std::erase_if(out, [&](const auto& h) { return beast::iequals(h.first, name); });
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

// Opens TCP to the target, or to the proxy and through its tunnel.
asio::awaitable<std::expected<void, TransportError>> open_tcp(beast::tcp_stream& stream, const Target& target,
                                                              bool use_proxy) {
    std::optional<std::string> proxy = use_proxy ? proxy_for_scheme(target.scheme) : std::nullopt;
    try {
        tcp::resolver resolver(stream.get_executor());
        if (!proxy) {
            auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port), use_awaitable);
            co_await stream.async_connect(endpoints, use_awaitable);
            co_return std::expected<void, TransportError>{};
        }
        auto plan = plan_proxy(*proxy, target.host, target.port);
        if (!plan) co_return std::unexpected(plan.error());
        proxy_log()->info("Using proxy: {}", plan->url_for_log);
        auto endpoints =
            co_await resolver.async_resolve(plan->proxy_host, std::to_string(plan->proxy_port), use_awaitable);
        co_await stream.async_connect(endpoints, use_awaitable);
        proxy_log()->debug("Sending CONNECT request to proxy");
        std::string request = proxy_connect_request(*plan);
        co_await asio::async_write(stream, asio::buffer(request), use_awaitable);
        std::string reply;
        char chunk[4096];
        while (!proxy_reply_complete(reply)) {
            boost::system::error_code ec;
            std::size_t n =
                co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::eof || (!ec && n == 0))
                co_return std::unexpected(connection_error("Proxy connection closed while reading response"));
            if (ec) co_return std::unexpected(connection_error(ec.message()));
            reply.append(chunk, n);
            // A proxy that never ends its header is refused rather than buffered forever.
            if (reply.size() > 64 * 1024)
                co_return std::unexpected(connection_error("Proxy response header too large"));
        }
        auto verdict = proxy_reply_verdict(reply);
        if (!verdict) co_return std::unexpected(verdict.error());
        proxy_log()->debug("Proxy connection established to {}", plan->tunnel_target);
        co_return std::expected<void, TransportError>{};
    } catch (const boost::system::system_error& e) {
        co_return std::unexpected(connection_error(e.code().message()));
    }
}

bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::not_connected || ec == asio::error::broken_pipe;
}

template <class Stream>
class NativeConnection final : public WebSocketConnection {
public:
    NativeConnection(asio::strand<asio::any_io_executor> strand, std::unique_ptr<websocket::stream<Stream>> ws)
        : strand_(std::move(strand)), ws_(std::move(ws)) {}

    asio::awaitable<std::expected<void, TransportError>> send(Bytes bytes) override {
        co_return co_await base::run_on(strand_, do_send(std::move(bytes)));
    }
    asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> recv() override {
        co_return co_await base::run_on(strand_, do_recv());
    }
    asio::awaitable<void> close() override { co_await base::run_on(strand_, do_close()); }

private:
    asio::awaitable<std::expected<void, TransportError>> do_send(Bytes bytes) {
        auto guard = co_await writer_.lock();
        boost::system::error_code ec;
        ws_->binary(true);
        co_await ws_->async_write(asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return std::unexpected(connection_error(ec.message()));
        co_return std::expected<void, TransportError>{};
    }
    asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> do_recv() {
        auto guard = co_await reader_.lock();
        for (;;) {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            co_await ws_->async_read(buffer, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (is_end_of_stream(ec)) co_return std::optional<Bytes>{};
                if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
                co_return std::unexpected(connection_error(ec.message()));
            }
            if (!ws_->got_binary()) continue;  // text messages are not part of the protocol
            auto data = buffer.cdata();
            const auto* p = static_cast<const std::uint8_t*>(data.data());
            co_return std::optional<Bytes>(Bytes(p, p + data.size()));
        }
    }
    asio::awaitable<void> do_close() {
        auto guard = co_await writer_.lock();
        boost::system::error_code ec;
        co_await ws_->async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
    }

    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<websocket::stream<Stream>> ws_;
    base::AsyncMutex reader_;
    base::AsyncMutex writer_;
};

template <class WsStream>
asio::awaitable<std::expected<void, TransportError>> handshake(WsStream& ws, const Target& target,
                                                               const HeaderList& headers) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws.read_message_max(16 * 1024 * 1024);
    websocket::response_type res;
    boost::system::error_code ec;
    std::string host = target.host;
    if (!((target.secure && target.port == 443) || (!target.secure && target.port == 80)))
        host += ":" + std::to_string(target.port);
    co_await ws.async_handshake(res, host, target.resource, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        if (res.result_int() != 0 && res.result() != http::status::switching_protocols)
            co_return std::unexpected(TransportError{te::Http{static_cast<std::uint16_t>(res.result_int())}});
        co_return std::unexpected(connection_error(ec.message()));
    }
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> connect_step(
    asio::strand<asio::any_io_executor> strand, Target target, HeaderList headers) {
    using Result = std::expected<std::shared_ptr<WebSocketConnection>, TransportError>;
    beast::tcp_stream tcp_stream(strand);
    auto opened = co_await open_tcp(tcp_stream, target, true);
    if (!opened) co_return std::unexpected(opened.error());
    if (!target.secure) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(tcp_stream));
        auto done = co_await handshake(*ws, target, headers);
        if (!done) co_return std::unexpected(done.error());
        co_return Result(std::make_shared<NativeConnection<beast::tcp_stream>>(strand, std::move(ws)));
    }
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    auto ctx = tls_context();
    if (!ctx) co_return std::unexpected(ctx.error());
    auto ws = std::make_unique<websocket::stream<Tls>>(std::move(tcp_stream), **ctx);
    auto& tls = ws->next_layer();
    if (!net::prepare_client_session(tls.native_handle(), target.host))
        co_return std::unexpected(connection_error(fmt::format("Invalid DNS name: {}", target.host)));
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(connection_error(fmt::format("TLS connection error: {}", ec.message())));
    auto done = co_await handshake(*ws, target, headers);
    if (!done) co_return std::unexpected(done.error());
    co_return Result(std::make_shared<NativeConnection<Tls>>(strand, std::move(ws)));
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
