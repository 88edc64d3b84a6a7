#include "server.hpp"

#include "app.hpp"
#include "gateway_conn.hpp"

#include "oru/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <filesystem>

namespace oru::chat {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

auto log() { return base::logger("chat_server::http"); }

constexpr std::size_t request_log_limit = 10000;
constexpr std::uint64_t max_body_limit = 25ull * 1024 * 1024;

template <class Parser>
bool over_limit(const Parser& p, std::uint64_t limit) {
    auto n = p.content_length();
    return n && *n > limit;
}

template <class Body>
void fill_headers(Request& req, const http::request<Body>& h) {
    req.method = std::string(h.method_string());
    std::string target(h.target());
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.authorization = std::string(h[http::field::authorization]);
    req.content_type = std::string(h[http::field::content_type]);
    req.filename_header = std::string(h["X-Filename"]);
}

std::string bearer_token(std::string_view header) {
    constexpr std::string_view prefix = "Bearer ";
    if (header.substr(0, prefix.size()) != prefix) return {};
    return std::string(header.substr(prefix.size()));
}

FaultRule* matching_fault(App& app, const Request& req) {
    for (auto& f : app.control.faults) {
        if (f.times != 0 && f.used >= f.times) continue;
        if (!f.method.empty() && f.method != req.method) continue;
        if (req.path.rfind(f.path_prefix, 0) != 0) continue;
        return &f;
    }
    return nullptr;
}

Response run_handler(App& app, const Route& route, std::vector<std::string> params, const Request& req) {
    RouteCtx ctx{app, req, std::move(params), {}, {}};
    try {
        if (route.auth) {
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

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const Response& res, unsigned version, bool keep_alive) {
    if (!res.file_path.empty()) {
        http::response<http::file_body> out{static_cast<http::status>(res.status), version};
        beast::error_code ec;
        out.body().open(res.file_path.c_str(), beast::file_mode::scan, ec);
        if (ec) {
            co_return false;
        }
        out.set(http::field::content_type, res.content_type);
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

asio::awaitable<void> serve_http(App& app, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(16 * 1024);
        // The largest body of any route; each route's own cap is checked below.
        head.body_limit(max_body_limit);
        stream.expires_after(300s);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, head, tuple_awaitable);
        if (ec) break;
        auto start = std::chrono::steady_clock::now();
        Request req;
        fill_headers(req, head.get());
        const unsigned version = head.get().version();
        bool keep_alive = head.get().keep_alive();

        if (beast::websocket::is_upgrade(head.get())) {
            if (req.path == "/v1/gateway") {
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
                FaultRule rule = *f;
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
                    http::request_parser<http::string_body> rest{std::move(head)};
                    rest.body_limit(64 * 1024 * 1024);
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
        // A client that waits before sending its body is told to go on, once the
        // route and the announced size are acceptable.
        if (route && !over_limit(head, route->body_limit) &&
            !(route->body == BodyKind::upload && route->auth && !app.user_for_token(bearer_token(req.authorization))) &&
            beast::iequals(head.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            auto [cec, cn] = co_await http::async_write(stream, go_on, tuple_awaitable);
            if (cec) break;
        }
        if (!route) {
            res = path_known ? unknown_error(405, 40500, "Method Not Allowed") : not_found();
            if (over_limit(head, 1024 * 1024)) {
                close_after = true;
            } else {
                http::request_parser<http::string_body> rest{std::move(head)};
                auto [bec, bn] = co_await http::async_read(stream, buffer, rest, tuple_awaitable);
                if (bec && bec != http::error::body_limit) break;
                close_after = bec == http::error::body_limit;
            }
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
            std::filesystem::create_directories(app.attachments_dir());
            upload_file = app.attachments_dir() + "/incoming-" + random_token(12);
            beast::error_code fec;
            rest.get().body().open(upload_file.c_str(), beast::file_mode::write, fec);
            if (fec) {
                res = error_reply(500, model::ApiError::Internal{});
                close_after = true;
            } else {
                auto [bec, bn] = co_await http::async_read(stream, buffer, rest, tuple_awaitable);
                rest.get().body().close();
                beast::error_code sec;
                if (bec == http::error::body_limit ||
                    (!bec && std::filesystem::file_size(upload_file, sec) > route->body_limit)) {
                    res = unknown_error(413, 41300, "Payload Too Large");
                    close_after = true;
                } else if (bec) {
                    std::filesystem::remove(upload_file, fec);
                    break;
                } else {
                    req.body_file = upload_file;
                    req.body_size = std::filesystem::file_size(upload_file, fec);
                    res = run_handler(app, *route, std::move(params), req);
                }
            }
        } else {
            http::request_parser<http::string_body> rest{std::move(head)};
            auto [bec, bn] = co_await http::async_read(stream, buffer, rest, tuple_awaitable);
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
        if (!upload_file.empty()) {
            beast::error_code rec;
            std::filesystem::remove(upload_file, rec);  // the handler moved it when it kept it
        }
        if (after_fault) {
            if (after_fault->drop) {
                log_request(app, req, 0, start);
                break;
            }
            if (after_fault->status) res = json_reply(after_fault->body, *after_fault->status);
        }
        log_request(app, req, res.status, start);
        if (close_after) keep_alive = false;
        if (!co_await write_response(stream, res, version, keep_alive) || !keep_alive) break;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(App& app, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(acceptor->get_executor(), serve_http(app, std::move(socket)), asio::detached);
    }
}

}  // namespace

std::expected<tcp::endpoint, std::string> start_http_server(App& app, const std::string& host, unsigned short port) {
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::unexpected("invalid listen address " + host);
    auto acceptor = std::make_shared<tcp::acceptor>(app.io);
    tcp::endpoint ep(address, port);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    auto bound = acceptor->local_endpoint(ec);
    asio::co_spawn(app.io, accept_loop(app, acceptor), asio::detached);
    return bound;
}

}  // namespace oru::chat
