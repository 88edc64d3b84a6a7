// Refused replies turned into the service's errors.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "oru/client_core/credentials.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/json/error.hpp"
#include "client_support.hpp"
#include "http_loop.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;

TEST(ApiErrorFromReply, RecordOrStatusFallback) {
    auto unknown = [](std::uint32_t code, std::string text) {
        return m::ClientError::from_api(m::ApiError(m::ApiError::Unknown{code, std::move(text)}));
    };
    struct Case {
        unsigned status;
        std::string body;
        m::ClientError want;
    } cases[] = {
        {404, R"({"code":40400,"message":"not found"})",
         m::ClientError::from_api(m::ApiError(m::ApiError::NotFound{}))},
        {404, " \r\n{\"code\":40400,\"message\":\"not found\"}\t\n",
         m::ClientError::from_api(m::ApiError(m::ApiError::NotFound{}))},
        {404, "<html><body>Not here</body></html>", unknown(40400, "Not Found")},
        {502, "", unknown(50200, "Bad Gateway")},
        {599, "", unknown(59900, "error")},
        {500, R"({"code":40400,"message":"not found"} and more)", unknown(50000, "Internal Server Error")},
        {503, R"({"message":"no code"})", unknown(50300, "Service Unavailable")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cc::api_error_from_reply(c.status, c.body), c.want)
            << c.status << " " << c.body << ": " << m::debug_string(cc::api_error_from_reply(c.status, c.body));
}

namespace {

using oru::test::header_value;
using oru::test::RawServer;
using oru::test::reply;

struct Loop : oru::test::HttpLoop {
    std::shared_ptr<cc::HttpClient> http = client();

    cc::RestHandle handle(std::string base, std::optional<std::string> token) {
        return {7, std::move(base), token, http};
    }
};

}  // namespace

TEST(RestRequest, AddressTokenAndBodyHeaders) {
    std::vector<std::string> heads;
    std::vector<std::string> bodies;
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        heads.push_back(head);
        bodies.push_back(body);
        return reply(200, R"({"x":1})");
    });
    Loop loop;
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> body;
        std::string authorization;
        std::string content_type;
    } cases[] = {
        {std::nullopt, std::nullopt, "<none>", "<none>"},
        {"s3cret", std::nullopt, "Bearer s3cret", "<none>"},
        {"s3cret", R"({"a":1})", "Bearer s3cret", "application/json"},
    };
    for (const auto& c : cases) {
        heads.clear();
        bodies.clear();
        // A base with a path of its own keeps it; the path follows it unchanged.
        auto got =
            loop.run(cc::rest_request(loop.handle(server.url("/api"), c.token), "PUT", "/v1/users/@me?x=%2F", c.body));
        ASSERT_TRUE(got) << m::client_error_text(got.error());
        EXPECT_EQ(*got, R"({"x":1})");
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_TRUE(heads[0].starts_with("PUT /api/v1/users/@me?x=%2F HTTP/1.1\r\n")) << heads[0];
        EXPECT_EQ(header_value(heads[0], "authorization"), c.authorization);
        EXPECT_EQ(header_value(heads[0], "content-type"), c.content_type);
        EXPECT_EQ(bodies[0], c.body.value_or(""));
    }
}

TEST(RestRequest, EmptyReplySatisfiesSendButNotARecord) {
    RawServer server(
        [](const std::string&, const std::string&) -> std::optional<std::string> { return reply(204, ""); });
    Loop loop;
    EXPECT_TRUE(loop.run(cc::rest_send(loop.handle(server.url(""), "t"), "DELETE", "/v1/x")));
    auto record = loop.run(cc::rest_get_json<m::ReadState>(loop.handle(server.url(""), "t"), "POST", "/v1/x"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), m::ClientErrorKind::Protocol);
}

TEST(RestRequest, PathThatCouldNameAnotherHostIsRefusedBeforeSending) {
    RawServer server(
        [](const std::string&, const std::string&) -> std::optional<std::string> { return reply(200, "{}"); });
    Loop loop;
    // "http://127.0.0.1:port" + "@elsewhere/..." would send the token to "elsewhere".
    auto got = loop.run(cc::rest_request(loop.handle(server.url(""), "t"), "GET", "@elsewhere.example/v1/users/@me"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), m::ClientErrorKind::Protocol);
    EXPECT_EQ(server.requests(), 0);
}

TEST(RestRequest, TransportErrorsCarryNeitherAddressNorToken) {
    std::uint16_t closed_port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    Loop loop;
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
    auto got = loop.run(cc::rest_request(loop.handle(base, "tok3n"), "GET", "/v1/search?q=private-words"));
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().kind(), m::ClientErrorKind::Network);
    const std::string text = m::client_error_text(got.error());
    for (const std::string& secret :
         std::vector<std::string>{std::to_string(closed_port), "127.0.0.1", "private-words", "tok3n", "/v1/"})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(cc::rest_handle_debug(loop.handle(base, "tok3n")).find("tok3n"), std::string::npos);
}

// What a server says goes into log lines: it must not start a line of its own, drive
// the terminal, or put the session's token into the log when the server echoes it.
TEST(ServerTextForLog, EscapesControlsAndHidesTheToken) {
    const std::string token = "tok-4f9a";
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"no such channel", "no such channel"},
        {"caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},  // text beyond ASCII stays as it is
        {"x\n2027-01-04T00:00:00Z INFO forged\r\tz", "x\\n2027-01-04T00:00:00Z INFO forged\\r\\tz"},
        {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\u009b31m", "\\u{9b}31m"},                        // the one-character CSI of C1
        {std::string{'a', '\x9b'} + "31mb", "a\\x9b31mb"},  // the same CSI as a bare byte, for an 8-bit terminal
        // Bytes that are not UTF-8: stray continuation, cut sequence, overlong, surrogate, past U+10FFFF.
        {"\x80|\xe2\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80",
         "\\x80|\\xe2\\x80|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80"},
        {"x\u2028y\u2029z", "x\\u{2028}y\\u{2029}z"},  // separators some viewers break the line at
        {"\u202Aa\u202Eb\u2066c\u2069", "\\u{202a}a\\u{202e}b\\u{2066}c\\u{2069}"},    // bidi controls
        {"\u2027\u202F\u2065\u206A\U0001F600", "\u2027\u202F\u2065\u206A\U0001F600"},  // their neighbours draw
        {"said \\n then\n", "said \\\\n then\\n"},  // a server's literal backslash-n is not a line break
        {"bad token tok-4f9a, tok-4f9atok-4f9a", "bad token <redacted>, <redacted><redacted>"},
        {"tok-4f9\n", "tok-4f9\\n"},  // a part of the token is no token
    };
    for (const auto& c : cases) EXPECT_EQ(cc::server_text_for_log(c.text, token), c.logged) << c.text;
    // Without a session's token only the escapes apply.
    EXPECT_EQ(cc::server_text_for_log("tok-4f9a\n"), "tok-4f9a\\n");
    // A debug form has doubled its strings' backslashes already: they stay as they are,
    // while the rest is made safe as in a raw text.
    EXPECT_EQ(cc::server_text_for_log(R"(Close { reason: "a\\n tok-4f9a" })"
                                      "\n\u202e",
                                      token, cc::LogTextForm::debug_form),
              R"(Close { reason: "a\\n <redacted>" }\n\u{202e})");
    // A reader's fault: the strings it quotes are escaped already and stay as they are;
    // the rest (a name between backticks, an error the server wrote) is escaped as a raw
    // text, a backslash as two.
    struct FaultCase {
        m::ClientError error;
        std::string logged;
    };
    const FaultCase faults[] = {
        {m::ClientError::protocol(
             oru::json::invalid_type(oru::json::describe_string("a\nb \"q\" \\ tok-4f9a \x1b \u202e"), "a grant")),
         R"(unexpected server response: invalid type: string "a\nb \"q\" \\ <redacted> \u{1b} \u{202e}", expected a grant)"},
        {m::ClientError::protocol("unknown variant `a\\n\n`, expected `b`"),
         R"(unexpected server response: unknown variant `a\\n\n`, expected `b`)"},
        // A backslash between two quoted strings, the second holding what opens one.
        {m::ClientError::protocol(oru::json::describe_string("x\\") + " `y\\` " +
                                  oru::json::describe_string("string \"z\\")),
         R"(unexpected server response: string "x\\" `y\\` string "string \"z\\")"},
        {m::ClientError::from_api(m::ApiError(m::ApiError::Unknown{50000, "said \\n"})), R"(said \\n (code 50000))"},
    };
    for (const auto& f : faults) EXPECT_EQ(cc::server_error_for_log(f.error, token), f.logged) << f.logged;
    // A token found in the mark itself does not make the redaction go on for ever.
    EXPECT_EQ(cc::server_text_for_log("redacted-redacted", std::string("redacted")), "<redacted>-<redacted>");
    // However long the server's text, the line stays short.
    const auto long_line = cc::server_text_for_log(std::string(100000, '\n'), token);
    EXPECT_LT(long_line.size(), 4096u);
    EXPECT_EQ(long_line.find('\n'), std::string::npos);
    // The cut falls inside a mark or a character: it moves back to before it.
    EXPECT_EQ(cc::server_text_for_log(std::string(508, 'a') + token + "tail", token),
              std::string(508, 'a') + "\u2026(522 bytes)");
    EXPECT_EQ(cc::server_text_for_log(std::string(511, 'a') + "\u00e9" + "tail"),
              std::string(511, 'a') + "\u2026(517 bytes)");
    EXPECT_EQ(cc::server_text_for_log(std::string(510, 'a') + "\U0001F600"),
              std::string(510, 'a') + "\u2026(514 bytes)");
    // A run of stray bytes starts no character: cut where it is, each byte escaped.
    const auto stray = cc::server_text_for_log(std::string(600, '\x80'));
    EXPECT_EQ(stray.substr(0, 8), "\\x80\\x80");
    EXPECT_TRUE(stray.ends_with("\u2026(600 bytes)")) << stray.substr(stray.size() - 40);
    EXPECT_EQ(stray.size(), 512u * 4 + std::string_view("\u2026(600 bytes)").size());
}

TEST(Endpoints, PathsAndQueries) {
    EXPECT_EQ(cc::messages_page_path(m::Snowflake{5}, std::nullopt, std::nullopt, 50),
              "/v1/channels/5/messages?limit=50");
    EXPECT_EQ(cc::messages_page_path(m::Snowflake{5}, m::Snowflake{9}, std::nullopt, 20),
              "/v1/channels/5/messages?before=9&limit=20");
    EXPECT_EQ(cc::messages_page_path(m::Snowflake{5}, std::nullopt, std::nullopt, std::nullopt),
              "/v1/channels/5/messages");
    const m::EmojiRef custom = m::CustomEmojiRef{m::Snowflake{12}, "blob cat"};
    EXPECT_EQ(cc::reactions_path(m::Snowflake{5}, m::Snowflake{7}, std::nullopt, "@me"),
              "/v1/channels/5/messages/7/reactions");
    EXPECT_EQ(cc::reactions_path(m::Snowflake{5}, m::Snowflake{7}, custom),
              "/v1/channels/5/messages/7/reactions/blob%20cat%3A12");
    EXPECT_EQ(cc::reactions_path(m::Snowflake{5}, m::Snowflake{7}, custom, "@me"),
              "/v1/channels/5/messages/7/reactions/blob%20cat%3A12/@me");
    EXPECT_EQ(cc::gif_query_string({}), "");
    EXPECT_EQ(cc::gif_query_string({"happy cat-1", std::nullopt, "a.b~", 10}),
              "?q=happy%20cat%2D1&cursor=a%2Eb%7E&limit=10");
}

TEST(Endpoints, AMessagePageIsReadNoLongerThanAnyPageIsAsked) {
    // A reply of far more messages than asked: those past the most a page is ever asked
    // for are passed over, not even read (the last one would fail the page).
    std::string page = "[";
    for (int i = 1; i <= 20'000; ++i)
        page += fmt::format(R"({{"id":"{}","channelId":"5","authorId":"3","content":""}},)", i);
    page += R"({"id":"-1"}])";
    RawServer server(
        [&](const std::string&, const std::string&) -> std::optional<std::string> { return reply(200, page); });
    Loop loop;
    const auto handle = loop.handle(server.url(""), "tok");
    for (const std::optional<std::uint32_t> limit :
         {std::optional<std::uint32_t>(100), std::optional<std::uint32_t>()}) {
        auto got = loop.run(cc::fetch_messages_page(handle, m::Snowflake{5}, std::nullopt, std::nullopt, limit));
        ASSERT_TRUE(got) << m::client_error_text(got.error());
        ASSERT_EQ(got->size(), cc::most_messages_page);
        EXPECT_EQ(got->front().id, m::Snowflake{1});
        EXPECT_EQ(got->back().id, m::Snowflake{cc::most_messages_page});
    }
}

TEST(Endpoints, RequestsTheyMake) {
    std::vector<std::pair<std::string, std::string>> seen;  // request line with headers, body
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        seen.emplace_back(head, body);
        if (head.starts_with("GET /v1/gifs/")) return reply(200, R"({"gifs":[]})");
        return reply(204, "");
    });
    Loop loop;
    auto line = [&](std::size_t i) { return seen.at(i).first.substr(0, seen.at(i).first.find(" HTTP")); };
    const auto handle = loop.handle(server.url(""), "tok");

    EXPECT_TRUE(loop.run(cc::search_gifs_rest(handle, "trending", {})));
    EXPECT_EQ(line(0), "GET /v1/gifs/trending");

    EXPECT_TRUE(loop.run(cc::decide_join_request(handle, m::Snowflake{1}, m::Snowflake{2}, false, std::nullopt)));
    EXPECT_EQ(line(1), "POST /v1/guilds/1/join-requests/2/reject");
    EXPECT_EQ(seen[1].second, "{}");
    EXPECT_TRUE(loop.run(cc::decide_join_request(handle, m::Snowflake{1}, m::Snowflake{2}, true, "ignored")));
    EXPECT_EQ(line(2), "POST /v1/guilds/1/join-requests/2/approve");
    EXPECT_EQ(header_value(seen[2].first, "content-type"), "<none>");

    // A 204 where a record is expected does not read.
    EXPECT_EQ(loop.run(cc::put_translation_consent(handle, std::nullopt)).error().kind(), m::ClientErrorKind::Protocol);
    EXPECT_EQ(line(3), "DELETE /v1/users/@me/translation-consent");

    // A peer-to-peer share: the body keys in order, "replace" only when true.
    m::P2pShareRequest share;
    share.audio = true;
    share.width = 1280;
    share.height = 720;
    EXPECT_EQ(loop.run(cc::set_p2p_share(handle, m::Snowflake{8}, share)).error().kind(), m::ClientErrorKind::Protocol);
    EXPECT_EQ(line(4), "PUT /v1/channels/8/voice/p2p");
    EXPECT_EQ(seen[4].second, R"({"audio":true,"width":1280,"height":720})");
    share = {};
    share.replace = true;
    share.connection_id = m::Snowflake{3};
    (void)loop.run(cc::set_p2p_share(handle, m::Snowflake{8}, share));
    EXPECT_EQ(seen[5].second, R"({"audio":false,"replace":true,"connectionId":"3"})");
    EXPECT_EQ(seen.size(), 6u);
}
