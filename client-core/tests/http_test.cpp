// The HTTP client against a loopback server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/client_core/http.hpp"
#include <fmt/format.h>

#include "http_loop.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace asio = boost::asio;
using oru::test::HttpLoop;
using oru::test::RawServer;
using oru::test::reply;

namespace {

std::string header_of(const std::string& head, std::string_view name) {
    std::string lower = head;
    // Lowering goes byte by byte and keeps the length, so an offset found in the copy is valid in
    // the head. The cast is needed because tolower is undefined for a negative char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = lower.find(std::string(name) + ":");
    if (p == std::string::npos) return "<none>";
    // Steps over the name and its colon. For "accept-language: de" found at p, that is p + 16, and
    // the blank after the colon is skipped next.
    auto start = p + name.size() + 1;
    while (head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

TEST(HttpClient, HeadersFollowTheConfiguration) {
    // Blanks around a locale are trimmed. One that is blank throughout, or has a line feed inside,
    // leaves the header out and the request still succeeds.
    struct Case {
        std::optional<std::string> locale;
        std::string language;
    } cases[] = {{std::nullopt, "<none>"}, {"  de ", "de"}, {"   ", "<none>"}, {"d\ne", "<none>"}};
    for (const auto& c : cases) {
        std::string seen_head;
        RawServer server([&](const std::string& head, const std::string&) {
            seen_head = head;
            return reply(200, "ok");
        });
        HttpLoop r;
        // The client is built from the configuration as it stands when client() is called, so the
        // locale must be set before that.
        r.config.locale = c.locale;
        auto client = r.client();
        auto res = r.run(client->send({.url = server.url("/v1/x?y=1")}));
        ASSERT_TRUE(res) << oru::model::client_error_text(res.error());
        EXPECT_EQ(res->body, "ok");
        EXPECT_TRUE(seen_head.starts_with("GET /v1/x?y=1 HTTP/1.1")) << seen_head;
        EXPECT_EQ(header_of(seen_head, "user-agent"), r.config.user_agent);
        EXPECT_EQ(header_of(seen_head, "accept-language"), c.language);
    }
}

TEST(HttpClient, BadUserAgentFailsTheBuild) {
    HttpLoop r;
    // The line break would end the User-Agent line and start a header of its own, so the value is
    // refused before any request exists.
    r.config.user_agent = "x\r\nInjected: 1";
    // HttpLoop::client() calls value() on the result and would throw here. The build is called
    // directly so that its error can be read.
    auto built = cc::HttpClient::build(r.config, r.io.get_executor());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), oru::model::ClientErrorKind::Network);
}

TEST(HttpClient, RedirectsReachTheCallerAndConnectionsAreReused) {
    RawServer server([&](const std::string&, const std::string&) -> std::optional<std::string> {
        // A client that followed the redirect would send a request for /elsewhere as well, and the
        // count below would go past 3.
        return reply(302, "", "Location: /elsewhere\r\n");
    });
    HttpLoop r;
    auto client = r.client();
    for (int i = 0; i < 3; ++i) {
        auto res = r.run(client->send({.url = server.url("/a")}));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 302u);
        EXPECT_EQ(res->header("location"), "/elsewhere");
    }
    EXPECT_EQ(server.requests(), 3);
    // The three requests run one after another, each in its own run of the loop, so the connection
    // has to outlast a run to be used again.
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, SilentServerTimesOut) {
    RawServer server(
        [&](const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; });
    HttpLoop r;
    auto client = r.client();
    // The limit is set on this one request. The configuration keeps its own.
    auto res = r.run(client->send({.url = server.url(), .timeout = std::chrono::milliseconds(200)}));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), oru::model::ClientError::timeout());
}

TEST(HttpClient, RefusedConnectionIsANetworkError) {
    std::string url;
    {
        // The server lives only in this block. Its address is copied out first, and once it is
        // destroyed nothing listens there any more.
        RawServer gone(
            [](const std::string&, const std::string&) -> std::optional<std::string> { return reply(200, ""); });
        url = gone.url();
    }
    HttpLoop r;
    auto res = r.run(r.client()->send({.url = url}));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), oru::model::ClientErrorKind::Network);
}

// The second argument of send is the cap on the body, and it is inclusive: 100000 bytes pass under
// a cap of 100000 and fail under 99999.
TEST(HttpClient, ReplyCapAndStreamedBodies) {
    const std::string big(100000, 'x');
    std::string uploaded;
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        if (head.starts_with("POST")) {
            uploaded = body;
            return reply(201, "stored");
        }
        // The whole body as one chunk, its size in hex (100000 is 186a0), then the empty chunk
        // that ends it. Such a reply announces no total length, so the cap has to hold without
        // one.
        if (head.find("/chunked") != std::string::npos)
            return std::optional<std::string>("HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                              fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n");
        return std::optional<std::string>(reply(200, big));
    });
    HttpLoop r;
    auto client = r.client();
    auto exact = r.run(client->send({.url = server.url()}, big.size()));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), big.size());
    for (const char* path : {"/", "/chunked"}) {
        auto over = r.run(client->send({.url = server.url(path)}, big.size() - 1));
        ASSERT_FALSE(over) << path;
        EXPECT_EQ(oru::model::client_error_text(over.error()), "unexpected server response: reply too large");
    }

    // A streamed reply stopped by its reader ends with the reader's error.
    std::size_t seen = 0;
    cc::ReplySink sink;
    // An error returned from here stops the transfer and becomes the result of send_streamed.
    sink.on_chunk = [&](std::string_view chunk) -> std::expected<void, oru::model::ClientError> {
        seen += chunk.size();
        return std::unexpected(oru::model::ClientError::cancelled());
    };
    auto cancelled = r.run(client->send_streamed({.url = server.url()}, sink));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), oru::model::ClientError::cancelled());
    // Shows that the reader was really called, so the error is its own and not one from before the
    // body.
    EXPECT_GT(seen, 0u);

    // A streamed request body arrives whole.
    int chunks = 0;
    cc::HttpRequest post{.method = "POST", .url = server.url("/up")};
    // The length is announced ahead of the body, so it has to equal what the source hands out:
    // three pieces of 70000 bytes, 210000 in all.
    post.body_length = 3 * 70000;
    // Called again for each next piece until it returns an empty string, which marks the end. The
    // pieces are filled with a, b and c in turn, so a lost, repeated or swapped piece shows in
    // what the server stored.
    post.body_source = [&]() -> std::expected<std::string, oru::model::ClientError> {
        if (chunks == 3) return std::string();
        return std::string(70000, static_cast<char>('a' + chunks++));
    };
    auto posted = r.run(client->send(std::move(post)));
    ASSERT_TRUE(posted) << oru::model::client_error_text(posted.error());
    EXPECT_EQ(posted->status, 201u);
    EXPECT_EQ(uploaded, std::string(70000, 'a') + std::string(70000, 'b') + std::string(70000, 'c'));
}

// A request that went out on a kept-alive connection and got no reply may have been
// carried out: it is reported, never sent a second time.
TEST(HttpClient, RequestThatReachedTheServerIsNotSentAgain) {
    std::atomic<int> posts{0};
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (!head.starts_with("POST")) return reply(200, "{}");
        // The guild is made, then the connection breaks before the reply.
        if (++posts == 1) return std::string(RawServer::hang_up);
        // A POST sent again would be answered with success here, so a retry would show twice: as a
        // reply where an error is expected and as a count of 2.
        return reply(200, "{}");
    });
    HttpLoop r;
    auto client = r.client();
    // Leaves an open connection behind for the POST to go out on. Without it the POST would open a
    // new one, which is a different case.
    ASSERT_TRUE(r.run(client->send({.url = server.url("/warm")})));
    auto made = r.run(client->send({.method = "POST", .url = server.url("/v1/guilds"), .body = R"({"name":"g"})"}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), oru::model::ClientErrorKind::Network);
    EXPECT_EQ(posts.load(), 1);
}

// A kept-alive connection the server closed while it was idle is not used: the next
// request goes out once, on a new connection, and succeeds.
TEST(HttpClient, IdleConnectionClosedByTheServerIsLeftOut) {
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        // With a reply behind the hang_up mark the server answers in full and then closes, so this
        // request succeeds and only the connection is lost.
        if (head.starts_with("GET /close")) return std::string(RawServer::hang_up) + reply(200, "closing");
        return reply(200, "{}");
    });
    HttpLoop r;
    auto client = r.client();
    ASSERT_TRUE(r.run(client->send({.url = server.url("/close")})));
    // The next request must not start before the server has closed, or it would find the
    // connection still open. The wait is bounded, and the assertion after it tells a close that
    // never came from a client fault.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.hang_ups() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    ASSERT_EQ(server.hang_ups(), 1);
    auto made = r.run(client->send({.method = "POST", .url = server.url("/v1/guilds"), .body = R"({"name":"g"})"}));
    ASSERT_TRUE(made) << oru::model::client_error_text(made.error());
    EXPECT_EQ(made->status, 200u);
    EXPECT_EQ(server.requests(), 2);
    // One connection for /close and one for the POST. With two requests in all, the POST was not
    // tried on the old connection first.
    EXPECT_EQ(server.connections(), 2);
}

// What a server sends past the reply's announced end is no reply to the next request:
// the connection it came on is not used again, and each later request gets its own
// answer, however the server continues.
TEST(HttpClient, BytesPastAReplysEndDoNotAnswerTheNextRequest) {
    struct Case {
        std::string name;
        std::string method;
        std::string first;  // the whole of the first reply, with what follows it
        unsigned status;
    } cases[] = {
        {"a second reply behind the first", "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"forged\":1}",
         200},
        {"a stray newline", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}\n", 200},
        {"a body on a no-content reply", "DELETE", "HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\n{}", 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> n{0};
        RawServer server([&](const std::string&, const std::string&) -> std::optional<std::string> {
            // Each later reply carries the number of the request it answers, so a reply handed to
            // the wrong request is seen in its body. The doubled braces are fmt's way to write
            // plain ones.
            const int i = ++n;
            if (i == 1) return c.first;
            return reply(200, fmt::format(R"({{"real":{}}})", i));
        });
        HttpLoop r;
        auto client = r.client();
        // The first request succeeds in every case: the surplus bytes spoil the connection, not
        // the reply that came before them.
        auto first = r.run(client->send({.method = c.method, .url = server.url("/v1/a")}));
        ASSERT_TRUE(first) << oru::model::client_error_text(first.error());
        EXPECT_EQ(first->status, c.status);
        auto second = r.run(client->send({.method = "POST", .url = server.url("/v1/b"), .body = "{}"}));
        ASSERT_TRUE(second) << oru::model::client_error_text(second.error());
        // Had the leftover bytes been read as a reply, the first case would give the forged body
        // here.
        EXPECT_EQ(second->body, R"({"real":2})");
        // A third request catches replies that have slipped by one, where it would be given the
        // answer numbered 2.
        auto third = r.run(client->send({.url = server.url("/v1/c")}));
        ASSERT_TRUE(third) << oru::model::client_error_text(third.error());
        EXPECT_EQ(third->body, R"({"real":3})");
        EXPECT_EQ(server.requests(), 3);
    }
}
