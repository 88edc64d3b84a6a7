// What a user takes back stays taken: a block silences a direct conversation, a
// deleted message's files are gone, unused uploads expire, and the data folder is
// the server's own.

#include "scenes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace oru::chat::testing {
namespace {

// Returns the reply as raw text, which callers parse when they need the id or the url. The upload
// belongs to no message until its id is sent in `attachmentIds`.
std::string upload(HttpClient& http, const std::string& channel, const Account& who, const std::string& bytes) {
    auto r = http.request("POST", "/v1/channels/" + channel + "/attachments", bytes, who.token,
                          {{"Content-Type", "text/plain"}, {"X-Filename", "note.txt"}});
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.body;
}

// The conversation is opened before the block, so the test covers a channel that already exists.
TEST(Privacy, ABlockSilencesADirectConversationBothWays) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    auto dm = http.request("POST", "/v1/users/@me/dms", R"({"recipientIds":[")" + bob.id + R"("]})", alice.token);
    ASSERT_EQ(dm.status, 200u) << dm.body;
    const auto channel = str(dm.json(), "id");
    post_text(http, channel, alice, "before");
    ASSERT_EQ(http.request("PUT", "/v1/users/@me/blocks/" + alice.id, {}, bob.token).status, 200u);

    const std::string messages = "/v1/channels/" + channel + "/messages";
    // Only bob set the block, yet both sides must be refused. The history must hold just "before"
    // each time; bob's round comes second, so it also shows that alice's refused message was not
    // stored.
    for (const auto* who : {&alice, &bob}) {
        SCOPED_TRACE(who->username);
        EXPECT_EQ(http.request("POST", messages, R"({"content":"after"})", who->token).status, 403u);
        EXPECT_EQ(http.request("POST", "/v1/channels/" + channel + "/typing", {}, who->token).status, 403u);
        auto history = http.request("GET", messages, {}, who->token);
        ASSERT_EQ(history.status, 200u);
        EXPECT_EQ(history.json().as_array().size(), 1u);
    }
    ASSERT_EQ(http.request("DELETE", "/v1/users/@me/blocks/" + alice.id, {}, bob.token).status, 204u);
    // Alice, the blocked side, writes here: lifting the block must give the channel back to her
    // too.
    EXPECT_EQ(http.request("POST", messages, R"({"content":"again"})", alice.token).status, 200u);
}

TEST(Privacy, ADeletedMessagesAttachmentsAreGoneFromDiskAndDownloads) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto hall = make_hall(http, alice);
    auto a = json::Value::parse(upload(http, hall.channel, alice, "secret bytes"));
    ASSERT_TRUE(a);
    const auto id = str(*a, "id");
    const auto url = str(*a, "url");
    auto msg = http.request("POST", "/v1/channels/" + hall.channel + "/messages",
                            R"({"content":"see file","attachmentIds":[")" + id + R"("]})", alice.token);
    ASSERT_EQ(msg.status, 200u) << msg.body;
    // The stored file is named by the attachment's id, which lets the test look at the disk
    // directly.
    const auto file = server.data_dir() / "attachments" / id;
    // The download and the file are checked before the deletion; otherwise the 404 and the missing
    // file below would prove nothing.
    ASSERT_EQ(http.request("GET", url).body, "secret bytes");
    ASSERT_TRUE(std::filesystem::exists(file));

    auto del =
        http.request("DELETE", "/v1/channels/" + hall.channel + "/messages/" + str(msg.json(), "id"), {}, alice.token);
    ASSERT_EQ(del.status, 204u);
    EXPECT_EQ(http.request("GET", url).status, 404u);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Privacy, DeletingAChannelOrAGuildTakesItsFilesAlong) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    // Both rounds run on one server with the same account, so each makes its own pair of guilds.
    for (const bool whole_guild : {false, true}) {
        SCOPED_TRACE(whole_guild ? "guild" : "channel");
        auto hall = make_hall(http, alice);
        auto other = make_hall(http, alice, "Other");
        // A file sent with a message, one not sent yet, and one in another guild.
        auto sent = json::Value::parse(upload(http, hall.channel, alice, "sent"));
        // No message ever names this upload, so a clean-up that went only through the messages of
        // the channel would miss it.
        auto waiting = json::Value::parse(upload(http, hall.channel, alice, "waiting"));
        auto elsewhere = json::Value::parse(upload(http, other.channel, alice, "elsewhere"));
        ASSERT_TRUE(sent && waiting && elsewhere);
        ASSERT_EQ(http.request("POST", "/v1/channels/" + hall.channel + "/messages",
                               R"({"content":"","attachmentIds":[")" + str(*sent, "id") + R"("]})", alice.token)
                      .status,
                  200u);
        ASSERT_EQ(http.request("POST", "/v1/channels/" + other.channel + "/messages",
                               R"({"content":"","attachmentIds":[")" + str(*elsewhere, "id") + R"("]})", alice.token)
                      .status,
                  200u);
        // A channel goes with a plain DELETE, a guild with a POST that repeats the owner's
        // password; both answer 204.
        auto gone = whole_guild ? http.request("POST", "/v1/guilds/" + hall.guild + "/delete",
                                               R"({"password":")" + alice.password + "\"}", alice.token)
                                : http.request("DELETE", "/v1/channels/" + hall.channel, {}, alice.token);
        ASSERT_EQ(gone.status, 204u) << gone.body;
        // `&*sent` is the address of the parsed value inside the result, valid because all three
        // parses were asserted above.
        for (const auto* a : {&*sent, &*waiting}) {
            EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "attachments" / str(*a, "id")));
            EXPECT_EQ(http.request("GET", str(*a, "url")).status, 404u);
        }
        EXPECT_TRUE(std::filesystem::exists(server.data_dir() / "attachments" / str(*elsewhere, "id")));
        EXPECT_EQ(http.request("GET", str(*elsewhere, "url")).body, "elsewhere");
    }
}

// With a lifetime of 1500 ms, `kept` has to be sent with a message and `left` has to be downloaded
// within that time of their uploads. A longer step put in between could make the test fail by
// chance.
TEST(Privacy, UploadsNoMessageTookExpire) {
    ServerProcess server({"--upload-lifetime-ms", "1500"});
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto hall = make_hall(http, alice);
    // One upload is sent with a message, one is left over.
    auto kept = json::Value::parse(upload(http, hall.channel, alice, "kept"));
    ASSERT_TRUE(kept);
    ASSERT_EQ(http.request("POST", "/v1/channels/" + hall.channel + "/messages",
                           R"({"content":"","attachmentIds":[")" + str(*kept, "id") + R"("]})", alice.token)
                  .status,
              200u);
    auto left = json::Value::parse(upload(http, hall.channel, alice, "left over"));
    ASSERT_TRUE(left);
    const auto left_file = server.data_dir() / "attachments" / str(*left, "id");
    ASSERT_EQ(http.request("GET", str(*left, "url")).status, 200u);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls every 20 ms and stops as soon as the file is gone, giving up after 15 seconds, ten
    // times the lifetime. The loop can end either way, so the check after it decides.
    while (std::filesystem::exists(left_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(left_file));
    EXPECT_EQ(http.request("GET", str(*left, "url")).status, 404u);
    // An expired id can't be attached any more: the message is refused as a whole with 400.
    auto late = http.request("POST", "/v1/channels/" + hall.channel + "/messages",
                             R"({"content":"","attachmentIds":[")" + str(*left, "id") + R"("]})", alice.token);
    EXPECT_EQ(late.status, 400u);
    // This file was uploaded before the expired one, so it is older still; being sent with a
    // message is what saved it.
    EXPECT_EQ(http.request("GET", str(*kept, "url")).body, "kept");
}

TEST(Privacy, TheDataFolderIsReadableByItsOwnerOnly) {
    ServerProcess server;
    {
        HttpClient http(server);
        auto alice = sign_up(http, "alice");
        auto hall = make_hall(http, alice);
        // Besides the key, this leaves a stored file for the loop at the end of the test to check.
        upload(http, hall.channel, alice, "bytes");  // makes the attachment key
    }
    // A file left readable by an earlier run is closed up on the next start.
    std::filesystem::permissions(server.data_dir() / "chat.sqlite3", std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    // Adding the read bit for others turns a mode of 0600 into 0604, and the start has to bring it
    // back to 0600.
    server.restart();
    // The mask drops the file type and keeps the nine permission bits: 0100600 becomes 0600. If
    // `stat` fails, the zeroed struct yields 0, which matches none of the expected modes.
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    const auto& dir = server.data_dir();
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir / "attachments"), 0700u);
    // The server must still be running here, as SQLite normally deletes the `-wal` file when the
    // last connection closes.
    for (const char* name : {"chat.sqlite3", "chat.sqlite3-wal", "attachment.key"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode(dir / name), 0600u);
    }
    for (const auto& e : std::filesystem::directory_iterator(dir / "attachments")) EXPECT_EQ(mode(e.path()), 0600u);
}

}  // namespace
}  // namespace oru::chat::testing
