/*
 * Checks the output mixer, which adds remote audio, sound effects and the monitor signal, limits
 * the sum and passes a mono copy to the far-end ring. Most tests mix single frames against a
 * scripted device and compare exact samples; others run whole device callbacks, with and without
 * resampling. Effects travel through a queue in the shared state and sound only after
 * start_queued_effects has given them a voice. The last tests cover the conversion to device
 * sample formats and the ring buffer that carries samples between threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fake_runtime.hpp"
#include "oru/media_engine/audio/mixer.hpp"

using namespace oru::media_engine::audio;

namespace {

// Each test plays the engine's part as well: it holds the opposite ends of the mixer's rings,
// reading the far end and writing the monitor.
struct MixerFixture : ::testing::Test {
    void SetUp() override {
        auto [cs, cr] = CommandQueue::make();
        commands = std::move(cr);
        device = std::make_shared<oru::test::FakeAudioDevice>();
        context.commands = cs;
        context.shared = std::make_shared<EngineShared>();
        context.wake = std::make_shared<WakeSignal>();
        context.playout = std::make_shared<oru::webrtc_binding::PlayoutGuard>(device);
        mixer = make_output_mixer(context, 2);
        EngineCommand cmd;
        // Making the mixer has already posted the command with the rings, so one receive that does
        // not wait must find it. The rings are moved out because the command lives only until
        // SetUp returns.
        ASSERT_TRUE(commands.try_receive(cmd));
        auto* rings = std::get_if<SetPlaybackRings>(&cmd);
        ASSERT_NE(rings, nullptr);
        far_end = std::move(rings->far_end);
        monitor = std::move(rings->monitor);
    }
    void remote_block(std::int16_t left, std::int16_t right) {
        std::vector<std::int16_t> b(960);
        for (std::size_t i = 0; i < 480; ++i) {
            b[2 * i] = left;
            b[2 * i + 1] = right;
        }
        // The fake device takes the same lock when it is pulled, so a block is never added while
        // another is being removed.
        std::lock_guard lock(device->mutex);
        device->blocks.push_back(b);
    }
    CommandQueue::Receiver commands;
    std::shared_ptr<oru::test::FakeAudioDevice> device;
    DeviceContext context;
    std::unique_ptr<OutputMixer> mixer;
    RingReader<float> far_end;
    RingWriter<float> monitor;
};

// This is 2^-14, the scale for remote samples at volume 1: 16384 becomes 1.0 and 32767 almost 2.0,
// so loud remote audio goes well past the limiter's threshold.
constexpr float kUnity = 6.103515625e-05F;

}  // namespace

TEST_F(MixerFixture, PlayoutGuardSwitchesExternalPlayout) {
    EXPECT_TRUE(device->external.load());
    // The switch back is expected only after both the mixer and the context have let go of the
    // guard, since either may keep it alive.
    mixer.reset();
    context.playout.reset();
    EXPECT_FALSE(device->external.load());
}

TEST_F(MixerFixture, PullsOnFirstFrameThenEvery480) {
    remote_block(16384, -8192);
    auto [l, r] = mix_output_sample(*mixer, kUnity);
    EXPECT_EQ(device->pulls.load(), 1);
    EXPECT_EQ(l, 1.0F * Limiter::kThreshold);  // 16384 × 2^-14 = 1.0, limited to 0.891
    for (int i = 1; i < 480; ++i) mix_output_sample(*mixer, kUnity);
    EXPECT_EQ(device->pulls.load(), 1);
    // Frame 481 needs a new block. None is queued, so the device fills in silence, but the pull is
    // still counted.
    mix_output_sample(*mixer, kUnity);
    EXPECT_EQ(device->pulls.load(), 2);
    (void)r;
}

TEST_F(MixerFixture, LimiterAttacksInstantlyAndReleasesSlowly) {
    remote_block(32767, 16384);  // 32767 × 2^-14 ≈ 2.0 at volume 1
    auto [l, r] = mix_output_sample(*mixer, kUnity);
    const float peak = 32767.0F * kUnity;
    // The louder channel sets one gain for both, which keeps the stereo balance. Here the gain is
    // about 0.891 / 2.0 = 0.446, so the right channel goes from 1.0 to about 0.446 although it
    // needed less reduction.
    EXPECT_FLOAT_EQ(mixer->limiter.gain, Limiter::kThreshold / peak);
    EXPECT_FLOAT_EQ(l, Limiter::kThreshold);
    EXPECT_FLOAT_EQ(r, 16384.0F * kUnity * Limiter::kThreshold / peak);
    // Far end gets the mean after limiting.
    float fe = 0;
    ASSERT_TRUE(far_end.pop(fe));
    EXPECT_FLOAT_EQ(fe, (l + r) * 0.5F);
    // Next frames are silent (remote scale 0): gain creeps back by the release step.
    const float g0 = mixer->limiter.gain;
    mix_output_sample(*mixer, 0.0F);
    EXPECT_FLOAT_EQ(mixer->limiter.gain, g0 + (1.0F - g0) * Limiter::kRelease);
}

TEST_F(MixerFixture, EffectsPlayExactlyTheirLengthEvenWhenMuted) {
    static const float effect[3] = {0.1F, 0.2F, 0.3F};
    EngineRef ref{context.commands, context.shared};
    queue_effect_samples(*context.shared, effect, 0.5F);
    context.shared->output_muted.store(true);
    // With the mute ignored, this block would add 1.0 to each frame and the sums below would not
    // hold.
    remote_block(16384, 16384);
    // This takes the effect from the queue into a voice; mixing a frame does not look at the queue
    // itself.
    start_queued_effects(*mixer);
    const float scale = remote_scale(*context.shared);
    EXPECT_EQ(scale, 0.0F);
    std::vector<float> out;
    for (int i = 0; i < 5; ++i) out.push_back(mix_output_sample(*mixer, scale).first);
    EXPECT_FLOAT_EQ(out[0], 0.05F);
    EXPECT_FLOAT_EQ(out[1], 0.1F);
    EXPECT_FLOAT_EQ(out[2], 0.15F);
    EXPECT_EQ(out[3], 0.0F);
    EXPECT_EQ(out[4], 0.0F);
}

TEST_F(MixerFixture, FifthEffectReplacesTheEarliestAndSeventeenthIsDropped) {
    static const float a[100] = {};
    // The samples are all zero; the lengths 10 to 13 serve as labels that show which effect sits
    // in which voice.
    for (int i = 0; i < 4; ++i) queue_effect_samples(*context.shared, std::span<const float>(a, 10 + i), 1.0F);
    start_queued_effects(*mixer);
    queue_effect_samples(*context.shared, std::span<const float>(a, 50), 1.0F);
    start_queued_effects(*mixer);
    EXPECT_EQ(mixer->voices[0].length, 50U);  // voice 0 held the earliest
    EXPECT_EQ(mixer->voices[1].length, 11U);

    // One voice free: the new effect goes there.
    mixer->voices[2].samples = nullptr;
    // A voice with null samples is free, and a free voice is preferred over replacing one that is
    // still playing.
    queue_effect_samples(*context.shared, std::span<const float>(a, 60), 1.0F);
    start_queued_effects(*mixer);
    EXPECT_EQ(mixer->voices[2].length, 60U);

    // The queue is empty here and nothing is started in between, so the 17 effects meet only the
    // queue's own limit of 16. The one that does not fit is lost without an error.
    for (int i = 0; i < 17; ++i) queue_effect_samples(*context.shared, std::span<const float>(a, 70 + i), 1.0F);
    int taken = 0;
    QueuedEffect e;
    while (mixer->effects.pop(e)) ++taken;
    EXPECT_EQ(taken, 16);
}

TEST_F(MixerFixture, EffectGainIsClampedAndNanRefused) {
    static const float one[1] = {1.0F};
    // NaN needs its own answer because every comparison with it is false, so a plain clamp could
    // let it through and spoil the whole mix.
    const std::pair<float, float> cases[] = {{1.5F, 1.0F},
                                             {-0.2F, 0.0F},
                                             {std::numeric_limits<float>::quiet_NaN(), 0.0F},
                                             {std::numeric_limits<float>::infinity(), 1.0F},
                                             {0.25F, 0.25F}};
    for (auto [in, gain] : cases) {
        queue_effect_samples(*context.shared, one, in);
        QueuedEffect e;
        // Popping after each push leaves the queue empty, so the gain read belongs to this case.
        ASSERT_TRUE(mixer->effects.pop(e));
        EXPECT_EQ(e.gain, gain) << in;
    }
}

TEST_F(MixerFixture, NewMixerTakesOverTheEffectQueue) {
    static const float one[1] = {1.0F};
    // Making a mixer puts a new effect queue into the shared state. The older mixer keeps its
    // reader, but later effects no longer arrive there, so no effect plays twice while both exist.
    auto second = make_output_mixer(context, 2);
    queue_effect_samples(*context.shared, one, 1.0F);
    QueuedEffect e;
    EXPECT_FALSE(mixer->effects.pop(e));
    EXPECT_TRUE(second->effects.pop(e));
}

TEST_F(MixerFixture, MonitorIsMixedWhenPresent) {
    // One sample covers one frame and goes to both channels. When the ring is empty the monitor
    // adds 0 instead of repeating its last value or waiting.
    monitor.push(0.25F);
    EXPECT_FLOAT_EQ(mix_output_sample(*mixer, kUnity).first, 0.25F);
    EXPECT_FLOAT_EQ(mix_output_sample(*mixer, kUnity).first, 0.0F);
}

TEST_F(MixerFixture, PlaybackBodyLaysOutChannels) {
    static const float effect[2] = {0.4F, 0.2F};
    PlaybackState state;
    // The playback state takes ownership, so the fixture's own mixer pointer is null from here on.
    state.mixer = std::move(mixer);
    queue_effect_samples(*context.shared, effect, 1.0F);
    std::vector<float> mono(2);
    playback_body_f32(state, mono, 1);
    EXPECT_FLOAT_EQ(mono[0], 0.4F);  // (l + r) / 2 of equal channels
    EXPECT_EQ(context.shared->playback_callbacks.load(), 1U);
    queue_effect_samples(*context.shared, effect, 1.0F);
    // 13 / 6 gives two whole frames and leaves index 12 over. Filling with 9 shows the difference
    // between channels that were set to 0 and a sample that was not written.
    std::vector<float> six(13, 9.0F);  // two frames and one trailing sample
    playback_body_f32(state, six, 6);
    EXPECT_FLOAT_EQ(six[0], 0.4F);
    EXPECT_FLOAT_EQ(six[1], 0.4F);
    for (int ch = 2; ch < 6; ++ch) EXPECT_EQ(six[ch], 0.0F);
    EXPECT_FLOAT_EQ(six[6], 0.2F);
    EXPECT_EQ(six[12], 9.0F);  // left untouched
}

// A callback mixes its frames a stretch at a time; what it gives must be what the
// frames mixed one by one give: the pulls that fall inside a callback, an effect that
// ends within one, a monitor that runs dry partway and a remote loud enough for the
// limiter to act and release.
TEST(MixerStretches, CallbacksGiveTheSamplesOfFrameByFrameMixing) {
    // Two rigs built alike must yield identical input: the tone depends only on a phase that
    // starts at 0, and the effects and monitor samples follow fixed formulas.
    struct Rig {
        Rig() {
            auto [cs, cr] = CommandQueue::make();
            device->tone_amplitude.store(30000);
            context.commands = cs;
            context.shared = std::make_shared<EngineShared>();
            context.wake = std::make_shared<WakeSignal>();
            context.playout = std::make_shared<oru::webrtc_binding::PlayoutGuard>(device);
            state.mixer = make_output_mixer(context, 2);
            EngineCommand cmd;
            cr.try_receive(cmd);
            auto& rings = std::get<SetPlaybackRings>(cmd);
            far_end = std::move(rings.far_end);
            monitor = std::move(rings.monitor);
            // Static, so the samples outlive every voice that may still point at them. The second
            // rig writes the same values again, which changes nothing.
            static std::vector<float> short_sound(300, 0.3F), long_sound(1234);
            for (std::size_t i = 0; i < long_sound.size(); ++i) long_sound[i] = 0.001F * static_cast<float>(i % 97);
            queue_effect_samples(*context.shared, short_sound, 0.5F);
            queue_effect_samples(*context.shared, long_sound, 0.8F);
            for (int i = 0; i < 700; ++i) monitor.push(0.01F * static_cast<float>(i % 13));
        }
        std::vector<float> far() {
            std::vector<float> out(kFarEndCapacity);
            // The buffer is cut to what was actually read, so the later comparison covers the
            // number of samples as well as their values.
            out.resize(far_end.read(out));
            return out;
        }
        std::shared_ptr<oru::test::FakeAudioDevice> device = std::make_shared<oru::test::FakeAudioDevice>();
        DeviceContext context;
        PlaybackState state;
        RingReader<float> far_end;
        RingWriter<float> monitor;
    };
    Rig stretches, frames;
    std::vector<float> by_callback, by_frame;
    // The sizes place the events inside callbacks. The 300-frame effect ends within the first 333
    // frames; the second callback, up to frame 1333, has pulls at 480 and 960, the end of the
    // 1234-frame effect and the end of the monitor samples.
    for (std::size_t size : {333U, 1000U, 7U, 480U, 1500U}) {
        std::vector<float> buffer(2 * size);
        playback_body_f32(stretches.state, buffer, 2);
        by_callback.insert(by_callback.end(), buffer.begin(), buffer.end());
        // Called once per callback and not per frame, to match the point at which the callback
        // itself starts effects.
        start_queued_effects(*frames.state.mixer);
        for (std::size_t f = 0; f < size; ++f) {
            auto [l, r] = mix_output_sample(*frames.state.mixer, kUnity);
            by_frame.push_back(l);
            by_frame.push_back(r);
        }
    }
    ASSERT_EQ(by_callback.size(), by_frame.size());
    // The comparison is exact, without tolerance: mixing in stretches has to do its float
    // arithmetic in the same order as mixing single frames, or rounding alone would fail this.
    for (std::size_t i = 0; i < by_callback.size(); ++i) ASSERT_EQ(by_callback[i], by_frame[i]) << "sample " << i;
    // Shows that the limiter was at work; if its gain had stayed at 1, the equality above would
    // say nothing about it.
    EXPECT_LT(stretches.state.mixer->limiter.gain, 1.0F);
    EXPECT_EQ(stretches.device->pulls.load(), frames.device->pulls.load());
    EXPECT_EQ(stretches.far(), frames.far());
    // The sounds were in the mix: frame 0 carries the monitor's first sample and both
    // effects over a silent start of the tone.
    EXPECT_FLOAT_EQ(by_callback[0], 0.3F * 0.5F);
}

TEST_F(MixerFixture, ResampledPlaybackRunsWholeBlocksAt44100) {
    PlaybackState state;
    state.mixer = std::move(mixer);
    state.resampler = std::move(*PlaybackResampler::create(44100));
    // 4410 frames are 100 ms at 44100 Hz, which takes 4800 mixed frames or ten pulls per callback.
    std::vector<float> buffer(2 * 4410);
    for (int i = 0; i < 10; ++i) playback_body_f32(state, buffer, 2);
    // 44100 frames out need about 48000 frames mixed: 100 blocks, give or take the
    // resampler's latency.
    const int pulls = device->pulls.load();
    EXPECT_GE(pulls, 100);
    EXPECT_LE(pulls, 110);
}

TEST(PlaybackFormats, DeviceSampleConversions) {
    // The scale is 32768, as -1.0 reaching -32768 shows, so 1.0 would land one past the largest
    // value and has to saturate. 0.99999 gives 32767.67 and is cut to 32767.
    EXPECT_EQ(playback_to_i16(1.0F), 32767);
    EXPECT_EQ(playback_to_i16(-1.0F), -32768);
    EXPECT_EQ(playback_to_i16(1.5F), 32767);
    EXPECT_EQ(playback_to_i16(0.99999F), 32767);
    EXPECT_EQ(playback_to_i16(-0.00002F), 0);  // cut toward zero
    EXPECT_EQ(playback_to_u16(1.0F), 65535);
    EXPECT_EQ(playback_to_u16(-1.0F), 0);
    EXPECT_EQ(playback_to_i32(1.0F), 2147483647);
    EXPECT_EQ(playback_to_i32(-1.0F), -2147483647 - 1);
    // Converting NaN to an integer is undefined in C++, so it needs a defined result, which is
    // silence.
    EXPECT_EQ(playback_to_i32(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_STREQ(sample_format_name(SampleFormat::U8), "U8");
    EXPECT_FALSE(sample_format_supported(SampleFormat::I24));
    EXPECT_TRUE(sample_format_supported(SampleFormat::F64));
}

TEST(Ring, WritesWhatFitsAndReadsInOrder) {
    auto [w, r] = make_ring<float>(500);
    std::vector<float> in(600);
    for (int i = 0; i < 600; ++i) in[i] = static_cast<float>(i);
    // A full ring takes what fits and reports the count; the caller has to offer the remaining 100
    // again, as the second write does.
    EXPECT_EQ(w.write(in), 500U);
    std::vector<float> out(300);
    EXPECT_EQ(r.read(out), 300U);
    EXPECT_EQ(out[299], 299.0F);
    EXPECT_EQ(w.write(std::span<const float>(in).subspan(500)), 100U);
    // Wrap-around keeps order across the seam.
    std::vector<float> rest(400);
    // Asking for 400 returns the 300 that are there: 200 left from the first write, then the 100
    // of the second.
    EXPECT_EQ(r.read(rest), 300U);
    EXPECT_EQ(rest[199], 499.0F);
    EXPECT_EQ(rest[200], 500.0F);
    EXPECT_EQ(rest[299], 599.0F);
}

TEST(Ring, CaptureOverflowIsCounted) {
    auto [w, r] = make_ring<float>(500);
    CaptureWriter writer{std::move(w), std::make_shared<EngineShared>(), std::make_shared<WakeSignal>()};
    std::vector<float> in(600, 1.0F);
    push_capture_samples(writer, in);
    // 600 samples into 500 places: the excess is dropped and counted, and the capture side does
    // not wait for the reader.
    EXPECT_EQ(writer.shared->capture_overflow.load(), 100U);
    EXPECT_EQ(r.available(), 500U);
}
