// The direct room of a voice channel on the direct path: the grant with its pairs,
// the "open" signal to the member already there, signals relayed between the two
// users of a pair and nobody else, the lease's renewal, leaving, and the members told
// to join again when the channel's path changes; and a direct share's signals.

#include "fixture.hpp"
#include "scenes.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace oru::chat::testing {
namespace {

std::string channel_of_kind(const json::Value& created, const std::string& kind) {
    for (const auto& c : at(created, "channels").as_array())
        if (str(c, "kind") == kind) return str(c, "id");
    return {};
}

// The next dispatch of that event type that `wanted` takes (any, without it), skipping
// others; none within the bound.
std::optional<json::Value> next_event(GatewayClient& gw, const std::string& type,
                                      std::chrono::milliseconds within = std::chrono::seconds(10),
                                      const std::function<bool(const json::Value&)>& wanted = {}) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto f = gw.until_op("dispatch", left);
        if (!f) return std::nullopt;
        const auto& ev = at(at(*f, "d"), "event");
        if (str(ev, "t") == type && (!wanted || wanted(at(ev, "d")))) return at(ev, "d");
    }
}

constexpr const char* direct_settings = R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})";
constexpr const char* direct_join = R"({"selfMute":false,"selfDeaf":false,"direct":true})";

// ann owns a guild whose voice channel runs on the direct path, bob and cid are
// members; the server has no media server at all.
struct DirectWorld {
    ServerProcess server;
    HttpClient http{server};
    Account ann = sign_up(http, "ann");
    Account bob = sign_up(http, "bob");
    Account cid = sign_up(http, "cid");
    std::string guild, voice, text;
    GatewayClient ann_gw{server}, bob_gw{server}, cid_gw{server};

    DirectWorld() {
        auto created = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", ann.token).json();
        guild = str(at(created, "guild"), "id");
        voice = channel_of_kind(created, "voice");
        text = channel_of_kind(created, "text");
        invite(http, Hall{guild, text}, ann, bob);
        invite(http, Hall{guild, text}, ann, cid);
        auto patched = http.request("PATCH", "/v1/channels/" + voice, direct_settings, ann.token);
        EXPECT_EQ(patched.status, 200u) << patched.body;
        identify(ann_gw, ann.token);
        identify(bob_gw, bob.token);
        identify(cid_gw, cid.token);
    }
    HttpReply join(const Account& who, const std::string& body = direct_join) {
        return http.request("POST", "/v1/channels/" + voice + "/voice/join", body, who.token);
    }
    HttpReply signal(const Account& who, const std::string& pair, const std::string& body) {
        return http.request("POST", "/v1/voice/direct/" + pair, body, who.token);
    }
    // Ann and bob join, ann shares her screen directly and bob asks to watch it: the
    // watch's reply.
    HttpReply bob_watches_anns_share() {
        EXPECT_EQ(join(ann).status, 200u);
        EXPECT_EQ(join(bob).status, 200u);
        EXPECT_EQ(http.request("PUT", "/v1/channels/" + voice + "/voice/p2p", R"({"audio":true})", ann.token).status,
                  200u);
        return http.request("POST", "/v1/channels/" + voice + "/voice/p2p/watch", R"({"userId":")" + ann.id + "\"}",
                            bob.token);
    }
};

TEST(DirectVoice, TheSecondMemberGetsAPairItOffersAndTheFirstIsToldToOpenIt) {
    DirectWorld w;
    auto first = w.join(w.ann);
    ASSERT_EQ(first.status, 200u) << first.body;
    const auto first_grant = first.json();
    const auto& alone = at(first_grant, "direct");
    EXPECT_TRUE(at(alone, "pairs").as_array().empty());
    EXPECT_TRUE(at(alone, "iceServers").as_array().empty()) << "loopback needs no ICE servers";
    EXPECT_GT(at(alone, "renewSecs").as_u64(), 0u);
    EXPECT_GT(at(alone, "leaseSecs").as_u64(), at(alone, "renewSecs").as_u64());

    auto second = w.join(w.bob);
    ASSERT_EQ(second.status, 200u) << second.body;
    const auto second_grant = second.json();
    const auto& pairs = at(at(second_grant, "direct"), "pairs").as_array();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(str(pairs[0], "peerId"), w.ann.id);
    EXPECT_EQ(str(pairs[0], "offererId"), w.bob.id);
    const auto pair = str(pairs[0], "pairId");

    auto open = next_event(w.ann_gw, "directSignal");
    ASSERT_TRUE(open);
    EXPECT_EQ(str(*open, "kind"), "open");
    EXPECT_EQ(str(*open, "pairId"), pair);
    EXPECT_EQ(str(*open, "offererId"), w.bob.id);
    EXPECT_EQ(str(*open, "answererId"), w.ann.id);
    EXPECT_EQ(str(*open, "channelId"), w.voice);
}

TEST(DirectVoice, SignalsGoToThePeerOnlyAndStrangersCannotSendThem) {
    DirectWorld w;
    ASSERT_EQ(w.join(w.ann).status, 200u);
    const auto joined = w.join(w.bob).json();
    const auto pair = str(at(at(joined, "direct"), "pairs").as_array()[0], "pairId");
    ASSERT_TRUE(next_event(w.ann_gw, "directSignal"));  // the open

    ASSERT_EQ(w.signal(w.bob, pair, R"({"kind":"offer","data":"v=0 offer"})").status, 204u);
    auto offer = next_event(w.ann_gw, "directSignal");
    ASSERT_TRUE(offer);
    EXPECT_EQ(str(*offer, "kind"), "offer");
    EXPECT_EQ(str(*offer, "data"), "v=0 offer");
    EXPECT_EQ(str(*offer, "from"), w.bob.id);

    ASSERT_EQ(w.signal(w.ann, pair, R"({"kind":"answer","data":"v=0 answer"})").status, 204u);
    auto answer = next_event(w.bob_gw, "directSignal");
    ASSERT_TRUE(answer);
    EXPECT_EQ(str(*answer, "kind"), "answer");
    EXPECT_EQ(str(*answer, "from"), w.ann.id);

    // A third member of the guild is no member of the pair; bad kinds are refused.
    auto stranger = w.signal(w.cid, pair, R"({"kind":"candidate","data":"x"})");
    EXPECT_EQ(stranger.status, 404u);
    EXPECT_NE(stranger.body.find("40402"), std::string::npos) << stranger.body;
    EXPECT_EQ(w.signal(w.bob, pair, R"({"kind":"open"})").status, 400u);
    EXPECT_EQ(w.signal(w.bob, pair, R"({"kind":"shout"})").status, 400u);
    EXPECT_EQ(w.signal(w.bob, pair, R"({"kind":"offer","data":7})").status, 400u);
    EXPECT_FALSE(next_event(w.cid_gw, "directSignal", std::chrono::milliseconds(300)));
    EXPECT_EQ(w.signal(w.bob, "12345", R"({"kind":"offer","data":"x"})").status, 404u);
}

TEST(DirectVoice, AClientThatCannotTalkDirectlyIsRefused) {
    DirectWorld w;
    auto plain = w.join(w.ann, R"({"selfMute":false,"selfDeaf":false})");
    EXPECT_EQ(plain.status, 426u);
    EXPECT_NE(plain.body.find("42600"), std::string::npos) << plain.body;
}

TEST(DirectVoice, TheLeaseIsRenewedWithThePairsAndLeavingClosesThem) {
    DirectWorld w;
    auto a = w.join(w.ann).json();
    auto b = w.join(w.bob).json();
    const auto pair = str(at(at(b, "direct"), "pairs").as_array()[0], "pairId");
    ASSERT_TRUE(next_event(w.ann_gw, "directSignal"));

    const auto renew_path = "/v1/channels/" + w.voice + "/voice/direct";
    auto renewed =
        w.http.request("PUT", renew_path, R"({"connectionId":")" + str(a, "connectionId") + "\"}", w.ann.token);
    ASSERT_EQ(renewed.status, 200u) << renewed.body;
    const auto renewed_room = renewed.json();
    const auto& listed = at(renewed_room, "pairs").as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(str(listed[0], "pairId"), pair);
    EXPECT_EQ(str(listed[0], "peerId"), w.bob.id);
    EXPECT_EQ(str(listed[0], "offererId"), w.bob.id);
    // Without a connection id the caller's own membership counts; an outsider has none.
    EXPECT_EQ(w.http.request("PUT", renew_path, "{}", w.bob.token).status, 200u);
    auto none = w.http.request("PUT", renew_path, "{}", w.cid.token);
    EXPECT_EQ(none.status, 404u);
    EXPECT_NE(none.body.find("40400"), std::string::npos);
    EXPECT_EQ(w.http.request("PUT", renew_path, R"({"connectionId":"1"})", w.ann.token).status, 404u);

    // Bob leaves: ann's pair is closed with "left", and bob's lease is gone.
    ASSERT_EQ(w.http.request("DELETE", renew_path + "?connectionId=" + str(b, "connectionId"), {}, w.bob.token).status,
              204u);
    auto closed = next_event(w.ann_gw, "directSignal");
    ASSERT_TRUE(closed);
    EXPECT_EQ(str(*closed, "kind"), "close");
    EXPECT_EQ(str(*closed, "reason"), "left");
    EXPECT_EQ(str(*closed, "pairId"), pair);
    EXPECT_EQ(w.http.request("PUT", renew_path, "{}", w.bob.token).status, 404u);
    EXPECT_EQ(w.signal(w.ann, pair, R"({"kind":"offer","data":"x"})").status, 404u);
}

TEST(DirectVoice, AMemberWhoJoinsAgainReplacesItsPairs) {
    DirectWorld w;
    ASSERT_EQ(w.join(w.ann).status, 200u);
    auto b1 = w.join(w.bob).json();
    const auto first_pair = str(at(at(b1, "direct"), "pairs").as_array()[0], "pairId");
    ASSERT_TRUE(next_event(w.ann_gw, "directSignal"));
    auto b2 = w.join(w.bob).json();
    const auto second_pair = str(at(at(b2, "direct"), "pairs").as_array()[0], "pairId");
    EXPECT_NE(first_pair, second_pair);
    // Ann hears of the old pair's end and of the new one, and only the new one works.
    auto close = next_event(w.ann_gw, "directSignal");
    ASSERT_TRUE(close);
    EXPECT_EQ(str(*close, "kind"), "close");
    EXPECT_EQ(str(*close, "pairId"), first_pair);
    auto open = next_event(w.ann_gw, "directSignal");
    ASSERT_TRUE(open);
    EXPECT_EQ(str(*open, "kind"), "open");
    EXPECT_EQ(str(*open, "pairId"), second_pair);
    EXPECT_EQ(w.signal(w.bob, first_pair, R"({"kind":"offer","data":"x"})").status, 404u);
    EXPECT_EQ(w.signal(w.bob, second_pair, R"({"kind":"offer","data":"x"})").status, 204u);
}

// Two peers stuck in a loop of restarts must not keep the relay (and each other) busy
// without end: one user's signals on a pair are limited in rate, closing is not.
TEST(DirectVoice, AFloodOfSignalsIsCutOffButTheCloseStillGoesThrough) {
    DirectWorld w;
    ASSERT_EQ(w.join(w.ann).status, 200u);
    const auto joined = w.join(w.bob).json();
    const auto pair = str(at(at(joined, "direct"), "pairs").as_array()[0], "pairId");
    ASSERT_TRUE(next_event(w.ann_gw, "directSignal"));  // the open

    int relayed = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
        auto reply = w.signal(w.bob, pair, R"({"kind":"candidate","data":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
        if (reply.status == 204u)
            ++relayed;
        else if (reply.status == 429u)
            ++refused;
        else
            ADD_FAILURE() << reply.status << " " << reply.body;
    }
    EXPECT_GE(relayed, 100) << "a call's own signals must get through";
    EXPECT_LE(relayed, 200);
    EXPECT_EQ(relayed + refused, 400);
    // Ann gets what was accepted, and then (nothing else in between) the close, which
    // always passes.
    for (int i = 0; i < relayed; ++i) {
        auto candidate = next_event(w.ann_gw, "directSignal");
        ASSERT_TRUE(candidate) << i;
        ASSERT_EQ(str(*candidate, "kind"), "candidate");
    }
    EXPECT_EQ(w.signal(w.bob, pair, R"({"kind":"close","reason":"left"})").status, 204u);
    auto close = next_event(w.ann_gw, "directSignal");
    ASSERT_TRUE(close);
    EXPECT_EQ(str(*close, "kind"), "close");
}

// The same holds for a screen shared peer to peer: one user's signals on a viewing
// session are limited in rate, its end is not.
TEST(DirectShare, AFloodOfSignalsIsCutOffButTheEndStillGoesThrough) {
    DirectWorld w;
    auto watched = w.bob_watches_anns_share();
    ASSERT_EQ(watched.status, 200u) << watched.body;
    const auto session = str(watched.json(), "sessionId");
    auto watch = next_event(w.ann_gw, "p2pSignal");
    ASSERT_TRUE(watch);
    ASSERT_EQ(str(*watch, "kind"), "watch");

    const auto signal = [&](const Account& who, const std::string& body) {
        return w.http.request("POST", "/v1/voice/p2p/" + session, body, who.token);
    };
    int relayed = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
        auto reply = signal(w.bob, R"({"kind":"candidate","data":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
        if (reply.status == 204u) {
            ++relayed;
        } else if (reply.status == 429u) {
            ++refused;
            EXPECT_GT(num(reply.json(), "retryAfterMs"), 0u) << reply.body;
        } else {
            ADD_FAILURE() << reply.status << " " << reply.body;
        }
    }
    EXPECT_GE(relayed, 100) << "a share's own signals must get through";
    EXPECT_LE(relayed, 200);
    EXPECT_EQ(relayed + refused, 400);
    // The sharer's own signals on the session are counted apart from the viewer's.
    EXPECT_EQ(signal(w.ann, R"({"kind":"offer","data":"v=0"})").status, 204u);
    // Ann gets what was accepted; bob's end then passes, and reaches her.
    for (int i = 0; i < relayed; ++i) {
        auto candidate = next_event(w.ann_gw, "p2pSignal");
        ASSERT_TRUE(candidate) << i;
        ASSERT_EQ(str(*candidate, "kind"), "candidate");
    }
    EXPECT_EQ(signal(w.bob, R"({"kind":"end","reason":"stopped"})").status, 204u);
    auto end = next_event(w.ann_gw, "p2pSignal");
    ASSERT_TRUE(end);
    EXPECT_EQ(str(*end, "kind"), "end");
}

// A share left behind in a channel the sharer moved from makes way for the one it
// announces next: its viewer's session ends, and the sharer's voice state goes straight
// to the new stream, with no state without one in between (the sharer's client would
// take that for the end of the share it has just started).
TEST(DirectShare, AnEarlierShareInAnotherChannelIsReplacedWithoutAStateWithoutAStream) {
    DirectWorld w;
    auto lounge = w.http.request("POST", "/v1/guilds/" + w.guild + "/channels", R"({"kind":"voice","name":"Lounge"})",
                                 w.ann.token);
    ASSERT_EQ(lounge.status, 200u) << lounge.body;
    const auto second = str(lounge.json(), "id");
    ASSERT_EQ(w.http.request("PATCH", "/v1/channels/" + second, direct_settings, w.ann.token).status, 200u);
    auto watched = w.bob_watches_anns_share();
    ASSERT_EQ(watched.status, 200u) << watched.body;
    const auto session = str(watched.json(), "sessionId");

    ASSERT_EQ(w.http.request("POST", "/v1/channels/" + second + "/voice/join", direct_join, w.ann.token).status, 200u);
    // Ann's own states up to the one of her join of the second channel.
    for (;;) {
        auto state = next_event(w.ann_gw, "voiceStateUpdate");
        ASSERT_TRUE(state);
        const auto* channel = state->find("channelId");
        if (str(*state, "userId") == w.ann.id && channel && channel->is_string() && channel->as_string() == second)
            break;
    }
    auto shared = w.http.request("PUT", "/v1/channels/" + second + "/voice/p2p", R"({"audio":false})", w.ann.token);
    ASSERT_EQ(shared.status, 200u) << shared.body;
    const auto answered = at(at(shared.json(), "state"), "stream");
    auto state = next_event(w.ann_gw, "voiceStateUpdate");
    ASSERT_TRUE(state);
    EXPECT_EQ(str(*state, "userId"), w.ann.id);
    EXPECT_EQ(str(*state, "channelId"), second);
    const auto* stream = state->find("stream");
    ASSERT_TRUE(stream && stream->is_object()) << state->to_text();
    EXPECT_EQ(str(*stream, "mode"), "p2p");
    EXPECT_EQ(num(*stream, "since"), num(answered, "since"));

    // Bob's session on the share of the first channel ended when ann left it.
    for (;;) {
        auto signal = next_event(w.bob_gw, "p2pSignal");
        ASSERT_TRUE(signal);
        if (str(*signal, "sessionId") != session) continue;
        EXPECT_EQ(str(*signal, "kind"), "end");
        EXPECT_EQ(str(*signal, "reason"), "left");
        break;
    }
    // The new share is the one a member of the second channel watches.
    ASSERT_EQ(w.http.request("POST", "/v1/channels/" + second + "/voice/join", direct_join, w.cid.token).status, 200u);
    EXPECT_EQ(w.http
                  .request("POST", "/v1/channels/" + second + "/voice/p2p/watch", R"({"userId":")" + w.ann.id + "\"}",
                           w.cid.token)
                  .status,
              200u);
}

// A user signed in on a second device too: the signals of their call go to the device in
// the channel, so the other one, in no call, never sees (and refuses) them.
GatewayClient& second_device(DirectWorld& w, std::optional<GatewayClient>& other, const Account* who = nullptr,
                             std::string* token = nullptr) {
    if (!who) who = &w.ann;
    auto login = w.http.request("POST", "/v1/auth/login",
                                R"({"username":")" + who->username + R"(","password":")" + who->password + R"("})");
    EXPECT_EQ(login.status, 200u) << login.body;
    other.emplace(w.server);
    const auto signed_in = str(login.json(), "token");
    identify(*other, signed_in);
    if (token) *token = signed_in;
    return *other;
}

TEST(DirectShare, SignalsGoToTheSharersDeviceInTheChannelNotItsOtherDevices) {
    DirectWorld w;
    std::optional<GatewayClient> device;
    auto& other = second_device(w, device);
    auto watched = w.bob_watches_anns_share();
    ASSERT_EQ(watched.status, 200u) << watched.body;
    auto watch = next_event(w.ann_gw, "p2pSignal");
    ASSERT_TRUE(watch);
    EXPECT_EQ(str(*watch, "kind"), "watch");
    EXPECT_FALSE(next_event(other, "p2pSignal", std::chrono::milliseconds(300)))
        << "the device outside the channel got the share's signal";
    // What the viewer sends on the session reaches the sharing device too.
    const auto session = str(watched.json(), "sessionId");
    EXPECT_EQ(
        w.http.request("POST", "/v1/voice/p2p/" + session, R"({"kind":"end","reason":"stopped"})", w.bob.token).status,
        204u);
    auto end = next_event(w.ann_gw, "p2pSignal");
    ASSERT_TRUE(end);
    EXPECT_EQ(str(*end, "kind"), "end");
    EXPECT_FALSE(next_event(other, "p2pSignal", std::chrono::milliseconds(300)));
}

// Ann is in voice on one device; her other sign-in, in no call, may not announce a share
// there, neither a first one nor a renewal of the share her device in voice runs, which
// stays as that device announced it.
TEST(DirectShare, OnlyTheSignInThatHoldsTheVoiceConnectionAnnouncesAShare) {
    DirectWorld w;
    std::optional<GatewayClient> device;
    std::string other_token;
    (void)second_device(w, device, &w.ann, &other_token);
    ASSERT_EQ(w.join(w.ann).status, 200u);
    ASSERT_EQ(w.join(w.bob).status, 200u);
    const auto announce = [&](const std::string& token, const std::string& body) {
        return w.http.request("PUT", "/v1/channels/" + w.voice + "/voice/p2p", body, token);
    };
    const auto expect_refused = [](const HttpReply& reply) {
        EXPECT_EQ(reply.status, 404u) << reply.body;
        EXPECT_NE(reply.body.find("40400"), std::string::npos) << reply.body;
    };

    expect_refused(announce(other_token, R"({"audio":true})"));
    auto watch = w.http.request("POST", "/v1/channels/" + w.voice + "/voice/p2p/watch",
                                R"({"userId":")" + w.ann.id + "\"}", w.bob.token);
    EXPECT_EQ(watch.status, 404u) << watch.body;
    EXPECT_NE(watch.body.find("40401"), std::string::npos) << "a share began: " << watch.body;

    const auto anns_stream_with_audio = [&](const json::Value& state) {
        const auto* stream = state.find("stream");
        const auto* audio = stream && stream->is_object() ? stream->find("audio") : nullptr;
        return str(state, "userId") == w.ann.id && audio && *audio == json::Value::boolean(true);
    };
    auto shared = announce(w.ann.token, R"({"audio":false})");
    ASSERT_EQ(shared.status, 200u) << shared.body;
    ASSERT_TRUE(next_event(w.bob_gw, "voiceStateUpdate", std::chrono::seconds(10), [&](const json::Value& state) {
        return str(state, "userId") == w.ann.id && state.find("stream") && state.find("stream")->is_object();
    }));
    expect_refused(announce(other_token, R"({"audio":true})"));
    // (A wait that runs out ends the gateway client: cid's sees what follows.)
    EXPECT_FALSE(next_event(w.bob_gw, "voiceStateUpdate", std::chrono::milliseconds(500), anns_stream_with_audio))
        << "the other sign-in changed the share";
    // The device in voice still renews its own share, and that change is published.
    auto renewed = announce(w.ann.token, R"({"audio":true})");
    ASSERT_EQ(renewed.status, 200u) << renewed.body;
    EXPECT_TRUE(next_event(w.cid_gw, "voiceStateUpdate", std::chrono::seconds(10), anns_stream_with_audio));
}

// Ann is in voice on one device, shares, and watches bob's share; her other sign-in, in
// no call, may not stop her share, watch, or signal on her session: each is refused as
// an announce from it is, and leaves her share and her session as they were. The
// device in voice is let through on each route.
TEST(DirectShare, OnlyTheSignInThatHoldsTheVoiceConnectionStopsWatchesAndSignals) {
    using Send = std::function<HttpReply(DirectWorld&, const std::string& session, const std::string& token)>;
    struct Row {
        const char* route;
        Send send;
        unsigned accepted;
    };
    const auto share_path = [](DirectWorld& w) { return "/v1/channels/" + w.voice + "/voice/p2p"; };
    const Row rows[] = {
        {"announce",
         [&](DirectWorld& w, const std::string&, const std::string& token) {
             return w.http.request("PUT", share_path(w), R"({"audio":false})", token);
         },
         200u},
        {"stop",
         [&](DirectWorld& w, const std::string&, const std::string& token) {
             return w.http.request("DELETE", share_path(w), {}, token);
         },
         204u},
        {"watch",
         [&](DirectWorld& w, const std::string&, const std::string& token) {
             return w.http.request("POST", share_path(w) + "/watch", R"({"userId":")" + w.bob.id + "\"}", token);
         },
         200u},
        {"signal",
         [](DirectWorld& w, const std::string& session, const std::string& token) {
             return w.http.request("POST", "/v1/voice/p2p/" + session, R"({"kind":"end","reason":"unwatched"})", token);
         },
         204u},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.route);
        DirectWorld w;
        std::optional<GatewayClient> device;
        std::string other_token;
        (void)second_device(w, device, &w.ann, &other_token);
        ASSERT_EQ(w.join(w.ann).status, 200u);
        ASSERT_EQ(w.join(w.bob).status, 200u);
        ASSERT_EQ(w.join(w.cid).status, 200u);
        ASSERT_EQ(w.http.request("PUT", share_path(w), R"({"audio":true})", w.ann.token).status, 200u);
        ASSERT_EQ(w.http.request("PUT", share_path(w), R"({"audio":true})", w.bob.token).status, 200u);
        auto watched =
            w.http.request("POST", share_path(w) + "/watch", R"({"userId":")" + w.bob.id + "\"}", w.ann.token);
        ASSERT_EQ(watched.status, 200u) << watched.body;
        const auto session = str(watched.json(), "sessionId");

        auto refused = row.send(w, session, other_token);
        EXPECT_EQ(refused.status, 404u) << refused.body;
        EXPECT_NE(refused.body.find("40400"), std::string::npos) << refused.body;
        // Her share still takes a viewer, and her session still carries her signals.
        auto cids = w.http.request("POST", share_path(w) + "/watch", R"({"userId":")" + w.ann.id + "\"}", w.cid.token);
        EXPECT_EQ(cids.status, 200u) << "her share ended: " << cids.body;
        auto candidate =
            w.http.request("POST", "/v1/voice/p2p/" + session, R"({"kind":"candidate","data":"c"})", w.ann.token);
        EXPECT_EQ(candidate.status, 204u) << "her session ended: " << candidate.body;

        auto accepted = row.send(w, session, w.ann.token);
        EXPECT_EQ(accepted.status, row.accepted) << accepted.body;
    }
}

// The next p2pSignal of that session; none within the bound.
std::optional<json::Value> next_signal_of(GatewayClient& gw, const std::string& session,
                                          std::chrono::milliseconds within = std::chrono::seconds(10)) {
    return next_event(gw, "p2pSignal", within, [&](const json::Value& d) { return str(d, "sessionId") == session; });
}

// Ann shares and bob watches; then a new voice connection of ann's takes the place of
// the one that shares: her own client joining again, or her other device taking her
// voice over, in the same channel or another. The share ends with that connection, as on
// any other leave: bob is told, and neither the old session nor a new watch reaches the
// device that holds ann's voice now. A device that was taken over is told its sessions
// ended: "replaced" when the share's channel is still ann's, "left" when it is not.
TEST(DirectShare, ANewConnectionOfTheSharersEndsTheirShare) {
    struct Row {
        const char* name;
        bool other_device;
        bool other_channel;
        const char* reason;
    };
    for (const auto& row : {Row{"joins again", false, false, "left"}, Row{"taken over", true, false, "replaced"},
                            Row{"taken over into another channel", true, true, "left"}}) {
        SCOPED_TRACE(row.name);
        DirectWorld w;
        std::string target = w.voice;
        if (row.other_channel) {
            auto made = w.http.request("POST", "/v1/guilds/" + w.guild + "/channels",
                                       R"({"kind":"voice","name":"Lounge"})", w.ann.token);
            ASSERT_EQ(made.status, 200u) << made.body;
            target = str(made.json(), "id");
            ASSERT_EQ(w.http.request("PATCH", "/v1/channels/" + target, direct_settings, w.ann.token).status, 200u);
        }
        std::optional<GatewayClient> device;
        std::string second_token;
        auto& other = second_device(w, device, &w.ann, &second_token);
        auto watched = w.bob_watches_anns_share();
        ASSERT_EQ(watched.status, 200u) << watched.body;
        const auto session = str(watched.json(), "sessionId");
        auto watch = next_signal_of(w.ann_gw, session);
        ASSERT_TRUE(watch);
        ASSERT_EQ(str(*watch, "kind"), "watch");

        auto joined = w.http.request(
            "POST", "/v1/channels/" + target + "/voice/join",
            row.other_device ? R"({"selfMute":false,"selfDeaf":false,"direct":true,"replaceOtherDevice":true})"
                             : direct_join,
            row.other_device ? second_token : w.ann.token);
        ASSERT_EQ(joined.status, 200u) << joined.body;

        auto ended = next_signal_of(w.bob_gw, session);
        ASSERT_TRUE(ended) << "the viewer was not told";
        EXPECT_EQ(str(*ended, "kind"), "end");
        EXPECT_EQ(str(*ended, "reason"), row.reason);
        if (row.other_device) {
            auto told = next_signal_of(w.ann_gw, session);
            ASSERT_TRUE(told) << "the device taken over was not told";
            EXPECT_EQ(str(*told, "kind"), "end");
            EXPECT_EQ(str(*told, "reason"), row.reason);
        }
        EXPECT_EQ(w.http.request("POST", "/v1/voice/p2p/" + session, R"({"kind":"candidate","data":"c"})", w.bob.token)
                      .status,
                  404u);
        auto again = w.http.request("POST", "/v1/channels/" + w.voice + "/voice/p2p/watch",
                                    R"({"userId":")" + w.ann.id + "\"}", w.bob.token);
        EXPECT_EQ(again.status, 404u) << again.body;
        EXPECT_NE(again.body.find("40401"), std::string::npos) << again.body;
        auto& now_in_voice = row.other_device ? other : w.ann_gw;
        EXPECT_FALSE(next_event(now_in_voice, "p2pSignal", std::chrono::milliseconds(300)))
            << "the device in voice now got a signal of a share it does not hold";
    }
}

// Bob watches two shares, ann's and cid's; then his voice connection leaves the share's
// channel, in each way it can. His client lets its side of the sessions go and tells
// nobody, so the service ends both: each sharer is told bob left, and neither session
// carries anything more. When another device of bob's took his voice over, the device
// that held the sessions is told too: "replaced" when the new one is in the same
// channel, "left" when not; the device in voice now hears nothing of them.
TEST(DirectShare, AViewerWhoLeavesTheChannelEndsTheirSessionsAtTheSharers) {
    enum class Way { leaves, disconnected, moved, switches, joins_again, taken_over, taken_over_elsewhere };
    struct Row {
        const char* name;
        Way way;
        const char* old_device_told;  // the end's reason at bob's device taken over (none: not taken over)
    };
    for (const auto& row :
         {Row{"leaves", Way::leaves, nullptr}, Row{"disconnected by a moderator", Way::disconnected, nullptr},
          Row{"moved by a moderator", Way::moved, nullptr}, Row{"switches channel", Way::switches, nullptr},
          Row{"joins again", Way::joins_again, nullptr},
          Row{"taken over by another device", Way::taken_over, "replaced"},
          Row{"taken over into another channel", Way::taken_over_elsewhere, "left"}}) {
        SCOPED_TRACE(row.name);
        DirectWorld w;
        auto made = w.http.request("POST", "/v1/guilds/" + w.guild + "/channels", R"({"kind":"voice","name":"Lounge"})",
                                   w.ann.token);
        ASSERT_EQ(made.status, 200u) << made.body;
        const auto lounge = str(made.json(), "id");
        ASSERT_EQ(w.http.request("PATCH", "/v1/channels/" + lounge, direct_settings, w.ann.token).status, 200u);
        std::optional<GatewayClient> device;
        std::string second_token;
        auto& bobs_other = second_device(w, device, &w.bob, &second_token);
        auto watched = w.bob_watches_anns_share();
        ASSERT_EQ(watched.status, 200u) << watched.body;
        ASSERT_EQ(w.join(w.cid).status, 200u);
        ASSERT_EQ(
            w.http.request("PUT", "/v1/channels/" + w.voice + "/voice/p2p", R"({"audio":false})", w.cid.token).status,
            200u);
        auto watched_cid = w.http.request("POST", "/v1/channels/" + w.voice + "/voice/p2p/watch",
                                          R"({"userId":")" + w.cid.id + "\"}", w.bob.token);
        ASSERT_EQ(watched_cid.status, 200u) << watched_cid.body;
        struct Watch {
            GatewayClient& sharer_gw;
            const Account& sharer;
            std::string session;
        };
        const Watch watches[] = {{w.ann_gw, w.ann, str(watched.json(), "sessionId")},
                                 {w.cid_gw, w.cid, str(watched_cid.json(), "sessionId")}};
        for (const auto& watch : watches) {
            auto asked = next_signal_of(watch.sharer_gw, watch.session);
            ASSERT_TRUE(asked);
            ASSERT_EQ(str(*asked, "kind"), "watch");
        }

        const auto taken_over = [&](const std::string& channel) {
            return w.http.request("POST", "/v1/channels/" + channel + "/voice/join",
                                  R"({"selfMute":false,"selfDeaf":false,"direct":true,"replaceOtherDevice":true})",
                                  second_token);
        };
        HttpReply done;
        switch (row.way) {
            case Way::leaves:
                done = w.http.request("DELETE", "/v1/channels/" + w.voice + "/voice/direct", "", w.bob.token);
                break;
            case Way::disconnected:
                done = w.http.request("DELETE", "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id, "", w.ann.token);
                break;
            case Way::moved:
                done = w.http.request("POST", "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id + "/move",
                                      R"({"channelId":")" + lounge + "\"}", w.ann.token);
                break;
            case Way::switches:
                done = w.http.request("POST", "/v1/channels/" + lounge + "/voice/join", direct_join, w.bob.token);
                break;
            case Way::joins_again: done = w.join(w.bob); break;
            case Way::taken_over: done = taken_over(w.voice); break;
            case Way::taken_over_elsewhere: done = taken_over(lounge); break;
        }
        ASSERT_LT(done.status, 300u) << done.body;

        for (const auto& watch : watches) {
            SCOPED_TRACE(watch.sharer.username);
            auto ended = next_signal_of(watch.sharer_gw, watch.session, std::chrono::seconds(3));
            EXPECT_TRUE(ended) << "the sharer was not told";
            if (ended) {
                EXPECT_EQ(str(*ended, "kind"), "end");
                EXPECT_EQ(str(*ended, "reason"), "left");
                EXPECT_EQ(str(*ended, "viewerId"), w.bob.id);
                // The service ends it, not the viewer's client.
                EXPECT_EQ(ended->find("from"), nullptr) << ended->to_text();
            }
            if (row.old_device_told) {
                auto told = next_signal_of(w.bob_gw, watch.session, std::chrono::seconds(3));
                EXPECT_TRUE(told) << "the device taken over was not told";
                if (told) {
                    EXPECT_EQ(str(*told, "kind"), "end");
                    EXPECT_EQ(str(*told, "reason"), row.old_device_told);
                    EXPECT_EQ(told->find("from"), nullptr) << told->to_text();
                }
            }
            // Neither side may signal on it any more.
            const Account* const sides[] = {&watch.sharer, &w.bob};
            for (const auto* who : sides)
                EXPECT_EQ(w.http
                              .request("POST", "/v1/voice/p2p/" + watch.session, R"({"kind":"candidate","data":"c"})",
                                       who->token)
                              .status,
                          404u)
                    << who->username;
        }
        if (row.old_device_told) {
            EXPECT_FALSE(next_event(bobs_other, "p2pSignal", std::chrono::milliseconds(300)))
                << "the device in voice now got the end of sessions it does not hold";
        }
    }
}

// A viewer who stays in the channel keeps watching: the sharer hears nothing when
// another member leaves, and the session still carries the viewer's signals.
TEST(DirectShare, AnotherMemberLeavingEndsNoSessionOfTheViewers) {
    DirectWorld w;
    ASSERT_EQ(w.join(w.cid).status, 200u);
    auto watched = w.bob_watches_anns_share();
    ASSERT_EQ(watched.status, 200u) << watched.body;
    const auto session = str(watched.json(), "sessionId");
    ASSERT_TRUE(next_signal_of(w.ann_gw, session));
    ASSERT_EQ(w.http.request("DELETE", "/v1/channels/" + w.voice + "/voice/direct", "", w.cid.token).status, 204u);
    EXPECT_EQ(
        w.http.request("POST", "/v1/voice/p2p/" + session, R"({"kind":"candidate","data":"c"})", w.bob.token).status,
        204u);
    auto relayed = next_signal_of(w.ann_gw, session, std::chrono::seconds(3));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(str(*relayed, "kind"), "candidate");
}

TEST(DirectVoice, APairsSignalsGoToTheMembersDeviceInTheChannelNotItsOtherDevices) {
    DirectWorld w;
    std::optional<GatewayClient> device;
    auto& other = second_device(w, device);
    ASSERT_EQ(w.join(w.ann).status, 200u);
    ASSERT_EQ(w.join(w.bob).status, 200u);
    auto open = next_event(w.ann_gw, "directSignal");
    ASSERT_TRUE(open);
    EXPECT_EQ(str(*open, "kind"), "open");
    EXPECT_FALSE(next_event(other, "directSignal", std::chrono::milliseconds(300)))
        << "the device outside the channel got the pair's signal";
}

TEST(DirectVoice, APathChangeTellsTheMembersInsideToJoinAgain) {
    DirectWorld w;
    ASSERT_EQ(w.join(w.ann).status, 200u);
    auto back = w.http.request("PATCH", "/v1/channels/" + w.voice,
                               R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"server"}})", w.ann.token);
    ASSERT_EQ(back.status, 200u) << back.body;
    auto reset = next_event(w.ann_gw, "voiceRoomReset");
    ASSERT_TRUE(reset);
    EXPECT_EQ(str(*reset, "channelId"), w.voice);
    EXPECT_EQ(str(*reset, "path"), "server");
    EXPECT_EQ(str(*reset, "reason"), "pathChanged");
    // Nobody is in voice for bob's sake: he is not told.
    EXPECT_FALSE(next_event(w.bob_gw, "voiceRoomReset", std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace oru::chat::testing
