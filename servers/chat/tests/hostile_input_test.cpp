// What a hostile or unlucky client sends: text that is not UTF-8 or is cut inside a
// character, and bodies larger than a route takes.

#include "scenes.hpp"

#include <gtest/gtest.h>

namespace oru::chat::testing {
namespace {

const std::string grin = "\xF0\x9F\x98\x80";  // four bytes

// A reply quotes the start of the message it answers, cut at 100 characters: a cut at
// 100 bytes would fall inside the emoji here, and the channel must stay readable for
// everyone.
TEST(HostileInput, AReplyToTextCutInsideACharacterKeepsTheChannelReadable) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    auto hall = make_hall(http, alice);
    invite(http, hall, alice, bob);
    GatewayClient gw(server);
    identify(gw, bob.token);

    const std::string head(99, 'a');
    auto original = post_text(http, hall.channel, alice, head + grin + " tail");
    auto reply = http.request("POST", "/v1/channels/" + hall.channel + "/messages",
                              R"({"content":"answer","replyTo":")" + original + R"("})", bob.token);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(str(at(reply.json(), "reply"), "snippet"), head + grin + "…");

    auto page = http.request("GET", "/v1/channels/" + hall.channel + "/messages", {}, alice.token);
    ASSERT_EQ(page.status, 200u) << page.body;
    const auto listed = page.json();
    const auto& items = listed.as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(str(at(items[1], "reply"), "snippet"), head + grin + "…");

    // The dispatch of the reply reads as JSON (the fixture fails the test otherwise).
    bool seen = false;
    while (!seen) {
        auto f = gw.until_op("dispatch");
        ASSERT_TRUE(f);
        const auto& ev = at(at(*f, "d"), "event");
        seen = str(ev, "t") == "messageCreate" && str(at(ev, "d"), "content") == "answer";
    }
}

// Texts that come from headers and the query rather than from a JSON body.
TEST(HostileInput, HeaderAndQueryTextThatIsNotUtf8IsRefused) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto hall = make_hall(http, alice);
    const std::string upload = "/v1/channels/" + hall.channel + "/attachments";
    struct Case {
        const char* what;
        const char* method;
        std::string target;
        std::vector<Header> headers;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"file name", "POST", upload, {{"X-Filename", "photo%FF.png"}}, "X-Filename"},
        {"file name cut inside a character", "POST", upload, {{"X-Filename", "caf%C3"}}, "X-Filename"},
        {"encoded surrogate in the query",
         "POST",
         upload + "?placeholder=%ED%A0%80",
         {{"X-Filename", "a.png"}},
         "query"},
        {"voice waveform",
         "POST",
         upload + "?voiceDurationMs=5&voiceWaveform=%C0%AF",
         {{"X-Filename", "a.ogg"}},
         "query"},
        {"content type", "POST", upload, {{"X-Filename", "a.png"}, {"Content-Type", "image/\xFF"}}, "Content-Type"},
        {"path", "GET", "/v1/channels/" + hall.channel + "/messages/1/reactions/%F0%9F", {}, "path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r =
            http.request(c.method, c.target, std::string(c.method) == "GET" ? "" : "bytes", alice.token, c.headers);
        ASSERT_EQ(r.status, 400u) << r.body;
        EXPECT_EQ(str(at(r.json(), "errors").as_array().at(0), "field"), c.field);
    }
    // Nothing was kept: the channel and its uploads read as before.
    EXPECT_EQ(http.request("GET", "/v1/channels/" + hall.channel + "/messages", {}, alice.token).status, 200u);
}

// A long file name keeps its end (the extension) and loses whole characters only.
TEST(HostileInput, ALongFileNameIsShortenedOnACharacterBoundary) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto hall = make_hall(http, alice);
    std::string encoded;
    for (int i = 0; i < 130; ++i) encoded += "%C3%A9";  // "é", two bytes each
    auto r = http.request("POST", "/v1/channels/" + hall.channel + "/attachments", "bytes", alice.token,
                          {{"X-Filename", "x" + encoded + ".txt"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    auto name = str(r.json(), "filename");
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.substr(name.size() - 4), ".txt");
    EXPECT_EQ(name.substr(0, 2), "\xC3\xA9");
}

// A body without a length is held to the route's limit while it is read: the
// refusal comes before the body ends (here it never does).
TEST(HostileInput, AnEndlessBodyIsRefusedAtTheRoutesLimit) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    struct Case {
        const char* what;
        std::string head;
        std::size_t send;  // bytes of body sent, past the route's limit
    };
    const std::vector<Case> cases = {
        {"sign-in without a token", "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n",
         200 * 1024},
        {"avatar upload",
         "PUT /v1/users/@me/avatar HTTP/1.1\r\nHost: x\r\nContent-Type: image/png\r\nAuthorization: Bearer " +
             alice.token + "\r\n",
         9 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection conn(server);
        ASSERT_TRUE(conn.write(c.head + "Transfer-Encoding: chunked\r\n\r\n"));
        const std::string chunk(64 * 1024, 'a');
        char size_line[16];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
        for (std::size_t sent = 0; sent < c.send; sent += chunk.size())
            if (!conn.write(size_line + chunk + "\r\n")) break;  // refused and closed while sending
        auto reply = conn.read_until("\r\n\r\n", std::chrono::seconds(10));
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413") << reply.substr(0, 200);
    }
}

}  // namespace
}  // namespace oru::chat::testing
