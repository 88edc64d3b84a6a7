// oru-cli driven through its standard input and output against a loopback server:
// sign in, send a message and see it acknowledged, and restore the session after a
// restart of the program.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "oru/codec/account/account.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"
#include "raw_server.hpp"

namespace m = oru::model;
using oru::test::RawServer;
using oru::test::reply;

namespace {

class CliProcess {
public:
    explicit CliProcess(const std::filesystem::path& data, const char* credentials = "memory") {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(ORU_CLI_PATH, ORU_CLI_PATH, "--data", data.c_str(), "--credentials", credentials, nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~CliProcess() {
        close_input();
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(from_);
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }

    // The next output line that contains `needle`, waiting at most 10 seconds;
    // empty when none comes. Lines passed over are kept in `seen`.
    std::string wait_for(const std::string& needle) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                seen.push_back(line);
                if (line.find(needle) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[4096];
            const auto n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::vector<std::string> seen;

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

std::string nonce_of(const std::string& body) {
    auto p = body.find("\"nonce\":\"");
    return p == std::string::npos ? std::string() : body.substr(p + 9, body.find('"', p + 9) - p - 9);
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
            if (head.find("Bearer the-token") == std::string::npos) return reply(401, R"({"code":40100,"message":"unauthorized"})");
            return reply(200, oru::json::to_text(ada));
        }
        if (head.starts_with("POST /v1/channels/5/messages")) {
            m::Message msg;
            msg.id = m::Snowflake{7001};
            msg.channel_id = m::Snowflake{5};
            msg.author_id = ada.id;
            msg.content = "hello";
            msg.nonce = nonce_of(body);
            return reply(200, oru::json::to_text(msg));
        }
        if (head.starts_with("POST /v1/auth/logout")) ++logouts;
        return reply(204, "");
    });
    char tmpl[] = "/tmp/oru-cli-XXXXXX";
    const std::filesystem::path data = ::mkdtemp(tmpl);
    const std::string url = server.url("");
    {
        CliProcess cli(data);
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":1)"), R"({"id":1,"ok":null})");
        cli.send(R"({"id":2,"command":"login","args":{"serverUrl":")" + url + R"(","username":"ada","password":"wrong"}})");
        EXPECT_NE(cli.wait_for(R"("id":2)").find(R"("error":{"code":40100)"), std::string::npos);
        cli.send(R"({"id":3,"command":"login","args":{"serverUrl":")" + url + R"(","username":"ada","password":"right"}})");
        const auto signed_in = cli.wait_for(R"("id":3)");
        EXPECT_NE(signed_in.find(R"("username":"ada")"), std::string::npos) << signed_in;
        EXPECT_NE(signed_in.find(R"("serverUrl":")" + url + "\""), std::string::npos) << signed_in;
        EXPECT_EQ(signed_in.find("the-token"), std::string::npos);
        cli.send(R"({"id":4,"command":"send_message","args":{"channelId":"5","content":"hello"}})");
        const auto queued = cli.wait_for(R"("id":4)");
        const auto nonce = nonce_of(queued.substr(queued.find("\"ok\"")));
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
        CliProcess cli(data);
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
        CliProcess cli(data, "system");
        cli.send(R"({"id":1,"command":"login","args":{"serverUrl":")" + url + R"(","username":"ada","password":"x"}})");
        EXPECT_NE(cli.wait_for(R"("id":1)").find(R"("ok":{"id":"42")"), std::string::npos);
    }
    {
        CliProcess cli(data, "system");
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        const auto restored = cli.wait_for(R"("id":1)");
        EXPECT_NE(restored.find(R"("username":"ada")"), std::string::npos) << restored;
        cli.send(R"({"id":2,"command":"logout","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":2)"), R"({"id":2,"ok":null})");
    }
    {
        CliProcess cli(data, "system");
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":1)"), R"({"id":1,"ok":null})");
    }
    EXPECT_FALSE(std::filesystem::exists(data / "session.json"));
    std::filesystem::remove_all(data);
}
