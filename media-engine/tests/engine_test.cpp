#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>

#include <linux/capability.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "fake_runtime.hpp"
#include "oru/base/realtime_limit.hpp"
#include "oru/media_engine/audio/devices.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"
#include "../../base/tests/realtime_limit_line.hpp"
#include "support/parked_thread.hpp"

using namespace oru::media_engine::audio;
namespace wb = oru::webrtc_binding;
using namespace std::chrono_literals;

namespace {

// Records the blocks reaching a source and lets a test wait for a count.
struct RecordingSink final : wb::AudioSink {
    void on_data(const std::int16_t* s, std::uint32_t, std::uint32_t, std::uint32_t frames) override {
        std::lock_guard lock(mutex);
        blocks.emplace_back(s, s + frames);
        cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return blocks.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<std::int16_t>> blocks;
};

struct ToneIo final : VirtualAudioIo {
    explicit ToneIo(float amplitude) : amplitude(amplitude) {}
    void fill_input(std::span<float, 480> block) override {
        for (auto& v : block)
            v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * n++ / 48000.0));
    }
    void take_output(std::span<const float, 960>) override {
        std::lock_guard lock(mutex);
        ++outputs;
        cv.notify_all();
    }
    bool wait_outputs(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return outputs >= n; });
    }
    float amplitude;
    long n = 0;
    std::mutex mutex;
    std::condition_variable cv;
    int outputs = 0;
};

ProcessingConfig plain(GateSetting gate = GateSetting::manual(-60.0F)) {
    ProcessingConfig c;
    c.echo_cancellation = false;
    c.auto_gain = false;
    c.high_pass = false;
    c.noise_suppression = NoiseSuppressionLevel::Off;
    c.gate = gate;
    return c;
}

struct EngineFixture : ::testing::Test {
    void SetUp() override { runtime = oru::test::install_fake_runtime(); }
    std::shared_ptr<oru::test::FakeRuntime> runtime;
};

}  // namespace

// Whether some thread of this process carries the name (bounded wait: a thread names
// itself once it runs).
bool thread_named(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string seen;
            std::getline(comm, seen);
            if (seen == name) return true;
        }
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Voluntary context switches (each a later wake-up) of this process's threads of
// that name, summed.
double sleeps_of(const std::string& name) {
    double sleeps = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        std::getline(comm, seen);
        if (seen != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) sleeps += std::stod(line.substr(24));
    }
    return sleeps;
}

TEST_F(EngineFixture, TheCaptureTickProcessesTheBlocksAndTheEngineThreadSleeps) {
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine = spawn_virtual_clock(plain(), std::make_unique<ToneIo>(0.5F), events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    ASSERT_TRUE(thread_named("oru-audio-engin"));
    std::this_thread::sleep_for(200ms);  // past the start's own commands
    const double sleeps_before = sleeps_of("oru-audio-engin");
    const auto blocks_before = (*engine)->shared()->blocks_processed.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double blocks = static_cast<double>((*engine)->shared()->blocks_processed.load() - blocks_before) / seconds;
    const double wakes = (sleeps_of("oru-audio-engin") - sleeps_before) / seconds;
    std::printf("blocks processed %.0f/s, engine thread wake-ups %.0f/s\n", blocks, wakes);
    EXPECT_GT(blocks, 80.0) << "the capture ticks did not process the blocks";
    // A wake per block would be a hundred a second; the engine thread only looks in
    // ten times a second while capture runs.
    EXPECT_LT(wakes, 30.0);
}

TEST_F(EngineFixture, VirtualClockDeliversTenMillisecondBlocksAndSpeakingEdges) {
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto io = std::make_unique<ToneIo>(0.5F);
    ToneIo* tone = io.get();
    auto engine = spawn_virtual_clock(plain(), std::move(io), events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    EXPECT_TRUE(runtime->device->external.load());
    EXPECT_EQ(wb::master_playout_gain(), 0.5F);
    EXPECT_EQ(engine_stream_delay_ms(**engine), 0.0F);

    auto source = wb::NativeAudioSource::create({}, 48000, 1, 0);
    auto sink = std::make_shared<RecordingSink>();
    source->add_sink(sink);
    send_engine_capture_target(**engine, source);
    ASSERT_TRUE(sink->wait_for(5));
    ASSERT_TRUE(tone->wait_outputs(5));

    MediaEvent ev;
    ASSERT_EQ(events_rx.receive(ev, 5000ms), MediaEventQueue::Status::Value);
    EXPECT_TRUE(std::get<Speaking>(ev).speaking);
    EXPECT_TRUE(thread_named("oru-audio-virtu"));
    auto levels = engine_levels(**engine);
    EXPECT_NEAR(levels.input_db, 10 * std::log10(0.125), 0.1);  // sine of 0.5: mean square 0.125
    EXPECT_TRUE(levels.speaking);
    {
        std::lock_guard lock(sink->mutex);
        EXPECT_EQ(sink->blocks.back().size(), 480U);
    }

    // Muting sends silence but keeps metering.
    engine_set_capture_muted(**engine, true);
    const std::size_t seen = [&] {
        std::lock_guard l(sink->mutex);
        return sink->blocks.size();
    }();
    ASSERT_TRUE(sink->wait_for(seen + 3));
    {
        std::lock_guard lock(sink->mutex);
        const auto& last = sink->blocks.back();
        EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](std::int16_t s) { return s == 0; }));
    }
    EXPECT_GT(engine_levels(**engine).input_db, -20.0F);
    EXPECT_GT((*engine)->shared()->frames_delivered.load(), 0U);

    EXPECT_EQ(reopen_input_device(**engine, std::string("pulse:x")).error().text(),
              "voice error: the engine runs on virtual I/O");
    engine->reset();
    EXPECT_FALSE(runtime->device->external.load());
}

TEST_F(EngineFixture, SettersClampAndRefuseNaN) {
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine = spawn_engine_thread(EngineConfig{std::nullopt, std::nullopt, plain()}, events_tx);
    ASSERT_TRUE(engine.has_value());
    AudioEngine& e = **engine;
    EXPECT_EQ(engine_stream_delay_ms(e), 30.0F);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> gains[] = {{7.0F, 4.0F}, {-1.0F, 0.0F}, {nan, 0.0F},
                                             {inf, 4.0F},  {-inf, 0.0F},  {2.5F, 2.5F}};
    for (auto [in, out] : gains) {
        engine_set_input_gain(e, in);
        EXPECT_EQ(e.shared()->input_gain.load(), out) << in;
    }
    const std::pair<float, float> volumes[] = {{3.0F, 2.0F}, {nan, 0.0F}, {inf, 2.0F}, {0.7F, 0.7F}};
    for (auto [in, out] : volumes) {
        engine_set_output_volume(e, in);
        EXPECT_EQ(e.shared()->output_volume.load(), out) << in;
    }
}

TEST_F(EngineFixture, TheEngineThreadCarriesItsNameCutToWhatLinuxKeeps) {
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine = spawn_engine_thread(EngineConfig{std::nullopt, std::nullopt, plain()}, events_tx);
    ASSERT_TRUE(engine.has_value());
    EXPECT_TRUE(thread_named("oru-audio-engin"));
}

TEST_F(EngineFixture, CaptureTargetSentAfterStopIsReleased) {
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine = spawn_engine_thread(EngineConfig{std::nullopt, std::nullopt, plain()}, events_tx);
    ASSERT_TRUE(engine.has_value());
    EngineRef ref = clone_engine_sender(**engine);
    engine->reset();
    auto source = wb::NativeAudioSource::create({}, 48000, 1, 0);
    std::weak_ptr<wb::NativeAudioSource> weak = source;
    ref.commands.send(SetCaptureTarget{std::move(source)});
    EXPECT_TRUE(weak.expired());
}

namespace {

struct StateFixture : EngineFixture {
    void SetUp() override {
        EngineFixture::SetUp();
        shared = std::make_shared<EngineShared>();
        auto [tx, rx] = MediaEventQueue::make();
        events = std::move(rx);
        state = new_engine_state(shared, tx, plain(GateSetting::manual(-200.0F)));
        source = wb::NativeAudioSource::create({}, 48000, 1, 0);
        sink = std::make_shared<RecordingSink>();
        source->add_sink(sink);
    }
    std::shared_ptr<EngineShared> shared;
    MediaEventQueue::Receiver events;
    std::unique_ptr<EngineState> state;
    std::shared_ptr<wb::NativeAudioSource> source;
    std::shared_ptr<RecordingSink> sink;
};

}  // namespace

TEST(EngineThread, StreamDelayAddsTenAndClamps) {
    EXPECT_EQ(stream_delay_for(10, 20, 0), 40);
    EXPECT_EQ(stream_delay_for(300, 200, 0), 500);
    EXPECT_EQ(stream_delay_for(10.9F, 0, 0), 20);
    EXPECT_EQ(stream_delay_for(std::nanf(""), 0, 0), 0);
}

TEST_F(StateFixture, CommandsAndBlocksOnTheEngineState) {
    // Two capture targets in one drain: only the second gets blocks.
    auto first = wb::NativeAudioSource::create({}, 48000, 1, 0);
    auto first_sink = std::make_shared<RecordingSink>();
    first->add_sink(first_sink);
    apply_engine_command(*state, SetCaptureTarget{first});
    apply_engine_command(*state, SetCaptureTarget{source});
    EXPECT_EQ(run_block_pass(*state), 0U);  // no capture ring yet

    auto [w, r] = make_ring<float>(9600);
    apply_engine_command(*state, SetCaptureStream{std::move(r), 48000});
    EXPECT_FALSE(state->resampler);
    std::vector<float> samples(1000, 0.25F);
    w.write(samples);
    EXPECT_EQ(run_block_pass(*state), 2U);
    EXPECT_EQ(first_sink->blocks.size(), 0U);
    ASSERT_EQ(sink->blocks.size(), 2U);
    EXPECT_EQ(sink->blocks[0][0], float_to_i16(0.25F));
    EXPECT_EQ(shared->blocks_processed.load(), 2U);

    // Input gain: exactly 1 leaves samples alone, 2 doubles them.
    shared->input_gain.store(2.0F);
    w.write(std::vector<float>(480, 0.25F));
    EXPECT_EQ(run_block_pass(*state), 1U);
    EXPECT_EQ(sink->blocks.back()[0], float_to_i16(0.5F));
    EXPECT_NEAR(shared->input_db.load(), 10 * std::log10(0.25), 1e-3);

    // Mic test: processed block into the monitor while the gate is open.
    auto [fw, fr] = make_ring<float>(9600);
    auto [mw, mr] = make_ring<float>(4800);
    apply_engine_command(*state, SetPlaybackRings{std::move(fr), std::move(mw)});
    shared->mic_test.store(true);
    shared->input_gain.store(1.0F);
    // 2000 far-end samples: four blocks taken, 80 stay.
    fw.write(std::vector<float>(2000, 0.1F));
    w.write(std::vector<float>(480, 0.25F));
    EXPECT_EQ(run_block_pass(*state), 1U);
    EXPECT_EQ(fw.free_space(9600), 9600U - 80U);
    std::vector<float> mon(480);
    EXPECT_EQ(mr.read(mon), 480U);
    EXPECT_EQ(mon[0], 0.25F);

    EXPECT_FALSE(apply_engine_command(*state, StopCommand{}));
}

// The blocks of one pass reach the audio source after the pass has processed them
// all, in order and each once, also past what is held at a time.
TEST_F(StateFixture, ABlockPassHandsItsBlocksOverTogetherInOrder) {
    struct CountingSink final : wb::AudioSink {
        explicit CountingSink(const EngineShared& shared) : shared(shared) {}
        void on_data(const std::int16_t* s, std::uint32_t, std::uint32_t, std::uint32_t) override {
            firsts.push_back(s[0]);
            processed_then.push_back(shared.blocks_processed.load());
        }
        const EngineShared& shared;
        std::vector<std::int16_t> firsts;
        std::vector<std::uint64_t> processed_then;
    };
    auto counting = std::make_shared<CountingSink>(*shared);
    source->add_sink(counting);
    apply_engine_command(*state, SetCaptureTarget{source});
    auto [w, r] = make_ring<float>(9600);
    apply_engine_command(*state, SetCaptureStream{std::move(r), 48000});
    const std::size_t blocks = state->held.size() + 2;
    for (std::size_t b = 0; b < blocks; ++b) w.write(std::vector<float>(kBlock, 0.01F * static_cast<float>(b + 1)));
    EXPECT_EQ(run_block_pass(*state), blocks);
    ASSERT_EQ(counting->firsts.size(), blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(counting->firsts[b], float_to_i16(0.01F * static_cast<float>(b + 1)));
    }
    // The first handful goes once the hold is full, the rest when the pass ends.
    EXPECT_EQ(counting->processed_then.front(), state->held.size());
    EXPECT_EQ(counting->processed_then.back(), blocks);
}

TEST_F(StateFixture, ClosedGateSendsZerosAndMonitorGetsSilence) {
    configure_processing(state->chain, plain(GateSetting::manual(0.0F)));
    auto [w, r] = make_ring<float>(9600);
    apply_engine_command(*state, SetCaptureStream{std::move(r), 48000});
    auto [fw, fr] = make_ring<float>(9600);
    auto [mw, mr] = make_ring<float>(4800);
    apply_engine_command(*state, SetPlaybackRings{std::move(fr), std::move(mw)});
    apply_engine_command(*state, SetCaptureTarget{source});
    shared->mic_test.store(true);
    w.write(std::vector<float>(480, 0.25F));
    run_block_pass(*state);
    ASSERT_EQ(sink->blocks.size(), 1U);
    EXPECT_EQ(sink->blocks[0][0], 0);
    std::vector<float> mon(480, 1.0F);
    EXPECT_EQ(mr.read(mon), 480U);
    EXPECT_EQ(mon[0], 0.0F);
}

TEST_F(StateFixture, CaptureResamplerChunkSizes) {
    const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
        {44100, 441, 1}, {96000, 960, 3}, {8000, 80, 1}};
    for (auto [rate, chunk, subs] : cases) {
        auto r = CaptureResampler::create(rate);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)->chunk(), chunk);
        EXPECT_EQ((*r)->sub_chunks(), subs);
    }
    // A 44100 Hz ring turns into 48 kHz blocks.
    auto [w, r] = make_ring<float>(8820);
    apply_engine_command(*state, SetCaptureStream{std::move(r), 44100});
    ASSERT_TRUE(state->resampler);
    std::size_t blocks = 0;
    for (int i = 0; i < 10; ++i) {
        w.write(std::vector<float>(4410, 0.1F));
        blocks += run_block_pass(*state);
    }
    // 44100 input samples make about 48000 output samples, less the resampler's latency.
    EXPECT_GE(blocks, 95U);
    EXPECT_LE(blocks, 100U);
}

TEST_F(StateFixture, TheEchoCancellerIsToldTheResamplersSteadyDelay) {
    // A fresh resampler's own report is 0; the delay that counts is the one once its
    // filter is full (Bluetooth headsets run at 16 and 8 kHz).
    const std::pair<std::uint32_t, double> cases[] = {{44100, 17}, {16000, 34}, {8000, 152}};
    for (auto [rate, expected_ms] : cases) {
        auto r = CaptureResampler::create(rate);
        ASSERT_TRUE(r.has_value());
        EXPECT_NEAR((*r)->delay_ms(), expected_ms, expected_ms * 0.25) << rate << " Hz";
    }
    auto [w, reader] = make_ring<float>(8820);
    apply_engine_command(*state, SetCaptureStream{std::move(reader), 16000});
    EXPECT_NEAR(state->resampler_delay_ms, 34.0F, 9.0F);
    apply_engine_command(*state, SetCaptureStream{make_ring<float>(960).second, 48000});
    EXPECT_EQ(state->resampler_delay_ms, 0.0F) << "no resampler, no delay";
}

TEST(VirtualClock, DeadlinesCatchUpSmallLagsAndRestartAfterLargeOnes) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0{};
    // On time: the next deadline is 10 ms later and lies ahead.
    EXPECT_EQ(next_virtual_deadline(t0, t0 + 2ms), t0 + 10ms);
    // A 30 ms stall: deadlines stay on the 10 ms grid and lie behind, so the next
    // ticks run without sleeping until they catch up.
    auto d = next_virtual_deadline(t0, t0 + 40ms);
    EXPECT_EQ(d, t0 + 10ms);
    d = next_virtual_deadline(d, t0 + 41ms);
    EXPECT_EQ(d, t0 + 20ms);
    // An 80 ms stall: the backlog is dropped and the clock restarts from now.
    EXPECT_EQ(next_virtual_deadline(t0, t0 + 90ms), t0 + 90ms);
    EXPECT_EQ(next_virtual_deadline(t0, t0 + 60ms), t0 + 10ms);  // exactly 50 ms late: still caught up
}

namespace {

// Whether the limit's signal was blocked when this program started, before the engine
// blocked it for every thread: what a program it starts must get back. The engine
// blocks it from the program's pre-initialisation; this entry comes before the
// engine's there, as this file's object comes before the engine's library on the link
// line.
bool limit_signal_blocked_at_start = false;
void note_limit_signal_at_start(int, char**, char**) {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    limit_signal_blocked_at_start = sigismember(&now, SIGXCPU) == 1;
}
[[gnu::section(".preinit_array"), gnu::used]] void (*note_limit_signal_early)(int, char**,
                                                                              char**) = &note_limit_signal_at_start;

// Twice the real-time hard limit of CPU time without a blocking call; then whether
// the calling thread is ordinary again.
bool runs_past_the_realtime_limit() {
    const auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto start = cpu();
    while (cpu() - start < std::chrono::milliseconds(400)) {}
    return (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER;
}

// The calling thread gives up a capability, as a user's process has none:
// capabilities are per thread, and threads it starts later have none either.
void give_up_capability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) _exit(78);
    data[capability / 32].effective &= ~(1U << (capability % 32));
    data[capability / 32].permitted &= ~(1U << (capability % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(78);
}

// The capability to change priorities (a user's, whose priority rtkit granted).
void give_up_priority_capability() { give_up_capability(CAP_SYS_NICE); }

bool thread_is_realtime(pid_t thread_id) {
    const int policy = sched_getscheduler(thread_id) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

void set_limit_signal_blocked(bool blocked) {
    sigset_t limit;
    sigemptyset(&limit);
    sigaddset(&limit, SIGXCPU);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &limit, nullptr);
}

bool limit_signal_blocked() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGXCPU) == 1;
}

// How a thread leaves the real-time limit's signal once it is set up.
enum class Mask { as_raised, takes, blocks };

// A thread that waits, without a timeout, until the end of the run (as an audio
// thread waits for its next block); made real-time first when asked, and taking or
// blocking the limit's signal from then on when asked.
class SleepingThread {
public:
    SleepingThread(bool realtime, bool capable, Mask mask = Mask::as_raised) {
        refused_ = thread_.run([realtime, capable, mask] {
            const bool refused = realtime && raise_realtime_priority();
            if (!capable) give_up_priority_capability();
            if (mask != Mask::as_raised) set_limit_signal_blocked(mask == Mask::blocks);
            return refused;
        });
    }
    pid_t id() const { return thread_.id(); }
    bool refused() const { return refused_; }

private:
    oru::media::testing::ParkedThread thread_;
    bool refused_ = false;
};

// Runs `body` in a child process; its wait status.
template <class Body>
int status_of_child(Body body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// The calling thread and the threads it starts from now on run on one processor.
void keep_to_one_processor() {
    cpu_set_t allowed, one;
    sched_getaffinity(0, sizeof allowed, &allowed);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    sched_setaffinity(0, sizeof one, &one);
}

int processors_allowed() {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    return CPU_COUNT(&allowed);
}

// A real-time thread of other code, at priority 5, that runs past the limit taking its
// signal or blocking it; whether it went on at normal priority.
bool other_codes_thread_overruns(bool blocks_signal) {
    bool ordinary = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 5;
        if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) _exit(77);
        set_limit_signal_blocked(blocks_signal);
        ordinary = runs_past_the_realtime_limit();
    }).join();
    return ordinary;
}

rlimit realtime_limit_now() {
    rlimit now{};
    getrlimit(RLIMIT_RTTIME, &now);
    return now;
}

bool same_limit(const rlimit& a, const rlimit& b) { return a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max; }

// The limit this test process began with, before any test raised a thread.
const rlimit realtime_limit_at_start = realtime_limit_now();

// Whether this process may raise a hard limit again (a container's root often may not).
bool may_raise_hard_limits() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_RESOURCE / 32].effective >> (CAP_SYS_RESOURCE % 32)) & 1U;
}

// What a process that had `before` and lowered its hard limit to rtkit's bound can
// have back: all of it with the capability to raise hard limits, else the soft limit
// up to that bound.
rlimit given_back_after_rtkits_bound(const rlimit& before) {
    if (may_raise_hard_limits()) return before;
    const rlim_t hard = std::min<rlim_t>(before.rlim_max, 200000);
    return rlimit{std::min(before.rlim_cur, hard), hard};
}

// Thread id of the limit's keeper in this process, 0 when none runs.
pid_t keeper_id() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        std::getline(comm, seen);
        if (seen == "oru-rt-keeper") return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return 0;
}

bool realtime_allowed() {
    rlimit allowance{};
    getrlimit(RLIMIT_RTPRIO, &allowance);
    return geteuid() == 0 || allowance.rlim_cur >= 10;
}

bool limit_signal_blocked_in(pid_t thread_id) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread_id) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGXCPU - 1)) & 1U;
    return false;
}

// What a child that runs real-time threads answers besides the bits it sets.
constexpr int kRefusedHere = 77, kCapabilityKept = 78, kNoKeeper = 79;

bool refused_here(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == kRefusedHere; }

// One bit a child sets, and what it means when set.
struct Fault {
    int bit;
    const char* meaning;
};

// A real-time child's end: not killed at the hard limit, set up as asked, and none of
// `faults` set.
void expect_survived(int status, std::initializer_list<Fault> faults) {
    EXPECT_FALSE(WIFSIGNALED(status)) << "the process was killed by signal " << WTERMSIG(status);
    if (!WIFEXITED(status)) return;
    EXPECT_NE(WEXITSTATUS(status), kCapabilityKept) << "the capability could not be given up";
    EXPECT_NE(WEXITSTATUS(status), kNoKeeper) << "no keeper to put back to normal priority";
    if (WEXITSTATUS(status) == kCapabilityKept || WEXITSTATUS(status) == kNoKeeper) return;
    for (const Fault& fault : faults) EXPECT_EQ(WEXITSTATUS(status) & fault.bit, 0) << fault.meaning;
}

// A thread that runs past the limit, and what runs beside it.
struct Overrun {
    // Raised through the engine, or made real-time by other code (the web view's
    // engine makes its message threads so) at priority 5.
    bool by_other_code = false;
    // Raised through the engine by another thread (as the sound server's loop thread
    // is), and then settling the limit's signal in itself.
    bool raised_from_outside = false;
    // How it leaves the limit's signal from then on.
    Mask mask = Mask::as_raised;
    // It began with every signal blocked, as library threads do.
    bool blocked_every_signal_first = false;
    // It, and the audio thread, give up the capability to change priorities after their
    // raise, as a user's process has none.
    bool capable = true;
    bool one_cpu = false;
    // The hard bound a raise through rtkit sets, imposed after the audio thread's raise.
    bool hard_bound = false;
    // A real-time audio thread asleep beside it, which keeps its priority.
    bool audio_thread = true;
    // The keeper as it stays where its own raise is refused: at normal priority.
    bool keeper_ordinary = false;
    // More real-time threads asleep beside it, and threads raised before it that ended.
    int live_sleepers = 0;
    int ended_raises = 0;
};

// Bits `run_overrun` sets.
constexpr Fault kStillRealtime{1, "the thread that overran was still real-time"};
constexpr Fault kAudioPutBack{2, "the audio thread was put back too"};
constexpr Fault kWrongMask{4,
                           "made real-time, the thread took the limit's signal where the keeper takes it, or "
                           "blocked it where no real-time keeper does"};

// In a child process: the overrun `o` describes; its exit code (kStillRealtime,
// kAudioPutBack and kWrongMask bits, or kRefusedHere).
int run_overrun(const Overrun& o) {
    if (o.one_cpu) keep_to_one_processor();
    for (int i = 0; i < o.ended_raises; ++i)
        std::thread([] {
            if (raise_realtime_priority()) _exit(kRefusedHere);
        }).join();
    std::optional<SleepingThread> audio;
    if (o.audio_thread) {
        audio.emplace(true, o.capable);
        if (audio->refused()) return kRefusedHere;
    }
    std::vector<std::unique_ptr<SleepingThread>> sleepers;
    for (int i = 0; i < o.live_sleepers; ++i) {
        sleepers.push_back(std::make_unique<SleepingThread>(true, true));
        if (sleepers.back()->refused()) return kRefusedHere;
    }
    if (o.keeper_ordinary) {
        const pid_t keeper = keeper_id();
        const sched_param ordinary{};
        if (keeper == 0 || sched_setscheduler(keeper, SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary) != 0)
            return kNoKeeper;
    }
    if (o.hard_bound) oru::base::impose_realtime_limit(100000, 200000);
    int result = 0;
    std::atomic<pid_t> overrunner{0};
    enum class Outside { waiting, granted, refused };
    std::atomic<Outside> outside{Outside::waiting};
    std::thread overrun([&] {
        if (o.blocked_every_signal_first) {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        if (o.by_other_code) {
            sched_param param{};
            param.sched_priority = 5;
            if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
                result = kRefusedHere;
                return;
            }
        } else if (o.raised_from_outside) {
            overrunner = static_cast<pid_t>(syscall(SYS_gettid));
            while (outside == Outside::waiting) usleep(1000);
            if (outside == Outside::refused) {
                result = kRefusedHere;
                return;
            }
            settle_realtime_limit_signal();
            const pid_t keeper = keeper_id();
            if (limit_signal_blocked() != (keeper != 0 && thread_is_realtime(keeper))) result |= kWrongMask.bit;
        } else {
            if (raise_realtime_priority()) {
                result = kRefusedHere;
                return;
            }
            const pid_t keeper = keeper_id();
            if (limit_signal_blocked() != (keeper != 0 && thread_is_realtime(keeper))) result |= kWrongMask.bit;
        }
        if (!o.capable) give_up_priority_capability();
        if (o.mask != Mask::as_raised) set_limit_signal_blocked(o.mask == Mask::blocks);
        if (!runs_past_the_realtime_limit()) result |= kStillRealtime.bit;
    });
    if (o.raised_from_outside) {
        while (overrunner == 0) usleep(1000);
        outside = raise_realtime_priority_of(overrunner) ? Outside::refused : Outside::granted;
    }
    overrun.join();
    if (result == kRefusedHere) return kRefusedHere;
    if (audio && !thread_is_realtime(audio->id())) result |= kAudioPutBack.bit;
    for (const auto& s : sleepers)
        if (!thread_is_realtime(s->id())) result |= kAudioPutBack.bit;
    return result;
}

// A row of a table of overruns, and its name.
struct OverrunCase {
    const char* name;
    Overrun overrun;
};

// Runs each case in a child of its own; whether real-time priority was refused here.
[[nodiscard]] bool refused_in_any(std::initializer_list<OverrunCase> cases, int rounds = 1) {
    for (const OverrunCase& c : cases)
        for (int round = 0; round < rounds; ++round) {
            if (!c.overrun.capable && geteuid() != 0) continue;  // the rows that keep it are so already
            SCOPED_TRACE(std::string(c.name) + (rounds > 1 ? ", round " + std::to_string(round) : ""));
            const int status = status_of_child([&] { return run_overrun(c.overrun); });
            if (refused_here(status)) return true;
            expect_survived(status, {kStillRealtime, kAudioPutBack, kWrongMask});
        }
    return false;
}

// A process allowed real-time scheduling gets it without any system bus, and the
// threads a real-time thread starts begin ordinary.
TEST(RealtimePriority, TakenDirectlyWhereAllowedAndNotPassedOn) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    std::optional<std::string> refused = std::string("not run");
    int policy = -1, child_policy = -1;
    std::thread([&] {
        refused = raise_realtime_priority();
        policy = sched_getscheduler(0);
        std::thread([&] { child_policy = sched_getscheduler(0); }).join();
        if (!refused) end_realtime_priority();
    }).join();
    EXPECT_EQ(refused, std::nullopt);
    EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_RR);
    EXPECT_EQ(child_policy, SCHED_OTHER);
}

// The limit's signal is sent to the process, and the kernel hands it to any thread
// that does not block it: one that is ordinary, or asleep on the processor a
// real-time thread spins on, may not run before the hard limit. So from the program's
// start every thread blocks it, the main one, one started before any raise (as a
// library's), the ones raised and the ones made later, and the keeper alone waits for
// it; a signal sent to the process is taken by the keeper.
TEST(RealtimePriority, OnlyTheKeeperTakesTheLimitsSignal) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const int status = status_of_child([&] {
        dup2(out[1], STDERR_FILENO);
        SleepingThread library(false, true);
        SleepingThread raised(true, true);
        if (raised.refused()) return kRefusedHere;
        SleepingThread other(false, true);
        if (raise_realtime_priority_of(other.id())) return kRefusedHere;
        SleepingThread later(false, true);
        const pid_t keeper = keeper_id();
        if (keeper == 0) return kNoKeeper;
        int result = 0;
        for (const pid_t thread : {getpid(), library.id(), raised.id(), other.id(), later.id()})
            if (!limit_signal_blocked_in(thread)) result |= 1;
        // As the kernel sends it at the limit: to the process. A taker other than the
        // keeper would be a thread that does not block it.
        kill(getpid(), SIGXCPU);
        std::this_thread::sleep_for(300ms);
        if (!thread_is_realtime(raised.id()) || !thread_is_realtime(other.id())) result |= 2;
        return result;
    });
    close(out[1]);
    std::string said(1024, '\0');
    const ssize_t got = read(out[0], said.data(), said.size());
    close(out[0]);
    said.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (refused_here(status)) GTEST_SKIP() << "real-time priority refused here";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_NE(WEXITSTATUS(status), kNoKeeper) << "no keeper ran";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a thread other than the keeper takes the limit's signal";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a signal with no thread running on put back a real-time thread";
    EXPECT_NE(said.find("none was put back"), std::string::npos) << "the keeper did not take the signal: " << said;
}

// Threads made real-time come and go (each call, each sound server connection): one
// made after many others ended is still put back to normal priority at its overrun.
TEST(RealtimePriority, AThreadMadeRealTimeAfterManyEndedIsStillPutBack) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    if (refused_in_any({{"after 40 raised threads ended", {.audio_thread = false, .ended_raises = 40}}}))
        GTEST_SKIP() << "real-time priority refused here";
}

// A real-time thread that runs on past the real-time limit without blocking (a block
// that takes too long on a loaded machine, a spin on a lock whose holder cannot run)
// goes on at normal priority; the kernel's kill at the hard limit, which ends the
// whole client without a word, is never reached. So does a second real-time thread
// that overruns later, one that blocks every signal as the sound server's loop thread
// does. Run in a child process, whose end is what is looked at.
TEST(RealtimePriority, ThreadsPastTheLimitGoOnAtNormalPriorityInsteadOfEndingTheProcess) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    // As root, and as a user's process is: without the capability to change priorities.
    for (const bool capable : {true, false}) {
        SCOPED_TRACE(capable ? "allowed to change priorities" : "without the capability to change priorities");
        if (!capable && geteuid() != 0) continue;  // the first round was already so
        const int status = status_of_child([capable] {
            if (raise_realtime_priority()) return kRefusedHere;
            std::mutex mutex;
            std::condition_variable changed;
            bool second_raised = false, second_go = false, second_ordinary = false;
            std::thread second([&] {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                const bool raised = !raise_realtime_priority();
                if (!capable) give_up_priority_capability();
                std::unique_lock lock(mutex);
                second_raised = true;
                changed.notify_all();
                changed.wait(lock, [&] { return second_go; });
                lock.unlock();
                second_ordinary = raised && runs_past_the_realtime_limit();
            });
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return second_raised; });
            }
            if (!capable) give_up_priority_capability();
            const bool first_ordinary = runs_past_the_realtime_limit();
            {
                std::lock_guard lock(mutex);
                second_go = true;
                changed.notify_all();
            }
            second.join();
            return (first_ordinary ? 0 : 1) | (second_ordinary ? 0 : 2);
        });
        if (refused_here(status)) GTEST_SKIP() << "real-time priority refused here";
        expect_survived(status, {{1, "the first thread was still real-time after the limit"},
                                 {2, "the second thread was still real-time after the limit"}});
    }
}

// One thread's overrun costs only it its priority: another real-time thread (the
// engine's, when the sound server's loop thread overran) keeps its own. So with a
// thread that began with every signal blocked, as library threads do; made real-time,
// it leaves the limit's signal to the keeper.
TEST(RealtimePriority, AnOverrunPutsBackOnlyTheThreadThatOverran) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    if (refused_in_any({
            {"plain, allowed to change priorities", {}},
            {"plain, without the capability", {.capable = false}},
            {"began with every signal blocked, allowed to change priorities", {.blocked_every_signal_first = true}},
            {"began with every signal blocked, without the capability",
             {.blocked_every_signal_first = true, .capable = false}},
            {"raised from another thread, having begun with every signal blocked",
             {.raised_from_outside = true, .blocked_every_signal_first = true}},
        }))
        GTEST_SKIP() << "real-time priority refused here";
}

// The limit holds for every real-time thread of the process: one made real-time by
// other code (the web view's engine makes its message threads so) that overruns goes
// on at normal priority too, instead of ending the client at the hard limit, and a
// real-time audio thread beside it keeps its priority; whether it takes the limit's
// signal itself or leaves it blocked, as it began.
TEST(RealtimePriority, AThreadMadeRealTimeByOtherCodeIsPutBackToo) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    if (refused_in_any({
            {"takes the signal, allowed to change priorities", {.by_other_code = true, .mask = Mask::takes}},
            {"takes the signal, without the capability",
             {.by_other_code = true, .mask = Mask::takes, .capable = false}},
            {"leaves it blocked", {.by_other_code = true}},
        }))
        GTEST_SKIP() << "real-time priority refused here";
}

// However many threads are real-time at once (each call and each sound server
// connection has its own), one more that overruns is put back, alone: nothing limits
// the keeper to a fixed number of threads it knows.
TEST(RealtimePriority, AThreadBesideManyLiveRealTimeThreadsIsPutBackAtItsOverrun) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    if (refused_in_any({{"beside 24 real-time sleepers", {.audio_thread = false, .live_sleepers = 24}}}))
        GTEST_SKIP() << "real-time priority refused here";
}

// A real-time thread of other code that blocks the limit's signal cannot take its own
// overrun's: the signal waits, process-wide, for the keeper, which takes it in time
// however busy the machine is and puts back only the thread that overran: a real-time
// audio thread beside it keeps its priority. With the hard limit as a raise through
// rtkit leaves it, and as a direct one does.
TEST(RealtimePriority, AnOverrunByAThreadThatBlocksTheSignalIsSurvived) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    const Overrun blocks{.by_other_code = true, .mask = Mask::blocks};
    Overrun one_cpu = blocks, bound = blocks, bound_one_cpu = blocks;
    one_cpu.one_cpu = bound_one_cpu.one_cpu = true;
    bound.hard_bound = bound_one_cpu.hard_bound = true;
    if (refused_in_any({{"with the machine's processors, under rtkit's hard bound", bound},
                        {"on one processor, under rtkit's hard bound", bound_one_cpu},
                        {"with the machine's processors", blocks},
                        {"on one processor", one_cpu}},
                       2))
        GTEST_SKIP() << "real-time priority refused here";
}

// Where the keeper is not real-time (its priority refused directly and by rtkit), it
// may not run in time while a real-time thread spins on its processor. A real-time
// thread that overruns and takes its own signal decides at once and goes on at normal
// priority alone, even on one processor under rtkit's bound; so does one raised through
// the engine then, which takes its own overrun's signal, whether it raised itself or
// another thread raised it (as the sound server's loop thread, which blocks every
// signal, is raised). One that blocks it is put back by the keeper at normal priority,
// which runs in time where another processor lets it.
TEST(RealtimePriority, WithoutARealTimeKeeperAnOverrunIsStillPutBack) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    const Overrun base{.hard_bound = true, .keeper_ordinary = true};
    Overrun takes = base, raised = base, outside = base, blocks = base;
    takes.by_other_code = blocks.by_other_code = true;
    takes.mask = Mask::takes;
    blocks.mask = Mask::blocks;
    outside.raised_from_outside = outside.blocked_every_signal_first = true;
    takes.one_cpu = raised.one_cpu = outside.one_cpu = true;
    const bool machine = processors_allowed() >= 2;
    if (refused_in_any({{"the overrunner takes it, on one processor", takes},
                        {"raised through the engine, on one processor", raised},
                        {"raised through the engine by another thread, on one processor", outside}}) ||
        (machine && refused_in_any({{"the overrunner blocks the signal", blocks}})))
        GTEST_SKIP() << "real-time priority refused here";
}

// A raise through rtkit lowers the hard limit to its bound, which a user's process
// (without the capability to override limits) may not raise again. After the call,
// the limit stays below that bound, and a real-time thread of other code (the web
// view's) that overruns between calls goes on at normal priority instead of being
// killed at the bound with no signal first: whether it takes the limit's signal or
// blocks it, on the machine's processors or on one.
TEST(RealtimePriority, AnOverrunBetweenCallsUnderRtkitsBoundIsSurvived) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    for (const bool blocks : {false, true})
        for (const bool one_cpu : {false, true}) {
            SCOPED_TRACE(std::string(blocks ? "the overrunner blocks the signal" : "the overrunner takes it") +
                         (one_cpu ? ", on one processor" : ""));
            const int status = status_of_child([=] {
                if (one_cpu) keep_to_one_processor();
                give_up_capability(CAP_SYS_RESOURCE);
                {
                    SleepingThread ours(true, true);
                    if (ours.refused()) return kRefusedHere;
                    oru::base::impose_realtime_limit(100000, 200000);  // the bound a raise through rtkit sets
                    end_realtime_priority_of(ours.id());               // the call ends
                }
                int result = 0;
                const rlimit between = realtime_limit_now();
                if (between.rlim_max != 200000 || between.rlim_cur >= between.rlim_max) result |= 2;
                if (!other_codes_thread_overruns(blocks)) result |= 1;
                return result;
            });
            if (refused_here(status)) GTEST_SKIP() << "real-time priority refused here";
            expect_survived(status, {kStillRealtime, {2, "between calls the soft limit was not below rtkit's bound"}});
        }
}

// Whichever thread takes the limit's signal (a real-time one, or an ordinary one, that
// other code let take it), it goes on to the keeper, which puts back no thread that
// did not run on: an audio thread asleep keeps its priority whether it blocks the
// signal or takes it. (The signal is sent by hand, with no thread running on.)
TEST(RealtimePriority, ASignalPutsBackNoThreadThatDidNotRunOn) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    for (const bool taker_realtime : {true, false})
        for (const bool other_blocks : {false, true})
            for (const bool capable : {true, false}) {
                if (!capable && geteuid() != 0) continue;
                SCOPED_TRACE(
                    std::string(taker_realtime ? "taken by a real-time thread" : "taken by an ordinary thread") +
                    (other_blocks ? ", the other blocks it" : ", the other takes it") +
                    (capable ? ", allowed to change priorities" : ", without the capability"));
                const int status = status_of_child([&] {
                    SleepingThread other(true, capable, other_blocks ? Mask::blocks : Mask::takes);
                    SleepingThread taker(taker_realtime, capable, Mask::takes);
                    if (other.refused() || taker.refused()) return kRefusedHere;
                    syscall(SYS_tgkill, getpid(), taker.id(), SIGXCPU);
                    // Long past the time the keeper's watches take.
                    std::this_thread::sleep_for(300ms);
                    int result = 0;
                    if (taker_realtime && !thread_is_realtime(taker.id())) result |= 1;
                    if (!thread_is_realtime(other.id())) result |= 2;
                    return result;
                });
                if (refused_here(status)) GTEST_SKIP() << "real-time priority refused here";
                ASSERT_TRUE(WIFEXITED(status)) << "the process was ended by signal " << WTERMSIG(status);
                expect_survived(status, {{1, "the real-time thread that took the signal was put back"},
                                         {2, "the other thread was put back too"}});
            }
}

// Made real-time from another thread (as the sound server's loop thread is, which
// blocks every signal), a thread is raised whether it blocks the limit's signal or
// not: the keeper takes its overrun's signal either way. One that is gone is refused.
TEST(RealtimePriority, AnotherThreadIsMadeRealTimeWhetherItBlocksTheLimitsSignalOrNot) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    for (const bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "blocks the signal" : "takes the signal");
        std::atomic<pid_t> id{0};
        std::atomic<bool> done{false};
        std::thread thread([&] {
            set_limit_signal_blocked(blocks);
            id = static_cast<pid_t>(syscall(SYS_gettid));
            while (!done) usleep(1000);
        });
        while (id == 0) usleep(1000);
        const auto refused = raise_realtime_priority_of(id);
        const bool realtime = thread_is_realtime(id);
        if (!refused) end_realtime_priority_of(id);
        done = true;
        thread.join();
        EXPECT_EQ(refused, std::nullopt) << refused.value_or("");
        EXPECT_TRUE(realtime);
    }
    pid_t gone = 0;
    std::thread([&] { gone = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    EXPECT_NE(raise_realtime_priority_of(gone), std::nullopt) << "a thread that is gone was raised";
}

// A thread that settles its mask of the limit's signal in itself when asked, as a
// thread raised by another does after its raise and after its end.
class SettlingThread {
public:
    pid_t id() const { return thread_.id(); }
    // Settles in the thread; whether it blocks the limit's signal then.
    bool settle_blocks() {
        return thread_.run([] {
            settle_realtime_limit_signal();
            return limit_signal_blocked();
        });
    }

private:
    oru::media::testing::ParkedThread thread_;
};

// A thread raised by another settles the limit's signal in itself: while its raise
// holds and the keeper is not real-time it takes its own overrun's signal, as a thread
// that raised itself does; where the keeper is real-time, before its raise and once its
// priority ended, it leaves the signal to the keeper.
TEST(RealtimePriority, AThreadRaisedByAnotherSettlesTheLimitsSignalInItself) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    for (const bool keeper_ordinary : {false, true}) {
        SCOPED_TRACE(keeper_ordinary ? "the keeper at normal priority" : "the keeper real-time");
        const int status = status_of_child([&] {
            SleepingThread audio(true, true);  // its raise starts the keeper
            if (audio.refused()) return kRefusedHere;
            if (keeper_ordinary) {
                const pid_t keeper = keeper_id();
                const sched_param ordinary{};
                if (keeper == 0 || sched_setscheduler(keeper, SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary) != 0)
                    return kNoKeeper;
            }
            SettlingThread thread;
            int result = 0;
            if (!thread.settle_blocks()) result |= 1;
            if (raise_realtime_priority_of(thread.id())) return kRefusedHere;
            if (thread.settle_blocks() != !keeper_ordinary) result |= 2;
            end_realtime_priority_of(thread.id());
            if (!thread.settle_blocks()) result |= 4;
            return result;
        });
        if (refused_here(status)) GTEST_SKIP() << "real-time priority refused here";
        expect_survived(status, {{1, "a thread never raised took the limit's signal"},
                                 {2,
                                  "raised, the thread took the signal where the keeper takes it, or blocked it "
                                  "where no real-time keeper does"},
                                 {4, "its priority ended, the thread still took the limit's signal"}});
    }
}

// The handler's line says what happened: a signal with no thread of ours to put back
// refused nothing, whether the keeper took it or a thread that other code let take it.
TEST(RealtimePriority, TheLimitsLineSaysNoneWasPutBackWhenNoThreadOfOursIsLeft) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    for (const bool to_the_process : {true, false}) {
        SCOPED_TRACE(to_the_process ? "sent to the process" : "taken by a thread that takes it");
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const int status = status_of_child([&] {
            dup2(out[1], STDERR_FILENO);
            bool refused = false;
            std::thread([&] { refused = raise_realtime_priority().has_value(); }).join();
            if (refused) return kRefusedHere;
            if (to_the_process) {
                kill(getpid(), SIGXCPU);
                std::this_thread::sleep_for(300ms);
            } else {
                set_limit_signal_blocked(false);
                raise(SIGXCPU);
            }
            return 0;
        });
        close(out[1]);
        std::string line(512, '\0');
        const ssize_t got = read(out[0], line.data(), line.size());
        close(out[0]);
        line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (refused_here(status)) GTEST_SKIP() << "real-time priority refused here";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(line.find("none was put back"), std::string::npos) << line;
        EXPECT_EQ(line.find("refused"), std::string::npos) << line;
    }
}

// The real-time limit is in force from the first raise until the last thread raised
// has ended its priority, and no longer: a process started between calls inherits
// none. A raise refused leaves none either, and a direct raise lowers no hard limit,
// which a process without the capability to override limits could not raise again.
TEST(RealtimePriority, TheLimitIsInForceOnlyWhileARaisedThreadIsRealTime) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    const int status = status_of_child([] {
        // Earlier tests raised threads in this process and ended them.
        const rlimit before = realtime_limit_now();
        if (!same_limit(before, realtime_limit_at_start)) return 64;
        SleepingThread first(false, true), second(false, true);
        if (raise_realtime_priority_of(first.id())) return kRefusedHere;
        int result = 0;
        const rlimit one = realtime_limit_now();
        if (one.rlim_cur != 100000) result |= 1;
        if (one.rlim_max != before.rlim_max) result |= 2;
        if (raise_realtime_priority_of(second.id())) return kRefusedHere;
        end_realtime_priority_of(first.id());
        if (thread_is_realtime(first.id())) result |= 4;
        if (realtime_limit_now().rlim_cur != 100000) result |= 8;  // the second is still real-time
        end_realtime_priority_of(second.id());
        if (!same_limit(realtime_limit_now(), before)) result |= 16;
        // Raised again later (the next call), then refused: the limit comes and goes.
        if (raise_realtime_priority_of(first.id())) return kRefusedHere;
        if (realtime_limit_now().rlim_cur != 100000) result |= 1;
        end_realtime_priority_of(first.id());
        pid_t gone = 0;
        std::thread([&] { gone = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
        if (!raise_realtime_priority_of(gone)) result |= 32;
        if (!same_limit(realtime_limit_now(), before)) result |= 16;
        return result;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (refused_here(status)) GTEST_SKIP() << "real-time priority refused here";
    ASSERT_NE(WEXITSTATUS(status), 64) << "earlier raises in this process, all ended, left its limit changed";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "no limit was in force while a thread was real-time";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a direct raise lowered the hard limit";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the thread whose priority ended was still real-time";
    EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "the limit was lifted while another thread was still real-time";
    EXPECT_EQ(WEXITSTATUS(status) & 16, 0) << "the limit stayed in force with no thread real-time";
    EXPECT_EQ(WEXITSTATUS(status) & 32, 0) << "a thread that is gone was made real-time";
}

// Where the system cannot raise the thread directly, the raise goes to rtkit, which
// needs the hard limit lowered; refused there too (or with no rtkit at all), the raise
// leaves the process with the limit it had, or, where its hard limit was lowered for
// good, with ours below it (at that hard limit the process would be killed unwarned).
TEST(RealtimePriority, ARaiseRefusedEverywhereLeavesTheLimitAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the capability to give up";
    const int status = status_of_child([] {
        const rlimit before = realtime_limit_now();
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return 78;
        give_up_priority_capability();
        if (!raise_realtime_priority()) return 77;  // rtkit granted it
        const rlimit after = realtime_limit_now();
        // Refused by rtkit the hard limit was lowered to its bound; with no bus, not at all.
        const rlimit ours_under_the_bound{100000, 200000};
        return same_limit(after, before) || (!may_raise_hard_limits() && same_limit(after, ours_under_the_bound)) ? 0
                                                                                                                  : 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "rtkit granted real-time priority here";
    ASSERT_NE(WEXITSTATUS(status), 78) << "the real-time allowance could not be given up";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a refused raise left a limit other than the one before or ours";
}

// Ends of a thread with no granted raise left (a second end, or a thread never raised)
// give up no other thread's hold: the limit and its keeper stay while one is real-time.
// The keeper is real-time as soon as the first raise returns.
TEST(RealtimePriority, AnEndWithNoGrantedRaiseLeftDropsNoHold) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    const int status = status_of_child([] {
        const rlimit before = realtime_limit_now();
        SleepingThread first(false, true), second(false, true), never(false, true);
        if (raise_realtime_priority_of(first.id())) return kRefusedHere;
        int result = 0;
        if (keeper_id() == 0 || !thread_is_realtime(keeper_id())) result |= 1;
        if (raise_realtime_priority_of(second.id())) return kRefusedHere;
        end_realtime_priority_of(first.id());
        end_realtime_priority_of(first.id());
        end_realtime_priority_of(never.id());
        if (realtime_limit_now().rlim_cur != 100000) result |= 2;
        if (keeper_id() == 0) result |= 4;
        end_realtime_priority_of(second.id());
        if (thread_is_realtime(second.id())) result |= 8;
        if (!same_limit(realtime_limit_now(), before) || keeper_id() != 0) result |= 16;
        return result;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (refused_here(status)) GTEST_SKIP() << "real-time priority refused here";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the first raise returned before its keeper was real-time";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the limit was lifted while a raised thread was still real-time";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the keeper stopped while a raised thread was still real-time";
    EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "the last raised thread's end left it real-time";
    EXPECT_EQ(WEXITSTATUS(status) & 16, 0) << "the last end left the limit or its keeper";
}

// A program started while a call's thread is real-time (a link's browser, the
// updated client) runs with the limit the process had before: with ours and without
// our handler, a real-time thread of it would die at the soft limit. Both when the
// raise lowered no hard limit and when rtkit's bound did (all of it back only with the
// capability to override limits).
TEST(RealtimePriority, AProgramStartedDuringACallGetsTheLimitFromBefore) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    for (const bool hard_lowered : {false, true}) {
        SCOPED_TRACE(hard_lowered ? "the hard limit lowered" : "the hard limit left");
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const rlimit before = realtime_limit_now();
        const int status = status_of_child([&] {
            SleepingThread ours(true, true);
            if (ours.refused()) return kRefusedHere;
            if (hard_lowered) oru::base::impose_realtime_limit(100000, 200000);
            if (realtime_limit_now().rlim_cur != 100000) return 2;
            const pid_t program = fork();
            if (program == 0) {
                dup2(out[1], STDOUT_FILENO);
                oru::base::restore_inherited_realtime_limit();
                execl("/bin/cat", "cat", "/proc/self/limits", "/proc/self/status", static_cast<char*>(nullptr));
                _exit(99);
            }
            int program_status = 0;
            waitpid(program, &program_status, 0);
            return WIFEXITED(program_status) && WEXITSTATUS(program_status) == 0 ? 0 : 3;
        });
        close(out[1]);
        std::string text(8192, '\0');
        std::size_t size = 0;
        for (ssize_t got; (got = read(out[0], text.data() + size, text.size() - size)) > 0;)
            size += static_cast<std::size_t>(got);
        close(out[0]);
        text.resize(size);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        if (refused_here(status)) GTEST_SKIP() << "real-time priority refused here";
        ASSERT_NE(WEXITSTATUS(status), 2) << "no limit was in force during the raise";
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the program did not run";
        const auto started_with = oru::test::realtime_limit_line(text);
        ASSERT_TRUE(started_with.has_value()) << text;
        const rlimit expected = hard_lowered ? given_back_after_rtkits_bound(before) : before;
        EXPECT_EQ(started_with->rlim_cur, expected.rlim_cur) << text;
        EXPECT_EQ(started_with->rlim_max, expected.rlim_max) << text;
        // Its signal as the process had it too: blocked, as ours is, a real-time thread
        // of the program that takes it would never see it before the hard limit.
        const auto mask_at = text.find("\nSigBlk:");
        ASSERT_NE(mask_at, std::string::npos) << text;
        const bool blocked = (std::stoull(text.substr(mask_at + 8), nullptr, 16) >> (SIGXCPU - 1)) & 1U;
        EXPECT_EQ(blocked, limit_signal_blocked_at_start) << text;
    }
}

// A program another library starts by posix_spawn (as the web view's engine starts its
// helpers) gets the limit's signal as this program had it at its start, with the
// caller's other blocked signals and the attributes it asked for; a mask the caller
// gives is its own choice. The caller keeps its block.
TEST(RealtimePriority, AProgramStartedBySpawnGetsTheLimitsSignalAsAtTheStart) {
    struct Case {
        const char* what;
        bool path_search;
        bool own_group;               // asks for a process group of its own
        bool mask_given;              // gives the mask: the limit's signal alone
        bool defaults_given = false;  // SIGUSR1 back to its default
    };
    const Case cases[] = {
        {"no attributes", false, false, false},
        {"found on the path, in a group of its own", true, true, false},
        {"with a mask of the caller's", false, false, true},
        {"with a signal back to its default", false, false, false, true},
    };
    // Ignored here, so that a child that did not get its default back shows it ignored.
    struct sigaction ignore {
    }, before_ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &before_ignore);
    ASSERT_TRUE(limit_signal_blocked()) << "the limit's signal is blocked from the program's start";
    sigset_t other;
    sigemptyset(&other);
    sigaddset(&other, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &other, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        short flags = 0;
        if (c.own_group) {
            posix_spawnattr_setpgroup(&attributes, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        if (c.mask_given) {
            sigset_t given;
            sigemptyset(&given);
            sigaddset(&given, SIGXCPU);
            posix_spawnattr_setsigmask(&attributes, &given);
            flags |= POSIX_SPAWN_SETSIGMASK;
        }
        if (c.defaults_given) {
            sigset_t defaults;
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGUSR1);
            posix_spawnattr_setsigdefault(&attributes, &defaults);
            flags |= POSIX_SPAWN_SETSIGDEF;
        }
        posix_spawnattr_setflags(&attributes, flags);
        const posix_spawnattr_t* asked = flags != 0 ? &attributes : nullptr;
        char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"),
                        const_cast<char*>("/proc/self/stat"), nullptr};
        pid_t program = 0;
        const int started = c.path_search ? posix_spawnp(&program, "cat", &actions, asked, argv, environ)
                                          : posix_spawn(&program, "/bin/cat", &actions, asked, argv, environ);
        close(out[1]);
        std::string text;
        char chunk[4096];
        for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(got));
        close(out[0]);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ASSERT_EQ(started, 0);
        int status = 0;
        ASSERT_EQ(waitpid(program, &status, 0), program);
        EXPECT_TRUE(limit_signal_blocked()) << "the caller's block was lifted";
        const auto mask_at = text.find("\nSigBlk:");
        const auto stat_at = text.rfind(") ");
        ASSERT_TRUE(mask_at != std::string::npos && stat_at != std::string::npos) << text;
        const auto mask = std::stoull(text.substr(mask_at + 8), nullptr, 16);
        EXPECT_EQ(((mask >> (SIGXCPU - 1)) & 1U) != 0, c.mask_given || limit_signal_blocked_at_start) << text;
        EXPECT_EQ(((mask >> (SIGUSR2 - 1)) & 1U) != 0, !c.mask_given) << text;
        const auto ignored_at = text.find("\nSigIgn:");
        ASSERT_NE(ignored_at, std::string::npos) << text;
        const auto ignored = std::stoull(text.substr(ignored_at + 8), nullptr, 16);
        EXPECT_EQ(((ignored >> (SIGUSR1 - 1)) & 1U) != 0, !c.defaults_given) << text;
        // The fields of /proc/<pid>/stat after the name: its 3rd (state) first, so the
        // Nth is at N - 3; the 5th is the process group.
        std::istringstream stat(text.substr(stat_at + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(stat), std::istream_iterator<std::string>()};
        ASSERT_GT(fields.size(), 2u) << text;
        EXPECT_EQ(std::stol(fields[5 - 3]) == program, c.own_group) << text;
    }
    sigaction(SIGUSR1, &before_ignore, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &other, nullptr);
}

// The engine thread is real-time for its engine's life: the limit is in force while
// the engine runs and gone once it stopped, so nothing started between calls inherits it.
TEST_F(EngineFixture, TheEngineHoldsTheRealTimeLimitOnlyWhileItRuns) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time allowance here";
    ASSERT_TRUE(same_limit(realtime_limit_now(), realtime_limit_at_start)) << "an earlier engine left the limit";
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine = spawn_virtual_clock(plain(), std::make_unique<ToneIo>(0.5F), events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    // The engine thread raises itself from its own start, a moment later.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (realtime_limit_now().rlim_cur != 100000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(realtime_limit_now().rlim_cur, 100000U) << "no limit while the engine thread is real-time";
    engine->reset();
    EXPECT_TRUE(same_limit(realtime_limit_now(), realtime_limit_at_start)) << "the stopped engine left the limit";
}

}  // namespace
