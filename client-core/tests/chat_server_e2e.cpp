// End to end against the stand-in chat service: oru-cli signs up, confirms its e-mail
// address with the code of the service's test mailbox, creates a guild, sends a message
// and sees it acknowledged, finds it in the channel's messages, exits, restores the
// session when started again, and signs out. Runs inside a private keyring session
// so that the token survives the restart.

#include <gtest/gtest.h>

#include <filesystem>

#include "client_support.hpp"

using oru::test::ChildProcess;
using oru::test::http_get;
using oru::test::string_member;

// Three runs of the client share one server, one data folder and one credential store, and their
// order matters: the first ends without a logout and leaves a session, the second restores it and
// logs out, the third must find none. An ASSERT guards values that later steps build on, an EXPECT
// a result nothing else needs.
TEST(ChatServerEndToEnd, SignUpSendRestartRestoreAndSignOut) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/oru-e2e-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    // Port 0 lets the system pick a free port, so the real address is known only from the line the
    // server prints.
    ChildProcess server({ORU_CHAT_SERVER_PATH, "--listen", "127.0.0.1:0", "--data", (root / "server").string(),
                         "--test-mode", "--seed-demo"},
                        ChildProcess::End::terminate);
    const std::string listening = server.wait_for("listening on http://");
    ASSERT_FALSE(listening.empty()) << "the chat server did not start";
    const std::string url = listening.substr(listening.find("http://"));
    const std::string hostport = url.substr(7);
    const std::string host = hostport.substr(0, hostport.rfind(':'));
    const std::string port = hostport.substr(hostport.rfind(':') + 1);
    // With "system" the token outlives the process; the "memory" store would lose it at the first
    // exit and the second run could restore nothing.
    const std::vector<std::string> cli_args = {ORU_CLI_PATH, "--data", (root / "client").string(), "--credentials",
                                               "system"};

    {
        ChildProcess cli(cli_args);
        cli.send(
            R"({"id":1,"command":"register","args":{"serverUrl":")" + url +
            R"(","username":"ada","email":"ada@example.test","password":"correct horse","acceptTerms":true,"abroadTransferConsent":false}})");
        const auto registered = cli.wait_for(R"("id":1)");
        ASSERT_NE(registered.find(R"("email":"ada@example.test")"), std::string::npos) << registered;
        EXPECT_EQ(registered.find("ticket"), std::string::npos);

        // The code is fetched from the server directly, past the client, as a user would read it
        // in a mail program.
        const std::string mailbox = http_get(host, port, "/__control/mailbox?email=ada@example.test");
        const std::string code = string_member(mailbox, "code");
        ASSERT_FALSE(code.empty()) << mailbox;
        cli.send(R"({"id":2,"command":"verify_email","args":{"code":")" + code + R"("}})");
        const auto verified = cli.wait_for(R"("id":2)");
        ASSERT_NE(verified.find(R"("username":"ada")"), std::string::npos) << verified;

        cli.send(R"({"id":3,"command":"create_guild","args":{"name":"Lab"}})");
        const auto guild = cli.wait_for(R"("id":3)");
        const auto channels = guild.find(R"("channels":[)");
        ASSERT_NE(channels, std::string::npos) << guild;
        // The search starts at the channel list, so that it yields the first channel's id and not
        // the guild's own.
        const std::string channel_id = string_member(guild, "id", channels);
        ASSERT_FALSE(channel_id.empty()) << guild;

        // A session that identified before the guild existed gets a ready without
        // it, which replaces the store's guilds; the guild's own dispatch follows.
        // So the store may lack it for a moment: ask until it has it, bounded.
        std::string snapshot;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ids from 100 up stay clear of the fixed ones in this run (1 to 14), and a new id for
        // each try keeps a late reply from passing for the current one.
        for (int id = 100;
             snapshot.find(R"("name":"Lab")") == std::string::npos && std::chrono::steady_clock::now() < give_up;
             ++id) {
            cli.send(R"({"id":)" + std::to_string(id) + R"(,"command":"get_snapshot"})");
            // The brace and the comma pin the whole number at the head of a reply, so that neither
            // a nested id nor a longer number matches.
            snapshot = cli.wait_for(R"({"id":)" + std::to_string(id) + ",");
            // An empty line means that no reply came; asking again is pointless, and the check
            // below then fails.
            if (snapshot.empty()) break;
        }
        EXPECT_NE(snapshot.find(R"("name":"Lab")"), std::string::npos) << snapshot;

        cli.send(R"({"id":5,"command":"list_messages","args":{"channelId":")" + channel_id + R"("}})");
        EXPECT_EQ(cli.wait_for(R"("id":5)"), R"({"id":5,"ok":[]})");
        cli.send(R"({"id":6,"command":"send_message","args":{"channelId":")" + channel_id +
                 R"(","content":"hello, lab"}})");
        const auto queued = cli.wait_for(R"("id":6)");
        const std::string nonce = string_member(queued, "nonce");
        // The length is checked before the nonce is used: an empty one would be found in any ack,
        // and the next check would pass without proving anything.
        ASSERT_EQ(nonce.size(), 26u) << queued;
        const auto ack = cli.wait_for(R"("event":"messageAck")");
        EXPECT_NE(ack.find(nonce), std::string::npos) << ack;
        EXPECT_NE(ack.find("hello, lab"), std::string::npos) << ack;

        // The composer sends its draft as one object, a reply included.
        const std::string sent_id = string_member(ack, "id", ack.find(R"("message":)"));
        // This id serves twice below: as the message the draft replies to and as the point after
        // which messages are listed.
        ASSERT_FALSE(sent_id.empty()) << ack;
        cli.send(R"({"id":8,"command":"send_draft","args":{"channelId":")" + channel_id +
                 R"(","draft":{"content":"from the composer","attachmentIds":[],"replyTo":")" + sent_id +
                 R"(","mentionReplied":false}}})");
        const auto drafted = cli.wait_for(R"("id":8)");
        const std::string draft_nonce = string_member(drafted, "nonce");
        ASSERT_EQ(draft_nonce.size(), 26u) << drafted;
        // This waits for the content rather than the event's name; the nonce then ties the line to
        // this draft.
        const auto draft_ack = cli.wait_for("from the composer");
        EXPECT_NE(draft_ack.find(draft_nonce), std::string::npos) << draft_ack;
        // A draft that is a plain string is refused with an error naming the argument and the
        // command, and the client goes on answering.
        cli.send(R"({"id":9,"command":"send_draft","args":{"channelId":")" + channel_id + R"(","draft":"hi"}})");
        const auto not_object = cli.wait_for(R"("id":9)");
        EXPECT_NE(not_object.find("invalid args `draft` for command `send_draft`"), std::string::npos) << not_object;

        // Ids only pair a reply with its command, so they need not rise: 7 follows 9 here.
        cli.send(R"({"id":7,"command":"list_messages","args":{"channelId":")" + channel_id + R"("}})");
        const auto listed = cli.wait_for(R"("id":7)");
        EXPECT_NE(listed.find("hello, lab"), std::string::npos) << listed;
        EXPECT_NE(listed.find("from the composer"), std::string::npos) << listed;
        // After a message: the ones that follow it, from the service.
        cli.send(R"({"id":14,"command":"list_messages","args":{"channelId":")" + channel_id + R"(","after":")" +
                 sent_id + R"("}})");
        const auto following = cli.wait_for(R"("id":14)");
        // The starting message is itself excluded: listing after the first message gives the
        // second one only.
        EXPECT_NE(following.find(R"("content":"from the composer")"), std::string::npos) << following;
        EXPECT_EQ(following.find(R"("content":"hello, lab")"), std::string::npos) << following;

        // Friends and direct conversations with the seeded demo account.
        cli.send(R"({"id":10,"command":"add_friend","args":{"username":"demo"}})");
        const auto befriended = cli.wait_for(R"("id":10)");
        EXPECT_NE(befriended.find(R"("kind":"outgoing")"), std::string::npos) << befriended;
        // Searching from the user object gives the demo account's id, which open_dm and
        // remove_friend need.
        const std::string demo_id = string_member(befriended, "id", befriended.find(R"("user":)"));
        ASSERT_FALSE(demo_id.empty()) << befriended;
        cli.send(R"({"id":11,"command":"add_friend","args":{"username":"nobody-here"}})");
        const auto unknown = cli.wait_for(R"("id":11)");
        EXPECT_NE(unknown.find(R"("error":{"code":40400)"), std::string::npos) << unknown;
        cli.send(R"({"id":12,"command":"open_dm","args":{"recipientIds":[")" + demo_id + R"("],"name":null}})");
        const auto dm = cli.wait_for(R"("id":12)");
        EXPECT_NE(dm.find(R"("username":"demo")"), std::string::npos) << dm;
        cli.send(R"({"id":13,"command":"remove_friend","args":{"userId":")" + demo_id + R"("}})");
        EXPECT_EQ(cli.wait_for(R"("id":13)"), R"({"id":13,"ok":null})");
        // The client exits with no logout, which is what leaves the next run a session to restore.
        cli.wait_exit();
    }
    {
        // A restart restores the session from the stored file and the keyring.
        ChildProcess cli(cli_args);
        // No name or password is sent in this run, so "ada" in the reply can only come from the
        // restored session.
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        const auto restored = cli.wait_for(R"("id":1)");
        EXPECT_NE(restored.find(R"("username":"ada")"), std::string::npos) << restored;
        // The closing quote makes the address match to its end, so a longer port number would not
        // pass.
        EXPECT_NE(restored.find(R"("serverUrl":")" + url + "\""), std::string::npos) << restored;
        cli.send(R"({"id":2,"command":"logout","args":{}})");
        EXPECT_EQ(cli.wait_for(R"("id":2)"), R"({"id":2,"ok":null})");
        cli.wait_exit();
    }
    {
        ChildProcess cli(cli_args);
        cli.send(R"({"id":1,"command":"session_restore","args":{}})");
        // Nothing to restore is a null result and not an error, which shows that the logout also
        // ended the stored session.
        EXPECT_EQ(cli.wait_for(R"("id":1)"), R"({"id":1,"ok":null})");
        cli.wait_exit();
    }
    std::filesystem::remove_all(root);
}
