// End to end against the stand-in chat service: oru-cli signs up, confirms its e-mail
// address with the code of the service's test mailbox, creates a guild, sends a message
// and sees it acknowledged, finds it in the channel's messages, exits, restores the
// session when started again, and signs out. Runs inside a private keyring session
// so that the token survives the restart.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

namespace {

// A child process with its standard input and output on pipes.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "write failed";
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    // Waits for the child to end on its own (at most 10 s).
    void wait_exit() {
        close_input();
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
            else {
                pollfd p{from_, POLLIN, 0};
                ::poll(&p, 1, 10);
                char sink[4096];
                if (p.revents & POLLIN) (void)::read(from_, sink, sizeof sink);
            }
        }
    }
    // The next line that contains `needle`, within 15 s; empty when none comes.
    std::string wait_for(const std::string& needle) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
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

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// The value of a string member `"key":"..."` after `from` in a JSON line.
std::string member(const std::string& line, const std::string& key, std::size_t from = 0) {
    const std::string marker = "\"" + key + "\":\"";
    const auto p = line.find(marker, from);
    if (p == std::string::npos) return {};
    const auto start = p + marker.size();
    return line.substr(start, line.find('"', start) - start);
}

// A plain HTTP GET on the loopback server; the reply body.
std::string http_get(const std::string& host, const std::string& port, const std::string& target) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::connect(socket, resolver.resolve(host, port));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

}  // namespace

TEST(ChatServerEndToEnd, SignUpSendRestartRestoreAndSignOut) {
    char tmpl[] = "/tmp/oru-e2e-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    Child server({ORU_CHAT_SERVER_PATH, "--listen", "127.0.0.1:0", "--data", (root / "server").string(), "--test-mode",
                  "--seed-demo"});
    const std::string listening = server.wait_for("listening on http://");
    ASSERT_FALSE(listening.empty()) << "the chat server did not start";
    const std::string url = listening.substr(listening.find("http://"));
    const std::string hostport = url.substr(7);
    const std::string host = hostport.substr(0, hostport.rfind(':'));
    const std::string port = hostport.substr(hostport.rfind(':') + 1);
    const std::vector<std::string> cli_args = {ORU_CLI_PATH, "--data", (root / "client").string(), "--credentials", "system"};

    {
        Child cli(cli_args);
        cli.send(R"({"id":1,"command":"register","args":{"serverUrl":")" + url +
                 R"(","username":"ada","email":"ada@example.test","password":"correct horse","acceptTerms":true,"abroadTransferConsent":false}})");
        const auto registered = cli.wait_for(R"("id":1)");
        ASSERT_NE(registered.find(R"("email":"ada@example.test")"), std::string::npos) << registered;
        EXPECT_EQ(registered.find("ticket"), std::string::npos);

        const std::string mailbox = http_get(host, port, "/__control/mailbox?email=ada@example.test");
        const std::string code = member(mailbox, "code");
        ASSERT_FALSE(code.empty()) << mailbox;
        cli.send(R"({"id":2,"command":"verify_email","args":{"code":")" + code + R"("}})");
        const auto verified = cli.wait_for(R"("id":2)");
        ASSERT_NE(verified.find(R"("username":"ada")"), std::string::npos) << verified;

        cli.send(R"({"id":3,"command":"create_guild","args":{"name":"Lab"}})");
        const auto guild = cli.wait_for(R"("id":3)");
        const auto channels = guild.find(R"("channels":[)");
        ASSERT_NE(channels, std::string::npos) << guild;
        const std::string channel_id = member(guild, "id", channels);
        ASSERT_FALSE(channel_id.empty()) << guild;

        // A session that identified before the guild existed gets a ready without
        // it, which replaces the store's guilds; the guild's own dispatch follows.
        // So the store may lack it for a moment: ask until it has it, bounded.
        std::string snapshot;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int id = 100; snapshot.find(R"("name":"Lab")") == std::string::npos &&
                           std::chrono::steady_clock::now() < give_up;
             ++id) {
            cli.send(R"({"id":)" + std::to_string(id) + R"(,"command":"get_snapshot"})");
            snapshot = cli.wait_for(R"({"id":)" + std::to_string(id) + ",");
            if (snapshot.empty()) break;
        }
        EXPECT_NE(snapshot.find(R"("name":"Lab")"), std::string::npos) << snapshot;

        cli.send(R"({"id":5,"command":"list_messages","args":{"channelId":")" + channel_id + R"("}})");
        EXPECT_EQ(cli.wait_for(R"("id":5)"), R"({"id":5,"ok":[]})");
        cli.send(R"({"id":6,"command":"send_message","args":{"channelId":")" + channel_id + R"(","content":"hello, lab"}})");
        const auto queued = cli.wait_for(R"("id":6)");
        const std::string nonce = member(queued, "nonce");
        ASSERT_EQ(nonce.size(), 26u) << queued;
        const auto ack = cli.wait_for(R"("event":"messageAck")");
        EXPECT_NE(ack.find(nonce), std::string::npos) << ack;
        EXPECT_NE(ack.find("hello, lab"), std::string::npos) << ack;

        // The composer sends its draft as one object, a reply included.
        const std::string sent_id = member(ack, "id", ack.find(R"("message":)"));
        ASSERT_FALSE(sent_id.empty()) << ack;
        cli.send(R"({"id":8,"command":"send_draft","args":{"channelId":")" + channel_id +
                 R"(","draft":{"content":"from the composer","attachmentIds":[],"replyTo":")" + sent_id +
                 R"(","mentionReplied":false}}})");
        const auto drafted = cli.wait_for(R"("id":8)");
        const std::string draft_nonce = member(drafted, "nonce");
        ASSERT_EQ(draft_nonce.size(), 26u) << drafted;
        const auto draft_ack = cli.wait_for("from the composer");
        EXPECT_NE(draft_ack.find(draft_nonce), std::string::npos) << draft_ack;
        cli.send(R"({"id":9,"command":"send_draft","args":{"channelId":")" + channel_id + R"(","draft":"hi"}})");
        const auto not_object = cli.wait_for(R"("id":9)");
        EXPECT_NE(not_object.find("invalid args `draft` for command `send_draft`"), std::string::npos) << not_object;

        cli.send(R"({"id":7,"command":"list_messages","args":{"channelId":")" + channel_id + R"("}})");
        const auto listed = cli.wait_for(R"("id":7)");
        EXPECT_NE(listed.find("hello, lab"), std::string::npos) << listed;
        EXPECT_NE(listed.find("from the composer"), std::string::npos) << listed;

        // Friends and direct conversations with the seeded demo account.
        cli.send(R"({"id":10,"command":"add_friend","args":{"username":"demo"}})");
        const auto befriended = cli.wait_for(R"("id":10)");
        EXPECT_NE(befriended.find(R"("kind":"outgoing")"), std::string::npos) << befriended;
        const std::string demo_id = member(befriended, "id", befriended.find(R"("user":)"));
        ASSERT_FALSE(demo_id.empty()) << befriended;
        cli.send(R"({"id":11,"command":"add_friend","args":{"username":"nobody-here"}})");
        const auto unknown = cli.wait_for(R"("id":11)");
        EXPECT_NE(unknown.find(R"("error":{"code":40000)"), std::string::npos) << unknown;
        cli.send(R"({"id":12,"command":"open_dm","args":{"recipientIds":[")" + demo_id + R"("],"name":null}})");
        const auto dm = cli.wait_for(R"("id":12)");
        EXPECT_NE(dm.find(R"("username":"demo")"), std::string::npos) << dm;
        cli.send(R"({"id":13,"command":"remove_friend","args":{"userId":")" + demo_id + R"("}})");
        EXPECT_EQ(cli.wait_for(R"("id":13)"), R"({"id":13,"ok":null})");
        cli.wait_exit();
    }
    {
        // A restart restores the session from the stored file and the keyring.
        Child cli(cli_args);
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        const auto restored = cli.wait_for(R"("id":1)");
        EXPECT_NE(restored.find(R"("username":"ada")"), std::string::npos) << restored;
        EXPECT_NE(restored.find(R"("serverUrl":")" + url + "\""), std::string::npos) << restored;
        cli.send(R"({"id":2,"command":"logout","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":2)"), R"({"id":2,"ok":null})");
        cli.wait_exit();
    }
    {
        Child cli(cli_args);
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":1)"), R"({"id":1,"ok":null})");
        cli.wait_exit();
    }
    std::filesystem::remove_all(root);
}
