/*
 * Renders each sound effect on first use and keeps it for the life of the process. sfx_sound
 * returns a view of the cached block and sfx_samples a scaled copy, while the index functions turn
 * the enums into table indexes.
 */
#include <algorithm>
#include <array>
#include <mutex>

#include "oru/media_engine/audio/sfx.hpp"

namespace oru::media_engine::audio {

namespace {

struct Slot {
    std::once_flag once;
    const float* samples = nullptr;
    std::size_t count = 0;
};

// Lives for the whole process; published blocks are never changed or freed.
std::array<std::array<Slot, 13>, 4>& cache() {
    static auto* table = new std::array<std::array<Slot, 13>, 4>();
    return *table;
}

}  // namespace

std::uint8_t sound_set_index(SoundSet set) {
    switch (set) {
        case SoundSet::Klasik: return 0;
        case SoundSet::Ahsap: return 1;
        case SoundSet::Kristal: return 2;
        case SoundSet::Sade: return 3;
        case SoundSet::Unknown: return 0;
    }
    return 0;
}

std::uint8_t sound_effect_index(SoundEffect effect) {
    switch (effect) {
        case SoundEffect::Deafen: return 4;
        case SoundEffect::Undeafen: return 5;
        default: return static_cast<std::uint8_t>(effect);
    }
}

std::span<const float> sfx_sound(std::uint8_t set, std::uint8_t sound) {
    // Sound 7 is shared by the sets, so it takes one slot under set 0. The clamps keep the indexes
    // inside the table: set 9 becomes 3, sound 20 becomes 12.
    if (sound == 7) set = 0;
    set = std::min<std::uint8_t>(set, 3);
    sound = std::min<std::uint8_t>(sound, 12);
    Slot& slot = cache()[set][sound];
    // Callers that arrive during the first rendering wait for it. An empty result leaves a null
    // pointer and a zero count, and is not rendered again.
    std::call_once(slot.once, [&] {
        std::vector<float> rendered = sfx_render_effect(set, sound);
        if (rendered.empty()) return;
        auto* block = new float[rendered.size()];
        std::copy(rendered.begin(), rendered.end(), block);
        slot.samples = block;
        slot.count = rendered.size();
    });
    return {slot.samples, slot.count};
}

std::vector<float> sfx_samples(std::uint8_t set, std::uint8_t sound, float volume) {
    // NaN fails the comparison and becomes 0.
    float v = volume >= 0.0F ? volume : 0.0F;
    v = std::min(v, 1.0F);
    auto block = sfx_sound(set, sound);
    std::vector<float> out(block.begin(), block.end());
    for (float& s : out) s *= v;
    return out;
}

}  // namespace oru::media_engine::audio
