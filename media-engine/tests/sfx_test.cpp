/*
 * Holds the sound effects to fixed numbers: note frequencies, sample counts, peaks, and the gap
 * and pitch inside one sound. sfx_sound gives a view, so comparing data pointers shows whether two
 * lookups share one buffer, while sfx_samples gives a copy scaled by a volume.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "oru/media_engine/audio/sfx.hpp"

using namespace oru::media_engine::audio;

namespace {

float peak(std::span<const float> s) {
    float p = 0;
    // An empty span gives 0. A NaN sample is passed over, since max keeps p when the comparison is
    // false.
    for (float v : s) p = std::max(p, std::fabs(v));
    return p;
}

}  // namespace

TEST(Sfx, NoteNames) {
    EXPECT_EQ(sfx_parse_note("A4"), 440.0);
    // The expected values are rounded to three decimals, hence the tolerance of half a thousandth.
    // C#5 lies four semitones above A4: 440 × 2^(4/12) = 554.365.
    EXPECT_NEAR(sfx_parse_note("C#5"), 554.365, 5e-4);
    EXPECT_NEAR(sfx_parse_note("C4"), 261.626, 5e-4);
    EXPECT_NEAR(sfx_parse_note("G#4"), 415.305, 5e-4);
    EXPECT_NEAR(sfx_parse_note("E6"), 1318.510, 5e-4);
    EXPECT_NEAR(sfx_parse_note("B5"), 987.767, 5e-4);
}

TEST(Sfx, KlasikLengths) {
    const std::pair<std::uint8_t, std::size_t> cases[] = {{0, 70080},  {1, 70080},  {2, 54240}, {3, 54240}, {4, 37200},
                                                          {5, 37200},  {6, 43680},  {7, 72000}, {8, 60960}, {9, 58560},
                                                          {10, 48000}, {11, 59520}, {12, 65280}};
    for (auto [sound, length] : cases) EXPECT_EQ(sfx_sound(0, sound).size(), length) << int(sound);
}

TEST(Sfx, FinishedPeaksMatchTheTargetLevel) {
    const std::pair<std::uint8_t, float> cases[] = {{0, 0.33497F}, {8, 0.22387F}, {12, 0.35481F}};
    for (std::uint8_t set = 0; set < 4; ++set)
        for (auto [sound, want] : cases) EXPECT_NEAR(peak(sfx_sound(set, sound)), want, 2e-5) << int(set) << int(sound);
}

TEST(Sfx, AhsapMuteIsTwoWoodTones) {
    EXPECT_EQ(sfx_sound(1, 4).size(), 37200U);
    // The parts add up to 37200 here and to 70080 below, the lengths set 0 has for sounds 4 and 0.
    EXPECT_EQ(sfx_sound(3, 4).size(), 3600U + 16800U + 16800U);   // pluck 0.35 s
    EXPECT_EQ(sfx_sound(2, 0).size(), 10080U + 43200U + 16800U);  // fm bell 43200
}

TEST(Sfx, NudgeIsSharedAndShaped) {
    auto k = sfx_sound(0, 7);
    for (std::uint8_t set = 1; set < 4; ++set) EXPECT_EQ(sfx_sound(set, 7).data(), k.data());
    // The first beep lasts 8640 samples, 0.18 s at 48000 a second, and the second starts at 12000;
    // between them the samples must be exactly zero.
    for (std::size_t i = 8640; i < 12000; ++i) ASSERT_EQ(k[i], 0.0F) << i;
    EXPECT_EQ(k[0], 0.0F);  // the envelope starts at 0
    EXPECT_NE(k[12001], 0.0F);
    // The second beep is at 1174.66 Hz: count its zero crossings over the whole beep.
    int crossings = 0;
    // Starts one sample in, so that k[i - 1] still belongs to the second beep.
    for (std::size_t i = 12001; i < 12000 + 8640; ++i)
        if ((k[i - 1] < 0) != (k[i] < 0)) ++crossings;
    // A cycle crosses zero twice. 1174.66 Hz over 0.18 s is about 211 cycles or 423 crossings, and
    // 15 Hz allows some 5 crossings either way.
    EXPECT_NEAR(crossings / 2.0 / 0.18, 1174.66, 15.0);
}

TEST(Sfx, RenderingIsDeterministic) {
    EXPECT_EQ(sfx_render_effect(1, 5), sfx_render_effect(1, 5));
    EXPECT_EQ(sfx_render_effect(0, 8), sfx_render_effect(0, 8));
}

TEST(Sfx, TailFadeBoundary) {
    // With all samples at 1.0 the result is the fade's gain itself. 384 samples are left alone;
    // with 385 the last 384 are faded, from 1.0 at index 1 down to 0.0 at index 384.
    std::vector<double> exact(384, 1.0);
    tail_fade(exact);
    EXPECT_EQ(exact.back(), 1.0);
    std::vector<double> longer(385, 1.0);
    tail_fade(longer);
    EXPECT_EQ(longer.back(), 0.0);
    EXPECT_EQ(longer[0], 1.0);
    EXPECT_EQ(longer[1], 1.0);
}

TEST(Sfx, GaussianSourceCachesTheSecondValue) {
    GaussianSource a{7};
    GaussianSource b{7};
    const double first = a.next();
    EXPECT_TRUE(a.has_cached);
    const double second = a.next();
    EXPECT_FALSE(a.has_cached);
    EXPECT_EQ(b.next(), first);
    EXPECT_EQ(b.next(), second);
    EXPECT_NE(first, second);
}

TEST(SfxCache, MappingAndScaledCopies) {
    EXPECT_EQ(sound_set_index(SoundSet::Unknown), 0);
    EXPECT_EQ(sound_effect_index(SoundEffect::Deafen), 4);
    EXPECT_EQ(sound_effect_index(SoundEffect::Undeafen), 5);
    EXPECT_EQ(sound_effect_index(SoundEffect::Mention), 12);
    EXPECT_EQ(sfx_sound(0, 3).data(), sfx_sound(0, 3).data());

    auto cached = sfx_sound(3, 6);
    // A volume above 1 acts as 1, and one below 0 as silence.
    EXPECT_EQ(sfx_samples(3, 6, 1.7F), std::vector<float>(cached.begin(), cached.end()));
    auto zero = sfx_samples(3, 6, -0.2F);
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](float v) { return v == 0.0F; }));
    // NaN needs its own check, because a plain clamp would let it through.
    auto nan = sfx_samples(3, 6, std::nanf(""));
    EXPECT_TRUE(std::all_of(nan.begin(), nan.end(), [](float v) { return v == 0.0F; }));
    auto half = sfx_samples(3, 6, 0.5F);
    for (std::size_t i = 0; i < half.size(); i += 997) EXPECT_EQ(half[i], cached[i] * 0.5F);
}
