/*
 * Builds the sound for the output device: remote audio, microphone monitor and sound effects are
 * summed, limited and written in the device's channel count and rate. playback_body_f32 first
 * starts queued effects, then pulls frames from mix_output_frames, through a resampler if one is
 * set. The mixed result also goes to the far-end ring as mono, which the engine uses for echo
 * cancelling. OutputMixer holds the state between callbacks, so one mixer must not be run by two
 * threads at once.
 */
#include "oru/media_engine/audio/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <soxr.h>

#include "oru/media_engine/audio/sfx.hpp"

namespace oru::media_engine::audio {

namespace {

float clamp_unit(float v) {
    // The negated test also turns NaN into 0.
    if (!(v >= 0.0F)) return 0.0F;
    return std::min(v, 1.0F);
}

}  // namespace

// Makes three rings and splits their ends: the mixer writes the far end and reads monitor and
// effects, while the engine gets the opposite ends of the first two by command and the effect
// writer goes into the shared state. A new mixer thus takes over from an earlier one.
std::unique_ptr<OutputMixer> make_output_mixer(const DeviceContext& context, std::uint32_t channels) {
    auto [far_writer, far_reader] = make_ring<float>(kFarEndCapacity);
    auto [monitor_writer, monitor_reader] = make_ring<float>(kMonitorCapacity);
    auto [effect_writer, effect_reader] = make_ring<QueuedEffect>(kEffectCapacity);
    {
        // queue_effect_samples uses the same mutex, so it cannot push into a writer while it is
        // being replaced.
        std::lock_guard lock(context.shared->effect_mutex);
        context.shared->effect_queue = std::move(effect_writer);
    }
    context.commands.send(SetPlaybackRings{std::move(far_reader), std::move(monitor_writer)});
    auto mixer = std::make_unique<OutputMixer>();
    mixer->playout = context.playout;
    mixer->shared = context.shared;
    mixer->far_end = std::move(far_writer);
    mixer->monitor = std::move(monitor_reader);
    mixer->effects = std::move(effect_reader);
    mixer->channels = channels;
    return mixer;
}

// Queues a pointer, not a copy, so the samples must stay alive until the effect has finished
// playing. Without an output there is no queue and the effect is dropped.
void queue_effect_samples(EngineShared& shared, std::span<const float> samples, float volume) {
    QueuedEffect effect{samples.data(), samples.size(), clamp_unit(volume)};
    std::lock_guard lock(shared.effect_mutex);
    if (shared.effect_queue) shared.effect_queue->push(effect);
}

void queue_sound_effect(const EngineRef& engine, std::uint8_t set, std::uint8_t sound, float volume) {
    auto samples = sfx_sound(set, sound);
    queue_effect_samples(*engine.shared, samples, volume);
}

void start_queued_effects(OutputMixer& mixer) {
    QueuedEffect entry;
    while (mixer.effects.pop(entry)) {
        // Serials grow with each start, so the smallest one marks the voice that began first.
        ++mixer.serial_counter;
        EffectVoice* target = nullptr;
        for (auto& voice : mixer.voices) {
            if (voice.samples == nullptr) {
                target = &voice;
                break;
            }
        }
        if (target == nullptr) {
            // With all voices busy, the one started first is cut off and its slot reused.
            target = &*std::min_element(mixer.voices.begin(), mixer.voices.end(),
                                        [](const EffectVoice& a, const EffectVoice& b) { return a.serial < b.serial; });
        }
        *target = EffectVoice{entry.samples, entry.length, entry.gain, 0, mixer.serial_counter};
        // An empty effect leaves the slot free, since null samples mark an unused voice.
        if (entry.length == 0) target->samples = nullptr;
    }
}

// Applies to remote audio only, so effects and monitor are still heard when output is muted. The
// factor is 1/16384: at volume 0.5 a sample of 16384 becomes 0.5, and at volume 1 it becomes 1.0.
float remote_scale(const EngineShared& shared) {
    if (shared.output_muted.load()) return 0.0F;
    return shared.output_volume.load() * 6.103515625e-05F;
}

// Fills out with interleaved stereo at 48000 Hz. Remote audio is pulled in blocks of 480 frames,
// and block_position remembers how much of the block is used, so callers may ask for any number of
// frames.
void mix_output_frames(OutputMixer& m, float scale, std::span<float> out) {
    const std::size_t frames = out.size() / 2;
    // Per stretch up to the next pull: the local sounds (monitor and effects), then the
    // frames one by one for the limiter, then what was played to the far end at once.
    std::array<float, 480> local;
    std::array<float, 480> effects;
    std::array<float, 480> far;
    for (std::size_t done = 0; done < frames;) {
        if (m.block_position == 480) {
            if (m.playout) {
                m.playout->pull(m.remote.data(), m.remote.size(), 48000, 2);
            } else {
                // Without a playout source the remote part is silence, while local sounds go on.
                m.remote.fill(0);
            }
            m.block_position = 0;
        }
        // Stops at the end of the request or of the remote block. With 400 frames used, a request
        // for 512 runs as 80 and then 432.
        const std::size_t n = std::min(frames - done, 480 - m.block_position);
        const std::size_t heard = m.monitor.read(std::span<float>(local.data(), n));
        // A monitor ring that runs short is filled up with silence; local would otherwise hold
        // stale or unset values.
        std::fill(local.begin() + static_cast<std::ptrdiff_t>(heard), local.begin() + static_cast<std::ptrdiff_t>(n),
                  0.0F);
        std::fill_n(effects.begin(), n, 0.0F);
        for (auto& voice : m.voices) {
            if (voice.samples == nullptr) continue;
            // The last stretch of an effect may be shorter than n; the rest of effects stays 0.
            const std::size_t k = std::min(n, voice.length - voice.position);
            const float* from = voice.samples + voice.position;
            for (std::size_t i = 0; i < k; ++i) effects[i] += from[i] * voice.gain;
            voice.position += k;
            if (voice.position >= voice.length) voice.samples = nullptr;
        }
        const std::int16_t* remote = m.remote.data() + 2 * m.block_position;
        float* to = out.data() + 2 * done;
        for (std::size_t i = 0; i < n; ++i) {
            const float sound = local[i] + effects[i];
            float left = static_cast<float>(remote[2 * i]) * scale + sound;
            float right = static_cast<float>(remote[2 * i + 1]) * scale + sound;

            // One gain for both channels, set by the louder one, keeps the stereo balance.
            const float peak = std::max(std::fabs(left), std::fabs(right));
            const float target = peak > Limiter::kThreshold ? Limiter::kThreshold / peak : 1.0F;
            // The gain drops at once, so this very frame is held to the threshold, and recovers
            // gradually. A peak of twice the threshold gives a gain of 0.5.
            if (target < m.limiter.gain) {
                m.limiter.gain = target;
            } else {
                m.limiter.gain += (target - m.limiter.gain) * Limiter::kRelease;
            }
            if (m.limiter.gain < 1.0F) {
                left *= m.limiter.gain;
                right *= m.limiter.gain;
            }
            to[2 * i] = left;
            to[2 * i + 1] = right;
            // Taken after the limiter, so the echo canceller compares with what is really played.
            far[i] = (left + right) * 0.5F;
        }
        m.far_end.write(std::span<const float>(far.data(), n));
        m.block_position += n;
        done += n;
    }
}

// Mixes a single frame; the mixer moves on by one frame just as in a longer request.
std::pair<float, float> mix_output_sample(OutputMixer& m, float scale) {
    std::array<float, 2> frame{};
    mix_output_frames(m, scale, frame);
    return {frame[0], frame[1]};
}

const char* sample_format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::U16: return "U16";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::I8: return "I8";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::DsdU8: return "DsdU8";
        case SampleFormat::DsdU16: return "DsdU16";
        case SampleFormat::DsdU32: return "DsdU32";
    }
    return "?";
}

// Names exist for more formats than are accepted here; the others must be turned down before
// playback.
bool sample_format_supported(SampleFormat f) {
    return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U16 || f == SampleFormat::F32 ||
           f == SampleFormat::F64;
}

std::int16_t playback_to_i16(float x) {
    const float v = x * 32768.0F;
    if (!(v == v)) return 0;
    // Clamped before the cast, since 1.0 scales to 32768, one above the largest value.
    return static_cast<std::int16_t>(std::clamp(v, -32768.0F, 32767.0F));
}

std::int32_t playback_to_i32(float x) {
    // Double is needed because float cannot hold 2147483647 exactly.
    const double v = static_cast<double>(x) * 2147483648.0;
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int before the minus sign is
    // applied.
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}

std::uint16_t playback_to_u16(float x) {
    // Flipping the top bit moves the midpoint: -32768 becomes 0, 0 becomes 32768 and 32767 becomes
    // 65535.
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(playback_to_i16(x)) ^ 0x8000U);
}

std::expected<std::unique_ptr<PlaybackResampler>, std::string> PlaybackResampler::create(std::uint32_t device_rate) {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t handle = soxr_create(48000.0, device_rate, 2, &error, &io, &quality, nullptr);
    if (error != nullptr) return std::unexpected(std::string(error));
    std::unique_ptr<PlaybackResampler> r(new PlaybackResampler());
    r->soxr_ = handle;
    // Frames that 480 input frames can become, plus 64 spare: at 44100 Hz 441 + 64 = 505, stored
    // as 1010 floats.
    const std::size_t largest = static_cast<std::size_t>(std::ceil(480.0 * device_rate / 48000.0)) + 64;
    r->out_.assign(2 * largest, 0.0F);
    return r;
}

PlaybackResampler::~PlaybackResampler() {
    if (soxr_ != nullptr) soxr_delete(static_cast<soxr_t>(soxr_));
}

std::expected<void, std::string> PlaybackResampler::run(std::span<const float> block, std::vector<float>& fifo) {
    std::size_t used = 0;
    std::size_t produced = 0;
    // soxr counts frames per channel, so the interleaved stereo sizes are halved going in and the
    // result is doubled below.
    soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), block.data(), block.size() / 2, &used, out_.data(),
                                      out_.size() / 2, &produced);
    if (error != nullptr) return std::unexpected(std::string(error));
    fifo.insert(fifo.end(), out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(2 * produced));
    return {};
}

// Fills one device buffer. Stereo without a resampler is mixed straight into it; other layouts go
// through mixed and are spread over the channels.
void playback_body_f32(PlaybackState& state, std::span<float> buffer, std::uint32_t channels) {
    OutputMixer& mixer = *state.mixer;
    mixer.shared->playback_callbacks.fetch_add(1, std::memory_order_relaxed);
    const float scale = remote_scale(*mixer.shared);
    start_queued_effects(mixer);
    // A channel count of 0 is handled as mono, which avoids dividing by zero.
    const std::uint32_t c = channels == 0 ? 1 : channels;
    const std::size_t frames = buffer.size() / c;
    if (!state.resampler && c == 2) {
        mix_output_frames(mixer, scale, buffer.first(2 * frames));
        return;
    }
    std::array<float, 960> mixed;
    for (std::size_t f = 0; f < frames;) {
        std::size_t n = 0;
        if (!state.resampler) {
            n = std::min<std::size_t>(frames - f, 480);
            mix_output_frames(mixer, scale, std::span<float>(mixed.data(), 2 * n));
        } else {
            bool ok = true;
            // Mixes and converts further input until one stereo frame is ready; what is left in
            // fifo serves later frames and the next callback.
            while (state.fifo.size() - state.fifo_read < 2) {
                if (state.fifo_read > 0) {
                    state.fifo.erase(state.fifo.begin(),
                                     state.fifo.begin() + static_cast<std::ptrdiff_t>(state.fifo_read));
                    state.fifo_read = 0;
                }
                mix_output_frames(mixer, scale, state.input);
                if (!state.resampler->run(state.input, state.fifo)) {
                    ok = false;
                    break;
                }
            }
            n = 1;
            // If the resampler fails, this frame is silent and the next frame tries again.
            mixed[0] = mixed[1] = 0.0F;
            if (ok) {
                mixed[0] = state.fifo[state.fifo_read];
                mixed[1] = state.fifo[state.fifo_read + 1];
                state.fifo_read += 2;
            }
        }
        for (std::size_t i = 0; i < n; ++i, ++f) {
            const float left = mixed[2 * i];
            const float right = mixed[2 * i + 1];
            float* frame = buffer.data() + f * c;
            if (c == 1) {
                frame[0] = (left + right) * 0.5F;
            } else {
                frame[0] = left;
                frame[1] = right;
                // Channels beyond the first two are silenced, so no old buffer contents are heard.
                for (std::uint32_t ch = 2; ch < c; ++ch) frame[ch] = 0.0F;
            }
        }
    }
}

}  // namespace oru::media_engine::audio
