/*
 * Plays a mono sound once on an output device and blocks the calling thread for about its length.
 * The samples, taken as 48 kHz, are copied into a cursor, and the stream's callback steps through
 * it with linear interpolation, writing the same value to each channel. The caller takes the
 * length and channel count from the cursor before the stream is built; from then on the callback
 * alone uses it.
 */
#include "oru/media_engine/audio/one_shot.hpp"

#include <algorithm>
#include <thread>

#include "oru/base/log.hpp"

namespace oru::media_engine::audio {

OneShotCursor make_one_shot_cursor(std::span<const float> samples, std::uint32_t device_rate, std::uint32_t channels) {
    OneShotCursor c;
    // 7200 zeros at 48 kHz are 150 ms of silence ahead of the sound, so a slow stream start eats
    // into silence first.
    c.buffer.assign(7200, 0.0F);
    c.buffer.insert(c.buffer.end(), samples.begin(), samples.end());
    c.channels = channels == 0 ? 1 : channels;
    // Source samples to advance per device frame: 2.0 at 24000 Hz, 0.5 at 96000 Hz.
    c.ratio = 48000.0F / static_cast<float>(device_rate);
    return c;
}

void one_shot_fill(OneShotCursor& c, std::span<float> out) {
    const std::size_t frames = out.size() / c.channels;
    for (std::size_t f = 0; f < frames; ++f) {
        const float p = static_cast<float>(c.frame) * c.ratio;
        const auto i = static_cast<std::size_t>(p);
        float value = 0.0F;
        // With ratio 0.5, frame 3 reads at 1.5, halfway between samples 1 and 2. The last sample
        // has no successor and is used as it is; past it the value stays zero, so late callbacks
        // write silence.
        if (i < c.buffer.size()) {
            if (i + 1 < c.buffer.size()) {
                value = c.buffer[i] + (p - static_cast<float>(i)) * (c.buffer[i + 1] - c.buffer[i]);
            } else {
                value = c.buffer[i];
            }
        }
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) out[f * c.channels + ch] = value;
        ++c.frame;
    }
}

std::size_t one_shot_frames(const OneShotCursor& c) {
    return static_cast<std::size_t>(static_cast<float>(c.buffer.size()) / c.ratio);
}

[[nodiscard]] std::expected<void, VoiceError> play_effect_once(DeviceHost& host,
                                                               const std::optional<std::string>& device_id,
                                                               std::span<const float> samples) {
    DeviceInfo device;
    if (device_id) {
        auto found = find_audio_device(host, false, *device_id);
        if (!found) return std::unexpected(found.error());
        device = *found;
    } else {
        auto fallback = host.default_device(false);
        if (!fallback) return std::unexpected(VoiceError::no_device("output"));
        device = *fallback;
    }
    auto format = host.default_format(false, device);
    if (!format) return std::unexpected(VoiceError::device(format.error()));
    auto cursor = std::make_shared<OneShotCursor>(make_one_shot_cursor(samples, format->rate, format->channels));
    const std::size_t frames = one_shot_frames(*cursor);
    StreamFormat wanted{static_cast<std::uint16_t>(cursor->channels), format->rate, SampleFormat::F32};
    auto stream = host.build_output(
        device, wanted, [cursor](std::span<float> out, const StreamTiming&) { one_shot_fill(*cursor, out); },
        [](StreamErrorKind, const std::string& text) {
            base::logger("media_engine::audio::sfx")->debug("sound effect stream: {}", text);
        });
    if (!stream) return std::unexpected(VoiceError::device(stream.error()));
    if (auto started = (*stream)->start(); !started) return std::unexpected(VoiceError::device(started.error()));
    const double seconds = static_cast<double>(frames) / format->rate;
    // The extra 120 ms lets audio still queued for the device play out before the stream is
    // destroyed.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds) + std::chrono::milliseconds(120));
    stream->reset();
    return {};
}

}  // namespace oru::media_engine::audio
