/*
 * Runs each captured block through the voice processing chain and steps the gate on the result.
 * Configuration compares the new settings with those last applied and rebuilds only the stages
 * whose setting changed, since a rebuilt stage loses its history. A block then passes echo
 * cancellation, high pass, noise suppression and gain in that order, with disabled stages skipped,
 * and the gate sees the level that comes out. Both functions work on the same chain state without
 * locking it.
 */
#include "oru/media_engine/audio/processing.hpp"

namespace oru::media_engine::audio {

void HighPassBiquad::load() {
    // The b coefficients sum to practically zero, so a constant offset in the input dies away.
    // Clearing s1 and s2 drops the memory of earlier audio.
    b0 = 0.9926225427561189;
    b1 = -1.9852450855122379;
    b2 = 0.9926225427561189;
    a1 = -1.9851906578962613;
    a2 = 0.9852995131282146;
    s1 = 0;
    s2 = 0;
}

void HighPassBiquad::run(std::span<float> block) {
    for (float& sample : block) {
        const double x = sample;
        const double y = b0 * x + s1;
        // s1 needs the s2 left by the previous sample, so it must be updated before s2 is.
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        sample = static_cast<float>(y);
    }
}

namespace {

void module_round_trip(ProcessingChain& chain, webrtc_binding::AudioProcessingModule& module,
                       std::span<float, kBlock> block, const std::int32_t* delay_ms) {
    floats_to_i16(block, chain.pcm);
    if (delay_ms != nullptr) (void)module.set_stream_delay_ms(*delay_ms);
    // When the module reports failure, the block keeps the samples it came in with.
    if (module.process_stream(chain.pcm.data(), kBlock, kRate, 1)) i16_to_floats(chain.pcm, block);
}

}  // namespace

void configure_processing(ProcessingChain& chain, const ProcessingConfig& next) {
    // On the first call there is nothing to compare with and previous equals next, so the stages
    // below test `first` to get built at all.
    const ProcessingConfig previous = chain.configured ? chain.applied : next;
    const bool first = !chain.configured;
    chain.applied = next;
    chain.configured = true;

    const bool echo_changed = first || previous.echo_cancellation != next.echo_cancellation;
    if (echo_changed) {
        chain.echo.reset();
        if (next.echo_cancellation) chain.echo = chain.make_module(true, false, next.high_pass, false);
    }
    if (echo_changed || previous.high_pass != next.high_pass) {
        // With echo cancellation on, the echo module is given the high-pass setting instead, so
        // the block is not filtered twice.
        chain.high_pass.enabled = next.high_pass && !next.echo_cancellation;
        chain.high_pass.load();
    }
    if (first || previous.auto_gain != next.auto_gain) {
        chain.gain_module.reset();
        if (next.auto_gain) chain.gain_module = chain.make_module(false, true, false, false);
    }
    if (first || previous.noise_suppression != next.noise_suppression) {
        chain.suppressor.reset();
        if (next.noise_suppression != NoiseSuppressionLevel::Off) chain.suppressor = chain.make_suppressor();
        // Light mixes in the previous block's input; zeros keep audio from before the change out
        // of the first mix.
        chain.dry.fill(0.0F);
        chain.noise_module.reset();
        if (next.noise_suppression == NoiseSuppressionLevel::Strong)
            chain.noise_module = chain.make_module(false, false, false, true);
    }
    if (!same_gate_setting(previous.gate, next.gate)) chain.gate.reset(next.gate);
    if (first) chain.gate.setting = next.gate;
}

FrameResult process_capture_frame(ProcessingChain& chain, std::span<float, kBlock> block, std::int32_t delay_ms,
                                  bool ptt_pressed) {
    if (chain.echo) module_round_trip(chain, *chain.echo, block, &delay_ms);
    if (chain.high_pass.enabled) chain.high_pass.run(block);

    GateInput input;
    input.ptt_pressed = ptt_pressed;
    if (chain.suppressor) {
        // The suppressor works at 16-bit scale, so 0.5 goes in as 16384; kInv brings its output
        // back.
        for (float& x : block) x *= 32768.0F;
        input.probability = chain.suppressor->process(block, chain.suppressed);
        input.has_probability = true;
        constexpr float kInv = 1.0F / 32768.0F;
        if (chain.applied.noise_suppression == NoiseSuppressionLevel::Light) {
            for (std::size_t i = 0; i < kBlock; ++i) {
                const float out = chain.suppressed[i];
                const float input_sample = block[i];
                // Keeps 30% of the unsuppressed sound, taken from one block earlier: dry 1000 and
                // suppressed 200 give 440 before scaling. The current input was saved first, as
                // this line overwrites it.
                block[i] = ((chain.dry[i] - out) * 0.3F + out) * kInv;
                chain.dry[i] = input_sample;
            }
        } else {
            for (std::size_t i = 0; i < kBlock; ++i) block[i] = chain.suppressed[i] * kInv;
        }
    }
    if (chain.noise_module) module_round_trip(chain, *chain.noise_module, block, nullptr);
    if (chain.gain_module) module_round_trip(chain, *chain.gain_module, block, nullptr);

    input.level_db = level_db(block);
    FrameResult result;
    result.edge = gate_step(chain.gate, input);
    result.voice_db = input.level_db;
    return result;
}

}  // namespace oru::media_engine::audio
