// A screen share from one person to another: two oru-cli users in one voice channel
// of the stand-in chat service, the stand-in media server carrying the room, each on
// a private PulseAudio server and a private X display. A's screen is filled with one
// colour and shared; B watches it, sees it in its statistics at the screen's size and
// in a viewer window on its own display, follows A's change of quality, and loses the
// watch and the window when A stops. The errors of watching nobody, sharing outside
// voice and an unknown source come first. Then A shares one application's window with
// its sound: B hears the tone that application plays on A's sound server, and nothing
// once A switches to a window whose application plays nothing. One scenario, one set
// of servers; every wait is bounded.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <X11/Xatom.h>

#include "oru/json/value.hpp"
#include "screen_pixels.hpp"
#include "voice_fixture.hpp"

namespace {

namespace ct = oru::chat::testing;
using oru::test::ChildProcess;
using namespace oru::test::voice;
using namespace std::chrono_literals;

[[maybe_unused]] const bool quiet = quiet_child_logs();

// One user's oru-cli on its own PulseAudio server and X display, showing viewer windows.
CliOptions on_display(const std::string& display) {
    return {.stem = "oru-share-cli", .env = {{"DISPLAY", display}}, .args = {"--viewers"}};
}

// Top-level windows on a display, marked the way a window manager marks the ones it
// manages, each naming the process it belongs to. They live as long as this object.
class AppWindows {
public:
    explicit AppWindows(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        if (x_ == nullptr) return;
        // The window list reads properties by these atoms and takes a missing one
        // for a fatal error; a window manager would have made them.
        for (const char* name :
             {"WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
              "_NET_WM_NAME", "UTF8_STRING", "_NET_FRAME_EXTENTS", "_NET_WM_PID"})
            (void)XInternAtom(x_, name, 0);
        XSync(x_, 0);
    }
    ~AppWindows() {
        if (x_ != nullptr) XCloseDisplay(x_);
    }
    AppWindows(const AppWindows&) = delete;
    AppWindows& operator=(const AppWindows&) = delete;
    bool ok() const { return x_ != nullptr; }

    void add(const char* title, std::uint32_t rgb, pid_t pid, int x, int y) {
        const Window win = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x, y, 480, 270, 0, 0, rgb);
        XStoreName(x_, win, title);
        const Atom wm_state = XInternAtom(x_, "WM_STATE", 0);
        const long state[2] = {1, 0};  // NormalState
        XChangeProperty(x_, win, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state),
                        2);
        const long owner = pid;
        XChangeProperty(x_, win, XInternAtom(x_, "_NET_WM_PID", 0), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&owner), 1);
        XMapWindow(x_, win);
        XSync(x_, 0);
    }

private:
    Display* x_;
};

// `seconds` of a sine at `frequency`, at half of full scale, as raw 48 kHz mono
// 16-bit samples.
void write_tone(const std::filesystem::path& file, double frequency, int seconds) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(48000) * seconds);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / 48000));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// The id of the window of that title among A's share sources; empty when not listed.
std::string window_source(CliUser& user, const std::string& title) {
    auto parsed = oru::json::Value::parse(user.call("list_share_sources"));
    const auto* list = parsed && parsed->is_object() ? parsed->find("ok") : nullptr;
    if (!list || !list->is_array()) return {};
    for (const auto& source : list->as_array()) {
        const auto* kind = source.find("kind");
        const auto* name = source.find("title");
        const auto* id = source.find("id");
        if (kind && kind->is_string() && kind->as_string() == "window" && name && name->is_string() &&
            name->as_string() == title && id && id->is_string())
            return id->as_string();
    }
    return {};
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

    // Share sound. On A's display, one application's window plays a tone on A's sound
    // server; another application's window plays nothing. Nothing of A's output
    // reaches B except through a share.
    constexpr double tone_hz = 660;
    const auto tone = servers.dir / "tone.raw";
    write_tone(tone, tone_hz, 120);
    ChildProcess player({"/bin/sh", "-c",
                         fmt::format("exec pacat --server='{}' --playback --raw --format=s16le --rate=48000 "
                                     "--channels=1 '{}'",
                                     pulse_a->server(), tone.string())},
                        ChildProcess::End::terminate);
    ChildProcess quiet({"/bin/sh", "-c", "exec sleep 600"}, ChildProcess::End::terminate);
    AppWindows windows(screen_a->name());
    ASSERT_TRUE(windows.ok());
    windows.add("tone player", 0x00ff00, player.pid(), 40, 40);
    windows.add("quiet app", 0xff00ff, quiet.pid(), 600, 40);
    std::string player_window, quiet_window;
    for (int i = 0; i < 50 && (player_window.empty() || quiet_window.empty()); ++i) {
        player_window = window_source(pa, "tone player");
        quiet_window = window_source(pa, "quiet app");
        if (player_window.empty() || quiet_window.empty()) std::this_thread::sleep_for(200ms);  // bounded listing
    }
    ASSERT_FALSE(player_window.empty() || quiet_window.empty()) << pa.call("list_share_sources");
    const auto window_args = [&](const std::string& id) {
        return fmt::format(R"({{"sourceId":"{}","kind":"window","fps":15,"resolution":"source","audio":"app"}})", id);
    };

    // A shares the player's window with its sound, B watches: B hears the tone.
    pb.skip_events();
    const auto with_sound = pa.call("start_screen_share", window_args(player_window));
    ASSERT_NE(with_sound.find(R"("audio":true)"), std::string::npos) << with_sound;
    ASSERT_FALSE(pb.wait_event(R"("event":"stream")", 20s, R"("live":true)").empty());
    const auto rewatched = pb.call("watch_stream", fmt::format(R"({{"userId":"{}","popout":false}})", a.id));
    ASSERT_NE(rewatched.find(R"("ok":null)"), std::string::npos) << rewatched;
    auto heard = pulse_b->wait_for_tone(tone_hz, 40s);
    ASSERT_TRUE(heard.has_value()) << heard.error();
    EXPECT_TRUE(heard->found) << "the shared window's sound never reached B; loudest " << heard->level_dbfs
                              << " dBFS; A's sound server:\n"
                              << pulse_a->ctl("list sink-inputs").value_or("?")
                              << pulse_a->ctl("list source-outputs").value_or("?") << "\nthe media server: "
                              << http(servers.media_url, "GET", "/__control/participants").second;

    // A switches to the quiet application's window: its sound is shared, which is
    // none. B's speaker holds no tone over a whole stretch of 2.5 s, within three
    // (what was on its way drains through buffers whose depth varies with the load).
    const auto switched =
        pa.call("update_screen_share", fmt::format(R"({{"settings":{}}})", window_args(quiet_window)));
    ASSERT_NE(switched.find(R"("ok":{)"), std::string::npos) << switched;
    (void)pulse_b->record(1000ms);
    bool silent = false;
    double loudest = -200;
    for (int stretch = 0; stretch < 3 && !silent; ++stretch) {
        auto samples = pulse_b->record(2500ms);
        ASSERT_TRUE(samples.has_value()) << samples.error();
        const auto reading = oru::test::strongest_tone(*samples, tone_hz);
        loudest = reading.level_dbfs;
        silent = !reading.found && reading.level_dbfs < -60;
    }
    EXPECT_TRUE(silent) << "B still hears the tone with the quiet application's window shared: " << loudest << " dBFS";
    ASSERT_NE(pa.call("stop_screen_share").find(R"("ok":null)"), std::string::npos);

    ASSERT_NE(pa.call("leave_voice").find("\"ok\""), std::string::npos);
    ASSERT_NE(pb.call("leave_voice").find("\"ok\""), std::string::npos);
}

}  // namespace
