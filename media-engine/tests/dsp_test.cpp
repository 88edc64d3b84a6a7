/*
 * Checks the signal processing of captured audio, from sample conversion and level metering to the
 * high-pass filter, the noise suppressor and the whole chain, mostly on blocks of 480 samples. In
 * the chain tests configure_processing builds, keeps or drops the stages, and
 * process_capture_frame then runs a block through them in place. Their fixture installs a fake
 * runtime, and single tests swap in their own stages through the chain's maker functions, which
 * must be set before the chain is configured. Noise comes from a generator with a fixed seed, so
 * every run sees the same samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <limits>
#include <numbers>

#include "fake_runtime.hpp"
#include "oru/media_engine/audio/pcm.hpp"
#include "oru/media_engine/audio/processing.hpp"

using namespace oru::media_engine::audio;

TEST(Pcm, FloatTo16BitRoundsHalvesAwayAndClamps) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // The scale is 32767 while the clamp reaches down to -32768, so -1.0 gives -32767 and only
    // something lower, like -1.5, gives -32768. NaN has no nearest integer and becomes silence;
    // the infinities clamp like any large value.
    const Case cases[] = {
        {1.0F, 32767},
        {-1.0F, -32767},
        {1.5F, 32767},
        {-1.5F, -32768},
        {0.0F, 0},
        // 0.5 / 32767 lands exactly on a half: away from zero.
        {0.5F / 32767.0F, 1},
        {-0.5F / 32767.0F, -1},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_i16(c.in), c.out) << c.in;
    // The way back divides by 32768, so full scale does not return as 1.0: 1.0 becomes 32767 and
    // then 32767 / 32768.
    EXPECT_EQ(i16_to_float(32767), 0.999969482421875F);
    EXPECT_EQ(i16_to_float(-32768), -1.0F);
}

// On each half-way point of the scaled value and on its neighbours the result is
// lround's (halves away from zero, not to even, never truncated).
TEST(Pcm, FloatTo16BitAgreesWithLroundAroundEveryHalf) {
    int mismatches = 0;
    // The half-way points run from -32768.5 to 32767.5, so both ends of the clamp are crossed as
    // well.
    for (int k = -32769; k <= 32767; ++k) {
        const float at = (static_cast<float>(k) + 0.5F) / 32767.0F;
        // The nearest float on either side of the half, where a wrong rounding rule would first
        // show.
        for (const float x : {std::nextafter(at, -2.0F), at, std::nextafter(at, 2.0F)}) {
            // The expected value comes from the product as a float holds it, not from k, because
            // dividing and multiplying again can miss the exact half.
            const float scaled = x * 32767.0F;
            const long want = std::clamp(std::lround(scaled), -32768L, 32767L);
            // Close to 200000 values are compared; five failures are printed and the rest only
            // counted.
            if (float_to_i16(x) != want && ++mismatches <= 5) ADD_FAILURE() << x << " gives " << float_to_i16(x);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Pcm, LevelIsTenLogMeanSquareWithFloor) {
    std::array<float, 480> block{};
    // Silence has a mean square of 0, whose logarithm is minus infinity; the floor keeps the level
    // finite.
    EXPECT_EQ(level_db(block), -100.0F);
    block.fill(1.0F);
    EXPECT_FLOAT_EQ(level_db(block), 0.0F);
    block.fill(0.1F);
    // A constant 0.1 has mean square 0.01, and 10 * log10(0.01) = -20.
    EXPECT_NEAR(level_db(block), -20.0F, 1e-4);
    block.fill(1e-6F);  // mean 1e-12: at most 1e-10
    EXPECT_EQ(level_db(block), -100.0F);
}

TEST(HighPass, ImpulseResponseMatchesTheCoefficients) {
    HighPassBiquad hp;
    hp.enabled = true;
    hp.load();
    // The last sample meets the first one's tail: half of 0.99262 is 0.49631, and the tail of
    // about -0.01448 brings it to 0.48183. The filter must therefore carry its state from sample
    // to sample.
    std::array<float, 4> x{1.0F, 0.0F, 0.0F, 0.5F};
    hp.run(x);
    EXPECT_EQ(x[0], 0.9926225543022156F);
    EXPECT_EQ(x[1], -0.014700086787343025F);
    EXPECT_EQ(x[2], -0.014590440317988396F);
    EXPECT_EQ(x[3], 0.4818304479122162F);
}

TEST(HighPass, RemovesDcAndKeepsSpeechBandAcrossBlocks) {
    HighPassBiquad hp;
    hp.load();
    std::array<float, 480> block{};
    for (int b = 0; b < 20; ++b) {
        // Filled anew each time, as run overwrites the block with its output.
        block.fill(0.5F);
        hp.run(block);
    }
    // Only the last sample after 20 blocks (0.2 s) is looked at, when the filter's answer to the
    // step has died away.
    EXPECT_LT(std::fabs(block[479]), 1e-3F);

    hp.load();
    double in_energy = 0, out_energy = 0;
    for (int b = 0; b < 20; ++b) {
        for (int i = 0; i < 480; ++i) {
            // The phase counts on over the blocks; starting each at 0 with another frequency would
            // put clicks into the tone.
            block[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * (b * 480 + i) / 48000.0));
        }
        // The first ten blocks are left out while the filter settles. The input's energy has to be
        // summed before run, which replaces the samples.
        if (b >= 10)
            for (float v : block) in_energy += v * v;
        hp.run(block);
        if (b >= 10)
            for (float v : block) out_energy += v * v;
    }
    EXPECT_NEAR(out_energy / in_energy, 1.0, 0.01);
}

namespace {

struct ChainFixture : ::testing::Test {
    void SetUp() override {
        runtime = oru::test::install_fake_runtime();
        std::lock_guard lock(oru::test::module_log().mutex);
        // The log is not part of the fixture, so modules made by an earlier test could still be
        // listed.
        oru::test::module_log().created.clear();
    }
    // Hands out a copy made under the lock, which a test can sort and compare after the lock is
    // gone.
    std::vector<std::vector<bool>> created() {
        std::lock_guard lock(oru::test::module_log().mutex);
        return oru::test::module_log().created;
    }
    std::shared_ptr<oru::test::FakeRuntime> runtime;
    // Declared after the runtime, so it is destroyed first and its stages go while the fixture
    // still holds the runtime.
    ProcessingChain chain;
};

ProcessingConfig config(bool ec, bool agc, bool hp, NoiseSuppressionLevel ns, GateSetting gate = {}) {
    ProcessingConfig c;
    c.echo_cancellation = ec;
    c.auto_gain = agc;
    c.high_pass = hp;
    c.noise_suppression = ns;
    c.gate = gate;
    return c;
}

}  // namespace

TEST_F(ChainFixture, StagesAreBuiltAsSingleStageModules) {
    configure_processing(chain, config(true, true, true, NoiseSuppressionLevel::Strong));
    ASSERT_TRUE(chain.echo && chain.gain_module && chain.noise_module && chain.suppressor);
    EXPECT_FALSE(chain.high_pass.enabled);  // the echo module's own filter does the work
    // Each row holds the flags one module was made with: echo, gain, high-pass, noise. No module
    // runs two of the main stages; the high-pass flag goes along with echo.
    const std::vector<std::vector<bool>> want{
        {true, false, true, false}, {false, true, false, false}, {false, false, false, true}};
    auto got = created();
    // Sorted on both sides, because the order in which the modules are built is not part of the
    // rule.
    std::sort(got.begin(), got.end());
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
}

TEST_F(ChainFixture, ReconfigurationRebuildsOnlyWhatChanged) {
    configure_processing(chain, config(true, false, true, NoiseSuppressionLevel::Light));
    // Addresses are kept to tell a stage left in place, with what it has learned, from one built
    // again.
    auto* echo = chain.echo.get();
    auto* suppressor = chain.suppressor.get();

    // high_pass alone changes nothing while echo cancellation stays on.
    configure_processing(chain, config(true, false, false, NoiseSuppressionLevel::Light));
    EXPECT_EQ(chain.echo.get(), echo);
    EXPECT_FALSE(chain.high_pass.enabled);

    // auto gain alone keeps the suppressor and its history.
    configure_processing(chain, config(true, true, false, NoiseSuppressionLevel::Light));
    EXPECT_EQ(chain.suppressor.get(), suppressor);
    EXPECT_TRUE(chain.gain_module);

    // echo off with high-pass on: the biquad runs, from zero state.
    chain.high_pass.s1 = 5.0;
    configure_processing(chain, config(false, true, true, NoiseSuppressionLevel::Light));
    EXPECT_FALSE(chain.echo);
    EXPECT_TRUE(chain.high_pass.enabled);
    EXPECT_EQ(chain.high_pass.s1, 0.0);

    // light to standard: fresh suppressor, dry buffer cleared; standard to strong adds the module.
    chain.dry.fill(7.0F);
    configure_processing(chain, config(false, true, true, NoiseSuppressionLevel::Standard));
    EXPECT_EQ(chain.dry[0], 0.0F);
    // Standard needs the suppressor alone; the extra module belongs to Strong and goes again with
    // Off.
    EXPECT_FALSE(chain.noise_module);
    configure_processing(chain, config(false, true, true, NoiseSuppressionLevel::Strong));
    EXPECT_TRUE(chain.noise_module);
    configure_processing(chain, config(false, true, true, NoiseSuppressionLevel::Off));
    EXPECT_FALSE(chain.suppressor);
    EXPECT_FALSE(chain.noise_module);
}

TEST_F(ChainFixture, GateResetsOnlyWhenItsSettingChanges) {
    configure_processing(chain, config(false, false, false, NoiseSuppressionLevel::Off, GateSetting::manual(-40)));
    // Set by hand, so that a reset shows without running audio through the gate.
    chain.gate.open = true;
    chain.gate.floor = -70.0F;
    configure_processing(chain, config(false, false, false, NoiseSuppressionLevel::Off, GateSetting::manual(-40)));
    EXPECT_TRUE(chain.gate.open);
    configure_processing(chain, config(false, false, false, NoiseSuppressionLevel::Off, GateSetting::manual(-41)));
    EXPECT_FALSE(chain.gate.open);
    EXPECT_EQ(chain.gate.floor, -70.0F);  // the floor history stays
    chain.gate.open = true;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // This call differs from -41 in any case and closes the gate. Only the next one, NaN after
    // NaN, tests the comparison, which is why the gate is opened again in between.
    configure_processing(chain, config(false, false, false, NoiseSuppressionLevel::Off, GateSetting::manual(nan)));
    chain.gate.open = true;
    configure_processing(chain, config(false, false, false, NoiseSuppressionLevel::Off, GateSetting::manual(nan)));
    EXPECT_FALSE(chain.gate.open);  // a NaN threshold always differs
}

namespace {

// Both makers ignore the flags, so every stage gets the same fake. This one's modules report an
// error; those of the next add 100 to each sample.
std::unique_ptr<oru::webrtc_binding::AudioProcessingModule> failing_modules(bool, bool, bool, bool) {
    return std::make_unique<oru::test::FakeModule>(0, true);
}
std::unique_ptr<oru::webrtc_binding::AudioProcessingModule> offset_modules(bool, bool, bool, bool) {
    return std::make_unique<oru::test::FakeModule>(100, false);
}

}  // namespace

TEST_F(ChainFixture, ModuleRoundTripAppliesResultsAndKeepsBlockOnError) {
    ProcessingChain ok_chain;
    ok_chain.make_module = &offset_modules;
    // Echo alone, so the offset is added once.
    configure_processing(ok_chain, config(true, false, false, NoiseSuppressionLevel::Off));
    std::array<float, 480> block{};
    block.fill(0.5F);
    process_capture_frame(ok_chain, block, 40, false);
    // 0.5 → 16384 (16383.5 rounded away), +100 → 16484 → × 2^-15
    EXPECT_EQ(block[0], 16484.0F / 32768.0F);

    ProcessingChain bad_chain;
    bad_chain.make_module = &failing_modules;
    configure_processing(bad_chain, config(true, true, false, NoiseSuppressionLevel::Off));
    block.fill(0.25F);
    // Echo and gain both fail, and the block still leaves as it came, with its level measured:
    // 0.25 squared is 0.0625, about -12 dB.
    const FrameResult r = process_capture_frame(bad_chain, block, 40, false);
    EXPECT_EQ(block[0], 0.25F);
    EXPECT_NEAR(r.voice_db, 10 * std::log10(0.0625), 1e-4);
}

TEST_F(ChainFixture, LightSuppressionMixesThirtyPercentOfThePreviousInput) {
    // Halves its input, so the suppressed and the dry share of the mix are easy to tell apart.
    struct Halver final : NoiseSuppressor {
        float process(std::span<const float, kBlock> in, std::span<float, kBlock> out) override {
            for (std::size_t i = 0; i < kBlock; ++i) out[i] = in[i] * 0.5F;
            return 0.9F;
        }
    };
    chain.make_suppressor = [] { return std::unique_ptr<NoiseSuppressor>(new Halver()); };
    configure_processing(chain, config(false, false, false, NoiseSuppressionLevel::Light));
    std::array<float, 480> block{};
    block.fill(0.5F);
    process_capture_frame(chain, block, 0, false);
    // First block: dry is zero, so 70 % of the suppressed 0.25.
    EXPECT_FLOAT_EQ(block[0], 0.175F);
    block.fill(0.5F);
    process_capture_frame(chain, block, 0, false);
    // The dry part is now the first block's input of 0.5, taken before suppression: 0.25 * 0.3 +
    // 0.25 = 0.325.
    EXPECT_FLOAT_EQ(block[0], (0.5F - 0.25F) * 0.3F + 0.25F);
}

TEST_F(ChainFixture, WithoutSuppressorTheGateGetsNoProbability) {
    configure_processing(chain, config(false, false, false, NoiseSuppressionLevel::Off));
    std::array<float, 480> block{};
    block.fill(0.01F);  // -40 dB: above the level-only threshold -48 after a quiet start
    // The gate judges by level alone here and opens on the very first block.
    const FrameResult r = process_capture_frame(chain, block, 0, false);
    EXPECT_EQ(r.edge, GateEdge::Opened);
}

TEST(NoiseSuppressor, ReducesSteadyNoiseAndGivesAProbability) {
    auto ns = make_noise_suppressor();
    std::array<float, 480> in{};
    std::array<float, 480> out{};
    std::uint32_t seed = 1;
    double in_e = 0, out_e = 0;
    // Starts outside the accepted range, so a probability that was never given would fail.
    float prob = -1;
    for (int b = 0; b < 300; ++b) {
        for (float& v : in) {
            seed = seed * 1664525U + 1013904223U;
            // The upper 24 bits fit a float exactly; divided by 2^24 and shifted they give -0.5 to
            // 0.5, hence samples between -1000 and 1000. The suppressor is fed on the scale of
            // 16-bit samples, not of 1.0.
            v = (static_cast<float>(seed >> 8) / 16777216.0F - 0.5F) * 2000.0F;
        }
        prob = ns->process(in, out);
        // The first 200 blocks, two seconds, give the suppressor time to learn the noise and are
        // not measured.
        if (b >= 200) {
            for (float v : in) in_e += v * v;
            for (float v : out) out_e += v * v;
        }
    }
    // A quarter of the energy is a reduction of about 6 dB.
    EXPECT_LT(out_e, in_e * 0.25);
    EXPECT_GE(prob, 0.0F);
    EXPECT_LE(prob, 1.0F);
}

namespace {

// What the code under `f` writes to standard error.
template <class F>
std::string stderr_of(F&& f) {
    // Sends out what was buffered earlier, so that it does not count as written by f.
    std::fflush(stderr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    // Keeps the real standard error to put back afterwards. Nothing reads the pipe until f has
    // returned, so f must write no more than the pipe can hold.
    const int saved = ::dup(2);
    ::dup2(pipe_fds[1], 2);
    f();
    // Must come before descriptor 2 is put back, else buffered text would miss the pipe.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(pipe_fds[1]);
    std::string out;
    char buf[256];
    // Reading ends only when no write end is open, which is why descriptor 2 was put back and the
    // pipe's own end closed first.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    return out;
}

}  // namespace

TEST(NoiseSuppressor, IsMadeSilentlyAndStillTellsSpeechFromNoise) {
    std::unique_ptr<NoiseSuppressor> ns;
    EXPECT_EQ(stderr_of([&] { ns = make_noise_suppressor(); }), "") << "a line on the terminal for every suppressor";
    std::array<float, 480> in{}, out{};
    std::uint32_t seed = 7;
    float noise_prob = 0, tone_prob = 0;
    std::size_t n = 0;
    for (int b = 0; b < 200; ++b) {
        for (float& v : in) {
            seed = seed * 1664525U + 1013904223U;
            // 100 blocks of quiet noise within 50 either way, then 100 of a loud 300 Hz tone in
            // place of a voice.
            v = b < 100
                    ? (static_cast<float>(seed >> 8) / 16777216.0F - 0.5F) * 100.0F
                    : 8000.0F *
                          static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 * static_cast<double>(n) / 48000.0));
            // Counts through the noise as well and never restarts, so the tone runs on without a
            // break between blocks.
            ++n;
        }
        (b < 100 ? noise_prob : tone_prob) = ns->process(in, out);
    }
    // Each variable is overwritten per block, so these are the values of the last noise block and
    // the last tone block, after the suppressor has settled.
    EXPECT_LT(noise_prob, 0.5F);
    EXPECT_GT(tone_prob, 0.5F);
}
