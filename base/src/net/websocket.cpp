// The one place the client's websockets are built: every instantiation of Beast's
// websocket stream lives in this file, so its callers compile against a small header.

#include "oru/net/websocket.hpp"

#include "oru/base/log.hpp"
#include "oru/net/proxy.hpp"
#include "oru/net/tls.hpp"
#include "proxy_log.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <charconv>
#include <functional>
#include <limits>
#include <string>
#include <variant>

namespace oru::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

using detail::proxy_log;

// A proxy that never ends its answer's header is refused rather than buffered forever.
constexpr std::size_t proxy_reply_max = 64 * 1024;

// Tells the watches of every transfer on the connection, without limiting any. The
// stream asks for the bytes it may write right before each write to the socket, and
// reports the transfer once that write is over, whether it moved bytes or failed.
struct TrafficPolicy {
    std::function<void()> on_traffic;
    std::function<void()> on_write_begun;       // a write to the socket starts (ours or the library's)
    std::function<void(std::size_t)> on_write;  // it is over, having moved this many bytes
    std::function<bool()> shut_by_close_limit;  // the close limit shut the connection

    std::size_t available_read_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
    std::size_t available_write_bytes() const {
        if (on_write_begun) on_write_begun();
        return (std::numeric_limits<std::size_t>::max)();
    }
    void transfer_read_bytes(std::size_t) const {
        if (on_traffic) on_traffic();
    }
    void transfer_write_bytes(std::size_t n) const {
        if (on_write) on_write(n);
        if (on_traffic) on_traffic();
    }
    void on_timer() const noexcept {}
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, TrafficPolicy>;

// The teardown of a plain connection, which knows when the close limit shut it. The
// library's teardown reads until the server ends its stream; a server that goes on
// sending after our end of the closing handshake makes the socket the limit shut fail
// its read as reset rather than ended, depending on which comes first. Either way the
// teardown ends as the end of the stream, so that the read reports what began the
// closing handshake (the frame it refused), as it does over TLS.
struct TcpTeardown {
    TcpStream& stream;
    beast::role_type role;

    template <class Self>
    void operator()(Self& self) {
        using beast::websocket::async_teardown;
        async_teardown(role, stream.socket(), std::move(self));
    }
    template <class Self>
    void operator()(Self& self, error_code ec) {
        const auto& shut = stream.rate_policy().shut_by_close_limit;
        if (ec && shut && shut()) ec = asio::error::eof;
        self.complete(ec);
    }
};

// Found by argument-dependent lookup from the websocket stream (through the traffic
// policy), before the library's own overload for any basic stream.
template <class Handler>
void async_teardown(beast::role_type role, TcpStream& stream, Handler&& handler) {
    asio::async_compose<Handler, void(error_code)>(TcpTeardown{stream, role}, handler, stream);
}

// The TLS layer under our websockets: the library's, with a teardown that knows when the
// close limit shut the connection. A server that never sends its TLS close then ends
// the teardown as the end of the stream, as it does without TLS, so that the read
// reports what began the closing handshake (the frame it refused) and not how the
// TLS shutdown broke off.
class TlsLayer : public beast::ssl_stream<TcpStream> {
public:
    using beast::ssl_stream<TcpStream>::ssl_stream;
    std::function<bool()> shut_by_close_limit;
};

struct TlsTeardown {
    TlsLayer& stream;
    beast::role_type role;

    template <class Self>
    void operator()(Self& self) {
        beast::async_teardown(role, static_cast<beast::ssl_stream<TcpStream>&>(stream), std::move(self));
    }
    template <class Self>
    void operator()(Self& self, error_code ec) {
        if (ec && stream.shut_by_close_limit && stream.shut_by_close_limit()) ec = asio::error::eof;
        self.complete(ec);
    }
};

// Found by argument-dependent lookup from the websocket stream, before the library's
// own overload for its TLS stream (this one needs no conversion to a base).
template <class Handler>
void async_teardown(beast::role_type role, TlsLayer& stream, Handler&& handler) {
    asio::async_compose<Handler, void(error_code)>(TlsTeardown{stream, role}, handler, stream);
}

using PlainWs = websocket::stream<TcpStream>;
using TlsWs = websocket::stream<TlsLayer>;

// A read buffer grown past this for a large message is given back once it is read: a
// connection sees a few large messages among many small ones.
constexpr std::size_t read_buffer_kept = 64 * 1024;

WsFailure failure(WsFailure::Stage stage, const error_code& code) { return WsFailure{stage, code, code.message()}; }

// TCP straight to the server.
asio::awaitable<std::expected<void, WsFailure>> connect_direct(TcpStream& stream, const WsTarget& target) {
    using Stage = WsFailure::Stage;
    tcp::resolver resolver(stream.get_executor());
    error_code ec;
    auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(failure(Stage::Resolve, ec));
    co_await stream.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(failure(Stage::Connect, ec));
    co_return std::expected<void, WsFailure>{};
}

// TCP to the proxy, and its tunnel to the server.
asio::awaitable<std::expected<void, WsFailure>> connect_through(TcpStream& stream, const WsTarget& target,
                                                                const std::string& proxy) {
    auto proxy_failure = [](std::string text) { return WsFailure{WsFailure::Stage::Proxy, {}, std::move(text)}; };
    // A port that is no number plans no tunnel (the plan says why).
    std::uint16_t port = 0;
    const char* end = target.port.data() + target.port.size();
    if (std::from_chars(target.port.data(), end, port).ptr != end) port = 0;
    auto plan = plan_proxy(proxy, target.host, port);
    if (!plan) co_return std::unexpected(proxy_failure(std::move(plan.error())));
    proxy_log()->info("Using proxy: {}", plan->url_for_log);
    tcp::resolver resolver(stream.get_executor());
    error_code ec;
    auto endpoints = co_await resolver.async_resolve(plan->proxy_host, std::to_string(plan->proxy_port),
                                                     asio::redirect_error(use_awaitable, ec));
    if (!ec) co_await stream.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(failure(WsFailure::Stage::Proxy, ec));
    proxy_log()->debug("Sending CONNECT request to proxy");
    const std::string request = proxy_connect_request(*plan);
    co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(failure(WsFailure::Stage::Proxy, ec));
    std::string reply;
    char chunk[4096];
    while (!proxy_reply_complete(reply)) {
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof || (!ec && n == 0))
            co_return std::unexpected(proxy_failure("Proxy connection closed while reading response"));
        if (ec) co_return std::unexpected(failure(WsFailure::Stage::Proxy, ec));
        reply.append(chunk, n);
        if (reply.size() > proxy_reply_max) co_return std::unexpected(proxy_failure("Proxy response header too large"));
    }
    auto verdict = proxy_reply_verdict(reply);
    if (!verdict) co_return std::unexpected(proxy_failure(std::move(verdict.error())));
    proxy_log()->debug("Proxy connection established to {}", plan->tunnel_target);
    co_return std::expected<void, WsFailure>{};
}

template <class Ws>
asio::awaitable<std::expected<void, WsFailure>> upgrade(Ws& ws, const WsTarget& target, const WsSettings& settings) {
    ws.set_option(websocket::stream_base::decorator([headers = settings.headers](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws.read_message_max(settings.read_message_max);
    websocket::response_type res;
    error_code ec;
    co_await ws.async_handshake(res, target.host_header, target.resource, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        WsFailure out = failure(WsFailure::Stage::Upgrade, ec);
        out.status = res.result_int();
        out.declined = ec == websocket::error::upgrade_declined;
        co_return std::unexpected(std::move(out));
    }
    ws.text(settings.text);
    co_return std::expected<void, WsFailure>{};
}

}  // namespace

// Bounds the closing handshakes of one socket. When a read meets a message that breaks
// the protocol or the message bound, or the server's close frame, the library answers
// with a close frame and then waits, inside that read, for the server to end its stream;
// the read reports nothing until it does. The library's own time limits do not reach
// that wait, so this does: once a closing handshake has begun (our close, the server's
// close frame, or the library's own close frame going out) while a read or a close is
// pending, a socket still not ended `close_timeout` later is shut, which lets the
// waiting operation end. Until a handshake begins no timer runs, so an open socket
// whose read waits on a quiet server wakes nobody.
struct ClosingWatch {
    asio::steady_timer timer;
    std::chrono::steady_clock::duration limit;
    std::function<bool()> closing;  // a closing handshake is under way on an open socket
    std::function<bool()> ended;    // the connection underneath is closed
    std::function<void()> drop;
    int pending = 0;
    bool counting = false;
    bool close_frame_read = false;  // the server's close frame arrived
    bool overdue = false;           // the watch shut the socket
    bool check_posted = false;      // a look after the running handler is due

    ClosingWatch(asio::any_io_executor ex, std::chrono::steady_clock::duration bound)
        : timer(std::move(ex)), limit(bound) {}

    // Starts the bound of a closing handshake that has just begun, once.
    static void start(const std::shared_ptr<ClosingWatch>& self) {
        if (self->pending == 0 || self->counting || self->overdue) return;
        self->counting = true;
        self->timer.expires_after(self->limit);
        self->timer.async_wait([weak = std::weak_ptr<ClosingWatch>(self)](error_code ec) {
            auto watch = weak.lock();
            if (ec || !watch) return;
            watch->counting = false;
            if (watch->pending == 0 || watch->ended()) return;
            watch->overdue = true;
            watch->drop();
        });
    }

    // Looks again once the handler that runs now has ended. The library begins a closing
    // handshake inside its own handlers: right after the bytes that carried a bad frame
    // were read, or inside the start of a read when the frame was already buffered. When
    // the server then takes none of our bytes, its close frame never goes out and no
    // further traffic tells the watch; this look does.
    static void check_soon(const std::shared_ptr<ClosingWatch>& self) {
        if (self->check_posted || self->pending == 0 || self->counting || self->overdue) return;
        self->check_posted = true;
        asio::post(self->timer.get_executor(), [weak = std::weak_ptr<ClosingWatch>(self)] {
            auto watch = weak.lock();
            if (!watch) return;
            watch->check_posted = false;
            if (watch->pending > 0 && !watch->counting && watch->closing()) start(watch);
        });
    }

    // Marks one read or close as pending for as long as it lives.
    struct Pending {
        std::shared_ptr<ClosingWatch> watch;
        explicit Pending(std::shared_ptr<ClosingWatch> w) : watch(std::move(w)) {
            if (!watch) return;
            ++watch->pending;
            // An operation begun on a socket already closing waits on that handshake.
            if (watch->closing())
                start(watch);
            else
                check_soon(watch);
        }
        ~Pending() {
            if (watch && --watch->pending == 0) {
                watch->counting = false;
                watch->timer.cancel();
            }
        }
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
    };
};

// Bounds how long a write may go without the server taking any of its bytes. Progress
// only moves a mark; the timer wakes once per bound and, when bytes went out since,
// waits for the rest of the bound from the last of them. Bytes go out both when the
// socket takes more of the message and when the system sends what it holds: a send
// queue of megabytes lets the socket take more only once half of it has gone, which
// on a slow link can take longer than the bound while the server reads all along.
//
// The library writes on its own too, inside a read: the pong that answers a ping, the
// TLS layer's records. A server that takes none of those bytes would hold that read,
// and the connection, for as long as it likes, so any write to the socket is watched
// while it waits, not only ours.
struct WriteWatch {
    asio::steady_timer timer;
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point last_progress;
    std::function<void()> drop;
    std::function<long()> queued;  // bytes the system holds unsent (or unacknowledged); -1 unknown
    long last_queued = -1;
    bool pending = false;        // one of our writes
    bool transferring = false;   // a write to the socket, ours or the library's, is under way
    bool stalled = false;        // the watch ended the connection
    bool stalled_alone = false;  // ... while none of our writes was pending: the library's own stalled

    WriteWatch(asio::any_io_executor ex, std::chrono::steady_clock::duration bound)
        : timer(std::move(ex)), limit(bound) {}

    bool active() const { return pending || transferring; }

    // Starts counting from now.
    static void begin(const std::shared_ptr<WriteWatch>& self) {
        self->last_progress = std::chrono::steady_clock::now();
        self->last_queued = self->queued();
        wait(self, self->limit);
    }

    static void wait(const std::shared_ptr<WriteWatch>& self, std::chrono::steady_clock::duration left) {
        self->timer.expires_after(left);
        self->timer.async_wait([weak = std::weak_ptr<WriteWatch>(self)](error_code ec) {
            auto watch = weak.lock();
            if (ec || !watch || !watch->active() || watch->stalled) return;
            const auto now = std::chrono::steady_clock::now();
            // Measured against what the system held at the last progress, not at the last
            // wake: a wake soon after another would otherwise see no change from a reader
            // that takes its bytes in bursts, and call a moving write stalled.
            const long queued = watch->queued();
            if (queued >= 0 && (watch->last_queued < 0 || queued < watch->last_queued)) {
                if (watch->last_queued >= 0) watch->last_progress = now;
                watch->last_queued = queued;
            }
            const auto idle = now - watch->last_progress;
            if (idle < watch->limit) return wait(watch, watch->limit - idle);
            watch->stalled = true;
            watch->stalled_alone = !watch->pending;
            watch->drop();
        });
    }

    // A write to the socket starts or ends. One that starts while our write is pending
    // belongs to it, or waits with it: the count goes on from the write's start.
    static void transfer_begun(const std::shared_ptr<WriteWatch>& self) {
        const bool was_active = self->active();
        self->transferring = true;
        if (!was_active) begin(self);
    }
    static void transfer_ended(const std::shared_ptr<WriteWatch>& self, std::size_t moved) {
        self->transferring = false;
        if (moved > 0) {
            self->last_progress = std::chrono::steady_clock::now();
            self->last_queued = self->queued();
        }
        if (!self->active()) self->timer.cancel();
    }

    // Marks one write as pending for as long as it lives. A write that waits behind one
    // of the library's already under way counts from that one's start.
    struct Pending {
        std::shared_ptr<WriteWatch> watch;
        explicit Pending(std::shared_ptr<WriteWatch> w) : watch(std::move(w)) {
            if (!watch) return;
            const bool was_active = watch->active();
            watch->pending = true;
            if (!was_active) begin(watch);
        }
        ~Pending() {
            if (!watch) return;
            watch->pending = false;
            if (!watch->active()) watch->timer.cancel();
        }
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
    };
};

struct WebSocket::Impl {
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    std::shared_ptr<asio::ssl::context> tls;  // outlives the TLS stream that uses it
    beast::flat_buffer buffer;
    std::shared_ptr<ClosingWatch> watch;
    std::shared_ptr<WriteWatch> write_watch;

    ~Impl() {
        if (watch) watch->timer.cancel();
        if (write_watch) write_watch->timer.cancel();
    }
};

namespace {

// Shutting the socket, rather than closing it, ends a waiting read as the end of the
// stream: the library then completes the read with what it already knew (the server's
// close, or the frame it refused) instead of an abort.
template <class Ws>
void shut_down(Ws& ws) {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
}

template <class Ws>
void watch_writes(WebSocket::Impl& impl, Ws& ws, std::chrono::steady_clock::duration bound) {
    impl.write_watch = std::make_shared<WriteWatch>(ws.get_executor(), bound);
    impl.write_watch->drop = [&ws] { shut_down(ws); };
    impl.write_watch->queued = [&ws] {
        int n = 0;
        if (::ioctl(beast::get_lowest_layer(ws).socket().native_handle(), SIOCOUTQ, &n) != 0) return -1L;
        return static_cast<long>(n);
    };
    auto& policy = beast::get_lowest_layer(ws).rate_policy();
    policy.on_write_begun = [weak = std::weak_ptr<WriteWatch>(impl.write_watch)] {
        if (auto w = weak.lock()) WriteWatch::transfer_begun(w);
    };
    policy.on_write = [weak = std::weak_ptr<WriteWatch>(impl.write_watch)](std::size_t moved) {
        if (auto w = weak.lock()) WriteWatch::transfer_ended(w, moved);
    };
}

template <class Ws>
void watch_closing(WebSocket::Impl& impl, Ws& ws, std::chrono::steady_clock::duration period) {
    impl.watch = std::make_shared<ClosingWatch>(ws.get_executor(), period);
    auto& watch = *impl.watch;
    watch.closing = [&ws] { return !ws.is_open() && beast::get_lowest_layer(ws).socket().is_open(); };
    watch.ended = [&ws] { return !beast::get_lowest_layer(ws).socket().is_open(); };
    watch.drop = [&ws] { shut_down(ws); };
    // Every close frame we send, the library's own included, is traffic seen on a
    // closing socket; bytes read may carry a frame that begins the closing.
    beast::get_lowest_layer(ws).rate_policy().on_traffic = [weak = std::weak_ptr<ClosingWatch>(impl.watch)] {
        auto w = weak.lock();
        if (!w || w->pending == 0 || w->counting) return;
        if (w->closing())
            ClosingWatch::start(w);
        else
            ClosingWatch::check_soon(w);
    };
    ws.control_callback(
        [weak = std::weak_ptr<ClosingWatch>(impl.watch)](websocket::frame_type kind, beast::string_view) {
            auto w = weak.lock();
            if (!w || kind != websocket::frame_type::close) return;
            w->close_frame_read = true;
            ClosingWatch::start(w);
        });
}

// After the watch shut a socket, what is left of it is closed once nothing waits on it.
template <class Ws>
void close_if_overdue(WebSocket::Impl& impl, Ws& ws) {
    if (!impl.watch || !impl.watch->overdue || impl.watch->pending > 0) return;
    error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
}

template <class Ws>
asio::awaitable<std::expected<WsMessage, WsReadEnd>> read_from(Ws& ws, WebSocket::Impl& impl) {
    using Kind = WsReadEnd::Kind;
    auto& buffer = impl.buffer;
    buffer.clear();
    if (buffer.capacity() > read_buffer_kept) buffer.shrink_to_fit();
    error_code ec;
    {
        const ClosingWatch::Pending pending(impl.watch);
        co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    }
    close_if_overdue(impl, ws);
    if (!ec) {
        auto data = buffer.cdata();
        co_return WsMessage{ws.got_text(), std::string_view(static_cast<const char*>(data.data()), data.size())};
    }
    WsReadEnd end{Kind::Other, ec, ec.message(), std::nullopt, {}};
    const bool overdue = impl.watch && impl.watch->overdue;
    // A close frame that arrived stays the answer however its stream then ended (late,
    // or over TLS without the TLS close): its code says what the server meant.
    if (ec == websocket::error::closed || (impl.watch && impl.watch->close_frame_read)) {
        end.kind = Kind::Closed;
        if (ec != websocket::error::closed) end.code = websocket::error::closed;
        const auto& reason = ws.reason();
        if (reason.code != websocket::close_code::none) end.close_code = static_cast<std::uint16_t>(reason.code);
        end.close_reason = std::string(reason.reason.data(), reason.reason.size());
    } else if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
        // The frame the library refused, even when the server then never ended its stream.
        end.kind = Kind::Protocol;
    } else if (overdue) {
        end.kind = Kind::TimedOut;
        end.code = beast::error::timeout;
        end.text = "the server did not end the connection after the closing handshake began";
    } else if (impl.write_watch && impl.write_watch->stalled_alone) {
        // The pong (or another frame of the library's) that the server took none of:
        // however the shut socket ended the read, the cause was the stall.
        end.kind = Kind::TimedOut;
        end.code = beast::error::timeout;
        end.text = end.code.message();
    } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        end.kind = Kind::Eof;
    } else if (ec == beast::error::timeout) {
        end.kind = Kind::TimedOut;
    } else if (ec == asio::error::operation_aborted) {
        end.kind = Kind::Aborted;
    }
    co_return std::unexpected(std::move(end));
}

template <class F>
decltype(auto) with_stream(WebSocket::Impl& impl, F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, impl.ws);
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<std::expected<WsMessage, WsReadEnd>> WebSocket::read() {
    co_return co_await with_stream(*impl_, [&](auto& ws) { return read_from(ws, *impl_); });
}

asio::awaitable<error_code> WebSocket::write(std::string_view data) {
    error_code ec;
    {
        const WriteWatch::Pending pending(impl_->write_watch);
        co_await with_stream(*impl_, [&](auto& ws) {
            return ws.async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(use_awaitable, ec));
        });
    }
    // However the shut socket ended the write, the cause was the stall.
    if (impl_->write_watch && impl_->write_watch->stalled) ec = beast::error::timeout;
    co_return ec;
}

asio::awaitable<error_code> WebSocket::close(std::uint16_t code, std::string_view reason) {
    error_code ec;
    // The reason a close frame can carry is at most 123 bytes long.
    const websocket::close_reason why(static_cast<websocket::close_code>(code), reason.substr(0, 123));
    {
        const ClosingWatch::Pending pending(impl_->watch);
        // Counted from here: the close frame may wait behind a write the server does not take.
        if (impl_->watch) ClosingWatch::start(impl_->watch);
        co_await with_stream(*impl_,
                             [&](auto& ws) { return ws.async_close(why, asio::redirect_error(use_awaitable, ec)); });
    }
    with_stream(*impl_, [&](auto& ws) { close_if_overdue(*impl_, ws); });
    // A close the server never answered fails as a time-out, whatever the shut
    // socket made of it.
    if (impl_->watch && impl_->watch->overdue && ec) ec = beast::error::timeout;
    co_return ec;
}

std::size_t WebSocket::read_buffer_capacity() const noexcept { return impl_->buffer.capacity(); }

void WebSocket::shut() {
    with_stream(*impl_, [](auto& ws) {
        error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    });
}

asio::awaitable<std::expected<std::unique_ptr<WebSocket>, WsFailure>> open_websocket(asio::any_io_executor executor,
                                                                                     WsTarget target,
                                                                                     WsSettings settings) {
    using Stage = WsFailure::Stage;
    TcpStream stream(executor);
    // Two awaits in one conditional expression are kept apart: the compiler destroys
    // their temporaries twice.
    std::expected<void, WsFailure> opened;
    if (settings.proxy && !settings.proxy->empty())
        opened = co_await connect_through(stream, target, *settings.proxy);
    else
        opened = co_await connect_direct(stream, target);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto impl = std::make_unique<WebSocket::Impl>();
    if (!target.tls) {
        auto ws = std::make_unique<PlainWs>(std::move(stream));
        auto done = co_await upgrade(*ws, target, settings);
        if (!done) co_return std::unexpected(std::move(done.error()));
        watch_closing(*impl, *ws, settings.close_timeout);
        ws->next_layer().rate_policy().shut_by_close_limit = [weak = std::weak_ptr<ClosingWatch>(impl->watch)] {
            auto w = weak.lock();
            return w && w->overdue;
        };
        if (settings.write_stall_timeout) watch_writes(*impl, *ws, *settings.write_stall_timeout);
        impl->ws = std::move(ws);
        co_return std::make_unique<WebSocket>(std::move(impl));
    }
    impl->tls = settings.tls;
    if (!impl->tls) {
        auto system = system_tls_context();
        if (!system) co_return std::unexpected(WsFailure{Stage::NoTlsSettings, {}, std::move(system.error())});
        impl->tls = std::move(*system);
    }
    auto ws = std::make_unique<TlsWs>(std::move(stream), *impl->tls);
    auto& tls = ws->next_layer();
    if (!prepare_client_session(tls.native_handle(), target.host))
        co_return std::unexpected(WsFailure{Stage::HostName, {}, {}});
    error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(failure(Stage::TlsHandshake, ec));
    auto done = co_await upgrade(*ws, target, settings);
    if (!done) co_return std::unexpected(std::move(done.error()));
    watch_closing(*impl, *ws, settings.close_timeout);
    ws->next_layer().shut_by_close_limit = [weak = std::weak_ptr<ClosingWatch>(impl->watch)] {
        auto w = weak.lock();
        return w && w->overdue;
    };
    if (settings.write_stall_timeout) watch_writes(*impl, *ws, *settings.write_stall_timeout);
    impl->ws = std::move(ws);
    co_return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace oru::net
