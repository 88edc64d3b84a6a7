#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oru/media_engine/audio/devices.hpp"

namespace oru::media_engine::audio {

// The data callback's state of a one-shot effect stream.
struct OneShotCursor {
    std::vector<float> buffer;  // 150 ms of silence, then the sound, at 48000 Hz
    std::uint32_t channels = 1;
    std::size_t frame = 0;
    float ratio = 1.0F;  // 48000 / device rate
};

OneShotCursor make_one_shot_cursor(std::span<const float> samples, std::uint32_t device_rate, std::uint32_t channels);
// Fills interleaved output frames by linear interpolation, the same value on every channel.
void one_shot_fill(OneShotCursor& cursor, std::span<float> out);
// Frames the stream plays: the integer part of buffer length / ratio, in 32-bit floats.
std::size_t one_shot_frames(const OneShotCursor& cursor);

// Plays the samples once on the chosen output device (no fall-back to the default)
// or the default one; blocks for the sound's length plus 120 ms.
[[nodiscard]] std::expected<void, VoiceError> play_effect_once(DeviceHost& host,
                                                               const std::optional<std::string>& device_id,
                                                               std::span<const float> samples);

}  // namespace oru::media_engine::audio
