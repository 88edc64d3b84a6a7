// The REST layer against the stand-in chat service in test mode, while the service
// misbehaves on purpose: rate limits, server errors, replies that come too late or not
// at all, connections cut, replies that do not read. A message still arrives exactly
// once, a read acknowledgement still lands, and an upload reports the failure.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <map>
#include <thread>

#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/base/atomic_file.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/json/document.hpp"

namespace gw = oru::client_core::gateway;
namespace cc = oru::client_core;
namespace m = oru::model;
namespace ct = oru::chat::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct World : oru::test::ServiceWithGuild {
    oru::test::ClientHarness h{adjust, hooks()};

    static void adjust(cc::ClientConfig& config) {
        config.request_timeout = 400ms;  // the delayed replies below come after it
        config.upload_timeout_base = 400ms;
        config.outbox_retry_base = 10ms;
        config.outbox_retry_max = 40ms;
        config.read_ack_gather = 20ms;
        config.read_ack_retry = 40ms;
    }
    static cc::ClientHooks hooks() {
        cc::ClientHooks hooks;
        hooks.start_gateway = gw::start_gateway;
        return hooks;
    }

    World() : ServiceWithGuild("faults") {
        h.sign_in(base(), alice.token, alice_user());
        EXPECT_TRUE(h.until([&] {
            return h.on_strand([&] { return h.client->connection_status(); }).state ==
                   m::GatewayConnectionState::connected;
        }));
    }

    void fault(const std::string& rule) {
        ASSERT_EQ(http.request("DELETE", "/__control/faults").status / 100, 2u);
        if (!rule.empty()) {
            ASSERT_EQ(http.request("POST", "/__control/faults", rule).status / 100, 2u) << rule;
        }
    }

    // The service's request log for one method and path: the statuses in order.
    std::vector<unsigned> statuses(const std::string& method, const std::string& path) {
        std::vector<unsigned> out;
        const auto log = http.request("GET", "/__control/requests").json();
        for (const auto& e : log.as_array())
            if (ct::str(e, "method") == method && ct::str(e, "path") == path) out.push_back(ct::num(e, "status"));
        return out;
    }

    template <class F>
    bool until(F condition, std::chrono::milliseconds bound = 10s) {
        return h.until(std::move(condition), bound);
    }
    template <class F>
    auto run(F f) {
        return h.run(std::move(f));
    }
};

std::string rule(const std::string& method, const std::string& path, const std::string& what) {
    return fmt::format(R"({{"method":"{}","pathPrefix":"{}","times":1,{}}})", method, path, what);
}

const std::string rate_limited = R"("status":429,"body":{"code":42900,"message":"slow down","retryAfterMs":60})";

}  // namespace

TEST(RestFaults, MessageSendRetriesAndArrivesExactlyOnce) {
    World w;
    const std::string path = "/v1/channels/" + w.channel + "/messages";
    struct Case {
        std::string what;
        std::size_t posts;  // requests the service sees
        std::size_t most_posts;
    } cases[] = {
        {rate_limited, 2, 2},
        {R"("status":500,"body":"")", 2, 2},
        {R"("status":502,"body":"<html>bad gateway</html>")", 2, 2},
        {R"("status":503,"body":"")", 2, 2},
        {R"("delayMs":900)", 2, 2},  // past the client's time limit; the service then posts it
        {R"("drop":true)", 2, 2},    // cut before the service sees it
        // The service posted it and the reply is lost: the HTTP client does not send it
        // again on its own; the outbox's retry may, unless the gateway's echo settles it
        // first (the service knows the nonce and keeps one message either way).
        {R"("drop":true,"after":true)", 1, 2},
        {R"("status":200,"body":"{not json","after":true)", 1, 1},  // posted; the gateway's echo settles it
    };
    int n = 0;
    for (const auto& c : cases) {
        w.fault(rule("POST", path, c.what));
        const auto before = w.statuses("POST", path).size();
        const std::string content = fmt::format("fault case {}", n++);
        cc::MessageDraft draft{.content = content};
        auto nonce =
            w.h.on_strand([&] { return w.h.client->queue_message(m::Snowflake{std::stoull(w.channel)}, draft); });
        ASSERT_TRUE(nonce);
        EXPECT_TRUE(w.until([&] { return w.h.acks.contains(*nonce); })) << c.what;
        // A delayed first request is logged when the service finishes it, after the second.
        (void)w.until([&] { return w.statuses("POST", path).size() - before >= c.posts; }, 2s);
        (void)w.until([] { return false; }, 100ms);  // room for a late extra send or event
        const auto posts = w.statuses("POST", path).size() - before;
        EXPECT_GE(posts, c.posts) << c.what;
        EXPECT_LE(posts, c.most_posts) << c.what;
        // The service holds the message once, and the front end heard of it once.
        const auto listed = w.http.request("GET", path + "?limit=100", "", w.alice.token).json();
        int copies = 0;
        for (const auto& msg : listed.as_array()) copies += ct::str(msg, "content") == content;
        EXPECT_EQ(copies, 1) << c.what;
        EXPECT_EQ(w.h.acks[*nonce], 1) << c.what;
    }
    EXPECT_TRUE(w.h.failed.empty());
    EXPECT_TRUE(w.h.on_strand(
        [&] { return w.h.client->with_outbox([](cc::Outbox& o) { return o.queue.empty() && o.failed.empty(); }); }));
}

namespace {

// A client without a gateway (no echo ever comes) whose sends the service accepts with
// a reply that does not read.
struct NoEcho : oru::test::ServiceWithGuild {
    oru::test::ClientHarness h;
    std::string path = "/v1/channels/" + channel + "/messages";

    explicit NoEcho(std::chrono::milliseconds echo_wait)
        : ServiceWithGuild("no echo"),
          h([echo_wait](cc::ClientConfig& config) { config.outbox_echo_wait = echo_wait; }) {
        h.sign_in(base(), alice.token, alice_user());
        const auto unreadable = rule("POST", path, R"("status":200,"body":"{not json","after":true)");
        EXPECT_EQ(http.request("POST", "/__control/faults", unreadable).status / 100, 2u);
    }
    std::string queue(const std::string& content) {
        auto nonce = h.on_strand([&] {
            return h.client->queue_message(m::Snowflake{std::stoull(channel)}, cc::MessageDraft{.content = content});
        });
        EXPECT_TRUE(nonce);
        return nonce.value_or("");
    }
    int copies(const std::string& content) {
        int n = 0;
        const auto listed = http.request("GET", path + "?limit=100", "", alice.token).json();
        for (const auto& msg : listed.as_array()) n += ct::str(msg, "content") == content;
        return n;
    }
};

}  // namespace

// An accepted message whose echo never comes is settled from the channel's history once
// the wait for the echo is over, and the channel's next message goes out.
TEST(RestFaults, AcceptedMessageWithoutEchoIsSettledAndTheChannelGoesOn) {
    NoEcho w(300ms);
    const auto first = w.queue("first");
    const auto second = w.queue("second");
    EXPECT_TRUE(w.h.until([&] { return w.h.acks.contains(first) && w.h.acks.contains(second); }, 10s));
    EXPECT_EQ(w.h.acks[first], 1);
    EXPECT_EQ(w.h.acks[second], 1);
    EXPECT_TRUE(w.h.failed.empty());
    EXPECT_EQ(w.copies("first"), 1);
    EXPECT_EQ(w.copies("second"), 1);
    EXPECT_TRUE(w.h.on_strand([&] { return w.h.client->with_outbox([](cc::Outbox& o) { return o.queue.empty(); }); }));
}

// After a fresh identify the echo cannot come any more: the history is asked at once.
TEST(RestFaults, FreshIdentifySettlesAnAcceptedMessageFromHistory) {
    NoEcho w(60s);
    const auto nonce = w.queue("lost echo");
    ASSERT_TRUE(w.h.until([&] {
        return w.h.on_strand([&] {
            return w.h.client->with_outbox([](cc::Outbox& o) { return !o.queue.empty() && o.queue.front().settle_by; });
        });
    }));
    const auto generation = w.h.client->generation_counter();
    boost::asio::post(w.h.client->executor(),
                      [&] { w.h.on_strand([&] { return w.h.client->gateway_connected(generation, false); }); });
    EXPECT_TRUE(w.h.until([&] { return w.h.acks.contains(nonce); }, 5s));
    EXPECT_TRUE(w.h.failed.empty());
}

// An accepted message whose echo never comes and whose channel's history cannot be read
// does not stay "sending" for ever: after a few failed looks it is reported failed, and
// sent again it is acknowledged without a second copy.
TEST(RestFaults, AcceptedMessageWhoseHistoryKeepsFailingIsReportedFailedAndCanBeSentAgain) {
    NoEcho w(100ms);
    const auto broken = fmt::format(R"({{"method":"GET","pathPrefix":"{}","status":503}})", w.path);
    ASSERT_EQ(w.http.request("POST", "/__control/faults", broken).status / 100, 2u);
    const auto nonce = w.queue("history down");
    ASSERT_TRUE(w.h.until([&] { return !w.h.failed.empty(); }, 10s));
    EXPECT_EQ(w.h.failed, std::vector<std::string>{nonce});
    EXPECT_FALSE(w.h.acks.contains(nonce));
    EXPECT_TRUE(w.h.on_strand([&] {
        return w.h.client->with_outbox(
            [&](cc::Outbox& o) { return o.queue.empty() && o.failed.size() == 1 && o.failed.front().nonce == nonce; });
    }));

    ASSERT_EQ(w.http.request("DELETE", "/__control/faults").status / 100, 2u);
    ASSERT_TRUE(w.h.on_strand([&] { return w.h.client->retry_outbox_message(nonce).has_value(); }));
    EXPECT_TRUE(w.h.until([&] { return w.h.acks.contains(nonce); }, 10s));
    EXPECT_EQ(w.copies("history down"), 1);
}

TEST(RestFaults, ReadAcknowledgementIsRetriedUntilItLands) {
    World w;
    auto posted =
        w.http.request("POST", "/v1/channels/" + w.channel + "/messages", R"({"content":"read me"})", w.alice.token);
    ASSERT_EQ(posted.status, 200u) << posted.body;
    const std::string message = ct::str(posted.json(), "id");
    const std::string path = "/v1/channels/" + w.channel + "/messages/" + message + "/ack";
    struct Case {
        std::string what;
        bool retried;
    } cases[] = {
        {rate_limited, true},
        {R"("status":500,"body":"")", true},
        {R"("status":502,"body":"")", true},
        {R"("status":503,"body":"")", true},
        {R"("delayMs":900)", true},
        {R"("drop":true)", true},
        // The service took it but the reply does not read: refused, not sent again.
        {R"("status":200,"body":"{not json","after":true)", false},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        w.fault(rule("POST", path, c.what));
        w.h.on_strand([&] {
            return w.h.client->queue_read_ack(m::Snowflake{std::stoull(w.channel)}, m::Snowflake{std::stoull(message)});
        });
        const std::size_t want = before + (c.retried ? 2 : 1);
        EXPECT_TRUE(w.until([&] {
            const auto s = w.statuses("POST", path);
            return s.size() >= want && s.back() == 200u;
        })) << c.what;
        EXPECT_FALSE(w.until([&] { return w.statuses("POST", path).size() > want; }, 300ms)) << c.what;
        before = w.statuses("POST", path).size();
    }
}

TEST(RestFaults, UploadReportsEachFailureWithoutRetryingAndThenSucceeds) {
    World w;
    const std::string path = "/v1/channels/" + w.channel + "/attachments";
    auto upload = [&](std::string name) {
        cc::UploadRequest r;
        r.channel_id = m::Snowflake{std::stoull(w.channel)};
        r.file_name = std::move(name);
        r.content_type = "text/plain";
        r.data = std::string(20000, 'u');  // under 64 KiB: the time limit stays at its base
        return w.run([&](cc::ClientPtr c) { return c->attachment_upload(r); });
    };
    struct Case {
        std::string what;
        std::function<bool(const m::ClientError&)> expected;
    } cases[] = {
        {rate_limited, [](const m::ClientError& e) { return e.api() && e.api()->is<m::ApiError::RateLimited>(); }},
        {R"("status":500,"body":"")", [](const m::ClientError& e) { return e.api() && e.api()->code() == 50000; }},
        {R"("status":502,"body":"")", [](const m::ClientError& e) { return e.api() && e.api()->code() == 50200; }},
        {R"("status":503,"body":"")", [](const m::ClientError& e) { return e.api() && e.api()->code() == 50300; }},
        {R"("delayMs":1500)", [](const m::ClientError& e) { return e == m::ClientError::timeout(); }},
        {R"("drop":true)", [](const m::ClientError& e) { return e.kind() == m::ClientErrorKind::Network; }},
        {R"("status":200,"body":"{not json","after":true)",
         [](const m::ClientError& e) { return e.kind() == m::ClientErrorKind::Protocol; }},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        w.fault(rule("POST", path, c.what));
        auto got = upload("notes.txt");
        ASSERT_FALSE(got) << c.what;
        EXPECT_TRUE(c.expected(got.error())) << c.what << ": " << m::client_error_text(got.error());
        EXPECT_FALSE(w.until([&] { return w.statuses("POST", path).size() > before + 1; }, 200ms)) << c.what;
        before = w.statuses("POST", path).size();
    }
    w.fault("");
    auto stored = upload("résumé final.txt");
    ASSERT_TRUE(stored) << m::client_error_text(stored.error());
    EXPECT_EQ(stored->filename, "résumé final.txt");
    EXPECT_EQ(stored->size_bytes, 20000u);
    // The attachment comes back down through the address the service gave.
    const auto folder = w.h.data / "downloads";
    std::filesystem::create_directories(folder);
    auto saved = w.run(
        [&](cc::ClientPtr c) { return c->download_attachment(stored->url.value_or(""), folder, stored->filename); });
    ASSERT_TRUE(saved) << m::client_error_text(saved.error());
    EXPECT_EQ(oru::base::read_file(*saved).value(), std::string(20000, 'u'));
}

TEST(ServiceEndpoints, ReactionsProfileImagesShareAndPasswordReset) {
    World w;
    const m::Snowflake channel{std::stoull(w.channel)};
    auto posted =
        w.http.request("POST", "/v1/channels/" + w.channel + "/messages", R"({"content":"react here"})", w.alice.token);
    ASSERT_EQ(posted.status, 200u) << posted.body;
    const std::string message_text = ct::str(posted.json(), "id");
    const m::Snowflake message{std::stoull(message_text)};
    const std::string reactions = "/v1/channels/" + w.channel + "/messages/" + message_text + "/reactions/";
    auto reactors = [&](const std::string& emoji_key) {
        return w.http.request("GET", reactions + emoji_key, "", w.alice.token).json().as_array().size();
    };
    auto react = [&](std::string emoji, bool add) {
        return w.run([&](cc::ClientPtr c) { return cc::react_rest(c, channel, message, emoji, add); });
    };

    ASSERT_TRUE(react("👍", true));
    EXPECT_EQ(reactors("%F0%9F%91%8D"), 1u);
    ASSERT_TRUE(react("👍", false));
    EXPECT_EQ(reactors("%F0%9F%91%8D"), 0u);
    // Refused by the service: nothing is stored there, and the error comes back.
    w.fault(rule("PUT", reactions, R"("status":500,"body":"")"));
    auto refused = react("🎉", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().api()->code(), 50000u);
    EXPECT_EQ(reactors("%F0%9F%8E%89"), 0u);
    w.fault("");

    // The avatar set from bytes, then removed.
    const std::string png("\x89PNG\r\n\x1a\n0000", 12);
    auto set = w.run([&](cc::ClientPtr c) {
        return cc::upload_profile_image(c, cc::ProfileImage{"image/png", png}, false);
    });
    ASSERT_TRUE(set) << m::client_error_text(set.error());
    ASSERT_TRUE(set->avatar);
    EXPECT_EQ(ct::str(w.http.request("GET", "/v1/users/@me", "", w.alice.token).json(), "avatar"), *set->avatar);
    // Refused by the service for its type: the service's error.
    auto wrong = w.run([&](cc::ClientPtr c) {
        return cc::upload_profile_image(c, cc::ProfileImage{"text/plain", "x"}, true);
    });
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), m::ClientErrorKind::Api);
    auto removed = w.run([](cc::ClientPtr c) { return cc::upload_profile_image(c, std::nullopt, false); });
    ASSERT_TRUE(removed) << m::client_error_text(removed.error());
    EXPECT_FALSE(removed->avatar);

    // A peer-to-peer share needs a voice connection in the channel (announced shares
    // are tested with two clients in voice); a text channel is refused.
    ASSERT_FALSE(w.voice_channel.empty());
    auto handle = w.h.on_strand([&] { return w.h.client->session_rest_handle(); }).value();
    m::P2pShareRequest share;
    share.audio = true;
    share.width = 1920;
    share.height = 1080;
    share.connection_id = m::Snowflake{77};
    auto outside = w.run(
        [&](cc::ClientPtr) { return cc::set_p2p_share(handle, m::Snowflake{std::stoull(w.voice_channel)}, share); });
    ASSERT_FALSE(outside);
    EXPECT_EQ(m::client_error_text(outside.error()), "not found");
    auto on_text = w.run([&](cc::ClientPtr) { return cc::set_p2p_share(handle, channel, share); });
    ASSERT_FALSE(on_text);
    EXPECT_EQ(on_text.error().kind(), m::ClientErrorKind::Api);

    // A password reset asked for while signed in is kept for its code.
    auto reset = w.run([&](cc::ClientPtr c) { return cc::post_password_reset_rest(c, w.base(), " alice "); });
    ASSERT_TRUE(reset) << m::client_error_text(reset.error());
    auto pending = w.h.on_strand([&] { return w.h.client->pending_password_reset(); });
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->ticket, reset->ticket);
    EXPECT_EQ(pending->login, "alice");
    EXPECT_EQ(pending->server_url, w.base());
}
