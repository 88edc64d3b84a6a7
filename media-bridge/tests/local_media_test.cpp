// Local media through the engine side: a queued audio source drained at its own pace
// under its tracks, a track's audio read as a pull stream in a format the engine does not
// deliver (the bridge's sink remixes and resamples it), and the black frames a video
// source sends before its first picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "goertzel.hpp"
#include "objects.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/streams.hpp"

namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs one coroutine on a loop of its own thread, with a bound.
template <typename T>
T run(asio::awaitable<T> task, std::chrono::seconds bound = 20s) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread thread([&] { io.run(); });
    const bool ready = future.wait_for(bound) == std::future_status::ready;
    if (!ready) io.stop();
    thread.join();
    if (!ready) throw std::runtime_error("the coroutine did not finish in time");
    return future.get();
}

// Keeps every block the track's sink receives.
struct Collect final : wb::AudioSink {
    void on_data(const std::int16_t* s, std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) override {
        std::lock_guard lock(mutex);
        samples.insert(samples.end(), s, s + static_cast<std::size_t>(frames) * channels);
        blocks.push_back({rate, channels, frames});
    }
    struct Block {
        std::uint32_t rate, channels, frames;
    };
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    std::vector<Block> blocks;
};

class LocalMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() { oru::media_bridge::install_bridge(); }
    wb::PeerConnectionFactory factory = wb::PeerConnectionFactory::create(false, false);
};

// Returns once what was queued for the track on the library's signalling thread (a
// sink added, say) has been done: a call to the library's own track waits behind it.
void settled(const wb::MediaStreamTrack& track) { (void)oru::media_bridge::engine_track(*track.handle())->enabled(); }

// What a sink has heard of `want` samples (silence fills the gaps when a queue runs
// dry, so the audio is what is not 0), waiting up to 10 s for all of it to arrive.
std::vector<std::int16_t> heard_audio(Collect& sink, std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::int16_t> heard;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(sink.mutex);
            heard.clear();
            for (auto s : sink.samples)
                if (s != 0) heard.push_back(s);
        }
        if (heard.size() >= want) break;
        std::this_thread::sleep_for(10ms);
    }
    return heard;
}

}  // namespace

// One second pushed into a 20 ms queue goes out in 10 ms blocks, every sample in order:
// each chunk waits for the drain, none is refused or lost.
TEST_F(LocalMedia, AQueuedSourceIsDrainedByTheEngineSideInOrder) {
    auto source = wb::NativeAudioSource::create({}, 48000, 1, 20);
    auto track = factory.create_audio_track("queued", source);
    auto sink = std::make_shared<Collect>();
    track.add_audio_sink(sink);
    settled(track);
    wb::AudioFrame second;
    second.sample_rate = 48000;
    second.num_channels = 1;
    for (int i = 0; i < 48000; ++i) second.data.push_back(static_cast<std::int16_t>(1 + i % 30000));
    second.samples_per_channel = 48000;
    auto sent = run(source->capture_frame(second));
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    // The last chunk is still queued when the call returns: wait for it with a bound.
    EXPECT_EQ(heard_audio(*sink, second.data.size()), second.data);
    track.remove_audio_sink(sink.get());
    std::lock_guard lock(sink->mutex);
    for (const auto& b : sink->blocks) {
        EXPECT_EQ(b.frames, 480U);
        EXPECT_EQ(b.rate, 48000U);
    }
}

// One queued source under two tracks (a track made again while the old one still
// lives) is still drained 10 ms at a time: a second of audio takes about a second to go
// out, and each track hears every sample once, in order.
TEST_F(LocalMedia, AQueuedSourceUnderTwoTracksIsDrainedOnceAtItsOwnPace) {
    auto source = wb::NativeAudioSource::create({}, 48000, 1, 20);
    auto first = factory.create_audio_track("queued-1", source);
    auto second = factory.create_audio_track("queued-2", source);
    auto heard_first = std::make_shared<Collect>();
    auto heard_second = std::make_shared<Collect>();
    first.add_audio_sink(heard_first);
    second.add_audio_sink(heard_second);
    settled(first);
    settled(second);
    wb::AudioFrame block;
    block.sample_rate = 48000;
    block.num_channels = 1;
    for (int i = 0; i < 48000; ++i) block.data.push_back(static_cast<std::int16_t>(1 + i % 30000));
    block.samples_per_channel = 48000;
    const auto started = std::chrono::steady_clock::now();
    auto sent = run(source->capture_frame(block));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    // All but the last 20 ms chunk has been drained when the call returns.
    EXPECT_GE(took, 800ms) << "drained at " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms a second";
    for (auto* sink : {heard_first.get(), heard_second.get()})
        EXPECT_EQ(heard_audio(*sink, block.data.size()), block.data);
    first.remove_audio_sink(heard_first.get());
    second.remove_audio_sink(heard_second.get());
}

// One of two tracks over a queued source goes first: the other still hears what is
// queued afterwards.
TEST_F(LocalMedia, AQueuedSourceOutlivingOneOfItsTracksIsHeardByTheOther) {
    auto source = wb::NativeAudioSource::create({}, 48000, 1, 20);
    std::optional<wb::MediaStreamTrack> first = factory.create_audio_track("queued-1", source);
    auto second = factory.create_audio_track("queued-2", source);
    settled(*first);
    std::this_thread::sleep_for(50ms);
    first.reset();
    auto sink = std::make_shared<Collect>();
    second.add_audio_sink(sink);
    settled(second);
    wb::AudioFrame block;
    block.sample_rate = 48000;
    block.num_channels = 1;
    block.data.assign(4800, 7);
    block.samples_per_channel = 4800;
    auto sent = run(source->capture_frame(block), 5s);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t heard = 0;
    while (heard < block.data.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(sink->mutex);
        heard = static_cast<std::size_t>(std::count(sink->samples.begin(), sink->samples.end(), 7));
    }
    EXPECT_EQ(heard, block.data.size());
    second.remove_audio_sink(sink.get());
}

// A queued source whose only track has gone is still drained: 100 ms of audio pushed
// through a 20 ms queue takes about 100 ms to be taken, less the last chunk, which stays
// queued. (It waited for ever once the drain went with the track.)
TEST_F(LocalMedia, AQueuedSourceWhoseTrackWentIsStillDrainedAtItsPace) {
    auto source = wb::NativeAudioSource::create({}, 48000, 1, 20);
    {
        auto track = factory.create_audio_track("queued", source);
        settled(track);
    }
    wb::AudioFrame block{std::vector<std::int16_t>(4800, 5), 48000, 1, 4800};
    const auto started = std::chrono::steady_clock::now();
    auto sent = run(source->capture_frame(block), 3s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    // Four chunks of 20 ms had to drain before the last was in: at least 60 ms even if
    // the first block went the moment it came.
    EXPECT_GE(took, 60ms);
}

// At rates whose 10 ms block is not a whole number of samples the queue's mark is
// below the binding's chunk; a long capture must still go through whole.
TEST_F(LocalMedia, ALongQueuedCaptureAtARateWithoutWholeBlocksGoesThrough) {
    auto source = wb::NativeAudioSource::create({}, 11025, 1, 40);
    wb::AudioFrame block{std::vector<std::int16_t>(11025 * 5, 5), 11025, 1, 11025 * 5};
    auto sent = run(source->capture_frame(block), 15s);
    EXPECT_TRUE(sent.has_value()) << sent.error().text();
    // Below 100 Hz the queue takes nothing: the capture fails at once.
    auto slow = wb::NativeAudioSource::create({}, 50, 1, 20);
    auto refused = run(slow->capture_frame(wb::AudioFrame{std::vector<std::int16_t>(10, 5), 50, 1, 10}), 3s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "failed to capture frame");
    EXPECT_EQ(refused.error().kind, wb::RtcErrorKind::InvalidState);
    // ...but an empty frame has nothing to queue and completes, as at any rate.
    auto empty = run(slow->capture_frame(wb::AudioFrame{{}, 50, 1, 0}), 3s);
    EXPECT_TRUE(empty.has_value()) << empty.error().text();
}

TEST_F(LocalMedia, TheQueuedFormRefusesWhatTheSourceCannotTake) {
    auto direct = wb::NativeAudioSource::create({}, 48000, 2, 0);
    struct Case {
        std::uint32_t rate, channels;
        std::size_t samples;
        const char* message;
    };
    const Case cases[] = {
        {44100, 2, 882, "sample_rate and num_channels don't match"},
        {48000, 1, 480, "sample_rate and num_channels don't match"},
        {48000, 2, 961, "frame.data length not divisible by channel count"},
        {48000, 2, 1920, "direct capture requires 10ms frames: got 960 frames, expected 480"},
    };
    for (const auto& c : cases) {
        wb::AudioFrame frame{std::vector<std::int16_t>(c.samples, 1), c.rate, c.channels,
                             static_cast<std::uint32_t>(c.samples / c.channels)};
        auto sent = run(direct->capture_frame(frame));
        ASSERT_FALSE(sent.has_value()) << c.message;
        EXPECT_EQ(sent.error().kind, wb::RtcErrorKind::InvalidState);
        EXPECT_EQ(sent.error().message, c.message);
    }
    wb::AudioFrame ten_ms{std::vector<std::int16_t>(960, 1), 48000, 2, 480};
    EXPECT_TRUE(run(direct->capture_frame(ten_ms)).has_value());
    // A queued source with an earlier chunk still waiting refuses the next. A second's
    // queue filled to the brim takes a second to drain to its mark, so the refusal cannot
    // race the drain.
    auto queued = wb::NativeAudioSource::create({}, 48000, 1, 1000);
    wb::AudioFrame empty{{}, 48000, 1, 0};
    EXPECT_TRUE(run(queued->capture_frame(empty)).has_value());
    const std::vector<std::int16_t> full(96000, 1);
    ASSERT_TRUE(queued->capture_frame(full.data(), full.size(), 48000, 1, 96000, nullptr, [](void*) {}));
    wb::AudioFrame more{std::vector<std::int16_t>(480, 1), 48000, 1, 480};
    auto refused = run(queued->capture_frame(more));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "failed to capture frame");
}

// A stereo 32 kHz source read through a 48 kHz mono stream: the blocks come remixed and
// resampled, and a 1 kHz tone is still a 1 kHz tone.
TEST_F(LocalMedia, AStreamGetsItsOwnFormatFromTheBridgeSink) {
    auto source = wb::NativeAudioSource::create({}, 32000, 2, 0);
    auto track = factory.create_audio_track("stereo", source);
    wb::NativeAudioStream stream(track, 48000, 1);
    settled(track);
    std::vector<std::int16_t> heard;
    std::vector<std::int16_t> block(640);
    std::size_t n = 0;
    for (int b = 0; b < 40; ++b) {
        for (std::size_t f = 0; f < 320; ++f, ++n) {
            const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000.0 * n / 32000.0));
            block[2 * f] = s;
            block[2 * f + 1] = s;
        }
        ASSERT_TRUE(source->capture_frame(block.data(), block.size(), 32000, 2, 320, nullptr, nullptr));
        // Direct mode delivers on this thread: the block is in the stream now.
        auto got = run(stream.next_frame());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->sample_rate, 48000U);
        EXPECT_EQ(got->num_channels, 1U);
        EXPECT_EQ(got->samples_per_channel, 480U);
        ASSERT_EQ(got->data.size(), 480U);
        heard.insert(heard.end(), got->data.begin(), got->data.end());
    }
    EXPECT_EQ(stream.dropped(), 0U);
    // The resampler's start-up is left out.
    std::vector<std::int16_t> steady(heard.begin() + 4800, heard.end());
    using oru::test::goertzel_power;
    EXPECT_GT(goertzel_power(steady, 1000), 100 * goertzel_power(steady, 440));
    EXPECT_GT(goertzel_power(steady, 1000), 1e11);
}

// Frames a local video track hands its sinks, by their centre's luma.
struct Lumas final : wb::bridge::VideoSink {
    void on_frame(const wb::VideoFrame& frame) override {
        const auto& b = *frame.i420();
        std::lock_guard lock(mutex);
        seen.push_back(b.data(0)[static_cast<std::size_t>(b.rows(0) / 2) * b.stride(0) + b.stride(0) / 2]);
        width = b.width();
        height = b.height();
        cv.notify_all();
    }
    template <typename P>
    bool wait(P&& done, std::chrono::seconds bound = 10s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, bound, [&] { return done(seen); });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> seen;
    int width = 0, height = 0;
};

// A source of a known size sends black pictures of that size until the program's first
// frame; from then on only the program's (one black frame may still slip in behind it).
TEST_F(LocalMedia, AVideoSourceSendsBlackUntilItsFirstFrame) {
    auto source = factory.create_video_source(64, 48, false);
    auto track = factory.create_video_track("keep-alive", source);
    auto sink = std::make_shared<Lumas>();
    track.add_video_sink(sink);
    settled(track);
    ASSERT_TRUE(sink->wait([](const std::vector<int>& s) { return s.size() >= 3; })) << "no black frames";
    {
        std::lock_guard lock(sink->mutex);
        EXPECT_EQ(sink->width, 64);
        EXPECT_EQ(sink->height, 48);
        for (int y : sink->seen) EXPECT_EQ(y, 0);
    }
    auto picture = wb::I420Buffer::create(64, 48);
    std::fill_n(picture->data(0), 64 * 48, 200);
    std::fill_n(picture->data(1), 32 * 24, 128);
    std::fill_n(picture->data(2), 32 * 24, 128);
    // Half a second of pictures: long enough for five keep-alive ticks had it gone on.
    for (int i = 0; i < 15; ++i) {
        source->on_captured_frame({picture, 0, 0, 0});
        std::this_thread::sleep_for(33ms);  // the pace of a camera
    }
    track.remove_video_sink(sink.get());
    std::lock_guard lock(sink->mutex);
    const auto first_real = std::find(sink->seen.begin(), sink->seen.end(), 200);
    ASSERT_NE(first_real, sink->seen.end());
    EXPECT_LE(std::count(first_real, sink->seen.end(), 0), 1);
}

// A source whose size comes from its first frame has none to send black pictures at.
TEST_F(LocalMedia, AVideoSourceOfNoSizeWaitsForItsFirstFrame) {
    auto source = factory.create_video_source(0, 0, false);
    auto track = factory.create_video_track("sized-later", source);
    auto sink = std::make_shared<Lumas>();
    track.add_video_sink(sink);
    settled(track);
    auto picture = wb::I420Buffer::create(32, 16);
    std::fill_n(picture->data(0), 32 * 16, 200);
    source->on_captured_frame({picture, 0, 0, 0});
    ASSERT_TRUE(sink->wait([](const std::vector<int>& s) { return !s.empty(); }));
    track.remove_video_sink(sink.get());
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->seen.front(), 200);
    EXPECT_EQ(source->video_resolution(), std::make_pair(32, 16));
}

// The engine adapts sizes to multiples of 4 (a 7-pixel side is cut to 4); a side shorter
// than that has no such size, and the frame goes on at its own size.
TEST_F(LocalMedia, AVideoSourcePassesOnFramesWithASideShorterThanItsAlignment) {
    struct Case {
        int width, height, sent_width, sent_height;
    };
    const Case cases[] = {{1, 1, 1, 1},     {2, 2, 2, 2},     {3, 3, 3, 3},     {5, 3, 5, 3},
                          {1, 720, 1, 720}, {720, 1, 720, 1}, {3, 480, 3, 480}, {640, 2, 640, 2},
                          {4, 4, 4, 4},     {7, 7, 4, 4},     {8, 8, 8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto source = factory.create_video_source(0, 0, true);
        auto track = factory.create_video_track("thin", source);
        auto sink = std::make_shared<Lumas>();
        track.add_video_sink(sink);
        settled(track);
        auto picture = wb::I420Buffer::create(c.width, c.height);
        ASSERT_TRUE(picture);
        std::fill_n(picture->data(0), static_cast<std::size_t>(picture->stride(0)) * picture->rows(0), 200);
        EXPECT_TRUE(source->on_captured_frame({picture, 0, 0, 0}));
        EXPECT_TRUE(sink->wait([](const std::vector<int>& s) { return !s.empty(); }));
        track.remove_video_sink(sink.get());
        std::lock_guard lock(sink->mutex);
        ASSERT_FALSE(sink->seen.empty());
        EXPECT_EQ(sink->seen.front(), 200);
        EXPECT_EQ(sink->width, c.sent_width);
        EXPECT_EQ(sink->height, c.sent_height);
    }
}

// A source made at a thin size (a thin shared window) sends its black pictures at it.
TEST_F(LocalMedia, AThinVideoSourceSendsBlackAtItsOwnSize) {
    auto source = factory.create_video_source(640, 2, true);
    auto track = factory.create_video_track("thin-keep-alive", source);
    auto sink = std::make_shared<Lumas>();
    track.add_video_sink(sink);
    settled(track);
    EXPECT_TRUE(sink->wait([](const std::vector<int>& s) { return s.size() >= 2; })) << "no black frames";
    track.remove_video_sink(sink.get());
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->width, 640);
    EXPECT_EQ(sink->height, 2);
    for (int y : sink->seen) EXPECT_EQ(y, 0);
}

// The capture stage of the publish timing is told for each frame that goes on to the
// encoder, as 0 and 0 when the frame has no metadata; a frame that adaptation drops (here:
// no sink wants frames yet) is not told, though its metadata is kept for the encoder.
TEST_F(LocalMedia, AVideoSourceTimesOnlyTheFramesItPassesOn) {
    auto source = factory.create_video_source(0, 0, false);
    auto track = factory.create_video_track("timed", source);
    auto trailer = std::make_shared<wb::PacketTrailerHandler>();
    std::mutex mutex;
    std::vector<wb::VideoPublishTiming> timings;
    trailer->set_publish_timing_observer(std::make_shared<const std::function<void(const wb::VideoPublishTiming&)>>(
        [&](const wb::VideoPublishTiming& t) {
            std::lock_guard lock(mutex);
            timings.push_back(t);
        }));
    source->set_packet_trailer_handler(trailer);
    auto picture = wb::I420Buffer::create(32, 16);
    const wb::FrameMetadata tagged{7, 9, std::nullopt};

    EXPECT_FALSE(source->on_captured_frame({picture, 0, 0, 0, tagged}));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(timings.empty());
    }

    auto sink = std::make_shared<Lumas>();
    track.add_video_sink(sink);
    settled(track);
    const auto before = std::chrono::system_clock::now();
    EXPECT_TRUE(source->on_captured_frame({picture, 0, 0, 0, tagged}));
    EXPECT_TRUE(source->on_captured_frame({picture, 0, 0, 0, std::nullopt}));
    track.remove_video_sink(sink.get());

    std::lock_guard lock(mutex);
    ASSERT_EQ(timings.size(), 2U);
    EXPECT_EQ(timings[0].stage, wb::VideoPublishStage::Capture);
    EXPECT_EQ(timings[0].user_timestamp, 7U);
    EXPECT_EQ(timings[0].frame_id, 9U);
    EXPECT_EQ(timings[1].stage, wb::VideoPublishStage::Capture);
    EXPECT_EQ(timings[1].user_timestamp, 0U);
    EXPECT_EQ(timings[1].frame_id, std::nullopt);
    const auto since_epoch_us =
        std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count();
    EXPECT_GE(timings[0].timestamp_us, since_epoch_us - 1000);
}

// A track made over the device's own source is a live local audio track; the sender that
// carries it answers the very handle the factory gave (one live handle per track).
TEST_F(LocalMedia, ADeviceAudioSourceGivesALiveLocalTrackWithOneHandle) {
    auto track = factory.create_device_audio_source("device");
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(track->id(), "device");
    EXPECT_EQ(track->kind(), wb::MediaType::Audio);
    EXPECT_EQ(track->state(), wb::TrackState::Live);
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc.has_value());
    auto sender = pc->add_track(*track, {"s"});
    ASSERT_TRUE(sender.has_value()) << sender.error().text();
    auto carried = sender->track();
    ASSERT_TRUE(carried.has_value());
    EXPECT_EQ(carried->handle(), track->handle());
    EXPECT_EQ(pc->senders().front().track()->handle(), track->handle());
    pc->close();
}
