// The client object: sessions, the outbox sender, read acknowledgements and the small
// operations, against a loopback server.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "../../base/tests/log_capture.hpp"
#include "client_support.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/json/document.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using oru::test::ClientHarness;
using oru::test::RawServer;
using oru::test::reply;
using oru::test::test_user;
using Kind = cc::ClientEventKind;

namespace {

// Cuts the nonce out of a request body by text search, without parsing the JSON:
// {"content":"x","nonce":"n7"} gives n7. A body without the member gives an empty string. The
// value ends at the next quote, so this suits nonces that hold no escaped quote.
std::string nonce_of(const std::string& body) {
    auto p = body.find("\"nonce\":\"");
    if (p == std::string::npos) return {};
    // The marker "nonce":" is 9 characters long, quotes and colon included, so the position now
    // stands on the first character of the value.
    p += 9;
    return body.substr(p, body.find('"', p) - p);
}

// Builds a message with the client's own codec, so the text can serve both as a server's reply to
// a send and, read back, as the gateway's echo of it. The content is "hi" whatever was sent; what
// ties the message to a queued send in these tests is the nonce.
std::string message_json(std::uint64_t id, std::uint64_t channel, std::uint64_t author, const std::string& nonce) {
    m::Message msg;
    msg.id = m::Snowflake{id};
    msg.channel_id = m::Snowflake{channel};
    msg.author_id = m::Snowflake{author};
    msg.content = "hi";
    msg.nonce = nonce;
    return oru::json::to_text(msg);
}

// Only `create` makes a client (it wires the handle that stops the session's tasks).
static_assert(!std::is_constructible_v<cc::Client, cc::ClientConfig, boost::asio::any_io_executor, cc::ClientHooks,
                                       std::shared_ptr<cc::HttpClient>, cc::Preferences>);

// A draft with text alone; the remaining members stay empty or false.
cc::MessageDraft draft(std::string text) { return cc::MessageDraft{std::move(text), {}, {}, false, false, {}, {}}; }

// Keeps the tests quick: a refused send is tried again after some tens of milliseconds, and a
// request to a server that does not answer is given up after 2 seconds. Tests that need further
// settings call this first and then change the rest.
void short_times(cc::ClientConfig& c) {
    c.request_timeout = std::chrono::seconds(2);
    c.outbox_retry_base = std::chrono::milliseconds(20);
    c.outbox_retry_max = std::chrono::milliseconds(40);
}

}  // namespace

// Walks one session from nothing to signed out and checks the exact events of the end. The server
// leaves sends unanswered, so the three queued messages are still unsettled when the sign-out
// starts and it has something to fail.
TEST(ClientSession, GenerationsInfoAndSignOutSequence) {
    RawServer server([](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.find("/messages") != std::string::npos) return std::nullopt;  // sends never answer
        return reply(204, "");
    });
    // Declared after the server, so it is destroyed before it: the client shuts down while the
    // server it talks to still exists. The other tests that use a server keep the same order.
    ClientHarness h(short_times);
    EXPECT_FALSE(h.on_strand([&] { return h.client->session_info(); }));
    auto info = h.on_strand([&] {
        return h.client->begin_session(server.url("").substr(0, server.url("").size()), "tok", test_user(1, "ada"));
    });
    // The first session gets number 1. That number is what is_current_session and the gateway
    // calls compare with to tell a report of the present session from a stale one.
    EXPECT_EQ(h.client->generation_counter(), 1u);
    EXPECT_EQ(h.on_strand([&] { return h.client->session_info(); }), info);
    EXPECT_TRUE(h.on_strand([&] { return h.client->is_current_session(1); }));
    ASSERT_TRUE(h.wait_for(Kind::connection));  // connecting

    std::vector<std::string> nonces;
    for (std::uint64_t channel : {5, 6, 7})
        nonces.push_back(
            h.on_strand([&] { return h.client->queue_message(m::Snowflake{channel}, draft("x")); }).value());
    // Throws away what signing in and queueing have raised, so that the events counted below are
    // those of the sign-out.
    h.drain();
    h.run([](cc::ClientPtr c) -> boost::asio::awaitable<int> {
        co_await c->sign_out(std::nullopt, true, true);
        co_return 0;
    });
    auto events = h.drain();
    // Three failed messages, one connection event and one snapshot. drain does not wait, so the
    // count also shows that the events were queued before sign_out finished. The order matters
    // too: the messages fail in the order they were queued, then the connection goes offline, and
    // the snapshot without a user comes last.
    ASSERT_EQ(events.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(events[i].kind, Kind::messageFailed);
        const auto& failed = std::get<cc::MessageFailed>(events[i].payload);
        EXPECT_EQ(failed.nonce, nonces[i]);
        EXPECT_EQ(failed.error, m::ClientError::signed_out());
    }
    EXPECT_EQ(events[3].kind, Kind::connection);
    EXPECT_EQ(std::get<m::ConnectionStatus>(events[3].payload).state, m::GatewayConnectionState::offline);
    EXPECT_EQ(events[4].kind, Kind::snapshot);
    EXPECT_FALSE(std::get<m::ClientSnapshot>(events[4].payload).me);
    EXPECT_FALSE(h.on_strand([&] { return h.client->is_current_session(1); }));
    EXPECT_FALSE(h.on_strand([&] { return h.client->session_info(); }));

    // Signing out again does nothing at all.
    h.run([](cc::ClientPtr c) -> boost::asio::awaitable<int> {
        co_await c->sign_out(std::nullopt, true, true);
        co_return 0;
    });
    EXPECT_TRUE(h.drain().empty());
    // Without a session the message is refused at once through the result; it is not queued to
    // wait for a later sign-in.
    EXPECT_EQ(h.on_strand([&] { return h.client->queue_message(m::Snowflake{5}, draft("x")); }).error(),
              m::ClientError::not_signed_in());
}

// Two sign-ins in a row without a sign-out between them. The second has to end the first on the
// server, take the next session number and leave its own token and user in the stores.
TEST(ClientSession, CompleteSignInReplacesTheSessionAndStoresIt) {
    std::atomic<int> logouts{0};
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.starts_with("POST /v1/auth/logout")) ++logouts;
        return reply(204, "");
    });
    ClientHarness h(short_times);
    const std::string url = server.url("");
    auto first = h.run([&](cc::ClientPtr c) { return c->complete_sign_in(url, "t1", test_user(1, "ada")); });
    EXPECT_EQ(first.user.username, "ada");
    auto second = h.run([&](cc::ClientPtr c) { return c->complete_sign_in(url, "t2", test_user(2, "bo")); });
    // Read straight after the second sign-in returned, so the logout request has reached the
    // server by then. The first sign-in had no session to end, hence one logout and not two.
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(h.client->generation_counter(), 2u);
    EXPECT_FALSE(h.on_strand([&] { return h.client->is_current_session(1); }));
    // Signing in may finish before its writes do. Without this wait the stores below could still
    // hold the first session, or nothing.
    h.flush_storage();
    EXPECT_EQ(h.credentials->get("Oru", "session").value(), "t2");
    auto stored = h.client->config().storage->load_session_file().value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user->username, "bo");
    EXPECT_EQ(second.server_url, url);
}

// A sign-in that comes while a sign-out waits for the server takes its turn after it:
// the sign-out never clears the new session, its store or its stored token.
TEST(ClientSession, SignInDuringASignOutIsKept) {
    // Lets the test decide when the first logout is answered: the server's handler waits on the
    // shared future until release is set.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> logouts{0};
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        // The count goes up on each logout, but the wait is for the first one; a later logout is
        // answered straight away. The 10 second bound turns a release that never comes into a test
        // failure instead of a server that hangs.
        if (head.starts_with("POST /v1/auth/logout") && ++logouts == 1) {
            if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
                ADD_FAILURE() << "never released";
        }
        return reply(204, "");
    });
    ClientHarness h(short_times);
    const std::string url = server.url("");
    (void)h.run([&](cc::ClientPtr c) { return c->complete_sign_in(url, "t1", test_user(1, "ada")); });
    // Spawned by hand and not through run, which would block this thread until the sign-out ends.
    // It can't end before the release further down, which this same thread has to give.
    auto signing_out = boost::asio::co_spawn(h.client->executor(), h.client->sign_out(std::nullopt, true, true),
                                             boost::asio::use_future);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logouts == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    // The loop above ends when the logout has arrived or the bound has passed; this tells the two
    // apart. From here on the sign-out is known to be waiting for the server, which is the moment
    // the sign-in has to fall into.
    ASSERT_EQ(logouts, 1);
    // Handed to the client's strand before the logout is answered, so both operations are under
    // way together and the client itself has to put them in order.
    auto signing_in = boost::asio::co_spawn(
        h.client->executor(), h.client->complete_sign_in(url, "t2", test_user(2, "bo")), boost::asio::use_future);
    release.set_value();
    // Both waits are bounded, so two operations that block each other show as a failed assertion
    // rather than as a test that stands still.
    ASSERT_EQ(signing_out.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(signing_in.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(signing_in.get().user.username, "bo");
    const auto info = h.on_strand([&] { return h.client->session_info(); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->user.username, "bo");
    // If the sign-out's last steps ran after the new session began, they would leave the state
    // offline even with the new user in place.
    EXPECT_NE(h.on_strand([&] { return h.client->connection_status(); }).state, m::GatewayConnectionState::offline);
    h.flush_storage();
    auto stored = h.client->config().storage->load_session_file().value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, "t2");
}

// A restore that checked the stored token while a sign-in completed does not replace it.
TEST(ClientSession, RestoreAfterAnotherSessionChangeDoesNothing) {
    RawServer server(
        [](const std::string&, const std::string&) -> std::optional<std::string> { return reply(204, ""); });
    ClientHarness h(short_times);
    const std::string url = server.url("");
    // Marks the state of things before the sign-in below. restore_session gets this mark back and
    // begins a session only if the client's count of session changes still agrees with it.
    const auto seen = h.client->session_changes();
    (void)h.run([&](cc::ClientPtr c) { return c->complete_sign_in(url, "t2", test_user(2, "bo")); });
    auto restored = h.run([&](cc::ClientPtr c) { return c->restore_session(url, "t1", test_user(1, "ada"), seen); });
    // An empty result means that the restore stood back. The mark was taken before "bo" signed in,
    // so it is out of date by now, and the session checked next is still that of "bo".
    EXPECT_FALSE(restored);
    EXPECT_EQ(h.on_strand([&] { return h.client->session_info(); })->user.username, "bo");
    // With nothing changed since, it begins.
    (void)h.run([](cc::ClientPtr c) -> boost::asio::awaitable<int> {
        co_await c->sign_out(std::nullopt, false, false);
        co_return 0;
    });
    // The capture `now` is evaluated when the lambda is made, after the sign-out above has
    // finished, so it counts that change as well and the restore is let through.
    restored = h.run([&, now = h.client->session_changes()](cc::ClientPtr c) {
        return c->restore_session(url, "t1", test_user(1, "ada"), now);
    });
    ASSERT_TRUE(restored);
    EXPECT_EQ(h.on_strand([&] { return h.client->session_info(); })->user.username, "ada");
}

// A session begun over another stops the old one's work: its unsent messages fail
// rather than go out under the new account.
TEST(ClientSession, BeginningOverASessionFailsItsUnsentMessages) {
    std::atomic<int> posts{0};
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.starts_with("POST /v1/channels/")) ++posts;
        // With no reply the first user's message can't be acknowledged before the second session
        // begins, so it is still in the outbox at that point.
        return std::nullopt;  // never answers
    });
    ClientHarness h(short_times);
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t1", test_user(1, "ada")); });
    const auto nonce = h.on_strand([&] { return h.client->queue_message(m::Snowflake{5}, draft("from ada")); }).value();
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t2", test_user(2, "bo")); });
    // wait_for passes over the connection events of both sessions. The nonce then shows that the
    // failure belongs to the message queued before the second session, and the error shows that it
    // failed because its session ended, not because a request timed out.
    auto failed = h.wait_for(Kind::messageFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<cc::MessageFailed>(failed->payload).nonce, nonce);
    EXPECT_EQ(std::get<cc::MessageFailed>(failed->payload).error, m::ClientError::signed_out());
    // The queue does not carry over: the new session starts with nothing left to send.
    EXPECT_TRUE(h.on_strand([&] { return h.client->with_outbox([](cc::Outbox& o) { return o.queue.empty(); }); }));
}

// Nothing of the previous user stays in the snapshot.
TEST(ClientSession, SignOutForgetsTheEntitlements) {
    RawServer server(
        [](const std::string&, const std::string&) -> std::optional<std::string> { return reply(204, ""); });
    ClientHarness h(short_times);
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t1", test_user(1, "ada")); });
    m::MyEntitlements plan;
    plan.tier_until = 1;
    // The session number goes along with the plan, as in the gateway's calls; the current one is
    // used here so that the plan is taken.
    h.on_strand([&] { return h.client->set_entitlements(h.client->generation_counter(), plan); });
    // Makes sure there is something to forget. Without it the checks after the sign-out would also
    // pass if the plan had never been stored.
    ASSERT_TRUE(h.on_strand([&] { return h.client->snapshot(); }).entitlements);
    (void)h.run([](cc::ClientPtr c) -> boost::asio::awaitable<int> {
        co_await c->sign_out(std::nullopt, false, false);
        co_return 0;
    });
    EXPECT_FALSE(h.on_strand([&] { return h.client->snapshot(); }).entitlements);
    EXPECT_FALSE(h.on_strand([&] { return h.client->entitlements(); }));
}

// The owner lets go of the client straight after signing in, before the runtime ran
// the session's own tasks (read acknowledgements, the outbox sender): when they first
// run they find the client gone and end, without reaching into freed memory
// (AddressSanitizer and valgrind report that use after free).
TEST(ClientSession, TasksOfAClientLetGoOfBeforeTheyRanEndQuietly) {
    // The harness can't be used here, since its thread runs the runtime from the start. With a
    // bare io_context the tasks that begin_session spawns stay queued until run_for below, and by
    // then the handle has gone with the inner block. No other thread runs the client, so this one
    // may call it directly.
    boost::asio::io_context io;
    char tmpl[] = "/tmp/oru-client-XXXXXX";
    const std::filesystem::path data = ::mkdtemp(tmpl);
    {
        auto config = cc::client_config_in("Oru", data, std::make_shared<cc::MemoryCredentialStore>());
        auto client = cc::Client::create(std::move(config), io.get_executor()).value();
        client->begin_session("http://127.0.0.1:9", "t1", test_user(1, "ada"));
    }
    // Everything left on the runtime ends: nothing keeps it busy for ever.
    io.run_for(std::chrono::seconds(30));
    // run_for returns early and leaves the context stopped once no work is left. If a task were
    // still waiting for something, it would return after 30 seconds with the context not stopped,
    // and this check would fail.
    EXPECT_TRUE(io.stopped());
    std::filesystem::remove_all(data);
}

// A credential store that can't be written must not keep the user from signing in: the sign-in
// gives its result as usual, and the trouble is told separately as an error event.
TEST(ClientSession, FailingCredentialStoreStillSignsIn) {
    RawServer server(
        [](const std::string&, const std::string&) -> std::optional<std::string> { return reply(204, ""); });
    ClientHarness h(short_times);
    // Set before the sign-in, so that storing the new token is what fails.
    h.credentials->fail_with("locked");
    auto info = h.run([&](cc::ClientPtr c) { return c->complete_sign_in(server.url(""), "t", test_user(1, "ada")); });
    EXPECT_EQ(info.user.id, m::Snowflake{1});
    auto error = h.wait_for(Kind::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(m::client_error_text(std::get<m::ClientError>(error->payload)), "storage: credential store: locked");
}

// Takes one message through a failure that passes and one through a refusal that stands. "flaky"
// gets a 500 and then a 200, which ends in an ack; "bad" gets a 400, which ends in a failure the
// user can discard.
TEST(ClientOutbox, AcknowledgedRetriedAndFailedSends) {
    std::atomic<int> posts{0};
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        if (!head.starts_with("POST /v1/channels/")) return reply(204, "");
        // Counts the sends of the whole test: 1 is the first try of "flaky", 2 its second try,
        // which is answered with message id 902, and 3 the first try of "bad".
        const int n = ++posts;
        if (body.find("\"content\":\"flaky\"") != std::string::npos && n == 1)
            return reply(500, R"({"code":50000,"message":"try later"})");
        if (body.find("\"content\":\"bad\"") != std::string::npos)
            return reply(400,
                         R"({"code":40000,"message":"invalid request","errors":[{"field":"content","message":"no"}]})");
        return reply(200, message_json(900 + n, 5, 1, nonce_of(body)));
    });
    ClientHarness h(short_times);
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });

    const auto flaky = h.on_strand([&] { return h.client->queue_message(m::Snowflake{5}, draft("flaky")); }).value();
    auto ack = h.wait_for(Kind::messageAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(std::get<cc::MessageAck>(ack->payload).nonce, flaky);
    // One refused try and one accepted. The server counts before it answers, so the number is
    // settled by the time the ack arrives.
    EXPECT_EQ(posts, 2);

    const auto bad = h.on_strand([&] { return h.client->queue_message(m::Snowflake{5}, draft("bad")); }).value();
    auto failed = h.wait_for(Kind::messageFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<cc::MessageFailed>(failed->payload).nonce, bad);
    EXPECT_EQ(std::get<cc::MessageFailed>(failed->payload).error.kind(), m::ClientErrorKind::Api);
    // A failed message stays in a list of its own, apart from the queue, until something is done
    // with it. Discarding it below works once, and the second attempt finds nothing.
    EXPECT_EQ(h.on_strand([&] { return h.client->with_outbox([](cc::Outbox& o) { return o.failed.size(); }); }), 1u);

    // A nonce that is not in the outbox gives an error of the API kind, made up like a server's
    // "not found" answer, so callers need no separate case for it.
    EXPECT_EQ(h.on_strand([&] { return h.client->retry_outbox_message("nope"); }).error().api()->code(), 40400u);
    ASSERT_TRUE(h.on_strand([&] { return h.client->discard_outbox_message(bad); }));
    EXPECT_FALSE(h.on_strand([&] { return h.client->discard_outbox_message(bad); }));
}

// The gateway may echo a message before the server's reply to the send gets through. The reply is
// held back here until the echo has been handled, twice over, and the message must still be
// acknowledged once.
TEST(ClientOutbox, EchoBeforeReplyGivesOneAck) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> posted;
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        if (!head.starts_with("POST /v1/channels/")) return reply(204, "");
        if (body.find("\"content\":\"hi\"") != std::string::npos) {
            // Tells the test that the request has arrived and is being held. A promise can be set
            // once, so a second send of the same message would throw here.
            posted.set_value();
            released.wait();
            return reply(200, message_json(901, 5, 1, nonce_of(body)));
        }
        return reply(200, message_json(902, 6, 1, nonce_of(body)));
    });
    ClientHarness h(short_times);
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });
    // Gives channel 5 a message cache. Without one, the check at the end that message 901 is not
    // cached could pass for want of a place to keep it.
    h.put_one_channel_guild();
    const auto nonce = h.on_strand([&] { return h.client->queue_message(m::Snowflake{5}, draft("hi")); }).value();
    posted.get_future().wait();
    // Made with the client's own nonce, as the gateway would send it; by that nonce
    // ack_own_message finds the waiting send.
    auto echo = oru::json::from_text<m::Message>(message_json(901, 5, 1, nonce)).value();
    h.on_strand([&] { return h.client->ack_own_message(echo); });
    // The second echo finds the message settled already and must not raise another ack.
    h.on_strand([&] { return h.client->ack_own_message(echo); });
    release.set_value();
    ASSERT_TRUE(h.wait_for(Kind::messageAck));
    // The late reply is dropped: no second ack and no store change.
    ASSERT_TRUE(h.on_strand([&] { return h.client->queue_message(m::Snowflake{6}, draft("later")); }));
    // The message to channel 6 serves as a marker. Had a further ack been raised for the first
    // message before this one, wait_for would return that ack and the nonce check would fail.
    auto next = h.wait_for(Kind::messageAck);
    ASSERT_TRUE(next);
    EXPECT_NE(std::get<cc::MessageAck>(next->payload).nonce, nonce);
    EXPECT_FALSE(h.on_strand([&] {
        return h.client->with_store(
            [](cc::Store& s) { return s.cached_message(m::Snowflake{5}, m::Snowflake{901}).has_value(); });
    }));
}

// A 200 means that the server has taken the message, even if the body can't be read. Sending it
// again could post it twice, so the client keeps it and waits for the echo. This test supplies the
// echo by hand.
TEST(ClientOutbox, AcceptedSendWithUnreadableReplyIsNotSentAgain) {
    std::atomic<int> posts{0};
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        if (!head.starts_with("POST /v1/channels/")) return reply(204, "");
        if (body.find("\"content\":\"hi\"") != std::string::npos) {
            ++posts;
            return reply(200, "<html>not a message</html>");
        }
        return reply(200, message_json(902, 6, 1, nonce_of(body)));
    });
    ClientHarness h(short_times);
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });
    const auto nonce = h.on_strand([&] { return h.client->queue_message(m::Snowflake{5}, draft("hi")); }).value();
    // A later send goes out on a later pass of the sender, after the first one is done.
    const auto later = h.on_strand([&] { return h.client->queue_message(m::Snowflake{6}, draft("later")); }).value();
    auto next = h.wait_for(Kind::messageAck);
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<cc::MessageAck>(next->payload).nonce, later);
    for (const auto& e : h.drain()) EXPECT_NE(e.kind, Kind::messageFailed);
    // Copies the numbers out as one tuple while on the strand, so they belong to the same moment.
    // The checks for an empty queue guard front(), which must not be called on an empty container.
    const auto state = h.on_strand([&] {
        return h.client->with_outbox([&](cc::Outbox& o) {
            return std::tuple(o.queue.size(), o.failed.size(), o.queue.empty() ? 0u : o.queue.front().attempts,
                              !o.queue.empty() && o.queue.front().in_flight);
        });
    });
    // One message is left in the queue, the unreadable one, since the later one has been
    // acknowledged. It has not moved to the failed list, its attempts still stand at 0 because the
    // reply did not count as a failed try, and it is marked in flight.
    EXPECT_EQ(state, std::tuple(std::size_t{1}, std::size_t{0}, 0u, true));

    // The gateway's echo of the same nonce settles it, once.
    auto echo = oru::json::from_text<m::Message>(message_json(901, 5, 1, nonce)).value();
    h.on_strand([&] { return h.client->ack_own_message(echo); });
    auto ack = h.wait_for(Kind::messageAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(std::get<cc::MessageAck>(ack->payload).nonce, nonce);
    EXPECT_EQ(h.on_strand([&] {
        return h.client->with_outbox([](cc::Outbox& o) { return o.queue.size() + o.failed.size(); });
    }),
              0u);
    EXPECT_EQ(posts, 1);
}

// An accepted send whose reply does not read and whose echo never comes is looked for
// in the channel's history; looks that fail leave it in flight twice, and the third
// reports it failed, with no look after that.
TEST(ClientOutbox, AcceptedSendIsReportedFailedOnTheThirdFailedLookup) {
    std::atomic<int> looks{0};
    // Two promises hold the test at one point: the server sets `third` when the third look arrives
    // and then waits for `release`, so the outbox can be examined between the second failure and
    // the third.
    std::promise<void> third, release;
    auto released = release.get_future().share();
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.starts_with("POST /v1/channels/5/messages")) return reply(200, "<html>not a message</html>");
        if (head.starts_with("GET /v1/channels/5/messages")) {
            if (++looks == 3) {
                third.set_value();
                released.wait();
            }
            return reply(503, R"({"code":50300,"message":"unavailable"})");
        }
        return reply(204, "");
    });
    ClientHarness h([](cc::ClientConfig& c) {
        short_times(c);
        // The wait for an echo before the history is searched. 50 milliseconds lets three looks
        // pass quickly; no echo is ever given in this test.
        c.outbox_echo_wait = std::chrono::milliseconds(50);
    });
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });
    const auto nonce = h.on_strand([&] { return h.client->queue_message(m::Snowflake{5}, draft("hi")); }).value();
    // The third look is asked for only once the second has failed.
    ASSERT_EQ(third.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto state = h.on_strand([&] {
        return h.client->with_outbox([&](cc::Outbox& o) {
            return std::tuple(o.queue.size(), o.failed.size(), !o.queue.empty() && o.queue.front().in_flight);
        });
    });
    // Two looks have failed and the third is still unanswered: the message remains queued and in
    // flight, and nothing has been reported to the user.
    EXPECT_EQ(state, std::tuple(std::size_t{1}, std::size_t{0}, true));
    for (const auto& e : h.drain()) EXPECT_NE(e.kind, Kind::messageFailed);
    release.set_value();
    auto failed = h.wait_for(Kind::messageFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<cc::MessageFailed>(failed->payload).nonce, nonce);
    // The reported error is of the Protocol kind, from the reply that did not read. The 503
    // answers of the looks do not take its place.
    EXPECT_EQ(std::get<cc::MessageFailed>(failed->payload).error.kind(), m::ClientErrorKind::Protocol);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several echo waits
    // The pause is six times the echo wait of 50 milliseconds, long enough for a fourth look to
    // show in the count if the client still made one.
    EXPECT_EQ(looks, 3);
}

// A send the server takes but answers with a reply that does not read, with refusals
// before and lookups after that carry the server's own text: each of the sender's lines
// holds that text on its one line, without the token, and the failure the user gets in
// the end, whether the lookups fail or the history does not hold the message, says
// "unexpected server response" once, before the reader's text.
TEST(ClientOutbox, ServerTextInTheSendersLinesAndTheFailureShown) {
    const std::string token = "sess-0d1e-secret";
    // In a raw literal the escapes stay as written, so they travel as JSON escapes and turn into a
    // line break, an escape character, a line separator and a right-to-left override when the
    // client reads the message. The token is added to show whether it gets into the log.
    const std::string refusal = R"({"code":50300,"message":"busy\nFORGED \u001b[2J \u2028\u202e )" + token + R"("})";
    // Valid JSON, but the id is no number, so it does not read as a message. The same difficult
    // text sits in the id, where the reader's error will quote it.
    const std::string unreadable = R"({"id":"busy\nFORGED \u001b[2J \u2028\u202e )" + token + R"("})";
    // Reads the same text here to learn what the reader says about it. The failure reported to the
    // user is compared with this error further down, so the test need not spell out the reader's
    // wording.
    const auto reader = oru::json::from_text<m::Message>(unreadable);
    ASSERT_FALSE(reader);
    for (const bool lookups_fail : {true, false}) {
        SCOPED_TRACE(lookups_fail ? "lookups fail" : "the history does not hold it");
        std::atomic<int> posts{0};
        RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
            // The first send is refused, which gives the retry line in the log. The second is
            // accepted with the unreadable reply, which starts the search of the history.
            if (head.starts_with("POST /v1/channels/5/messages"))
                return ++posts == 1 ? reply(503, refusal) : reply(200, unreadable);
            if (head.starts_with("GET /v1/channels/5/messages"))
                return lookups_fail ? reply(503, refusal) : reply(200, "[]");
            return reply(204, "");
        });
        // Set up before the harness and destroyed after it, so the capture is in place for the
        // client's whole life.
        oru::test::LogCapture log("client_core::client", spdlog::level::debug, oru::test::LogCapture::Form::message);
        ClientHarness h([](cc::ClientConfig& c) {
            short_times(c);
            c.outbox_echo_wait = std::chrono::milliseconds(20);
        });
        h.on_strand([&] { return h.client->begin_session(server.url(""), token, test_user(1, "ada")); });
        const auto nonce = h.on_strand([&] { return h.client->queue_message(m::Snowflake{5}, draft("hi")); }).value();
        auto failed = h.wait_for(Kind::messageFailed);
        ASSERT_TRUE(failed);
        const auto& reported = std::get<cc::MessageFailed>(failed->payload);
        EXPECT_EQ(reported.nonce, nonce);
        EXPECT_EQ(m::client_error_text(reported.error), "unexpected server response: " + reader.error().text());
        // One refused send and one accepted. Neither failed looks nor an empty history makes the
        // client send the message again.
        EXPECT_EQ(posts, 2);

        const std::string text = log.text();
        std::vector<std::string> lines;
        // Cuts the log at its line breaks: "a\nb\n" gives "a" and "b". A rest without a line break
        // at its end would be left out.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        std::vector<std::string_view> sender_lines = {
            "outbox: send failed (attempt 1), retrying: ",
            "outbox: message accepted but its reply did not read: unexpected server response: ",
        };
        // An empty history is an answer and not an error, so this line is expected in the pass
        // where the looks get a 503.
        if (lookups_fail) sender_lines.push_back("outbox: looking for an accepted message failed: ");
        for (const auto prefix : sender_lines) {
            SCOPED_TRACE(prefix);
            const auto line =
                std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
            ASSERT_NE(line, lines.end()) << text;
            EXPECT_NE(line->find("FORGED"), std::string::npos) << *line;  // the server's text is written, made safe
            EXPECT_NE(line->find("<redacted>"), std::string::npos) << *line;
        }
        // The server's text has a line break right before FORGED. Written as it came, it would
        // begin a line of its own that looks like an entry of the log.
        for (const auto& line : lines) EXPECT_FALSE(line.starts_with("FORGED")) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find("\u2028"), std::string::npos) << text;
        EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
    }
}

// Marking a channel read clears its unread count, tells the subscriber so and sends the server one
// acknowledgement up to the last message held in the store.
TEST(ClientReadStates, MarkReadSendsOneAcknowledgement) {
    std::promise<std::string> ack_path;
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.find("/ack") != std::string::npos) {
            // Keeps the request line up to " HTTP", which is the method and the path. The promise
            // can be set once, so a second acknowledgement would throw in the server's handler.
            ack_path.set_value(head.substr(0, head.find(" HTTP")));
            return reply(200, R"({"channelId":"200","lastReadMessageId":"150","lastMessageId":"150"})");
        }
        return reply(204, "");
    });
    ClientHarness h(short_times);
    EXPECT_EQ(h.on_strand([&] { return h.client->mark_read(m::Snowflake{200}); }).error(),
              m::ClientError::not_signed_in());
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });
    h.on_strand([&] {
        return h.client->with_store([](cc::Store& s) {
            m::ReadState st;
            st.channel_id = m::Snowflake{200};
            st.last_message_id = m::Snowflake{150};
            st.unread_count = 3;
            s.upsert_read_state(st);
            // Takes out the change made by this setup. If it were still announced, wait_for could
            // return the state with 3 unread first, and the check for 0 would fail.
            s.take_changed_read_states();
            return 0;
        });
    });
    ASSERT_TRUE(h.on_strand([&] { return h.client->mark_read(m::Snowflake{200}); }));
    auto cleared = h.wait_for(Kind::readState);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(std::get<m::ReadState>(cleared->payload).unread_count, 0u);
    auto path = ack_path.get_future();
    ASSERT_EQ(path.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The path names message 150, the last message of the read state put into the store; mark_read
    // was given just the channel.
    EXPECT_EQ(path.get(), "POST /v1/channels/200/messages/150/ack");
}

// The idle watcher reports from a thread of its own while the strand changes sessions:
// the client takes each report on its strand, in order, and tells the signed-in
// session's gateway of a change only (under ThreadSanitizer, a report taken on the
// watcher's thread races with the sign-ins).
TEST(ClientState, IdleReportedFromAnotherThreadReachesTheGatewayOncePerChange) {
    // Filled on the strand, as the client starts each session's gateway there.
    auto commands = std::make_shared<std::vector<oru::base::ChannelReceiver<cc::GatewayCommand>>>();
    cc::ClientHooks hooks;
    // Stands in for the real gateway: it keeps the receiving end of each session's command
    // channel, so the test can read later what the session was told, and returns a task that ends
    // at once.
    hooks.start_gateway = [commands](cc::ClientPtr client, std::uint64_t, std::string, std::string,
                                     oru::base::ChannelReceiver<cc::GatewayCommand> receiver) {
        commands->push_back(std::move(receiver));
        auto nothing = []() -> boost::asio::awaitable<void> { co_return; };
        return oru::base::spawn(client->executor(), nothing());
    };
    ClientHarness h(short_times, hooks);
    h.sign_in("http://127.0.0.1:9", "t", test_user(1, "ada"));
    constexpr int changes = 200;
    // Each round reports the same value twice, and the value changes from round to round: true,
    // true, false, false and so on. The client starts out not idle, so the first report is a
    // change too, and 200 rounds make 200 changes.
    std::thread watcher([&] {
        for (int i = 0; i < changes; ++i) {
            h.client->set_idle(i % 2 == 0);
            h.client->set_idle(i % 2 == 0);  // no change: nothing sent
        }
    });
    // Begins 20 more sessions while the reports come in, so a change may fall just where one
    // gateway's channel is replaced by the next.
    for (int i = 0; i < 20; ++i) h.sign_in("http://127.0.0.1:9", "t", test_user(1, "ada"));
    watcher.join();
    // The watcher has been joined, so its reports were handed to the strand before this function.
    // The strand runs them in that order, and so none is still on its way when the channels are
    // read.
    const auto told = h.on_strand([&] {
        std::vector<bool> idle;
        // The receivers are in the order of the sessions, so the commands read one channel after
        // another form one sequence in time. Other kinds of command are passed over.
        for (auto& receiver : *commands)
            while (auto command = receiver.try_receive())
                if (command->kind == cc::GatewayCommand::Kind::Idle) idle.push_back(command->idle);
        return idle;
    });
    // A change lost between two sessions would make the number smaller, and one told to both would
    // make it larger. The last round, 199, reports false, hence not idle at the end.
    ASSERT_EQ(told.size(), std::size_t{changes});
    for (std::size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i], i % 2 == 0) << i;
    EXPECT_FALSE(h.client->is_idle());
}

TEST(ClientState, ConnectionSettingsVerificationAndWebhooks) {
    ClientHarness h(short_times);
    h.on_strand([&] { return h.client->begin_session("http://127.0.0.1:9/", "tok", test_user(1, "ada")); });
    h.drain();
    h.on_strand([&] { return h.client->set_connection_state(1, m::GatewayConnectionState::connected, 40); });
    // The same state and ping as before raise no second event.
    h.on_strand([&] { return h.client->set_connection_state(1, m::GatewayConnectionState::connected, 40); });
    h.on_strand([&] {
        return h.client->set_connection_state(7, m::GatewayConnectionState::offline, std::nullopt);
    });  // another session's
    h.on_strand([&] { return h.client->gateway_connected(1, false); });
    h.on_strand(
        [&] { return h.client->set_connection_state(1, m::GatewayConnectionState::reconnecting, std::nullopt); });
    h.on_strand([&] { return h.client->record_gateway_latency(1, 99); });  // not connected: dropped
    std::vector<std::string> seen;
    for (auto& e : h.drain())
        if (e.kind == Kind::connection) seen.push_back(cc::client_event_data_json(e).value());
    // Six calls, three events: the first connected state with its ping, the connected state
    // without a ping from gateway_connected, and the reconnecting one. The repeated call, the one
    // for session 7 and the late latency leave no trace.
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"state":"connected","pingMs":40})",
                                              R"({"state":"connected","pingMs":null})",
                                              R"({"state":"reconnecting","pingMs":null})"}));

    m::NotificationSettings settings;
    h.on_strand([&] { return h.client->set_notification_settings(1, settings); });  // equal to the held ones
    h.on_strand([&] { return h.client->set_notification_settings(3, settings); });  // an old session's
    EXPECT_TRUE(h.drain().empty());

    // The session was begun with a slash at the end of the server's address, yet the joined
    // address has one slash there and not two.
    EXPECT_EQ(h.on_strand([&] { return h.client->webhook_url(m::Snowflake{12}, "abc"); }).value(),
              "http://127.0.0.1:9/v1/webhooks/12/abc");

    m::EmailVerification v;
    v.ticket = "T1";
    v.email = "a@b.c";
    auto shown = h.on_strand([&] { return h.client->record_pending_verification("https://a", v); });
    // The copy handed back for showing leaves out the ticket; it is to be had through
    // pending_verification_ticket.
    EXPECT_FALSE(shown.ticket);
    v.ticket.reset();
    h.on_strand([&] { return h.client->record_pending_verification("https://a", v); });
    // The second record came without a ticket for the same server, and the one from the first
    // record is still held.
    EXPECT_EQ(h.on_strand([&] { return h.client->pending_verification_ticket(); }).value().second, "T1");
    h.on_strand([&] { return h.client->record_pending_verification("https://a/", v); });
    auto expired = h.on_strand([&] { return h.client->pending_verification_ticket(); });
    // With no ticket to give, the caller gets a validation error on the field "ticket" that tells
    // the user to sign in again, rather than an empty ticket.
    ASSERT_FALSE(expired);
    EXPECT_EQ(m::debug_string(expired.error()),
              R"(Api(Validation { errors: [FieldError { field: "ticket", message: "expired: sign in again" }] }))");
}

TEST(ClientCreate, UnreadablePreferencesGiveDefaults) {
    // The harness runs this function before it creates the client, so the file is there when the
    // client loads its preferences.
    ClientHarness h([](cc::ClientConfig& c) {
        auto storage = std::static_pointer_cast<cc::FileStorage>(c.storage);
        // Opening a file for writing does not create its folder; without this the stream would
        // fail silently and the test would run with no preferences file at all.
        std::filesystem::create_directories(storage->data_folder());
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement. The value is a string, and it makes the whole file unreadable to the client.
        std::ofstream(storage->data_folder() / "preferences.json") << R"({"selfMute": "yes"})";
    });
    EXPECT_EQ(h.client->preferences(), cc::Preferences{});
    h.client->update_preferences([](cc::Preferences& p) { p.self_deaf = true; });
    auto snap = h.on_strand([&] { return h.client->snapshot(); });
    EXPECT_TRUE(snap.voice.self_mute);  // shown on while deafened
    EXPECT_TRUE(snap.voice.self_deaf);
}

// Covers what the gateway can tell a session: that a guild is gone, that the connection was closed
// for good, and that the token was refused. The last two both end the session but differ in what
// stays stored.
TEST(ClientSession, GatewayEndingTheSession) {
    RawServer server(
        [](const std::string&, const std::string&) -> std::optional<std::string> { return reply(204, ""); });
    ClientHarness h(short_times);
    const std::string url = server.url("");
    h.run([&](cc::ClientPtr c) { return c->complete_sign_in(url, "t", test_user(1, "ada")); });
    h.on_strand([&] {
        return h.client->with_store([](cc::Store& s) {
            m::GuildSnapshot g;
            g.guild.id = m::Snowflake{100};
            s.put_guild(g);
            return 0;
        });
    });
    h.drain();
    h.on_strand([&] { return h.client->forget_guild(7, m::Snowflake{100}); });  // another session's: nothing
    EXPECT_TRUE(h.drain().empty());
    h.on_strand([&] { return h.client->forget_guild(1, m::Snowflake{100}); });
    auto gone = h.drain();
    // Exactly one event, and its text has the form of the gateway's own guildDelete message.
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(cc::serialize_client_event(gone[0]).value(),
              R"({"type":"gateway","data":{"t":"guildDelete","d":{"guildId":"100"}}})");

    // A closed connection keeps the stored session; a refused token clears it.
    h.run([](cc::ClientPtr c) -> boost::asio::awaitable<int> {
        co_await c->on_gateway_session_ended(1, m::ClientError::gateway_closed(4000));
        co_return 0;
    });
    EXPECT_FALSE(h.on_strand([&] { return h.client->session_info(); }));
    auto last = h.drain();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().kind, Kind::error);
    h.flush_storage();
    // value() first makes sure that the file could be loaded; the optional inside then tells
    // whether a session is stored. It is, so a later start can still use the token.
    EXPECT_TRUE(h.client->config().storage->load_session_file().value());
    h.run([&](cc::ClientPtr c) { return c->complete_sign_in(url, "t", test_user(1, "ada")); });
    h.run([](cc::ClientPtr c) -> boost::asio::awaitable<int> {
        // The second sign-in made session 2, so the end is reported for that number.
        co_await c->on_gateway_session_ended(2, m::ClientError::from_api(m::ApiError(m::ApiError::Unauthorized{})));
        co_return 0;
    });
    h.flush_storage();
    EXPECT_FALSE(h.client->config().storage->load_session_file().value());
}
