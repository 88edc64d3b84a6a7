// The snapshots a ready lacks, fetched the way the gateway does after a ready, from a
// server on loopback that answers each guild request after a fixed delay: wall time
// for all of them, next to the same fetches one request at a time in the same run.
//
//   ready_fetch [--guilds N] [--delay-ms N] [--rounds N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oru/base/log.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/guild_fetch.hpp"
#include "oru/client_core/http.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/document.hpp"
#include "args.hpp"
#include "spread.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace cc = oru::client_core;
namespace gw = oru::client_core::gateway;
namespace m = oru::model;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using oru::bench::Spread;

namespace {

// Answers every guild request with its snapshot after `delay`, each connection on a
// thread of its own (as a service answers requests side by side).
struct DelayServer {
    std::chrono::milliseconds delay;
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread acceptor_thread;
    std::mutex mutex;
    std::vector<std::thread> handlers;
    std::vector<int> sockets;
    std::atomic<bool> stopping{false};

    explicit DelayServer(std::chrono::milliseconds d) : delay(d) {
        acceptor_thread = std::thread([this] {
            for (;;) {
                beast::error_code ec;
                tcp::socket socket(io);
                acceptor.accept(socket, ec);
                if (ec || stopping) return;
                std::lock_guard lock(mutex);
                sockets.push_back(socket.native_handle());
                handlers.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
            }
        });
    }
    ~DelayServer() {
        stopping = true;
        tcp::socket wake(io);
        beast::error_code ec;
        wake.connect(acceptor.local_endpoint(), ec);
        acceptor_thread.join();
        std::vector<std::thread> joining;
        {
            std::lock_guard lock(mutex);
            for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
            joining = std::move(handlers);
        }
        for (auto& t : joining) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) return;
            const std::string path(request.target());
            m::GuildSnapshot snapshot;
            snapshot.guild.id = m::Snowflake{std::strtoull(path.c_str() + path.rfind('/') + 1, nullptr, 10)};
            snapshot.guild.name = "guild";
            snapshot.guild.owner_id = m::Snowflake{1};
            std::this_thread::sleep_for(delay);
            http::response<http::string_body> reply{http::status::ok, request.version()};
            reply.set(http::field::content_type, "application/json");
            reply.body() = oru::json::to_text(snapshot);
            reply.keep_alive(request.keep_alive());
            reply.prepare_payload();
            http::write(socket, reply, ec);
            if (ec || !request.keep_alive()) return;
        }
    }
};

// Milliseconds for all the fetches; negative when a snapshot did not come.
double fetch_all(const std::string& url, std::size_t guilds, gw::GuildFetchLimits limits) {
    asio::io_context io;
    auto config = cc::client_config_in("Oru", "/tmp/unused", std::make_shared<cc::MemoryCredentialStore>());
    auto client = cc::HttpClient::build(config, io.get_executor()).value();
    cc::RestHandle handle{1, url, "token", client};
    std::vector<m::Snowflake> ids;
    for (std::size_t i = 0; i < guilds; ++i) ids.push_back(m::Snowflake{1000 + i});
    auto run = [&]() -> asio::awaitable<double> {
        const auto start = Clock::now();
        auto result = co_await gw::fetch_guild_snapshots(handle, ids, limits, {});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        co_return result.snapshots.size() == guilds ? ms : -1.0;
    };
    auto f = asio::co_spawn(io, run(), asio::use_future);
    io.run();
    return f.get();
}

}  // namespace

int main(int argc, char** argv) {
    const oru::bench::Args args(argc, argv);
    const auto guilds = static_cast<std::size_t>(args.count("--guilds", 200));
    const int delay_ms = args.count("--delay-ms", 20, 0);
    const int rounds = args.count("--rounds", 3);
    oru::base::logger("client_core::gateway")->set_level(spdlog::level::err);
    DelayServer server{std::chrono::milliseconds(delay_ms)};
    // Neither is cut short by the time bound, whatever the count and the delay.
    gw::GuildFetchLimits ours;
    ours.longest_total = std::chrono::hours(1);
    gw::GuildFetchLimits one_at_a_time = ours;
    one_at_a_time.in_flight = 1;
    // Rounds alternate, so that both see the same load of the shared machine.
    Spread reference_ms, ours_ms;
    for (int round = 0; round < rounds; ++round) {
        reference_ms.rounds.push_back(fetch_all(server.url(), guilds, one_at_a_time));
        ours_ms.rounds.push_back(fetch_all(server.url(), guilds, ours));
    }
    std::printf("%zu missing guild snapshots, each answered after %d ms: wall time in ms (median of %d rounds)\n",
                guilds, delay_ms, rounds);
    std::printf("  %-34s %9s %9s %9s %7s\n", "", "median", "lowest", "highest", "ratio");
    const auto row = [&](const char* name, const Spread& s) {
        std::printf("  %-34s %9.0f %9.0f %9.0f %7.2f\n", name, s.median(), s.low(), s.high(),
                    s.median() / reference_ms.median());
    };
    row("one request at a time (reference)", reference_ms);
    const std::string name = std::to_string(ours.in_flight) + " requests at a time (ours)";
    row(name.c_str(), ours_ms);
    return reference_ms.low() > 0 && ours_ms.low() > 0 ? 0 : 1;
}
