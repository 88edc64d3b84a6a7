/*
 * Drives a VoiceGate one 10 ms block at a time and checks the edge each step returns and the state
 * it leaves behind. The cases cover the manual, push-to-talk and automatic settings, then the
 * noise floor that the automatic threshold is measured from. State carries over from block to
 * block, so the order and number of steps in a test are part of what it checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "oru/media_engine/audio/gate.hpp"

using namespace oru::media_engine::audio;

namespace {

// A negative probability means that the block has none, which is a different input from a
// probability of 0: the gate then judges by level alone.
GateEdge step(VoiceGate& g, float level, float prob = -1.0F, bool ptt = false) {
    GateInput in;
    in.level_db = level;
    in.has_probability = prob >= 0.0F;
    in.probability = prob < 0.0F ? 0.0F : prob;
    in.ptt_pressed = ptt;
    return gate_step(g, in);
}

// The number of the block (1-based) after `key up` on which the gate closes.
int ptt_close_block(std::uint32_t release_ms) {
    VoiceGate g(GateSetting::push_to_talk(release_ms));
    EXPECT_EQ(step(g, -100, -1, true), GateEdge::Opened);
    // The bound turns a gate that stays open into a result of -1 instead of an endless loop.
    for (int n = 1; n < 1000; ++n)
        if (step(g, -100, -1, false) == GateEdge::Closed) return n;
    return -1;
}

}  // namespace

TEST(Gate, ManualThresholdEdges) {
    VoiceGate g(GateSetting::manual(-40.0F));
    EXPECT_EQ(step(g, -40.1F), GateEdge::None);
    EXPECT_EQ(step(g, -40.0F), GateEdge::Opened);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(step(g, -43.0F), GateEdge::None);  // keep: ≥ T - 3
    // run is 6 now, so no short burst: 39 more blocks open, closes on the 40th.
    for (int i = 1; i < 40; ++i) ASSERT_EQ(step(g, -43.1F), GateEdge::None) << i;
    EXPECT_EQ(step(g, -43.1F), GateEdge::Closed);
    EXPECT_FALSE(g.open);
}

TEST(Gate, ShortBurstClosesOnTheSecondFailingBlock) {
    VoiceGate g(GateSetting::manual(-40.0F));
    EXPECT_EQ(step(g, -30), GateEdge::Opened);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(step(g, -30), GateEdge::None);  // run 4
    // A run of only 4 open blocks counts as a short burst, so the long hold of 40 blocks is not
    // granted and the second failing block already closes the gate.
    EXPECT_EQ(step(g, -60), GateEdge::None);
    EXPECT_EQ(step(g, -60), GateEdge::Closed);
    EXPECT_FALSE(g.quiet);
}

TEST(Gate, PushToTalkReleaseTimes) {
    struct Case {
        std::uint32_t release_ms;
        int closes_on;
    };
    // The release time is rounded up to whole blocks and is at least one: 15 ms gives 2, while 0
    // and 5 ms both give 1. The largest 32-bit value must give 429496730, which rounding by adding
    // 9 in 32 bits would miss because the sum wraps.
    const Case cases[] = {{200, 20}, {0, 1}, {5, 1}, {10, 1}, {15, 2}, {4294967295U, 429496730}};
    for (const auto& c : cases) {
        if (c.closes_on > 1000) {
            // Stepping through that many blocks would take far too long, so the hold count set by
            // the key press is read directly.
            VoiceGate g(GateSetting::push_to_talk(c.release_ms));
            step(g, -100, -1, true);
            EXPECT_EQ(g.hold, static_cast<std::uint32_t>(c.closes_on));  // no overflow
            continue;
        }
        EXPECT_EQ(ptt_close_block(c.release_ms), c.closes_on) << c.release_ms;
    }
}

TEST(Gate, AutoOpensOnLoudOnsetOrWithProbability) {
    VoiceGate a;
    EXPECT_EQ(step(a, -44, 0.0F), GateEdge::Opened);  // 16 dB above -60 while quiet
    VoiceGate b;
    EXPECT_EQ(step(b, -50, 0.59F), GateEdge::None);
    VoiceGate c;
    EXPECT_EQ(step(c, -50, 0.6F), GateEdge::Opened);
}

TEST(Gate, AutoLevelOnlyThresholdHasALowestValue) {
    VoiceGate g;
    g.floor = -80.0F;
    // The slots are set along with the floor because the floor follows their minimum; left at
    // their old values they could pull it away from -80.
    g.slots.fill(-80.0F);
    // T = max(-68, -65) = -65
    EXPECT_EQ(step(g, -65.5F), GateEdge::None);
    // A step can move the floor, so both are put back before each check to keep T at -65.
    g.floor = -80.0F;
    g.slots.fill(-80.0F);
    EXPECT_EQ(step(g, -65.0F), GateEdge::Opened);
    g.floor = -80.0F;
    g.slots.fill(-80.0F);
    EXPECT_EQ(step(g, -68.0F), GateEdge::None);  // kept open down to T - 3
    EXPECT_EQ(g.hold, 40U);
}

TEST(Gate, DigitalSilenceDoesNotMoveTheFloor) {
    VoiceGate g;
    // A level of -100 is treated as no signal at all. If it counted, muted input would drag the
    // floor down and make the gate too eager afterwards.
    for (int i = 0; i < 20; ++i) step(g, -100.0F, 0.0F);
    EXPECT_EQ(g.floor, -60.0F);
    EXPECT_EQ(g.slot_counter, 0U);
    EXPECT_EQ(g.slots[0], VoiceGate::kEmptySlot);
}

TEST(Gate, FloorTracksUpSlowlyDownFasterAndIsClamped) {
    VoiceGate up;
    step(up, -50.0F, 0.0F);
    // Rising covers 5% of the distance per block: -60 goes to -59.5, then to -59.025. Falling
    // covers 10%, so one block at -95 gives -63.5.
    EXPECT_FLOAT_EQ(up.floor, -60.0F + 10.0F * 0.05F);
    float expected = up.floor;
    step(up, -50.0F, 0.0F);
    expected += (-50.0F - expected) * 0.05F;
    EXPECT_FLOAT_EQ(up.floor, expected);

    VoiceGate loud;
    for (int i = 0; i < 2000; ++i) step(loud, -20.0F, 0.0F);
    EXPECT_EQ(loud.floor, -25.0F);

    VoiceGate down;
    step(down, -95.0F, 0.0F);
    EXPECT_FLOAT_EQ(down.floor, -60.0F - 35.0F * 0.1F);
    for (int i = 0; i < 500; ++i) step(down, -95.0F, 0.0F);
    EXPECT_EQ(down.floor, -90.0F);
}

TEST(Gate, SlotMinimumCountsFor135To149Blocks) {
    // (block that sets the minimum, 1-based; blocks it stays in the slots)
    const std::pair<int, int> cases[] = {{1, 149}, {15, 135}};
    for (auto [at, lasts] : cases) {
        VoiceGate g;
        int counted = 0;
        for (int n = 1; n <= 400; ++n) {
            // Both minima are gone on block 150: set on block 1 the value lasts 149 blocks, set on
            // block 15 it lasts 135. A slot is dropped as a whole, so the lifetime depends on
            // where in its slot the minimum fell.
            step(g, n == at ? -95.0F : -40.0F, 0.0F);
            if (*std::min_element(g.slots.begin(), g.slots.end()) == -95.0F) ++counted;
        }
        EXPECT_EQ(counted, lasts) << at;
    }
}

TEST(Gate, ResetWhileOpenClosesWithoutEdge) {
    VoiceGate g(GateSetting::manual(-40.0F));
    step(g, -30.0F);
    // The learned floor belongs to the room, not to the setting, so a reset must keep it while it
    // clears the open state and the hold.
    g.floor = -70.0F;
    g.reset(GateSetting::automatic());
    EXPECT_FALSE(g.open);
    EXPECT_TRUE(g.quiet);
    EXPECT_EQ(g.hold, 0U);
    EXPECT_EQ(g.floor, -70.0F);
}

TEST(Gate, ProbabilityKeepsAutoGateOpen) {
    VoiceGate g;
    EXPECT_EQ(step(g, -40.0F, 0.9F), GateEdge::Opened);
    // The level stays at -40 throughout, so the probability alone decides here: 0.35 would not be
    // enough to open the gate by itself, but it keeps an open one open.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(step(g, -40.0F, 0.35F), GateEdge::None);
    // Low probability: closing step; peak was 0.9 so it counts down 40 blocks.
    for (int i = 1; i < 40; ++i) ASSERT_EQ(step(g, -40.0F, 0.1F), GateEdge::None);
    EXPECT_EQ(step(g, -40.0F, 0.1F), GateEdge::Closed);
}
