// A screen share end to end: A's X screen, filled with a known colour, is shared in
// the voice room through the stand-in media server; B receives it at the screen's
// size and colour, follows a change of cap, and sees it end.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "fixture.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/camera_track.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "oru/media_engine/video/view.hpp"
#include "rtc_backend.hpp"
#include "support/pulse_harness.hpp"
#include "support/x_display.hpp"

#include <cmath>
#include <fstream>
#include <csignal>
#include <filesystem>
#include <numbers>
#include <spawn.h>
#include <sys/wait.h>
#include "test_runtime.hpp"
#include "room_fixture.hpp"
#include "wait_until.hpp"

namespace {

namespace asio = boost::asio;
namespace wb = oru::webrtc_binding;
namespace rr = oru::room::room;
namespace mv = oru::media_engine::video;
using namespace std::chrono_literals;

// What a remote video track decodes: its last size and the colour at the centre.
struct Watcher final : wb::bridge::VideoSink {
    std::mutex mutex;
    std::int32_t width = 0, height = 0;
    int y = 0, u = 0, v = 0;
    std::uint64_t frames = 0;
    void on_frame(const wb::VideoFrame& frame) override {
        const auto& b = *frame.i420();
        std::lock_guard lock(mutex);
        width = b.width();
        height = b.height();
        y = b.data(0)[static_cast<std::size_t>(b.rows(0) / 2) * b.stride(0) + b.width() / 2];
        u = b.data(1)[static_cast<std::size_t>(b.rows(1) / 2) * b.stride(1) + b.stride(1) / 2];
        v = b.data(2)[static_cast<std::size_t>(b.rows(2) / 2) * b.stride(2) + b.stride(2) / 2];
        ++frames;
        // Where the brightest column of the middle row is: the test camera's bar.
        const auto* row = b.data(0) + static_cast<std::size_t>(b.rows(0) / 2) * b.stride(0);
        bar = static_cast<int>(std::max_element(row, row + b.width()) - row);
        bars.insert(bar / 16);
    }
    int bar = 0;
    std::set<int> bars;
    // Frames of that size whose bar was seen in several places: the picture moves.
    bool sees_motion(std::int32_t w, std::int32_t h) {
        std::lock_guard lock(mutex);
        return width == w && height == h && bars.size() >= 3;
    }
    // A frame of that size whose centre is the colour (after two codec passes).
    bool sees(std::int32_t w, std::int32_t h, int want_y, int want_u, int want_v) {
        std::lock_guard lock(mutex);
        return width == w && height == h && std::abs(y - want_y) < 12 && std::abs(u - want_u) < 12 &&
               std::abs(v - want_v) < 12;
    }
    // Forgets where the bar was seen, to ask afresh whether the picture moves.
    void forget_motion() {
        std::lock_guard lock(mutex);
        bars.clear();
    }
    std::string seen() {
        std::lock_guard lock(mutex);
        return std::to_string(frames) + " frames, last " + std::to_string(width) + "x" + std::to_string(height) +
               " yuv " + std::to_string(y) + "," + std::to_string(u) + "," + std::to_string(v);
    }
};

using oru::media_engine::test::wait_until;

class ShareE2e : public oru::media_engine::test::RoomFixture {
protected:
    static void SetUpTestSuite() {
        oru::media_bridge::install_capture();
        oru::media_bridge::install_video_conversions();
        if (auto display = oru::testing::XDisplay::start(1600, 900))
            display_ = new oru::testing::XDisplay(std::move(*display));
        start_server();
    }
    static void TearDownTestSuite() {
        stop_server();
        unsetenv("DISPLAY");
        delete display_;
    }
    void SetUp() override {
        if (display_ == nullptr) GTEST_SKIP() << "no X server";
        setenv("DISPLAY", display_->name().c_str(), 1);
    }
    mv::ShareEnvironment environment() const {
        return mv::ShareEnvironment{*factory_, std::string("unix:/nonexistent/pulse")};
    }

    static mv::ShareRequest screen_request() {
        mv::ShareRequest request;
        for (const auto& s : mv::list_share_windows())
            if (s.kind == mv::ShareSourceKind::Screen) {
                request.id = s.id;
                request.label = s.label;
                break;
            }
        request.kind = mv::ShareSourceKind::Screen;
        request.fps = 15;
        request.cap = mv::ShareResolutionCap::source;
        request.audio = mv::ShareAudioChoice::None;
        request.cursor = false;
        return request;
    }

    static oru::testing::XDisplay* display_;
};
oru::testing::XDisplay* ShareE2e::display_ = nullptr;

TEST_F(ShareE2e, AScreenSharedInTheRoomIsWatchedAtItsSizeAndColourFollowsTheCapAndEnds) {
    ASSERT_TRUE(display_->fill(0xff0000));
    auto [a, a_events] = join("share", "sharer");
    auto [b, b_events] = join("share", "viewer");

    auto shared = runtime_.run(mv::publish_screen_share(screen_request(), a, environment()));
    ASSERT_TRUE(shared) << shared.error().text();
    auto share = *shared;
    EXPECT_EQ(share->sent_size, (std::pair<std::uint32_t, std::uint32_t>{1600, 900}));
    ASSERT_TRUE(share->track);
    // One H.264 layer with the size's ceiling and the share's rate.
    auto parameters = share->track->state->transceiver->sender().parameters();
    ASSERT_EQ(parameters.encodings.size(), 1u);
    EXPECT_EQ(parameters.encodings[0].max_bitrate,
              std::optional<std::uint64_t>(mv::share_max_bitrate(1600, 900, 15, mv::ShareContent::Motion)));
    EXPECT_EQ(parameters.encodings[0].max_framerate, std::optional<double>(15));
    // The sound track is published even with no sound chosen; it stays silent.
    {
        std::lock_guard lock(share->mutex);
        ASSERT_TRUE(share->stream_audio && share->stream_audio->sid);
        EXPECT_FALSE(share->stream_audio->scope);
    }

    auto subscribed = next_of<rr::ev::TrackSubscribed>(
        b_events, [](const auto& e) { return e.publication.state->info.name == "screen"; });
    ASSERT_TRUE(subscribed) << "the screen never reached the viewer";
    EXPECT_EQ(subscribed->publication.state->info.source, static_cast<std::int32_t>(rr::TrackSource::ScreenShare));
    auto watcher = std::make_shared<Watcher>();
    subscribed->track.rtc_track.add_video_sink(watcher);
    // Red in BT.601 limited range: Y 81, U 90, V 240.
    EXPECT_TRUE(wait_until([&] { return watcher->sees(1600, 900, 81, 90, 240); }, 60s)) << watcher->seen();

    // A view attached to the track fills with the stream's pictures, four at most.
    {
        auto feed = mv::attach_stream_view(subscribed->track.rtc_track);
        EXPECT_EQ(feed->track_id(), subscribed->track.rtc_track.id());
        EXPECT_TRUE(wait_until([&] { return feed->view()->pushed() >= 6; }, 30s));
        const auto frames = feed->view()->take();
        ASSERT_FALSE(frames.empty());
        EXPECT_LE(frames.size(), mv::VideoView::kCapacity);
        EXPECT_EQ(frames.back().picture->width(), 1600);
    }

    // A lower cap and another colour: the viewer's pictures follow.
    ASSERT_TRUE(display_->fill(0x0000ff));
    {
        std::lock_guard lock(share->options->mutex);
        share->options->options.resolution = mv::ShareResolutionCap::r720p;
    }
    mv::set_share_ceilings(mv::share_sender(*share), 1280, 720, share->options->options);
    EXPECT_TRUE(wait_until([&] { return watcher->sees(1280, 720, 41, 240, 110); }, 60s)) << watcher->seen();

    // A slower rate: the viewer's pictures come at about that rate (bounds for a loaded machine).
    {
        std::lock_guard lock(share->options->mutex);
        share->options->options.fps = 5;
    }
    mv::set_share_ceilings(mv::share_sender(*share), 1280, 720, share->options->options);
    EXPECT_EQ(share->track->state->transceiver->sender().parameters().encodings[0].max_framerate,
              std::optional<double>(5));
    std::this_thread::sleep_for(1s);  // the frames in flight at the old rate drain
    const auto before = [&] {
        std::lock_guard lock(watcher->mutex);
        return watcher->frames;
    }();
    std::this_thread::sleep_for(3s);  // measuring a rate over a span, not waiting for an event
    const auto during = [&] {
        std::lock_guard lock(watcher->mutex);
        return watcher->frames;
    }() - before;
    EXPECT_GE(during, 3u);
    EXPECT_LE(during, 24u);  // 15 a second before the change would give about 45

    runtime_.run(mv::unpublish_screen_share(*share));
    auto gone = next_of<rr::ev::TrackUnpublished>(
        b_events, [&](const auto& e) { return e.publication.state->sid == subscribed->publication.state->sid; });
    EXPECT_TRUE(gone) << "the viewer never saw the share end";
    EXPECT_FALSE(share->track->state->transceiver);
    subscribed->track.rtc_track.remove_video_sink(watcher.get());
}

// A screen three pixels high (as thin as a shared panel) is shared two pixels high, the
// share's even size: its source passes the pictures on to the sending side at that
// size (watched on the sharer's own track) instead of ending the program.
TEST_F(ShareE2e, AThinScreenIsSharedTwoPixelsHigh) {
    auto thin = oru::testing::XDisplay::start(640, 3);
    if (!thin) GTEST_SKIP() << "no X server for the thin screen";
    ASSERT_TRUE(thin->fill(0xff0000));
    setenv("DISPLAY", thin->name().c_str(), 1);
    auto [a, a_events] = join("thin", "thin-sharer");

    auto shared = runtime_.run(mv::publish_screen_share(screen_request(), a, environment()));
    ASSERT_TRUE(shared) << shared.error().text();
    auto share = *shared;
    EXPECT_EQ(share->sent_size, (std::pair<std::uint32_t, std::uint32_t>{640, 2}));
    ASSERT_TRUE(share->track);
    auto watcher = std::make_shared<Watcher>();
    share->track->state->rtc_track.add_video_sink(watcher);
    EXPECT_TRUE(wait_until([&] { return watcher->sees(640, 2, 81, 90, 240); }, 30s)) << watcher->seen();
    share->track->state->rtc_track.remove_video_sink(watcher.get());
    runtime_.run(mv::unpublish_screen_share(*share));
}

// A thin screen reaches a viewer in the room in its colour, whatever its height: H.264
// takes no side under 16, and a thinner share comes 16 high, its last row repeated.
TEST_F(ShareE2e, AThinScreenIsWatchedInItsColour) {
    for (const int height : {2, 4, 8, 14, 16}) {
        SCOPED_TRACE("640x" + std::to_string(height));
        auto thin = oru::testing::XDisplay::start(640, height);
        if (!thin) GTEST_SKIP() << "no X server for the thin screen";
        ASSERT_TRUE(thin->fill(0xff0000));
        setenv("DISPLAY", thin->name().c_str(), 1);
        const auto room = "thin-" + std::to_string(height);
        auto [a, a_events] = join(room, "thin-sharer-" + std::to_string(height));
        auto [b, b_events] = join(room, "thin-viewer-" + std::to_string(height));

        auto shared = runtime_.run(mv::publish_screen_share(screen_request(), a, environment()));
        ASSERT_TRUE(shared) << shared.error().text();
        auto share = *shared;
        auto subscribed = next_of<rr::ev::TrackSubscribed>(
            b_events, [](const auto& e) { return e.publication.state->info.name == "screen"; });
        ASSERT_TRUE(subscribed) << "the screen never reached the viewer";
        auto watcher = std::make_shared<Watcher>();
        subscribed->track.rtc_track.add_video_sink(watcher);
        EXPECT_TRUE(wait_until([&] { return watcher->sees(640, 16, 81, 90, 240); }, 30s)) << watcher->seen();
        subscribed->track.rtc_track.remove_video_sink(watcher.get());
        runtime_.run(mv::unpublish_screen_share(*share));
    }
}

TEST_F(ShareE2e, ASourceThatIsGoneFailsThePublishAndLeavesNoTrack) {
    auto [a, a_events] = join("gone", "sharer2");
    auto request = screen_request();
    request.kind = mv::ShareSourceKind::Window;
    request.id = 0x7fffffff;
    request.label = "a closed window";
    auto shared = runtime_.run(mv::publish_screen_share(request, a, environment()));
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().text(), "video error: the share source is gone");
    EXPECT_TRUE(a->local_participant_publications().empty());
}

TEST_F(ShareE2e, ACameraInTheRoomIsWatchedMovingAtTheChosenSizeAndAnUnpluggedOneIsFoundGone) {
    auto [a, a_events] = join("camera", "camera-a");
    auto [b, b_events] = join("camera", "camera-b");
    mv::plug_test_camera("e2e");
    mv::CameraController controller({std::chrono::milliseconds(100), std::chrono::milliseconds(1000)});
    controller.feed()->set_resolution_level(mv::CameraResolution::r360p);
    ASSERT_TRUE(controller.open("test:e2e"));
    auto published = runtime_.run(mv::publish_camera(a, controller.feed(), *factory_));
    ASSERT_TRUE(published) << published.error().text();
    // The smallest level sends one layer, 640x360, without simulcast.
    auto parameters = published->track.state->transceiver->sender().parameters();
    ASSERT_EQ(parameters.encodings.size(), 1u);
    EXPECT_EQ(parameters.encodings[0].max_bitrate, std::optional<std::uint64_t>(600000));

    auto subscribed = next_of<rr::ev::TrackSubscribed>(
        b_events, [](const auto& e) { return e.publication.state->info.name == "camera"; });
    ASSERT_TRUE(subscribed) << "the camera never reached the viewer";
    EXPECT_EQ(subscribed->publication.state->info.source, static_cast<std::int32_t>(rr::TrackSource::Camera));
    auto watcher = std::make_shared<Watcher>();
    subscribed->track.rtc_track.add_video_sink(watcher);
    // The publisher's encoder may start below the size while its bandwidth estimate
    // grows (a camera keeps its frame rate first): the bound is generous.
    EXPECT_TRUE(wait_until([&] { return watcher->sees_motion(640, 360); }, 60s)) << watcher->seen();

    // Paused: the viewer sees the track muted.
    ASSERT_TRUE(runtime_.run(mv::pause_camera_track(*published, *controller.feed(), true)));
    EXPECT_TRUE(next_of<rr::ev::TrackMuted>(b_events, [](const auto&) { return true; }));
    ASSERT_TRUE(runtime_.run(mv::pause_camera_track(*published, *controller.feed(), false)));

    mv::unplug_test_camera("e2e");
    EXPECT_TRUE(wait_until([&] { return controller.lost(); }, 10s)) << "the unplugged camera was never found gone";
    runtime_.run(mv::unpublish_camera(*published, controller.feed()));
    controller.close();
    EXPECT_TRUE(next_of<rr::ev::TrackUnpublished>(
        b_events, [&](const auto& e) { return e.publication.state->sid == published->sid; }));
    subscribed->track.rtc_track.remove_video_sink(watcher.get());
}

// A media server may unmute a camera the user paused, but she is not seen: the room
// turns her track back on at the server's word (the viewer is told it is unmuted),
// while the feed, which only her own switch opens, holds the pictures back.
TEST_F(ShareE2e, AServerUnmuteOfACameraTheUserPausedShowsNoPicture) {
    auto [a, a_events] = join("camera-unmute", "camera-unmute-a");
    auto [b, b_events] = join("camera-unmute", "camera-unmute-b");
    mv::plug_test_camera("e2e-unmute");
    mv::CameraController controller({std::chrono::milliseconds(100), std::chrono::milliseconds(1000)});
    controller.feed()->set_resolution_level(mv::CameraResolution::r360p);
    ASSERT_TRUE(controller.open("test:e2e-unmute"));
    auto published = runtime_.run(mv::publish_camera(a, controller.feed(), *factory_));
    ASSERT_TRUE(published) << published.error().text();
    auto subscribed = next_of<rr::ev::TrackSubscribed>(
        b_events, [](const auto& e) { return e.publication.state->info.name == "camera"; });
    ASSERT_TRUE(subscribed) << "the camera never reached the viewer";
    auto watcher = std::make_shared<Watcher>();
    subscribed->track.rtc_track.add_video_sink(watcher);
    ASSERT_TRUE(wait_until([&] { return watcher->sees_motion(640, 360); }, 60s)) << watcher->seen();

    ASSERT_TRUE(runtime_.run(mv::pause_camera_track(*published, *controller.feed(), true)));
    ASSERT_TRUE(next_of<rr::ev::TrackMuted>(b_events, [](const auto&) { return true; }));
    server_->control("inject", R"({"room":"camera-unmute","identity":"camera-unmute-a","action":"mute","trackSid":")" +
                                   published->sid + R"(","muted":false})");
    EXPECT_TRUE(next_of<rr::ev::TrackUnmuted>(b_events, [](const auto&) { return true; }))
        << "the server's unmute did not reach the camera's track";
    watcher->forget_motion();
    EXPECT_FALSE(wait_until([&] { return watcher->sees_motion(640, 360); }, 5s))
        << "the server's unmute showed the paused camera: " << watcher->seen();

    subscribed->track.rtc_track.remove_video_sink(watcher.get());
    runtime_.run(mv::unpublish_camera(*published, controller.feed()));
    controller.close();
    mv::unplug_test_camera("e2e-unmute");
}

// The last seconds of a remote audio track, mono.
struct Listener final : wb::AudioSink {
    std::mutex mutex;
    std::vector<std::int16_t> audio;
    std::uint32_t rate = 48000;
    void on_data(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                 std::uint32_t count) override {
        std::lock_guard lock(mutex);
        rate = sample_rate;
        for (std::uint32_t i = 0; i < count; ++i) audio.push_back(samples[static_cast<std::size_t>(i) * channels]);
        if (audio.size() > rate * 4) audio.erase(audio.begin(), audio.end() - rate * 2);
    }
    bool hears(double frequency) {
        std::lock_guard lock(mutex);
        if (audio.size() < rate) return false;
        std::vector<std::int16_t> last(audio.end() - rate, audio.end());
        return oru::test::strongest_tone(last, frequency, 100, rate).found;
    }
};

TEST_F(ShareE2e, AnotherApplicationsSoundIsHeardByTheViewerOfAWholeScreenShare) {
    auto pulse = oru::test::PulseHarness::start();
    if (!pulse) GTEST_SKIP() << "no PulseAudio server: " << pulse.error();
    // Twenty seconds of a 660 Hz tone, played by a player that is no child of this
    // program (its shell leaves it to the system).
    const auto file = std::filesystem::temp_directory_path() / ("oru-share-tone-" + std::to_string(getpid()) + ".raw");
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 48000 * 20; ++i) {
            const auto x = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 660.0 * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&x), 2);
            out.write(reinterpret_cast<const char*>(&x), 2);
        }
    }
    const std::string server_env = "PULSE_SERVER=" + pulse.value()->server();
    const std::string script =
        "pacat --playback --raw --format=s16le --rate=48000 --channels=2 " + file.string() + " & exit 0";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    const char* envp[] = {server_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t player = 0;
    ASSERT_EQ(posix_spawnp(&player, "sh", nullptr, &attr, const_cast<char**>(argv), const_cast<char**>(envp)), 0);
    posix_spawnattr_destroy(&attr);
    waitpid(player, nullptr, 0);
    struct Cleanup {
        pid_t group;
        std::filesystem::path file;
        ~Cleanup() {
            kill(-group, SIGTERM);
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
    } cleanup{player, file};
    ASSERT_TRUE(wait_until(
        [&] {
            auto list = pulse.value()->ctl("list sink-inputs");
            return list && list->find("pacat") != std::string::npos;
        },
        10s));

    auto [a, a_events] = join("sound", "sound-a");
    auto [b, b_events] = join("sound", "sound-b");
    auto request = screen_request();
    request.audio = mv::ShareAudioChoice::System;
    auto shared =
        runtime_.run(mv::publish_screen_share(request, a, mv::ShareEnvironment{*factory_, pulse.value()->server()}));
    ASSERT_TRUE(shared) << shared.error().text();
    {
        std::lock_guard lock((*shared)->mutex);
        ASSERT_TRUE((*shared)->stream_audio && (*shared)->stream_audio->scope);
        EXPECT_EQ((*shared)->stream_audio->scope->kind,
                  oru::media_engine::audio::ShareAudioScope::Kind::SystemExceptOru);
    }
    auto subscribed = next_of<rr::ev::TrackSubscribed>(
        b_events, [](const auto& e) { return e.publication.state->info.name == "screen-audio"; });
    ASSERT_TRUE(subscribed) << "the share's sound never reached the viewer";
    auto listener = std::make_shared<Listener>();
    subscribed->track.rtc_track.add_audio_sink(listener);
    EXPECT_TRUE(wait_until([&] { return listener->hears(660); }, 30s)) << "no 660 Hz tone in the share's sound";
    subscribed->track.rtc_track.remove_audio_sink(listener.get());
    runtime_.run(mv::unpublish_screen_share(**shared));
}

}  // namespace
