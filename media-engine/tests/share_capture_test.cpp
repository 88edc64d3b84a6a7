// The share's request rules and ceilings, and its capture thread against a private X
// server: a known colour arrives at the screen's size, capped and paced as set.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <pthread.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/log.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "no_thread.hpp"
#include "oru/media_engine/video/share.hpp"
#include "support/share_screen_suite.hpp"

using namespace oru::media_engine::video;
using namespace std::chrono_literals;
namespace wb = oru::webrtc_binding;

// The steps lie halfway between the rates, and a tie goes down: 22 gives 15 and 23 gives 30 around
// 22.5, while 45 itself still gives 30. share_capture_options only has to bring the rate into 1 to
// 60, so 0 becomes 1 there and not 15.
TEST(ShareRequestRules, FpsSnapsToThreeRates) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 15},  {20, 15}, {22, 15}, {23, 30},
                                                             {45, 30}, {46, 60}, {240, 60}};
    for (const auto& [asked, snapped] : cases) EXPECT_EQ(snap_share_fps(asked), snapped) << asked;
    ShareRequest request;
    request.fps = 0;
    EXPECT_EQ(share_capture_options(request).fps, 1u);
    request.fps = 90;
    EXPECT_EQ(share_capture_options(request).fps, 60u);
}

// The largest 64-bit value is accepted and the next one refused, not wrapped round. The bad list
// holds forms that strtoull would take in whole or in part, such as a leading space, a minus sign
// or trailing letters.
TEST(ShareRequestRules, SourceIdsAreDecimalWithAnOptionalPlus) {
    EXPECT_EQ(parse_share_source_id("42"), std::optional<std::uint64_t>(42));
    EXPECT_EQ(parse_share_source_id("+7"), std::optional<std::uint64_t>(7));
    EXPECT_EQ(parse_share_source_id("18446744073709551615"), std::optional<std::uint64_t>(18446744073709551615ull));
    for (const char* bad : {"", "+", "-1", "0x10", "12a", " 1", "18446744073709551616", "++1"})
        EXPECT_FALSE(parse_share_source_id(bad)) << bad;
}

TEST(ShareCeilings, BitrateFollowsSizeRateAndContentWithinItsBand) {
    struct Case {
        std::uint32_t w, h, fps;
        ShareContent content;
        std::uint64_t bitrate;
    };
    // Detail counts 0.08 bits a pixel: 1920 × 1080 × 30 × 0.08 = 4976640. At 60 fps that would be
    // 9953280, which the ceiling for this size cuts to 8000000. 2560 × 1440 is cut to 14000000,
    // but one column more falls under a higher ceiling, so its 17701632 stands. Small and zero
    // sizes are raised to 800000.
    const Case cases[] = {
        {1920, 1080, 30, ShareContent::Detail, 4976640},  {3840, 2160, 60, ShareContent::Motion, 30000000},
        {640, 360, 15, ShareContent::Motion, 800000},     {2560, 1440, 60, ShareContent::Detail, 14000000},
        {2561, 1440, 60, ShareContent::Detail, 17701632}, {1920, 1080, 60, ShareContent::Detail, 8000000},
        {0, 0, 0, ShareContent::Motion, 800000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(share_max_bitrate(c.w, c.h, c.fps, c.content), c.bitrate) << c.w << "x" << c.h;
}

namespace {

// The frames a share delivers: their count, last size and mean colour.
struct Frames {
    // Guards the size and colour fields, which the sink writes on the capture's thread. count is
    // atomic, so tests also read it without the lock.
    std::mutex mutex;
    std::int32_t width = 0, height = 0;
    int y = 0, u = 0, v = 0;
    std::atomic<int> count{0};
    FrameSink sink() {
        return [this](const VideoFrame& f) {
            const auto& b = *f.buffer;
            std::lock_guard lock(mutex);
            width = b.width();
            height = b.height();
            // One sample near the middle of a plane stands for the whole picture. That holds
            // because the tests fill the screen with a single colour.
            y = b.data(0)[static_cast<std::size_t>(b.rows(0) / 2) * b.stride(0) + b.width() / 2];
            u = b.data(1)[static_cast<std::size_t>(b.rows(1) / 2) * b.stride(1) + b.stride(1) / 2];
            v = b.data(2)[static_cast<std::size_t>(b.rows(2) / 2) * b.stride(2) + b.stride(2) / 2];
            // Raised after the fields are written, so a count above zero means that they hold a
            // real frame.
            ++count;
        };
    }
    // Runs check with the mutex held, so it sees the fields of one frame together and must not
    // lock the mutex itself, which would deadlock. The check comes before the deadline test and so
    // runs at least once, and the sleep is outside the lock to let the sink deliver.
    bool wait(const std::function<bool()>& check, std::chrono::milliseconds bound = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (check()) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);  // polling frames delivered on another thread, bounded
        }
    }
};

// The tests expect 640 × 480 from wait_started, source_size and switch_source, so a new screen
// size has to be carried into those numbers too.
class ShareCaptureX : public oru::testing::ShareScreenSuite<ShareCaptureX, 640, 480> {};

}  // namespace

TEST_F(ShareCaptureX, TheScreensColourArrivesAtItsSizeCappedAndPacedAsSet) {
    ASSERT_TRUE(display_->fill(0xff0000));
    const auto source = screen();
    // Shared with the running capture, which picks up later changes. Before the start no other
    // thread has the object, so it is filled in without its lock; after it, the changes below are
    // made under options->mutex.
    auto options = std::make_shared<SharedCaptureOptions>();
    options->options.fps = 30;
    options->options.resolution = ShareResolutionCap::source;
    auto capture = ShareCapture::start({source, false, options, {}});
    auto started = capture->wait_started(10s);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, (std::pair<std::uint32_t, std::uint32_t>{640, 480}));

    Frames frames;
    capture->set_sink(frames.sink());
    // Red in BT.601 limited range: Y 81, U 90, V 240.
    ASSERT_TRUE(frames.wait([&] { return frames.count >= 5; }));
    {
        std::lock_guard lock(frames.mutex);
        EXPECT_EQ(frames.width, 640);
        EXPECT_EQ(frames.height, 480);
        EXPECT_NEAR(frames.y, 81, 3);
        EXPECT_NEAR(frames.u, 90, 3);
        EXPECT_NEAR(frames.v, 240, 3);
    }
    // A new colour and a cap below the screen's height: the next frames follow.
    ASSERT_TRUE(display_->fill(0x0000ff));
    {
        std::lock_guard lock(options->mutex);
        options->options.resolution = ShareResolutionCap::r720p;  // above 480: no change
    }
    // Blue in BT.601 limited range is U 240, V 110. Waits for the colour and not for a number of
    // frames, because pictures taken before the fill may still arrive.
    EXPECT_TRUE(frames.wait([&] { return std::abs(frames.v - 110) <= 3 && std::abs(frames.u - 240) <= 3; }))
        << frames.u << " " << frames.v;
    // A slower rate: about 5 frames a second from now on (generous bounds for a loaded machine).
    {
        std::lock_guard lock(options->mutex);
        options->options.fps = 5;
    }
    std::this_thread::sleep_for(300ms);  // let the period in flight end
    const int before = frames.count;
    std::this_thread::sleep_for(2s);  // measuring a rate over a span, not waiting for an event
    // 5 frames a second over 2 s make about 10. The old rate of 30 would bring about 60, so the
    // upper bound of 14 still tells the two apart.
    const int during = frames.count - before;
    EXPECT_GE(during, 4);
    EXPECT_LE(during, 14);
    EXPECT_EQ(capture->source_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
    EXPECT_FALSE(capture->ended());
    capture->stop();
    // Read after stop has returned, so a frame delivered later shows up as a difference.
    const int after_stop = frames.count;
    std::this_thread::sleep_for(300ms);  // nothing may arrive after the stop
    EXPECT_EQ(frames.count, after_stop);
}

TEST_F(ShareCaptureX, ThePointerIsDrawnWhereItIsOnlyWhenAskedAndThePictureKeepsItsColour) {
    ASSERT_TRUE(display_->fill(0xff0000));
    // The middle of the 48 × 48 corner that the sink below scans, and far from the sample at the
    // centre of the picture, so the colour checks hold with the pointer drawn too.
    ASSERT_TRUE(display_->warp_pointer(24, 24));
    for (const bool cursor : {true, false}) {
        auto options = std::make_shared<SharedCaptureOptions>();
        options->options.resolution = ShareResolutionCap::source;
        auto capture = ShareCapture::start({screen(), cursor, options, {}});
        ASSERT_TRUE(capture->wait_started(10s)) << cursor;
        Frames frames;
        std::atomic<int> marked{0};  // pixels around the pointer that are not the screen's red
        auto centre = frames.sink();
        capture->set_sink([&](const VideoFrame& f) {
            const auto& b = *f.buffer;
            int n = 0;
            // Red has Y 81. A pixel counts as part of the pointer when its Y differs by more than
            // 30, which leaves room for small conversion errors.
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 48; ++x)
                    if (std::abs(int{b.data(0)[static_cast<std::size_t>(y) * b.stride(0) + x]} - 81) > 30) ++n;
            // Stored before centre raises the count, so once the wait below has seen five frames,
            // marked comes from a real one.
            marked = n;
            centre(f);
        });
        ASSERT_TRUE(frames.wait([&] { return frames.count >= 5; })) << cursor;
        {
            std::lock_guard lock(frames.mutex);
            EXPECT_NEAR(frames.y, 81, 3) << cursor;
            EXPECT_NEAR(frames.u, 90, 3) << cursor;
            EXPECT_NEAR(frames.v, 240, 3) << cursor;
        }
        // The screen changes under a running capture: the pictures follow.
        ASSERT_TRUE(display_->fill(0x0000ff));
        EXPECT_TRUE(frames.wait([&] { return std::abs(frames.v - 110) <= 3 && std::abs(frames.u - 240) <= 3; }, 5s))
            << cursor << ": " << frames.u << " " << frames.v;
        // The screen must be red again before marked is judged: blue has a Y of about 41, 40 away
        // from 81, so on a blue picture the whole corner would count as pointer. The wait for red
        // makes sure that the last scan was of a red one.
        ASSERT_TRUE(display_->fill(0xff0000));
        EXPECT_TRUE(frames.wait([&] { return std::abs(frames.v - 240) <= 3 && std::abs(frames.u - 90) <= 3; }, 5s))
            << cursor << ": " << frames.u << " " << frames.v;
        // Stopped before the scope ends: frames, marked and centre are captured by reference and,
        // being declared after capture, are destroyed before it.
        capture->stop();
        std::lock_guard lock(frames.mutex);
        if (cursor)
            EXPECT_GT(marked, 20) << "no pointer drawn";
        else
            EXPECT_EQ(marked, 0) << "a pointer drawn though none was asked for";
    }
}

// A window's title is chosen by the program that owns it: where the share logs a source's
// label, a title with a line break and quotes stays within its one line, quoted with
// those escaped, and a long one is cut.
TEST_F(ShareCaptureX, ASourcesLabelIsLoggedQuotedEscapedAndCut) {
    const auto log = oru::base::logger("media_engine::video::share");
    const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    // The message alone, without time or level, so that whole lines can be compared.
    sink->set_pattern("%v");
    log->sinks().push_back(sink);
    // Takes the sink off again even when an ASSERT returns early; the logger outlives this test
    // and would otherwise keep the sink.
    struct Unhook {
        std::shared_ptr<spdlog::logger> log;
        std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
        ~Unhook() { std::erase(log->sinks(), sink); }
    } unhook{log, sink};
    const std::string forged = "Title\nshare source \"x\" is gone";
    // The forged part is 30 bytes, so the title has 130. The cut at 64 is made on the raw bytes,
    // where a line break or a quote counts as one although it is logged as two characters; that
    // leaves 34 of the letters and a label ending in (130 bytes).
    const std::string title = forged + std::string(100, 'a');
    // Its first 64 bytes, escaped, then its length.
    const std::string shown = R"("Title\nshare source \"x\" is gone)" + std::string(64 - forged.size(), 'a') + "…(" +
                              std::to_string(title.size()) + " bytes)\"";
    // X resource ids use only the low 29 bits, so no window can have this id.
    const CaptureSource hostile{title, 0x7fffffff, ShareSourceKind::Window};

    auto options = std::make_shared<SharedCaptureOptions>();
    // The label is logged on two paths, a start that fails and a switch that fails, which is why
    // the last check expects the same line twice.
    ASSERT_FALSE(ShareCapture::start({hostile, false, options, {}})->wait_started(10s));
    auto capture = ShareCapture::start({screen(), false, options, {}});
    ASSERT_TRUE(capture->wait_started(10s));
    ASSERT_FALSE(capture->switch_source(hostile, false, 10s));
    capture->stop();

    std::vector<std::string> naming;  // the lines that name the hostile source
    for (auto line : sink->last_formatted()) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        EXPECT_EQ(line.find('\n'), std::string::npos) << "a label split a line: " << line;
        if (line.find("Title") != std::string::npos) naming.push_back(line);
    }
    EXPECT_EQ(naming,
              (std::vector<std::string>{"share source " + shown + " is gone", "share source " + shown + " is gone"}));
}

TEST_F(ShareCaptureX, AMissingSourceIsRefusedAndAFailedSwitchGoesBackToThePreviousSource) {
    auto options = std::make_shared<SharedCaptureOptions>();
    auto missing =
        ShareCapture::start({CaptureSource{"gone", 0x7fffffff, ShareSourceKind::Window}, false, options, {}});
    // The failure comes back through wait_started, not from start, which hands out a capture
    // object even for a missing source.
    auto refused = missing->wait_started(10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the share source is gone");

    ASSERT_TRUE(display_->fill(0x00ff00));
    auto capture = ShareCapture::start({screen(), false, options, {}});
    ASSERT_TRUE(capture->wait_started(10s));
    Frames frames;
    capture->set_sink(frames.sink());
    // A failed switch reports its error but doesn't end the share: the capture returns to the
    // screen and keeps the sink it was given.
    auto switched = capture->switch_source(CaptureSource{"gone", 0x7fffffff, ShareSourceKind::Window}, false, 10s);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "the share source is gone");
    // Read after the switch has failed, and three more frames are asked for, so that a single late
    // picture from before the switch isn't enough.
    const int before = frames.count;
    EXPECT_TRUE(frames.wait([&] { return frames.count >= before + 3; })) << "the previous source is captured again";
    EXPECT_FALSE(capture->ended());
    // Switching to the screen it shows works and reports the size.
    auto again = capture->switch_source(screen(), true, 10s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
}

namespace {

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    // Linux lists a process's threads here, with the name of each in its comm file. A thread that
    // ends during the walk leaves nothing to read and is skipped.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) out.push_back(name);
    }
    return out;
}

using oru::test::NoThreadCanStart;

}  // namespace

TEST_F(ShareCaptureX, TheCaptureRunsOnItsNamedThreadAndOneThatCannotStartSaysWhy) {
    auto options = std::make_shared<SharedCaptureOptions>();
    auto capture = ShareCapture::start({screen(), false, options, {}});
    ASSERT_TRUE(capture->wait_started(10s));
    // Linux keeps at most 15 characters of a thread's name, and this one has exactly 15, so a
    // longer name would not be found whole.
    EXPECT_EQ(std::ranges::count(thread_names(), "oru-screen-capt"), 1);
    capture->stop();

    // Both are declared outside the block so that they can be checked once threads can start
    // again.
    std::optional<ShareStartReply> told;
    ShareStartReply reply;
    {
        // In force until the end of this block; the capture must therefore be started inside it.
        NoThreadCanStart refuse;
        ShareCapture::Start start{screen(), false, options, {}};
        start.on_started = [&](const ShareStartReply& r) { told = r; };
        auto refused = ShareCapture::start(std::move(start));
        // A wait of zero is enough only if start has already settled the reply by the time it
        // returns, there being no thread to do it later.
        reply = refused->wait_started(0ms);
    }
    ASSERT_FALSE(reply);
    // EAGAIN is the error pthread_create gives when the system lacks the resources for another
    // thread.
    EXPECT_EQ(reply.error(), "capture thread: " + std::generic_category().message(EAGAIN));
    ASSERT_TRUE(told) << "the publisher waiting for the first frame was not told";
    // The callback and wait_started are two ways to the same answer and must not differ in the
    // error they give.
    EXPECT_EQ(*told, reply);
}
