// Request/reply round trips per second over one keep-alive connection to the stand-in
// chat service on loopback: through the client's REST layer (request building, the
// pooled HTTP client, error mapping, and with `rest_get_json` the record reading),
// against the same loop written with plain Beast in the same run.
//
//   rest_roundtrip [--requests N]

#include "fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "oru/client_core/credentials.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/codec/account/user.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace cc = oru::client_core;
namespace m = oru::model;
using namespace oru::chat::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* path = "/v1/users/@me";

double per_second(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

double ours(const std::string& base, const std::string& token, int n, bool read_record) {
    asio::io_context io;
    auto config = cc::client_config_in("Oru", "/tmp/unused", std::make_shared<cc::MemoryCredentialStore>());
    auto client = cc::HttpClient::build(config, io.get_executor()).value();
    cc::RestHandle handle{1, base, token, client};
    auto loop = [&]() -> asio::awaitable<double> {
        // One request first, so that both loops time an open connection.
        if (!co_await cc::rest_request(handle, "GET", path)) co_return 0.0;
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (read_record) {
                if (!co_await cc::rest_get_json<m::User>(handle, "GET", path)) co_return 0.0;
            } else {
                if (!co_await cc::rest_request(handle, "GET", path)) co_return 0.0;
            }
        }
        co_return per_second(n, Clock::now() - start);
    };
    auto f = asio::co_spawn(io, loop(), asio::use_future);
    io.run();
    return f.get();
}

double plain(const std::string& host, unsigned short port, const std::string& token, int n) {
    asio::io_context io;
    auto loop = [&]() -> asio::awaitable<double> {
        beast::tcp_stream stream(io);
        asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
        co_await stream.async_connect(ep, asio::use_awaitable);
        stream.socket().set_option(asio::ip::tcp::no_delay(true));
        beast::flat_buffer buffer;
        auto once = [&]() -> asio::awaitable<bool> {
            http::request<http::empty_body> req{http::verb::get, path, 11};
            req.set(http::field::host, host);
            req.set(http::field::authorization, "Bearer " + token);
            req.keep_alive(true);
            co_await http::async_write(stream, req, asio::use_awaitable);
            http::response<http::string_body> res;
            co_await http::async_read(stream, buffer, res, asio::use_awaitable);
            co_return res.result_int() == 200;
        };
        if (!co_await once()) co_return 0.0;
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i)
            if (!co_await once()) co_return 0.0;
        co_return per_second(n, Clock::now() - start);
    };
    auto f = asio::co_spawn(io, loop(), asio::use_future);
    io.run();
    return f.get();
}

}  // namespace

int main(int argc, char** argv) {
    int n = 5000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--requests") == 0) n = std::atoi(argv[i + 1]);
    ServerProcess server;
    HttpClient setup(server);
    const auto account = sign_up(setup, "bench");
    const std::string base = "http://" + server.host() + ":" + std::to_string(server.port());
    // Three rounds, alternating, the best of each kept: the machine is shared.
    double best_plain = 0, best_request = 0, best_json = 0;
    for (int round = 0; round < 3; ++round) {
        best_plain = std::max(best_plain, plain(server.host(), server.port(), account.token, n));
        best_request = std::max(best_request, ours(base, account.token, n, false));
        best_json = std::max(best_json, ours(base, account.token, n, true));
    }
    std::printf("round trips per second over one keep-alive connection (%d requests, best of 3)\n", n);
    std::printf("  plain Beast (reference)   %10.0f\n", best_plain);
    std::printf("  rest_request              %10.0f   ratio %.2f\n", best_request, best_request / best_plain);
    std::printf("  rest_get_json<User>       %10.0f   ratio %.2f\n", best_json, best_json / best_plain);
    return best_plain > 0 && best_request > 0 && best_json > 0 ? 0 : 1;
}
