#include "oru/room/rtc_engine/dc_sender.hpp"

#include "oru/base/task.hpp"

#include "../../../base/tests/async_support.hpp"
#include "log_capture.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;

DataTrackFrame frame_of(std::initializer_list<std::size_t> sizes, std::uint8_t fill = 1) {
    DataTrackFrame frame;
    for (auto size : sizes) frame.emplace_back(size, fill);
    return frame;
}

struct SenderHarness {
    asio::io_context io;
    std::shared_ptr<DataTrackSendQueue> queue = std::make_shared<DataTrackSendQueue>();
    std::vector<std::vector<std::uint8_t>> sent;
    std::function<void(std::uint64_t)> report;
    CloseSender close;
    std::optional<base::TaskHandle<void>> task;

    // `outcome`: what the channel answers the n-th send (0-based); all go out without one.
    explicit SenderHarness(std::function<SendOutcome(std::size_t)> outcome = {}) {
        DataChannelSenderInput input{
            "_data_track",
            [this, outcome = std::move(outcome)](std::span<const std::uint8_t> bytes, SendDone done) {
                sent.emplace_back(bytes.begin(), bytes.end());
                done(outcome ? outcome(sent.size() - 1) : SendOutcome{});
            },
            [this](std::function<void(std::uint64_t)> callback) { report = std::move(callback); },
            queue,
            8192,
            close.subscribe()};
        task.emplace(base::spawn(io.get_executor(), dc_send_task(std::move(input))));
        settle();
    }
    void settle() { oru::test::settle(io); }
    // Ends the task the way the session does before the context goes away.
    ~SenderHarness() {
        close.fire();
        if (task) (void)oru::test::run(io, task->join());
    }
};

// Losing a frame to a newer one is routine for live data: a trace line, not a debug one.
TEST(DataTrackSender, AnEvictedFrameIsNamedAtTraceLevel) {
    DataTrackSendQueue queue;
    EXPECT_FALSE(queue.enqueue(frame_of({10})));
    LogCapture capture("rtc_engine::dc_sender", spdlog::level::trace);
    dc_sender_enqueue_logged(queue, frame_of({20, 30}));
    EXPECT_EQ(capture.text(),
              "trace evicted oldest queued data-track frame (1 packets / 10 total bytes) in favor of newer 2-packet "
              "frame\n");
}

TEST(DataTrackSender, AnIdleChannelTakesAWholeFrameAtOnce) {
    SenderHarness h;
    ASSERT_TRUE(h.report);
    EXPECT_FALSE(h.queue->enqueue(frame_of({1000, 2000, 3000})));
    h.settle();
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ(h.sent[2].size(), 3000u);
}

TEST(DataTrackSender, ABusyChannelLeavesFramesQueuedAndTheNewestWins) {
    SenderHarness h;
    (void)h.queue->enqueue(frame_of({9000}));
    h.settle();
    ASSERT_EQ(h.sent.size(), 1u);  // 9000 bytes now tracked, above 8192
    EXPECT_FALSE(h.queue->enqueue(frame_of({10}, 1)));
    h.settle();
    auto evicted = h.queue->enqueue(frame_of({20, 30}, 2));
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->front().size(), 10u);
    // An empty frame neither queues nor evicts.
    EXPECT_FALSE(h.queue->enqueue({}));
    h.settle();
    EXPECT_EQ(h.sent.size(), 1u);
    // More reported than tracked: the amount drops to 0 and the waiting frame goes.
    h.report(10000);
    h.settle();
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ(h.sent[1], std::vector<std::uint8_t>(20, 2));
    EXPECT_EQ(h.sent[2], std::vector<std::uint8_t>(30, 2));
}

TEST(DataTrackSender, PacketsOfATakenFrameGoOutAsTheChannelDrains) {
    SenderHarness h;
    (void)h.queue->enqueue(frame_of({5000, 5000, 100}));
    h.settle();
    // 0 -> 5000 -> 10000: the third packet waits for the channel.
    EXPECT_EQ(h.sent.size(), 2u);
    h.report(1000);
    h.settle();
    EXPECT_EQ(h.sent.size(), 2u);  // 9000 still above the threshold
    h.report(808);
    h.settle();
    EXPECT_EQ(h.sent.size(), 3u);  // 8192: at the threshold, sending goes on
}

TEST(DataTrackSender, CloseEndsTheTaskAndLeavesTheWaitingFrame) {
    SenderHarness h;
    (void)h.queue->enqueue(frame_of({9000}));
    h.settle();
    (void)h.queue->enqueue(frame_of({7, 8}));
    h.settle();
    h.close.fire();
    EXPECT_TRUE(oru::test::run(h.io, h.task->join()));
    EXPECT_EQ(h.queue->queued_bytes(), 15u);
    EXPECT_EQ(h.sent.size(), 1u);
}

// A send the channel refuses is logged and the packets after it still go; its bytes
// stay counted until the channel reports them, as for a send that went out.
TEST(DataTrackSender, AFailedSendIsLoggedAndTheNextPacketsStillGo) {
    LogCapture capture("rtc_engine::dc_sender");
    SenderHarness h([](std::size_t n) { return n == 0 ? SendOutcome(std::unexpected("boom")) : SendOutcome{}; });
    (void)h.queue->enqueue(frame_of({5000, 4000, 10}));
    h.settle();
    // 0 -> 5000 (failed, still counted) -> 9000: the third packet waits for the channel.
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[1].size(), 4000u);
    EXPECT_EQ(capture.count("error Failed to send data: boom"), 1u) << capture.text();
    h.report(808);
    h.settle();
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ(h.sent[2].size(), 10u);
    EXPECT_EQ(capture.count("Failed to send data"), 1u) << capture.text();
}

// The task's end says how much it leaves queued, and only when it leaves something.
TEST(DataTrackSender, TheEndNamesTheBytesLeftQueuedOnlyWhenThereAreAny) {
    for (const bool busy : {true, false}) {
        SCOPED_TRACE(busy ? "a frame left waiting" : "nothing left");
        SenderHarness h;
        LogCapture capture("rtc_engine::dc_sender", spdlog::level::debug);
        if (busy) {
            (void)h.queue->enqueue(frame_of({9000}));
            h.settle();
            (void)h.queue->enqueue(frame_of({7, 8}));
            h.settle();
        }
        h.close.fire();
        EXPECT_TRUE(oru::test::run(h.io, h.task->join()));
        const auto text = capture.text();
        EXPECT_EQ(capture.count("info 15 byte(s) remain in queue"), busy ? 1u : 0u) << text;
        EXPECT_EQ(capture.count("remain in queue"), busy ? 1u : 0u) << text;
        EXPECT_EQ(capture.count("debug Send task ended for data channel '_data_track'"), 1u) << text;
    }
}

// A frame pushed from another thread in the moment the task has found the queue empty
// and is about to wait is not left behind: the wake it gives is kept for that wait.
// Each push follows the previous frame's send at once, so pushes keep landing in that
// window; a lost wake leaves a frame in the queue with the task asleep.
TEST(DataTrackSender, AFramePushedAsTheTaskBeginsToWaitIsSent) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    auto queue = std::make_shared<DataTrackSendQueue>();
    std::mutex mutex;
    std::condition_variable sent_one;
    std::size_t sent = 0;
    CloseSender close;
    DataChannelSenderInput input{"_data_track",
                                 [&](std::span<const std::uint8_t>, SendDone done) {
                                     {
                                         std::lock_guard lock(mutex);
                                         ++sent;
                                     }
                                     sent_one.notify_one();
                                     done({});
                                 },
                                 {},
                                 queue,
                                 std::uint64_t{1} << 40,  // never held back by the channel
                                 close.subscribe()};
    auto task = base::spawn(io.get_executor(), dc_send_task(std::move(input)));
    std::thread runner([&] { io.run(); });
    std::size_t lost_at = 0;
    for (std::size_t i = 1; i <= 3000 && !lost_at; ++i) {
        (void)queue->enqueue(frame_of({1}));
        std::unique_lock lock(mutex);
        if (!sent_one.wait_for(lock, std::chrono::seconds(2), [&] { return sent == i; })) lost_at = i;
    }
    close.fire();
    for (int i = 0; i < 200 && !task.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(task.is_finished());
    guard.reset();
    io.stop();
    runner.join();
    EXPECT_EQ(lost_at, 0u) << "frame " << lost_at << " stayed queued";
}

}  // namespace
}  // namespace oru::room::rtc_engine
