/*
 * Decides block by block whether the microphone is open, and reports Opened or Closed only when
 * that changes. gate_step picks the rule for the mode: automatic against a tracked noise floor,
 * manual against a fixed threshold, or push to talk. The state carries over in VoiceGate, so
 * blocks must be stepped in order and once each.
 */
#include "oru/media_engine/audio/gate.hpp"

#include <algorithm>

namespace oru::media_engine::audio {

namespace {

constexpr std::uint32_t kHoldBlocks = 40;
constexpr float kKeepMargin = 3.0F;
constexpr std::uint32_t kPeriod = 15;
constexpr float kOpenMargin = 6.0F;
constexpr float kLoudMargin = 15.0F;
constexpr float kLevelOnlyMargin = 12.0F;
constexpr float kLowestThreshold = -65.0F;

GateEdge closing_step(VoiceGate& g) {
    const std::uint32_t h = g.hold;
    // A short burst of at most four passing blocks, without a probability of 0.5 or more, closes
    // on the second failing block instead of after the full hold. Manual mode keeps peak at 0, so
    // there the length alone decides.
    if (g.run <= 4 && g.peak < 0.5F) {
        g.hold = h >= 2 ? 1 : 0;
        if (h < 2) {
            g.open = false;
            // The loudness route in step_auto stays shut until the level has dropped near the
            // floor again.
            g.quiet = false;
            return GateEdge::Closed;
        }
        return GateEdge::None;
    }
    // Starting from 40, the gate closes on the 40th failing block in a row.
    g.hold = h > 0 ? h - 1 : 0;
    if (h <= 1) {
        g.open = false;
        return GateEdge::Closed;
    }
    return GateEdge::None;
}

void track_floor(VoiceGate& g, float level) {
    // Each slot keeps the minimum of 15 blocks; ten slots make a sliding minimum over at most 150
    // blocks.
    g.slots[g.slot_index] = std::min(g.slots[g.slot_index], level);
    if (++g.slot_counter == kPeriod) {
        g.slot_counter = 0;
        g.slot_index = (g.slot_index + 1) % 10;
        g.slots[g.slot_index] = VoiceGate::kEmptySlot;
    }
    const float m = *std::min_element(g.slots.begin(), g.slots.end());
    const float f = g.floor;
    // Falls faster than it rises: from -50, a minimum of -60 gives -51, and one of -40 gives
    // -49.5.
    float next = f > m ? f + (m - f) * 0.1F : f + (m - f) * 0.05F;
    g.floor = std::clamp(next, -90.0F, -25.0F);
}

GateEdge step_auto(VoiceGate& g, const GateInput& in) {
    const float level = in.level_db;
    const float floor = g.floor;
    if (level < floor + kOpenMargin) g.quiet = true;
    bool open_test = false;
    bool keep_test = false;
    if (in.has_probability) {
        const bool a = level >= floor + kOpenMargin && in.probability >= 0.6F;
        // With a floor of -60, a likely voice opens at -54; without that likelihood it takes -45
        // and an earlier quiet block.
        open_test = a || (g.quiet && level >= floor + kLoudMargin);
        keep_test = in.probability >= 0.3F && level >= floor + kKeepMargin;
    } else {
        // A floor of -60 gives -48; a floor of -90 would give -78 and is raised to -65.
        const float t = std::max(floor + kLevelOnlyMargin, kLowestThreshold);
        open_test = g.quiet && level >= t;
        keep_test = level >= t - kKeepMargin;
    }
    // Levels at or below -100 are left out, so digital silence does not pull the floor down.
    if (level > -100.0F) track_floor(g, level);

    if (!g.open) {
        if (!open_test) return GateEdge::None;
        g.open = true;
        g.hold = kHoldBlocks;
        g.run = 1;
        g.peak = in.has_probability ? in.probability : 0.0F;
        return GateEdge::Opened;
    }
    if (in.has_probability) g.peak = std::max(g.peak, in.probability);
    if (keep_test) {
        ++g.run;
        g.hold = kHoldBlocks;
        return GateEdge::None;
    }
    return closing_step(g);
}

GateEdge step_manual(VoiceGate& g, const GateInput& in) {
    const float t = g.setting.threshold_db;
    if (!g.open) {
        if (!(in.level_db >= t)) return GateEdge::None;
        g.open = true;
        g.hold = kHoldBlocks;
        g.run = 1;
        g.peak = 0.0F;
        return GateEdge::Opened;
    }
    if (in.level_db >= t - kKeepMargin) {
        ++g.run;
        g.hold = kHoldBlocks;
        return GateEdge::None;
    }
    return closing_step(g);
}

GateEdge step_ptt(VoiceGate& g, const GateInput& in) {
    if (in.ptt_pressed) {
        // Release time in 10 ms blocks, rounded up: 25 ms gives 3. Widening to 64 bits keeps the
        // addition from wrapping.
        g.hold = static_cast<std::uint32_t>((std::uint64_t{g.setting.release_ms} + 9) / 10);
        if (!g.open) {
            g.open = true;
            return GateEdge::Opened;
        }
        return GateEdge::None;
    }
    if (!g.open) return GateEdge::None;
    const std::uint32_t h = g.hold;
    g.hold = h > 0 ? h - 1 : 0;
    // A hold of 0 or 1 closes on the first block after release.
    if (h <= 1) {
        g.open = false;
        return GateEdge::Closed;
    }
    return GateEdge::None;
}

}  // namespace

bool same_gate_setting(const GateSetting& a, const GateSetting& b) {
    if (a.mode != b.mode) return false;
    // Only the field that the mode uses counts, so a changed threshold does not matter in push to
    // talk.
    switch (a.mode) {
        case GateSetting::Mode::Auto: return true;
        case GateSetting::Mode::Manual: return a.threshold_db == b.threshold_db;
        case GateSetting::Mode::PushToTalk: return a.release_ms == b.release_ms;
    }
    return false;
}

void VoiceGate::reset(const GateSetting& s) {
    setting = s;
    open = false;
    quiet = true;
    hold = 0;
}

GateEdge gate_step(VoiceGate& gate, const GateInput& input) {
    switch (gate.setting.mode) {
        case GateSetting::Mode::Auto: return step_auto(gate, input);
        case GateSetting::Mode::Manual: return step_manual(gate, input);
        case GateSetting::Mode::PushToTalk: return step_ptt(gate, input);
    }
    return GateEdge::None;
}

}  // namespace oru::media_engine::audio
