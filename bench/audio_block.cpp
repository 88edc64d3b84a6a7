// The cost of one 10 ms block: the whole capture chain (echo cancellation, high-pass,
// noise suppression, gain control, level, gate, hand-over to a local audio source) at
// the default suppression and at the strongest (the default also with the tone in
// bursts, with its caches emptied between blocks as a running client finds them, and
// two blocks at a time with the thread asleep between, as the client runs it),
// each of its stages alone (the three processing modules, the suppressor, the gate,
// the capture resampler from 44.1 kHz), the library's processing module alone with
// every switch on as the reference (in the tight loop and asleep between pairs), and
// the output mixer with the remote mix and one effect. After the runs a table gives
// each as a share of the 10 ms budget: the median CPU time of the repetitions, which
// run interleaved (three by default) so that the reference shares the chain's load.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"
#include "oru/media_engine/audio/gate.hpp"
#include "oru/media_engine/audio/pcm.hpp"
#include "oru/media_engine/audio/processing.hpp"
#include "oru/webrtc_binding/audio_processing.hpp"
#include "oru/media_engine/audio/mixer.hpp"
#include "oru/media_engine/audio/sfx.hpp"

using namespace oru::media_engine::audio;
namespace wb = oru::webrtc_binding;

namespace {

// 1.2 s of a voice-like tone and of a far end, at 48 kHz; with `bursts` the voice
// comes as a call's test tone does, 400 ms on and 200 ms of digital silence.
struct Input {
    std::vector<float> voice = std::vector<float>(57600);
    std::vector<float> far = std::vector<float>(57600);
    explicit Input(bool bursts = false) {
        for (std::size_t n = 0; n < voice.size(); ++n) {
            const bool on = !bursts || n % 28800 < 19200;
            voice[n] = on ? 0.2F * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * n / 48000.0)) : 0.0F;
            far[n] = 0.1F * static_cast<float>(std::sin(2 * std::numbers::pi * 330.0 * n / 48000.0));
        }
    }
};

// Keeps the core from going idle while a paced run sleeps: a thread of the idle class
// spins on the core the run is held to, and gives way whenever the run wants it. The
// run's CPU time is its own thread's, so the spinning is not counted; what changes is
// only that the core never halts between two wake-ups.
class CoreKeptBusy {
public:
    explicit CoreKeptBusy(bool on) {
        if (!on) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        held_ = pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0 &&
                pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
        spinner_ = std::thread([this, one] {
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            sched_param param{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
            while (!stop_.load(std::memory_order_relaxed)) {}
        });
    }
    ~CoreKeptBusy() {
        stop_.store(true);
        if (spinner_.joinable()) spinner_.join();
        if (held_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
    }
    CoreKeptBusy(const CoreKeptBusy&) = delete;
    CoreKeptBusy& operator=(const CoreKeptBusy&) = delete;

private:
    cpu_set_t saved_{};
    bool held_ = false;
    std::atomic<bool> stop_{false};
    std::thread spinner_;
};

// Feeds the engine one 10 ms block of voice (and of far-end playback) per iteration,
// from the input made before the clock runs.
// `evict_mib`: that much memory is written before every `run` blocks, off the clock, as
// the other threads and programs on a core do between two wake-ups of a running
// client (a microphone that delivers 20 ms at a time gives two blocks per wake-up).
// `pace`: the thread sleeps that long (off the clock) after every `run` blocks, as a
// capture thread that waits for its device does, so the chain meets the caches and the
// core's state a running client's thread finds on each wake-up.
void drive_chain(benchmark::State& state, EngineState& engine, bool bursts = false, std::size_t evict_mib = 0,
                 std::size_t run = 1, std::chrono::microseconds pace = {}) {
    std::vector<std::uint64_t> evict(evict_mib * (1u << 20) / 8);
    std::size_t block = 0;
    auto [far_w, far_r] = make_ring<float>(9600);
    auto [mon_w, mon_r] = make_ring<float>(4800);
    apply_engine_command(engine, SetPlaybackRings{std::move(far_r), std::move(mon_w)});
    apply_engine_command(engine, SetCaptureTarget{wb::NativeAudioSource::create({}, 48000, 1, 0)});
    const Input input(bursts);
    const auto& voice = input.voice;
    const auto& far = input.far;
    std::size_t at = 0;
    for (auto _ : state) {
        const bool wake_up = block++ % run == 0;
        if (!evict.empty() && wake_up) {
            state.PauseTiming();
            for (std::size_t i = 0; i < evict.size(); i += 8) evict[i] += i;
            benchmark::DoNotOptimize(evict.data());
            state.ResumeTiming();
        }
        if (pace.count() > 0 && wake_up) {
            state.PauseTiming();
            std::this_thread::sleep_for(pace);
            state.ResumeTiming();
        }
        far_w.write(std::span<const float>(far).subspan(at, 480));
        std::memcpy(engine.block.data(), voice.data() + at, sizeof(float) * 480);
        at = (at + 480) % voice.size();
        process_engine_block(engine);
        benchmark::DoNotOptimize(engine.pcm.data());
    }
}

// The chain with every stage on at suppression `level`, as a user runs it, handed to
// `run`.
template <class Run>
void with_full_chain(NoiseSuppressionLevel level, Run&& run) {
    oru::media_bridge::install_webrtc_runtime();
    ProcessingConfig config;
    config.echo_cancellation = true;
    config.auto_gain = true;
    config.high_pass = true;
    config.noise_suppression = level;
    auto shared = std::make_shared<EngineShared>();
    auto [events, events_rx] = MediaEventQueue::make();
    auto engine = new_engine_state(shared, events, config);
    run(*engine);
}

// The chain with every stage on; the arguments are the suppression level (Standard is
// the default a user runs, Strong adds the library's noise module) and 1 for the
// tone in bursts.
void BM_CaptureChain(benchmark::State& state) {
    with_full_chain(static_cast<NoiseSuppressionLevel>(state.range(0)),
                    [&](EngineState& engine) { drive_chain(state, engine, state.range(1) == 1); });
}

BENCHMARK(BM_CaptureChain)
    ->Args({static_cast<int>(NoiseSuppressionLevel::Standard), 0})
    ->Args({static_cast<int>(NoiseSuppressionLevel::Strong), 0})
    ->Args({static_cast<int>(NoiseSuppressionLevel::Standard), 1});

// The default chain with its caches emptied before each wake-up's blocks: 2 MiB reach
// past a core's own caches, 64 MiB past the shared one too; the second argument is the
// blocks per wake-up.
void BM_CaptureChainCold(benchmark::State& state) {
    with_full_chain(NoiseSuppressionLevel::Standard, [&](EngineState& engine) {
        drive_chain(state, engine, false, static_cast<std::size_t>(state.range(0)),
                    static_cast<std::size_t>(state.range(1)));
    });
}
BENCHMARK(BM_CaptureChainCold)->Args({2, 1})->Args({64, 1})->Args({64, 2})->Iterations(1500);

// The default chain a few blocks at a time with the thread
// asleep between, as it runs behind a microphone that delivers 20 ms at a time (the
// arguments: the sleep in microseconds, the blocks' own time making up the rest of
// the period, the blocks per wake-up, and 1 to keep the core from idling meanwhile,
// see CoreKeptBusy). On this machine a block costs about twice
// as much this way as in the tight loop, with 4 blocks a wake-up too, and a 1 ms sleep
// already costs half of that; with the core kept from idling most of the difference
// goes. It is what a thread pays here for the core it wakes on having halted, which a
// running client's capture thread does, not work the chain does.
void BM_CaptureChainPaced(benchmark::State& state) {
    const CoreKeptBusy busy(state.range(2) == 1);
    with_full_chain(NoiseSuppressionLevel::Standard, [&](EngineState& engine) {
        drive_chain(state, engine, false, 0, static_cast<std::size_t>(state.range(1)),
                    std::chrono::microseconds(state.range(0)));
    });
}
BENCHMARK(BM_CaptureChainPaced)->Args({19000, 2, 0})->Args({19000, 2, 1})->Iterations(1000);

// Stages that hand the block back untouched: what is left is the chain's own code
// (conversions, levels, input gain, gate, hand-over to the local source).
struct PassModule final : wb::AudioProcessingModule {
    [[nodiscard]] std::expected<void, std::string> set_stream_delay_ms(std::int32_t) override { return {}; }
    [[nodiscard]] std::expected<void, std::string> process_stream(std::int16_t*, std::size_t, std::uint32_t,
                                                                  std::uint32_t) override {
        return {};
    }
    [[nodiscard]] std::expected<void, std::string> process_reverse_stream(std::int16_t*, std::size_t, std::uint32_t,
                                                                          std::uint32_t) override {
        return {};
    }
};
struct PassSuppressor final : NoiseSuppressor {
    float process(std::span<const float, kBlock> in, std::span<float, kBlock> out) override {
        std::copy(in.begin(), in.end(), out.begin());
        return 0.5F;
    }
};

void BM_ChainOwnCode(benchmark::State& state) {
    oru::media_bridge::install_webrtc_runtime();
    ProcessingConfig config;
    config.noise_suppression = NoiseSuppressionLevel::Strong;
    auto shared = std::make_shared<EngineShared>();
    auto [events, events_rx] = MediaEventQueue::make();
    auto engine = new_engine_state(shared, events, config,
                                   [](bool, bool, bool, bool) -> std::unique_ptr<wb::AudioProcessingModule> {
                                       return std::make_unique<PassModule>();
                                   });
    engine->chain.make_suppressor = []() -> std::unique_ptr<NoiseSuppressor> {
        return std::make_unique<PassSuppressor>();
    };
    engine->chain.configured = false;
    configure_processing(engine->chain, config);
    drive_chain(state, *engine);
}
BENCHMARK(BM_ChainOwnCode);

// One processing module of the library on the block, as the chain runs it (the
// far end first when it cancels echo). `switches`: echo, gain, high-pass, noise.
// `pace`: asleep that long (off the clock) before every second block, as in the chain's
// paced run.
void run_module(benchmark::State& state, bool echo, bool gain, bool high_pass, bool noise,
                std::chrono::microseconds pace = {}) {
    oru::media_bridge::install_webrtc_runtime();
    auto module = wb::AudioProcessingModule::create(echo, gain, high_pass, noise);
    if (!module) {
        state.SkipWithError("no processing module");
        return;
    }
    Input in;
    std::array<std::int16_t, kBlock> pcm{}, far{};
    std::size_t at = 0;
    std::size_t block = 0;
    for (auto _ : state) {
        if (pace.count() > 0 && block++ % 2 == 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(pace);
            state.ResumeTiming();
        }
        if (echo) {
            floats_to_i16(std::span<const float>(in.far).subspan(at, kBlock), far);
            (void)module->process_reverse_stream(far.data(), kBlock, kRate, 1);
            (void)module->set_stream_delay_ms(40);
        }
        floats_to_i16(std::span<const float>(in.voice).subspan(at, kBlock), pcm);
        (void)module->process_stream(pcm.data(), kBlock, kRate, 1);
        benchmark::DoNotOptimize(pcm.data());
        at = (at + kBlock) % in.voice.size();
    }
}

void BM_StageEchoModule(benchmark::State& state) { run_module(state, true, false, true, false); }
BENCHMARK(BM_StageEchoModule);
void BM_StageGainModule(benchmark::State& state) { run_module(state, false, true, false, false); }
BENCHMARK(BM_StageGainModule);
void BM_StageNoiseModule(benchmark::State& state) { run_module(state, false, false, false, true); }
BENCHMARK(BM_StageNoiseModule);
// The reference: the library's module alone with every switch on, on the same block.
void BM_LibraryModuleAlone(benchmark::State& state) { run_module(state, true, true, true, true); }
BENCHMARK(BM_LibraryModuleAlone);
// The reference for the paced chain: the library's module alone, asleep between pairs.
void BM_LibraryModulePaced(benchmark::State& state) {
    const CoreKeptBusy busy(state.range(1) == 1);
    run_module(state, true, true, true, true, std::chrono::microseconds(state.range(0)));
}
BENCHMARK(BM_LibraryModulePaced)->Args({19000, 0})->Args({19000, 1})->Iterations(1000);

void BM_StageSuppressor(benchmark::State& state) {
    auto suppressor = make_noise_suppressor();
    Input in;
    std::array<float, kBlock> block{}, out{};
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBlock; ++i) block[i] = in.voice[at + i] * 32768.0F;
        benchmark::DoNotOptimize(suppressor->process(block, out));
        at = (at + kBlock) % in.voice.size();
    }
}
BENCHMARK(BM_StageSuppressor);

void BM_StageGate(benchmark::State& state) {
    VoiceGate gate;
    Input in;
    std::size_t at = 0;
    for (auto _ : state) {
        GateInput input;
        input.level_db = level_db(std::span<const float>(in.voice).subspan(at, kBlock));
        benchmark::DoNotOptimize(gate_step(gate, input));
        at = (at + kBlock) % in.voice.size();
    }
}
BENCHMARK(BM_StageGate);

// 10 ms of a 44.1 kHz microphone brought to 48 kHz.
void BM_StageResampler(benchmark::State& state) {
    auto made = CaptureResampler::create(44100);
    if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
    }
    auto& r = **made;
    std::vector<float> chunk(r.chunk());
    for (std::size_t n = 0; n < chunk.size(); ++n)
        chunk[n] = 0.2F * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * n / 44100.0));
    std::vector<float> fifo;
    fifo.reserve(4096);
    for (auto _ : state) {
        fifo.clear();
        (void)r.run(chunk, fifo);
        benchmark::DoNotOptimize(fifo.data());
    }
}
BENCHMARK(BM_StageResampler);

// Stands in for the library's remote mix: eight voices summed into each pull.
struct EightVoices final : wb::AudioDevice {
    void set_external_playout(bool) override {}
    bool pull_playout_audio(std::int16_t* samples, std::size_t count, std::uint32_t, std::uint32_t) override {
        for (std::size_t i = 0; i < count; ++i) {
            int sum = 0;
            for (int v = 0; v < 8; ++v) sum += voices[v][(phase + i) % voices[v].size()];
            samples[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
        }
        phase += count;
        return true;
    }
    EightVoices() {
        for (int v = 0; v < 8; ++v) {
            voices[v].resize(4800);
            for (std::size_t i = 0; i < 4800; ++i)
                voices[v][i] =
                    static_cast<std::int16_t>(2000 * std::sin(2 * std::numbers::pi * (200 + 50 * v) * i / 48000.0));
        }
    }
    std::vector<std::int16_t> voices[8];
    std::size_t phase = 0;
};

void BM_OutputMixer(benchmark::State& state) {
    auto [cs, cr] = CommandQueue::make();
    DeviceContext context;
    context.commands = cs;
    context.shared = std::make_shared<EngineShared>();
    context.wake = std::make_shared<WakeSignal>();
    context.playout = std::make_shared<wb::PlayoutGuard>(std::make_shared<EightVoices>());
    PlaybackState playback;
    playback.mixer = make_output_mixer(context, 2);
    EngineCommand rings_cmd;
    cr.try_receive(rings_cmd);
    RingReader<float> far_end = std::move(std::get<SetPlaybackRings>(rings_cmd).far_end);
    std::vector<float> far(480);
    const auto effect = sfx_sound(0, 6);
    std::vector<float> out(960);
    std::size_t played = 0;
    for (auto _ : state) {
        if (played == 0) queue_effect_samples(*context.shared, effect, 0.8F);
        played = (played + 480) % effect.size();
        playback_body_f32(playback, out, 2);
        benchmark::DoNotOptimize(out.data());
        // What the engine thread does with the far end.
        far_end.read(far);
    }
}
BENCHMARK(BM_OutputMixer);

// Prints the runs as they come and keeps each one's CPU time per block.
class BudgetReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double ns = run.GetAdjustedCPUTime() * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            times_[run.benchmark_name()].push_back(ns);
        }
    }

    // The median share of the 10 ms budget and the spread over the repetitions; false
    // when the benchmark did not run.
    bool share(const std::string& name, double& median, double& low, double& high) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return false;
        auto t = it->second;
        std::sort(t.begin(), t.end());
        const auto pct = [](double ns) { return ns / 1e7 * 100.0; };
        median = pct(t.size() % 2 == 1 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2);
        low = pct(t.front());
        high = pct(t.back());
        return true;
    }

    void print_table() const {
        struct Row {
            const char* name;
            const char* label;
        };
        const std::string standard =
            "BM_CaptureChain/" + std::to_string(static_cast<int>(NoiseSuppressionLevel::Standard)) + "/0";
        const std::string strong =
            "BM_CaptureChain/" + std::to_string(static_cast<int>(NoiseSuppressionLevel::Strong)) + "/0";
        const std::string bursts =
            "BM_CaptureChain/" + std::to_string(static_cast<int>(NoiseSuppressionLevel::Standard)) + "/1";
        const Row rows[] = {
            {standard.c_str(), "capture chain, default suppression"},
            {strong.c_str(), "capture chain, strongest suppression"},
            {bursts.c_str(), "capture chain, default, tone in bursts"},
            {"BM_CaptureChainCold/2/1/iterations:1500", "capture chain, default, 2 MiB written between blocks"},
            {"BM_CaptureChainCold/64/1/iterations:1500", "capture chain, default, 64 MiB written between blocks"},
            {"BM_CaptureChainCold/64/2/iterations:1500", "capture chain, default, 64 MiB before every two blocks"},
            {"BM_CaptureChainPaced/19000/2/0/iterations:1000", "capture chain, default, asleep between pairs"},
            {"BM_CaptureChainPaced/19000/2/1/iterations:1000", "  the same, the core kept from idling"},
            {"BM_StageEchoModule", "  stage: echo module (with high-pass)"},
            {"BM_StageSuppressor", "  stage: suppressor"},
            {"BM_StageNoiseModule", "  stage: noise module (strongest only)"},
            {"BM_StageGainModule", "  stage: gain module"},
            {"BM_StageGate", "  stage: gate"},
            {"BM_StageResampler", "  stage: resampler (44.1 kHz microphone)"},
            {"BM_ChainOwnCode", "  the chain's own code (stages passed through)"},
            {"BM_LibraryModuleAlone", "library module alone, every switch on"},
            {"BM_LibraryModulePaced/19000/0/iterations:1000", "library module alone, asleep between pairs"},
            {"BM_LibraryModulePaced/19000/1/iterations:1000", "  the same, the core kept from idling"},
            {"BM_OutputMixer", "output mixer (remote mix and one effect)"},
        };
        std::printf("\nCPU per 10 ms block as a share of the budget (median of the runs, lowest-highest)\n");
        for (const auto& row : rows) {
            double median = 0, low = 0, high = 0;
            if (!share(row.name, median, low, high)) continue;
            std::printf("  %-54s %6.3f %%  (%.3f-%.3f)%s\n", row.label, median, low, high,
                        std::string_view(row.name).starts_with("BM_LibraryModule") ? "   <- reference, same run" : "");
        }
        std::printf("  goal: capture chain at most 2 %%\n");
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

// Three interleaved repetitions unless the command line says otherwise.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false, interleaving = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        repetitions = repetitions || a.starts_with("--benchmark_repetitions");
        interleaving = interleaving || a.starts_with("--benchmark_enable_random_interleaving");
    }
    std::string rep_flag = "--benchmark_repetitions=3";
    std::string interleave_flag = "--benchmark_enable_random_interleaving=true";
    if (!repetitions) args.push_back(rep_flag.data());
    if (!interleaving) args.push_back(interleave_flag.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    BudgetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    return 0;
}
