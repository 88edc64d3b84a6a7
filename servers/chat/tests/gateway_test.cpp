// The gateway: hello, identify and ready, dispatch fan-out with sequence numbers,
// heartbeats, resume from the buffer, invalid sessions and close codes.

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace oru::chat::testing {
namespace {

// Drives a real server process over HTTP and websocket connections and checks which gateway frames
// come out, in what order and with which numbers. Each test builds its own World, which starts a
// server and signs up alice and bob on it; changes are mostly made over HTTP and their effects
// read from gateway clients. The event helpers consume the frames they pass over, so expectations
// on one connection must be written in the order the server sends them. A test that must prove
// something was not sent therefore reads raw frames, or makes a later event and checks that it
// comes first.
struct World {
    ServerProcess server;
    HttpClient http{server};
    Account alice = sign_up(http, "alice");
    Account bob = sign_up(http, "bob");
    std::string guild;
    std::string channel;

    // Members are initialised in declaration order, so the server is running before the HTTP
    // client connects to it and before that client signs up the two accounts. Moving `server` or
    // `http` further down the struct would break this.
    explicit World(std::vector<std::string> args = {}) : server(std::move(args)) {}
    // Fills in `guild` and `channel`, from which invite_bob and say build their paths, so it has
    // to run before either. The channel is the first one listed in the reply that creates the
    // guild; no separate request is made for it.
    void make_guild() {
        auto g = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", alice.token).json();
        guild = str(at(g, "guild"), "id");
        channel = str(at(g, "channels").as_array().at(0), "id");
    }
    // Joining takes two requests by two users: alice creates the invite, then bob posts to its
    // code. A failed ASSERT returns from this helper only; the test is marked as failed, but its
    // body goes on after the call.
    void invite_bob() {
        auto inv = http.request("POST", "/v1/guilds/" + guild + "/invites", "{}", alice.token);
        ASSERT_EQ(inv.status, 200u) << inv.body;
        auto join = http.request("POST", "/v1/invites/" + str(inv.json(), "code"), {}, bob.token);
        ASSERT_EQ(join.status, 200u) << join.body;
    }
    // The text and nonce are pasted into the JSON without escaping, so they must hold no quotes or
    // backslashes. With "hello all" and "n-1" the body is {"content":"hello all","nonce":"n-1"};
    // an empty nonce leaves the field out. The status is left to the caller to check.
    HttpReply say(const Account& who, const std::string& text, const std::string& nonce = "") {
        std::string body = R"({"content":")" + text + "\"";
        if (!nonce.empty()) body += R"(,"nonce":")" + nonce + "\"";
        return http.request("POST", "/v1/channels/" + channel + "/messages", body + "}", who.token);
    }
};

// The next dispatch of the named event, with its sequence number.
std::optional<std::pair<std::uint64_t, json::Value>> next_numbered_event(GatewayClient& gw, const std::string& name) {
    // Frames that don't match are consumed for good: asking for a messageCreate discards a
    // presenceUpdate queued before it. The five-second limit of until_op starts again with each
    // dispatch, so unrelated events lengthen the total wait.
    for (;;) {
        auto f = gw.until_op("dispatch");
        if (!f) return std::nullopt;
        // A dispatch nests twice: the frame's `d` holds `seq` and `event`, and the event holds its
        // name `t` and its own payload `d`. These references point into `f`, which ends with the
        // iteration, so the pair returned takes a copy of the payload.
        const auto& d = at(*f, "d");
        const auto& ev = at(d, "event");
        if (str(ev, "t") == name) return std::make_pair(num(d, "seq"), at(ev, "d"));
    }
}

// The next presence update about `user` the connection gets: it shows `status`, at a
// version past `version`, which it then holds.
void expect_presence(GatewayClient& gw, const std::string& user, const std::string& status, std::uint64_t& version) {
    // Names the awaited status in any failure below, since several calls in one test share these
    // lines.
    SCOPED_TRACE(status);
    for (;;) {
        auto p = next_numbered_event(gw, "presenceUpdate");
        ASSERT_TRUE(p);
        // Updates about other users, the viewer included, may arrive in between and say nothing
        // about this one.
        if (str(p->second, "userId") != user) continue;
        EXPECT_EQ(str(p->second, "status"), status);
        // Strictly greater: an update repeated at the version already held fails here.
        EXPECT_GT(num(p->second, "version"), version);
        // Passed back through the reference, so the next call on the same counter demands a still
        // newer version.
        version = num(p->second, "version");
        return;
    }
}

TEST(Gateway, IdentifyGivesReadyThenGuildSnapshots) {
    World w;
    w.make_guild();
    // Read frame by frame with next() and not through the skipping helpers, so a frame out of
    // place fails the test.
    GatewayClient gw(w.server);
    auto hello = gw.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(str(*hello, "op"), "hello");
    EXPECT_GT(num(at(*hello, "d"), "heartbeatIntervalMs"), 0u);
    gw.send(R"({"op":"identify","d":{"token":")" + w.alice.token + R"(","idle":false}})");
    auto ready = gw.next();
    ASSERT_TRUE(ready);
    ASSERT_EQ(str(*ready, "op"), "ready");
    const auto& d = at(*ready, "d");
    EXPECT_FALSE(str(d, "sessionId").empty());
    EXPECT_EQ(str(at(d, "user"), "username"), "alice");
    ASSERT_EQ(at(d, "guilds").as_array().size(), 1u);
    EXPECT_EQ(str(at(d, "guilds").as_array()[0], "id"), w.guild);
    EXPECT_EQ(str(d, "status"), "online");
    auto create = gw.next();
    ASSERT_TRUE(create);
    // The snapshot is the first numbered frame: hello and ready come before it without using up a
    // sequence number.
    EXPECT_EQ(num(at(*create, "d"), "seq"), 1u);
    EXPECT_EQ(str(at(at(at(at(*create, "d"), "event"), "d"), "guild"), "id"), w.guild);
}

TEST(Gateway, BadTokenClosesWith4004AndAnErrorBody) {
    World w;
    GatewayClient gw(w.server);
    // Takes the hello off the connection, so that the next read shows how the server answers the
    // identify.
    gw.next();
    gw.send(R"({"op":"identify","d":{"token":"not-a-token"}})");
    // An empty result can also mean a time-out; the close code checked next is what shows that the
    // server ended the connection.
    EXPECT_FALSE(gw.next());
    ASSERT_TRUE(gw.close_code());
    EXPECT_EQ(*gw.close_code(), 4004);
    // The close reason is itself JSON text, with an error code finer than the websocket close
    // code.
    auto reason = json::Value::parse(gw.close_reason());
    ASSERT_TRUE(reason) << gw.close_reason();
    EXPECT_EQ(num(*reason, "code"), 40100u);
}

TEST(Gateway, MessagesReachEveryoneWhoSeesTheChannelWithTheNonce) {
    World w;
    w.make_guild();
    w.invite_bob();
    auto carol = sign_up(w.http, "carol");
    GatewayClient a(w.server), b(w.server), outsider(w.server);
    identify(a, w.alice.token);
    identify(b, w.bob.token);
    identify(outsider, carol.token);
    auto sent = w.say(w.bob, "hello all", "n-1");
    ASSERT_EQ(sent.status, 200u) << sent.body;
    EXPECT_EQ(str(sent.json(), "nonce"), "n-1");
    auto at_a = next_numbered_event(a, "messageCreate");
    auto at_b = next_numbered_event(b, "messageCreate");
    ASSERT_TRUE(at_a && at_b);
    EXPECT_EQ(str(at_a->second, "content"), "hello all");
    EXPECT_EQ(str(at_a->second, "nonce"), "n-1");
    EXPECT_EQ(str(at_a->second, "id"), str(sent.json(), "id"));
    EXPECT_EQ(str(at(at_a->second, "author"), "username"), "bob");
    // A second message stands in for waiting to see that nothing more comes. Had the first been
    // dispatched twice to alice, the next messageCreate would be "hello all" again and not
    // "fence".
    w.say(w.alice, "fence");
    auto again = next_numbered_event(a, "messageCreate");
    ASSERT_TRUE(again);
    EXPECT_EQ(str(again->second, "content"), "fence") << "one dispatch per message";
    EXPECT_GT(again->first, at_a->first);
    // The outsider's first dispatch is its own friend request, not the message.
    w.http.request("POST", "/v1/users/@me/relationships", R"({"username":"alice"})", carol.token);
    // Uses until_op because next_numbered_event would skip over a leaked messageCreate without a
    // word. Carol is in no guild, so no guildCreate precedes this dispatch.
    auto f = outsider.until_op("dispatch");
    ASSERT_TRUE(f);
    EXPECT_EQ(str(at(at(*f, "d"), "event"), "t"), "relationshipAdd");
}

TEST(Gateway, HeartbeatsAreAcknowledgedUnlessWithheld) {
    World w;
    w.make_guild();
    GatewayClient gw(w.server);
    identify(gw, w.alice.token);
    // Clears the snapshot away, so that the next frame read can be the acknowledgement.
    next_numbered_event(gw, "guildCreate");
    gw.send(R"({"op":"heartbeat","d":{"lastSeq":1}})");
    auto ack = gw.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(str(*ack, "op"), "heartbeatAck");
    EXPECT_EQ(ack->find("d"), nullptr);
    ASSERT_EQ(w.http.request("POST", "/__control/gateway/heartbeat-acks", R"({"withhold":true})").status, 204u);
    gw.send(R"({"op":"heartbeat","d":{"lastSeq":1}})");
    // Gives the connection something to deliver: with acknowledgements withheld, next() would
    // otherwise just run into its time-out. A dispatch as the very next frame shows that the
    // heartbeat went unanswered.
    w.say(w.alice, "after the beat");
    auto next = gw.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(str(*next, "op"), "dispatch") << "no acknowledgement came first";
}

TEST(Gateway, ResumeReplaysExactlyTheMissedDispatches) {
    World w;
    w.make_guild();
    std::string session;
    std::uint64_t last = 0;
    {
        GatewayClient gw(w.server);
        session = str(identify(gw, w.alice.token), "sessionId");
        last = next_numbered_event(gw, "guildCreate")->first;
        w.say(w.alice, "one");
        // `last` must be the number of the final dispatch this client read, because the resume
        // below names it as the point to continue from.
        last = next_numbered_event(gw, "messageCreate")->first;
        // Cuts the connection from the server's side, so the client sees an end with no close
        // code, as it would on a network failure.
        ASSERT_EQ(w.http.request("POST", "/__control/gateway/drop").status, 204u);
        EXPECT_FALSE(gw.next());
        EXPECT_FALSE(gw.close_code()) << "dropped without a close frame";
    }
    // Both are sent while alice has no connection; they can reach her only through the session's
    // buffer.
    w.say(w.alice, "two");
    w.say(w.alice, "three");
    GatewayClient gw(w.server);
    gw.next();
    gw.send(R"({"op":"resume","d":{"token":")" + w.alice.token + R"(","sessionId":")" + session + R"(","lastSeq":)" +
            std::to_string(last) + "}}");
    auto two = next_numbered_event(gw, "messageCreate");
    auto three = next_numbered_event(gw, "messageCreate");
    ASSERT_TRUE(two && three);
    EXPECT_EQ(str(two->second, "content"), "two");
    // Numbering goes on from the old connection without a gap. If `last` is 2, "two" must be 3,
    // "three" 4 and, once live again, "four" 5.
    EXPECT_EQ(two->first, last + 1);
    EXPECT_EQ(str(three->second, "content"), "three");
    EXPECT_EQ(three->first, last + 2);
    // Read with next(), so `resumed` has to follow the replay directly. It takes no number itself:
    // "four" is still `last` + 3.
    auto resumed = gw.next();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(str(*resumed, "op"), "resumed");
    w.say(w.alice, "four");
    auto four = next_numbered_event(gw, "messageCreate");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->first, last + 3);
}

TEST(Gateway, ResumeThatCannotBeServedIsAnInvalidSession) {
    // A buffer this small lets three messages push the oldest missed dispatch out.
    World w({"--resume-buffer", "2"});
    w.make_guild();
    std::string session;
    {
        GatewayClient gw(w.server);
        session = str(identify(gw, w.alice.token), "sessionId");
        next_numbered_event(gw, "guildCreate");
    }
    // Sent after alice's client is gone. If they are numbered 2, 3 and 4, the buffer of two keeps
    // 3 and 4, while a client that last saw 1 also needs 2.
    for (int i = 0; i < 3; ++i) w.say(w.alice, "m" + std::to_string(i));
    struct Case {
        const char* name;
        std::string session;
        std::string token;
        std::uint64_t last_seq;
    };
    // The first case relies on the buffer overrun above. The others change the session id, the
    // token or the sequence number; all must get the same answer.
    const std::vector<Case> cases = {
        {"buffer no longer reaches back", session, w.alice.token, 1},
        {"unknown session", "nope", w.alice.token, 1},
        {"another user's session", session, w.bob.token, 1},
        {"sequence from the future", session, w.alice.token, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case, so that one refused resume can't affect the next.
        GatewayClient gw(w.server);
        gw.next();
        gw.send(R"({"op":"resume","d":{"token":")" + c.token + R"(","sessionId":")" + c.session + R"(","lastSeq":)" +
                std::to_string(c.last_seq) + "}}");
        auto f = gw.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(str(*f, "op"), "invalidSession");
        EXPECT_FALSE(at(at(*f, "d"), "resumable").as_bool());
    }
}

TEST(Gateway, GuildChangesReachTheMembersWhoMaySeeThem) {
    World w;
    w.make_guild();
    GatewayClient a(w.server), b(w.server);
    identify(a, w.alice.token);
    identify(b, w.bob.token);
    // Bob joins only after identifying, so his guildCreate comes as a live event and not as part
    // of the snapshots that follow ready.
    w.invite_bob();
    auto added = next_numbered_event(a, "guildMemberAdd");
    ASSERT_TRUE(added);
    EXPECT_EQ(str(at(added->second, "user"), "username"), "bob");
    auto joined = next_numbered_event(b, "guildCreate");
    ASSERT_TRUE(joined);
    EXPECT_EQ(str(at(joined->second, "guild"), "id"), w.guild);

    // A channel bob may not see reaches alice only; the next one reaches both.
    auto hidden =
        w.http.request("POST", "/v1/guilds/" + w.guild + "/channels",
                       R"({"kind":"text","name":"staff","permissionOverwrites":[{"target":{"type":"role","id":")" +
                           w.guild + R"("},"allow":"0","deny":"1"}]})",
                       w.alice.token);
    ASSERT_EQ(hidden.status, 200u) << hidden.body;
    ASSERT_EQ(
        w.http.request("POST", "/v1/guilds/" + w.guild + "/channels", R"({"kind":"text","name":"open"})", w.alice.token)
            .status,
        200u);
    // Order is the proof here. Alice sees "staff" and then "open"; bob's first channelCreate is
    // already "open", so "staff" was never sent to him ahead of it.
    EXPECT_EQ(str(next_numbered_event(a, "channelCreate")->second, "name"), "staff");
    EXPECT_EQ(str(next_numbered_event(a, "channelCreate")->second, "name"), "open");
    EXPECT_EQ(str(next_numbered_event(b, "channelCreate")->second, "name"), "open");

    ASSERT_EQ(w.http.request("POST", "/v1/channels/" + w.channel + "/typing", {}, w.bob.token).status, 204u);
    auto typing = next_numbered_event(a, "typingStart");
    ASSERT_TRUE(typing);
    EXPECT_EQ(str(typing->second, "userId"), w.bob.id);

    ASSERT_EQ(w.http.request("DELETE", "/v1/guilds/" + w.guild + "/members/" + w.bob.id, {}, w.alice.token).status,
              204u);
    // The removal is told in two ways: bob, who loses the guild, gets guildDelete, while alice,
    // who stays, gets guildMemberRemove.
    auto gone = next_numbered_event(b, "guildDelete");
    ASSERT_TRUE(gone);
    EXPECT_EQ(str(gone->second, "guildId"), w.guild);
    auto removed = next_numbered_event(a, "guildMemberRemove");
    ASSERT_TRUE(removed);
    EXPECT_EQ(str(removed->second, "userId"), w.bob.id);
}

TEST(Gateway, PresenceFollowsConnectionsAndChosenStatus) {
    World w;
    w.make_guild();
    w.invite_bob();
    GatewayClient a(w.server);
    identify(a, w.alice.token);
    auto snapshot = next_numbered_event(a, "guildCreate");
    ASSERT_TRUE(snapshot);
    EXPECT_GT(num(snapshot->second, "presenceVersion"), 0u);
    // Starting at zero accepts any positive version for the first update; from then on each one
    // must exceed the last.
    std::uint64_t version = 0;
    auto expect_bob = [&](const std::string& status) { expect_presence(a, w.bob.id, status, version); };
    {
        GatewayClient b(w.server);
        identify(b, w.bob.token);
        expect_bob("online");
        b.send(R"({"op":"updatePresence","d":{"status":"doNotDisturb"}})");
        expect_bob("doNotDisturb");
        // Others are never told "invisible": the update alice gets says "offline", the same as for
        // a real absence.
        b.send(R"({"op":"updatePresence","d":{"status":"invisible"}})");
        expect_bob("offline");
        // Idle is a flag beside the chosen status: "online" with idle set is shown to others as
        // "idle".
        b.send(R"({"op":"updatePresence","d":{"status":"online","idle":true}})");
        expect_bob("idle");
    }
    // Bob's client was destroyed at the end of the block, and losing that connection is what turns
    // him offline.
    expect_bob("offline");
}

// Someone already online who joins a guild shows online to its members at once: the
// member event carries no presence, and no change of theirs follows to tell them.
TEST(Gateway, AJoinerAlreadyOnlineShowsOnlineToTheGuild) {
    World w;
    w.make_guild();
    GatewayClient a(w.server);
    identify(a, w.alice.token);
    ASSERT_TRUE(next_numbered_event(a, "guildCreate"));
    GatewayClient b(w.server);
    identify(b, w.bob.token);  // online, but sharing no guild with alice yet
    w.invite_bob();
    auto added = next_numbered_event(a, "guildMemberAdd");
    ASSERT_TRUE(added);
    EXPECT_EQ(str(at(added->second, "user"), "id"), w.bob.id);
    // Has to come after the member event in the stream: a presence sent earlier would have been
    // consumed by the guildMemberAdd search above.
    auto p = next_numbered_event(a, "presenceUpdate");
    ASSERT_TRUE(p);
    EXPECT_EQ(str(p->second, "userId"), w.bob.id);
    EXPECT_EQ(str(p->second, "status"), "online");
    EXPECT_GT(num(p->second, "version"), 0u);
}

// Two people who share nothing learn each other's presence as their friend request
// is sent and as it is accepted: a relationship carries no presence either.
TEST(Gateway, ANewFriendAlreadyOnlineShowsOnline) {
    World w;
    GatewayClient a(w.server);
    identify(a, w.alice.token);
    GatewayClient b(w.server);
    identify(b, w.bob.token);
    // Skips updates about anyone else, and returns "none" when nothing comes, so that a failure
    // prints a readable value.
    auto presence_of = [](GatewayClient& gw, const std::string& user) -> std::string {
        for (;;) {
            auto p = next_numbered_event(gw, "presenceUpdate");
            if (!p) return "none";
            if (str(p->second, "userId") == user) return str(p->second, "status");
        }
    };
    ASSERT_EQ(w.http.request("POST", "/v1/users/@me/relationships", R"({"username":"bob"})", w.alice.token).status,
              200u);
    EXPECT_EQ(presence_of(a, w.bob.id), "online");
    EXPECT_EQ(presence_of(b, w.alice.id), "online");
    ASSERT_EQ(w.http.request("PUT", "/v1/users/@me/relationships/" + w.alice.id, {}, w.bob.token).status, 200u);
    // The first pair of updates has already been consumed, so these need new ones, sent because of
    // the acceptance.
    EXPECT_EQ(presence_of(a, w.bob.id), "online");
    EXPECT_EQ(presence_of(b, w.alice.id), "online");
}

// A friend who shares no guild shows what they show now from the sign-in on: the
// ready's friend relationship carries the friend's presence (a pending request none),
// and the friend's later changes follow as updates.
TEST(Gateway, AFriendSharingNoGuildShowsTheirPresenceFromTheReady) {
    World w;
    Account carol = sign_up(w.http, "carol");
    ASSERT_EQ(w.http.request("POST", "/v1/users/@me/relationships", R"({"username":"bob"})", w.alice.token).status,
              200u);
    ASSERT_EQ(w.http.request("PUT", "/v1/users/@me/relationships/" + w.alice.id, {}, w.bob.token).status, 200u);
    // Left unanswered, so that alice's ready lists one friend and one incoming request to compare.
    ASSERT_EQ(w.http.request("POST", "/v1/users/@me/relationships", R"({"username":"alice"})", carol.token).status,
              200u);
    // Held in an optional so that bob's connection can be ended in mid-test by reset().
    std::optional<GatewayClient> b;
    b.emplace(w.server);
    identify(*b, w.bob.token);
    GatewayClient c(w.server);
    identify(c, carol.token);

    GatewayClient a(w.server);
    auto ready = identify(a, w.alice.token);
    std::uint64_t version = 0;
    bool saw_bob = false, saw_carol = false;
    for (const auto& r : at(ready, "relationships").as_array()) {
        const auto id = str(at(r, "user"), "id");
        if (id == w.bob.id) {
            saw_bob = true;
            EXPECT_EQ(str(r, "kind"), "friend");
            const auto& p = at(r, "presence");
            EXPECT_EQ(str(p, "userId"), w.bob.id);
            EXPECT_EQ(str(p, "status"), "online");
            // The ready's version is the baseline for the updates that follow: live changes must
            // carry a higher one, so the two sources share a single numbering.
            version = num(p, "version");
            EXPECT_GT(version, 0u);
        } else if (id == carol.id) {
            saw_carol = true;
            EXPECT_EQ(str(r, "kind"), "incoming");
            EXPECT_EQ(r.find("presence"), nullptr) << r.to_text();
        }
    }
    // Without these flags a ready that left out both relationships would pass, as the loop would
    // have checked nothing.
    EXPECT_TRUE(saw_bob && saw_carol) << ready.to_text();

    auto expect_bob = [&](const std::string& status) { expect_presence(a, w.bob.id, status, version); };
    b->send(R"({"op":"updatePresence","d":{"status":"online","idle":true}})");
    expect_bob("idle");
    b.reset();
    expect_bob("offline");

    // Signed in again with bob away: his relationship says so, at the version last told.
    GatewayClient again(w.server);
    auto later = identify(again, w.alice.token);
    bool found = false;
    for (const auto& r : at(later, "relationships").as_array()) {
        if (str(at(r, "user"), "id") != w.bob.id) continue;
        found = true;
        EXPECT_EQ(str(at(r, "presence"), "status"), "offline");
        // Equal, not greater: nothing has changed since the last update, so signing in again must
        // not raise the version.
        EXPECT_EQ(num(at(r, "presence"), "version"), version);
    }
    EXPECT_TRUE(found) << later.to_text();
}

// A guild's new tag reaches those who see its wearers as the tag event, and what the
// service keeps of each wearer follows; a tag taken away is told as none.
TEST(Gateway, AGuildTagChangeReachesItsWearersFriends) {
    World w;
    w.make_guild();
    w.invite_bob();
    Account carol = sign_up(w.http, "carol");  // bob's friend, not in the guild
    ASSERT_EQ(w.http.request("POST", "/v1/users/@me/relationships", R"({"username":"carol"})", w.bob.token).status,
              200u);
    ASSERT_EQ(w.http.request("PUT", "/v1/users/@me/relationships/" + w.bob.id, {}, carol.token).status, 200u);
    const std::string tag_path = "/v1/guilds/" + w.guild + "/tag";
    ASSERT_EQ(w.http.request("PUT", tag_path, R"({"text":"HALL"})", w.alice.token).status, 200u);
    // Naming the guild in his profile is what makes bob a wearer of its tag.
    ASSERT_EQ(w.http.request("PATCH", "/v1/users/@me", R"({"tagGuildId":")" + w.guild + "\"}", w.bob.token).status,
              200u);
    // Carol connects only after the first tag is set and worn, so the first guildTagUpdate she
    // sees should be the change to "AULA".
    GatewayClient c(w.server);
    identify(c, carol.token);
    ASSERT_EQ(w.http.request("PUT", tag_path, R"({"text":"AULA"})", w.alice.token).status, 200u);
    auto update = next_numbered_event(c, "guildTagUpdate");
    ASSERT_TRUE(update);
    EXPECT_EQ(str(update->second, "guildId"), w.guild);
    EXPECT_EQ(str(at(update->second, "tag"), "text"), "AULA");
    // Bob has sent nothing since he took the tag; his own record must still show the new text.
    auto bob = w.http.request("GET", "/v1/users/@me", {}, w.bob.token);
    ASSERT_EQ(bob.status, 200u) << bob.body;
    EXPECT_EQ(str(at(bob.json(), "tag"), "text"), "AULA");

    ASSERT_EQ(w.http.request("DELETE", tag_path, {}, w.alice.token).status, 200u);
    auto gone = next_numbered_event(c, "guildTagUpdate");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(at(gone->second, "tag").is_null());
}

// A message that names a member ("<@id>") mentions them: the message carries the
// mention, and their read state counts it until they read the channel; a name of
// someone outside the guild mentions nobody.
TEST(Gateway, AMentionIsCarriedAndCountedUntilRead) {
    World w;
    w.make_guild();
    w.invite_bob();
    Account carol = sign_up(w.http, "carol");  // not in the guild
    GatewayClient a(w.server);
    identify(a, w.alice.token);
    ASSERT_TRUE(next_numbered_event(a, "guildCreate"));
    // Names alice twice and carol once, yet exactly one mention is expected: repeats are folded
    // together and the non-member is dropped.
    ASSERT_EQ(w.say(w.bob, "hi <@" + w.alice.id + "> and <@" + carol.id + "> and <@" + w.alice.id + ">").status, 200u);
    auto created = next_numbered_event(a, "messageCreate");
    ASSERT_TRUE(created);
    const auto& mentions = at(created->second, "mentions").as_array();
    ASSERT_EQ(mentions.size(), 1u);
    EXPECT_EQ(mentions[0].as_string(), w.alice.id);
    // A later message without a name shows that the count follows mentions and not unread
    // messages: it must stay at 1, not become 2.
    ASSERT_EQ(w.say(w.bob, "no one named").status, 200u);

    // Read states arrive in the guildCreate snapshot, so each count needs a fresh sign-in. 999
    // means that no snapshot came, which keeps that failure apart from a true zero; a channel
    // without a read state counts as 0.
    auto mention_count = [&]() -> std::uint64_t {
        GatewayClient again(w.server);
        identify(again, w.alice.token);
        auto snapshot = next_numbered_event(again, "guildCreate");
        if (!snapshot) return 999;
        for (const auto& rs : at(snapshot->second, "readStates").as_array())
            if (str(rs, "channelId") == w.channel) return num(rs, "mentionCount");
        return 0;
    };
    EXPECT_EQ(mention_count(), 1u);
    // With limit=1 the page holds a single message, taken as the newest. Acknowledging that one
    // must also clear the mention made before it.
    auto page = w.http.request("GET", "/v1/channels/" + w.channel + "/messages?limit=1", {}, w.alice.token);
    ASSERT_EQ(page.status, 200u);
    auto newest = str(page.json().as_array().at(0), "id");
    ASSERT_EQ(
        w.http.request("POST", "/v1/channels/" + w.channel + "/messages/" + newest + "/ack", {}, w.alice.token).status,
        200u);
    EXPECT_EQ(mention_count(), 0u);
}

// A reply that pings the author it answers mentions them, as a name in its text
// would, through an edit too; a reply without the ping, and one to one's own
// message, mention no one.
TEST(Gateway, AReplyThatPingsMentionsTheRepliedAuthor) {
    World w;
    w.make_guild();
    w.invite_bob();
    auto asked = w.say(w.alice, "question");
    ASSERT_EQ(asked.status, 200u) << asked.body;
    const auto question = str(asked.json(), "id");
    const auto messages = "/v1/channels/" + w.channel + "/messages";
    auto reply = [&](const Account& who, bool ping) {
        return w.http.request("POST", messages,
                              R"({"content":"answer","replyTo":")" + question + R"(","mentionReplied":)" +
                                  (ping ? "true" : "false") + "}",
                              who.token);
    };
    auto mentioned = [](const HttpReply& r) {
        std::vector<std::string> ids;
        // Kept in a named variable because the loop walks a reference into it; a temporary could
        // be gone before the first step.
        const auto message = r.json();
        for (const auto& id : at(message, "mentions").as_array()) ids.push_back(id.as_string());
        return ids;
    };
    // (first: her own message marks what came before it read)
    auto own = reply(w.alice, true);
    ASSERT_EQ(own.status, 200u) << own.body;
    EXPECT_EQ(mentioned(own), std::vector<std::string>{});
    GatewayClient a(w.server);
    identify(a, w.alice.token);
    ASSERT_TRUE(next_numbered_event(a, "guildCreate"));

    auto pinging = reply(w.bob, true);
    ASSERT_EQ(pinging.status, 200u) << pinging.body;
    EXPECT_EQ(mentioned(pinging), std::vector<std::string>{w.alice.id});
    auto created = next_numbered_event(a, "messageCreate");
    ASSERT_TRUE(created);
    ASSERT_EQ(at(created->second, "mentions").as_array().size(), 1u);
    EXPECT_EQ(at(created->second, "mentions").as_array()[0].as_string(), w.alice.id);

    auto quiet = reply(w.bob, false);
    ASSERT_EQ(quiet.status, 200u) << quiet.body;
    EXPECT_EQ(mentioned(quiet), std::vector<std::string>{});
    // naming the author as well mentions them once
    auto both = w.http.request(
        "POST", messages,
        R"({"content":"<@)" + w.alice.id + R"(>","replyTo":")" + question + R"(","mentionReplied":true})", w.bob.token);
    ASSERT_EQ(both.status, 200u) << both.body;
    EXPECT_EQ(mentioned(both), std::vector<std::string>{w.alice.id});

    // The new text names no one, so alice can still be mentioned only because the message remains
    // a pinging reply to her.
    auto edited = w.http.request("PATCH", messages + "/" + str(pinging.json(), "id"),
                                 R"({"content":"a better answer"})", w.bob.token);
    ASSERT_EQ(edited.status, 200u) << edited.body;
    EXPECT_EQ(mentioned(edited), std::vector<std::string>{w.alice.id});

    GatewayClient again(w.server);
    identify(again, w.alice.token);
    auto snapshot = next_numbered_event(again, "guildCreate");
    ASSERT_TRUE(snapshot);
    // Stays at 999 when the channel has no read state, so a missing entry can't pass for a count.
    std::uint64_t count = 999;
    for (const auto& rs : at(snapshot->second, "readStates").as_array())
        if (str(rs, "channelId") == w.channel) count = num(rs, "mentionCount");
    // The pinging reply adds 1, the quiet one 0, and the one that both names and pings her 1. The
    // edit adds nothing, which makes 2.
    EXPECT_EQ(count, 2u);
}

// An invisible joiner stays offline to the guild: nothing about them is told.
TEST(Gateway, AnInvisibleJoinerIsNotIntroduced) {
    World w;
    w.make_guild();
    GatewayClient a(w.server);
    identify(a, w.alice.token);
    ASSERT_TRUE(next_numbered_event(a, "guildCreate"));
    GatewayClient b(w.server);
    identify(b, w.bob.token);
    b.send(R"({"op":"updatePresence","d":{"status":"invisible"}})");
    // Frames of one connection are handled in order: the heartbeat's answer means the
    // presence change is in.
    b.send(R"({"op":"heartbeat","d":{"lastSeq":0}})");
    ASSERT_TRUE(b.until_op("heartbeatAck"));
    w.invite_bob();
    ASSERT_TRUE(next_numbered_event(a, "guildMemberAdd"));
    // The next event alice gets is bob's message, not a presence.
    ASSERT_EQ(w.say(w.bob, "hello").status, 200u);
    // Looks at each dispatch itself, since next_numbered_event would drop the very presenceUpdate
    // being ruled out. Bob's message marks the end, so the test needn't wait for a time-out to
    // show silence.
    for (;;) {
        auto f = a.until_op("dispatch");
        ASSERT_TRUE(f);
        const auto& ev = at(at(*f, "d"), "event");
        ASSERT_NE(str(ev, "t"), "presenceUpdate") << "an invisible user was shown";
        if (str(ev, "t") == "messageCreate") break;
    }
}

TEST(Gateway, ControlClosesSocketsWithTheGivenCode) {
    World w;
    GatewayClient gw(w.server);
    identify(gw, w.alice.token);
    ASSERT_EQ(w.http.request("POST", "/__control/gateway/close", R"({"code":4000})").status, 204u);
    // Alice is in no guild here, so no snapshot follows ready and the end of the connection is the
    // next thing to read.
    EXPECT_FALSE(gw.next());
    ASSERT_TRUE(gw.close_code());
    EXPECT_EQ(*gw.close_code(), 4000);
}

TEST(Gateway, LogoutEndsTheTokensGatewaySession) {
    World w;
    GatewayClient gw(w.server);
    identify(gw, w.alice.token);
    // Logs out with the same token the gateway client identified with. The open connection must
    // then close with 4004, the code a bad token gets at identify.
    ASSERT_EQ(w.http.request("POST", "/v1/auth/logout", {}, w.alice.token).status, 204u);
    EXPECT_FALSE(gw.next());
    ASSERT_TRUE(gw.close_code());
    EXPECT_EQ(*gw.close_code(), 4004);
}

}  // namespace
}  // namespace oru::chat::testing
