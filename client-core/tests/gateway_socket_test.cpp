// The gateway over a real websocket: a scripted server on the loopback interface
// drives identify, a dropped connection, resume and a refused session.

#include <gtest/gtest.h>

#include "oru/base/select.hpp"
#include "client_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/codec/guild/guild.hpp"

namespace gw = oru::client_core::gateway;
namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct ScriptServer {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    std::promise<std::string> identify, resume;

    unsigned short port() const { return acceptor.local_endpoint().port(); }

    // The next gateway connection. The session's REST loaders reach this port too:
    // their requests are answered 404 so they never take a scripted connection.
    websocket::stream<tcp::socket> accept() {
        for (;;) {
            tcp::socket socket = acceptor.accept();
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request);
            if (websocket::is_upgrade(request)) {
                websocket::stream<tcp::socket> ws(std::move(socket));
                ws.accept(request);
                ws.text(true);
                return ws;
            }
            http::response<http::string_body> refused{http::status::not_found, request.version()};
            refused.keep_alive(false);
            refused.prepare_payload();
            http::write(socket, refused);
        }
    }
    static std::string read(websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer b;
        ws.read(b);
        return beast::buffers_to_string(b.data());
    }
    static void write(websocket::stream<tcp::socket>& ws, std::string_view text) { ws.write(asio::buffer(text)); }

    void run() {
        thread = std::thread([this] {
            try {
                const std::string hello = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})";
                {
                    auto ws = accept();
                    write(ws, hello);
                    identify.set_value(read(ws));
                    write(ws,
                          R"({"op":"ready","d":{"sessionId":"sess-1","user":{"id":"1","username":"me"},"guilds":[]}})");
                    write(ws,
                          R"({"op":"dispatch","d":{"seq":1,"event":{"t":"statusSettingUpdate","d":"doNotDisturb"}}})");
                    // A repeat of the same sequence number must not be applied.
                    write(ws, R"({"op":"dispatch","d":{"seq":1,"event":{"t":"statusSettingUpdate","d":"invisible"}}})");
                    // The network goes away without a close frame.
                    beast::error_code ec;
                    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
                    ws.next_layer().close(ec);
                }
                {
                    auto ws = accept();
                    write(ws, hello);
                    resume.set_value(read(ws));
                    write(ws, R"({"op":"resumed"})");
                    write(
                        ws,
                        R"({"op":"dispatch","d":{"seq":2,"event":{"t":"typingStart","d":{"channelId":"5","userId":"2"}}}})");
                    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4004),
                                                     R"({"code":40100,"message":"unauthorized"})"));
                }
            } catch (const std::exception&) {
                // The test's own checks report what went missing.
            }
        });
    }
    ~ScriptServer() {
        if (thread.joinable()) thread.join();
    }
};

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner;
    std::filesystem::path data;
    cc::ClientPtr client;
    std::optional<cc::EventReceiver> events;

    Runtime() {
        char tmpl[] = "/tmp/oru-gateway-XXXXXX";
        data = ::mkdtemp(tmpl);
        auto config = cc::client_config_in("Oru", data, std::make_shared<cc::MemoryCredentialStore>());
        config.gateway_reconnect_base = 10ms;
        config.gateway_reconnect_max = 20ms;
        config.ready_assembly_timeout = 100ms;
        cc::ClientHooks hooks;
        hooks.start_gateway = gw::start_gateway;
        client = cc::Client::create(std::move(config), io.get_executor(), std::move(hooks)).value();
        events = client->subscribe_events();
        runner = std::thread([this] { io.run(); });
    }
    ~Runtime() {
        asio::co_spawn(client->executor(), client->shutdown(), asio::use_future).wait_for(5s);
        oru::test::on_client_strand(*client, [this] { client.reset(); });
        work.reset();
        io.stop();
        runner.join();
        std::filesystem::remove_all(data);
    }
    template <class F>
    auto on_strand(F f) {
        return oru::test::on_client_strand(*client, std::move(f));
    }
    std::optional<cc::ClientEvent> next(cc::ClientEventKind kind) {
        auto* receiver = &*events;
        return asio::co_spawn(
                   io,
                   [receiver, kind]() -> asio::awaitable<std::optional<cc::ClientEvent>> {
                       asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
                       for (;;) {
                           auto r = co_await oru::base::receive_until(*receiver, timer);
                           if (r.index() != 0 || !r.first) co_return std::nullopt;
                           if (r.first->kind == kind) co_return std::move(*r.first);
                       }
                   },
                   asio::use_future)
            .get();
    }
};

}  // namespace

TEST(GatewaySocket, IdentifiesResumesAfterADropAndEndsARefusedSession) {
    ScriptServer server;
    server.run();
    Runtime rt;
    m::User me;
    me.id = m::Snowflake{1};
    me.username = "me";
    auto identify = server.identify.get_future();
    auto resume = server.resume.get_future();
    asio::post(rt.client->executor(), [&] {
        rt.on_strand([&] {
            return rt.client->begin_session(fmt::format("http://127.0.0.1:{}", server.port()), "secret-token", me);
        });
    });

    ASSERT_EQ(identify.wait_for(10s), std::future_status::ready);
    const auto identify_text = identify.get();
    EXPECT_TRUE(identify_text.starts_with(R"({"op":"identify","d":{"token":"secret-token","idle":false,"client":{)"))
        << identify_text;

    auto first = rt.next(cc::ClientEventKind::gateway);
    ASSERT_TRUE(first);
    EXPECT_EQ(m::event_kind(std::get<m::Event>(first->payload)), m::EventKind::statusSettingUpdate);
    EXPECT_EQ(rt.on_strand([&] { return rt.client->with_store([](cc::Store& s) { return s.status; }); }),
              m::StatusSetting::doNotDisturb);

    ASSERT_EQ(resume.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(resume.get(), R"({"op":"resume","d":{"token":"secret-token","sessionId":"sess-1","lastSeq":1}})");

    // The repeated sequence number was never applied: the next event is the resumed stream's.
    auto second = rt.next(cc::ClientEventKind::gateway);
    ASSERT_TRUE(second);
    EXPECT_EQ(m::event_kind(std::get<m::Event>(second->payload)), m::EventKind::typingStart);

    auto error = rt.next(cc::ClientEventKind::error);
    ASSERT_TRUE(error);
    const auto& e = std::get<m::ClientError>(error->payload);
    ASSERT_TRUE(e.api());
    EXPECT_TRUE(e.api()->is<m::ApiError::Unauthorized>());
    EXPECT_FALSE(rt.on_strand([&] { return rt.client->session_info(); }));
    EXPECT_EQ(rt.on_strand([&] { return rt.client->connection_status(); }).state, m::GatewayConnectionState::offline);
}

namespace {

m::GuildSnapshot snapshot_of(std::uint64_t id) {
    m::GuildSnapshot s;
    s.guild.id = m::Snowflake{id};
    s.guild.name = "g" + std::to_string(id);
    s.guild.owner_id = m::Snowflake{1};
    return s;
}

// A ready naming guilds 10, 11, 12 and 13 with only 10's snapshot sent after it; the
// guild fetches are answered by threads of their own, each taking a while, so
// requests sent together would be seen together: 11 and 13 with their snapshot, 12
// with "not found".
struct GuildServer {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread acceptor_thread;
    std::mutex mutex;
    std::vector<std::thread> handlers;
    std::vector<int> sockets;
    std::vector<std::string> fetched;  // the paths of the guild requests, in arrival order
    std::atomic<int> in_flight{0}, most_in_flight{0};
    std::atomic<bool> stopping{false};

    unsigned short port() const { return acceptor.local_endpoint().port(); }

    void gateway(websocket::stream<tcp::socket>& ws) {
        ScriptServer::write(ws, R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})");
        (void)ScriptServer::read(ws);
        std::string guilds;
        for (std::uint64_t id : {10, 11, 12, 13})
            guilds += (guilds.empty() ? "" : ",") + oru::json::to_text(snapshot_of(id).guild);
        ScriptServer::write(
            ws, R"({"op":"ready","d":{"sessionId":"s","user":{"id":"1","username":"me"},"guilds":[)" + guilds + "]}}");
        ScriptServer::write(ws, R"({"op":"dispatch","d":{"seq":1,"event":{"t":"guildCreate","d":)" +
                                    oru::json::to_text(snapshot_of(10)) + "}}}");
        for (;;) (void)ScriptServer::read(ws);  // until the client goes
    }

    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            http::read(socket, buffer, request);
            if (websocket::is_upgrade(request)) {
                websocket::stream<tcp::socket> ws(std::move(socket));
                ws.accept(request);
                ws.text(true);
                gateway(ws);
                return;
            }
            const std::string path(request.target());
            http::response<http::string_body> reply{http::status::not_found, request.version()};
            reply.set(http::field::content_type, "application/json");
            reply.body() = R"({"code":40400,"message":"not found"})";
            if (path.starts_with("/v1/guilds/") && path.find_first_not_of("0123456789", 11) == std::string::npos) {
                const int now = ++in_flight;
                int most = most_in_flight.load();
                while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {}
                std::this_thread::sleep_for(30ms);  // long enough for an overlapping request to arrive
                {
                    std::lock_guard lock(mutex);
                    fetched.push_back(path);
                }
                if (path != "/v1/guilds/12") {
                    reply.result(http::status::ok);
                    reply.body() = oru::json::to_text(snapshot_of(std::stoull(path.substr(11))));
                }
                --in_flight;
            }
            reply.keep_alive(request.keep_alive());
            reply.prepare_payload();
            http::write(socket, reply);
            if (!request.keep_alive()) return;
        }
    }

    void run() {
        acceptor_thread = std::thread([this] {
            for (;;) {
                beast::error_code ec;
                tcp::socket socket(io);
                acceptor.accept(socket, ec);
                if (ec || stopping) return;
                std::lock_guard lock(mutex);
                sockets.push_back(socket.native_handle());
                handlers.emplace_back([this, s = std::move(socket)]() mutable {
                    try {
                        serve(std::move(s));
                    } catch (const std::exception&) {
                        // The peer went away.
                    }
                });
            }
        });
    }
    ~GuildServer() {
        stopping = true;
        {
            tcp::socket wake(io);
            beast::error_code ec;
            wake.connect(acceptor.local_endpoint(), ec);
            acceptor_thread.join();
        }
        std::lock_guard lock(mutex);
        for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : handlers) t.join();
    }
};

}  // namespace

// The snapshots that did not follow the ready are fetched one request at a time, each
// missing guild once; a guild whose fetch fails is left out and the others are kept.
TEST(GatewaySocket, FetchesEachMissingSnapshotOnceAndOneAtATime) {
    GuildServer server;
    server.run();
    Runtime rt;
    m::User me;
    me.id = m::Snowflake{1};
    me.username = "me";
    asio::post(rt.client->executor(), [&] {
        rt.on_strand([&] {
            return rt.client->begin_session(fmt::format("http://127.0.0.1:{}", server.port()), "secret-token", me);
        });
    });
    auto snapshot = rt.next(cc::ClientEventKind::snapshot);
    ASSERT_TRUE(snapshot);
    std::vector<std::uint64_t> held;
    for (const auto& g : std::get<m::ClientSnapshot>(snapshot->payload).guilds) held.push_back(g.guild.id.value);
    EXPECT_EQ(held, (std::vector<std::uint64_t>{10, 11, 13}));
    std::lock_guard lock(server.mutex);
    auto fetched = server.fetched;
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"/v1/guilds/11", "/v1/guilds/12", "/v1/guilds/13"}));
    EXPECT_EQ(server.most_in_flight.load(), 1);
}
