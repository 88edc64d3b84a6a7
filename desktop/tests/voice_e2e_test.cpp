// Two people talk: two oru-cli users, each on a private PulseAudio server, in one
// voice channel of the stand-in chat service, with the stand-in media server carrying
// the room. A tone into A's microphone reaches B's speaker; mute, deafen, per-user
// volume, a moderator's move, a dropped signalling socket, a cut past the media
// server's departure timeout and the leave each show in what B hears or what the
// servers and the clients report. One scenario, one set of servers; every wait is
// bounded.

#include <gtest/gtest.h>

#include <cmath>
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

[[maybe_unused]] const bool quiet = quiet_child_logs();

class VoiceEndToEnd : public ::testing::Test {
protected:
    // The tone's loudest level in `bound` of B's speaker.
    double level_at_b(std::chrono::milliseconds span = 3000ms) {
        auto samples = pulse_b->record(span);
        if (!samples) {
            ADD_FAILURE() << samples.error();
            return -200;
        }
        return oru::test::strongest_tone(*samples, 440).level_dbfs;
    }
    bool b_hears_tone(std::chrono::milliseconds bound) {
        auto reading = pulse_b->wait_for_tone(440, bound);
        return reading && reading->found;
    }
    // B's speaker holds no tone over a whole stretch of 2.5 s, within three stretches (a
    // change takes effect through buffers whose depth varies with the machine's load).
    bool b_silent() {
        for (int stretch = 0; stretch < 3; ++stretch) {
            auto samples = pulse_b->record(2500ms);
            if (!samples) return false;
            auto reading = oru::test::strongest_tone(*samples, 440);
            if (!reading.found && reading.level_dbfs < -60) return true;
        }
        return false;
    }

    std::unique_ptr<oru::test::PulseHarness> pulse_a = start_pulse();
    std::unique_ptr<oru::test::PulseHarness> pulse_b = start_pulse();
};

TEST_F(VoiceEndToEnd, TwoPeopleTalk) {
    ASSERT_TRUE(pulse_a && pulse_b);
    Servers servers("oru-voice-e2e", {.webhook = true});
    ASSERT_TRUE(servers.ok());
    const auto& media_url = servers.media_url;
    const auto& service = servers.service;

    // B owns the guild (and may move members); A is a member.
    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    const auto hall = make_hall(api, b, a);
    const auto& guild = hall.guild;
    const auto& voice = hall.voice;
    ASSERT_FALSE(voice.empty());
    auto lounge_made =
        api.request("POST", "/v1/guilds/" + guild + "/channels", R"({"name":"Lounge","kind":"voice"})", b.token);
    ASSERT_EQ(lounge_made.status, 200u) << lounge_made.body;
    const auto lounge = ct::str(lounge_made.json(), "id");

    CliUser ta(pulse_a->server(), service, a);
    CliUser tb(pulse_b->server(), service, b);
    ASSERT_TRUE(ta.signed_in() && tb.signed_in()) << ta.login_reply() << tb.login_reply();
    ASSERT_NE(ta.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
    ASSERT_NE(tb.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);

    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);
    ASSERT_NE(ta.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(tb.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("state":"connected")", 20s, voice).empty());

    // A speaks: B hears the tone and sees A speaking.
    ASSERT_TRUE(pulse_a->start_tone(440, 0.5, 400ms, 200ms));
    EXPECT_TRUE(b_hears_tone(20s)) << "the tone never reached B's speaker";
    EXPECT_FALSE(
        tb.wait_event(R"("event":"speaking")", 20s, fmt::format(R"("userId":"{}","speaking":true)", a.id)).empty())
        << tb.lines_with("speaking");

    // A mutes: B hears nothing; A unmutes: the tone is back.
    ASSERT_NE(ta.call("set_self_mute", R"({"muted":true})").find("\"ok\""), std::string::npos);
    (void)pulse_b->record(1000ms);  // what was already on its way
    EXPECT_TRUE(b_silent()) << "B still hears A after A muted";
    ASSERT_NE(ta.call("set_self_mute", R"({"muted":false})").find("\"ok\""), std::string::npos);
    EXPECT_TRUE(b_hears_tone(15s));

    // B deafens: B's output is silent.
    ASSERT_NE(tb.call("set_self_deaf", R"({"deafened":true})").find("\"ok\""), std::string::npos);
    (void)pulse_b->record(1000ms);
    EXPECT_TRUE(b_silent()) << "B hears A while deafened";
    ASSERT_NE(tb.call("set_self_deaf", R"({"deafened":false})").find("\"ok\""), std::string::npos);
    EXPECT_TRUE(b_hears_tone(15s));

    // B, the owner, mutes A on the server: A's client shows it and takes its microphone
    // out of the room; lifted, the tone comes back.
    ta.skip_events();
    const auto moderate = [&](bool mute) {
        return tb.call("moderate_voice_member",
                       fmt::format(R"({{"guildId":"{}","userId":"{}","serverMute":{}}})", guild, a.id, mute));
    };
    ASSERT_NE(moderate(true).find("\"ok\""), std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("event":"voice")", 20s, R"("serverMute":true)").empty());
    (void)pulse_b->record(1000ms);
    EXPECT_TRUE(b_silent()) << "B still hears A while A is muted on the server";
    ASSERT_NE(moderate(false).find("\"ok\""), std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("event":"voice")", 20s, R"("serverMute":false)").empty());
    EXPECT_TRUE(b_hears_tone(15s)) << "the tone did not come back after the server mute was lifted";

    // A at half volume on B: about 6 dB lower.
    const double full = level_at_b();
    ASSERT_NE(tb.call("set_user_volume", fmt::format(R"({{"userId":"{}","volume":0.5}})", a.id)).find("\"ok\""),
              std::string::npos);
    (void)pulse_b->record(800ms);
    const double half = level_at_b();
    EXPECT_NEAR(full - half, 6.0, 2.5) << "full " << full << " dBFS, half " << half << " dBFS";
    ASSERT_NE(tb.call("set_user_volume", fmt::format(R"({{"userId":"{}","volume":1}})", a.id)).find("\"ok\""),
              std::string::npos);

    // B moves A to the lounge: A follows, and both see the new channel.
    ta.skip_events();
    tb.skip_events();
    ASSERT_NE(tb.call("move_voice_member",
                      fmt::format(R"({{"guildId":"{}","userId":"{}","channelId":"{}"}})", guild, a.id, lounge))
                  .find("\"ok\""),
              std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("event":"voiceNotice")", 20s, R"("kind":"moved")").empty());
    EXPECT_FALSE(ta.wait_event(R"("state":"connected")", 30s, lounge).empty()) << "A never connected in the lounge";
    EXPECT_FALSE(tb.wait_event("voiceStateUpdate", 20s, fmt::format(R"("channelId":"{}")", lounge)).empty());
    // And back, to talk again.
    ASSERT_NE(tb.call("move_voice_member",
                      fmt::format(R"({{"guildId":"{}","userId":"{}","channelId":"{}"}})", guild, a.id, voice))
                  .find("\"ok\""),
              std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("state":"connected")", 30s, voice).empty());
    EXPECT_TRUE(b_hears_tone(20s));

    // The media server drops A's signalling socket: reconnecting, connected, and the tone
    // is back within 5 s.
    ta.skip_events();
    const auto room = fmt::format("v_{}_{}", guild, voice);
    auto dropped = http(media_url, "POST", "/__control/inject",
                        fmt::format(R"({{"identity":"{}","room":"{}","action":"drop"}})", a.id, room));
    ASSERT_EQ(dropped.first, 200u) << dropped.second;
    EXPECT_FALSE(ta.wait_event(R"("state":"reconnecting")", 20s).empty());
    EXPECT_FALSE(ta.wait_event(R"("state":"connected")", 30s).empty());
    EXPECT_TRUE(b_hears_tone(5s)) << "the tone did not come back within 5 s";

    // A's signalling stays cut past the media server's departure timeout (every upgrade
    // refused meanwhile): the media server lets A go and the chat service ends A's voice
    // connection. A's client, refused on that connection's token, joins again through a
    // new grant: heard again, and in the channel as the guild sees it.
    ASSERT_EQ(http(media_url, "POST", "/__control/config", R"({"departureTimeoutMs":1000})").first, 200u);
    const auto refuse_upgrades = [&](unsigned status) {
        for (const char* path : {"/rtc", "/rtc/v1"})
            ASSERT_EQ(http(media_url, "POST", "/__control/status",
                           fmt::format(R"({{"path":"{}","status":{},"body":"down"}})", path, status))
                          .first,
                      200u);
    };
    refuse_upgrades(503);
    ta.skip_events();
    dropped = http(media_url, "POST", "/__control/inject",
                   fmt::format(R"({{"identity":"{}","room":"{}","action":"drop"}})", a.id, room));
    ASSERT_EQ(dropped.first, 200u) << dropped.second;
    EXPECT_FALSE(ta.wait_event(R"("state":"reconnecting")", 20s).empty());
    bool let_go = false;
    for (int i = 0; i < 200 && !let_go; ++i) {
        auto list = http(media_url, "GET", "/__control/participants");
        let_go = list.first == 200 && list.second.find(fmt::format(R"("identity":"{}")", a.id)) == std::string::npos;
        if (!let_go) std::this_thread::sleep_for(100ms);  // polling the server's list, bounded
    }
    EXPECT_TRUE(let_go) << "the media server never let A go";
    refuse_upgrades(0);
    const auto link_back = std::chrono::steady_clock::now();
    EXPECT_FALSE(ta.wait_event(R"("state":"connected")", 60s, voice).empty()) << "A never came back into the call";
    EXPECT_TRUE(b_hears_tone(30s)) << "B does not hear A after A came back";
    std::printf("[figure] past the departure timeout: A heard again %lld ms after its upgrades were taken again\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - link_back)
                        .count()));
    const auto listed = api.request("GET", "/v1/channels/" + voice + "/voice/stats", {}, b.token);
    EXPECT_NE(listed.body.find(fmt::format(R"("userId":"{}")", a.id)), std::string::npos)
        << "A is back in the call but not in the channel as the guild sees it: " << listed.body;

    // A leaves: the media server no longer lists A.
    pulse_a->stop_tone();
    ASSERT_NE(ta.call("leave_voice").find("\"ok\""), std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("state":"idle")", 10s).empty());
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        auto list = http(media_url, "GET", "/__control/participants");
        gone = list.first == 200 && list.second.find(fmt::format(R"("identity":"{}")", a.id)) == std::string::npos;
        if (!gone) std::this_thread::sleep_for(100ms);  // polling the server's list, bounded
    }
    EXPECT_TRUE(gone) << "A is still in the media server's participant list";
}

}  // namespace
