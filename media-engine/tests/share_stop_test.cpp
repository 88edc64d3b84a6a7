// Ending a share joins its capture thread, which may be in the middle of a slow
// frame: the runtime's thread goes on serving other work meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "support/x_display_suite.hpp"

using namespace oru::media_engine::video;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class ShareStopX : public oru::testing::XDisplaySuite<ShareStopX, 320, 240> {
protected:
    using Base = oru::testing::XDisplaySuite<ShareStopX, 320, 240>;
    static void SetUpTestSuite() {
        oru::media_bridge::install_capture();
        oru::media_bridge::install_video_conversions();
        Base::SetUpTestSuite();
    }
    static CaptureSource screen() {
        for (const auto& s : list_share_windows())
            if (s.kind == ShareSourceKind::Screen) return s;
        return {};
    }
};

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
