#include "oru/net/http.hpp"

#include "oru/net/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <span>

namespace oru::net {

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
// What the parser may hold unparsed at once. A reply's head is refused past the
// parser's own 8 KiB and its body leaves in chunks, but the line of a chunk's size and
// the trailer after the last chunk have no bound of their own: a server that never
// ends one would otherwise grow this buffer with all it sends.
constexpr std::size_t unparsed_max = 256 * 1024;

struct Connection {
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
    beast::flat_buffer buffer{unparsed_max};

    beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

HttpFailure failure(HttpFailure::Stage stage, const boost::system::error_code& ec) {
    return HttpFailure{stage, ec, ec.message()};
}

void expire(beast::tcp_stream& stream, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max())
        stream.expires_never();
    else
        stream.expires_at(deadline);
}

}  // namespace

bool HttpFailure::timed_out() const { return code == beast::error::timeout || code == asio::error::timed_out; }

struct HttpConnections::Impl {
    asio::any_io_executor executor;
    HttpSettings settings;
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
    // stream, an error or unasked-for bytes mean the server is done with it.
    static bool still_open(Connection& conn) {
        auto& socket = conn.lowest().socket();
        if (!socket.is_open()) return false;
        if (conn.secure) return tls_quiet(conn);
        char byte = 0;
        const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }

    // Over TLS the bytes on the socket are records, and only decrypting them tells what
    // they are: a server may send session tickets after the handshake, which leave the
    // connection fit for use, while data, its close or anything that fails to decrypt
    // means it is not. A record may also wait already received in the TLS layer, where
    // no look at the socket sees it. So this reads what has arrived, without waiting.
    static bool tls_quiet(Connection& conn) {
        auto& socket = conn.lowest().socket();
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        if (ec) return false;
        char byte = 0;
        const auto n = conn.secure->read_some(asio::buffer(&byte, 1), ec);
        boost::system::error_code restore;
        socket.non_blocking(false, restore);
        return n == 0 && ec == asio::error::would_block && !restore;
    }

    // A connection may serve the next request only when this reply used up all the
    // server sent: bytes past the announced body (a second reply, a stray newline, the
    // body of a 204) would otherwise be read as the next request's reply, and every
    // later reply on the connection would belong to the request before it.
    static bool nothing_unread(Connection& conn) {
        if (conn.buffer.size() != 0) return false;
        if (conn.secure) return ::SSL_pending(conn.secure->native_handle()) == 0 && tls_quiet(conn);
        auto& socket = conn.lowest().socket();
        char byte = 0;
        const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }

    void give_back(const std::string& origin, std::unique_ptr<Connection> conn) {
        if (!nothing_unread(*conn)) return;
        std::lock_guard lock(pool_mutex);
        auto& idle = pool[origin];
        if (idle.size() < idle_per_origin) idle.push_back(std::move(conn));
    }

    asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpFailure>> connect(const HttpTarget& t,
                                                                                     Clock::time_point deadline) {
        using Stage = HttpFailure::Stage;
        auto conn = std::make_unique<Connection>();
        tcp::resolver resolver(executor);
        auto [rerr, endpoints] = co_await resolver.async_resolve(t.host, t.port, tuple_awaitable);
        if (rerr) co_return std::unexpected(failure(Stage::Resolve, rerr));
        if (t.tls) {
            auto tls = settings.tls ? std::expected<std::shared_ptr<ssl::context>, std::string>(settings.tls)
                                    : system_tls_context();
            if (!tls) co_return std::unexpected(HttpFailure{Stage::NoTlsSettings, {}, std::move(tls.error())});
            conn->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, **tls);
        } else {
            conn->plain = std::make_unique<beast::tcp_stream>(executor);
        }
        auto& lowest = conn->lowest();
        auto connect_deadline = deadline;
        if (settings.connect_timeout)
            connect_deadline = std::min(
                deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(*settings.connect_timeout));
        expire(lowest, connect_deadline);
        auto [cerr, ep] = co_await lowest.async_connect(endpoints, tuple_awaitable);
        (void)ep;
        if (cerr) co_return std::unexpected(failure(Stage::Connect, cerr));
        lowest.socket().set_option(tcp::no_delay(true));
        if (t.tls) {
            if (!prepare_client_session(conn->secure->native_handle(), t.host))
                co_return std::unexpected(HttpFailure{Stage::HostName, {}, {}});
            expire(lowest, deadline);
            auto [herr] = co_await conn->secure->async_handshake(ssl::stream_base::client, tuple_awaitable);
            if (herr) co_return std::unexpected(failure(Stage::Handshake, herr));
        }
        co_return conn;
    }
};

namespace {

// One exchange on an open connection. `write_failed` tells whether writing the
// request itself failed.
template <class Stream>
asio::awaitable<std::expected<HttpHead, HttpFailure>> exchange(Stream& stream, beast::flat_buffer& buffer,
                                                               const HttpSettings& settings, const HttpTarget& t,
                                                               HttpExchange& req, bool& keep_alive,
                                                               bool& write_failed) {
    using Stage = HttpFailure::Stage;
    http::request<http::buffer_body> head{http::string_to_verb(req.method), t.path, 11};
    if (head.method() == http::verb::unknown) head.method_string(req.method);
    head.set(http::field::host,
             t.host + ((t.tls && t.port == "443") || (!t.tls && t.port == "80") ? "" : ":" + t.port));
    if (!settings.reuse_connections) head.set(http::field::connection, "close");
    if (settings.user_agent) head.set(http::field::user_agent, *settings.user_agent);
    if (settings.accept_language) head.set("accept-language", *settings.accept_language);
    for (const auto& h : req.headers) head.set(h.name, h.value);
    const bool streamed_body = static_cast<bool>(req.body_source);
    const std::uint64_t length = streamed_body ? req.body_length : req.body.size();
    if (length > 0 || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") head.content_length(length);
    if (settings.reuse_connections) head.keep_alive(true);
    head.body().data = nullptr;
    head.body().more = true;
    http::request_serializer<http::buffer_body> sr{head};
    if (streamed_body) {
        auto [werr, wn] = co_await http::async_write_header(stream, sr, tuple_awaitable);
        (void)wn;
        if (werr) co_return std::unexpected(failure(Stage::Write, werr));
        for (;;) {
            auto chunk = req.body_source();
            if (!chunk) co_return std::unexpected(HttpFailure{Stage::Stopped, {}, {}});
            head.body().data = chunk->empty() ? nullptr : chunk->data();
            head.body().size = chunk->size();
            head.body().more = !chunk->empty();
            auto [err, n] = co_await http::async_write(stream, sr, tuple_awaitable);
            (void)n;
            if (err && err != http::error::need_buffer) co_return std::unexpected(failure(Stage::Write, err));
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
            co_return std::unexpected(failure(Stage::Write, err));
        }
    }

    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [herr, hn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)hn;
    if (herr) co_return std::unexpected(failure(Stage::ReadHead, herr));
    HttpHead response;
    response.status = parser.get().result_int();
    for (const auto& field : parser.get())
        response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    std::optional<std::uint64_t> announced;
    if (parser.content_length()) announced = *parser.content_length();
    if (req.on_head && !req.on_head(response, announced))
        co_return std::unexpected(HttpFailure{Stage::Stopped, {}, {}});
    // Left uninitialised: the parser writes each part before it is read.
    const auto chunk_storage = std::make_unique_for_overwrite<char[]>(chunk_size);
    const std::span<char> chunk(chunk_storage.get(), chunk_size);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [err, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        (void)n;
        if (err && err != http::error::need_buffer) co_return std::unexpected(failure(Stage::ReadBody, err));
        const std::size_t got = chunk.size() - parser.get().body().size;
        if (got > 0 && req.on_chunk && !req.on_chunk(std::string_view(chunk.data(), got)))
            co_return std::unexpected(HttpFailure{Stage::Stopped, {}, {}});
    }
    keep_alive = parser.get().keep_alive();
    co_return response;
}

}  // namespace

HttpConnections::HttpConnections(asio::any_io_executor executor, HttpSettings settings)
    : impl_(std::make_unique<Impl>()) {
    impl_->executor = std::move(executor);
    impl_->settings = std::move(settings);
}

HttpConnections::~HttpConnections() = default;

const HttpSettings& HttpConnections::settings() const { return impl_->settings; }

asio::awaitable<std::expected<HttpHead, HttpFailure>> HttpConnections::send(const HttpTarget& target,
                                                                            HttpExchange& request) {
    const bool reuse = impl_->settings.reuse_connections;
    for (int attempt = 0;; ++attempt) {
        auto conn = reuse && attempt == 0 ? impl_->take_idle(target.origin) : nullptr;
        const bool reused = conn != nullptr;
        if (!conn) {
            auto fresh = co_await impl_->connect(target, request.deadline);
            if (!fresh) co_return std::unexpected(std::move(fresh.error()));
            conn = std::move(*fresh);
        }
        expire(conn->lowest(), request.deadline);
        bool keep_alive = false;
        bool write_failed = false;
        // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
        std::expected<HttpHead, HttpFailure> result;
        if (conn->secure) {
            result = co_await exchange(*conn->secure, conn->buffer, impl_->settings, target, request, keep_alive,
                                       write_failed);
        } else {
            result = co_await exchange(*conn->plain, conn->buffer, impl_->settings, target, request, keep_alive,
                                       write_failed);
        }
        if (!result) {
            // Sent once more, on a new connection, only when the request provably never
            // reached the server: the write itself failed on a pooled connection that the
            // server had closed. A request that went out and got no reply may have been
            // carried out, and sending it again could do it twice (a guild created twice).
            if (reused && write_failed && !result.error().timed_out() && !request.body_source) continue;
            co_return result;
        }
        if (reuse && keep_alive) {
            conn->lowest().expires_never();
            impl_->give_back(target.origin, std::move(conn));
        }
        co_return result;
    }
}

}  // namespace oru::net
