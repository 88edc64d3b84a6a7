#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "oru/media_engine/audio/gate.hpp"
#include "oru/media_engine/audio/pcm.hpp"
#include "oru/webrtc_binding/audio_processing.hpp"

namespace oru::media_engine::audio {

enum class NoiseSuppressionLevel : std::uint8_t { Off = 0, Light = 1, Standard = 2, Strong = 3 };

struct ProcessingConfig {
    GateSetting gate;
    bool echo_cancellation = true;
    bool auto_gain = true;
    bool high_pass = true;
    NoiseSuppressionLevel noise_suppression = NoiseSuppressionLevel::Standard;
};

// The recurrent-network suppressor's slot: 480 samples at 16-bit scale in, 480 out,
// and a voice probability in 0..1.
class NoiseSuppressor {
public:
    virtual ~NoiseSuppressor() = default;
    virtual float process(std::span<const float, kBlock> in, std::span<float, kBlock> out) = 0;
};

// The suppressor that fills the slot (speexdsp's preprocessor).
std::unique_ptr<NoiseSuppressor> make_noise_suppressor();

// Second-order Butterworth high-pass at 80 Hz for 48000 Hz, transposed direct form II.
struct HighPassBiquad {
    bool enabled = false;
    double a1 = 0, a2 = 0, s1 = 0, s2 = 0, b0 = 0, b1 = 0, b2 = 0;

    void load();
    void run(std::span<float> block);
};

struct ProcessingChain {
    using ModuleFactory = std::unique_ptr<webrtc_binding::AudioProcessingModule> (*)(bool, bool, bool, bool);
    using SuppressorFactory = std::unique_ptr<NoiseSuppressor> (*)();

    std::unique_ptr<webrtc_binding::AudioProcessingModule> echo;
    HighPassBiquad high_pass;
    std::unique_ptr<webrtc_binding::AudioProcessingModule> noise_module;
    std::unique_ptr<webrtc_binding::AudioProcessingModule> gain_module;
    VoiceGate gate;
    std::unique_ptr<NoiseSuppressor> suppressor;
    std::array<std::int16_t, kBlock> pcm{};
    std::array<float, kBlock> suppressed{};
    std::array<float, kBlock> dry{};
    ProcessingConfig applied;
    bool configured = false;

    // Where the stages come from; the process-wide runtime and speexdsp by default.
    ModuleFactory make_module = &webrtc_binding::AudioProcessingModule::create;
    SuppressorFactory make_suppressor = &make_noise_suppressor;
};

void configure_processing(ProcessingChain& chain, const ProcessingConfig& config);

struct FrameResult {
    GateEdge edge = GateEdge::None;
    float voice_db = -100.0F;
};

FrameResult process_capture_frame(ProcessingChain& chain, std::span<float, kBlock> block, std::int32_t delay_ms,
                                  bool ptt_pressed);

}  // namespace oru::media_engine::audio
