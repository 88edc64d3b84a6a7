// A direct call: two oru-cli users, each on a private PulseAudio server, in a voice
// channel on the direct path of the stand-in chat service. Both accept the notice and
// join; their pair connects peer to peer, a tone into A's microphone reaches B's
// speaker while the media server sees no participant at all, and when A ends the call
// the pair is closed on both sides and both are idle. Called again, the channel's
// move to the media server takes both into its room, and its move back asks the one
// who withdrew the notice again. Every wait is bounded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "voice_fixture.hpp"

namespace {

namespace ct = oru::chat::testing;
using namespace oru::test::voice;
using namespace std::chrono_literals;

TEST(DirectCallEndToEnd, ACallsBDirectlyAndTheVoiceGoesPeerToPeer) {
    auto pulse_a = start_pulse();
    auto pulse_b = start_pulse();
    ASSERT_TRUE(pulse_a && pulse_b);
    // The media server runs, so that its request log can show it was never used.
    Servers servers("oru-direct-e2e", {});
    ASSERT_TRUE(servers.ok());
    const auto& media_url = servers.media_url;
    const auto& service = servers.service;

    // B owns the guild, whose voice channel runs on the direct path; A is a member.
    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    const auto voice = make_hall(api, b, a).voice;
    ASSERT_FALSE(voice.empty());
    auto direct = api.request("PATCH", "/v1/channels/" + voice,
                              R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})", b.token);
    ASSERT_EQ(direct.status, 200u) << direct.body;

    CliUser ca(pulse_a->server(), service, a, {.stem = "oru-direct-cli"});
    CliUser cb(pulse_b->server(), service, b, {.stem = "oru-direct-cli"});
    ASSERT_TRUE(ca.signed_in() && cb.signed_in()) << ca.login_reply() << cb.login_reply();
    ASSERT_NE(ca.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);

    // Without the notice accepted the join is refused; the refusal is the page's word.
    const auto refused = ca.call("join_voice", join);
    EXPECT_NE(refused.find("has not accepted the direct-voice notice"), std::string::npos) << refused;

    for (auto* caller : {&ca, &cb})
        ASSERT_NE(caller->call("set_direct_voice_consent", R"({"accepted":true})").find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(ca.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    // A joined second, so A offers; both see the pair connect.
    const auto a_pair = ca.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")");
    EXPECT_FALSE(a_pair.empty()) << ca.lines_with("directPair");
    EXPECT_NE(a_pair.find(R"("weOffer":true)"), std::string::npos) << a_pair;
    EXPECT_FALSE(cb.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")").empty())
        << cb.lines_with("directPair");
    const auto listed = cb.call("direct_pairs");
    EXPECT_NE(listed.find(fmt::format(R"("peerId":"{}")", a.id)), std::string::npos) << listed;

    // A speaks: the tone reaches B's speaker, and B sees A speaking.
    ASSERT_TRUE(pulse_a->start_tone(440, 0.5, 400ms, 200ms));
    auto heard = pulse_b->wait_for_tone(440, 20s);
    EXPECT_TRUE(heard && heard->found) << "the tone never reached B's speaker";
    EXPECT_FALSE(
        cb.wait_event(R"("event":"speaking")", 20s, fmt::format(R"("userId":"{}","speaking":true)", a.id)).empty())
        << cb.lines_with("speaking");

    // The media server never had anyone: the voice went peer to peer.
    auto participants = http(media_url, "GET", "/__control/participants");
    ASSERT_EQ(participants.first, 200u);
    EXPECT_EQ(participants.second.find("identity"), std::string::npos) << participants.second;
    auto requests = http(media_url, "GET", "/__control/requests");
    ASSERT_EQ(requests.first, 200u);
    EXPECT_EQ(requests.second.find("/rtc"), std::string::npos) << requests.second;

    // A ends the call: A is idle, B's pair is closed, and B, alone, leaves too.
    pulse_a->stop_tone();
    ASSERT_NE(ca.call("leave_voice").find("\"ok\""), std::string::npos);
    // The pair is reported closed before the voice state goes idle.
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 10s, R"("closed":"left")").empty())
        << ca.lines_with("directPair");
    EXPECT_FALSE(ca.wait_event(R"("state":"idle")", 10s).empty());
    EXPECT_FALSE(cb.wait_event(R"("event":"directPair")", 20s, R"("closed":"left")").empty())
        << cb.lines_with("directPair");
    const auto empty = cb.call("direct_pairs");
    EXPECT_NE(empty.find("[]"), std::string::npos) << empty;
    ASSERT_NE(cb.call("leave_voice").find("\"ok\""), std::string::npos);
    EXPECT_FALSE(cb.wait_event(R"("state":"idle")", 10s).empty());

    // Both call again; then the owner moves the channel to the media server: both
    // leave the direct call and join the room there, and the tone goes through it.
    ASSERT_NE(cb.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(ca.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")").empty());
    auto to_server = api.request("PATCH", "/v1/channels/" + voice,
                                 R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"server"}})", b.token);
    ASSERT_EQ(to_server.status, 200u) << to_server.body;
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 20s, R"("closed":"left")").empty());
    EXPECT_FALSE(ca.wait_event(R"("state":"connected")", 30s, voice).empty()) << "A never joined the room";
    EXPECT_FALSE(cb.wait_event(R"("state":"connected")", 30s, voice).empty()) << "B never joined the room";
    bool in_room = false;
    for (int i = 0; i < 100 && !in_room; ++i) {
        auto list = http(media_url, "GET", "/__control/participants");
        in_room = list.first == 200 && list.second.find(fmt::format(R"("identity":"{}")", a.id)) != std::string::npos;
        if (!in_room) std::this_thread::sleep_for(100ms);  // polling the server's list, bounded
    }
    EXPECT_TRUE(in_room) << "A is not in the media server's room";
    ASSERT_TRUE(pulse_a->start_tone(440, 0.5, 400ms, 200ms));
    heard = pulse_b->wait_for_tone(440, 20s);
    EXPECT_TRUE(heard && heard->found) << "the tone never reached B through the room";
    pulse_a->stop_tone();

    // Back to the direct path after A withdrew its consent: A leaves and is asked for
    // it again, B joins the direct call.
    ASSERT_NE(ca.call("set_direct_voice_consent", R"({"accepted":false})").find("\"ok\""), std::string::npos);
    auto to_direct = api.request("PATCH", "/v1/channels/" + voice,
                                 R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})", b.token);
    ASSERT_EQ(to_direct.status, 200u) << to_direct.body;
    // A leaves first (the voice state goes idle), then the page is asked for the notice.
    EXPECT_FALSE(ca.wait_event(R"("state":"idle")", 20s).empty());
    EXPECT_FALSE(ca.wait_event(R"("event":"voiceNotice")", 20s, "directConsentNeeded").empty());
    EXPECT_FALSE(cb.wait_event(R"("state":"connected")", 30s, voice).empty()) << "B never joined the direct call";
    ASSERT_NE(ca.call("leave_voice").find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("leave_voice").find("\"ok\""), std::string::npos);
}

}  // namespace
