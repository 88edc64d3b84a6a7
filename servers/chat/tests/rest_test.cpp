// The REST side of guilds, channels, roles, messages, reactions, read states, direct
// conversations, friends and attachments, with their permission checks.

#include "scenes.hpp"

#include <gtest/gtest.h>

#include <set>

namespace oru::chat::testing {
namespace {

// A Hall under shorter field names. make_guild fills it from a Hall and join builds a Hall back
// from it, both by position, so the two structs must keep the same field order: the guild's id
// first, then the channel's.
struct Guild {
    std::string id;
    std::string text;  // its first text channel
};

Guild make_guild(HttpClient& http, const Account& owner, const std::string& name = "Hall") {
    auto hall = make_hall(http, owner, name);
    return {hall.guild, hall.channel};
}

void join(HttpClient& http, const Guild& g, const Account& owner, const Account& who) {
    invite(http, Hall{g.id, g.text}, owner, who);
}

// Gives the new message's id, or an empty string after a recorded failure when the server does not
// answer 200. The text goes into the JSON body as it is, so a quote, backslash or line break in it
// must already be written as a JSON escape.
std::string post(HttpClient& http, const std::string& channel, const Account& who, const std::string& text) {
    return post_text(http, channel, who, text);
}

// Keeps the order of the reply, so comparing the result with a list checks the order of a page as
// well as its members. The parsed document gets a name so that it lives through the whole loop.
std::vector<std::string> contents(const HttpReply& r) {
    std::vector<std::string> out;
    auto v = r.json();
    for (const auto& m : v.as_array()) out.push_back(str(m, "content"));
    return out;
}

TEST(Rest, MessagePagesAreOldestFirstAndSurviveARestart) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto g = make_guild(http, alice);
    std::vector<std::string> ids;
    // ids[i] belongs to the message "m" followed by i + 1, so ids[3] is the id of m4 and ids[1]
    // that of m2.
    for (int i = 1; i <= 5; ++i) ids.push_back(post(http, g.text, alice, "m" + std::to_string(i)));
    const std::string base = "/v1/channels/" + g.text + "/messages";
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    // Both bounds leave out the message they name, and a limit keeps the messages nearest to the
    // bound. Before m4 with a limit of 2 gives m2 and m3, not m1 and m2; after m2 gives m3 and m4.
    // With no bound the limit counts from the newest end, hence m4 and m5. Every page still lists
    // its oldest message first.
    const std::vector<Case> cases = {
        {"", {"m1", "m2", "m3", "m4", "m5"}},
        {"?limit=2", {"m4", "m5"}},
        {"?before=" + ids[3] + "&limit=2", {"m2", "m3"}},
        {"?after=" + ids[1] + "&limit=2", {"m3", "m4"}},
        {"?after=" + ids[4], {}},
        {"?before=" + ids[4] + "&after=" + ids[1], {"m3", "m4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = http.request("GET", base + c.query, {}, alice.token);
        // An error body is not a list of messages, so the case must stop here before contents
        // reads it as an array.
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(contents(r), c.expected);
    }
    // A limit that is not a number is refused; the server does not fall back to a default page.
    EXPECT_EQ(http.request("GET", base + "?limit=ten", {}, alice.token).status, 400u);
    server.restart();
    // The first client was made for the process that has now stopped, so a new one is built from
    // the restarted server. Alice's old token is used again, which means her session has to
    // survive the restart too.
    HttpClient again(server);
    EXPECT_EQ(contents(again.request("GET", base, {}, alice.token)),
              (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
}

TEST(Rest, ARepeatedNonceStoresTheMessageOnce) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto g = make_guild(http, alice);
    const std::string path = "/v1/channels/" + g.text + "/messages";
    auto first = http.request("POST", path, R"({"content":"once","nonce":"abc"})", alice.token);
    // The repeat is no error: a client that lost the first reply can send the same request again
    // and still learn the id of its message.
    auto second = http.request("POST", path, R"({"content":"once","nonce":"abc"})", alice.token);
    ASSERT_EQ(first.status, 200u);
    ASSERT_EQ(second.status, 200u);
    EXPECT_EQ(str(first.json(), "id"), str(second.json(), "id"));
    // Equal ids alone would not rule out a second stored copy, so the channel itself is counted.
    EXPECT_EQ(contents(http.request("GET", path, {}, alice.token)).size(), 1u);
}

// A reply quotes the message it answers in the client's own form: white space
// runs made one, and a long text cut at 100 code points (never inside a mention),
// its trailing spaces gone and "…" added.
TEST(Rest, AReplyQuotesTheAnsweredTextAsTheClientDoes) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto g = make_guild(http, alice);
    const std::string path = "/v1/channels/" + g.text + "/messages";
    // Each "ö" takes two bytes in UTF-8, so this text has 120 code points in 240 bytes. A cut at
    // 100 code points keeps 200 bytes, which is why the expected snippet uses substr(0, 200); a
    // cut counted in bytes would keep only 50 letters.
    std::string umlauts;
    for (int i = 0; i < 120; ++i) umlauts += "ö";
    const std::string mention = "<@123456789012345678>";
    struct Case {
        std::string text;
        std::string snippet;
    };
    // The doubled backslashes put the JSON escapes for a line break and a tab into the body, and
    // the server's parser turns them into white space. Exactly 100 letters stay whole, without
    // "…". In the last case the 21-character mention covers code points 97 to 117, so the limit of
    // 100 falls inside it. The cut moves back to before the mention, the space at 96 goes as a
    // trailing one, and 95 letters remain.
    const std::vector<Case> cases = {
        {"short", "short"},
        {"two  words\\n\\tand more", "two words and more"},
        {std::string(100, 'a'), std::string(100, 'a')},
        {umlauts, umlauts.substr(0, 200) + "…"},
        {std::string(95, 'b') + " " + mention + " tail", std::string(95, 'b') + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto answered = post(http, g.text, alice, c.text);
        auto r = http.request("POST", path, R"({"content":"answer","replyTo":")" + answered + R"("})", alice.token);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(str(at(r.json(), "reply"), "snippet"), c.snippet);
    }
}

TEST(Rest, PermissionsDecideWhoSeesAndChangesWhat) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    auto carol = sign_up(http, "carol");
    auto g = make_guild(http, alice);
    join(http, g, alice, bob);
    // A channel hidden from everyone but the owner.
    auto hidden =
        http.request("POST", "/v1/guilds/" + g.id + "/channels",
                     R"({"kind":"text","name":"staff","permissionOverwrites":[{"target":{"type":"role","id":")" + g.id +
                         R"("},"allow":"0","deny":"1"}]})",
                     alice.token);
    ASSERT_EQ(hidden.status, 200u) << hidden.body;
    auto staff = str(hidden.json(), "id");
    // Alice is the author, so the edit and the deletion bob tries below concern someone else's
    // message.
    auto msg = post(http, g.text, alice, "from alice");
    // The account is held by reference, so alice, bob and carol must outlive the table.
    struct Case {
        const char* name;
        const Account& who;
        const char* method;
        std::string target;
        std::string body;
        unsigned status;
    };
    // The status tells two refusals apart. Whoever may not see a guild or channel gets 404, as if
    // it did not exist; whoever sees it but lacks the right gets 403. The cases run in order on
    // one server, and alice's message must outlast the refused deletion because the role step
    // below deletes it.
    const std::vector<Case> cases = {
        {"member reads", bob, "GET", "/v1/channels/" + g.text + "/messages", "", 200},
        {"outsider reads", carol, "GET", "/v1/channels/" + g.text + "/messages", "", 404},
        {"outsider fetches the guild", carol, "GET", "/v1/guilds/" + g.id, "", 404},
        {"member reads hidden channel", bob, "GET", "/v1/channels/" + staff + "/messages", "", 404},
        {"owner reads hidden channel", alice, "GET", "/v1/channels/" + staff + "/messages", "", 200},
        {"member creates channel", bob, "POST", "/v1/guilds/" + g.id + "/channels", R"({"kind":"text","name":"x"})",
         403},
        {"member edits others' message", bob, "PATCH", "/v1/channels/" + g.text + "/messages/" + msg,
         R"({"content":"mine"})", 403},
        {"member deletes others' message", bob, "DELETE", "/v1/channels/" + g.text + "/messages/" + msg, "", 403},
        {"member renames guild", bob, "PATCH", "/v1/guilds/" + g.id, R"({"name":"Mine"})", 403},
        {"member kicks owner", bob, "DELETE", "/v1/guilds/" + g.id + "/members/" + alice.id, "", 403},
        {"member makes a role", bob, "POST", "/v1/guilds/" + g.id + "/roles", R"({"name":"r"})", 403},
        {"owner renames guild", alice, "PATCH", "/v1/guilds/" + g.id, R"({"name":"Big Hall"})", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http.request(c.method, c.target, c.body, c.who.token).status, c.status);
    }
    // A role that grants managing messages lets bob delete alice's message.
    auto role =
        http.request("POST", "/v1/guilds/" + g.id + "/roles", R"({"name":"mods","permissions":"128"})", alice.token);
    ASSERT_EQ(role.status, 200u) << role.body;
    // Making a role gives it to nobody, so bob needs this second step.
    auto give = http.request("PUT", "/v1/guilds/" + g.id + "/members/" + bob.id + "/roles/" + str(role.json(), "id"),
                             {}, alice.token);
    ASSERT_EQ(give.status, 200u) << give.body;
    // One role was given and one is listed: the role every member has through the guild's own id
    // does not appear in roleIds.
    EXPECT_EQ(at(give.json(), "roleIds").as_array().size(), 1u);
    // The same request from the same account got 403 in the table, so the new role alone makes the
    // difference.
    EXPECT_EQ(http.request("DELETE", "/v1/channels/" + g.text + "/messages/" + msg, {}, bob.token).status, 204u);
}

TEST(Rest, ReactionsAndReadStates) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    auto g = make_guild(http, alice);
    join(http, g, alice, bob);
    auto m1 = post(http, g.text, alice, "first");
    auto m2 = post(http, g.text, alice, "second");
    const std::string reactions = "/v1/channels/" + g.text + "/messages/" + m1 + "/reactions/";
    // The emoji's UTF-8 bytes, percent-encoded for use in a path. The name in the message's
    // reaction list is compared with the same four bytes unescaped, which checks that the server
    // decodes the segment.
    const std::string thumbs = "%F0%9F%91%8D";
    ASSERT_EQ(http.request("PUT", reactions + thumbs + "/@me", {}, bob.token).status, 204u);
    // Bob's second identical PUT succeeds but must add nothing. The count of 2 further down is bob
    // and alice; a counted repeat would make it 3.
    ASSERT_EQ(http.request("PUT", reactions + thumbs + "/@me", {}, bob.token).status, 204u);
    ASSERT_EQ(http.request("PUT", reactions + thumbs + "/@me", {}, alice.token).status, 204u);
    // The emoji segment has a length limit that 200 characters exceed.
    EXPECT_EQ(http.request("PUT", reactions + std::string(200, 'x') + "/@me", {}, bob.token).status, 400u);
    auto users = http.request("GET", reactions + thumbs, {}, alice.token).json();
    ASSERT_EQ(users.as_array().size(), 2u);
    // Bob reacted first although alice signed up first, so the list follows the order of the
    // reactions, not that of the accounts.
    EXPECT_EQ(str(users.as_array()[0], "username"), "bob");
    auto page = http.request("GET", "/v1/channels/" + g.text + "/messages", {}, bob.token).json();
    // Pages start with the oldest message, so element 0 is m1, the one with the reactions. The
    // reference points into page, which therefore has to stay alive.
    const auto& r = at(page.as_array()[0], "reactions").as_array();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(num(r[0], "count"), 2u);
    // "me" is relative to the account that asks, and this page was fetched with bob's token.
    EXPECT_TRUE(at(r[0], "me").as_bool());
    EXPECT_EQ(str(at(r[0], "emoji"), "name"), "\xF0\x9F\x91\x8D");
    ASSERT_EQ(http.request("DELETE", reactions + thumbs + "/@me", {}, bob.token).status, 204u);
    EXPECT_EQ(http.request("GET", reactions + thumbs, {}, alice.token).json().as_array().size(), 1u);

    // Bob has read nothing yet; acking the first leaves one unread.
    auto ack = http.request("POST", "/v1/channels/" + g.text + "/messages/" + m1 + "/ack", {}, bob.token);
    ASSERT_EQ(ack.status, 200u) << ack.body;
    auto rs = ack.json();
    EXPECT_EQ(str(rs, "lastReadMessageId"), m1);
    EXPECT_EQ(str(rs, "lastMessageId"), m2);
    EXPECT_EQ(num(rs, "unreadCount"), 1u);
    // An older ack does not move the position back.
    auto m2ack = http.request("POST", "/v1/channels/" + g.text + "/messages/" + m2 + "/ack", {}, bob.token).json();
    EXPECT_EQ(num(m2ack, "unreadCount"), 0u);
    // The late ack for m1 still gets a read state, and the position in it is m2: the read position
    // only moves forward.
    auto back = http.request("POST", "/v1/channels/" + g.text + "/messages/" + m1 + "/ack", {}, bob.token).json();
    EXPECT_EQ(str(back, "lastReadMessageId"), m2);
}

TEST(Rest, FriendsDirectConversationsAndBlocks) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    // A relationship's kind is told from the side of the account that asks: alice, who sent the
    // request, sees "outgoing". Requests name the other user, while accepting goes by id.
    auto req = http.request("POST", "/v1/users/@me/relationships", R"({"username":"bob"})", alice.token);
    ASSERT_EQ(req.status, 200u) << req.body;
    EXPECT_EQ(str(req.json(), "kind"), "outgoing");
    auto accept = http.request("PUT", "/v1/users/@me/relationships/" + alice.id, {}, bob.token);
    ASSERT_EQ(accept.status, 200u) << accept.body;
    EXPECT_EQ(str(accept.json(), "kind"), "friend");

    auto dm = http.request("POST", "/v1/users/@me/dms", R"({"recipientIds":[")" + bob.id + R"("]})", alice.token);
    ASSERT_EQ(dm.status, 200u) << dm.body;
    // Bob opens the conversation from his side and must get the one alice opened, so the pair has
    // no order and opening works as find-or-create.
    auto again = http.request("POST", "/v1/users/@me/dms", R"({"recipientIds":[")" + alice.id + R"("]})", bob.token);
    EXPECT_EQ(str(dm.json(), "id"), str(again.json(), "id")) << "one conversation per pair";
    auto channel = str(dm.json(), "id");
    post(http, channel, alice, "psst");
    EXPECT_EQ(contents(http.request("GET", "/v1/channels/" + channel + "/messages", {}, bob.token)),
              std::vector<std::string>{"psst"});

    // The two were friends until now, and the block wins over the friendship. It is bob's block,
    // yet it is alice's request that fails.
    ASSERT_EQ(http.request("PUT", "/v1/users/@me/blocks/" + alice.id, {}, bob.token).status, 200u);
    EXPECT_EQ(http.request("POST", "/v1/users/@me/relationships", R"({"username":"bob"})", alice.token).status, 400u)
        << "a request to someone who blocked the sender is the one refusal";
    // An unknown name gives 404, so it stays distinct from the 400 of a blocked request.
    EXPECT_EQ(http.request("POST", "/v1/users/@me/relationships", R"({"username":"nobody"})", alice.token).status,
              404u);
    auto carol = sign_up(http, "carol");
    // Two recipients ask for a group conversation. At this point bob blocks alice and carol has no
    // relationship with her, and the answer is 403, unlike the 400 for a friend request.
    EXPECT_EQ(http.request("POST", "/v1/users/@me/dms",
                           R"({"recipientIds":[")" + bob.id + R"(",")" + carol.id + R"("]})", alice.token)
                  .status,
              403u);
    EXPECT_EQ(http.request("DELETE", "/v1/users/@me/blocks/" + alice.id, {}, bob.token).status, 204u);
}

// Accepting by id takes an incoming request only; it never sends one. Whether a
// request was sent shows on the other side: they could then accept it.
TEST(Rest, AcceptingAFriendByIdNeedsAnIncomingRequest) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    auto carol = sign_up(http, "carol");
    auto dave = sign_up(http, "dave");
    // Acts for the first account and names the second by id: the accept. The other helper sends a
    // request by name. Both give back the raw reply, so each step can check a status or a kind.
    auto put = [&](const Account& who, const Account& other) {
        return http.request("PUT", "/v1/users/@me/relationships/" + other.id, {}, who.token);
    };
    auto send = [&](const Account& who, const std::string& name) {
        return http.request("POST", "/v1/users/@me/relationships", R"({"username":")" + name + R"("})", who.token);
    };

    // None: no request to accept, and none is sent to bob.
    EXPECT_EQ(put(alice, bob).status, 404u);
    // This second call is the probe for the first. Had alice's failed accept left a request
    // behind, bob could accept it here and would get 200 instead of 404.
    EXPECT_EQ(put(bob, alice).status, 404u);

    // Outgoing: accepting one's own request fails and leaves it waiting on bob's side.
    ASSERT_EQ(str(send(alice, "bob").json(), "kind"), "outgoing");
    // The refused attempt must not use up alice's request, since bob accepts that same request in
    // the next step.
    EXPECT_EQ(put(alice, bob).status, 404u);
    // Incoming: accepted.
    auto accepted = put(bob, alice);
    ASSERT_EQ(accepted.status, 200u) << accepted.body;
    EXPECT_EQ(str(accepted.json(), "kind"), "friend");
    // The user in the reply is the other party, so bob sees alice here and not himself.
    EXPECT_EQ(str(at(accepted.json(), "user"), "id"), alice.id);
    // A request to someone who is already a friend reports the friendship and does not open a new
    // outgoing request.
    EXPECT_EQ(str(send(alice, "bob").json(), "kind"), "friend");

    // Withdrawn before the Accept: the stale Accept fails and sends nothing back.
    ASSERT_EQ(str(send(dave, "alice").json(), "kind"), "outgoing");
    ASSERT_EQ(http.request("DELETE", "/v1/users/@me/relationships/" + alice.id, {}, dave.token).status, 204u);
    EXPECT_EQ(put(alice, dave).status, 404u);
    // Dave now tries to accept from alice. A 404 shows that her late accept was not turned into a
    // new request to him.
    EXPECT_EQ(put(dave, alice).status, 404u);

    // Blocked either way: a validation refusal, and the block stays.
    ASSERT_EQ(http.request("PUT", "/v1/users/@me/blocks/" + alice.id, {}, carol.token).status, 200u);
    // A block answers 400 for the blocked and the blocking account alike, where a merely missing
    // request gives 404. Neither attempt lifts the block, which the next line checks by sending a
    // request.
    EXPECT_EQ(put(alice, carol).status, 400u);
    EXPECT_EQ(put(carol, alice).status, 400u);
    EXPECT_EQ(send(carol, "alice").status, 400u) << "the block is still in place, and a request is the one refusal";

    // Accepting oneself is an invalid request, 400, while an id that belongs to nobody is simply
    // not found, 404.
    EXPECT_EQ(put(alice, alice).status, 400u);
    EXPECT_EQ(http.request("PUT", "/v1/users/@me/relationships/999999", {}, alice.token).status, 404u);
}

TEST(Rest, AttachmentsUploadAndDownloadByTheirAddress) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto g = make_guild(http, alice);
    std::string bytes(150000, '\0');
    // Since 7 and 256 share no factor, the pattern runs through all 256 byte values before it
    // repeats: index 37 gives 259, stored as 3. Zero bytes and line breaks are among them, so a
    // transfer that treats the body as text would show up in the comparison below.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    // The raw bytes are the body, and what describes them travels beside it: the type and name in
    // headers, the placeholder in the query. Name and placeholder are percent-encoded, and the
    // reply must give both back decoded, "abc%20d" as "abc d".
    auto up = http.request("POST", "/v1/channels/" + g.text + "/attachments?placeholder=abc%20d", bytes, alice.token,
                           {{"Content-Type", "image/png"}, {"X-Filename", "r%C3%A9sum%C3%A9%20final.pdf"}});
    ASSERT_EQ(up.status, 200u) << up.body;
    auto a = up.json();
    EXPECT_EQ(str(a, "filename"), "r\xC3\xA9sum\xC3\xA9 final.pdf");
    EXPECT_EQ(num(a, "sizeBytes"), bytes.size());
    EXPECT_EQ(str(a, "contentType"), "image/png");
    EXPECT_EQ(str(a, "placeholder"), "abc d");
    // An empty token sends the upload without an account. With Expect: 100-continue the server may
    // answer before the body is sent, and the client must then report the final 401, not the
    // interim reply.
    auto refused = http.request("POST", "/v1/channels/" + g.text + "/attachments", bytes, "",
                                {{"Content-Type", "image/png"}, {"X-Filename", "x.png"}, {"Expect", "100-continue"}});
    EXPECT_EQ(refused.status, 401u);
    auto url = str(a, "url");
    ASSERT_EQ(url.rfind("/v1/attachments/", 0), 0u);
    // No token is sent: the address is all a reader needs. The bytes and the type must both come
    // back as uploaded.
    auto down = http.request("GET", url);
    ASSERT_EQ(down.status, 200u);
    EXPECT_EQ(down.body, bytes);
    EXPECT_EQ(down.content_type, "image/png");
    // Changes only the last character and makes sure it really differs: a final 0 becomes 1, and
    // any other becomes 0. An address that is wrong in one place must not find the file.
    auto forged = url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0");
    EXPECT_EQ(http.request("GET", forged).status, 404u);

    // Empty content is accepted here because the message has an attachment to show.
    auto msg = http.request("POST", "/v1/channels/" + g.text + "/messages",
                            R"({"content":"","attachmentIds":[")" + str(a, "id") + R"("]})", alice.token);
    ASSERT_EQ(msg.status, 200u) << msg.body;
    EXPECT_EQ(at(msg.json(), "attachments").as_array().size(), 1u);
    // An attachment belongs to one message.
    auto twice = http.request("POST", "/v1/channels/" + g.text + "/messages",
                              R"({"content":"x","attachmentIds":[")" + str(a, "id") + R"("]})", alice.token);
    EXPECT_EQ(twice.status, 400u);
}

TEST(Rest, InvitesPreviewJoinAndLeave) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    auto g = make_guild(http, alice, "Club");
    // One use is enough to see both states: the invite works for bob and is then spent.
    auto inv = http.request("POST", "/v1/guilds/" + g.id + "/invites", R"({"maxUses":1})", alice.token);
    ASSERT_EQ(inv.status, 200u) << inv.body;
    auto code = str(inv.json(), "code");
    // The preview needs no account and does not count as a use; otherwise bob could not join
    // afterwards. Its member count is 1 because only alice is in the guild yet.
    auto preview = http.request("GET", "/v1/invites/" + code);
    ASSERT_EQ(preview.status, 200u) << preview.body;
    EXPECT_EQ(str(preview.json(), "guildName"), "Club");
    EXPECT_EQ(num(preview.json(), "memberCount"), 1u);
    auto joined = http.request("POST", "/v1/invites/" + code, {}, bob.token);
    ASSERT_EQ(joined.status, 200u);
    EXPECT_EQ(at(joined.json(), "members").as_array().size(), 2u);
    EXPECT_EQ(http.request("GET", "/v1/invites/" + code).status, 404u) << "used up";
    // The owner gets 400 and not 403: leaving is no missing permission but a request that makes no
    // sense for the owner.
    EXPECT_EQ(http.request("DELETE", "/v1/guilds/" + g.id + "/members/@me", {}, alice.token).status, 400u)
        << "owner stays";
    EXPECT_EQ(http.request("DELETE", "/v1/guilds/" + g.id + "/members/@me", {}, bob.token).status, 204u);
    // After leaving, bob is an outsider again and the guild is hidden from him, as it was from
    // carol in the permissions test.
    EXPECT_EQ(http.request("GET", "/v1/guilds/" + g.id, {}, bob.token).status, 404u);
}

TEST(Rest, ProfileAndSettingsDocuments) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto me = http.request("PATCH", "/v1/users/@me", R"({"displayName":"Al","bio":"hi"})", alice.token);
    ASSERT_EQ(me.status, 200u) << me.body;
    EXPECT_EQ(str(me.json(), "displayName"), "Al");
    // A PATCH changes only the fields it names: null clears the bio, and the display name, which
    // is left out, keeps its value.
    auto cleared = http.request("PATCH", "/v1/users/@me", R"({"bio":null})", alice.token);
    EXPECT_TRUE(at(cleared.json(), "bio").is_null());
    EXPECT_EQ(str(cleared.json(), "displayName"), "Al");

    // Preferences and notification settings are documents of their own with nested objects. Both
    // are changed before the restart, so that the reads after it show what was stored and not what
    // the process had in memory.
    auto prefs =
        http.request("PATCH", "/v1/users/@me/preferences", R"({"statusColors":{"online":"#00ff00"}})", alice.token);
    ASSERT_EQ(prefs.status, 200u) << prefs.body;
    auto notif =
        http.request("PATCH", "/v1/users/@me/notification-settings", R"({"global":{"desktop":false}})", alice.token);
    ASSERT_EQ(notif.status, 200u) << notif.body;
    EXPECT_FALSE(at(at(notif.json(), "global"), "desktop").as_bool());
    EXPECT_EQ(http.request("GET", "/v1/users/@me/entitlements", {}, alice.token).status, 200u);
    server.restart();
    HttpClient again(server);
    auto stored = again.request("GET", "/v1/users/@me/preferences", {}, alice.token);
    EXPECT_EQ(str(at(stored.json(), "statusColors"), "online"), "#00ff00");
    auto stored_notif = again.request("GET", "/v1/users/@me/notification-settings", {}, alice.token);
    EXPECT_FALSE(at(at(stored_notif.json(), "global"), "desktop").as_bool());
    EXPECT_EQ(str(again.request("GET", "/v1/users/@me", {}, alice.token).json(), "displayName"), "Al");
}

// A GIF of the service's own catalogue reaches readers whole, with pictures to show;
// a catalogue id it does not have is refused, another provider's GIF kept as chosen.
TEST(Rest, GifMessagesOfTheOwnCatalogueCarryTheirPictures) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto g = make_guild(http, alice);
    const std::string path = "/v1/channels/" + g.text + "/messages";
    // The client sends only the provider, the id and its search words. The server adds the picture
    // addresses, so a client cannot choose them for a GIF of this catalogue.
    auto sent = http.request(
        "POST", path, R"({"content":"","gif":{"provider":"oru-local","id":"cat-2","query":"cat"}})", alice.token);
    ASSERT_EQ(sent.status, 200u) << sent.body;
    // Named because gif refers into it; a reference into a temporary would dangle on the next
    // line.
    const auto message = sent.json();
    const auto& gif = at(message, "gif");
    EXPECT_EQ(str(gif, "id"), "cat-2");
    EXPECT_EQ(str(at(gif, "full"), "url"), "/v1/gifs/media/cat-2.gif");
    EXPECT_EQ(str(at(gif, "preview"), "url"), "/v1/gifs/media/cat-2.gif");
    EXPECT_EQ(http.request("POST", path, R"({"content":"","gif":{"provider":"oru-local","id":"cat-99"}})", alice.token)
                  .status,
              400u);
    // The server has no list to check another provider's ids against, so "x1" is accepted and
    // comes back unchanged.
    auto other = http.request("POST", path, R"({"content":"","gif":{"provider":"elsewhere","id":"x1"}})", alice.token);
    ASSERT_EQ(other.status, 200u) << other.body;
    const auto kept = other.json();
    EXPECT_EQ(str(at(kept, "gif"), "id"), "x1");

    // The pictures: GIFs, alike within a topic and apart between topics.
    auto cat = http.request("GET", "/v1/gifs/media/cat-2.gif");
    auto cat_again = http.request("GET", "/v1/gifs/media/cat-5.gif");
    auto dog = http.request("GET", "/v1/gifs/media/dog-2.gif");
    ASSERT_EQ(cat.status, 200u);
    EXPECT_TRUE(cat.body.starts_with("GIF89a"));
    EXPECT_EQ(cat.body, cat_again.body);
    EXPECT_NE(cat.body, dog.body);
}

TEST(Rest, ProfilePicturesAreServedByTheirHash) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    // Only the eight signature bytes are those of a real PNG and the rest is plain text, so the
    // upload must succeed without a picture that can be decoded.
    const std::string png = "\x89PNG\r\n\x1a\nfake image bytes";
    // The declared type decides here: a picture must come as an image, and text/html is refused.
    EXPECT_EQ(http.request("PUT", "/v1/users/@me/avatar", "hello", alice.token, {{"Content-Type", "text/html"}}).status,
              400u);
    auto up = http.request("PUT", "/v1/users/@me/avatar", png, alice.token, {{"Content-Type", "image/png"}});
    ASSERT_EQ(up.status, 200u) << up.body;
    auto hash = str(up.json(), "avatar");
    EXPECT_EQ(hash.size(), 16u);
    // The address is built from the user's id and the hash out of the upload reply, and it is read
    // without a token.
    auto media = http.request("GET", "/v1/media/avatars/" + alice.id + "/" + hash);
    ASSERT_EQ(media.status, 200u);
    EXPECT_EQ(media.body, png);
    EXPECT_EQ(media.content_type, "image/png");
    // Parent segments in the address find nothing, and neither does a hash of the right length,
    // 16, that holds no hex digit. Both get a plain 404.
    EXPECT_EQ(http.request("GET", "/v1/media/avatars/" + alice.id + "/../../chat.sqlite3").status, 404u);
    EXPECT_EQ(http.request("GET", "/v1/media/avatars/" + alice.id + "/" + std::string(16, 'g')).status, 404u);
    auto removed = http.request("DELETE", "/v1/users/@me/avatar", {}, alice.token);
    ASSERT_EQ(removed.status, 200u);
    EXPECT_TRUE(at(removed.json(), "avatar").is_null());
}

// A member's own picture in one guild is addressed by guild and user, as clients
// build its address.
TEST(Rest, MemberPicturesAreServedByGuildAndUser) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto g = make_guild(http, alice);
    const std::string png = "\x89PNG\r\n\x1a\nmember picture";
    // The upload says @me, but the address for readers carries alice's real id, since @me would
    // mean someone else for each reader.
    auto up = http.request("PUT", "/v1/guilds/" + g.id + "/members/@me/banner", png, alice.token,
                           {{"Content-Type", "image/png"}});
    ASSERT_EQ(up.status, 200u) << up.body;
    auto hash = str(up.json(), "banner");
    auto media = http.request("GET", "/v1/media/member-banners/" + g.id + "/" + alice.id + "/" + hash);
    ASSERT_EQ(media.status, 200u);
    EXPECT_EQ(media.body, png);
    EXPECT_EQ(media.content_type, "image/png");
    // The hash alone is not enough. The kind of picture is part of the address, so a banner is not
    // found among the avatars, and the three-part address is not valid under the two-part avatars
    // route.
    EXPECT_EQ(http.request("GET", "/v1/media/member-avatars/" + g.id + "/" + alice.id + "/" + hash).status, 404u);
    EXPECT_EQ(http.request("GET", "/v1/media/avatars/" + g.id + "/" + alice.id + "/" + hash).status, 404u);
    EXPECT_EQ(http.request("GET", "/v1/media/member-banners/" + g.id + "/" + alice.id + "/../x").status, 404u);
}

}  // namespace
}  // namespace oru::chat::testing
