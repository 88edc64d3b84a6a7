// The REST request and the attachment fetches against servers that misbehave on the
// wire: each ends within its time limit with its error, keeps no more than its byte
// bound of what the server sends, sends its request once, and leaves no connection
// open behind it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../../base/tests/net/hostile_server.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/http.hpp"
#include "oru/client_core/rest.hpp"
#include "client_support.hpp"
#include "http_loop.hpp"
#include "raw_server.hpp"
#include "oru/codec/account/user.hpp"

#include <filesystem>

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using oru::net::testing::Hostile;
using oru::net::testing::hostile_name;
using oru::net::testing::HostileServer;
using namespace std::chrono_literals;

namespace {

using HostileClock = std::chrono::steady_clock;
constexpr auto hostile_connect_limit = 500ms;
constexpr auto hostile_request_limit = 2s;
// What a loaded machine or a sanitizer adds to a limit before the answer is seen: on two
// processors beside another test's real-time threads a 2 s limit was seen answered
// 1.56 s late. The faults these tables catch are told by their texts and byte counts,
// or miss their limits by far more.
constexpr auto hostile_slack = 2500ms;

// The client's limits as these cases set them: a short connect, a request limit of
// the case's own.
std::shared_ptr<cc::HttpClient> hostile_rest_client(oru::test::HttpLoop& loop, HostileClock::duration request_limit) {
    loop.config.connect_timeout = hostile_connect_limit;
    loop.config.request_timeout = request_limit;
    return loop.client();
}

// How a request against a misbehaving server must end.
struct HostileOutcome {
    std::string text;                   // the error's display text; a prefix when it ends in "…"
    HostileClock::duration not_before;  // a time limit must not be cut short
    HostileClock::duration within;
};

bool hostile_text_matches(const std::string& got, const std::string& want) {
    if (want.ends_with("…")) return got.starts_with(want.substr(0, want.size() - std::string("…").size()));
    return got == want;
}

}  // namespace

// Every behaviour against the one request operation that REST calls go through: the
// connect limit for a handshake that never completes, the whole-request limit however
// the bytes trickle, the reply cap for a body that never ends, and a network error at
// once for what breaks.
TEST(HostileNetwork, RestRequestEndsWithinItsLimitsWithItsError) {
    const auto quick = HostileClock::duration(0);
    struct Case {
        Hostile how;
        bool tls;
        HostileOutcome expected;
        HostileClock::duration request_limit = hostile_request_limit;
    } cases[] = {
        {Hostile::BlackHole,
         false,
         {"request timed out", hostile_connect_limit, hostile_connect_limit + hostile_slack}},
        {Hostile::Silent, false, {"request timed out", hostile_request_limit, hostile_request_limit + hostile_slack}},
        {Hostile::HeadThenStall,
         false,
         {"request timed out", hostile_request_limit, hostile_request_limit + hostile_slack}},
        {Hostile::Trickle, false, {"request timed out", hostile_request_limit, hostile_request_limit + hostile_slack}},
        {Hostile::HugeLength, false, {"unexpected server response: reply too large", quick, hostile_slack}},
        // Reading the whole reply cap takes seconds under a sanitizer on two processors: the
        // request's time limit is set far out so that only the cap can end it.
        {Hostile::EndlessBody, false, {"unexpected server response: reply too large", quick, 30s}, 60s},
        {Hostile::EndlessChunkLine, false, {"network error: …", quick, hostile_slack}},
        {Hostile::CloseMidBody, false, {"network error: …", quick, hostile_slack}},
        {Hostile::TlsGarbage, true, {"network error: …", quick, hostile_slack}},
        {Hostile::TlsStall, true, {"request timed out", hostile_request_limit, hostile_request_limit + hostile_slack}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hostile_name(c.how));
        HostileServer server(c.how);
        oru::test::HttpLoop loop;
        cc::RestHandle handle{1, server.origin(c.tls ? "https" : "http"), "tok",
                              hostile_rest_client(loop, c.request_limit)};
        const auto start = HostileClock::now();
        auto got = loop.run(cc::rest_request(handle, "GET", "/v1/users/@me"));
        const auto took = HostileClock::now() - start;
        ASSERT_FALSE(got);
        const std::string text = m::client_error_text(got.error());
        EXPECT_TRUE(hostile_text_matches(text, c.expected.text)) << text;
        EXPECT_GE(took, c.expected.not_before - 50ms);
        EXPECT_LT(took, c.expected.within);
        // Sent once: a request that may have reached the server is never sent again.
        EXPECT_LE(server.requests(), 1);
        // No more taken in than the reply cap (and what the sockets hold) allows.
        EXPECT_LT(server.bytes_sent(), cc::HttpClient::default_reply_cap + (16u << 20));
        // The connection went with the answer.
        EXPECT_TRUE(server.all_ended(2s)) << server.connections() << " connection(s)";
    }
}

// An attachment saved to the downloads folder: a body that breaks, never ends or is
// announced past the limit fails at once with its error, and leaves no file behind
// (neither the named file nor the temporary one it is written to first).
TEST(HostileNetwork, DownloadThatFailsOnTheWireLeavesNoFile) {
    constexpr std::uint64_t limit = 1u << 20;
    const std::string too_large = "unexpected server response: attachment too large";
    struct Case {
        Hostile how;
        std::string text;
    } cases[] = {
        {Hostile::HugeLength, too_large},
        {Hostile::EndlessBody, too_large},
        {Hostile::EndlessChunkLine, "network error: …"},
        {Hostile::CloseMidBody, "network error: …"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hostile_name(c.how));
        HostileServer server(c.how);
        oru::test::ClientHarness h;
        const auto folder = h.data / "downloads";
        std::filesystem::create_directories(folder);
        h.on_strand([&] { return h.client->begin_session(server.origin(), "t", oru::test::test_user(1, "ada")); });
        const auto start = HostileClock::now();
        auto got = h.run([&](cc::ClientPtr client) {
            return client->download_attachment(server.origin() + "/v1/attachments/5/big.bin", folder, "big.bin", limit);
        });
        ASSERT_FALSE(got);
        const std::string text = m::client_error_text(got.error());
        EXPECT_TRUE(hostile_text_matches(text, c.text)) << text;
        EXPECT_LT(HostileClock::now() - start, hostile_slack);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        EXPECT_LT(server.bytes_sent(), limit + (16u << 20));
    }
}

// Replies whose shape, not their timing, is hostile: a header line that never ends is
// refused at the head's bound and not waited out; a reply nested far past the reader's
// depth is an unreadable reply (or, refused, the status's own error), not a deep
// recursion.
TEST(HostileNetwork, RestReplyShapesAreBoundedAndTakenAsTheyAre) {
    const std::string deep(200000, '[');
    struct Case {
        std::string name;
        std::string reply;
        std::string text;  // the error's display text (a prefix when it ends in "…"); none for success
    } cases[] = {
        {"endless header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'a'), "network error: …"},
        {"header lines without end",
         "HTTP/1.1 200 OK\r\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 20000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
                 return lines;
             }(),
         "network error: …"},
        {"deep reply", oru::test::reply(200, deep), "unexpected server response: …"},
        {"deep reply in a field", oru::test::reply(200, R"({"id":"1","username":"ada","x":)" + deep),
         "unexpected server response: …"},
        {"deep refusal", oru::test::reply(400, deep), "Bad Request (code 40000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> asked{0};
        oru::test::RawServer server([&](const std::string&, const std::string&) -> std::optional<std::string> {
            ++asked;
            return c.reply;  // the connection stays open after it
        });
        oru::test::HttpLoop loop;
        cc::RestHandle handle{1, server.url(""), "tok", hostile_rest_client(loop, hostile_request_limit)};
        const auto start = HostileClock::now();
        auto got = loop.run(cc::rest_get_json<m::User>(handle, "GET", "/v1/users/@me"));
        const auto took = HostileClock::now() - start;
        ASSERT_FALSE(got);
        const std::string text = m::client_error_text(got.error());
        EXPECT_TRUE(hostile_text_matches(text, c.text)) << text;
        // Told at once, not at the request's time limit.
        EXPECT_LT(took, hostile_request_limit - 500ms);
        EXPECT_EQ(asked, 1);
    }
}

// No compressed reply is asked for, and one sent all the same is taken as the bytes it
// is: nothing the server sends is expanded past what the reply's bound let in.
TEST(HostileNetwork, ACompressedReplyIsNotExpanded) {
    const std::string packed("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xed\xc1\x01\x0d\x00\x00\x00", 17);
    std::string head_seen;
    oru::test::RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        head_seen = head;
        return oru::test::reply(200, packed, "Content-Encoding: gzip\r\n");
    });
    oru::test::HttpLoop loop;
    cc::RestHandle handle{1, server.url(""), "tok", hostile_rest_client(loop, hostile_request_limit)};
    auto got = loop.run(cc::rest_request(handle, "GET", "/v1/users/@me"));
    ASSERT_TRUE(got) << m::client_error_text(got.error());
    EXPECT_EQ(*got, packed);
    std::string lower = head_seen;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("accept-encoding"), std::string::npos) << head_seen;
}
