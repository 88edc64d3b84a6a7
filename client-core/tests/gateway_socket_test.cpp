// The gateway over a real websocket: a scripted server on the loopback interface
// drives identify, a dropped connection, resume and a refused session.

#include <gtest/gtest.h>

#include "oru/base/select.hpp"
#include "../../base/tests/net/hostile_server.hpp"
#include "client_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/guild_fetch.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/net/websocket.hpp"
#include "oru/wire/common.hpp"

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
    std::atomic<int> entitlement_requests{0};  // among the REST requests answered

    unsigned short port() const { return acceptor.local_endpoint().port(); }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }
    // Wakes an accept that still waits once the script was told to stop.
    void wake_accept() {
        boost::system::error_code ec;
        asio::io_context wake_io;
        tcp::socket wake(wake_io);
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
    }

    // The next gateway connection. The session's REST loaders reach this port too:
    // their requests are answered 404 so they never take a scripted connection.
    websocket::stream<tcp::socket> accept() {
        for (;;) {
            tcp::socket socket = acceptor.accept();
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request);
            if (request.target().find("/entitlements") != beast::string_view::npos) ++entitlement_requests;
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

    // `tune` changes the client's configuration before the client is made.
    explicit Runtime(const std::function<void(cc::ClientConfig&)>& tune = {}) {
        char tmpl[] = "/tmp/oru-gateway-XXXXXX";
        data = ::mkdtemp(tmpl);
        auto config = cc::client_config_in("Oru", data, std::make_shared<cc::MemoryCredentialStore>());
        config.gateway_reconnect_base = 10ms;
        config.gateway_reconnect_max = 20ms;
        config.ready_assembly_timeout = 100ms;
        if (tune) tune(config);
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
    std::optional<cc::ClientEvent> next(cc::ClientEventKind kind, std::chrono::seconds bound = 10s) {
        auto* receiver = &*events;
        return asio::co_spawn(
                   io,
                   [receiver, kind, bound]() -> asio::awaitable<std::optional<cc::ClientEvent>> {
                       asio::steady_timer timer(co_await asio::this_coro::executor, bound);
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
    asio::post(rt.client->executor(),
               [&] { rt.on_strand([&] { return rt.client->begin_session(server.url(), "secret-token", me); }); });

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

// A server whose ready names `listed` guilds and sends the snapshots of `sent` alone
// after it; the client must fetch the others. Each connection has a thread of its
// own, and a guild request is answered after `delay`, so requests sent together are
// seen together. A session whose token is `quiet_token` gets a ready naming no guild.
struct FetchServer {
    struct Answer {
        http::status status = http::status::ok;
        std::string body;
    };

    std::vector<std::uint64_t> listed;
    std::set<std::uint64_t> sent;
    std::chrono::milliseconds delay{0};
    // The answer to the `attempt`th request (from 1) for a guild, given at once; none:
    // its snapshot, after `delay`.
    std::function<std::optional<Answer>(std::uint64_t id, int attempt)> answer_of;
    std::string quiet_token;
    std::uint64_t heartbeat_ms = 60'000;
    // Run on the gateway connection after the ready and its snapshots, before the
    // server only reads (and acknowledges heartbeats); `seq` is the last sequence sent.
    // A connection that resumes gets "resumed" and `after_resume` instead.
    using Script = std::function<void(websocket::stream<tcp::socket>&, std::uint64_t& seq)>;
    Script after_ready, after_resume;
    // Run on the gateway connection after hello, before the server reads the identify.
    std::function<void()> before_identify;

    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread acceptor_thread;
    std::vector<std::thread> handlers;
    std::vector<int> sockets;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> fetched;          // guild request paths, in arrival order
    std::vector<std::string> other_requests;   // the paths of the other REST requests, in arrival order
    std::map<std::string, int> fetched_by;     // guild requests per bearer token
    std::map<std::uint64_t, int> attempts;     // requests per guild
    std::vector<std::string> gateways_closed;  // the token of each gateway connection that ended
    // Frames after identify, each with the number of guild requests seen before it.
    std::vector<std::pair<std::string, std::size_t>> frames_in;
    // Each heartbeat read: the guild requests begun and answered before it.
    struct Beat {
        std::size_t begun = 0, answered = 0;
    };
    std::vector<Beat> beats;
    std::size_t answered = 0;
    int gateways_opened = 0;
    std::vector<std::string> resumes;
    int in_flight = 0, most_in_flight = 0;
    int messages = 0;

    unsigned short port() const { return acceptor.local_endpoint().port(); }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }

    template <class Pred>
    bool wait_until(Pred pred, std::chrono::seconds bound = 20s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, pred);
    }

    static std::string token_of(std::string_view identify) {
        const std::string_view key = R"("token":")";
        auto at = identify.find(key);
        if (at == std::string_view::npos) return {};
        at += key.size();
        return std::string(identify.substr(at, identify.find('"', at) - at));
    }

    static bool is_heartbeat(std::string_view frame) { return frame.find(R"("op":"heartbeat")") != std::string::npos; }

    // Notes a heartbeat with how far the fetches had got.
    void note_beat() {
        std::lock_guard lock(mutex);
        beats.push_back(Beat{fetched.size(), answered});
        changed.notify_all();
    }

    void gateway(websocket::stream<tcp::socket>& ws) {
        {
            std::lock_guard lock(mutex);
            ++gateways_opened;
            changed.notify_all();
        }
        ScriptServer::write(ws, fmt::format(R"({{"op":"hello","d":{{"heartbeatIntervalMs":{}}}}})", heartbeat_ms));
        if (before_identify) before_identify();
        auto first = ScriptServer::read(ws);
        const auto token = token_of(first);
        if (first.find(R"("op":"resume")") != std::string::npos) {
            {
                std::lock_guard lock(mutex);
                resumes.push_back(first);
                changed.notify_all();
            }
            ScriptServer::write(ws, R"({"op":"resumed"})");
            std::uint64_t seq = 0;
            if (after_resume) after_resume(ws, seq);
            read_until_gone(ws, token);
            return;
        }
        std::string guilds;
        if (token != quiet_token) {
            // The fewest keys a guild reads from, so that a ready of many stays within
            // the client's message limit.
            for (auto id : listed)
                guilds += fmt::format(R"({}{{"id":"{}","name":"g","ownerId":"1","plan":"free"}})",
                                      guilds.empty() ? "" : ",", id);
        }
        ScriptServer::write(
            ws, R"({"op":"ready","d":{"sessionId":"s","user":{"id":"1","username":"me"},"guilds":[)" + guilds + "]}}");
        std::uint64_t seq = 0;
        if (token != quiet_token) {
            for (auto id : sent) {
                auto snapshot = snapshot_of(id);
                snapshot.presence_version = 1;  // presence updates are live from here on
                ScriptServer::write(
                    ws, fmt::format(R"({{"op":"dispatch","d":{{"seq":{},"event":{{"t":"guildCreate","d":{}}}}}}})",
                                    ++seq, oru::json::to_text(snapshot)));
            }
        }
        if (after_ready) after_ready(ws, seq);
        read_until_gone(ws, token);
    }

    void read_until_gone(websocket::stream<tcp::socket>& ws, const std::string& token) {
        try {
            for (;;) {  // until the client goes
                auto text = ScriptServer::read(ws);
                const bool beat = is_heartbeat(text);
                {
                    std::lock_guard lock(mutex);
                    frames_in.emplace_back(std::move(text), fetched.size());
                    changed.notify_all();
                }
                if (beat) {
                    note_beat();
                    ScriptServer::write(ws, R"({"op":"heartbeatAck"})");
                }
            }
        } catch (const std::exception&) {
            std::lock_guard lock(mutex);
            gateways_closed.push_back(token);
            changed.notify_all();
        }
    }

    Answer guild(std::uint64_t id, const std::string& token, const std::string& path) {
        int attempt = 0;
        {
            std::lock_guard lock(mutex);
            fetched.push_back(path);
            ++fetched_by[token];
            attempt = ++attempts[id];
            most_in_flight = std::max(most_in_flight, ++in_flight);
            changed.notify_all();
        }
        std::optional<Answer> answer;
        if (answer_of) answer = answer_of(id, attempt);
        if (!answer) {
            std::this_thread::sleep_for(delay);
            answer = Answer{http::status::ok, oru::json::to_text(snapshot_of(id))};
        }
        std::lock_guard lock(mutex);
        --in_flight;
        ++answered;
        changed.notify_all();
        return *answer;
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
            std::string token(request[http::field::authorization]);
            if (token.starts_with("Bearer ")) token.erase(0, 7);
            Answer answer{http::status::not_found, R"({"code":40400,"message":"not found"})"};
            const bool guild_path = path.starts_with("/v1/guilds/") && path.size() > 11 &&
                                    path.find_first_not_of("0123456789", 11) == std::string::npos;
            if (!guild_path) {
                std::lock_guard lock(mutex);
                other_requests.push_back(path);
                changed.notify_all();
            }
            if (path.starts_with("/v1/guilds/") && path.size() > 11 &&
                path.find_first_not_of("0123456789", 11) == std::string::npos) {
                answer = guild(std::stoull(path.substr(11)), token, path);
            } else if (request.method() == http::verb::post && path == "/v1/channels/5/messages") {
                std::lock_guard lock(mutex);
                answer = Answer{
                    http::status::ok,
                    fmt::format(R"({{"id":"{}","channelId":"5","authorId":"1","content":"hi"}})", 900 + ++messages)};
                changed.notify_all();
            }
            http::response<http::string_body> reply{answer.status, request.version()};
            reply.set(http::field::content_type, "application/json");
            reply.body() = std::move(answer.body);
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
    ~FetchServer() {
        stopping = true;
        {
            tcp::socket wake(io);
            beast::error_code ec;
            wake.connect(acceptor.local_endpoint(), ec);
            acceptor_thread.join();
        }
        std::vector<std::thread> joining;
        {
            std::lock_guard lock(mutex);
            for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
            joining = std::move(handlers);
        }
        for (auto& t : joining) t.join();
    }
};

std::vector<std::uint64_t> ids_from(std::uint64_t first, std::size_t count) {
    std::vector<std::uint64_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = first + i;
    return out;
}

std::vector<std::uint64_t> guild_ids_of(const cc::ClientEvent& snapshot) {
    std::vector<std::uint64_t> out;
    for (const auto& g : std::get<m::ClientSnapshot>(snapshot.payload).guilds) out.push_back(g.guild.id.value);
    return out;
}

// What the gateway's logger writes, the message alone, while it lives (at `level` and
// above, when one is given).
struct FetchLog {
    std::shared_ptr<spdlog::logger> logger = oru::base::logger("client_core::gateway");
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    spdlog::level::level_enum level_before = logger->level();
    explicit FetchLog(std::optional<spdlog::level::level_enum> level = std::nullopt) {
        sink->set_pattern("%v");
        logger->sinks().push_back(sink);
        if (level) logger->set_level(*level);
    }
    ~FetchLog() {
        std::erase(logger->sinks(), sink);
        logger->set_level(level_before);
    }
    std::vector<std::string> lines_with(std::string_view fragment) const {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted()) {
            if (line.find(fragment) == std::string::npos) continue;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            out.push_back(std::move(line));
        }
        return out;
    }
};

m::User me_user() {
    m::User me;
    me.id = m::Snowflake{1};
    me.username = "me";
    return me;
}

void begin_fetch_session(Runtime& rt, const std::string& url, const std::string& token) {
    rt.on_strand([&] { return rt.client->begin_session(url, token, me_user()); });
}

// Signs the session out, which must end within 10 s.
void sign_out(Runtime& rt) {
    auto signed_out =
        asio::co_spawn(rt.client->executor(), rt.client->sign_out(std::nullopt, false, false), asio::use_future);
    EXPECT_EQ(signed_out.wait_for(10s), std::future_status::ready);
}

// The client events of `kinds` until one meets `last` (included), or none when the
// bound passes first.
std::optional<std::vector<cc::ClientEvent>> fetch_events_until(Runtime& rt, std::set<cc::ClientEventKind> kinds,
                                                               std::function<bool(const cc::ClientEvent&)> last,
                                                               std::chrono::seconds bound = 30s) {
    auto* receiver = &*rt.events;
    return asio::co_spawn(
               rt.io,
               [&]() -> asio::awaitable<std::optional<std::vector<cc::ClientEvent>>> {
                   asio::steady_timer timer(co_await asio::this_coro::executor, bound);
                   std::vector<cc::ClientEvent> out;
                   for (;;) {
                       auto r = co_await oru::base::receive_until(*receiver, timer);
                       if (r.index() != 0 || !r.first) co_return std::nullopt;
                       if (!kinds.contains(r.first->kind)) continue;
                       out.push_back(std::move(*r.first));
                       if (last(out.back())) co_return out;
                   }
               },
               asio::use_future)
        .get();
}

// The channel of a typing event, or 0 for any other event.
std::uint64_t typing_channel_of(const cc::ClientEvent& e) {
    if (e.kind != cc::ClientEventKind::gateway) return 0;
    const auto& event = std::get<m::Event>(e.payload);
    if (m::event_kind(event) != m::EventKind::typingStart) return 0;
    return std::get<m::TypingStart>(event).channel_id.value;
}

void write_typing(websocket::stream<tcp::socket>& ws, std::uint64_t seq, std::uint64_t channel) {
    ScriptServer::write(
        ws,
        fmt::format(
            R"({{"op":"dispatch","d":{{"seq":{},"event":{{"t":"typingStart","d":{{"channelId":"{}","userId":"2"}}}}}}}})",
            seq, channel));
}

constexpr std::size_t kFetchInFlight = gw::GuildFetchLimits{}.in_flight;
constexpr std::size_t kFetchMost = gw::GuildFetchLimits{}.most;

}  // namespace

// 200 snapshots missing after the ready are fetched a few requests at a time, each
// guild once, and all of them reach the store.
TEST(GatewaySocket, FetchesMissingSnapshotsAFewAtATime) {
    FetchServer server;
    server.listed = ids_from(1000, 201);
    server.sent = {1000};
    server.delay = 20ms;
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    auto snapshot = rt.next(cc::ClientEventKind::snapshot, 30s);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(guild_ids_of(*snapshot), server.listed);
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.fetched.size(), 200u);
    EXPECT_EQ(server.attempts.size(), 200u);  // each once
    EXPECT_FALSE(server.attempts.contains(1000));
    EXPECT_LE(server.most_in_flight, static_cast<int>(kFetchInFlight));
    EXPECT_GE(server.most_in_flight, 2);
}

// A fetch that fails leaves its guild out, with a line saying why; the others are kept,
// a rate-limited one once the wait the service asked for is over.
TEST(GatewaySocket, FailedFetchesLeaveTheirGuildsOutAndKeepTheRest) {
    FetchLog log;
    FetchServer server;
    server.listed = ids_from(10, 8);
    server.sent = {10};
    server.delay = 5ms;
    server.answer_of = [](std::uint64_t id, int attempt) -> std::optional<FetchServer::Answer> {
        switch (id) {
            // The service's own text, with a line break, an escape and the token it echoes.
            case 12:
                return FetchServer::Answer{http::status::not_found,
                                           R"({"code":49999,"message":"not found\nFORGED \u001b[2J secret-token"})"};
            case 13: return FetchServer::Answer{http::status::ok, R"({"guild":)"};
            case 14:
                if (attempt == 1)
                    return FetchServer::Answer{http::status::too_many_requests,
                                               R"({"code":42900,"message":"slow down","retryAfterMs":50})"};
                return std::nullopt;
            case 15: return FetchServer::Answer{http::status::internal_server_error, "{}"};
            default: return std::nullopt;
        }
    };
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    auto snapshot = rt.next(cc::ClientEventKind::snapshot, 30s);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(guild_ids_of(*snapshot), (std::vector<std::uint64_t>{10, 11, 14, 16, 17}));
    {
        std::lock_guard lock(server.mutex);
        EXPECT_EQ(server.attempts[14], 2);
        EXPECT_EQ(server.attempts[12], 1);
    }
    EXPECT_EQ(
        log.lines_with(R"(gateway: guild 12 unavailable: not found\nFORGED \x1b[2J <redacted> (code 49999))").size(),
        1u);
    EXPECT_TRUE(log.lines_with("secret-token").empty());
    EXPECT_EQ(log.lines_with("gateway: guild 13 unavailable").size(), 1u);
    EXPECT_EQ(log.lines_with("gateway: guild 15 unavailable").size(), 1u);
    EXPECT_TRUE(log.lines_with("gateway: guild 14 ").empty());
    EXPECT_TRUE(log.lines_with("guilds unavailable").empty());  // each failure had its own line
}

// A rate limit longer than the client waits with its gateway unread ends the fetches:
// the guilds not yet asked for are unavailable and the ready is installed at once.
TEST(GatewaySocket, LongRateLimitEndsTheFetchesAtOnce) {
    FetchLog log;
    FetchServer server;
    server.listed = ids_from(10, 40);
    server.delay = 20ms;
    server.answer_of = [](std::uint64_t id, int) -> std::optional<FetchServer::Answer> {
        if (id != 10) return std::nullopt;
        return FetchServer::Answer{http::status::too_many_requests,
                                   R"({"code":42900,"message":"slow down","retryAfterMs":600000})"};
    };
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    auto snapshot = rt.next(cc::ClientEventKind::snapshot, 30s);
    ASSERT_TRUE(snapshot);
    const auto held = guild_ids_of(*snapshot);
    std::lock_guard lock(server.mutex);
    // Only the requests sent beside the refused one went out, and they were kept.
    EXPECT_LE(server.fetched.size(), kFetchInFlight);
    EXPECT_EQ(held.size() + 1, server.fetched.size());
    const auto summary = log.lines_with("guilds unavailable");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find(fmt::format("gateway: {} guilds unavailable (first: 10, ", 40 - held.size())),
              std::string::npos)
        << summary[0];
}

// A server naming a hundred thousand guilds without their snapshots gets no more
// requests than a big account makes and one line about the rest, and messages are
// sent meanwhile.
TEST(GatewaySocket, ReadyOfAHundredThousandMissingGuildsIsBounded) {
    FetchLog log;
    FetchServer server;
    server.listed = ids_from(1'000'000, 100'000);
    server.delay = 10ms;
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    ASSERT_TRUE(server.wait_until([&] { return !server.fetched.empty(); }));
    auto nonce =
        rt.on_strand([&] { return rt.client->queue_message(m::Snowflake{5}, m::MessageDraft{.content = "hi"}); });
    ASSERT_TRUE(nonce);
    auto ack = rt.next(cc::ClientEventKind::messageAck, 30s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(std::get<cc::MessageAck>(ack->payload).nonce, *nonce);
    {
        std::lock_guard lock(server.mutex);
        EXPECT_LT(server.fetched.size(), kFetchMost);  // the fetches were still going on
    }
    auto snapshot = rt.next(cc::ClientEventKind::snapshot, 60s);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(guild_ids_of(*snapshot), ids_from(1'000'000, kFetchMost));
    {
        std::lock_guard lock(server.mutex);
        EXPECT_EQ(server.fetched.size(), kFetchMost);
    }
    const auto summary = log.lines_with("unavailable");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0],
              fmt::format("gateway: {} guilds unavailable (first: 1001000, 1001001, 1001002, 1001003, 1001004, …)",
                          100'000 - kFetchMost));
}

// A server that takes its time with every guild holds the fetches, and the gateway
// with them, no longer than their bound: what is still out then is unavailable.
TEST(GatewaySocket, FetchesEndAtTheirTimeBound) {
    FetchLog log;
    FetchServer server;
    server.listed = ids_from(10, 8);
    server.delay = 2s;
    server.run();
    asio::io_context io;
    auto config = cc::client_config_in("Oru", "/tmp/unused", std::make_shared<cc::MemoryCredentialStore>());
    cc::RestHandle handle{1, server.url(), "secret-token", cc::HttpClient::build(config, io.get_executor()).value()};
    gw::GuildFetchLimits limits;
    limits.longest_total = 100ms;
    std::vector<m::Snowflake> ids;
    for (auto id : server.listed) ids.push_back(m::Snowflake{id});
    const auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(io, gw::fetch_guild_snapshots(handle, ids, limits, {}), asio::use_future);
    io.run();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const auto result = done.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, server.delay);
    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(result.snapshots.empty());
    EXPECT_EQ(result.unavailable, ids);
    EXPECT_EQ(log.lines_with("gateway: 8 guilds unavailable (first: 10, 11, 12, 13, 14, …)").size(), 1u);
}

// A server answering every guild with a snapshot as big as a reply may be is not
// believed past the fetches' byte bound: they end there, and the guilds left are
// unavailable.
TEST(GatewaySocket, FetchesEndOnceTheirSnapshotsPassTheirBytes) {
    FetchLog log;
    FetchServer server;
    server.listed = ids_from(10, 12);
    const std::string padding(400 * 1024, 'x');
    server.answer_of = [&padding](std::uint64_t id, int) -> std::optional<FetchServer::Answer> {
        auto snapshot = snapshot_of(id);
        snapshot.guild.description = padding;
        return FetchServer::Answer{http::status::ok, oru::json::to_text(snapshot)};
    };
    server.run();
    asio::io_context io;
    auto config = cc::client_config_in("Oru", "/tmp/unused", std::make_shared<cc::MemoryCredentialStore>());
    cc::RestHandle handle{1, server.url(), "secret-token", cc::HttpClient::build(config, io.get_executor()).value()};
    gw::GuildFetchLimits limits;
    limits.in_flight = 1;  // one at a time, so that the bound falls on a known guild
    limits.most_bytes = std::size_t{1} << 20;
    std::vector<m::Snowflake> ids;
    for (auto id : server.listed) ids.push_back(m::Snowflake{id});
    auto done = asio::co_spawn(io, gw::fetch_guild_snapshots(handle, ids, limits, {}), asio::use_future);
    io.run();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    const auto result = done.get();
    EXPECT_FALSE(result.stopped);
    // Two fit in the MiB; the third passes it and ends the fetches.
    ASSERT_EQ(result.snapshots.size(), 2u);
    EXPECT_EQ(result.snapshots[0].first, m::Snowflake{10});
    EXPECT_EQ(result.unavailable.size(), 10u);
    EXPECT_EQ(result.unavailable.front(), m::Snowflake{12});
    {
        std::lock_guard lock(server.mutex);
        EXPECT_EQ(server.fetched.size(), 3u);  // none asked after the bound
    }
    EXPECT_EQ(log.lines_with("unexpected server response: snapshots past 1 MiB in all").size(), 1u);
    EXPECT_EQ(log.lines_with("gateway: 10 guilds unavailable (first: 12, 13, 14, 15, 16, …)").size(), 1u);
}

// A status set while the fetches go on is sent at once, not held until they end, and
// the ready is still installed whole.
TEST(GatewaySocket, StatusSetDuringTheFetchesIsSentWithoutWaitingForThem) {
    FetchServer server;
    server.listed = ids_from(10, 21);
    server.sent = {10};
    server.delay = 300ms;
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    ASSERT_TRUE(server.wait_until([&] { return !server.fetched.empty(); }));
    ASSERT_TRUE(rt.on_strand([&] { return rt.client->set_own_status(m::StatusSetting::doNotDisturb); }));
    auto snapshot = rt.next(cc::ClientEventKind::snapshot, 30s);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(guild_ids_of(*snapshot), server.listed);
    const auto is_status = [](const auto& frame) {
        return frame.first.find(R"("op":"updatePresence")") != std::string::npos &&
               frame.first.find("doNotDisturb") != std::string::npos;
    };
    ASSERT_TRUE(
        server.wait_until([&] { return std::any_of(server.frames_in.begin(), server.frames_in.end(), is_status); }));
    std::lock_guard lock(server.mutex);
    const auto frame = std::find_if(server.frames_in.begin(), server.frames_in.end(), is_status);
    EXPECT_LT(frame->second, 20u);  // while guild requests were still to be sent
    EXPECT_TRUE(server.gateways_closed.empty());
}

// A new sign-in while the fetches of the old session's ready go on stops them at once:
// its gateway connection closes, and beyond the requests already on their way (one
// answer takes 100 ms) none of the old session's goes out.
TEST(GatewaySocket, NewSessionStopsTheOldSessionsFetches) {
    FetchServer server;
    server.listed = ids_from(10, 200);
    server.delay = 100ms;
    server.quiet_token = "second-token";
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "first-token");
    ASSERT_TRUE(server.wait_until([&] { return !server.fetched.empty(); }));
    auto signed_in = asio::co_spawn(
        rt.client->executor(), rt.client->complete_sign_in(server.url(), "second-token", me_user()), asio::use_future);
    ASSERT_TRUE(server.wait_until(
        [&] {
            return std::find(server.gateways_closed.begin(), server.gateways_closed.end(), "first-token") !=
                   server.gateways_closed.end();
        },
        10s));
    ASSERT_EQ(signed_in.wait_for(10s), std::future_status::ready);
    signed_in.get();
    // The new session's ready names no guild and is installed as it is.
    auto snapshot = rt.next(cc::ClientEventKind::snapshot, 10s);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(guild_ids_of(*snapshot).empty());
    // Ten answers' time later the old session has sent no more than its first requests.
    EXPECT_FALSE(server.wait_until([&] { return server.fetched_by["first-token"] > static_cast<int>(kFetchInFlight); },
                                   std::chrono::duration_cast<std::chrono::seconds>(server.delay * 10)));
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.fetched_by.count("second-token"), 0u);
}

// With a short heartbeat interval the connection goes on beating while a ready's 30
// missing snapshots take their time: the server sees heartbeats during the fetches,
// acknowledges them, and the client neither complains nor reconnects.
TEST(GatewaySocket, HeartbeatsGoOnWhileMissingSnapshotsAreFetched) {
    FetchLog log;
    FetchServer server;
    server.heartbeat_ms = 300;
    server.listed = ids_from(10, 31);
    server.sent = {10};
    server.delay = 100ms;
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    auto snapshot = rt.next(cc::ClientEventKind::snapshot, 30s);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(guild_ids_of(*snapshot), server.listed);
    std::size_t beats_at_ready = 0;
    {
        std::lock_guard lock(server.mutex);
        beats_at_ready = server.beats.size();
    }
    // Two more beats after the ready, on the same connection.
    ASSERT_TRUE(server.wait_until([&] { return server.beats.size() >= beats_at_ready + 2; }));
    std::lock_guard lock(server.mutex);
    const auto during = std::count_if(server.beats.begin(), server.beats.end(),
                                      [](const FetchServer::Beat& b) { return b.begun > 0 && b.answered < 30; });
    EXPECT_GE(during, 1) << "no heartbeat while the guilds were fetched";
    EXPECT_EQ(server.gateways_opened, 1);
    EXPECT_TRUE(server.gateways_closed.empty());
    EXPECT_TRUE(log.lines_with("heartbeat not acknowledged").empty());
}

// Dispatches that come while the snapshots are fetched reach the store after the
// ready, once each, in the order they came; the connection reads meanwhile (a
// heartbeat the server asks for is answered before the fetches end).
TEST(GatewaySocket, DispatchesDuringTheFetchesAreAppliedAfterTheReadyInOrder) {
    FetchServer server;
    server.listed = ids_from(10, 31);
    server.sent = {10};
    server.delay = 100ms;
    std::optional<std::size_t> answered_at_asked_beat;
    server.after_ready = [&](websocket::stream<tcp::socket>& ws, std::uint64_t& seq) {
        if (!server.wait_until([&] { return !server.fetched.empty(); })) return;
        write_typing(ws, ++seq, 5);
        write_typing(ws, ++seq, 6);
        ScriptServer::write(ws, R"({"op":"heartbeat","d":{"lastSeq":0}})");
        write_typing(ws, ++seq, 7);
        for (;;) {
            auto frame = ScriptServer::read(ws);
            if (!FetchServer::is_heartbeat(frame)) continue;
            std::lock_guard lock(server.mutex);
            answered_at_asked_beat = server.answered;
            break;
        }
        ScriptServer::write(ws, R"({"op":"heartbeatAck"})");
        if (!server.wait_until([&] { return server.answered == 30; })) return;
        write_typing(ws, ++seq, 9);
    };
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    auto events = fetch_events_until(rt, {cc::ClientEventKind::snapshot, cc::ClientEventKind::gateway},
                                     [](const cc::ClientEvent& e) { return typing_channel_of(e) == 9; });
    ASSERT_TRUE(events);
    std::vector<std::string> seen;
    for (const auto& e : *events) {
        if (e.kind == cc::ClientEventKind::snapshot)
            seen.push_back(fmt::format("ready of {}", guild_ids_of(e).size()));
        else if (auto channel = typing_channel_of(e))
            seen.push_back(fmt::format("typing {}", channel));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ready of 31", "typing 5", "typing 6", "typing 7", "typing 9"}));
    std::lock_guard lock(server.mutex);
    ASSERT_TRUE(answered_at_asked_beat);
    EXPECT_LT(*answered_at_asked_beat, 30u) << "the asked-for heartbeat waited for the fetches";
    EXPECT_EQ(server.gateways_opened, 1);
}

// A server that closes the connection while the snapshots are fetched: the fetches
// stop, and since the ready never went in, the client identifies afresh rather than
// resume past it (a resume would replay only what came after the ready). Only the new
// session's ready is installed.
TEST(GatewaySocket, CloseDuringTheFetchesIdentifiesAfreshAndInstallsOnlyTheNewReady) {
    FetchServer server;
    server.listed = ids_from(10, 31);
    server.sent = {10};
    server.delay = 100ms;
    bool closed_once = false;  // the server's own thread runs the scripts, one connection at a time
    server.after_ready = [&](websocket::stream<tcp::socket>& ws, std::uint64_t&) {
        if (closed_once) return;
        if (!server.wait_until([&] { return !server.fetched.empty(); })) return;
        closed_once = true;
        server.listed = {10};  // the next ready's guilds all come with it
        beast::error_code ec;
        ws.close(websocket::close_reason(websocket::close_code::going_away, "restarting"), ec);
    };
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    auto snapshot = rt.next(cc::ClientEventKind::snapshot, 30s);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(guild_ids_of(*snapshot), (std::vector<std::uint64_t>{10}));
    {
        std::lock_guard lock(server.mutex);
        EXPECT_TRUE(server.resumes.empty()) << server.resumes[0];
        EXPECT_EQ(server.gateways_opened, 2);
    }
    // Ten answers' time later no guild request beyond those on their way at the close,
    // and no second snapshot (the old ready's) after the new one.
    EXPECT_FALSE(server.wait_until([&] { return server.fetched.size() > kFetchInFlight; },
                                   std::chrono::duration_cast<std::chrono::seconds>(server.delay * 10)));
    EXPECT_FALSE(rt.next(cc::ClientEventKind::snapshot, 1s));
}

// A new ready while the snapshots of the last one are fetched replaces it: the old
// fetches stop with the requests already out, and only the new ready is installed.
TEST(GatewaySocket, NewReadyDuringTheFetchesStopsThemAndIsInstalledAlone) {
    FetchServer server;
    server.listed = ids_from(10, 31);
    server.sent = {10};
    server.delay = 100ms;
    server.after_ready = [&](websocket::stream<tcp::socket>& ws, std::uint64_t&) {
        if (!server.wait_until([&] { return !server.fetched.empty(); })) return;
        ScriptServer::write(ws,
                            R"({"op":"ready","d":{"sessionId":"s2","user":{"id":"1","username":"me"},"guilds":[]}})");
    };
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    auto snapshot = rt.next(cc::ClientEventKind::snapshot, 30s);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(guild_ids_of(*snapshot).empty());
    // Ten answers' time later no guild request beyond those on their way at the new ready,
    // and the old ready was not installed after the new one.
    EXPECT_FALSE(server.wait_until([&] { return server.fetched.size() > kFetchInFlight; },
                                   std::chrono::duration_cast<std::chrono::seconds>(server.delay * 10)));
    EXPECT_TRUE(rt.on_strand([&] { return rt.client->with_store([](cc::Store& s) { return s.guilds.empty(); }); }));
}

// A server that sends dispatches without end while the client fetches the snapshots a
// ready lacks: the client holds no more than its limit of them, drops them with the
// ready, closes and identifies afresh (no resume, which would replay them). Only the
// new ready goes into the store, and then what came after it; nothing of the flood.
TEST(GatewaySocket, AFloodWhileSnapshotsAreFetchedIsDroppedAndTheClientIdentifiesAfresh) {
    FetchLog log;
    FetchServer server;
    server.listed = {10, 11};
    server.sent = {10};
    std::atomic<bool> flooded{false};
    std::uint64_t written = 0;
    // The first ready's missing guild is answered only once the client is back.
    server.answer_of = [&](std::uint64_t, int) -> std::optional<FetchServer::Answer> {
        (void)server.wait_until([&] { return server.gateways_opened >= 2; }, 90s);
        return std::nullopt;
    };
    server.after_ready = [&](websocket::stream<tcp::socket>& ws, std::uint64_t& seq) {
        if (flooded) {
            write_typing(ws, ++seq, 9);
            return;
        }
        if (!server.wait_until([&] { return !server.fetched.empty(); })) return;
        {
            std::lock_guard lock(server.mutex);
            flooded = true;
            server.listed = {10};  // the next ready's guilds all come with it
        }
        std::uint64_t n = 0;
        try {
            for (;;) {
                write_typing(ws, ++seq, 5);
                ++n;
            }
        } catch (const std::exception&) {
            // The client went.
        }
        std::lock_guard lock(server.mutex);
        written = n;
        server.changed.notify_all();
    };
    server.run();
    // A limit lower than the client's own, so that the flood past it is read in moments
    // under the sanitizers too; the limit itself is the configuration's.
    constexpr std::size_t limit = 2'000;
    Runtime rt([](cc::ClientConfig& config) { config.gateway_held_dispatches = limit; });
    begin_fetch_session(rt, server.url(), "secret-token");
    ASSERT_TRUE(server.wait_until([&] { return server.gateways_opened >= 2; }, 60s))
        << "the client never came back: it went on holding the flood";
    auto events = fetch_events_until(rt, {cc::ClientEventKind::snapshot, cc::ClientEventKind::gateway},
                                     [](const cc::ClientEvent& e) { return typing_channel_of(e) == 9; });
    ASSERT_TRUE(events);
    std::vector<std::string> seen;
    for (const auto& e : *events) {
        if (e.kind == cc::ClientEventKind::snapshot)
            seen.push_back(fmt::format("ready of {}", guild_ids_of(e).size()));
        else if (auto channel = typing_channel_of(e))
            seen.push_back(fmt::format("typing {}", channel));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ready of 1", "typing 9"}));
    const auto dropped = log.lines_with("more than the client holds");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(dropped[0].starts_with(fmt::format("gateway: {} dispatches (", limit + 1))) << dropped[0];
    ASSERT_TRUE(server.wait_until([&] { return written > 0; }));
    std::lock_guard lock(server.mutex);
    EXPECT_TRUE(server.resumes.empty()) << server.resumes[0];
    EXPECT_EQ(server.gateways_opened, 2);
    EXPECT_GT(written, limit);
    std::printf("the client dropped what it held at %zu dispatches; the server had written %llu when it went\n",
                limit + 1, static_cast<unsigned long long>(written));
}

// Signing out while the server sends without end: the closing handshake reads until
// the server's close frame, which never comes among the flood, so the client shuts the
// connection at the handshake's bound rather than read on for as long as it is fed.
TEST(GatewaySocket, SigningOutFromAServerThatNeverStopsSendingEndsTheConnection) {
    FetchServer server;  // its ready names no guild
    bool flooding = false;
    std::optional<std::chrono::steady_clock::time_point> ended;
    server.after_ready = [&](websocket::stream<tcp::socket>& ws, std::uint64_t& seq) {
        {
            std::lock_guard lock(server.mutex);
            flooding = true;
            server.changed.notify_all();
        }
        try {
            for (;;) write_typing(ws, ++seq, 5);
        } catch (const std::exception&) {
            // The client went.
        }
        std::lock_guard lock(server.mutex);
        ended = std::chrono::steady_clock::now();
        server.changed.notify_all();
    };
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    ASSERT_TRUE(server.wait_until([&] { return flooding; }));
    const auto asked = std::chrono::steady_clock::now();
    auto signed_out =
        asio::co_spawn(rt.client->executor(), rt.client->sign_out(std::nullopt, false, false), asio::use_future);
    ASSERT_TRUE(server.wait_until([&] { return ended.has_value(); }, 15s)) << "the client read on after signing out";
    EXPECT_LT(*ended - asked, 8s);  // the handshake's 2 s, with room for the sanitizers
    EXPECT_EQ(signed_out.wait_for(10s), std::future_status::ready);
}

namespace {

// Waits for a connection event reporting `state`; false when the bound passes first.
bool connection_state_reported(Runtime& rt, m::GatewayConnectionState state, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto event = rt.next(cc::ClientEventKind::connection, left);
        if (!event) return false;
        if (std::get<m::ConnectionStatus>(event->payload).state == state) return true;
    }
}

}  // namespace

// An attempt against a gateway that misbehaves on the wire ends within its bound (the
// connect limit for the opening, the same limit again for the wait for hello, at once
// for what breaks) with its log line, the supervisor then tries again, and signing out
// leaves no connection open.
TEST(GatewaySocket, AnAttemptAgainstAMisbehavingServerEndsWithinItsBoundAndIsRetried) {
    using oru::net::testing::Hostile;
    constexpr auto connect_limit = 500ms;
    constexpr auto slack = 1500ms;
    const auto quick = std::chrono::milliseconds(0);
    const std::string timed_out = "gateway: connect timed out";
    struct Case {
        Hostile how;
        bool tls;
        std::chrono::milliseconds bound;
        std::string line;  // what the attempt's end logs; none for a hello that never came
    } cases[] = {
        {Hostile::BlackHole, false, connect_limit, timed_out},
        {Hostile::Silent, false, connect_limit, timed_out},
        {Hostile::WsUpgradeStall, false, connect_limit, timed_out},
        {Hostile::TlsStall, true, connect_limit, timed_out},
        {Hostile::TlsGarbage, true, quick, "gateway: connect failed: "},
        {Hostile::WsStalledFrame, false, connect_limit, ""},
        // The refused frame's closing handshake outlasts the wait for hello.
        {Hostile::WsHugeFrame, false, connect_limit, ""},
        {Hostile::WsCloseMidFrame, false, quick, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(oru::net::testing::hostile_name(c.how));
        FetchLog log(spdlog::level::debug);
        oru::net::testing::HostileServer server(c.how);
        {
            Runtime rt([&](cc::ClientConfig& config) {
                config.connect_timeout = connect_limit;
                config.request_timeout = 2s;
            });
            const auto start = std::chrono::steady_clock::now();
            begin_fetch_session(rt, server.origin(c.tls ? "https" : "http"), "secret-token");
            ASSERT_TRUE(connection_state_reported(rt, m::GatewayConnectionState::reconnecting, 10s));
            EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound + slack);
            // The supervisor tries again, and that attempt ends the same way.
            const auto bound = std::chrono::steady_clock::now() + 10s;
            while (log.lines_with("gateway: reconnecting in").size() < 2 && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(10ms);
            EXPECT_GE(log.lines_with("gateway: reconnecting in").size(), 2u);
            if (!c.line.empty()) {
                EXPECT_FALSE(log.lines_with(c.line).empty()) << fmt::format("{}", fmt::join(log.lines_with(""), "\n"));
            }
            sign_out(rt);
            EXPECT_TRUE(server.all_ended(5s)) << server.connections() << " connection(s)";
        }
        // Nothing of the attempts outlives the client.
        EXPECT_TRUE(server.all_ended(1s));
    }
}

// After hello, a frame announced past the message bound (or one that breaks off when
// the server closes) ends the attempt as a lost connection at once: it is not left to
// the heartbeat (a minute here) to notice, however long the server keeps quiet. A
// heartbeat due while the refused frame's close waits fails when the close gives up;
// the attempt still ends with the read's reason, not the send's.
TEST(GatewaySocket, AFrameThatCannotBeReadAfterHelloEndsTheAttemptAtOnce) {
    using oru::net::testing::Hostile;
    // The closing handshake after the refused frame waits for the server's close at
    // most 2 s; a sanitizer build adds to that.
    constexpr auto bound = 2s + 1500ms;
    // At a 1.5 s interval the first heartbeat (a random part of it) falls inside the
    // refused frame's 2 s close, and the next one after it.
    struct Case {
        Hostile how;
        int heartbeat_ms;
    } cases[] = {{Hostile::WsHugeFrame, 60000}, {Hostile::WsCloseMidFrame, 60000}, {Hostile::WsHugeFrame, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} heartbeat {} ms", oru::net::testing::hostile_name(c.how), c.heartbeat_ms));
        FetchLog log(spdlog::level::debug);
        oru::net::testing::HostileServer server(
            c.how, {.ws_first = fmt::format(R"({{"op":"hello","d":{{"heartbeatIntervalMs":{}}}}})", c.heartbeat_ms)});
        Runtime rt([&](cc::ClientConfig& config) {
            config.connect_timeout = 5s;
            config.request_timeout = 2s;
            config.gateway_ready_timeout = 60s;
        });
        const auto start = std::chrono::steady_clock::now();
        begin_fetch_session(rt, server.origin(), "secret-token");
        ASSERT_TRUE(connection_state_reported(rt, m::GatewayConnectionState::reconnecting, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
        // It ends as a lost connection, with the read's reason, before the first retry.
        const auto lines = log.lines_with("");
        const auto lost = std::ranges::find_if(
            lines, [](const std::string& l) { return l.find("gateway: connection lost: ") != std::string::npos; });
        const auto retry = std::ranges::find_if(
            lines, [](const std::string& l) { return l.find("gateway: reconnecting in") != std::string::npos; });
        EXPECT_TRUE(lost < retry) << fmt::format("{}", fmt::join(lines, "\n"));
        sign_out(rt);
        EXPECT_TRUE(server.all_ended(5s)) << server.connections() << " connection(s)";
    }
}

// A server that stops taking our bytes holds a write that cannot end: the write fails
// once it has moved nothing for the connect limit, the attempt ends as a failed send
// and the supervisor tries again, rather than wait with it for as long as the server
// keeps the connection open (the heartbeat cannot notice: no tick runs while a send
// waits). An identify that carries a token of megabytes fills the way to the server.
TEST(GatewaySocket, AWriteTheServerStopsTakingEndsTheAttemptAtTheConnectLimit) {
    using oru::net::testing::Hostile;
    constexpr auto connect_limit = 500ms;
    FetchLog log(spdlog::level::debug);
    oru::net::testing::HostileServer server(Hostile::WsDeaf,
                                            {.ws_first = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})"});
    Runtime rt([&](cc::ClientConfig& config) {
        config.connect_timeout = connect_limit;
        config.request_timeout = 2s;
    });
    const auto start = std::chrono::steady_clock::now();
    begin_fetch_session(rt, server.origin(), std::string(16u << 20, 't'));
    ASSERT_TRUE(connection_state_reported(rt, m::GatewayConnectionState::reconnecting, 20s))
        << fmt::format("{}", fmt::join(log.lines_with("gateway:"), "\n"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, connect_limit);
    EXPECT_FALSE(log.lines_with("gateway: send failed: The socket was closed due to a timeout").empty())
        << fmt::format("{}", fmt::join(log.lines_with("gateway:"), "\n"));
    sign_out(rt);
}

namespace {

// The bytes still unsent on each socket this process holds open to `port` on the
// loopback interface. A socket the process has closed, which the system may still be
// trying to finish, has no owner and is not listed.
std::vector<std::uint64_t> unsent_on_sockets_to(unsigned short port) {
    std::vector<std::uint64_t> out;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = remote.find(':');
        if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
        if (inode == "0") continue;
        out.push_back(std::stoull(queues.substr(0, queues.find(':')), nullptr, 16));
    }
    return out;
}

// Waits (up to 20 s) until bytes of ours lie unsent on a socket to `port`: the send to it
// waits on a server that takes none of them; whether it came to that.
bool send_stuck_to(unsigned short port) {
    const auto stuck = [&] {
        return std::ranges::any_of(unsent_on_sockets_to(port), [](std::uint64_t n) { return n > 0; });
    };
    // Once seen is enough: the server may take the rest of the frame a moment later, and
    // asking again would then say it never waited.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        if (stuck()) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Makes `server` take none of an identify until `released`, behind a receive window small
// enough that a 12 MiB token fills the way to it in moments; its snapshot makes presence
// live. With `drop_first`, only the first connection is held, and dropped once released.
void hold_identify(FetchServer& server, std::shared_future<void> released, std::atomic<int>& connections,
                   bool drop_first = false) {
    server.listed = {10};
    server.sent = {10};
    const int window = 256 * 1024;
    (void)::setsockopt(server.acceptor.native_handle(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    server.before_identify = [released, &connections, drop_first] {
        if (connections++ != 0 && drop_first) return;
        released.wait_for(30s);
        if (drop_first) throw std::runtime_error("drop the first connection");
    };
}

}  // namespace

// Signing out while the identify waits on a server that takes none of it ends the
// attempt at once and closes its socket within the close limit; the write's own stall
// bound (the connect limit, long here) is not waited for, and nothing claims a
// reconnect after the sign-out.
TEST(GatewaySocket, SigningOutWhileTheIdentifyWaitsClosesTheSocketWithinTheCloseLimit) {
    using oru::net::testing::Hostile;
    FetchLog log(spdlog::level::debug);
    oru::net::testing::HostileServer server(Hostile::WsDeaf,
                                            {.ws_first = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})"});
    Runtime rt([&](cc::ClientConfig& config) {
        config.connect_timeout = 30s;
        config.request_timeout = 2s;
    });
    begin_fetch_session(rt, server.origin(), std::string(16u << 20, 't'));
    // The identify fills the way to the server and waits.
    ASSERT_TRUE(send_stuck_to(server.port())) << fmt::format("{}", fmt::join(log.lines_with("gateway:"), "\n"));
    const auto asked = std::chrono::steady_clock::now();
    auto signed_out =
        asio::co_spawn(rt.client->executor(), rt.client->sign_out(std::nullopt, false, false), asio::use_future);
    ASSERT_EQ(signed_out.wait_for(20s), std::future_status::ready);
    while (!unsent_on_sockets_to(server.port()).empty() && std::chrono::steady_clock::now() - asked < 25s)
        std::this_thread::sleep_for(10ms);
    const auto closed_after = std::chrono::steady_clock::now() - asked;
    // The close limit's 2 s, with room for the sanitizers; the write's bound is 30 s.
    EXPECT_LT(closed_after, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(closed_after).count() << " ms";
    EXPECT_TRUE(log.lines_with("gateway: reconnecting in").empty())
        << fmt::format("{}", fmt::join(log.lines_with("gateway:"), "\n"));
    EXPECT_TRUE(log.lines_with("gateway: send failed: The socket was closed due to a timeout").empty());
}

// Signing out while a failed send waits for what the server may have sent behind it
// ends the attempt at once: the socket closes within the close limit of the sign-out,
// not once that wait's own bound (the close limit and a second) has passed, and nothing
// claims a reconnect. With one frame read ahead, the hello the identify answers holds
// the reader, so nothing but that bound would end the wait.
TEST(GatewaySocket, SigningOutWhileAFailedSendWaitsForTheServerEndsTheAttempt) {
    using oru::net::testing::Hostile;
    FetchLog log(spdlog::level::debug);
    oru::net::testing::HostileServer server(Hostile::WsDeaf,
                                            {.ws_first = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})"});
    Runtime rt([&](cc::ClientConfig& config) {
        config.connect_timeout = 300ms;  // the identify's stall bound
        config.request_timeout = 2s;
        config.gateway_frames_ahead = 1;
    });
    begin_fetch_session(rt, server.origin(), std::string(16u << 20, 't'));
    const std::string failed = "gateway: send failed: The socket was closed due to a timeout";
    for (const auto give_up = std::chrono::steady_clock::now() + 20s;
         log.lines_with(failed).empty() && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(log.lines_with(failed).empty()) << fmt::format("{}", fmt::join(log.lines_with("gateway:"), "\n"));
    const auto asked = std::chrono::steady_clock::now();
    auto signed_out =
        asio::co_spawn(rt.client->executor(), rt.client->sign_out(std::nullopt, false, false), asio::use_future);
    ASSERT_EQ(signed_out.wait_for(20s), std::future_status::ready);
    while (!unsent_on_sockets_to(server.port()).empty() && std::chrono::steady_clock::now() - asked < 10s)
        std::this_thread::sleep_for(10ms);
    const auto closed_after = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(closed_after, oru::net::websocket_close_limit)
        << std::chrono::duration_cast<std::chrono::milliseconds>(closed_after).count() << " ms";
    EXPECT_TRUE(log.lines_with("gateway: reconnecting in").empty())
        << fmt::format("{}", fmt::join(log.lines_with("gateway:"), "\n"));
}

// Statuses set while the identify waits on a server that takes none of it are not lost
// and keep their order: once the server has read the identify and presence is live, the
// last one set goes out, and no presence frame after it says otherwise. When the
// attempt whose send they waited behind ends (the server drops it), the next attempt
// sends them.
TEST(GatewaySocket, StatusesSetWhileTheIdentifyWaitsAreSentInOrderOnceThePresenceIsLive) {
    struct Case {
        const char* name;
        std::vector<m::StatusSetting> statuses;
        bool drop_first;    // the server drops the held connection once released
        bool pause = true;  // the statuses reach the attempt before the send is let go
    } cases[] = {
        {"one status, released at once", {m::StatusSetting::doNotDisturb}, false, false},
        {"one status", {m::StatusSetting::doNotDisturb}, false},
        {"two statuses", {m::StatusSetting::doNotDisturb, m::StatusSetting::invisible}, false},
        {"one status, its attempt dropped", {m::StatusSetting::doNotDisturb}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> connections{0};  // outlives the server's threads
        FetchServer server;
        std::promise<void> release;
        hold_identify(server, release.get_future().share(), connections, c.drop_first);
        server.run();
        Runtime rt;
        begin_fetch_session(rt, server.url(), std::string(12u << 20, 't'));
        const bool was_stuck = send_stuck_to(server.port());
        for (const auto status : c.statuses)
            ASSERT_TRUE(rt.on_strand([&] { return rt.client->set_own_status(status); }));
        // The statuses reach the attempt while its send still waits, or race its release.
        if (c.pause) std::this_thread::sleep_for(200ms);
        release.set_value();
        ASSERT_TRUE(was_stuck);
        const std::string last = "\"" + std::string(oru::wire::wire_name(c.statuses.back())) + "\"";
        const auto is_presence = [](const auto& frame) {
            return frame.first.find(R"("op":"updatePresence")") != std::string::npos;
        };
        const auto is_last = [&](const auto& frame) {
            return is_presence(frame) && frame.first.find(last) != std::string::npos;
        };
        EXPECT_TRUE(
            server.wait_until([&] { return std::any_of(server.frames_in.begin(), server.frames_in.end(), is_last); }));
        // Time for a presence frame sent after it, which would undo it, to arrive.
        std::this_thread::sleep_for(300ms);
        {
            std::lock_guard lock(server.mutex);
            std::vector<std::string> presences;
            for (auto& f : server.frames_in)
                if (is_presence(f)) presences.push_back(f.first);
            ASSERT_FALSE(presences.empty());
            EXPECT_NE(presences.back().find(last), std::string::npos) << fmt::format("{}", fmt::join(presences, "\n"));
        }
        if (c.drop_first) {
            EXPECT_GE(connections.load(), 2);
        }
    }
}

// The server refuses the session with 4004 while the client's identify is still on its
// way, and takes no more of it: the send fails, and the refusal the reader already holds
// ends the session as unauthorized, rather than a reconnect with the token it refused.
TEST(GatewaySocket, ARefusalThatArrivesWhileASendWaitsEndsTheSession) {
    using oru::net::testing::Hostile;
    const std::string reason = R"({"code":40100,"message":"unauthorized"})";
    std::string refusal{'\x88', static_cast<char>(2 + reason.size()), '\x0f', '\xa4'};
    refusal += reason;
    FetchLog log(spdlog::level::debug);
    oru::net::testing::HostileServer server(
        Hostile::WsDeaf, {.ws_first = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})", .ws_then = refusal});
    Runtime rt([&](cc::ClientConfig& config) {
        config.connect_timeout = 500ms;
        config.request_timeout = 2s;
    });
    begin_fetch_session(rt, server.origin(), std::string(16u << 20, 't'));
    auto error = rt.next(cc::ClientEventKind::error, 15s);
    const auto lines = fmt::format("{}", fmt::join(log.lines_with("gateway:"), "\n"));
    ASSERT_TRUE(error) << lines;
    const auto& e = std::get<m::ClientError>(error->payload);
    ASSERT_TRUE(e.api()) << lines;
    EXPECT_TRUE(e.api()->is<m::ApiError::Unauthorized>());
    EXPECT_FALSE(log.lines_with("gateway: send failed: ").empty()) << lines;
    EXPECT_FALSE(log.lines_with("gateway: closed by server: ").empty()) << lines;
    EXPECT_TRUE(log.lines_with("gateway: reconnecting in").empty()) << lines;
}

// The server refuses the session with 4004 and ends its stream only 3 s after the
// closing handshake, past the close limit: the refusal still ends the session as
// unauthorized, with the server's close logged, instead of a reconnect with the token
// it refused.
TEST(GatewaySocket, ARefusalWhoseStreamEndsLateStillEndsTheSession) {
    ScriptServer server;
    server.thread = std::thread([&] {
        try {
            auto ws = server.accept();
            ScriptServer::write(ws, R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})");
            server.identify.set_value(ScriptServer::read(ws));
            const std::string reason = R"({"code":40100,"message":"unauthorized"})";
            std::string frame{'\x88', static_cast<char>(2 + reason.size()), '\x0f', '\xa4'};
            frame += reason;
            beast::error_code ec;
            asio::write(ws.next_layer(), asio::buffer(frame), ec);
            char sink[256];
            (void)ws.next_layer().read_some(asio::buffer(sink), ec);  // the client's answering close
            std::this_thread::sleep_for(3s);
        } catch (const std::exception&) {
            // The test's own checks report what went missing.
        }
    });
    FetchLog log(spdlog::level::debug);
    Runtime rt;
    m::User me;
    me.id = m::Snowflake{1};
    me.username = "me";
    auto identify = server.identify.get_future();
    asio::post(rt.client->executor(),
               [&] { rt.on_strand([&] { return rt.client->begin_session(server.url(), "secret-token", me); }); });
    ASSERT_EQ(identify.wait_for(10s), std::future_status::ready);
    auto error = rt.next(cc::ClientEventKind::error, 8s);
    const auto lines = fmt::format("{}", fmt::join(log.lines_with("gateway:"), "\n"));
    ASSERT_TRUE(error) << lines;
    const auto& e = std::get<m::ClientError>(error->payload);
    ASSERT_TRUE(e.api()) << lines;
    EXPECT_TRUE(e.api()->is<m::ApiError::Unauthorized>());
    EXPECT_FALSE(log.lines_with("gateway: closed by server: ").empty()) << lines;
    EXPECT_TRUE(log.lines_with("gateway: connection lost: ").empty()) << lines;
}

// A server that answers every identify with a reconnect, or with an invalid session,
// or brings each session up only to drop it at once, gets the client's next try at the
// pace of the back-off or of the resume's wait, never as fast as the round trips go,
// and only a line or so in the log for it.
TEST(GatewaySocket, AServerThatRefusesEveryIdentifyIsNotAnsweredInABusyLoop) {
    const std::string ready =
        R"({"op":"ready","d":{"sessionId":"sess-1","user":{"id":"1","username":"me"},"guilds":[]}})";
    // A ready listing a guild whose snapshot never comes: it waits, not yet installed.
    m::Guild guild;
    guild.id = m::Snowflake{7};
    guild.name = "g";
    guild.owner_id = m::Snowflake{1};
    const std::string guild_ready = fmt::format(
        R"({{"op":"ready","d":{{"sessionId":"sess-1","user":{{"id":"1","username":"me"}},"guilds":[{}]}}}})",
        oru::json::to_text(guild));
    const std::string reconnect = R"({"op":"reconnect"})";
    const std::string refused = R"({"op":"invalidSession","d":{"resumable":false}})";
    struct Case {
        std::string name;
        std::vector<std::string> to_identify, to_resume;  // the server's answers
        std::string line;                                 // the client's line for each round
        int max_connections, min_connections;
        int max_identifies, min_identifies;  // identify and resume frames
        std::size_t max_lines;
    } cases[] = {
        // The back-off (0.5 s doubling, each wait at least half its step) allows
        // connections at 0, 0.25, 0.75 and 1.75 s within the 3 s.
        {"reconnect", {reconnect}, {}, "gateway: server asked to reconnect", 5, 2, 5, 2, 5},
        // One connection; each identify after the first waits 1 to 3 s.
        {"invalid session", {refused}, {}, "gateway: session invalid, identifying again", 1, 1, 4, 2, 1},
        // The session comes up and is dropped at once, every time: the same pace.
        {"resumed, then reconnect",
         {ready, reconnect},
         {R"({"op":"resumed"})", reconnect},
         "gateway: resumed",
         5,
         2,
         5,
         2,
         2},
        {"ready, then invalid session",
         {ready, refused},
         {},
         "gateway: session invalid, identifying again",
         1,
         1,
         4,
         2,
         1},
        {"ready still waiting for its guild, then invalid session",
         {guild_ready, refused},
         {},
         "gateway: session invalid, identifying again",
         1,
         1,
         4,
         2,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oru::base::reset_log_limits();
        ScriptServer server;
        // When each connection and each identify or resume reached the server.
        using Times = std::vector<std::chrono::steady_clock::time_point>;
        std::mutex seen_mutex;
        std::condition_variable seen_changed;
        Times connections, identifies;
        const auto note = [&](Times& times) {
            {
                std::lock_guard lock(seen_mutex);
                times.push_back(std::chrono::steady_clock::now());
            }
            seen_changed.notify_all();
        };
        std::atomic<bool> stop{false};
        server.thread = std::thread([&] {
            const std::string hello = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})";
            while (!stop) {
                try {
                    auto ws = server.accept();
                    if (stop) break;
                    note(connections);
                    ScriptServer::write(ws, hello);
                    for (;;) {
                        const auto got = ScriptServer::read(ws);
                        const bool identifying = got.find(R"("op":"identify")") != std::string::npos;
                        if (!identifying && got.find(R"("op":"resume")") == std::string::npos) continue;
                        note(identifies);
                        for (const auto& answer : identifying ? c.to_identify : c.to_resume)
                            ScriptServer::write(ws, answer);
                    }
                } catch (const std::exception&) {}
            }
        });
        FetchLog log(spdlog::level::debug);
        {
            Runtime rt([](cc::ClientConfig& config) {
                config.gateway_reconnect_base = 500ms;
                config.gateway_reconnect_max = 30s;
            });
            begin_fetch_session(rt, server.url(), "secret-token");
            // The most the server may see is counted over the first 3 s. The least is
            // awaited as it comes: a try may wait up to 3 s after the previous answer,
            // so it can fall just past that window.
            const auto began = std::chrono::steady_clock::now();
            const auto window_end = began + 3s;
            {
                std::unique_lock lock(seen_mutex);
                const bool reached = seen_changed.wait_until(lock, began + 10s, [&] {
                    return std::ssize(connections) >= c.min_connections && std::ssize(identifies) >= c.min_identifies;
                });
                EXPECT_TRUE(reached) << connections.size() << " connections, " << identifies.size()
                                     << " identifies or resumes";
            }
            std::this_thread::sleep_until(window_end);  // the whole window, for the most it may hold
            const auto lines = log.lines_with(c.line).size();
            const auto within = [&](const Times& times) {
                std::lock_guard lock(seen_mutex);
                return std::count_if(times.begin(), times.end(), [&](auto t) { return t <= window_end; });
            };
            EXPECT_LE(within(connections), c.max_connections);
            EXPECT_LE(within(identifies), c.max_identifies);
            EXPECT_LE(lines, c.max_lines);
            EXPECT_GE(lines, 1u);
            stop = true;
            sign_out(rt);
        }
        server.wake_accept();
    }
}

// A session that has lasted and is asked by its server to reconnect, once, reconnects
// at once and resumes: the pacing of sessions dropped as soon as they came up does not
// slow the server's ordinary request down.
TEST(GatewaySocket, ASessionThatLastedReconnectsAtOnceWhenAsked) {
    ScriptServer server;
    std::promise<std::chrono::steady_clock::time_point> asked, reconnected;
    std::promise<std::string> resume;
    server.thread = std::thread([&] {
        try {
            const std::string hello = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})";
            {
                auto ws = server.accept();
                ScriptServer::write(ws, hello);
                while (ScriptServer::read(ws).find(R"("op":"identify")") == std::string::npos) {}
                ScriptServer::write(
                    ws, R"({"op":"ready","d":{"sessionId":"sess-1","user":{"id":"1","username":"me"},"guilds":[]}})");
                std::this_thread::sleep_for(1s);  // well past the settle time
                ScriptServer::write(ws, R"({"op":"reconnect"})");
                asked.set_value(std::chrono::steady_clock::now());
                beast::error_code ec;
                ws.close(websocket::close_code::going_away, ec);
            }
            auto ws = server.accept();
            reconnected.set_value(std::chrono::steady_clock::now());
            ScriptServer::write(ws, hello);
            for (;;) {
                auto got = ScriptServer::read(ws);
                if (got.find(R"("op":"resume")") == std::string::npos) continue;
                resume.set_value(std::move(got));
                ScriptServer::write(ws, R"({"op":"resumed"})");
            }
        } catch (const std::exception&) {
            // The test's own checks report what went missing.
        }
    });
    {
        Runtime rt([](cc::ClientConfig& config) {
            config.gateway_settle_time = 300ms;
            // A reconnect that waited for the back-off would come 2.5 s or more later.
            config.gateway_reconnect_base = 5s;
        });
        begin_fetch_session(rt, server.url(), "secret-token");
        auto asked_at = asked.get_future();
        auto reconnected_at = reconnected.get_future();
        auto resumed = resume.get_future();
        ASSERT_EQ(asked_at.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(reconnected_at.wait_for(10s), std::future_status::ready);
        EXPECT_LT(reconnected_at.get() - asked_at.get(), 1500ms);
        ASSERT_EQ(resumed.wait_for(10s), std::future_status::ready);
        EXPECT_NE(resumed.get().find(R"("sessionId":"sess-1")"), std::string::npos);
        sign_out(rt);
    }
}

// A server that repeats resumed, after a fresh ready or after answering the client's
// resume, brings the session up once each time: one report of the connection, so one
// entitlements load, per ready and per resume, however many resumed frames follow.
TEST(GatewaySocket, RepeatedResumedFramesBringTheSessionUpOnlyOnce) {
    // The line looked for below is let through once per interval: a run just before
    // (a repeated run) must not have used it up.
    oru::base::reset_log_limits();
    ScriptServer server;
    std::atomic<int> resumes{0};
    std::atomic<bool> stop{false};
    server.thread = std::thread([&] {
        const std::string hello = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})";
        const std::string resumed = R"({"op":"resumed"})";
        try {
            auto first = server.accept();
            ScriptServer::write(first, hello);
            while (ScriptServer::read(first).find(R"("op":"identify")") == std::string::npos) {}
            ScriptServer::write(
                first, R"({"op":"ready","d":{"sessionId":"sess-1","user":{"id":"1","username":"me"},"guilds":[]}})");
            for (int i = 0; i < 300; ++i) ScriptServer::write(first, resumed);
            // Half closed: the client reads every frame, then the end, and resumes.
            beast::error_code ec;
            first.next_layer().shutdown(tcp::socket::shutdown_send, ec);
            auto second = server.accept();
            ScriptServer::write(second, hello);
            while (ScriptServer::read(second).find(R"("op":"resume")") == std::string::npos) {}
            ++resumes;
            for (int i = 0; i < 300; ++i) ScriptServer::write(second, resumed);
            // Answers the REST requests from here on.
            while (!stop) (void)server.accept();
        } catch (const std::exception&) {
            // The test's own checks report what went missing.
        }
    });
    FetchLog log(spdlog::level::debug);
    {
        Runtime rt;
        begin_fetch_session(rt, server.url(), "secret-token");
        const auto bound = std::chrono::steady_clock::now() + 10s;
        while (resumes == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(resumes.load(), 1);
        // Time for the loads the frames would start to reach the server.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(server.entitlement_requests.load(), 2);
        EXPECT_FALSE(log.lines_with("gateway: ignoring a resumed that answers no resume").empty());
        stop = true;
        sign_out(rt);
    }
    server.wake_accept();
}

// A server that follows the ready that answers the identify with 299 more on the same
// connection: each is installed (the store ends with the last one's user), but only the
// answer brings the session up and starts its follow-up loads, so the flood costs one
// request for each of the session's documents instead of one set per ready.
TEST(GatewaySocket, AFloodOfReadiesIsInstalledWithOneSetOfFollowUpLoads) {
    constexpr int readies = 300;
    FetchServer server;
    server.after_ready = [](websocket::stream<tcp::socket>& ws, std::uint64_t&) {
        for (int i = 2; i <= readies; ++i)
            ScriptServer::write(
                ws,
                fmt::format(
                    R"({{"op":"ready","d":{{"sessionId":"s-{}","user":{{"id":"1","username":"me-{}"}},"guilds":[]}}}})",
                    i, i));
    };
    server.run();
    Runtime rt;
    begin_fetch_session(rt, server.url(), "secret-token");
    const auto username = [&] {
        return rt.on_strand(
            [&] { return rt.client->with_store([](cc::Store& s) { return s.me ? s.me->username : std::string(); }); });
    };
    const std::string last = fmt::format("me-{}", readies);
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (username() != last && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(username(), last);
    const std::vector<std::string> documents = {"/v1/users/@me/entitlements", "/v1/users/@me/notification-settings",
                                                "/v1/users/@me/preferences"};
    const auto requested = [&](const std::string& path) {
        return std::count(server.other_requests.begin(), server.other_requests.end(), path);
    };
    EXPECT_TRUE(server.wait_until(
        [&] { return std::all_of(documents.begin(), documents.end(), [&](auto& p) { return requested(p) > 0; }); }));
    // Room for the loads a later ready would start.
    EXPECT_FALSE(server.wait_until([&] { return server.other_requests.size() > documents.size(); }, 1s));
    std::lock_guard lock(server.mutex);
    for (const auto& path : documents) EXPECT_EQ(requested(path), 1) << path;
    EXPECT_EQ(server.other_requests.size(), documents.size()) << fmt::format("{}", server.other_requests.size());
    EXPECT_EQ(server.gateways_opened, 1);
}

// A server that refuses the first identify: the next one waits 1 to 3 s (a resume's
// wait), longer than the ready time-out here, and the ready that answers it soon after
// it went out is installed on the same connection: the wait did not count against the
// answer.
TEST(GatewaySocket, TheWaitBeforeAnIdentifyDoesNotCountAgainstTheReadyTimeOut) {
    ScriptServer server;
    std::atomic<int> connections{0};
    std::atomic<bool> stop{false};
    server.thread = std::thread([&] {
        const std::string hello = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})";
        while (!stop) {
            try {
                auto ws = server.accept();
                if (stop) break;
                ++connections;
                ScriptServer::write(ws, hello);
                int identifies = 0;
                for (;;) {
                    if (ScriptServer::read(ws).find(R"("op":"identify")") == std::string::npos) continue;
                    if (++identifies == 1) {
                        ScriptServer::write(ws, R"({"op":"invalidSession","d":{"resumable":false}})");
                        continue;
                    }
                    std::this_thread::sleep_for(300ms);
                    ScriptServer::write(
                        ws,
                        R"({"op":"ready","d":{"sessionId":"sess-1","user":{"id":"1","username":"me"},"guilds":[]}})");
                    // Answers the REST requests from here on, and counts another gateway
                    // connection should one come.
                    while (!stop) {
                        auto other = server.accept();
                        if (!stop) ++connections;
                    }
                }
            } catch (const std::exception&) {
                // A connection the client gave up; the next one is counted.
            }
        }
    });
    FetchLog log;
    {
        Runtime rt([](cc::ClientConfig& config) { config.gateway_ready_timeout = 800ms; });
        begin_fetch_session(rt, server.url(), "secret-token");
        const auto state = [&] { return rt.on_strand([&] { return rt.client->connection_status(); }).state; };
        const auto bound = std::chrono::steady_clock::now() + 10s;
        while (state() != m::GatewayConnectionState::connected && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(state(), m::GatewayConnectionState::connected);
        EXPECT_EQ(connections.load(), 1);
        EXPECT_TRUE(log.lines_with("gateway: no ready or resumed in time").empty());
        stop = true;
        sign_out(rt);
    }
    server.wake_accept();
}
