#pragma once

#include <array>
#include <cstdint>

namespace oru::media_engine::audio {

struct GateSetting {
    enum class Mode : std::uint8_t { Auto = 0, Manual = 1, PushToTalk = 2 };
    Mode mode = Mode::Auto;
    float threshold_db = 0.0F;     // Manual
    std::uint32_t release_ms = 0;  // PushToTalk

    static GateSetting automatic() { return {}; }
    static GateSetting manual(float threshold_db) { return {Mode::Manual, threshold_db, 0}; }
    static GateSetting push_to_talk(std::uint32_t release_ms) { return {Mode::PushToTalk, 0.0F, release_ms}; }
};

// Same mode and, for manual, equal thresholds as floats (a NaN always differs); for
// push-to-talk, equal release times.
bool same_gate_setting(const GateSetting& a, const GateSetting& b);

enum class GateEdge : std::uint8_t { None = 0, Opened = 1, Closed = 2 };

struct GateInput {
    bool has_probability = false;
    float probability = 0.0F;
    float level_db = -100.0F;
    bool ptt_pressed = false;
};

struct VoiceGate {
    static constexpr float kEmptySlot = 3.4028235e38F;

    GateSetting setting;
    std::array<float, 10> slots{kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot,
                                kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot};
    std::uint32_t slot_index = 0;
    float floor = -60.0F;
    std::uint32_t slot_counter = 0;
    std::uint32_t hold = 0;
    std::uint32_t run = 0;
    float peak = 0.0F;
    bool open = false;
    bool quiet = true;

    explicit VoiceGate(GateSetting s = {}) : setting(s) {}

    // New setting, closed, quiet, hold 0; the floor history stays. No edge.
    void reset(const GateSetting& s);
};

GateEdge gate_step(VoiceGate& gate, const GateInput& input);

}  // namespace oru::media_engine::audio
