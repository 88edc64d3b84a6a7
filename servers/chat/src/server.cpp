/*
 * Listens on a TCP port and serves HTTP/1 requests, with one coroutine for the accept loop and one
 * for each connection. A connection's loop reads the headers, applies test faults, matches a
 * route, reads the body in the way the route asks, runs the handler and writes the reply, then
 * goes round again while the connection is kept. An upgrade on the gateway path leaves this loop
 * and hands the stream over for good. The accept loop and the connections share a slot count,
 * which holds new clients back at the cap and is released when a connection's coroutine ends.
 */
#include "server.hpp"

#include "oru/base/task.hpp"
#include "app.hpp"
#include "gateway_conn.hpp"

#include "oru/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace oru::chat {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Awaiting with this returns the error code as the first tuple element instead of throwing, so
// each caller has to check it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

auto log() { return base::logger("chat_server::http"); }

constexpr std::size_t request_log_limit = 10000;
constexpr std::uint64_t max_body_limit = 25ull * 1024 * 1024;
// Bodies of requests that match no route are read (and thrown away) up to this size.
constexpr std::uint64_t unrouted_body_limit = 64 * 1024;
// Time for a request's body, the handler and the reply once the headers are in.
constexpr auto transfer_time_limit = 300s;

// The connections being served, and a wake-up for the accept loop when one ends.
struct ConnectionSlots {
    // The timer serves as a condition variable: the accept loop waits on it with no real expiry,
    // and cancelling it is the signal. The count has no lock, so its users must not run at the
    // same time.
    explicit ConnectionSlots(const asio::any_io_executor& ex, std::size_t max) : max(max), freed(ex) {}
    std::size_t live = 0;
    std::size_t max;
    asio::steady_timer freed;
};

// Counts a connection for as long as the object lives. Copying is deleted because a copy would
// lower the count twice.
class SlotHold {
public:
    explicit SlotHold(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) { ++slots_->live; }
    ~SlotHold() {
        // Lowered before the wake-up, so the accept loop finds the free slot when it checks again.
        --slots_->live;
        slots_->freed.cancel();
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

private:
    std::shared_ptr<ConnectionSlots> slots_;
};

// Without a setting, connections may use most of the process's file limit; the
// rest stays for the database, uploads and downloads.
std::size_t default_max_connections() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 10000;
    const auto files = static_cast<std::size_t>(lim.rlim_cur);
    // With a limit of 1024 files, min(64, 256) reserves 64 and leaves 960 connections. With 100 it
    // reserves 25 and leaves 75. A very large limit is cut to 10000, and the lower bound keeps the
    // cap from being 0, which would block accepting forever.
    const std::size_t reserve = std::min<std::size_t>(64, files / 4);
    return std::clamp<std::size_t>(files - reserve, 1, 10000);
}

// Looks at the announced length alone. A chunked body has none and gives false here, so the limit
// has to be enforced again while the body is read.
template <class Parser>
bool over_limit(const Parser& p, std::uint64_t limit) {
    auto n = p.content_length();
    return n && *n > limit;
}

// Copies what the handlers need into owned strings, because the parser holding the headers is
// moved away before the body is read.
template <class Body>
void fill_headers(Request& req, const http::request<Body>& h) {
    req.method = std::string(h.method_string());
    std::string target(h.target());
    auto q = target.find('?');
    // For "/a?b=c" the path is "/a" and the query "b=c". Without a question mark q is npos and the
    // whole target is the path. Nothing is percent-decoded here.
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.authorization = std::string(h[http::field::authorization]);
    req.content_type = std::string(h[http::field::content_type]);
    req.filename_header = std::string(h["X-Filename"]);
}

// A missing header, or one that does not start with exactly this prefix, gives an empty string.
std::string bearer_token(std::string_view header) {
    constexpr std::string_view prefix = "Bearer ";
    if (header.substr(0, prefix.size()) != prefix) return {};
    return std::string(header.substr(prefix.size()));
}

// The first rule that fits wins, so the order of the list matters. A times of 0 never runs out;
// with 2, the rule fits while used is 0 or 1. An empty method fits any method, and the path needs
// only to begin with the prefix. The pointer goes into the live list, so it must not be kept
// across a wait.
FaultRule* matching_fault(App& app, const Request& req) {
    for (auto& f : app.control.faults) {
        if (f.times != 0 && f.used >= f.times) continue;
        if (!f.method.empty() && f.method != req.method) continue;
        if (req.path.rfind(f.path_prefix, 0) != 0) continue;
        return &f;
    }
    return nullptr;
}

// Turns every outcome it knows into a Response: a ReplyError carries its own, while database
// errors and other standard exceptions are logged in detail and answered with a plain 500. The
// handler runs to its end without suspending this connection's coroutine; one that needs to wait
// returns a Response with later set.
Response run_handler(App& app, const Route& route, std::vector<std::string> params, const Request& req) {
    RouteCtx ctx{app, req, std::move(params), {}, {}};
    try {
        if (route.auth) {
            // Also fills in the token's hash, so the handler can tell which session the request
            // came with.
            auto user = app.user_for_token(bearer_token(req.authorization), &ctx.token_hash);
            if (!user) return unauthorized();
            ctx.user_id = *user;
        }
        return route.handler(ctx);
    } catch (const ReplyError& e) {
        return e.response;
    } catch (const DbError& e) {
        log()->error("http: {} {} failed: {}", req.method, req.path, e.message);
        return error_reply(500, model::ApiError::Internal{});
    } catch (const std::exception& e) {
        log()->error("http: {} {} failed: {}", req.method, req.path, e.what());
        return error_reply(500, model::ApiError::Internal{});
    }
}

// Returns false when nothing more can be sent, and the caller then closes the connection. The
// response is taken by reference, so it has to stay alive until the await finishes.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const Response& res, unsigned version, bool keep_alive) {
    if (!res.file_path.empty()) {
        http::response<http::file_body> out{static_cast<http::status>(res.status), version};
        beast::error_code ec;
        // Opened before any byte goes out. If the file cannot be opened, no status line is sent
        // and the client just sees the connection close.
        out.body().open(res.file_path.c_str(), beast::file_mode::scan, ec);
        if (ec) {
            co_return false;
        }
        out.set(http::field::content_type, res.content_type);
        // set replaces a field of the same name, so an entry here can override the content type
        // and the last of two equal names wins.
        for (const auto& [k, v] : res.headers) out.set(k, v);
        out.keep_alive(keep_alive);
        out.prepare_payload();
        auto [wec, n] = co_await http::async_write(stream, out, tuple_awaitable);
        co_return !wec;
    }
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
    for (const auto& [k, v] : res.headers) out.set(k, v);
    out.body() = res.body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
    auto [wec, n] = co_await http::async_write(stream, out, tuple_awaitable);
    co_return !wec;
}

void log_request(App& app, const Request& req, unsigned status, std::chrono::steady_clock::time_point start) {
    if (!app.config.test_mode) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The path only: queries may carry e-mail addresses; bodies and headers (tokens,
    // passwords) are never kept.
    app.control.requests.push_back(RequestLogEntry{req.method, req.path, status, static_cast<std::uint64_t>(ms)});
    while (app.control.requests.size() > request_log_limit) app.control.requests.pop_front();
}

// Runs one connection from its first byte to its close. Leaving the loop with break goes through
// the orderly shutdown at the end; the gateway path returns directly because the stream is no
// longer owned here.
asio::awaitable<void> serve_http(App& app, tcp::socket socket, std::shared_ptr<ConnectionSlots> slots) {
    // Declared first, so the slot stays taken through the gateway session and the final draining
    // too.
    SlotHold hold(std::move(slots));
    beast::error_code aec;
    // Asked before the socket is moved into the stream. If the client has already gone, the
    // address is empty and serving goes on.
    const auto peer = socket.remote_endpoint(aec);
    const std::string client_address = aec ? std::string() : peer.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bool unread_body = false;  // the last request's body was refused unread
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(16 * 1024);
        // The largest body of any route; each route's own cap is checked below.
        head.body_limit(max_body_limit);
        // A kept connection may wait a while for its next request; once a request
        // starts, its headers must come quickly.
        if (buffer.size() == 0) {
            stream.expires_after(std::chrono::milliseconds(app.config.idle_timeout_ms));
            auto [iec, in] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
            if (iec) break;
            buffer.commit(in);
        }
        stream.expires_after(std::chrono::milliseconds(app.config.header_timeout_ms));
        auto [ec, n] = co_await http::async_read_header(stream, buffer, head, tuple_awaitable);
        if (ec) break;
        // One deadline for the stream's operations from here to the end of the reply; later reads
        // and writes do not renew it.
        stream.expires_after(transfer_time_limit);
        auto start = std::chrono::steady_clock::now();
        Request req;
        fill_headers(req, head.get());
        req.client_address = client_address;
        const unsigned version = head.get().version();
        bool keep_alive = head.get().keep_alive();

        if (beast::websocket::is_upgrade(head.get())) {
            if (req.path == "/v1/gateway") {
                if (app.config.test_mode && app.control.refuse_gateway) {
                    const auto refused = unknown_error(503, 50300, "Service Unavailable");
                    log_request(app, req, refused.status, start);
                    co_await write_response(stream, refused, version, false);
                    break;
                }
                // Lifts the transfer deadline set above, which would otherwise cut a gateway
                // session after 300 seconds.
                stream.expires_never();
                log_request(app, req, 101, start);
                co_await serve_gateway(app, std::move(stream), head.release());
                co_return;
            }
            co_await write_response(stream, not_found(), version, false);
            break;
        }

        std::optional<FaultRule> after_fault;
        if (app.config.test_mode) {
            if (auto* f = matching_fault(app, req)) {
                ++f->used;
                // Copied because the delay below suspends, and the list may change meanwhile.
                FaultRule rule = *f;
                // Such a rule lets the handler do its work and spoils the reply afterwards, so a
                // client can be tested against a change that took effect without being confirmed.
                if (rule.after) after_fault = rule;
                if (rule.delay_ms > 0) {
                    asio::steady_timer t(stream.get_executor());
                    t.expires_after(std::chrono::milliseconds(rule.delay_ms));
                    co_await t.async_wait(tuple_awaitable);
                }
                if (rule.drop && !rule.after) {
                    log_request(app, req, 0, start);
                    break;
                }
                if (rule.status && !rule.after) {
                    // The body is read even though the reply is already decided; otherwise its
                    // bytes would be taken for the next request on a kept connection.
                    http::request_parser<http::string_body> rest{std::move(head)};
                    rest.body_limit(max_body_limit);
                    auto [bec, bn] = co_await http::async_read(stream, buffer, rest, tuple_awaitable);
                    if (bec) break;
                    Response res = json_reply(rule.body, *rule.status);
                    log_request(app, req, res.status, start);
                    if (!co_await write_response(stream, res, version, keep_alive) || !keep_alive) break;
                    continue;
                }
            }
        }

        std::vector<std::string> params;
        bool path_known = false;
        const Route* route = app.router.match(req.method, req.path, params, path_known);
        Response res;
        bool close_after = false;
        std::string upload_file;
        const auto bad_text = req.text_not_utf8();
        // A client that waits before sending its body is told to go on, once the
        // route, its texts and the announced size are acceptable.
        if (route && !bad_text && !over_limit(head, route->body_limit) &&
            !(route->body == BodyKind::upload && route->auth && !app.user_for_token(bearer_token(req.authorization))) &&
            beast::iequals(head.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            auto [cec, cn] = co_await http::async_write(stream, go_on, tuple_awaitable);
            if (cec) break;
        }
        if (!route) {
            res = path_known ? unknown_error(405, 40500, "Method Not Allowed") : not_found();
            if (over_limit(head, unrouted_body_limit)) {
                close_after = true;
            } else {
                // Moving the header parser into one with another body type keeps the headers
                // already parsed. That works only before any of the body has been parsed.
                http::request_parser<http::string_body> rest{std::move(head)};
                rest.body_limit(unrouted_body_limit);
                auto [bec, bn] = co_await http::async_read(stream, buffer, rest, tuple_awaitable);
                // Going over the limit still gets its 404 or 405, followed by a close; other read
                // errors mean there is nobody to answer.
                if (bec && bec != http::error::body_limit) break;
                close_after = bec == http::error::body_limit;
            }
        } else if (bad_text) {
            // Nothing that is not UTF-8 gets into a stored record; the body is not read.
            res = bad_request(*bad_text, "not UTF-8");
            close_after = true;
        } else if (over_limit(head, route->body_limit)) {
            res = unknown_error(413, 41300, "Payload Too Large");
            close_after = true;
        } else if (route->body == BodyKind::upload && route->auth &&
                   !app.user_for_token(bearer_token(req.authorization))) {
            // No large body is taken in for a request that will be refused anyway.
            res = unauthorized();
            close_after = true;
        } else if (route->body == BodyKind::upload) {
            http::request_parser<http::file_body> rest{std::move(head)};
            rest.body_limit(route->body_limit);
            std::filesystem::create_directories(app.attachments_dir());
            // The random part keeps uploads running at the same time from writing to the same
            // file.
            upload_file = app.attachments_dir() + "/incoming-" + random_token(12);
            beast::error_code fec;
            rest.get().body().open(upload_file.c_str(), beast::file_mode::write, fec);
            if (fec) {
                res = error_reply(500, model::ApiError::Internal{});
                close_after = true;
            } else {
                auto [bec, bn] = co_await http::async_read(stream, buffer, rest, tuple_awaitable);
                // Closed before the size is taken and the handler sees the file, so that all of it
                // has been handed to the system.
                rest.get().body().close();
                beast::error_code sec;
                if (bec == http::error::body_limit ||
                    (!bec && std::filesystem::file_size(upload_file, sec) > route->body_limit)) {
                    res = unknown_error(413, 41300, "Payload Too Large");
                    close_after = true;
                } else if (bec) {
                    // break skips the common clean-up further down, so the partial file is removed
                    // here.
                    std::filesystem::remove(upload_file, fec);
                    break;
                } else {
                    req.body_file = upload_file;
                    req.body_size = std::filesystem::file_size(upload_file, fec);
                    res = run_handler(app, *route, std::move(params), req);
                }
            }
        } else {
            // The route's own limit holds while reading: a body without a length (or
            // with a false one) is cut off there, not buffered whole.
            http::request_parser<http::string_body> rest{std::move(head)};
            rest.body_limit(route->body_limit);
            auto [bec, bn] = co_await http::async_read(stream, buffer, rest, tuple_awaitable);
            // A body of exactly the limit passes; one byte more gives 413.
            if (bec == http::error::body_limit || (!bec && rest.get().body().size() > route->body_limit)) {
                res = unknown_error(413, 41300, "Payload Too Large");
                close_after = true;
            } else if (bec) {
                break;
            } else {
                req.body = std::move(rest.get().body());
                req.body_size = req.body.size();
                res = run_handler(app, *route, std::move(params), req);
            }
        }
        if (res.later) {
            // Taken out of res first, because res is overwritten with the answer held inside it.
            auto later = std::move(res.later);
            // The timer is both the time limit and the wake-up. An answer already there skips the
            // wait; after it, a missing answer means the time ran out and on_timeout is sent.
            if (!later->answer) co_await later->timer.async_wait(tuple_awaitable);
            res = later->answer ? std::move(*later->answer) : std::move(later->on_timeout);
        }
        if (!upload_file.empty()) {
            beast::error_code rec;
            std::filesystem::remove(upload_file, rec);  // the handler moved it when it kept it
        }
        // Comes after the upload's clean-up, so a dropped reply leaves no temporary file behind.
        if (after_fault) {
            if (after_fault->drop) {
                log_request(app, req, 0, start);
                break;
            }
            if (after_fault->status) res = json_reply(after_fault->body, *after_fault->status);
        }
        log_request(app, req, res.status, start);
        // Unread body bytes may still be on the way, and a kept connection would parse them as a
        // request.
        if (close_after) keep_alive = false;
        unread_body = close_after;
        if (!co_await write_response(stream, res, version, keep_alive) || !keep_alive) break;
    }
    beast::error_code ec;
    // Closes the sending side alone, so the client sees the end of the reply while reading stays
    // possible.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (unread_body) {
        // Closing with unread bytes would reset the connection, and the client could
        // lose the refusal before reading it: take in (and drop) what it still sends,
        // for a moment.
        stream.expires_after(1s);
        std::array<char, 16 * 1024> sink;
        // Ends at 4 MiB, which is 256 full reads, or at the one-second deadline, whichever comes
        // first, so a client that keeps sending cannot hold the slot for long.
        for (std::size_t drained = 0; drained < 4 * 1024 * 1024;) {
            auto [dec, dn] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
            if (dec) break;
            drained += dn;
        }
    }
}

asio::awaitable<void> accept_loop(App& app, std::shared_ptr<tcp::acceptor> acceptor) {
    // A max_connections of 0 means not set and takes the value worked out from the file limit.
    auto slots = std::make_shared<ConnectionSlots>(
        acceptor->get_executor(), app.config.max_connections ? app.config.max_connections : default_max_connections());
    asio::steady_timer pause(acceptor->get_executor());
    auto backoff = 0ms;
    for (;;) {
        // At the cap, new clients wait in the listen queue until a connection ends.
        while (slots->live >= slots->max) {
            // An expiry that never comes, so the wait ends through the cancel in SlotHold. The
            // count is then checked again rather than taken on trust.
            slots->freed.expires_at(asio::steady_timer::time_point::max());
            co_await slots->freed.async_wait(tuple_awaitable);
        }
        auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
        if (ec) {
            // The acceptor was closed or cancelled, which is the normal way for this loop to end.
            if (ec == asio::error::operation_aborted) co_return;
            // Out of files (or another passing failure): the pending connection stays
            // queued, so trying again at once would spin. Wait, longer each time.
            if (backoff == 0ms) log()->warn("http: accepting a connection failed: {}", ec.message());
            // Doubling 0 gives 0, which the clamp raises to 10 ms; then come 20, 40 and so on to
            // 640, and 1000 from there on. Only the first failure of a run is logged.
            backoff = std::clamp(backoff * 2, 10ms, 1000ms);
            pause.expires_after(backoff);
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        backoff = 0ms;
        // The result is not checked: without the option small replies may be delayed, but the
        // connection still works.
        socket.set_option(tcp::no_delay(true), ec);
        (void)base::spawn_detached(acceptor->get_executor(), serve_http(app, std::move(socket), slots),
                                   "chat_server::http", "serving a connection");
    }
}

}  // namespace

// Takes a numeric address, since make_address does not look up names: "localhost" gives the first
// error. Listening is set up before the function returns, so a port in use is reported to the
// caller and not from the loop.
[[nodiscard]] std::expected<tcp::endpoint, std::string> start_http_server(App& app, const std::string& host,
                                                                          unsigned short port) {
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::unexpected("invalid listen address " + host);
    auto acceptor = std::make_shared<tcp::acceptor>(app.io);
    tcp::endpoint ep(address, port);
    acceptor->open(ep.protocol(), ec);
    // Has to be set before bind to have an effect; it lets a restarted server take its port back
    // while old connections are still winding down. The chain of checks keeps the first error for
    // the message.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    // Read back from the socket because port 0 lets the system choose, and the caller needs the
    // real number. The loop's shared pointer keeps the acceptor alive after this returns.
    auto bound = acceptor->local_endpoint(ec);
    (void)base::spawn_detached(app.io.get_executor(), accept_loop(app, acceptor), "chat_server::http",
                               "the accept loop");
    return bound;
}

}  // namespace oru::chat
