// Ending a share joins its capture thread, which may be in the middle of a slow
// frame, and changing its sound joins the old sound thread: the runtime's thread goes
// on serving other work meanwhile. The own view of a share is filled only while wanted.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "support/share_screen_suite.hpp"

using namespace oru::media_engine::video;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class ShareStopX : public oru::testing::ShareScreenSuite<ShareStopX, 320, 240> {};

}  // namespace

TEST_F(ShareStopX, EndingAShareWaitsForItsBusyCaptureThreadOffTheRuntime) {
    auto options = std::make_shared<SharedCaptureOptions>();
    options->options.fps = 30;
    auto capture = ShareCapture::start({screen(), false, options, {}});
    auto started = capture->wait_started(10s);
    ASSERT_TRUE(started) << started.error();

    // The capture thread is held in its frame for 1.5 s, as a slow capture call would.
    std::atomic<bool> slow{false};
    std::atomic<bool> in_slow_frame{false};
    std::atomic<int> frames{0};
    capture->set_sink([&](const VideoFrame&) {
        ++frames;
        if (slow && !in_slow_frame.exchange(true)) std::this_thread::sleep_for(1500ms);
    });
    slow = true;
    for (int i = 0; i < 500 && !in_slow_frame; ++i) std::this_thread::sleep_for(10ms);  // bounded wait for the frame
    ASSERT_TRUE(in_slow_frame) << "no frame reached the sink";

    auto share = std::make_shared<ScreenShare>();
    share->capture = capture;
    share->options = options;
    share->started_at = std::chrono::steady_clock::now();

    // One runtime thread: the ending and a ticker share it.
    asio::io_context io;
    bool ended = false;
    int ticks_while_ending = 0;
    auto end = [&]() -> asio::awaitable<void> {
        co_await unpublish_screen_share(*share);
        ended = true;
    };
    auto tick = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!ended) {
            timer.expires_after(50ms);
            co_await timer.async_wait(asio::use_awaitable);
            if (!ended) ++ticks_while_ending;
        }
    };
    asio::co_spawn(io, end(), asio::detached);
    asio::co_spawn(io, tick(), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    io.run_for(20s);
    ASSERT_TRUE(ended) << "ending the share never finished";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "the capture thread was not waited for";
    // Joined on the runtime's thread, the ticker could not run until the thread ended.
    EXPECT_GE(ticks_while_ending, 10);

    // The thread has really ended: no frame arrives any more.
    const int after = frames;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames, after);
}

namespace {

// A sound capture whose thread takes 1.5 s to notice that it should end, as a capture
// stuck in a slow call to the sound server would.
std::unique_ptr<oru::media_engine::audio::StreamAudioHandle> slow_sound_capture(
    std::shared_ptr<std::atomic<bool>> ended) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([stop, ended] {
        while (!*stop) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(1500ms);
        *ended = true;
    });
    return std::make_unique<oru::media_engine::audio::StreamAudioHandle>(stop, std::move(thread));
}

}  // namespace

// Changing the share's sound ends the old capture first; its thread is waited for on a
// thread of its own while the runtime's thread goes on serving other work.
TEST(ShareSoundSwitch, TheOldSoundThreadEndsOffTheRuntime) {
    using oru::media_engine::audio::ShareAudioScope;
    struct Case {
        const char* name;
        CaptureSource source;
        ShareAudioChoice choice;
    };
    const Case cases[] = {
        {"sound off", {"screen", 0, ShareSourceKind::Screen}, ShareAudioChoice::None},
        // The window's application: a new scope, whose start fails on a server that is not there.
        {"another scope", {"window", 7, ShareSourceKind::Window}, ShareAudioChoice::App},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        ScreenShare share;
        share.stream_audio.emplace();
        share.stream_audio->source = oru::webrtc_binding::NativeAudioSource::create({}, 48000, 2, 0);
        share.stream_audio->pulse_server = "unix:/nonexistent/oru-test-pulse";
        share.stream_audio->scope = ShareAudioScope{ShareAudioScope::Kind::SystemExceptOru, 0};
        share.stream_audio->capture = slow_sound_capture(ended);

        asio::io_context io;
        bool done = false;
        bool sound_on = true;
        int ticks_while_switching = 0;
        const std::function<std::uint32_t(std::uint64_t)> window_pid = [](std::uint64_t) { return 42u; };
        auto change = [&]() -> asio::awaitable<void> {
            sound_on = co_await switch_stream_audio(share, c.source, c.choice, window_pid);
            done = true;
        };
        auto tick = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!done) {
                timer.expires_after(50ms);
                co_await timer.async_wait(asio::use_awaitable);
                if (!done) ++ticks_while_switching;
            }
        };
        asio::co_spawn(io, change(), asio::detached);
        asio::co_spawn(io, tick(), asio::detached);
        io.run_for(20s);
        ASSERT_TRUE(done) << "the switch never finished";
        EXPECT_TRUE(*ended) << "the old sound thread was not waited for";
        // Joined on the runtime's thread, the ticker could not run until the thread ended.
        EXPECT_GE(ticks_while_switching, 10);
        EXPECT_FALSE(sound_on);
        std::lock_guard lock(share.mutex);
        ASSERT_TRUE(share.stream_audio);
        EXPECT_FALSE(share.stream_audio->scope);
        EXPECT_FALSE(share.stream_audio->capture);
    }
}

// The scope that runs already stays: its capture is kept, nothing is restarted.
TEST(ShareSoundSwitch, TheSameScopeKeepsItsCapture) {
    using oru::media_engine::audio::ShareAudioScope;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ScreenShare share;
    share.stream_audio.emplace();
    share.stream_audio->scope = ShareAudioScope{ShareAudioScope::Kind::App, 42};
    share.stream_audio->capture = slow_sound_capture(ended);
    auto* running = share.stream_audio->capture.get();

    asio::io_context io;
    auto on = asio::co_spawn(io,
                             switch_stream_audio(share, CaptureSource{"window", 7, ShareSourceKind::Window},
                                                 ShareAudioChoice::App, [](std::uint64_t) { return 42u; }),
                             asio::use_future);
    io.run_for(5s);
    ASSERT_EQ(on.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(on.get());
    EXPECT_EQ(share.stream_audio->capture.get(), running);
    EXPECT_FALSE(*ended);
}

// The user's own view of a share (one without a room: a direct share) is filled only
// while it is wanted: nothing before, pictures of the screen while on, nothing after.
TEST_F(ShareStopX, TheOwnPreviewIsFilledOnlyWhileItIsWanted) {
    ShareRequest request;
    request.label = screen().label;
    request.id = screen().id;
    request.direct = true;
    request.audio = ShareAudioChoice::None;
    asio::io_context io;
    const ShareEnvironment environment{oru::webrtc_binding::PeerConnectionFactory(
                                           std::shared_ptr<oru::webrtc_binding::bridge::PeerConnectionFactory>{}),
                                       std::string("unix:/nonexistent/oru-test-pulse")};
    auto publishing = asio::co_spawn(io, publish_screen_share(request, nullptr, environment), asio::use_future);
    io.run_for(20s);
    io.restart();
    ASSERT_EQ(publishing.wait_for(0s), std::future_status::ready);
    auto published = publishing.get();
    ASSERT_TRUE(published) << published.error().text();
    auto share = *published;
    // Frames that are taken until `bound` has passed or one came.
    auto frames_within = [&](std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        std::vector<ViewFrame> got;
        while (got.empty() && std::chrono::steady_clock::now() < until) got = share->preview->take(50ms);
        return got;
    };

    EXPECT_TRUE(frames_within(400ms).empty()) << "a preview nobody asked for";
    EXPECT_EQ(share_preview(*share, true), share->preview);
    auto got = frames_within(10s);
    ASSERT_FALSE(got.empty()) << "no picture reached the own view";
    ASSERT_TRUE(got.front().picture);
    EXPECT_EQ(got.front().picture->width(), 320);
    EXPECT_EQ(got.front().picture->height(), 240);

    EXPECT_EQ(share_preview(*share, false), nullptr);
    (void)frames_within(200ms);  // a picture already on its way when the view was let go
    EXPECT_TRUE(frames_within(400ms).empty()) << "the preview went on after it was let go";

    asio::co_spawn(io, unpublish_screen_share(*share), asio::detached);
    io.run_for(10s);
}
