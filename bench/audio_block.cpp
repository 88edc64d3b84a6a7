// The cost of one 10 ms block: the whole capture chain (echo cancellation, high-pass,
// noise suppression, gain control, level, gate, hand-over to a local audio source)
// and the output mixer with the remote mix and one effect, as a share of the 10 ms
// budget ("budget_%").

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"
#include "oru/media_engine/audio/mixer.hpp"
#include "oru/media_engine/audio/sfx.hpp"

using namespace oru::media_engine::audio;
namespace wb = oru::webrtc_binding;

namespace {

benchmark::Counter budget_share() {
    // seconds per block / 0.01 s × 100
    return benchmark::Counter(1e-4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CaptureChain(benchmark::State& state) {
    oru::media_bridge::install_webrtc_runtime();
    ProcessingConfig config;
    config.echo_cancellation = true;
    config.auto_gain = true;
    config.high_pass = true;
    config.noise_suppression = NoiseSuppressionLevel::Strong;
    auto shared = std::make_shared<EngineShared>();
    auto [events, events_rx] = MediaEventQueue::make();
    auto engine = new_engine_state(shared, events, config);
    auto [far_w, far_r] = make_ring<float>(9600);
    auto [mon_w, mon_r] = make_ring<float>(4800);
    apply_engine_command(*engine, SetPlaybackRings{std::move(far_r), std::move(mon_w)});
    apply_engine_command(*engine, SetCaptureTarget{wb::NativeAudioSource::create({}, 48000, 1, 0)});
    // One second of input, made before the clock runs.
    std::vector<float> voice(48000), far(48000);
    for (std::size_t n = 0; n < voice.size(); ++n) {
        voice[n] = 0.2F * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * n / 48000.0));
        far[n] = 0.1F * static_cast<float>(std::sin(2 * std::numbers::pi * 330.0 * n / 48000.0));
    }
    std::size_t at = 0;
    for (auto _ : state) {
        far_w.write(std::span<const float>(far).subspan(at, 480));
        std::memcpy(engine->block.data(), voice.data() + at, sizeof(float) * 480);
        at = (at + 480) % voice.size();
        process_engine_block(*engine);
        benchmark::DoNotOptimize(engine->pcm.data());
    }
    state.counters["budget_%"] = budget_share();
}
BENCHMARK(BM_CaptureChain);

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
                voices[v][i] = static_cast<std::int16_t>(2000 * std::sin(2 * std::numbers::pi * (200 + 50 * v) * i / 48000.0));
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
    state.counters["budget_%"] = budget_share();
}
BENCHMARK(BM_OutputMixer);

}  // namespace

BENCHMARK_MAIN();
