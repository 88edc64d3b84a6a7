// Request/reply round trips per second over one keep-alive connection to the stand-in
// chat service on loopback: through the client's REST layer (request building, the
// pooled HTTP client, error mapping, and with `rest_get_json` the record reading),
// against the same loop written with plain Beast in the same run.
//
//   rest_roundtrip [--requests N] [--rounds N]

#include "fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "oru/client_core/credentials.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/codec/account/user.hpp"
#include "args.hpp"
#include "spread.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace cc = oru::client_core;
namespace m = oru::model;
using namespace oru::chat::testing;
using Clock = std::chrono::steady_clock;
using oru::bench::Spread;

namespace {

constexpr const char* path = "/v1/users/@me";

// Converting to floating-point seconds keeps the fraction: 5000 requests in 2.5 s give 2000 per
// second.
double per_second(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

// Each call builds its own context and client, so no connection carries over between rounds. A
// failed request ends the loop with 0.0, which main treats as a failed round.
double ours(const std::string& base, const std::string& token, int n, bool read_record) {
    asio::io_context io;
    auto config = cc::client_config_in("Oru", "/tmp/unused", std::make_shared<cc::MemoryCredentialStore>());
    auto client = cc::HttpClient::build(config, io.get_executor()).value();
    cc::RestHandle handle{1, base, token, client};
    // The coroutine uses the lambda's captures after it suspends, so the lambda must stay a named
    // local that outlives io.run(); a temporary would leave them dangling.
    auto loop = [&]() -> asio::awaitable<double> {
        // One request first, so that both loops time an open connection.
        if (!co_await cc::rest_request(handle, "GET", path)) co_return 0.0;
        const auto start = Clock::now();
        // Each request waits for the reply to the one before, so the rate reflects the time of a
        // single round trip and not parallel throughput.
        for (int i = 0; i < n; ++i) {
            if (read_record) {
                if (!co_await cc::rest_get_json<m::User>(handle, "GET", path)) co_return 0.0;
            } else {
                if (!co_await cc::rest_request(handle, "GET", path)) co_return 0.0;
            }
        }
        co_return per_second(n, Clock::now() - start);
    };
    // The future carries the result or an exception out of the coroutine. Only io.run() drives the
    // work on this thread, so calling get() before it would block forever.
    auto f = asio::co_spawn(io, loop(), asio::use_future);
    io.run();
    return f.get();
}

// The host must be a numeric address, because make_address parses it without a name lookup and
// throws on anything else.
double plain(const std::string& host, unsigned short port, const std::string& token, int n) {
    asio::io_context io;
    auto loop = [&]() -> asio::awaitable<double> {
        beast::tcp_stream stream(io);
        asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
        co_await stream.async_connect(ep, asio::use_awaitable);
        // Small requests go out at once instead of waiting for earlier data to be acknowledged, a
        // delay that would distort the round-trip time.
        stream.socket().set_option(asio::ip::tcp::no_delay(true));
        // The buffer outlives the single exchanges because a read may take in bytes beyond the
        // current response, and the next read has to start with them.
        beast::flat_buffer buffer;
        auto once = [&]() -> asio::awaitable<bool> {
            http::request<http::empty_body> req{http::verb::get, path, 11};
            req.set(http::field::host, host);
            req.set(http::field::authorization, "Bearer " + token);
            req.keep_alive(true);
            co_await http::async_write(stream, req, asio::use_awaitable);
            http::response<http::string_body> res;
            co_await http::async_read(stream, buffer, res, asio::use_awaitable);
            // The body has been read in full but is not parsed. Another status gives false, while
            // a network error throws and surfaces at f.get().
            co_return res.result_int() == 200;
        };
        // An untimed exchange, matching the warm-up request in ours.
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
    const oru::bench::Args args(argc, argv);
    const int n = args.count("--requests", 5000);
    const int rounds = args.count("--rounds", 7);
    ServerProcess server;
    HttpClient setup(server);
    // One server and one account serve all rounds, so sign-up stays outside the timed loops.
    const auto account = sign_up(setup, "bench");
    const std::string base = "http://" + server.host() + ":" + std::to_string(server.port());
    // Rounds alternate between the three loops, so that each sees the same load of the
    // shared machine; the medians are compared.
    Spread plain_rate, request_rate, json_rate;
    for (int round = 0; round < rounds; ++round) {
        plain_rate.rounds.push_back(plain(server.host(), server.port(), account.token, n));
        request_rate.rounds.push_back(ours(base, account.token, n, false));
        json_rate.rounds.push_back(ours(base, account.token, n, true));
    }
    std::printf("round trips per second over one keep-alive connection (%d requests, median of %d rounds)\n", n,
                rounds);
    std::printf("  %-24s %10s %10s %10s %8s\n", "", "median", "lowest", "highest", "ratio");
    const auto row = [&](const char* name, const Spread& s) {
        // These are rates, so a ratio below 1 is slower than plain Beast: 8000 against 10000
        // prints 0.80. The reference row prints 1.00.
        std::printf("  %-24s %10.0f %10.0f %10.0f %8.2f\n", name, s.median(), s.low(), s.high(),
                    s.median() / plain_rate.median());
    };
    row("plain Beast (reference)", plain_rate);
    row("rest_request", request_rate);
    row("rest_get_json<User>", json_rate);
    // One failed round is enough for exit status 1: its 0.0 becomes the lowest rate, even where
    // the median still looks normal.
    return plain_rate.low() > 0 && request_rate.low() > 0 && json_rate.low() > 0 ? 0 : 1;
}
