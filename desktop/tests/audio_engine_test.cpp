// The client's engine interface over the media engine: settings become processing,
// the setters and the meter reach the engine, its events reach the client in order,
// and releasing the adapter stops the engine and its forwarding thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <algorithm>
#include <future>
#include <numbers>
#include <system_error>

#include "fake_runtime.hpp"
#include "log_capture.hpp"
#include "oru/desktop/audio_engine.hpp"
#include "oru/media_engine/audio/devices.hpp"

namespace cc = oru::client_core;
namespace desk = oru::desktop;
namespace ma = oru::media_engine::audio;
namespace m = oru::model;
using namespace std::chrono_literals;

namespace {

struct ToneIo final : ma::VirtualAudioIo {
    long n = 0;
    void fill_input(std::span<float, 480> block) override {
        for (auto& v : block) v = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * n++ / 48000.0));
    }
    void take_output(std::span<const float, 960>) override {}
};

// Input that holds the engine inside the device until the test opens it.
struct HeldIo final : ma::VirtualAudioIo {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool opened = false;
        bool wait_entered() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 10s, [&] { return entered; });
        }
        void open() {
            std::lock_guard lock(mutex);
            opened = true;
            changed.notify_all();
        }
    };
    explicit HeldIo(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
    void fill_input(std::span<float, 480> block) override {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->opened; });
        std::fill(block.begin(), block.end(), 0.0F);
    }
    void take_output(std::span<const float, 960>) override {}
    std::shared_ptr<Gate> gate;
};

// Whether the channel ends (after what is still in it) within a generous bound.
bool channel_ends(oru::base::ChannelReceiver<cc::MediaEvent>& events) {
    boost::asio::io_context io;
    auto ended = boost::asio::co_spawn(
        io,
        [&events]() -> boost::asio::awaitable<bool> {
            while (co_await events.receive()) {}
            co_return true;
        },
        boost::asio::use_future);
    io.run_for(20s);
    return ended.wait_for(0s) == std::future_status::ready && ended.get();
}

}  // namespace

TEST(AudioEngineSettings, SettingsBecomeTheEnginesProcessing) {
    struct Case {
        m::AudioSettings settings;
        ma::GateSetting::Mode mode;
        float threshold;
        std::uint32_t release;
        ma::NoiseSuppressionLevel ns;
    };
    m::AudioSettings manual;
    manual.gate = m::GateManual{-42.5F};
    manual.noise_suppression = m::NoiseSuppressionLevel::off;
    manual.echo_cancellation = false;
    m::AudioSettings ptt;
    ptt.gate = m::GatePushToTalk{250};
    ptt.noise_suppression = m::NoiseSuppressionLevel::strong;
    ptt.high_pass = false;
    const Case cases[] = {
        {m::AudioSettings{}, ma::GateSetting::Mode::Auto, 0.0F, 0, ma::NoiseSuppressionLevel::Standard},
        {manual, ma::GateSetting::Mode::Manual, -42.5F, 0, ma::NoiseSuppressionLevel::Off},
        {ptt, ma::GateSetting::Mode::PushToTalk, 0.0F, 250, ma::NoiseSuppressionLevel::Strong},
    };
    for (const auto& c : cases) {
        const auto p = desk::processing_config_for(c.settings);
        EXPECT_EQ(p.gate.mode, c.mode);
        EXPECT_EQ(p.gate.threshold_db, c.threshold);
        EXPECT_EQ(p.gate.release_ms, c.release);
        EXPECT_EQ(p.noise_suppression, c.ns);
        EXPECT_EQ(p.echo_cancellation, c.settings.echo_cancellation);
        EXPECT_EQ(p.high_pass, c.settings.high_pass);
        EXPECT_EQ(p.auto_gain, c.settings.auto_gain);
    }
}

TEST(AudioEngineAdapter, SteersTheEngineAndForwardsItsEventsUntilReleased) {
    auto runtime = oru::test::install_fake_runtime();
    auto [events_tx, events_rx] = ma::MediaEventQueue::make();
    ma::ProcessingConfig plain;
    plain.echo_cancellation = plain.auto_gain = plain.high_pass = false;
    plain.noise_suppression = ma::NoiseSuppressionLevel::Off;
    plain.gate = ma::GateSetting::manual(-60.0F);
    auto engine = ma::spawn_virtual_clock(plain, std::make_unique<ToneIo>(), events_tx);
    ASSERT_TRUE(engine.has_value());
    const ma::EngineRef watch = ma::clone_engine_sender(**engine);
    auto [client_tx, client_rx] = oru::base::make_channel<cc::MediaEvent>();
    auto adapter = desk::adapt_audio_engine(std::move(*engine), std::move(events_rx), std::move(client_tx));
    events_tx = {};

    adapter->set_ptt_pressed(true);
    adapter->set_capture_muted(true);
    adapter->set_output_muted(true);
    EXPECT_TRUE(watch.shared->ptt_pressed.load());
    EXPECT_TRUE(watch.shared->capture_muted.load());
    EXPECT_TRUE(watch.shared->output_muted.load());

    // The tone opens the gate: the engine says so, and the client hears it.
    boost::asio::io_context io;
    auto first = boost::asio::co_spawn(io, client_rx.receive(), boost::asio::use_future);
    io.run_for(5s);
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    auto event = first.get();
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<cc::MediaSpeaking>(*event));
    EXPECT_TRUE(std::get<cc::MediaSpeaking>(*event).speaking);
    const auto levels = adapter->levels();
    EXPECT_GT(levels.input_db, -20.0F);  // a half-scale tone, not the -100 floor
    EXPECT_TRUE(levels.speaking);

    adapter.reset();
    // The engine stops and the forwarding thread ends: it held the client channel's
    // only sender, so after what it forwarded, the channel ends.
    EXPECT_TRUE(channel_ends(client_rx));
}

// Letting go of the engine does not wait for its threads: a device that takes its
// time to let the engine stop holds up neither the runtime nor the window.
TEST(AudioEngineAdapter, ReleasingDoesNotWaitForTheEngineToStop) {
    auto runtime = oru::test::install_fake_runtime();
    auto [events_tx, events_rx] = ma::MediaEventQueue::make();
    auto held = std::make_shared<HeldIo::Gate>();
    auto engine = ma::spawn_virtual_clock(ma::ProcessingConfig{}, std::make_unique<HeldIo>(held), events_tx);
    ASSERT_TRUE(engine.has_value());
    auto [client_tx, client_rx] = oru::base::make_channel<cc::MediaEvent>();
    auto adapter = desk::adapt_audio_engine(std::move(*engine), std::move(events_rx), std::move(client_tx));
    events_tx = {};
    ASSERT_TRUE(held->wait_entered());  // the engine is inside the device now

    auto released = std::async(std::launch::async, [&adapter] { adapter.reset(); });
    const bool returned = released.wait_for(10s) == std::future_status::ready;
    held->open();  // the device answers at last
    released.wait();
    EXPECT_TRUE(returned) << "letting go of the engine waited for the device";
    EXPECT_TRUE(channel_ends(client_rx));
}

// No thread left for the forwarder: the error is logged and the engine runs on
// without it; the client's channel ends at once, since nothing forwards into it.
TEST(AudioEngineAdapter, AForwarderThatCannotStartIsLoggedAndTheEngineRunsOn) {
    auto runtime = oru::test::install_fake_runtime();
    auto [events_tx, events_rx] = ma::MediaEventQueue::make();
    auto engine = ma::spawn_virtual_clock(ma::ProcessingConfig{}, std::make_unique<ToneIo>(), events_tx);
    ASSERT_TRUE(engine.has_value());
    const ma::EngineRef watch = ma::clone_engine_sender(**engine);
    auto [client_tx, client_rx] = oru::base::make_channel<cc::MediaEvent>();
    LogCapture log("client_core::voice", LogCapture::Form::level_and_message);
    const desk::ForwarderStart no_thread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    };
    cc::AudioEnginePtr adapter;
    ASSERT_NO_THROW(
        adapter = desk::adapt_audio_engine(std::move(*engine), std::move(events_rx), std::move(client_tx), no_thread));
    events_tx = {};
    ASSERT_TRUE(adapter);
    EXPECT_NE(log.text().find("error media event thread: thread: "), std::string::npos) << log.text();
    adapter->set_capture_muted(true);
    EXPECT_TRUE(watch.shared->capture_muted.load());
    EXPECT_TRUE(channel_ends(client_rx));
    adapter.reset();
}

// The client no longer listens (its queue closed): the forwarding thread ends at the
// next event it would hand on, while the engine runs on.
TEST(AudioEngineAdapter, TheForwarderEndsAtTheNextEventOnceTheClientsQueueCloses) {
    auto runtime = oru::test::install_fake_runtime();
    auto [events_tx, events_rx] = ma::MediaEventQueue::make();
    auto engine = ma::spawn_virtual_clock(ma::ProcessingConfig{}, std::make_unique<ToneIo>(), events_tx);
    ASSERT_TRUE(engine.has_value());
    const ma::EngineRef watch = ma::clone_engine_sender(**engine);
    auto [client_tx, client_rx] = oru::base::make_channel<cc::MediaEvent>();
    auto ended = std::make_shared<std::promise<void>>();
    auto forwarder_end = ended->get_future();
    const desk::ForwarderStart noting_end = [ended](std::function<void()> work) {
        return std::thread([ended, work = std::move(work)] {
            work();
            ended->set_value();
        });
    };
    auto adapter = desk::adapt_audio_engine(std::move(*engine), std::move(events_rx), std::move(client_tx), noting_end);
    client_rx.close();
    ASSERT_TRUE(events_tx.send(ma::Speaking{true}));
    EXPECT_EQ(forwarder_end.wait_for(10s), std::future_status::ready) << "the forwarder outlived the client's queue";
    // The engine itself was not stopped by it.
    adapter->set_capture_muted(true);
    EXPECT_TRUE(watch.shared->capture_muted.load());
    events_tx = {};
    adapter.reset();
}

namespace {

// The threads of this process whose name is `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

}  // namespace

TEST(SoundEffects, ABurstOfEffectsNeverStartsMoreThreadsThanTheBound) {
    // No sound server answers here, so each effect fails at once; what counts is that
    // twenty of them never make twenty threads.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/oru-test-pulse", 1);
    for (int i = 0; i < 20; ++i)
        desk::play_effect_on_own_thread(0, static_cast<std::uint8_t>(i % 13), 0.5F, std::nullopt);
    EXPECT_LE(threads_named("oru-sfx"), desk::EffectPlayers::limit);
    ::unsetenv("PULSE_SERVER");
}

namespace {

// An output that holds every effect until the test opens it, counting who plays.
struct HeldOutput {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t playing = 0;
    std::size_t most = 0;
    std::size_t finished = 0;
    bool opened = false;
    // The players' threads may outlive the test's wait, so each holds the output.
    static desk::EffectPlayers::Output output(const std::shared_ptr<HeldOutput>& held) {
        return
            [held](const std::vector<float>&, const std::optional<std::string>&) -> std::expected<void, std::string> {
                std::unique_lock lock(held->mutex);
                held->most = std::max(held->most, ++held->playing);
                held->changed.notify_all();
                const bool open = held->changed.wait_for(lock, 10s, [&] { return held->opened; });
                --held->playing;
                ++held->finished;
                held->changed.notify_all();
                if (!open) return std::unexpected("never opened");
                return {};
            };
    }
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }
};

}  // namespace

TEST(SoundEffects, TwoEffectsAskedForTogetherPlayAtTheSameTime) {
    auto held = std::make_shared<HeldOutput>();
    desk::EffectPlayers players(HeldOutput::output(held));
    ASSERT_TRUE(players.play({0.1F}, std::nullopt));
    ASSERT_TRUE(players.play({0.2F}, "speaker"));
    // The first holds its output: the second plays only if it has a thread of its own.
    EXPECT_TRUE(held->wait([&] { return held->playing == 2; })) << "the effects played one after the other";
    held->open();
    EXPECT_TRUE(held->wait([&] { return held->finished == 2; }));
    EXPECT_EQ(held->most, 2u);
}

TEST(SoundEffects, BeyondTheBoundAnEffectIsDroppedUntilOneEnds) {
    auto held = std::make_shared<HeldOutput>();
    desk::EffectPlayers players(HeldOutput::output(held));
    for (std::size_t i = 0; i < desk::EffectPlayers::limit; ++i) EXPECT_TRUE(players.play({0.1F}, std::nullopt)) << i;
    ASSERT_TRUE(held->wait([&] { return held->playing == desk::EffectPlayers::limit; }));
    EXPECT_FALSE(players.play({0.1F}, std::nullopt)) << "one more than the bound was played";
    held->open();
    ASSERT_TRUE(held->wait([&] { return held->finished == desk::EffectPlayers::limit; }));
    // The slot is given back as the player's work ends, just after its output returns.
    bool again = false;
    for (int i = 0; i < 200 && !again; ++i) {
        again = players.play({0.1F}, std::nullopt);
        if (!again) std::this_thread::sleep_for(10ms);  // bounded wait for the slots to come back
    }
    EXPECT_TRUE(again);
    EXPECT_TRUE(held->wait([&] { return held->finished == desk::EffectPlayers::limit + 1; }));
    EXPECT_EQ(held->most, desk::EffectPlayers::limit);
}

TEST(AudioEngineSettings, AForcedPushToTalkGatesUnlessTheUserChoseIt) {
    m::AudioSettings automatic;
    auto forced = desk::processing_config_for(automatic, true);
    EXPECT_TRUE(ma::same_gate_setting(forced.gate, ma::GateSetting::push_to_talk(200)));
    m::AudioSettings own = automatic;
    own.gate = m::GatePushToTalk{500};
    EXPECT_TRUE(ma::same_gate_setting(desk::processing_config_for(own, true).gate, ma::GateSetting::push_to_talk(500)));
    m::AudioSettings manual = automatic;
    manual.gate = m::GateManual{-40};
    EXPECT_TRUE(
        ma::same_gate_setting(desk::processing_config_for(manual, true).gate, ma::GateSetting::push_to_talk(200)));
    EXPECT_TRUE(ma::same_gate_setting(desk::processing_config_for(manual, false).gate, ma::GateSetting::manual(-40)));
}
