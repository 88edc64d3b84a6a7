#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/clock.hpp"
#include "oru/base/log.hpp"
#include "oru/webrtc_binding/audio_processing.hpp"
#include "oru/webrtc_binding/native_audio_source.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"
#include "oru/webrtc_binding/runtime.hpp"

using namespace oru::webrtc_binding;
using namespace std::chrono_literals;

namespace {

struct Sink final : AudioSink {
    void on_data(const std::int16_t* s, std::uint32_t, std::uint32_t, std::uint32_t frames) override {
        got.emplace_back(s, s + frames);
    }
    std::vector<std::vector<std::int16_t>> got;
};

struct Device final : AudioDevice {
    void set_external_playout(bool on) override { external = on; }
    bool pull_playout_audio(std::int16_t* s, std::size_t n, std::uint32_t, std::uint32_t) override {
        for (std::size_t i = 0; i < n; ++i) s[i] = 7;
        return true;
    }
    bool external = false;
};

}  // namespace

TEST(Binding, ErrorText) {
    EXPECT_EQ((RtcError{RtcErrorKind::InvalidState, "x"}).text(), "an RtcError occurred: InvalidState - x");
    EXPECT_EQ((RtcError{RtcErrorKind::InvalidSdp, "y"}).text(), "an RtcError occurred: InvalidSdp - y");
}

// A block for the audio processing module is a whole number of 10 ms frames of its
// rate and channels, at least one; anything else is refused with the one text.
TEST(Binding, AudioBlocksAreWholeTenMillisecondFrames) {
    struct Case {
        std::size_t length;
        std::uint32_t rate, channels;
        bool taken;
    };
    const Case cases[] = {
        {480, 48000, 1, true},  {960, 48000, 1, true},  {960, 48000, 2, true}, {160, 16000, 1, true},
        {500, 48000, 1, false}, {480, 48000, 2, false}, {0, 48000, 1, false},  {441, 44100, 2, false},
        {1, 99, 1, false},      {480, 48000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " samples at " + std::to_string(c.rate) + " Hz, " +
                     std::to_string(c.channels) + " channels");
        const auto checked = check_audio_block(c.length, c.rate, c.channels);
        EXPECT_EQ(checked.has_value(), c.taken);
        if (!checked) {
            EXPECT_EQ(checked.error(), "slice must have a multiple of 10ms worth of samples");
        }
    }
}

TEST(Binding, MasterPlayoutGainIsClamped) {
    const std::pair<float, float> cases[] = {
        {0.5F, 0.5F}, {1.7F, 1.0F}, {-1.0F, 0.0F}, {std::numeric_limits<float>::infinity(), 1.0F}};
    for (auto [in, out] : cases) {
        set_master_playout_gain(in);
        EXPECT_EQ(master_playout_gain(), out) << in;
    }
    // A NaN is kept as such (the effective gain then plays every source as it came).
    set_master_playout_gain(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(master_playout_gain()));
    set_master_playout_gain(1.0F);
}

TEST(Binding, PlayoutGuardHoldsExternalPlayoutAndChecksCounts) {
    auto device = std::make_shared<Device>();
    {
        PlayoutGuard guard(device);
        EXPECT_TRUE(device->external);
        std::vector<std::int16_t> odd(961, 1);
        EXPECT_FALSE(guard.pull(odd.data(), odd.size(), 48000, 2));
        EXPECT_EQ(odd, std::vector<std::int16_t>(961, 1));  // left as it was
        std::vector<std::int16_t> thirds(1000, 1);
        EXPECT_FALSE(guard.pull(thirds.data(), thirds.size(), 48000, 3));
        EXPECT_EQ(thirds, std::vector<std::int16_t>(1000, 1));
        EXPECT_FALSE(guard.pull(thirds.data(), thirds.size(), 48000, 0));
        std::vector<std::int16_t> even(960, 1);
        EXPECT_TRUE(guard.pull(even.data(), even.size(), 48000, 2));
        EXPECT_EQ(even[0], 7);
    }
    EXPECT_FALSE(device->external);
}

TEST(Binding, ExternalPlayoutStaysOnWhileAnyGuardHoldsTheDevice) {
    auto device = std::make_shared<Device>();
    auto first = std::make_unique<PlayoutGuard>(device);
    auto second = std::make_unique<PlayoutGuard>(device);
    second.reset();  // the engine that lost a race to start goes first
    EXPECT_TRUE(device->external) << "dropping one holder turned playout off under the other";
    first.reset();
    EXPECT_FALSE(device->external);
    PlayoutGuard again(device);
    EXPECT_TRUE(device->external);
}

TEST(Binding, DirectSourcePassesBlocksToEverySink) {
    auto source = NativeAudioSource::create({}, 48000, 1, 0);
    auto a = std::make_shared<Sink>();
    auto b = std::make_shared<Sink>();
    source->add_sink(a);
    source->add_sink(b);
    std::vector<std::int16_t> block(480, 3);
    EXPECT_TRUE(source->capture_frame(block.data(), 480, 48000, 1, 480, nullptr, nullptr));
    source->remove_sink(b.get());
    EXPECT_TRUE(source->capture_frame(block.data(), 480, 48000, 1, 480, nullptr, nullptr));
    EXPECT_EQ(a->got.size(), 2U);
    EXPECT_EQ(b->got.size(), 1U);
}

// A queued source drains on a thread of its own, so what a test sees of the drain it
// sees from there: a sink and a completion that may be called off the test's thread.
struct SharedSink final : AudioSink {
    void on_data(const std::int16_t* s, std::uint32_t, std::uint32_t, std::uint32_t frames) override {
        std::lock_guard lock(mutex);
        got.emplace_back(s, s + frames);
    }
    std::vector<std::vector<std::int16_t>> heard() {
        std::lock_guard lock(mutex);
        return got;
    }
    std::mutex mutex;
    std::vector<std::vector<std::int16_t>> got;
};

// Where a chunk's completion ran: on the calling thread (taken at once) or later on the
// drain's.
struct Completed {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::thread::id> on;
};
void record_completion(void* context) {
    auto* c = static_cast<Completed*>(context);
    std::lock_guard lock(c->mutex);
    c->on = std::this_thread::get_id();
    c->done.notify_all();
}
std::optional<std::thread::id> completed_on(Completed& c, std::chrono::milliseconds within) {
    std::unique_lock lock(c.mutex);
    c.done.wait_for(lock, within, [&] { return c.on.has_value(); });
    return c.on;
}

// The chunk size is rate × channels × ms / 1000; the queue and its mark are whole 10 ms
// blocks. The two part where a 10 ms block is not a whole number of samples.
TEST(Binding, QueuedSourceSizesItsChunksAndItsQueue) {
    struct Case {
        std::uint32_t rate, channels, ms;
        std::size_t chunk, queue;
    };
    const Case cases[] = {
        {48000, 1, 20, 960, 960}, {48000, 2, 100, 9600, 9600}, {44100, 1, 20, 882, 882}, {22050, 1, 20, 441, 440},
        {22050, 2, 20, 882, 880}, {11025, 1, 40, 441, 440},    {11025, 1, 10, 110, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.ms << " ms");
        auto sized = NativeAudioSource::create({}, c.rate, c.channels, c.ms);
        EXPECT_EQ(sized->queue_size_samples(), c.chunk);
        EXPECT_EQ(sized->queue_limit_samples(), c.queue);
        // A fresh queue takes up to twice its size and no more; the drain only ever
        // makes room, so these hold whatever it has done meanwhile.
        std::vector<std::int16_t> block(2 * c.queue + 1, 1);
        EXPECT_FALSE(sized->capture_frame(block.data(), block.size(), c.rate, c.channels, 0, nullptr, nullptr));
        EXPECT_TRUE(sized->capture_frame(block.data(), block.size() - 1, c.rate, c.channels, 0, nullptr, nullptr));
        // Up to the mark the caller goes on at once; one sample more waits for the drain.
        auto at_mark = NativeAudioSource::create({}, c.rate, c.channels, c.ms);
        Completed now;
        ASSERT_TRUE(at_mark->capture_frame(block.data(), c.queue, c.rate, c.channels, 0, &now, &record_completion));
        EXPECT_EQ(now.on, std::this_thread::get_id());
        auto over = NativeAudioSource::create({}, c.rate, c.channels, c.ms);
        Completed later;
        ASSERT_TRUE(over->capture_frame(block.data(), c.queue + 1, c.rate, c.channels, 0, &later, &record_completion));
        const auto on = completed_on(later, 2s);
        ASSERT_TRUE(on.has_value()) << "a chunk over the mark was never completed";
        EXPECT_NE(*on, std::this_thread::get_id());
    }
}

// The drain runs from the source's making, with no track and no sink: a chunk over the
// mark completes within its time, and what is queued goes out 10 ms at a time, in order,
// with silence once less than 10 ms is left.
TEST(Binding, QueuedSourceDrainsItselfInOrderAtItsOwnPace) {
    auto unheard = NativeAudioSource::create({}, 48000, 1, 20);
    std::vector<std::int16_t> samples(1920);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i + 1);
    Completed unheard_done;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(unheard->capture_frame(samples.data(), 1920, 48000, 1, 1920, &unheard_done, &record_completion));
    ASSERT_TRUE(completed_on(unheard_done, 2s).has_value()) << "a source with no sink was never drained";
    // Two blocks had to go before the queue was back at its mark.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9ms);

    auto source = NativeAudioSource::create({}, 48000, 1, 20);
    auto sink = std::make_shared<SharedSink>();
    source->add_sink(sink);
    // Three and a half blocks: the half stays queued.
    ASSERT_TRUE(source->capture_frame(samples.data(), 1680, 48000, 1, 1680, nullptr, nullptr));
    std::vector<std::vector<std::int16_t>> heard;
    for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
        heard = sink->heard();
        std::size_t silent_after = 0;
        for (auto it = heard.rbegin(); it != heard.rend() && (*it)[0] == 0; ++it) ++silent_after;
        if (heard.size() >= 3 && silent_after >= 2 && silent_after < heard.size()) break;
    }
    std::vector<std::int16_t> audio;
    for (const auto& block : heard) {
        ASSERT_EQ(block.size(), 480U);
        if (block[0] != 0)
            audio.insert(audio.end(), block.begin(), block.end());
        else
            EXPECT_EQ(block, std::vector<std::int16_t>(480, 0));
    }
    EXPECT_EQ(audio, std::vector<std::int16_t>(samples.begin(), samples.begin() + 1440));
}

// Counts the blocks the drain hands out, for a test that waits for a number of them.
struct CountingSink final : AudioSink {
    void on_data(const std::int16_t*, std::uint32_t, std::uint32_t, std::uint32_t frames) override {
        std::lock_guard lock(mutex);
        ++blocks;
        if (frames != 480) ++other_sizes;
        heard.notify_all();
    }
    // How many blocks were heard once at least `n` were, or once `within` has passed.
    std::size_t count_at_least(std::size_t n, std::chrono::milliseconds within) {
        std::unique_lock lock(mutex);
        heard.wait_for(lock, within, [&] { return blocks >= n; });
        return blocks;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return blocks;
    }
    std::mutex mutex;
    std::condition_variable heard;
    std::size_t blocks = 0;
    std::size_t other_sizes = 0;
};

// A hand-moved clock whose readings wait until the test opens it: the drain cannot take
// its first reading, and so cannot run, before the test's sink is in place.
class GatedClock final : public oru::base::Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        wait_open();
        return inner_.now();
    }
    std::int64_t unix_millis() const override {
        wait_open();
        return inner_.unix_millis();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void advance(std::chrono::nanoseconds by) { inner_.advance(by); }
    // The reading the drain will start from, taken without waiting.
    std::chrono::steady_clock::time_point start() const { return inner_.now(); }

private:
    void wait_open() const {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }
    oru::base::ManualClock inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool open_ = false;
};

// The drain keeps its source's clock: one block at once, one more for every 10 ms of the
// clock, and after a late run every block that fell due meanwhile, at once. On a clock
// that moves only when told, and that holds the drain back until the sink is added, the
// count is exact however slowly the test's threads run.
TEST(Binding, QueuedSourceHandsOutOneBlockPerTenMillisecondsOfItsClock) {
    auto clock = std::make_shared<GatedClock>();
    const auto made = clock->start();
    auto source = NativeAudioSource::create({}, 48000, 1, 20, clock);
    auto sink = std::make_shared<CountingSink>();
    source->add_sink(sink);
    clock->open();
    // The first block goes while the clock still stands at the start.
    ASSERT_GE(sink->count_at_least(1, 10s), 1U) << "the drain waited before its first block";
    // Queued audio goes at the same pace as the silence after it.
    std::vector<std::int16_t> samples(1920, 9);
    ASSERT_TRUE(source->capture_frame(samples.data(), samples.size(), 48000, 1, 1920, nullptr, nullptr));
    // Steps of 10 ms, late runs of 50 ms and 1 s, and steps shorter than a block.
    for (const auto step : {10ms, 10ms, 10ms, 50ms, 10ms, 4ms, 4ms, 2ms, 1000ms, 10ms}) {
        clock->advance(step);
        const auto since = clock->now() - made;
        const auto due = 1 + static_cast<std::size_t>(since / 10ms);
        SCOPED_TRACE(testing::Message() << "at " << since / 1ms << " ms");
        ASSERT_GE(sink->count_at_least(due, 10s), due) << "the drain fell behind its clock";
        // The clock stands still meanwhile: no more than what is due may go out.
        std::this_thread::sleep_for(30ms);
        EXPECT_LE(sink->count(), due) << "the drain ran ahead of its clock";
    }
    EXPECT_EQ(sink->other_sizes, 0U);
}

// Below 100 Hz a 10 ms block holds no sample: a capture with samples is refused at
// once, and an empty one completes, as at any rate.
TEST(Binding, QueuedSourceBelowAHundredHertzRefusesSamplesAndTakesAnEmptyFrame) {
    struct Case {
        std::uint32_t rate, channels, ms;
        std::size_t samples;
        bool taken;
    };
    const Case cases[] = {
        {50, 1, 20, 10, false}, {99, 2, 100, 2, false}, {10, 1, 10, 1, false},
        {50, 1, 20, 0, true},   {99, 2, 100, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.ms << " ms, " << c.samples
                                        << " samples");
        auto source = NativeAudioSource::create({}, c.rate, c.channels, c.ms);
        boost::asio::io_context io;
        auto sent = boost::asio::co_spawn(
            io,
            source->capture_frame(AudioFrame{std::vector<std::int16_t>(c.samples, 5), c.rate, c.channels,
                                             static_cast<std::uint32_t>(c.samples / c.channels)}),
            boost::asio::use_future);
        io.run_for(3s);
        ASSERT_EQ(sent.wait_for(0s), std::future_status::ready) << "the capture never finished";
        const auto result = sent.get();
        if (c.taken) {
            EXPECT_TRUE(result.has_value()) << result.error().text();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, RtcErrorKind::InvalidState);
            EXPECT_EQ(result.error().message, "failed to capture frame");
        }
    }
}

// One chunk at a time: while one waits for the drain the next is refused, even when it
// would fit; once it has been completed the next is taken.
TEST(Binding, QueuedSourceRefusesAChunkWhileOneIsPending) {
    // A second's queue, filled 100 ms over its mark: the drain needs ten blocks, far
    // longer than the refusal below takes.
    auto source = NativeAudioSource::create({}, 48000, 1, 1000);
    std::vector<std::int16_t> samples(52800, 1);
    Completed first;
    ASSERT_TRUE(source->capture_frame(samples.data(), samples.size(), 48000, 1, 52800, &first, &record_completion));
    EXPECT_FALSE(source->capture_frame(samples.data(), 480, 48000, 1, 480, nullptr, nullptr));
    ASSERT_TRUE(completed_on(first, 3s).has_value());
    EXPECT_TRUE(source->capture_frame(samples.data(), 480, 48000, 1, 480, nullptr, nullptr));
}

// A queued source that ends while a chunk waits for its drain: the capture that waits
// for it fails, and the chunk's context goes with the source.
TEST(Binding, AQueuedSourceEndedWhileAChunkWaitsFailsTheWaitingCapture) {
    // A clock that never moves: the drain runs at most once, and the second chunk of the
    // frame below stays over the mark.
    auto source = NativeAudioSource::create({}, 48000, 1, 20, std::make_shared<oru::base::ManualClock>());
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    auto sent =
        boost::asio::co_spawn(io, source->capture_frame(AudioFrame{std::vector<std::int16_t>(1920, 3), 48000, 1, 1920}),
                              boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    // Waiting: the source refuses any further sample while a completion is pending.
    const std::int16_t one = 1;
    bool pending = false;
    for (auto until = std::chrono::steady_clock::now() + 5s; !pending && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
        pending = sent.wait_for(0s) != std::future_status::ready &&
                  !source->capture_frame(&one, 0, 48000, 1, 0, nullptr, nullptr);
    }
    EXPECT_TRUE(pending) << "the second chunk never waited";
    source.reset();
    const bool ended = sent.wait_for(5s) == std::future_status::ready;
    work.reset();
    io.stop();
    runner.join();
    ASSERT_TRUE(ended) << "the waiting capture was never resumed";
    const auto result = sent.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RtcErrorKind::InvalidState);
    EXPECT_EQ(result.error().message, "failed to capture frame");
}

TEST(BindingDeathTest, QueueSizeMustBeWholeTensOfMilliseconds) {
    EXPECT_DEATH(NativeAudioSource::create({}, 48000, 1, 15), "queue_size_ms must be a multiple of 10");
    EXPECT_EQ(NativeAudioSource::create({}, 48000, 1, 100)->queue_size_samples(), 4800U);
}

TEST(Binding, RuntimeNeedsAFactoryAndRemembersZeroPlayoutDelay) {
    Runtime::install_factory(nullptr);
    auto none = Runtime::global();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "no WebRTC runtime is installed");
    EXPECT_FALSE(Runtime::request_zero_playout_delay());
    EXPECT_TRUE(Runtime::zero_playout_delay_requested());
}

namespace {

class FakeRuntime final : public Runtime {
public:
    explicit FakeRuntime(bool zero_playout_delay) : zero_playout_delay_(zero_playout_delay) {}
    std::shared_ptr<AudioDevice> audio_device() override { return nullptr; }
    std::unique_ptr<AudioProcessingModule> new_audio_processing(bool, bool, bool, bool) override { return nullptr; }
    bool has_zero_playout_delay() const override { return zero_playout_delay_; }

private:
    bool zero_playout_delay_;
};

}  // namespace

// The request is refused (and not recorded) only while a runtime built without the
// option lives; otherwise it is recorded and every later runtime is built with it.
TEST(Binding, ZeroPlayoutDelayIsRefusedOnlyByALiveRuntimeBuiltWithoutIt) {
    std::optional<bool> built_with;  // what the next runtime is built with, else the request
    std::vector<bool> asked;
    Runtime::install_factory([&](bool zero_playout_delay) -> std::shared_ptr<Runtime> {
        asked.push_back(zero_playout_delay);
        return std::make_shared<FakeRuntime>(built_with.value_or(zero_playout_delay));
    });
    built_with = false;
    auto without = Runtime::global();
    ASSERT_TRUE(without);
    const bool before = Runtime::zero_playout_delay_requested();
    EXPECT_TRUE(Runtime::request_zero_playout_delay());
    EXPECT_EQ(Runtime::zero_playout_delay_requested(), before);
    without->reset();

    built_with = true;
    auto with = Runtime::global();
    ASSERT_TRUE(with);
    EXPECT_FALSE(Runtime::request_zero_playout_delay());
    EXPECT_TRUE(Runtime::zero_playout_delay_requested());
    with->reset();

    built_with.reset();
    EXPECT_FALSE(Runtime::request_zero_playout_delay());
    auto next = Runtime::global();
    ASSERT_TRUE(next);
    EXPECT_TRUE((*next)->has_zero_playout_delay());
    EXPECT_TRUE(asked.back());
    next->reset();
    Runtime::install_factory(nullptr);
}

// A runtime without an engine that counts how many live.
struct CountedRuntime final : Runtime {
    explicit CountedRuntime(int& alive) : alive_(alive) { ++alive_; }
    ~CountedRuntime() override { --alive_; }
    std::shared_ptr<AudioDevice> audio_device() override { return nullptr; }
    std::unique_ptr<AudioProcessingModule> new_audio_processing(bool, bool, bool, bool) override { return nullptr; }
    bool has_zero_playout_delay() const override { return false; }
    int& alive_;
};

TEST(Binding, TheRuntimeIsMadeOnceWhileHeldAndItsMakingAndReleaseAreLogged) {
    auto log = oru::base::logger("rtc_engine::peer_runtime");
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    ring->set_pattern("%l|%v");
    log->sinks().push_back(ring);
    const auto level = log->level();
    log->set_level(spdlog::level::debug);
    int alive = 0;
    int made = 0;
    Runtime::install_factory([&](bool) {
        ++made;
        return std::make_shared<CountedRuntime>(alive);
    });
    auto lines = [&] {
        auto out = ring->last_formatted();
        for (auto& line : out)
            if (line.ends_with("\n")) line.pop_back();
        return out;
    };
    {
        auto first = Runtime::global();
        auto second = Runtime::global();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->get(), second->get());
        EXPECT_EQ(made, 1);
        EXPECT_EQ(lines(), std::vector<std::string>{"debug|PeerRuntime::new()"});
        EXPECT_EQ(Runtime::current(), *first);
    }
    // Both holders gone: the runtime went with them, after its line.
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(Runtime::current());
    EXPECT_EQ(lines(), (std::vector<std::string>{"debug|PeerRuntime::new()", "debug|PeerRuntime::drop()"}));
    auto again = Runtime::global();
    ASSERT_TRUE(again);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"debug|PeerRuntime::new()", "debug|PeerRuntime::drop()",
                                                 "debug|PeerRuntime::new()"}));
    again->reset();
    Runtime::install_factory(nullptr);
    log->set_level(level);
    std::erase(log->sinks(), ring);
}

// The engine's own lines lose one trailing line break and become debug records; the
// rest of the text is kept as it came.
TEST(EngineLog, OneTrailingLineBreakIsRemoved) {
    auto log = oru::base::logger("webrtc_binding");
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    ring->set_pattern("%l|%v");
    log->sinks().push_back(ring);
    const auto level = log->level();
    log->set_level(spdlog::level::debug);
    const std::pair<std::string, std::string> cases[] = {
        {"a line\r\n", "a line"}, {"two\n\n", "two\n"}, {"\n", ""}, {"lone cr\r", "lone cr\r"}, {"plain", "plain"}};
    for (const auto& [in, out] : cases) forward_engine_log_line(in);
    log->set_level(spdlog::level::info);
    forward_engine_log_line("not written below debug\n");
    log->set_level(level);
    std::erase(log->sinks(), ring);
    const auto lines = ring->last_formatted();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto line = lines[i];
        // The sink ends each record with its own line break.
        if (line.ends_with("\n")) line.pop_back();
        EXPECT_EQ(line, "debug|" + cases[i].second) << i;
    }
}
