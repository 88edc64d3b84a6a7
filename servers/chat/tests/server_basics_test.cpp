// The server process itself: start-up line, clean stop, persistence, error replies
// for malformed requests, and the test-mode controls.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>

namespace oru::chat::testing {
namespace {

TEST(ChatServer, StopsCleanlyOnSigtermAndKeepsDataAcrossRestart) {
    ServerProcess server;
    EXPECT_EQ(server.host(), "127.0.0.1");
    EXPECT_NE(server.port(), 0);
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    server.restart();
    // WIFEXITED is false for a process that a signal ended, so the server has to handle the signal
    // and leave by itself with status 0. The status read here is that of the process restart()
    // stopped.
    EXPECT_TRUE(WIFEXITED(server.exit_status()) && WEXITSTATUS(server.exit_status()) == 0);
    HttpClient again(server);
    auto me = again.request("GET", "/v1/users/@me", {}, alice.token);
    ASSERT_EQ(me.status, 200u) << me.body;
    EXPECT_EQ(str(me.json(), "username"), "alice");
    // The token above proves that the session was kept; logging in again proves the same for the
    // stored password.
    auto login = again.request("POST", "/v1/auth/login", R"({"username":"alice","password":"correct horse"})");
    EXPECT_EQ(login.status, 200u) << login.body;
}

TEST(ChatServer, RefusesNonLoopbackAddressWithoutPublic) {
    // The process gives up at start, which reaches the test as an exception from the constructor.
    // No server is left running.
    EXPECT_THROW(ServerProcess({"--listen", "0.0.0.0:0"}), std::runtime_error);
}

// One request and its expected refusal. The code is the number inside the JSON body, checked
// beside the HTTP status.
struct BadRequestCase {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    bool signed_in;
    unsigned status;
    std::uint64_t code;
};

TEST(ChatServer, AnswersBadRequestsWithErrorBodies) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    // Each code here is the status times 100. Ids that cannot exist, such as letters, zero or more
    // digits than 64 bits hold, give 404 like an unknown route. The 60000 brackets stay below the
    // size limit that the 200 KiB name exceeds, so they reach the JSON parser and must fail there
    // with 400, without exhausting the stack.
    const std::vector<BadRequestCase> cases = {
        {"unknown route", "GET", "/v1/nowhere", "", true, 404, 40400},
        {"segment that is no id", "GET", "/v1/channels/abc/messages", "", true, 404, 40400},
        {"zero id", "GET", "/v1/guilds/0", "", true, 404, 40400},
        {"id out of range", "GET", "/v1/guilds/99999999999999999999999", "", true, 404, 40400},
        {"wrong method", "DELETE", "/v1/auth/login", "", false, 405, 40500},
        {"no token", "GET", "/v1/users/@me", "", false, 401, 40100},
        {"malformed JSON", "POST", "/v1/guilds", "{\"name\":", true, 400, 40000},
        {"wrong type", "POST", "/v1/guilds", "{\"name\":5}", true, 400, 40000},
        {"oversized body", "POST", "/v1/guilds", "{\"name\":\"" + std::string(200 * 1024, 'a') + "\"}", true, 413,
         41300},
        {"deeply nested", "POST", "/v1/guilds", std::string(60000, '['), true, 400, 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http.request(c.method, c.target, c.body, c.signed_in ? alice.token : "");
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(num(r.json(), "code"), c.code);
    }
    // One extra character makes the token invalid, which is answered like a missing one.
    auto bad_token = http.request("GET", "/v1/users/@me", {}, alice.token + "x");
    EXPECT_EQ(bad_token.status, 401u);
    // Still serving after all of them.
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, alice.token).status, 200u);
}

TEST(ChatServer, KeepsConnectionsAlive) {
    ServerProcess server;
    HttpClient http(server);
    auto a = http.request("GET", "/v1/auth/availability?username=bob");
    ASSERT_EQ(a.status, 200u);
    // Checked between the two requests, because a client that quietly reconnected would also get a
    // second 200.
    ASSERT_TRUE(http.connected());
    auto b = http.request("GET", "/v1/auth/availability?username=carol");
    EXPECT_EQ(b.status, 200u);
    auto log = http.request("GET", "/__control/requests").json();
    // Two entries for the two availability requests: the control request that reads the log is not
    // in it.
    ASSERT_EQ(log.as_array().size(), 2u);
}

TEST(ChatServer, FaultRulesDelayFailAndDropMatchingRequests) {
    ServerProcess server;
    HttpClient http(server);
    // The path is matched by its beginning, so "/v1/auth/avail" catches the availability route.
    // The rule's status and body replace the real reply, and times limits it to one request.
    auto set = http.request("POST", "/__control/faults",
                            R"([{"method":"GET","pathPrefix":"/v1/auth/avail","status":429,
                                 "body":{"code":42900,"message":"slow down","retryAfterMs":1500},"times":1}])");
    ASSERT_EQ(set.status, 204u) << set.body;
    auto limited = http.request("GET", "/v1/auth/availability?username=x1");
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(num(limited.json(), "retryAfterMs"), 1500u);
    EXPECT_EQ(http.request("GET", "/v1/auth/availability?username=x1").status, 200u) << "the rule was used up";

    // This rule is sent as a single object, where the first was in a list; the endpoint takes
    // both. It has no times, so it is removed with DELETE before the last request.
    ASSERT_EQ(http.request("POST", "/__control/faults", R"({"pathPrefix":"/v1/auth/avail","drop":true})").status, 204u);
    auto dropped = http.request("GET", "/v1/auth/availability?username=x1");
    // The client reports status 0 when no reply came.
    EXPECT_EQ(dropped.status, 0u) << "the connection closes without a reply";
    ASSERT_EQ(http.request("DELETE", "/__control/faults").status, 204u);
    EXPECT_EQ(http.request("GET", "/v1/auth/availability?username=x1").status, 200u);
}

TEST(ChatServer, RequestLogHoldsNoSecrets) {
    ServerProcess server;
    HttpClient http(server);
    // The password is chosen here so that the log can be searched for its exact words.
    auto alice = sign_up(http, "alice", "very secret words");
    http.request("GET", "/v1/users/@me", {}, alice.token);
    auto log = http.request("GET", "/__control/requests");
    ASSERT_EQ(log.status, 200u);
    EXPECT_EQ(log.body.find(alice.token), std::string::npos);
    EXPECT_EQ(log.body.find("very secret words"), std::string::npos);
    EXPECT_EQ(log.body.find(alice.email), std::string::npos) << "queries are not logged";
    bool saw_me = false;
    auto entries = log.json();
    // Without this check an empty log would pass the searches above.
    for (const auto& e : entries.as_array())
        if (str(e, "path") == "/v1/users/@me" && num(e, "status") == 200) saw_me = true;
    EXPECT_TRUE(saw_me);
}

TEST(ChatServer, ControlEndpointsExistOnlyInTestMode) {
    // The second argument switches test mode off. The server below has it on, which shows that the
    // 404s come from the mode and not from a wrong path.
    ServerProcess plain({}, false);
    HttpClient http(plain);
    for (const char* path : {"/__control/requests", "/__control/mailbox?email=a%40b.c"})
        EXPECT_EQ(http.request("GET", path).status, 404u) << path;
    EXPECT_EQ(http.request("POST", "/__control/gateway/drop", "{}").status, 404u);
    ServerProcess testing;
    HttpClient control(testing);
    EXPECT_EQ(control.request("GET", "/__control/requests").status, 200u);
}

TEST(ChatServer, FaultRulesCanDelayAReply) {
    ServerProcess server;
    HttpClient http(server);
    ASSERT_EQ(
        http.request("POST", "/__control/faults", R"({"pathPrefix":"/v1/auth/availability","delayMs":300,"times":1})")
            .status,
        204u);
    // The clock starts before the request is sent, so the delay lies wholly inside the measured
    // time. Only a lower bound is checked, because a busy machine may take longer. The 200 shows
    // that a rule with just a delay lets the real reply through.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http.request("GET", "/v1/auth/availability?username=zed").status, 200u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace oru::chat::testing
