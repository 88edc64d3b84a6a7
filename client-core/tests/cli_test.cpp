// oru-cli driven through its standard input and output against a loopback server:
// sign in, send a message and see it acknowledged, and restore the session after a
// restart of the program.

#include <gtest/gtest.h>

#include <filesystem>

#include "oru/codec/account/account.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"
#include "client_support.hpp"
#include "raw_server.hpp"

namespace m = oru::model;
using oru::test::ChildProcess;
using oru::test::RawServer;
using oru::test::reply;
using oru::test::string_member;

namespace {

// oru-cli on a data folder with the given credential store.
std::vector<std::string> cli_args(const std::filesystem::path& data, const char* credentials = "memory") {
    return {ORU_CLI_PATH, "--data", data.string(), "--credentials", credentials};
}

}  // namespace

TEST(Cli, SignsInSendsAndRestoresAfterARestart) {
    m::User ada;
    ada.id = m::Snowflake{42};
    ada.username = "ada";
    std::atomic<int> logouts{0};
    RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        if (head.starts_with("POST /v1/auth/login")) {
            if (body.find("\"password\":\"right\"") == std::string::npos)
                return reply(401, R"({"code":40100,"message":"unauthorized"})");
            m::AuthResponse auth;
            auth.token.value = "the-token";
            auth.user = ada;
            return reply(200, oru::json::to_text(auth));
        }
        if (head.starts_with("GET /v1/users/@me")) {
            if (head.find("Bearer the-token") == std::string::npos)
                return reply(401, R"({"code":40100,"message":"unauthorized"})");
            return reply(200, oru::json::to_text(ada));
        }
        if (head.starts_with("POST /v1/channels/5/messages")) {
            m::Message msg;
            msg.id = m::Snowflake{7001};
            msg.channel_id = m::Snowflake{5};
            msg.author_id = ada.id;
            msg.content = "hello";
            msg.nonce = string_member(body, "nonce");
            return reply(200, oru::json::to_text(msg));
        }
        if (head.starts_with("POST /v1/auth/logout")) ++logouts;
        return reply(204, "");
    });
    char tmpl[] = "/tmp/oru-cli-XXXXXX";
    const std::filesystem::path data = ::mkdtemp(tmpl);
    const std::string url = server.url("");
    {
        ChildProcess cli(cli_args(data));
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":1)"), R"({"id":1,"ok":null})");
        cli.send(R"({"id":2,"command":"login","args":{"serverUrl":")" + url +
                 R"(","username":"ada","password":"wrong"}})");
        EXPECT_NE(cli.wait_for(R"("id":2)").find(R"("error":{"code":40100)"), std::string::npos);
        cli.send(R"({"id":3,"command":"login","args":{"serverUrl":")" + url +
                 R"(","username":"ada","password":"right"}})");
        const auto signed_in = cli.wait_for(R"("id":3)");
        EXPECT_NE(signed_in.find(R"("username":"ada")"), std::string::npos) << signed_in;
        EXPECT_NE(signed_in.find(R"("serverUrl":")" + url + "\""), std::string::npos) << signed_in;
        EXPECT_EQ(signed_in.find("the-token"), std::string::npos);
        cli.send(R"({"id":4,"command":"send_message","args":{"channelId":"5","content":"hello"}})");
        const auto queued = cli.wait_for(R"("id":4)");
        const auto nonce = string_member(queued, "nonce", queued.find("\"ok\""));
        ASSERT_EQ(nonce.size(), 26u) << queued;
        const auto ack = cli.wait_for(R"("event":"messageAck")");
        EXPECT_NE(ack.find(nonce), std::string::npos) << ack;
        cli.close_input();
        EXPECT_NE(cli.wait_for(R"("event":"snapshot")"), "");  // the shutdown's signed-out state
    }
    EXPECT_EQ(logouts, 0);  // an exit keeps the session
    {
        // The token lived in the in-memory credential store of the first process, so
        // a restart with memory credentials finds the file but no token.
        ChildProcess cli(cli_args(data));
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":1)"), R"({"id":1,"ok":null})");
        EXPECT_TRUE(std::filesystem::exists(data / "session.json"));
    }
    std::filesystem::remove_all(data);
}

// The same restart with the desktop's credential store: the second process finds the
// token there and restores the session. Runs inside a private keyring session
// (ctest's client_core_cli_keyring).
TEST(CliWithKeyring, RestoresTheSessionAfterARestart) {
    if (!std::getenv("ORU_TEST_KEYRING")) GTEST_SKIP() << "needs the private keyring session";
    m::User ada;
    ada.id = m::Snowflake{42};
    ada.username = "ada";
    RawServer server([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.starts_with("POST /v1/auth/login")) {
            m::AuthResponse auth;
            auth.token.value = "the-token";
            auth.user = ada;
            return reply(200, oru::json::to_text(auth));
        }
        if (head.starts_with("GET /v1/users/@me") && head.find("Bearer the-token") != std::string::npos)
            return reply(200, oru::json::to_text(ada));
        if (head.starts_with("GET /v1/users/@me")) return reply(401, R"({"code":40100,"message":"unauthorized"})");
        return reply(204, "");
    });
    char tmpl[] = "/tmp/oru-cli-XXXXXX";
    const std::filesystem::path data = ::mkdtemp(tmpl);
    const std::string url = server.url("");
    {
        ChildProcess cli(cli_args(data, "system"));
        cli.send(R"({"id":1,"command":"login","args":{"serverUrl":")" + url + R"(","username":"ada","password":"x"}})");
        EXPECT_NE(cli.wait_for(R"("id":1)").find(R"("ok":{"id":"42")"), std::string::npos);
    }
    {
        ChildProcess cli(cli_args(data, "system"));
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        const auto restored = cli.wait_for(R"("id":1)");
        EXPECT_NE(restored.find(R"("username":"ada")"), std::string::npos) << restored;
        cli.send(R"({"id":2,"command":"logout","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":2)"), R"({"id":2,"ok":null})");
    }
    {
        ChildProcess cli(cli_args(data, "system"));
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":1)"), R"({"id":1,"ok":null})");
    }
    EXPECT_FALSE(std::filesystem::exists(data / "session.json"));
    std::filesystem::remove_all(data);
}

// A program whose output ended is told apart by how it ended, so that a command left
// without a reply says whether the program died and of what.
TEST(ChildProcessEnd, TellsTheExitStatusOrTheSignalAndThatAProgramStillRuns) {
    struct Case {
        const char* script;
        std::string told;
    };
    const Case cases[] = {
        {"exit 3", "exited with status 3"},
        {"kill -KILL $$", "ended by signal 9 (" + std::string(::strsignal(SIGKILL)) + ")"},
        {"kill -PIPE $$", "ended by signal 13 (" + std::string(::strsignal(SIGPIPE)) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child({"/bin/sh", "-c", c.script}, ChildProcess::End::terminate);
        EXPECT_EQ(child.wait_for("never", std::chrono::seconds(10)), "");
        EXPECT_EQ(child.ended(std::chrono::seconds(10)), c.told);
        // Told once, kept: the program is not waited for again.
        EXPECT_EQ(child.ended(std::chrono::milliseconds(0)), c.told);
    }
    ChildProcess running({"/bin/sh", "-c", "read -r line"}, ChildProcess::End::terminate);
    EXPECT_EQ(running.ended(std::chrono::milliseconds(50)), "runs");
}
