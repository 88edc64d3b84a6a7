#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace oru::media_engine::audio {

enum class SoundSet : std::uint8_t { Klasik = 0, Ahsap = 1, Kristal = 2, Sade = 3, Unknown = 4 };
enum class SoundEffect : std::uint8_t {
    Join,
    Leave,
    UserJoin,
    UserLeave,
    Mute,
    Unmute,
    Message,
    Nudge,
    ShareStart,
    ShareStop,
    ShareViewerJoin,
    Notification,
    Mention,
    Deafen,
    Undeafen,
};

// The cache's sound set: `unknown` plays as `klasik`.
std::uint8_t sound_set_index(SoundSet set);
// Sound index 0..12; deafen and undeafen sound like mute and unmute.
std::uint8_t sound_effect_index(SoundEffect effect);

// The synthesizer: the whole sound of (set 0..3, sound 0..12), mono 48000 Hz.
std::vector<float> sfx_render_effect(std::uint8_t set, std::uint8_t sound);
double sfx_parse_note(std::string_view name);

// Pieces of the synthesizer that callers and tests reach directly.
struct GaussianSource {
    std::uint64_t state;
    bool has_cached = false;
    double cached = 0.0;
    double next();
};
void tail_fade(std::vector<double>& tone);
std::vector<float> alarm();

// The process-wide cache: a view valid for the rest of the process, rendered on
// first use. The nudge always comes from the `klasik` row.
std::span<const float> sfx_sound(std::uint8_t set, std::uint8_t sound);
// A copy scaled by the volume clamped to 0..1 (NaN gives 0).
std::vector<float> sfx_samples(std::uint8_t set, std::uint8_t sound, float volume);

}  // namespace oru::media_engine::audio
