#include "oru/room/rtc_engine/dc_sender.hpp"

#include "oru/base/task.hpp"

#include "../../../base/tests/async_support.hpp"
#include "log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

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

    SenderHarness() {
        DataChannelSenderInput input{
            "_data_track",
            [this](std::span<const std::uint8_t> bytes, SendDone done) {
                sent.emplace_back(bytes.begin(), bytes.end());
                done({});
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

}  // namespace
}  // namespace oru::room::rtc_engine
