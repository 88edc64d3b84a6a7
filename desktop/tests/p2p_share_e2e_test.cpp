// A screen share watched peer to peer: two oru-cli users in a direct call of the
// stand-in chat service, each on a private PulseAudio server and X display; A's
// display is filled with one colour and shared directly, B watches it. B's statistics
// show A's screen at its size, decoded, and B's viewer window shows A's colour on B's
// display, while the media server never had a participant: the picture went peer to
// peer. When A stops, B's watch ends with "stopped" and the window closes. Every wait
// is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "screen_pixels.hpp"
#include "voice_fixture.hpp"

namespace {

namespace ct = oru::chat::testing;
using namespace oru::test::voice;
using namespace std::chrono_literals;

[[maybe_unused]] const bool quiet = quiet_child_logs();

TEST(P2pShareEndToEnd, BWatchesAsScreenPeerToPeer) {
    auto pulse_a = start_pulse();
    auto pulse_b = start_pulse();
    ASSERT_TRUE(pulse_a && pulse_b);
    constexpr std::uint32_t red = 0xff0000, blue = 0x0000ff;
    auto screen_a = oru::testing::XDisplay::start(1280, 720);
    auto screen_b = oru::testing::XDisplay::start(1280, 720);
    if (!screen_a || !screen_b) GTEST_SKIP() << "no X server";
    ASSERT_TRUE(screen_a->fill(red));
    ASSERT_TRUE(screen_b->fill(blue));
    // A's pointer, which the shared picture carries, away from where B looks.
    ASSERT_TRUE(screen_a->warp_pointer(8, 8));

    Servers servers("oru-p2p-e2e", {});
    ASSERT_TRUE(servers.ok());
    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    const auto voice = make_hall(api, b, a).voice;
    ASSERT_FALSE(voice.empty());
    auto direct = api.request("PATCH", "/v1/channels/" + voice,
                              R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})", b.token);
    ASSERT_EQ(direct.status, 200u) << direct.body;

    CliUser ca(pulse_a->server(), servers.service, a, {.stem = "oru-p2p-cli", .env = {{"DISPLAY", screen_a->name()}}});
    CliUser cb(pulse_b->server(), servers.service, b,
               {.stem = "oru-p2p-cli", .env = {{"DISPLAY", screen_b->name()}}, .args = {"--viewers"}});
    ASSERT_TRUE(ca.signed_in() && cb.signed_in()) << ca.login_reply() << cb.login_reply();
    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);
    for (auto* user : {&cb, &ca}) {
        ASSERT_NE(user->call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
        ASSERT_NE(user->call("set_direct_voice_consent", R"({"accepted":true})").find("\"ok\""), std::string::npos);
        ASSERT_NE(user->call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    }
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")").empty())
        << ca.lines_with("directPair");

    // A shares its screen directly.
    const auto sources = ca.call("list_share_sources");
    const auto id_at = sources.find(R"("id":")");
    ASSERT_NE(id_at, std::string::npos) << sources;
    const auto source_id = sources.substr(id_at + 6, sources.find('"', id_at + 6) - id_at - 6);
    const auto started = ca.call(
        "start_screen_share",
        fmt::format(R"({{"sourceId":"{}","kind":"screen","fps":15,"resolution":"source","audio":"none","mode":"p2p"}})",
                    source_id));
    ASSERT_NE(started.find(R"("ok":{"width":1280,"height":720,"audio":false})"), std::string::npos) << started;
    EXPECT_FALSE(ca.wait_event(R"("event":"p2pShare")", 10s, R"("width":1280)").empty()) << ca.lines_with("p2pShare");

    // B watches once its voice state names A's direct stream.
    std::string watched;
    for (int i = 0; i < 40; ++i) {
        watched = cb.call("watch_stream", fmt::format(R"({{"userId":"{}","popout":false}})", a.id));
        if (watched.find(R"("ok":null)") != std::string::npos) break;
        std::this_thread::sleep_for(250ms);  // until the voice state arrives, bounded
    }
    ASSERT_NE(watched.find(R"("ok":null)"), std::string::npos) << watched;
    EXPECT_FALSE(cb.wait_event(R"("event":"watching")", 10s, R"("watching":true)").empty());
    EXPECT_FALSE(cb.wait_event(R"("event":"voiceStats")", 40s, R"("width":1280,"height":720)").empty())
        << cb.lines_with("voiceStats").substr(0, 2000);
    // The share's numbers are told as A's (the statistics name the stream by its track).
    EXPECT_FALSE(
        cb.wait_event(R"("event":"voiceStats")", 10s, fmt::format(R"("streamsIn":[{{"userId":"{}")", a.id)).empty())
        << cb.lines_with("voiceStats").substr(0, 2000);

    // B's viewer window shows A's colour on B's display (it opens at the top left
    // corner, 960 × 540, with no window manager).
    const auto opened = cb.call("open_stream_window", fmt::format(R"({{"userId":"{}"}})", a.id));
    ASSERT_NE(opened.find(R"("ok":null)"), std::string::npos) << opened;
    EXPECT_TRUE(pixel_becomes(screen_b->name(), 480, 270, red, 40s))
        << "B's viewer does not show A's red:" << screen_samples(screen_b->name(), 1280, 720);

    // The media server never had anyone: the picture went peer to peer.
    auto participants = http(servers.media_url, "GET", "/__control/participants");
    ASSERT_EQ(participants.first, 200u);
    EXPECT_EQ(participants.second.find("identity"), std::string::npos) << participants.second;
    auto requests = http(servers.media_url, "GET", "/__control/requests");
    ASSERT_EQ(requests.first, 200u);
    EXPECT_EQ(requests.second.find("/rtc"), std::string::npos) << requests.second;

    // A stops: B's watch ends (`watching` false first), told why.
    ASSERT_NE(ca.call("stop_screen_share").find(R"("ok":null)"), std::string::npos);
    EXPECT_FALSE(cb.wait_event(R"("event":"watching")", 20s, R"("watching":false)").empty());
    EXPECT_FALSE(cb.wait_event(R"("event":"p2pWatchEnded")", 20s, R"("reason":"stopped")").empty())
        << cb.lines_with("p2pWatchEnded");
    EXPECT_TRUE(pixel_becomes(screen_b->name(), 480, 270, blue, 20s)) << "B's viewer stayed open";

    ASSERT_NE(ca.call("leave_voice").find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("leave_voice").find("\"ok\""), std::string::npos);
}

// In a channel of the media server: A shares directly and B watches; A replaces the
// direct share with one through the room, and B's viewer of the old share ends
// ("stopped"). A shares directly again and B watches again; B then leaves voice, which
// ends B's session with A as "left" and asks the service for nothing about the watch.
TEST(P2pShareEndToEnd, ARoomShareReplacesTheDirectShareAndBsViewerEnds) {
    auto pulse_a = start_pulse();
    auto pulse_b = start_pulse();
    ASSERT_TRUE(pulse_a && pulse_b);
    auto screen_a = oru::testing::XDisplay::start(640, 360);
    // B watches without a window, yet the watch commands need the viewers.
    auto screen_b = oru::testing::XDisplay::start(640, 360);
    if (!screen_a || !screen_b) GTEST_SKIP() << "no X server";
    ASSERT_TRUE(screen_a->fill(0x00ff00));

    Servers servers("oru-p2p-replace-e2e", {});
    ASSERT_TRUE(servers.ok());
    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    const auto voice = make_hall(api, b, a).voice;
    ASSERT_FALSE(voice.empty());
    CliUser ca(pulse_a->server(), servers.service, a, {.stem = "oru-p2p-cli", .env = {{"DISPLAY", screen_a->name()}}});
    CliUser cb(pulse_b->server(), servers.service, b,
               {.stem = "oru-p2p-cli", .env = {{"DISPLAY", screen_b->name()}}, .args = {"--viewers"}});
    ASSERT_TRUE(ca.signed_in() && cb.signed_in()) << ca.login_reply() << cb.login_reply();
    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);
    for (auto* user : {&cb, &ca}) {
        ASSERT_NE(user->call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
        ASSERT_NE(user->call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    }
    const auto sources = ca.call("list_share_sources");
    const auto id_at = sources.find(R"("id":")");
    ASSERT_NE(id_at, std::string::npos) << sources;
    const auto source_id = sources.substr(id_at + 6, sources.find('"', id_at + 6) - id_at - 6);
    const auto share = [&](const char* mode) {
        return ca.call("start_screen_share",
                       fmt::format(R"({{"sourceId":"{}","kind":"screen","fps":15,"resolution":"source","audio":"none",)"
                                   R"("mode":"{}"}})",
                                   source_id, mode));
    };
    const auto b_watches = [&] {
        std::string watched;
        for (int i = 0; i < 40; ++i) {
            watched = cb.call("watch_stream", fmt::format(R"({{"userId":"{}","popout":false}})", a.id));
            if (watched.find(R"("ok":null)") != std::string::npos) break;
            std::this_thread::sleep_for(250ms);  // until the voice state names the direct stream, bounded
        }
        return watched;
    };

    auto started = share("p2p");
    ASSERT_NE(started.find(R"("ok":{)"), std::string::npos) << started;
    ASSERT_NE(b_watches().find(R"("ok":null)"), std::string::npos);
    ASSERT_FALSE(cb.wait_event(R"("event":"watching")", 10s, R"("watching":true)").empty());

    started = share("server");
    ASSERT_NE(started.find(R"("ok":{)"), std::string::npos) << started;
    EXPECT_FALSE(cb.wait_event(R"("event":"p2pWatchEnded")", 20s, R"("reason":"stopped")").empty())
        << cb.lines_with("p2pWatchEnded");
    EXPECT_FALSE(ca.wait_event(R"("event":"p2pShare")", 10s, R"("share":null)").empty()) << ca.lines_with("p2pShare");

    started = share("p2p");
    ASSERT_NE(started.find(R"("ok":{)"), std::string::npos) << started;
    ASSERT_NE(b_watches().find(R"("ok":null)"), std::string::npos);
    ASSERT_FALSE(cb.wait_event(R"("event":"watching")", 10s, R"("watching":true)").empty());
    const auto signals = [&] {
        std::size_t n = 0;
        const auto log = api.request("GET", "/__control/requests").json();
        for (const auto& e : log.as_array())
            n += ct::str(e, "method") == "POST" && ct::str(e, "path").starts_with("/v1/voice/p2p/");
        return n;
    };
    // The session's signals (the same path as an end) settle before B leaves: none came
    // for a second (ten at the most).
    auto before = signals();
    using Clock = std::chrono::steady_clock;
    for (auto quiet_since = Clock::now(), until = quiet_since + 10s;
         Clock::now() < until && Clock::now() - quiet_since < 1s;) {
        std::this_thread::sleep_for(100ms);
        if (const auto now = signals(); now != before) {
            before = now;
            quiet_since = Clock::now();
        }
    }
    ASSERT_NE(cb.call("leave_voice").find("\"ok\""), std::string::npos);
    EXPECT_FALSE(cb.wait_event(R"("event":"watching")", 10s, R"("watching":false)").empty());
    EXPECT_EQ(signals(), before) << "the leave sent the service an end of the watch";
    ASSERT_NE(ca.call("leave_voice").find("\"ok\""), std::string::npos);
}

// B watches A's direct share on one device, its viewer window open; B's second sign-in
// then takes B's voice over, in the same channel or into another. The first device's
// watch ends, told "replaced" or "left", and its viewer window closes; the second
// device watches A's share and decodes its picture.
TEST(P2pShareEndToEnd, AViewersDeviceTakenOverEndsItsWatchAndTheNewDeviceWatches) {
    for (const bool same_channel : {true, false}) {
        SCOPED_TRACE(same_channel ? "taken over in the same channel" : "taken over into another channel");
        auto pulse_a = start_pulse();
        auto pulse_b = start_pulse();
        auto pulse_b2 = start_pulse();
        ASSERT_TRUE(pulse_a && pulse_b && pulse_b2);
        constexpr std::uint32_t green = 0x00ff00, blue = 0x0000ff;
        auto screen_a = oru::testing::XDisplay::start(640, 360);
        auto screen_b = oru::testing::XDisplay::start(1280, 720);
        if (!screen_a || !screen_b) GTEST_SKIP() << "no X server";
        ASSERT_TRUE(screen_a->fill(green));
        ASSERT_TRUE(screen_b->fill(blue));
        ASSERT_TRUE(screen_a->warp_pointer(8, 8));

        Servers servers("oru-p2p-takeover-e2e", {});
        ASSERT_TRUE(servers.ok());
        ct::HttpClient api(*servers.chat);
        auto a = ct::sign_up(api, "anna");
        auto b = ct::sign_up(api, "berk");
        const auto hall = make_hall(api, b, a);
        ASSERT_FALSE(hall.voice.empty());
        auto lounge = ct::str(api.request("POST", "/v1/guilds/" + hall.guild + "/channels",
                                          R"({"name":"Lounge","kind":"voice"})", b.token)
                                  .json(),
                              "id");
        ASSERT_FALSE(lounge.empty());
        CliUser ca(pulse_a->server(), servers.service, a,
                   {.stem = "oru-p2p-cli", .env = {{"DISPLAY", screen_a->name()}}});
        CliUser cb(pulse_b->server(), servers.service, b,
                   {.stem = "oru-p2p-cli", .env = {{"DISPLAY", screen_b->name()}}, .args = {"--viewers"}});
        ASSERT_TRUE(ca.signed_in() && cb.signed_in()) << ca.login_reply() << cb.login_reply();
        const auto join = fmt::format(R"({{"channelId":"{}"}})", hall.voice);
        for (auto* user : {&cb, &ca}) {
            ASSERT_NE(user->call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
            ASSERT_NE(user->call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
        }
        const auto sources = ca.call("list_share_sources");
        const auto id_at = sources.find(R"("id":")");
        ASSERT_NE(id_at, std::string::npos) << sources;
        const auto source_id = sources.substr(id_at + 6, sources.find('"', id_at + 6) - id_at - 6);
        const auto started =
            ca.call("start_screen_share",
                    fmt::format(R"({{"sourceId":"{}","kind":"screen","fps":15,"resolution":"source","audio":"none",)"
                                R"("mode":"p2p"}})",
                                source_id));
        ASSERT_NE(started.find(R"("ok":{)"), std::string::npos) << started;
        const auto watches = [&](CliUser& user) {
            std::string watched;
            for (int i = 0; i < 40; ++i) {
                watched = user.call("watch_stream", fmt::format(R"({{"userId":"{}","popout":false}})", a.id));
                if (watched.find(R"("ok":null)") != std::string::npos) break;
                std::this_thread::sleep_for(250ms);  // until the voice state names the direct stream, bounded
            }
            return watched;
        };
        ASSERT_NE(watches(cb).find(R"("ok":null)"), std::string::npos);
        ASSERT_FALSE(cb.wait_event(R"("event":"watching")", 10s, R"("watching":true)").empty());
        const auto opened = cb.call("open_stream_window", fmt::format(R"({{"userId":"{}"}})", a.id));
        ASSERT_NE(opened.find(R"("ok":null)"), std::string::npos) << opened;
        ASSERT_TRUE(pixel_becomes(screen_b->name(), 300, 150, green, 40s))
            << "B's viewer does not show A's green:" << screen_samples(screen_b->name(), 1280, 720);

        // B's second sign-in takes B's voice over.
        // (on B's display, for the viewers the watch commands need; it opens no window)
        CliUser cb2(pulse_b2->server(), servers.service, b,
                    {.stem = "oru-p2p-cli", .env = {{"DISPLAY", screen_b->name()}}, .args = {"--viewers"}});
        ASSERT_TRUE(cb2.signed_in()) << cb2.login_reply();
        ASSERT_NE(cb2.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
        const auto taken = cb2.call("join_voice", fmt::format(R"({{"channelId":"{}","replaceOtherDevice":true}})",
                                                              same_channel ? hall.voice : lounge));
        ASSERT_NE(taken.find(R"("kind":"joined")"), std::string::npos) << taken;

        EXPECT_FALSE(cb.wait_event(R"("event":"watching")", 20s, R"("watching":false)").empty())
            << cb.lines_with("watching");
        const auto reason = fmt::format(R"("reason":"{}")", same_channel ? "replaced" : "left");
        EXPECT_FALSE(cb.wait_event(R"("event":"p2pWatchEnded")", 20s, reason).empty())
            << cb.lines_with("p2pWatchEnded");
        EXPECT_TRUE(pixel_becomes(screen_b->name(), 300, 150, blue, 20s)) << "the old device's viewer stayed open";

        // The new device watches A's share, its picture coming (from the other channel,
        // the share is A's still).
        if (!same_channel) {
            ASSERT_NE(cb2.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
        }
        ASSERT_NE(watches(cb2).find(R"("ok":null)"), std::string::npos);
        EXPECT_FALSE(cb2.wait_event(R"("event":"watching")", 10s, R"("watching":true)").empty());
        EXPECT_FALSE(cb2.wait_event(R"("event":"voiceStats")", 40s, R"("width":640,"height":360)").empty())
            << cb2.lines_with("voiceStats").substr(0, 2000);
        ASSERT_NE(ca.call("leave_voice").find("\"ok\""), std::string::npos);
        ASSERT_NE(cb2.call("leave_voice").find("\"ok\""), std::string::npos);
    }
}

}  // namespace
