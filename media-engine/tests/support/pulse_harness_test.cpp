// The end-to-end audio harness itself: the tone reader on made-up samples, and a
// private server through which a tone is found where it was played and nowhere else.

#include "pulse_harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace oru::test {
namespace {

std::vector<std::int16_t> sine(double frequency, double amplitude, std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * frequency * i / 48000)));
    return out;
}

TEST(PulseHarnessTone, ReadsTheToneAndItsLevel) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<std::int16_t> hiss(4800);
    for (auto& s : hiss) s = static_cast<std::int16_t>(std::clamp(noise(rng), -32767.0, 32767.0));
    struct Case {
        const char* name;
        std::vector<std::int16_t> samples;
        bool found;
        double level;  // expected dBFS when found
    } cases[] = {
        {"half scale", sine(440, 0.5, 4800), true, -6.0},
        {"quarter scale", sine(440, 0.25, 4800), true, -12.0},
        {"another frequency", sine(1000, 0.5, 4800), false, 0},
        {"silence", std::vector<std::int16_t>(4800), false, 0},
        {"noise", hiss, false, 0},
    };
    for (const auto& c : cases) {
        auto r = read_tone(c.samples, 440);
        EXPECT_EQ(r.found, c.found) << c.name;
        if (c.found) {
            EXPECT_NEAR(r.level_dbfs, c.level, 0.5) << c.name;
        }
    }
    // In bursts, the loudest block finds the tone even where the whole stretch is mostly silence.
    auto bursts = std::vector<std::int16_t>(48000);
    auto burst = sine(440, 0.5, 9600);
    std::copy(burst.begin(), burst.end(), bursts.begin() + 30000);
    EXPECT_TRUE(strongest_tone(bursts, 440).found);
    EXPECT_FALSE(strongest_tone(std::vector<std::int16_t>(48000), 440).found);
}

TEST(PulseHarnessServer, FindsAToneWhereItPlaysAndNotElsewhere) {
    auto h = PulseHarness::start();
    ASSERT_TRUE(h) << h.error();
    auto& harness = **h;
    EXPECT_TRUE(harness.server().starts_with("unix:"));

    // Nothing plays: the speaker is silent.
    auto quiet = harness.record(std::chrono::milliseconds(600));
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(strongest_tone(*quiet, 440).found);

    // The tone played into the microphone reaches the default source, at its level,
    // and not the speaker.
    ASSERT_TRUE(harness.start_tone(440, 0.5));
    auto at_mic =
        harness.wait_for_tone(440, std::chrono::seconds(20), std::chrono::milliseconds(600), "@DEFAULT_SOURCE@");
    ASSERT_TRUE(at_mic) << at_mic.error();
    EXPECT_TRUE(at_mic->found);
    EXPECT_NEAR(at_mic->level_dbfs, -6.0, 1.5);
    auto at_speaker = harness.record(std::chrono::milliseconds(800));
    ASSERT_TRUE(at_speaker) << at_speaker.error();
    EXPECT_FALSE(strongest_tone(*at_speaker, 440).found);
    harness.stop_tone();

    // What a program plays on the default output is found in the speaker's monitor;
    // half the amplitude reads about 6 dB lower.
    ASSERT_TRUE(
        harness.start_tone(440, 0.5, std::chrono::milliseconds(400), std::chrono::milliseconds(200), "@DEFAULT_SINK@"));
    auto loud = harness.wait_for_tone(440, std::chrono::seconds(20));
    ASSERT_TRUE(loud) << loud.error();
    ASSERT_TRUE(loud->found);
    ASSERT_TRUE(harness.start_tone(440, 0.25, std::chrono::milliseconds(400), std::chrono::milliseconds(200),
                                   "@DEFAULT_SINK@"));
    // Skip what the earlier tone left in the buffers.
    ASSERT_TRUE(harness.record(std::chrono::milliseconds(300)));
    auto soft = harness.wait_for_tone(440, std::chrono::seconds(20));
    ASSERT_TRUE(soft) << soft.error();
    ASSERT_TRUE(soft->found);
    EXPECT_NEAR(loud->level_dbfs - soft->level_dbfs, 6.0, 1.5);
    harness.stop_tone();
}

// A recording asked to end once what it holds settles the question ends there, with
// what came so far; one whose question never settles runs its whole length.
TEST(PulseHarnessServer, ARecordingEndsOnceWhatItHoldsIsEnough) {
    auto h = PulseHarness::start();
    ASSERT_TRUE(h) << h.error();
    auto& harness = **h;
    std::vector<std::size_t> asked;
    auto never = harness.record_until(std::chrono::milliseconds(1000), [&](std::span<const std::int16_t> so_far) {
        asked.push_back(so_far.size());
        return false;
    });
    ASSERT_TRUE(never) << never.error();
    EXPECT_EQ(never->size(), harness_rate);
    // Asked with each fifth of a second, and not once the whole length is in.
    EXPECT_EQ(asked, (std::vector<std::size_t>{9600, 19200, 28800, 38400}));

    ASSERT_TRUE(
        harness.start_tone(440, 0.5, std::chrono::milliseconds(400), std::chrono::milliseconds(200), "@DEFAULT_SINK@"));
    const auto started = std::chrono::steady_clock::now();
    auto heard = harness.record_until(std::chrono::seconds(20), [](std::span<const std::int16_t> so_far) {
        return strongest_tone(std::vector<std::int16_t>(so_far.begin(), so_far.end()), 440).found;
    });
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_TRUE(strongest_tone(*heard, 440).found);
    EXPECT_LT(heard->size(), 20u * harness_rate);
    EXPECT_EQ(heard->size() % 9600, 0u);
    EXPECT_LT(took, std::chrono::seconds(15));
    harness.stop_tone();
}

// A tone that cannot play (into a sink the server does not have) is an error when it is
// started, in the player's own words: a test that went on would wait for a tone that
// never comes and blame what it listens to. The harness plays the next tone as before.
TEST(PulseHarnessServer, AToneThatCannotPlayIsAnErrorAtItsStart) {
    using std::chrono::milliseconds;
    auto h = PulseHarness::start();
    ASSERT_TRUE(h) << h.error();
    auto refused = (*h)->start_tone(440, 0.5, milliseconds(400), milliseconds(200), "nosuchsink");
    ASSERT_FALSE(refused) << "a tone into a sink that does not exist was reported as playing";
    EXPECT_NE(refused.error().find("nosuchsink"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("ended: "), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("(nothing said)"), std::string::npos) << refused.error();

    ASSERT_TRUE((*h)->start_tone(440, 0.5, milliseconds(400), milliseconds(200), "speaker"));
    auto heard = (*h)->wait_for_tone(440, std::chrono::seconds(20));
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_TRUE(heard->found);
}

TEST(PulseHarnessServer, TwoHarnessesAreApart) {
    auto a = PulseHarness::start();
    auto b = PulseHarness::start();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE((*a)->server(), (*b)->server());
    ASSERT_TRUE((*a)->start_tone(440, 0.5, std::chrono::milliseconds(400), std::chrono::milliseconds(200), "speaker"));
    auto in_a = (*a)->wait_for_tone(440, std::chrono::seconds(20));
    ASSERT_TRUE(in_a) << in_a.error();
    EXPECT_TRUE(in_a->found);
    auto in_b = (*b)->record(std::chrono::milliseconds(800));
    ASSERT_TRUE(in_b) << in_b.error();
    EXPECT_FALSE(strongest_tone(*in_b, 440).found);
}

}  // namespace
}  // namespace oru::test
