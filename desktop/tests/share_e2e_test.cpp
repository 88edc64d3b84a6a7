// A screen share from one person to another: two oru-cli users in one voice channel
// of the stand-in chat service, the stand-in media server carrying the room, each on
// a private PulseAudio server and a private X display. A's screen is filled with one
// colour and shared; B watches it, sees it in its statistics at the screen's size and
// in a viewer window on its own display, follows A's change of quality, and loses the
// watch and the window when A stops. The errors of watching nobody, sharing outside
// voice and an unknown source come first. One scenario, one set of servers; every
// wait is bounded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "screen_pixels.hpp"
#include "voice_fixture.hpp"

namespace {

namespace ct = oru::chat::testing;
using oru::test::ChildProcess;
using namespace oru::test::voice;
using namespace std::chrono_literals;

// One user's oru-cli on its own PulseAudio server and X display, showing viewer windows.
CliOptions on_display(const std::string& display) {
    return {.stem = "oru-share-cli", .env = {{"DISPLAY", display}}, .args = {"--viewers"}};
}

constexpr std::uint32_t red = 0xff0000;
constexpr std::uint32_t blue = 0x0000ff;

TEST(ShareEndToEnd, AsScreenReachesBsStatisticsAndViewerUntilAStops) {
    auto pulse_a = start_pulse();
    auto pulse_b = start_pulse();
    ASSERT_TRUE(pulse_a && pulse_b);
    auto screen_a = oru::testing::XDisplay::start(1600, 900);
    auto screen_b = oru::testing::XDisplay::start(1280, 720);
    if (!screen_a || !screen_b) GTEST_SKIP() << "no X server";
    ASSERT_TRUE(screen_a->fill(red));
    ASSERT_TRUE(screen_b->fill(blue));
    // The shared picture carries A's pointer, which starts at the middle of the screen,
    // where B's viewer is looked at.
    ASSERT_TRUE(screen_a->warp_pointer(8, 8));

    Servers servers("oru-share-e2e", {.webhook = true});
    ASSERT_TRUE(servers.ok());
    const auto& service = servers.service;

    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    const auto voice = make_hall(api, a, b).voice;
    ASSERT_FALSE(voice.empty());

    CliUser pa(pulse_a->server(), service, a, on_display(screen_a->name()));
    CliUser pb(pulse_b->server(), service, b, on_display(screen_b->name()));
    ASSERT_TRUE(pa.signed_in() && pb.signed_in()) << pa.login_reply() << pb.login_reply();

    // A's screen is listed first among the sources.
    const auto sources = pa.call("list_share_sources");
    ASSERT_NE(sources.find(R"("kind":"screen")"), std::string::npos) << sources;
    const auto id_at = sources.find(R"("id":")");
    ASSERT_NE(id_at, std::string::npos) << sources;
    const auto source_id = sources.substr(id_at + 6, sources.find('"', id_at + 6) - id_at - 6);
    const auto share_args = [&](const std::string& id, int fps, const std::string& resolution) {
        return fmt::format(R"({{"sourceId":"{}","kind":"screen","fps":{},"resolution":"{}","audio":"none"}})", id, fps,
                           resolution);
    };

    // Outside voice nothing can be shared or watched.
    const auto outside = pa.call("start_screen_share", share_args(source_id, 15, "source"));
    EXPECT_NE(outside.find(R"("code":10011)"), std::string::npos) << outside;
    const auto watch_outside = pb.call("watch_stream", fmt::format(R"({{"userId":"{}","popout":false}})", a.id));
    EXPECT_NE(watch_outside.find(R"("code":10011)"), std::string::npos) << watch_outside;

    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);
    ASSERT_NE(pa.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(pb.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    EXPECT_FALSE(pb.wait_event(R"("state":"connected")", 20s, voice).empty());

    // Nobody shares yet: watching A fails with the room watch's text.
    const auto not_sharing = pb.call("watch_stream", fmt::format(R"({{"userId":"{}","popout":false}})", a.id));
    EXPECT_NE(not_sharing.find(R"("code":10007)"), std::string::npos) << not_sharing;
    EXPECT_NE(not_sharing.find(fmt::format("{} is not streaming", a.id)), std::string::npos) << not_sharing;
    // A source id that is no number is refused before anything starts.
    const auto bad_source = pa.call("start_screen_share", share_args("abc", 15, "source"));
    EXPECT_NE(bad_source.find(R"("code":40000)"), std::string::npos) << bad_source;
    EXPECT_NE(bad_source.find(R"("field":"sourceId")"), std::string::npos) << bad_source;
    const auto no_share =
        pa.call("update_screen_share", fmt::format(R"({{"settings":{}}})", share_args("1", 15, "auto")));
    EXPECT_NE(no_share.find("nothing is shared"), std::string::npos) << no_share;

    // A shares the whole screen at its own size.
    const auto started = pa.call("start_screen_share", share_args(source_id, 15, "source"));
    ASSERT_NE(started.find(R"("ok":{"width":1600,"height":900,"audio":false})"), std::string::npos) << started;
    EXPECT_FALSE(pa.wait_event(R"("event":"shareState")", 10s, R"("sharing":true)").empty());
    EXPECT_FALSE(pb.wait_event(R"("event":"stream")", 20s, R"("live":true)").empty());

    // B watches: the watch is announced, and B receives and decodes the screen's size.
    const auto watched = pb.call("watch_stream", fmt::format(R"({{"userId":"{}","popout":false}})", a.id));
    ASSERT_NE(watched.find(R"("ok":null)"), std::string::npos) << watched;
    EXPECT_FALSE(pb.wait_event(R"("event":"watching")", 10s, R"("watching":true)").empty());
    EXPECT_FALSE(pb.wait_event(R"("event":"voiceStats")", 40s, R"("width":1600,"height":900)").empty())
        << pb.lines_with("voiceStats").substr(0, 2000);

    // B's viewer window shows A's colour on B's display (the window opens at the top
    // left corner, 960 × 540, with no window manager).
    const auto opened = pb.call("open_stream_window", fmt::format(R"({{"userId":"{}"}})", a.id));
    ASSERT_NE(opened.find(R"("ok":null)"), std::string::npos) << opened;
    EXPECT_TRUE(pixel_becomes(screen_b->name(), 480, 270, red, 40s))
        << "B's viewer does not show A's red:" << screen_samples(screen_b->name(), 1280, 720);
    const auto visible = pb.call("stream_visibility");
    EXPECT_NE(visible.find(R"("popout":true)"), std::string::npos) << visible;

    // A lowers the quality: B's picture follows to 720 lines.
    const auto changed =
        pa.call("update_screen_share", fmt::format(R"({{"settings":{}}})", share_args(source_id, 30, "720p")));
    ASSERT_NE(changed.find(R"("ok":{"width":1280,"height":720,"audio":false})"), std::string::npos) << changed;
    EXPECT_FALSE(pb.wait_event(R"("event":"voiceStats")", 40s, R"("width":1280,"height":720)").empty())
        << pb.lines_with("voiceStats").substr(0, 2000);

    // A stops: B's watch ends and its window closes.
    ASSERT_NE(pa.call("stop_screen_share").find(R"("ok":null)"), std::string::npos);
    EXPECT_FALSE(pa.wait_event(R"("event":"shareState")", 10s, R"("sharing":false)").empty());
    EXPECT_FALSE(pb.wait_event(R"("event":"watching")", 20s, R"("watching":false)").empty());
    EXPECT_TRUE(pixel_becomes(screen_b->name(), 480, 270, blue, 20s)) << "B's viewer stayed open";
    const auto after = pb.call("open_stream_window", fmt::format(R"({{"userId":"{}"}})", a.id));
    EXPECT_NE(after.find(R"("code":10101)"), std::string::npos) << after;
    EXPECT_NE(after.find("the stream is not being watched"), std::string::npos) << after;

    ASSERT_NE(pa.call("leave_voice").find("\"ok\""), std::string::npos);
    ASSERT_NE(pb.call("leave_voice").find("\"ok\""), std::string::npos);
}

}  // namespace
