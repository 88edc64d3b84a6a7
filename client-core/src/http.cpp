// The HTTP client on Beast and OpenSSL.

#include "oru/client_core/http.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <memory>
#include <span>
#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/net/tls.hpp"

namespace oru::client_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t idle_per_origin = 8;
constexpr std::size_t chunk_size = 64 * 1024;

bool is_header_value(std::string_view v, bool allow_tab) {
    for (unsigned char c : v) {
        if (c == 0x7F) return false;
        if (c < 0x20 && !(allow_tab && c == '\t')) return false;
    }
    return true;
}

ClientError transport_error(const beast::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return ClientError::timeout();
    return ClientError::network(ec.message());
}

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string path;  // path and query
    std::string origin;
};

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
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']')
        t.host = t.host.substr(1, t.host.size() - 2);
    t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    t.path = std::string(parsed->encoded_path());
    if (t.path.empty()) t.path = "/";
    if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
    t.origin = fmt::format("{}://{}:{}", scheme, t.host, t.port);
    return t;
}

struct Connection {
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
    beast::flat_buffer buffer;

    beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

}  // namespace

struct HttpClient::Impl {
    asio::any_io_executor executor;
    std::string user_agent;
    std::optional<std::string> accept_language;
    Duration request_timeout;
    Duration connect_timeout;
    // Only with configured roots; otherwise the process's settings on the system's roots.
    std::shared_ptr<ssl::context> custom_tls;
    std::mutex pool_mutex;
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> pool;

    // An idle connection that is still open; those the server closed meanwhile are
    // dropped on the way.
    std::unique_ptr<Connection> take_idle(const std::string& origin) {
        std::lock_guard lock(pool_mutex);
        auto it = pool.find(origin);
        if (it == pool.end()) return nullptr;
        while (!it->second.empty()) {
            auto conn = std::move(it->second.back());
            it->second.pop_back();
            if (still_open(*conn)) return conn;
        }
        return nullptr;
    }

    // Looks without waiting: an idle connection has nothing to read, so an end of
    // stream, an error or (on a plain connection) unasked-for bytes mean the server is
    // done with it. Over TLS the server may still send records of its own (session
    // tickets), which the next exchange reads.
    static bool still_open(Connection& conn) {
        auto& socket = conn.lowest().socket();
        if (!socket.is_open()) return false;
        char byte = 0;
        const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        return conn.secure != nullptr;
    }

    void give_back(const std::string& origin, std::unique_ptr<Connection> conn) {
        std::lock_guard lock(pool_mutex);
        auto& idle = pool[origin];
        if (idle.size() < idle_per_origin) idle.push_back(std::move(conn));
    }

    asio::awaitable<std::expected<std::unique_ptr<Connection>, ClientError>> connect(const Target& t,
                                                                                     Clock::time_point deadline) {
        auto conn = std::make_unique<Connection>();
        tcp::resolver resolver(executor);
        auto [rerr, endpoints] = co_await resolver.async_resolve(t.host, t.port, tuple_awaitable);
        if (rerr) co_return std::unexpected(transport_error(rerr));
        if (t.tls) {
            auto tls = custom_tls ? std::expected<std::shared_ptr<ssl::context>, std::string>(custom_tls)
                                  : net::system_tls_context();
            if (!tls) co_return std::unexpected(ClientError::network(fmt::format("TLS: {}", tls.error())));
            conn->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, **tls);
        } else {
            conn->plain = std::make_unique<beast::tcp_stream>(executor);
        }
        auto& lowest = conn->lowest();
        const auto connect_deadline =
            std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(connect_timeout));
        lowest.expires_at(connect_deadline);
        auto [cerr, ep] = co_await lowest.async_connect(endpoints, tuple_awaitable);
        (void)ep;
        if (cerr) co_return std::unexpected(transport_error(cerr));
        lowest.socket().set_option(tcp::no_delay(true));
        if (t.tls) {
            if (!net::prepare_client_session(conn->secure->native_handle(), t.host))
                co_return std::unexpected(ClientError::network("TLS: the host name cannot be sent"));
            lowest.expires_at(deadline);
            auto [herr] = co_await conn->secure->async_handshake(ssl::stream_base::client, tuple_awaitable);
            if (herr) co_return std::unexpected(transport_error(herr));
        }
        co_return conn;
    }
};

namespace {

// One exchange on an open connection. `write_failed` tells whether writing the
// request itself failed.
template <class Stream>
asio::awaitable<std::expected<HttpResponse, ClientError>> exchange(Stream& stream, beast::flat_buffer& buffer,
                                                                   const HttpClient::Impl& impl, const Target& t,
                                                                   HttpRequest& req, ReplySink& sink, bool& keep_alive,
                                                                   bool& write_failed) {
    http::request<http::buffer_body> head{http::string_to_verb(req.method), t.path, 11};
    if (head.method() == http::verb::unknown) head.method_string(req.method);
    head.set(http::field::host,
             t.host + ((t.tls && t.port == "443") || (!t.tls && t.port == "80") ? "" : ":" + t.port));
    head.set(http::field::user_agent, impl.user_agent);
    if (impl.accept_language) head.set("accept-language", *impl.accept_language);
    for (const auto& h : req.headers) head.set(h.name, h.value);
    const bool streamed_body = static_cast<bool>(req.body_source);
    const std::uint64_t length = streamed_body ? req.body_length : req.body.size();
    if (length > 0 || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") head.content_length(length);
    head.keep_alive(true);
    head.body().data = nullptr;
    head.body().more = true;
    http::request_serializer<http::buffer_body> sr{head};
    if (streamed_body) {
        auto [werr, wn] = co_await http::async_write_header(stream, sr, tuple_awaitable);
        (void)wn;
        if (werr) co_return std::unexpected(transport_error(werr));
        for (;;) {
            auto chunk = req.body_source();
            if (!chunk) co_return std::unexpected(std::move(chunk.error()));
            head.body().data = chunk->empty() ? nullptr : chunk->data();
            head.body().size = chunk->size();
            head.body().more = !chunk->empty();
            auto [err, n] = co_await http::async_write(stream, sr, tuple_awaitable);
            (void)n;
            if (err && err != http::error::need_buffer) co_return std::unexpected(transport_error(err));
            if (chunk->empty()) break;
        }
    } else {
        // The head and a body held in memory go out together.
        head.body().data = req.body.empty() ? nullptr : req.body.data();
        head.body().size = req.body.size();
        head.body().more = false;
        auto [err, n] = co_await http::async_write(stream, sr, tuple_awaitable);
        (void)n;
        if (err && err != http::error::need_buffer) {
            write_failed = true;
            co_return std::unexpected(transport_error(err));
        }
    }

    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [herr, hn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)hn;
    if (herr) co_return std::unexpected(transport_error(herr));
    HttpResponse response;
    response.status = parser.get().result_int();
    for (const auto& field : parser.get())
        response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    std::optional<std::uint64_t> announced;
    if (parser.content_length()) announced = *parser.content_length();
    if (sink.on_head)
        if (auto ok = sink.on_head(response, announced); !ok) co_return std::unexpected(std::move(ok.error()));
    // Left uninitialised: the parser writes each part before it is read.
    const auto chunk_storage = std::make_unique_for_overwrite<char[]>(chunk_size);
    const std::span<char> chunk(chunk_storage.get(), chunk_size);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [err, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        (void)n;
        if (err && err != http::error::need_buffer) co_return std::unexpected(transport_error(err));
        const std::size_t got = chunk.size() - parser.get().body().size;
        if (got > 0 && sink.on_chunk)
            if (auto ok = sink.on_chunk(std::string_view(chunk.data(), got)); !ok)
                co_return std::unexpected(std::move(ok.error()));
    }
    keep_alive = parser.get().keep_alive();
    co_return response;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (beast::iequals(h.name, name)) return h.value;
    return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }
const std::optional<std::string>& HttpClient::accept_language() const { return impl_->accept_language; }
std::shared_ptr<void> HttpClient::tls_settings() const { return impl_->custom_tls; }

std::expected<std::shared_ptr<HttpClient>, ClientError> HttpClient::build(const ClientConfig& config,
                                                                          asio::any_io_executor executor) {
    auto impl = std::make_unique<Impl>();
    impl->executor = std::move(executor);
    if (!is_header_value(config.user_agent, true))
        return std::unexpected(ClientError::network("builder error: the user agent is not a header value"));
    impl->user_agent = config.user_agent;
    if (config.locale) {
        const std::string_view trimmed = base::trim_whitespace(*config.locale);
        if (!trimmed.empty() && is_header_value(trimmed, true)) impl->accept_language = std::string(trimmed);
    }
    impl->request_timeout = config.request_timeout;
    impl->connect_timeout = config.connect_timeout;
    if (config.root_certificates) {
        auto made = net::tls_context_with_roots(*config.root_certificates);
        if (!made) return std::unexpected(ClientError::network(std::move(made.error())));
        impl->custom_tls = std::move(made->context);
        base::logger("client_core::client")
            ->info("TLS: {} root certificates ({} skipped)", made->accepted,
                   config.root_certificates->size() - made->accepted);
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

asio::awaitable<std::expected<HttpResponse, ClientError>> HttpClient::send_streamed(HttpRequest request,
                                                                                    ReplySink sink) {
    // A line break in a header would let its value write further headers or a request.
    const bool headers_clean = std::all_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& h) {
        return is_header_value(h.name, false) && is_header_value(h.value, true);
    });
    if (!headers_clean) co_return std::unexpected(ClientError::protocol("a request header holds a control character"));
    auto target = parse_target(request.url);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const auto timeout = request.timeout.value_or(impl_->request_timeout);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    for (int attempt = 0;; ++attempt) {
        auto conn = attempt == 0 ? impl_->take_idle(target->origin) : nullptr;
        const bool reused = conn != nullptr;
        if (!conn) {
            auto fresh = co_await impl_->connect(*target, deadline);
            if (!fresh) co_return std::unexpected(std::move(fresh.error()));
            conn = std::move(*fresh);
        }
        conn->lowest().expires_at(deadline);
        bool keep_alive = false;
        bool write_failed = false;
        // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
        std::expected<HttpResponse, ClientError> result;
        if (conn->secure) {
            result = co_await exchange(*conn->secure, conn->buffer, *impl_, *target, request, sink, keep_alive,
                                       write_failed);
        } else {
            result =
                co_await exchange(*conn->plain, conn->buffer, *impl_, *target, request, sink, keep_alive, write_failed);
        }
        if (!result) {
            // Sent once more, on a new connection, only when the request provably never
            // reached the server: the write itself failed on a pooled connection that the
            // server had closed. A request that went out and got no reply may have been
            // carried out, and sending it again could do it twice (a guild created twice).
            const bool transport = result.error().kind() == model::ClientErrorKind::Network;
            if (reused && write_failed && transport && !request.body_source) continue;
            co_return result;
        }
        if (keep_alive) {
            conn->lowest().expires_never();
            impl_->give_back(target->origin, std::move(conn));
        }
        co_return result;
    }
}

asio::awaitable<std::expected<HttpResponse, ClientError>> HttpClient::send(HttpRequest request,
                                                                           std::uint64_t reply_cap) {
    std::string body;
    ReplySink sink;
    sink.on_head = [&](const HttpResponse&, std::optional<std::uint64_t> length) -> std::expected<void, ClientError> {
        if (length && *length > reply_cap) return std::unexpected(ClientError::protocol("reply too large"));
        if (length) body.reserve(static_cast<std::size_t>(*length));
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) -> std::expected<void, ClientError> {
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
