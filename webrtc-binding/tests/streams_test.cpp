// The pull streams over a track, against a hand-made track that delivers what the test
// gives it, from the test's or another thread.

#include <gtest/gtest.h>

#include "oru/webrtc_binding/packet_trailer.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/log.hpp"
#include "oru/webrtc_binding/streams.hpp"

namespace wb = oru::webrtc_binding;
namespace bridge = oru::webrtc_binding::bridge;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A track that keeps its sinks, as the engine's does, and lets the test deliver.
struct FakeStreamTrack final : bridge::MediaStreamTrack {
    // The track reports itself as video yet accepts both kinds of sink, so one instance can feed a
    // video stream and an audio stream in the same test.
    std::string kind() const override { return "video"; }
    std::string id() const override { return "t"; }
    bool enabled() const override { return true; }
    bool set_enabled(bool) override { return true; }
    std::uint32_t state() const override { return 0; }
    void set_volume(double) override {}
    void add_audio_sink(std::shared_ptr<wb::AudioSink> sink) override {
        std::lock_guard lock(mutex);
        audio.push_back(std::move(sink));
    }
    void remove_audio_sink(const wb::AudioSink* sink) override {
        std::lock_guard lock(mutex);
        // Sinks are matched by address, so the caller passes the same object it added. An unknown
        // pointer removes nothing.
        std::erase_if(audio, [&](const auto& s) { return s.get() == sink; });
    }
    void add_video_sink(std::shared_ptr<bridge::VideoSink> sink) override {
        std::lock_guard lock(mutex);
        video.push_back(std::move(sink));
    }
    void remove_video_sink(const bridge::VideoSink* sink) override {
        std::lock_guard lock(mutex);
        std::erase_if(video, [&](const auto& s) { return s.get() == sink; });
    }

    // Frame n carries n as its timestamp; block n holds the sample n.
    void deliver_frame(std::int64_t n, std::uint32_t rtp_timestamp = 0) {
        std::lock_guard lock(mutex);
        // The sinks run with the mutex held. A remove call from another thread therefore waits for
        // a delivery in progress, and a sink must not add or remove sinks from inside its
        // callback, because the mutex is not recursive.
        for (auto& s : video) s->on_frame({wb::I420Buffer::create(2, 2), n, rtp_timestamp, 0});
    }
    void deliver_block(std::int16_t n) {
        // 480 mono samples at 48000 Hz make one block of 10 ms.
        std::vector<std::int16_t> block(480, n);
        std::lock_guard lock(mutex);
        for (auto& s : audio) s->on_data(block.data(), 48000, 1, 480);
    }
    std::size_t sinks() {
        std::lock_guard lock(mutex);
        return audio.size() + video.size();
    }

    // Guards both sink lists, since a test may deliver from one thread while a stream attaches or
    // detaches on another.
    std::mutex mutex;
    std::vector<std::shared_ptr<wb::AudioSink>> audio;
    std::vector<std::shared_ptr<bridge::VideoSink>> video;
};

// Runs one coroutine on a loop of its own thread and gives its result, with a bound.
template <typename T>
std::optional<T> run(asio::awaitable<T> task, std::chrono::seconds bound = 10s) {
    // A fresh loop for each call keeps one read from leaving work behind for the next.
    asio::io_context io;
    // The coroutine is spawned before the thread starts, so io.run() finds work and does not
    // return at once.
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread thread([&] { io.run(); });
    const bool ready = future.wait_for(bound) == std::future_status::ready;
    // After a timeout the loop may still have work pending. Stopping it lets run() return, without
    // which the join below could block forever.
    if (!ready) io.stop();
    thread.join();
    EXPECT_TRUE(ready) << "the reader was never woken";
    if (!ready) return std::nullopt;
    // An outer nullopt means the time ran out. A stream read gives an optional of its own, so
    // callers check two levels: first that the read finished, then that it brought an entry. An
    // exception from the coroutine is rethrown here.
    return future.get();
}

// The counts of the overflow warnings written to `target` while the guard lives.
struct Warnings {
    // The ring is attached to the logger's sink list, which is changed here and in the destructor
    // without a lock. Create the guard before the deliveries and let it outlive them.
    explicit Warnings(const char* target) : log(oru::base::logger(target)) { log->sinks().push_back(ring); }
    ~Warnings() { std::erase(log->sinks(), ring); }
    std::vector<int> counts(const std::string& what) const {
        std::vector<int> out;
        // `what` goes into the pattern unescaped, so it must be plain text. A line ending in
        // "dropped 100 queued frames" yields 100.
        const std::regex line(what + " queue overflow; dropped ([0-9]+) queued frames");
        for (const auto& text : ring->last_formatted()) {
            std::smatch m;
            if (std::regex_search(text, m, line)) out.push_back(std::stoi(m[1]));
        }
        return out;
    }
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

// Reads at most `count` frames and stops early on a timeout or an ended stream, so a lost frame
// shows up as a short list. Asking for more than is queued would wait out the full bound of run().
std::vector<std::int64_t> drain_frames(wb::NativeVideoStream& stream, std::size_t count) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto frame = run(stream.next());
        if (!frame || !*frame) break;
        out.push_back((*frame)->timestamp_us);
    }
    return out;
}

}  // namespace

TEST(NativeVideoStream, QueueModesKeepTheNewestFramesInOrder) {
    // In each case dropped equals first_kept - 1. With size 4 and 5 delivered, frame 1 is lost and
    // frames 2 to 5 remain.
    struct Case {
        std::optional<std::size_t> size;
        int delivered;
        std::int64_t first_kept;  // frames first_kept..delivered come out, in order
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {4, 5, 2, 1},             // a full ring loses its oldest
        {std::nullopt, 3, 3, 2},  // a single slot keeps the newest
        {1, 2, 2, 1},
        {0, 1000, 1, 0},  // unbounded keeps everything
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size ? std::to_string(*c.size) : "none");
        auto track = std::make_shared<FakeStreamTrack>();
        Warnings warnings("webrtc_binding::video_stream");
        // The stream must exist before the deliveries, because the fake track keeps no frames for
        // sinks that attach later.
        wb::NativeVideoStream stream(wb::MediaStreamTrack(track), c.size);
        for (int n = 1; n <= c.delivered; ++n) track->deliver_frame(n);
        std::vector<std::int64_t> expected;
        for (std::int64_t n = c.first_kept; n <= c.delivered; ++n) expected.push_back(n);
        EXPECT_EQ(drain_frames(stream, expected.size()), expected);
        EXPECT_EQ(stream.dropped(), c.dropped);
        // The case with two drops still expects a single warning, for the first drop; the second
        // is silent.
        EXPECT_EQ(warnings.counts("native video stream"), c.dropped ? std::vector<int>{1} : std::vector<int>{});
    }
}

// A frame gets metadata, and the handler hears of it, only when the trailer left a record
// for the frame's RTP timestamp.
TEST(NativeVideoStream, OnlyAFrameWithATrailerRecordGetsMetadataAndIsReported) {
    auto handler = std::make_shared<wb::PacketTrailerHandler>();
    std::vector<wb::VideoSubscribeTiming> reports;
    handler->set_subscribe_timing_observer(std::make_shared<const std::function<void(const wb::VideoSubscribeTiming&)>>(
        [&](const wb::VideoSubscribeTiming& t) { reports.push_back(t); }));
    // The record is stored under RTP timestamp 3000 before any frame arrives, so only the first
    // frame below can match it.
    handler->store_frame_metadata(3000, {42, 7, {}});
    auto track = std::make_shared<FakeStreamTrack>();
    const wb::MediaStreamTrack wrapped(track);
    wrapped.set_packet_trailer_handler(handler);
    // Size 0 leaves the queue unbounded, so both frames are still there when the reads start.
    wb::NativeVideoStream stream(wrapped, 0);
    track->deliver_frame(1, 3000);
    track->deliver_frame(2, 6000);
    auto first = run(stream.next());
    auto second = run(stream.next());
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->frame_metadata, (wb::FrameMetadata{42, 7, std::nullopt}));
    EXPECT_EQ((*second)->frame_metadata, std::nullopt);
    // The frame at 6000 has no record and must add no report. The size is asserted first because
    // the next lines index the vector.
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].stage, wb::VideoSubscribeStage::Decoded);
    EXPECT_EQ(reports[0].frame_id, 7U);
}

TEST(NativeAudioStream, OverflowDropsTheOldestAndWarnsOnTheFirstAndEveryHundredth) {
    auto track = std::make_shared<FakeStreamTrack>();
    Warnings warnings("webrtc_binding::audio_stream");
    wb::NativeAudioStream stream(wb::MediaStreamTrack(track), 48000, 1);
    // Nothing reads during the 210 deliveries. With 200 drops, 10 blocks stay queued: 201 to 210.
    for (int n = 1; n <= 210; ++n) track->deliver_block(static_cast<std::int16_t>(n));
    EXPECT_EQ(stream.dropped(), 200U);
    EXPECT_EQ(warnings.counts("native audio stream"), (std::vector<int>{1, 100, 200}));
    for (int n = 201; n <= 210; ++n) {
        auto frame = run(stream.next_frame());
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ((*frame)->data.front(), n);
        EXPECT_EQ((*frame)->samples_per_channel, 480U);
        EXPECT_EQ((*frame)->sample_rate, 48000U);
    }
}

TEST(NativeAudioStream, SinkAsksForTheStreamsFormat) {
    auto track = std::make_shared<FakeStreamTrack>();
    // The format differs from the 48000 Hz mono that the fake delivers, so the values checked
    // below can only come from the constructor's arguments.
    wb::NativeAudioStream stream(wb::MediaStreamTrack(track), 16000, 2);
    ASSERT_EQ(track->audio.size(), 1U);
    EXPECT_EQ(track->audio[0]->wanted_sample_rate(), 16000U);
    EXPECT_EQ(track->audio[0]->wanted_channels(), 2U);
}

TEST(PullStreams, AWaitingReaderIsWokenByTheNextEntryAndByClose) {
    auto track = std::make_shared<FakeStreamTrack>();
    {
        wb::NativeVideoStream stream(wb::MediaStreamTrack(track), 4);
        std::thread engine([&] {
            // The frame may come before or after the reader parks: either way it wakes it.
            track->deliver_frame(7);
        });
        auto frame = run(stream.next());
        // Joined before the assertion, which returns from the test on failure; destroying a thread
        // that is still joinable would terminate the process.
        engine.join();
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ((*frame)->timestamp_us, 7);
    }
    wb::NativeAudioStream stream(wb::MediaStreamTrack(track), 48000, 1);
    // The loop is driven by hand here because run() blocks its caller, while this test has to
    // close the stream during the wait.
    asio::io_context io;
    auto waiting = asio::co_spawn(io, stream.next_frame(), asio::use_future);
    std::thread reader([&] { io.run(); });
    // Closed from another thread while the reader may be parked: it ends with no block.
    stream.close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    reader.join();
    // The future holds the stream's own result, with no outer optional from run(), so empty means
    // the stream ended.
    EXPECT_FALSE(waiting.get().has_value());
}

TEST(PullStreams, CloseDetachesDiscardsAndEndsTheStream) {
    auto track = std::make_shared<FakeStreamTrack>();
    // Held by pointer so that the test can choose when the destructor runs.
    auto video = std::make_unique<wb::NativeVideoStream>(wb::MediaStreamTrack(track), 4);
    wb::NativeAudioStream audio(wb::MediaStreamTrack(track), 48000, 1);
    EXPECT_EQ(track->sinks(), 2U);
    // Both entries are queued and left unread, so that close has something to discard.
    track->deliver_frame(1);
    track->deliver_block(1);
    video->close();
    audio.close();
    EXPECT_EQ(track->sinks(), 0U);
    auto frame = run(video->next());
    // The read must finish rather than time out, and then give an empty result: a closed stream
    // answers at once with its end.
    ASSERT_TRUE(frame.has_value());
    EXPECT_FALSE(frame->has_value()) << "a frame queued before close came out";
    auto block = run(audio.next_frame());
    ASSERT_TRUE(block.has_value());
    EXPECT_FALSE(block->has_value());
    // The frame discarded by close does not count as dropped; the counter covers overflow.
    EXPECT_EQ(video->dropped(), 0U);
    audio.close();  // twice is harmless
    video.reset();  // the destructor closes again
}
