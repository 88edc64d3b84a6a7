#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "oru/media_engine/audio/engine.hpp"

namespace oru::media_engine::audio {

inline constexpr std::size_t kFarEndCapacity = 9600;
inline constexpr std::size_t kMonitorCapacity = 4800;
inline constexpr std::size_t kEffectCapacity = 16;

struct Limiter {
    static constexpr float kThreshold = 0.891F;
    static constexpr float kRelease = 0.0004165768623352051F;
    float gain = 1.0F;
};

struct EffectVoice {
    const float* samples = nullptr;
    std::size_t length = 0;
    float gain = 0.0F;
    std::size_t position = 0;
    std::uint64_t serial = 0;
};

struct OutputMixer {
    PlayoutGuardHandle playout;
    std::shared_ptr<EngineShared> shared;
    RingWriter<float> far_end;
    RingReader<float> monitor;
    RingReader<QueuedEffect> effects;
    std::array<std::int16_t, 960> remote{};
    std::size_t block_position = 480;
    std::array<EffectVoice, 4> voices{};
    std::uint64_t serial_counter = 0;
    Limiter limiter;
    std::uint32_t channels = 2;
};

// Makes the rings, installs the effect ring's writer, tells the engine thread.
std::unique_ptr<OutputMixer> make_output_mixer(const DeviceContext& context, std::uint32_t channels);

// Queues one cached effect with gain = volume clamped to 0..1 (NaN gives 0). Dropped
// when no mixer is installed or its ring is full.
void queue_sound_effect(const EngineRef& engine, std::uint8_t set, std::uint8_t sound, float volume);
void queue_effect_samples(EngineShared& shared, std::span<const float> samples, float volume);

void start_queued_effects(OutputMixer& mixer);

// 0 when muted, else output_volume × 2^-14.
float remote_scale(const EngineShared& shared);

// Mixes the next out.size() / 2 stereo frames into `out` (left, right) and plays each
// frame's mono mix to the far end; the remote mix is pulled every 480 frames.
void mix_output_frames(OutputMixer& mixer, float scale, std::span<float> out);
// One frame of the same.
std::pair<float, float> mix_output_sample(OutputMixer& mixer, float scale);

// Device sample formats the streams accept.
enum class SampleFormat { I16, I32, U16, F32, F64, I8, I24, I64, U8, U24, U32, U64, DsdU8, DsdU16, DsdU32 };
const char* sample_format_name(SampleFormat format);
bool sample_format_supported(SampleFormat format);

// The playback resampler: 48000 Hz to the device rate, 480 stereo frames in per call.
class PlaybackResampler {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<PlaybackResampler>, std::string> create(
        std::uint32_t device_rate);
    ~PlaybackResampler();
    // Resamples one block; the produced stereo floats are appended to `fifo`.
    [[nodiscard]] std::expected<void, std::string> run(std::span<const float> block, std::vector<float>& fifo);

private:
    PlaybackResampler() = default;
    void* soxr_ = nullptr;
    std::vector<float> out_;
};

// What a playback stream's data callback owns.
struct PlaybackState {
    std::unique_ptr<OutputMixer> mixer;
    std::unique_ptr<PlaybackResampler> resampler;
    std::vector<float> fifo;
    std::size_t fifo_read = 0;
    std::array<float, 960> input{};
};

// The body of the playback callback for float output: `buffer` holds frames of
// `channels` interleaved values.
void playback_body_f32(PlaybackState& state, std::span<float> buffer, std::uint32_t channels);

// Converts one float to a device sample of the given format (into `out`).
std::int16_t playback_to_i16(float x);
std::int32_t playback_to_i32(float x);
std::uint16_t playback_to_u16(float x);

}  // namespace oru::media_engine::audio
