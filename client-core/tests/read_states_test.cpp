// Read-state acknowledgements, the settings loaders and the release of the client
// handle, against a loopback server.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../base/tests/log_capture.hpp"
#include "client_support.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/codec/common/limits.hpp"
#include "oru/json/document.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using oru::test::ClientHarness;
using oru::test::RawServer;
using oru::test::reply;
using oru::test::test_user;
using Kind = cc::ClientEventKind;
using namespace std::chrono_literals;

namespace {

// The request lines the server saw, in order, with a condition to wait on.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    void add(const std::string& head) {
        {
            std::lock_guard lock(mutex);
            lines.push_back(head.substr(0, head.find(" HTTP")));
        }
        changed.notify_all();
    }
    std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds bound = 5s) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, bound, [&] { return lines.size() >= n; });
        return lines;
    }
};

std::string ack_line(int channel, int message) {
    return "POST /v1/channels/" + std::to_string(channel) + "/messages/" + std::to_string(message) + "/ack";
}

std::string read_state_json(const std::string& head) {
    const auto channel = head.substr(head.find("/channels/") + 10);
    return R"({"channelId":")" + channel.substr(0, channel.find('/')) + R"("})";
}

void quick_acks(cc::ClientConfig& c) {
    c.read_ack_gather = 60ms;
    c.read_ack_retry = 100ms;
}

}  // namespace

TEST(ReadAcks, GatheredNewestPerChannelInChannelOrder) {
    Seen seen;
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        seen.add(head);
        EXPECT_TRUE(body.empty());
        return reply(200, read_state_json(head));
    });
    ClientHarness h(quick_acks);
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t", test_user(1, "ada")); });
    h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{30}, m::Snowflake{5}); });
    h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{10}, m::Snowflake{10}); });
    h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{10}, m::Snowflake{12}); });
    h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{10}, m::Snowflake{11}); });  // older: A:12 stays
    h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{20}, m::Snowflake{7}); });
    EXPECT_EQ(seen.wait_for(3), (std::vector<std::string>{ack_line(10, 12), ack_line(20, 7), ack_line(30, 5)}));
    EXPECT_EQ(seen.wait_for(4, 200ms).size(), 3u);
}

TEST(ReadAcks, PassingFailurePutsTheRestBackAndFinalFailureDropsOne) {
    Seen seen;
    std::atomic<int> twenty{0};
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        seen.add(head);
        if (head.find("/channels/20/") != std::string::npos && twenty++ == 0)
            return reply(429, R"({"code":42900,"message":"slow down","retryAfterMs":200})");
        if (head.find("/channels/40/") != std::string::npos) return reply(404, R"({"code":40400,"message":"gone"})");
        return reply(200, read_state_json(head));
    });
    ClientHarness h(quick_acks);
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t", test_user(1, "ada")); });
    for (int channel : {10, 20, 30, 40})
        h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{std::uint64_t(channel)}, m::Snowflake{1}); });
    const auto start = std::chrono::steady_clock::now();
    const auto lines = seen.wait_for(5);
    // 10 is not sent again; 20 and the unsent 30 and 40 go again after the server's wait;
    // 40 is refused for good and not tried a third time.
    EXPECT_EQ(lines, (std::vector<std::string>{ack_line(10, 1), ack_line(20, 1), ack_line(20, 1), ack_line(30, 1),
                                               ack_line(40, 1)}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(seen.wait_for(6, 300ms).size(), 5u);
}

// A refusal's message is the server's to choose: in the log it stays on its one line
// and the token the server echoes in it is not written.
TEST(ReadAcks, ARefusalsMessageIsLoggedOnOneLineWithoutTheToken) {
    const std::string token = "sess-0d1e-secret";
    RawServer server([&](const std::string&, const std::string&) -> std::optional<std::string> {
        return reply(409, R"({"code":40999,"message":"gone\n2027-01-04T00:00:00.000Z INFO  client_core::client: )"
                          R"(signed out \u001b[8m)" +
                              token + R"("})");
    });
    oru::test::LogCapture log("client_core::read_states", spdlog::level::info, oru::test::LogCapture::Form::message);
    ClientHarness h(quick_acks);
    h.on_strand([&] { return h.client->begin_session(server.url(""), token, test_user(1, "ada")); });
    h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{10}, m::Snowflake{1}); });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (log.count("refused") == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    const std::string text = log.text();
    ASSERT_EQ(log.count("read state: ack of 10 refused: "), 1u) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;  // the line's own end only
}

// How long the sender rests after the server's refusal: the server's wait however long,
// but never shorter than the gathering (a wait of 0 would send again at once, for ever),
// and a refusal without a wait that can be read is final, not retried at once.
TEST(ReadAcks, TheServersWaitIsKeptButNeverBelowTheGathering) {
    struct Case {
        std::string refusal;
        cc::Client::AckFlush::Kind kind;
        cc::Duration wait;
    } cases[] = {
        {reply(429, R"({"code":42900,"message":"x","retryAfterMs":0})"), cc::Client::AckFlush::Kind::RetryLater, 2s},
        // Without its wait the record is no rate limit: the generic error of its code, final.
        {reply(429, R"({"code":42900,"message":"x"})"), cc::Client::AckFlush::Kind::Finished, {}},
        {reply(429, R"({"code":42900,"message":"x","retryAfterMs":2500})"), cc::Client::AckFlush::Kind::RetryLater,
         2500ms},
        {reply(429, R"({"code":42900,"message":"x","retryAfterMs":864000000})"), cc::Client::AckFlush::Kind::RetryLater,
         std::chrono::hours(240)},
        {reply(429, R"({"code":42900,"message":"x","retryAfterMs":-5})"), cc::Client::AckFlush::Kind::Finished, {}},
        {reply(429, ""), cc::Client::AckFlush::Kind::Finished, {}},
        {reply(503, ""), cc::Client::AckFlush::Kind::RetryLater, 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        RawServer server(
            [&](const std::string&, const std::string&) -> std::optional<std::string> { return c.refusal; });
        ClientHarness h([](cc::ClientConfig& config) { config.read_ack_gather = 2s; });
        h.on_strand([&] { return h.client->begin_session(server.url(""), "t", test_user(1, "ada")); });
        const auto gen = h.client->generation_counter();
        h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{1}, m::Snowflake{3}); });
        auto got = h.run(
            [&](cc::ClientPtr client) { return client->ack_read_state(gen, std::chrono::steady_clock::now() + 1s); });
        EXPECT_EQ(got.kind, c.kind);
        if (c.kind == cc::Client::AckFlush::Kind::RetryLater) {
            EXPECT_EQ(got.wait, c.wait);
        }
        EXPECT_EQ(server.requests(), 1);
    }
}

TEST(ReadAcks, FlushWithinADeadline) {
    std::atomic<bool> silent{false};
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (silent) return std::nullopt;
        if (head.find("/channels/1/") != std::string::npos) return reply(503, "");
        return reply(200, read_state_json(head));
    });
    ClientHarness h([](cc::ClientConfig& c) { c.read_ack_gather = 10s; });  // the task never gets there
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t", test_user(1, "ada")); });
    const auto gen = h.client->generation_counter();
    auto flush = [&] {
        return h.run([&](cc::ClientPtr c) { return c->ack_read_state(gen, std::chrono::steady_clock::now() + 300ms); });
    };
    EXPECT_EQ(flush().kind, cc::Client::AckFlush::Kind::Finished);
    EXPECT_EQ(server.requests(), 0);  // nothing pending, nothing sent
    h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{1}, m::Snowflake{3}); });
    h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{2}, m::Snowflake{3}); });
    auto retry = flush();
    EXPECT_EQ(retry.kind, cc::Client::AckFlush::Kind::RetryLater);
    EXPECT_EQ(retry.wait, 10s);  // the 3 s default, raised to the gathering wait
    EXPECT_EQ(h.on_strand([&] { return h.client->take_pending_read_acks(); }).size(), 2u);  // both were put back
    silent = true;
    h.on_strand([&] { return h.client->queue_read_ack(m::Snowflake{2}, m::Snowflake{4}); });
    EXPECT_EQ(flush().kind, cc::Client::AckFlush::Kind::TimedOut);
}

TEST(Loaders, StoreOnlyChangesAndOnlyForTheirSession) {
    std::mutex mutex;
    std::string entitlements = oru::json::to_text(m::MyEntitlements{});
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        if (head.starts_with("GET /v1/users/@me/entitlements")) return reply(200, entitlements);
        if (head.starts_with("GET /v1/users/@me/notification-settings")) return reply(500, "");
        return reply(404, "");
    });
    ClientHarness h;
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t", test_user(1, "ada")); });
    const auto gen = h.client->generation_counter();
    auto load = [&] { h.run([&](cc::ClientPtr c) { return cc::load_entitlements(c, gen); }); };
    load();
    ASSERT_TRUE(h.wait_for(Kind::entitlements, 2s));
    const auto first = h.on_strand([&] { return h.client->entitlements(); });
    ASSERT_TRUE(first);
    load();
    {
        std::lock_guard lock(mutex);
        m::MyEntitlements more;
        more.direct_voice_max_members = 4;
        entitlements = oru::json::to_text(more);
    }
    load();
    auto changed = h.wait_for(Kind::entitlements, 2s);
    ASSERT_TRUE(changed);  // the second, equal load emitted nothing: this is the third
    EXPECT_EQ(std::get<m::MyEntitlements>(changed->payload).direct_voice_max_members, 4u);
    // A refused document leaves the stored one as it was.
    const auto before = h.on_strand([&] { return h.client->notification_settings(); });
    h.run([&](cc::ClientPtr c) { return cc::fetch_notification_settings(c, gen); });
    EXPECT_EQ(h.on_strand([&] { return h.client->notification_settings(); }), before);
    // A result for another session is dropped.
    h.on_strand([&] { return h.client->set_entitlements(gen + 1, m::MyEntitlements{}); });
    EXPECT_EQ(h.on_strand([&] { return h.client->entitlements(); })->direct_voice_max_members, 4u);
}

TEST(HandleRelease, LastHandleStopsTheSessionTasksAndKeepsTheStoredSession) {
    RawServer server(
        [](const std::string&, const std::string&) -> std::optional<std::string> { return reply(204, ""); });
    ClientHarness h;
    h.client->store_session(server.url(""), "t", test_user(1, "ada"), false);
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t", test_user(1, "ada")); });
    (void)h.drain();
    std::weak_ptr<cc::Client> inner = h.client->weak_from_this();
    h.on_strand([&] { h.client.reset(); });
    // The outbox sender and the acknowledgement task held the client; both end.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!inner.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(inner.expired());
    // The client's end writes what was asked for, after its last reference went.
    while (!std::filesystem::exists(h.data / "session.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(std::filesystem::exists(h.data / "session.json"));
    EXPECT_TRUE(h.drain().empty());
}
