// The endpoint operations that work on the client itself: the password reset kept
// for its code, the own reaction changed at once and taken back on refusal, and the
// profile image with its upload slot.

#include <gtest/gtest.h>

#include <atomic>

#include "client_support.hpp"
#include "oru/client_core/endpoints.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using oru::test::ClientHarness;
using oru::test::header_value;
using oru::test::RawServer;
using oru::test::reply;
using oru::test::test_user;
using namespace std::chrono_literals;

namespace {

// Served as the reply to profile image requests; its avatar "abc" is what the first upload test
// expects in the parsed user.
constexpr std::string_view user_json = R"({"id":"1","username":"ada","avatar":"abc"})";

// Collects what the server handler received so the test body can check it afterwards. The handler
// and the test body may run on different threads, so both sides go through the mutex.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> requests;  // head, body
    void add(const std::string& head, const std::string& body) {
        std::lock_guard lock(mutex);
        requests.emplace_back(head, body);
    }
    // Returns a copy made under the lock, so a later request cannot invalidate what the caller
    // holds. In `seen.all().back().first` the copy lives to the end of the full expression; a
    // reference kept beyond that would dangle.
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

// Cuts the head before the protocol version: "PUT /v1/users/@me/avatar HTTP/1.1" becomes "PUT
// /v1/users/@me/avatar". Without " HTTP" in it, find gives npos and the whole head comes back.
std::string request_line(const std::string& head) { return head.substr(0, head.find(" HTTP")); }

// Reads the store on the client's strand and copies the list out. A message the store does not
// hold gives an empty list, the same as one held without reactions, so this cannot tell the two
// apart.
std::vector<m::Reaction> reactions_of(ClientHarness& h, m::Snowflake message) {
    return h.on_strand([&] {
        return h.client->with_store([&](cc::Store& s) {
            auto it = s.reaction_details.find(message);
            return it == s.reaction_details.end() ? std::vector<m::Reaction>{} : it->second.first;
        });
    });
}

// Takes everything queued since the last drain and keeps the reaction lists in order. Events of
// other kinds are dropped, and a second call sees only what was announced after the first.
std::vector<std::vector<m::Reaction>> reaction_events(ClientHarness& h) {
    std::vector<std::vector<m::Reaction>> out;
    for (auto& e : h.drain())
        if (e.kind == cc::ClientEventKind::reactions) out.push_back(std::get<cc::ReactionsChange>(e.payload).reactions);
    return out;
}

}  // namespace

TEST(PasswordReset, KeptForItsCodeOnlyAfterSuccess) {
    // Declared before the server because the handler refers to it: locals are destroyed in reverse
    // order, so the server goes first.
    Seen seen;
    // Changed by the test between requests and read in the handler, hence atomic.
    std::atomic<int> status{200};
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        seen.add(head, body);
        if (status == 200) return reply(200, R"({"ticket":"tk1","expiresAt":5,"resendAfterMs":60000})");
        return reply(status, R"({"code":42900,"message":"slow down"})");
    });
    ClientHarness h;
    // A signed-in session does not lend its token to a request for another account.
    h.on_strand([&] { return h.client->begin_session(server.url(""), "session-token", test_user(1, "ada")); });
    // Spaces around the address, a trailing slash and a padded login are given on purpose: the
    // checks below expect the bare address and "name", both in the request and in the pending
    // reset.
    const auto typed = " " + server.url("/") + " ";
    auto started = h.run([&](cc::ClientPtr c) { return cc::post_password_reset_rest(c, typed, "  name "); });
    ASSERT_TRUE(started) << m::client_error_text(started.error());
    EXPECT_EQ(started->ticket, "tk1");
    auto requests = seen.all();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(request_line(requests[0].first), "POST /v1/auth/password-reset");
    EXPECT_EQ(requests[0].second, R"({"login":"name"})");
    EXPECT_EQ(header_value(requests[0].first, "authorization"), "<none>");
    auto pending = h.on_strand([&] { return h.client->pending_password_reset(); });
    // Stops the test here if nothing is pending, since the lines below dereference the optional.
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->server_url, server.url(""));
    EXPECT_EQ(pending->ticket, "tk1");
    EXPECT_EQ(pending->login, "name");
    EXPECT_EQ(pending->expires_at, 5u);
    EXPECT_EQ(pending->resend_after_ms, 60000u);

    // A refused request and an unusable address leave the pending reset as it was.
    status = 429;
    // Uses another login, so a pending reset overwritten by the refused request would show up as
    // "other" below.
    auto refused = h.run([&](cc::ClientPtr c) { return cc::post_password_reset_rest(c, server.url(""), "other"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), m::ClientErrorKind::Api);
    auto bad = h.run([](cc::ClientPtr c) { return cc::post_password_reset_rest(c, "ftp://x", "n"); });
    EXPECT_EQ(bad.error(), m::ClientError::invalid_server_url("unsupported scheme ftp"));
    // Two requests: the accepted one and the one answered with 429. The ftp address failed before
    // anything was sent.
    EXPECT_EQ(seen.all().size(), 2u);
    ASSERT_TRUE(h.on_strand([&] { return h.client->pending_password_reset(); }));
    EXPECT_EQ(h.on_strand([&] { return h.client->pending_password_reset(); })->login, "name");

    h.on_strand([&] { return h.client->clear_pending_password_reset(); });
    EXPECT_FALSE(h.on_strand([&] { return h.client->pending_password_reset(); }));
    h.on_strand([&] { return h.client->clear_pending_password_reset(); });  // nothing pending is no error
}

TEST(ReactRest, OwnReactionChangesAtOnceAndIsTakenBackWhenRefused) {
    Seen seen;
    std::atomic<int> status{204};
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        seen.add(head, body);
        if (status == 204) return reply(204, "");
        return reply(status, R"({"code":40300,"message":"no"})");
    });
    ClientHarness h;
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });
    const m::Snowflake channel{5}, stored{7}, unknown{8};
    const m::EmojiRef thumbs = m::UnicodeEmoji{"👍"};
    // A reaction by two others, with the last value false because the signed-in user is not among
    // them. It must survive every step of the test unchanged.
    const std::vector<m::Reaction> before{{m::UnicodeEmoji{"🎉"}, 2, false}};
    h.on_strand([&] {
        // Writes straight into the store, with the channel beside the list, so that the message is
        // known before the first request.
        return h.client->with_store([&](cc::Store& s) { s.reaction_details[stored] = {before, channel}; });
    });
    (void)h.drain();
    auto react = [&](m::Snowflake message, std::string emoji, bool add) {
        return h.run([=](cc::ClientPtr c) { return cc::react_rest(c, channel, message, emoji, add); });
    };

    // Accepted: one announcement of the change, and the change stays.
    ASSERT_TRUE(react(stored, "👍", true));
    // A new emoji goes behind the existing ones with count 1 and marked as the user's own.
    const std::vector<m::Reaction> added{before[0], {thumbs, 1, true}};
    EXPECT_EQ(reactions_of(h, stored), added);
    EXPECT_EQ(reaction_events(h), std::vector<std::vector<m::Reaction>>{added});
    // The emoji is percent-encoded byte by byte: 👍 is F0 9F 91 8D in UTF-8.
    EXPECT_EQ(request_line(seen.all().back().first), "PUT /v1/channels/5/messages/7/reactions/%F0%9F%91%8D/@me");
    EXPECT_EQ(header_value(seen.all().back().first, "content-type"), "<none>");

    // Refused: the change and its undo are both announced; the store is as before.
    status = 403;
    // Taking back the only 👍 brings its count from 1 to 0, which drops the entry, so the first
    // event equals `before`. The refusal then restores the entry, and the second event equals
    // `added`.
    auto refused = react(stored, "👍", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), m::ClientError::from_api(m::ApiError(m::ApiError::Forbidden{})));
    EXPECT_EQ(request_line(seen.all().back().first), "DELETE /v1/channels/5/messages/7/reactions/%F0%9F%91%8D/@me");
    EXPECT_EQ(reaction_events(h), (std::vector<std::vector<m::Reaction>>{before, added}));
    EXPECT_EQ(reactions_of(h, stored), added);

    // A message the store does not hold: the request still goes, nothing is announced.
    status = 204;
    // "blob:12" passes the emoji check although it is no Unicode emoji, and its colon becomes %3A
    // in the path.
    ASSERT_TRUE(react(unknown, "blob:12", true));
    EXPECT_EQ(request_line(seen.all().back().first), "PUT /v1/channels/5/messages/8/reactions/blob%3A12/@me");
    EXPECT_TRUE(reaction_events(h).empty());

    // A re-add that changes nothing announces nothing, and a refusal then undoes nothing.
    status = 500;
    // The user's 👍 is already set, so the local step changes nothing. An undo that ran regardless
    // would remove a reaction that was there before the call, leaving only 🎉.
    EXPECT_FALSE(react(stored, "👍", true));
    EXPECT_TRUE(reaction_events(h).empty());
    EXPECT_EQ(reactions_of(h, stored), added);
}

TEST(ReactRest, EmojiCheckComesFirstThenTheSession) {
    RawServer server(
        [](const std::string&, const std::string&) -> std::optional<std::string> { return reply(204, ""); });
    ClientHarness h;
    auto react = [&](std::string emoji) {
        return h.run([=](cc::ClientPtr c) { return cc::react_rest(c, m::Snowflake{1}, m::Snowflake{2}, emoji, true); });
    };
    // Signed out, a bad emoji is still the emoji's error.
    EXPECT_EQ(react("ab").error(), cc::field_error("emoji", "not a single emoji"));
    // A valid emoji gets past the first check, so the missing session is what stops it.
    EXPECT_EQ(react("👍").error(), m::ClientError::not_signed_in());
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });
    EXPECT_EQ(react("two words").error(), cc::field_error("emoji", "not a single emoji"));
    // The server would accept anything, so zero requests shows that all three calls ended inside
    // the client.
    EXPECT_EQ(server.requests(), 0);
}

TEST(ReactRest, NoUndoIntoALaterSession) {
    // Here the harness comes before the server, because the handler calls into it and must not
    // outlive it.
    ClientHarness h;
    const m::Snowflake message{7};
    // Equal to what the first session's own change produces from an empty list. Comparing the
    // store's contents alone could therefore not tell whose reaction it is, and an undo would
    // wrongly remove it.
    const std::vector<m::Reaction> later{{m::UnicodeEmoji{"👍"}, 1, true}};
    std::atomic<bool> replaced{false};
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        // While the request is out, another account signs in and holds the same
        // message with the reaction set.
        if (head.starts_with("PUT ") && !replaced.exchange(true)) {
            // Runs before the reply is returned, so the 403 reaches a client that already has the
            // second session. The exchange on the flag lets this happen only once.
            h.on_strand([&] { return h.client->begin_session("http://127.0.0.1:1", "tok2", test_user(2, "bo")); });
            h.on_strand([&] {
                return h.client->with_store([&](cc::Store& s) {
                    s.reaction_details[message] = {later, m::Snowflake{5}};
                });
            });
        }
        return reply(403, R"({"code":40300,"message":"no"})");
    });
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });
    h.on_strand([&] {
        // The message is held with no reactions, so adding one is a real change and gets
        // announced.
        return h.client->with_store([&](cc::Store& s) { s.reaction_details[message] = {{}, m::Snowflake{5}}; });
    });
    (void)h.drain();
    auto refused = h.run([&](cc::ClientPtr c) { return cc::react_rest(c, m::Snowflake{5}, message, "👍", true); });
    ASSERT_FALSE(refused);
    // Makes sure the session was really replaced during the request; otherwise the checks below
    // would prove nothing about a later session.
    ASSERT_TRUE(replaced);
    // Only the change was announced; the later session's summary is left alone.
    EXPECT_EQ(reaction_events(h).size(), 1u);
    EXPECT_EQ(reactions_of(h, message), later);
}

TEST(UploadProfileImage, PutWithTheImageDeleteWithout) {
    Seen seen;
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        seen.add(head, body);
        // Success status with a body that cannot be parsed, for the banner case further down.
        if (head.starts_with("PUT /v1/users/@me/banner")) return reply(200, "not json");
        return reply(200, user_json);
    });
    ClientHarness h;
    // The image decides between PUT and DELETE, the flag between the banner and the avatar path.
    auto upload = [&](std::optional<cc::ProfileImage> image, bool banner) {
        return h.run([=](cc::ClientPtr c) { return cc::upload_profile_image(c, image, banner); });
    };
    EXPECT_EQ(upload(cc::ProfileImage{"image/png", "PNG"}, false).error(), m::ClientError::not_signed_in());
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });

    // The length is given explicitly because the data contains a zero byte: built from the literal
    // alone, the string would end after "PNG" with 4 bytes instead of 6.
    auto put = upload(cc::ProfileImage{"image/png", std::string("\x89PNG\0\1", 6)}, false);
    ASSERT_TRUE(put) << m::client_error_text(put.error());
    EXPECT_EQ(put->avatar, "abc");
    auto r = seen.all().back();
    EXPECT_EQ(request_line(r.first), "PUT /v1/users/@me/avatar");
    EXPECT_EQ(header_value(r.first, "content-type"), "image/png");
    EXPECT_EQ(header_value(r.first, "content-length"), "6");
    EXPECT_EQ(header_value(r.first, "authorization"), "Bearer tok");
    EXPECT_EQ(r.second, std::string("\x89PNG\0\1", 6));

    // No image, or an empty one: a removal without a body.
    for (auto image :
         {std::optional<cc::ProfileImage>{}, std::optional<cc::ProfileImage>{cc::ProfileImage{"image/png", ""}}}) {
        ASSERT_TRUE(upload(image, false));
        r = seen.all().back();
        EXPECT_EQ(request_line(r.first), "DELETE /v1/users/@me/avatar");
        EXPECT_EQ(header_value(r.first, "content-type"), "<none>");
        EXPECT_EQ(r.second, "");
    }

    // A 2xx body that is not a user.
    EXPECT_EQ(upload(cc::ProfileImage{"image/png", "x"}, true).error().kind(), m::ClientErrorKind::Protocol);
    EXPECT_EQ(request_line(seen.all().back().first), "PUT /v1/users/@me/banner");

    // A type with a line break could add headers: refused before any request.
    const auto count = seen.all().size();
    auto injected = upload(cc::ProfileImage{"image/png\r\nX-Evil: 1", "x"}, false);
    ASSERT_FALSE(injected);
    // The kind is Api although no server answered, so the kind alone does not show where the
    // refusal came from; the unchanged request count does.
    EXPECT_EQ(injected.error().kind(), m::ClientErrorKind::Api);
    EXPECT_EQ(seen.all().size(), count);
}

TEST(UploadProfileImage, PutWaitsForAnUploadSlotRemovalDoesNot) {
    Seen seen;
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        seen.add(head, body);
        return reply(200, user_json);
    });
    ClientHarness h;
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });
    // All three slots taken by uploads that are still running.
    auto held = h.run([](cc::ClientPtr c) -> boost::asio::awaitable<std::vector<oru::base::SemaphorePermit>> {
        // The permits are returned to the test and kept in `held`; a slot stays taken for as long
        // as its permit exists.
        std::vector<oru::base::SemaphorePermit> permits;
        for (int i = 0; i < 3; ++i) {
            auto permit = co_await c->upload_permit();  // (named: g++ 12 and awaited temporaries)
            permits.push_back(std::move(permit));
        }
        co_return permits;
    });
    // Spawned with a future instead of `h.run`, which waits for the result: this upload cannot
    // finish until the test gives a slot back.
    auto put = boost::asio::co_spawn(h.client->executor(),
                                     cc::upload_profile_image(h.client, cc::ProfileImage{"image/png", "x"}, false),
                                     boost::asio::use_future);
    // Started after the upload and run to its end, so it also gives the waiting upload time to
    // send a request if it were not held back.
    auto removal = h.run([](cc::ClientPtr c) { return cc::upload_profile_image(c, std::nullopt, true); });
    ASSERT_TRUE(removal);
    // A zero wait only polls: timeout means the upload has not finished yet.
    EXPECT_EQ(put.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(seen.all().size(), 1u);
    EXPECT_EQ(request_line(seen.all()[0].first), "DELETE /v1/users/@me/banner");
    // One slot back: the upload goes.
    boost::asio::post(h.client->executor(), boost::asio::use_future([&held] { held.pop_back(); })).get();
    // Five seconds is only an upper limit; the wait ends as soon as the upload is done.
    ASSERT_EQ(put.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(put.get());
    // The remaining permits are released on the client's executor, like the first one, and `get`
    // waits for that before the locals are destroyed.
    boost::asio::post(h.client->executor(), boost::asio::use_future([&held] { held.clear(); })).get();
}

TEST(UploadProfileImage, SlowUploadIsATimeout) {
    // The handler gives no reply, so the request can only end through the client's own time limit.
    RawServer server([](const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; });
    // Shortens the limit for image uploads so the test need not wait out the configured default.
    ClientHarness h([](cc::ClientConfig& c) { c.image_upload_timeout = 200ms; });
    h.on_strand([&] { return h.client->begin_session(server.url(""), "tok", test_user(1, "ada")); });
    auto put = h.run([](cc::ClientPtr c) {
        return cc::upload_profile_image(c, cc::ProfileImage{"image/png", "x"}, false);
    });
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), m::ClientErrorKind::Timeout);
}
