/*
 * Turns the client's audio settings into a running voice engine and plays single sound effects
 * beside it. The starter reads the settings, spawns a virtual or sound server engine and wraps it
 * in an adapter, through which the client makes its later calls. Engine events go the other way: a
 * forwarding thread takes them from the engine's queue, converts them and sends them to the
 * client. That thread ends after the engine drops its senders, so teardown lets go of the engine
 * first and joins second. Effects played outside the engine run on background threads that share
 * one counter of taken slots.
 */
#include "oru/desktop/audio_engine.hpp"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "oru/base/background_threads.hpp"
#include "oru/base/log.hpp"
#include "oru/base/thread_name.hpp"
#include "oru/media_engine/audio/devices.hpp"
#include "oru/media_engine/audio/mixer.hpp"
#include "oru/media_engine/audio/one_shot.hpp"
#include "oru/media_engine/audio/sfx.hpp"
#include "oru/media_engine/audio/pulse.hpp"

namespace oru::desktop {

namespace ma = oru::media_engine::audio;
namespace cc = oru::client_core;
namespace m = oru::model;

// Builds the whole configuration anew from the settings, both at the engine's start and at each
// later change. The forced push-to-talk is not stored in the settings, so a caller must pass it
// every time or the gate falls back to the stored one.
ma::ProcessingConfig processing_config_for(const m::AudioSettings& s, bool force_push_to_talk) {
    ma::ProcessingConfig c;
    c.echo_cancellation = s.echo_cancellation;
    c.auto_gain = s.auto_gain;
    c.high_pass = s.high_pass;
    switch (s.noise_suppression) {
        case m::NoiseSuppressionLevel::off: c.noise_suppression = ma::NoiseSuppressionLevel::Off; break;
        case m::NoiseSuppressionLevel::light: c.noise_suppression = ma::NoiseSuppressionLevel::Light; break;
        case m::NoiseSuppressionLevel::standard: c.noise_suppression = ma::NoiseSuppressionLevel::Standard; break;
        case m::NoiseSuppressionLevel::strong: c.noise_suppression = ma::NoiseSuppressionLevel::Strong; break;
    }
    // The order decides the gate. A stored push-to-talk comes first, so that its own release time
    // survives the forcing: with release_ms 350 and forcing on, the gate gets 350, while a manual
    // or automatic gate under forcing gets push-to-talk with 200 and its threshold is ignored.
    if (const auto* ptt = std::get_if<m::GatePushToTalk>(&s.gate))
        c.gate = ma::GateSetting::push_to_talk(ptt->release_ms);
    else if (force_push_to_talk)
        c.gate = ma::GateSetting::push_to_talk(200);
    else if (const auto* manual = std::get_if<m::GateManual>(&s.gate))
        c.gate = ma::GateSetting::manual(manual->threshold_db);
    else
        c.gate = ma::GateSetting::automatic();
    return c;
}

namespace {

// Passes each engine event, in order, to the client's channel; ends when the engine
// has dropped its senders or the client no longer listens.
void media_event_forward_loop(ma::MediaEventQueue::Receiver events, cc::MediaEventSender client_events) {
    base::name_this_thread("oru-media-events");
    for (;;) {
        ma::MediaEvent event;
        // Any status other than a value ends the thread; the destructor's join relies on this.
        if (events.receive(event) != ma::MediaEventQueue::Status::Value) return;
        cc::MediaEvent forwarded;
        // The last branch takes whatever is left for a recovered device, and std::get throws on
        // any other alternative: a new kind of event needs its own branch before it.
        if (const auto* s = std::get_if<ma::Speaking>(&event))
            forwarded = cc::MediaSpeaking{s->speaking};
        else if (const auto* e = std::get_if<ma::DeviceErrorEvent>(&event))
            forwarded = cc::MediaDeviceError{e->input, e->message};
        else
            forwarded = cc::MediaDeviceRecovered{std::get<ma::DeviceRecovered>(event).input};
        if (!client_events.send(std::move(forwarded))) return;
    }
}

// Owns one engine and the thread that forwards its events. Each control call goes straight to the
// engine, which is there from construction until the destructor moves it out.
class EngineAdapter final : public cc::AudioEngineControl {
public:
    // Without a forwarding thread the engine still runs (its events are then lost):
    // voice without speaking or device events beats no voice.
    EngineAdapter(std::unique_ptr<ma::AudioEngine> engine, ma::MediaEventQueue::Receiver events,
                  cc::MediaEventSender client_events, const ForwarderStart& start)
        : engine_(std::move(engine)) {
        struct Ends {
            ma::MediaEventQueue::Receiver events;
            cc::MediaEventSender client_events;
        };
        // std::function accepts only copyable callables, so the two channel ends sit behind a
        // shared pointer. The work moves them out when it runs, and so can run only once.
        auto ends = std::make_shared<Ends>(Ends{std::move(events), std::move(client_events)});
        std::function<void()> work = [ends = std::move(ends)] {
            media_event_forward_loop(std::move(ends->events), std::move(ends->client_events));
        };
        // After a failed start `forward_` stays without a thread, which the joinable check at the
        // stop allows for. Only std::system_error is caught: a `start` that throws something else
        // makes the construction fail.
        try {
            forward_ = start ? start(std::move(work)) : std::thread(std::move(work));
        } catch (const std::system_error& e) {
            base::logger("client_core::voice")->error("media event thread: {}", e.what());
        }
    }
    // Stopping the engine joins its threads (and the forwarding thread after them),
    // which waits on the devices: that happens on an owned thread of its own, never on
    // the thread that let go of the engine (the runtime's, or the window's).
    ~EngineAdapter() override {
        // Shared, so that the parts are still at hand here when the background thread cannot be
        // started. The stop then runs on this thread, which waits for it; dropping the parts
        // without it would destroy a joinable std::thread and terminate the program.
        auto parts = std::make_shared<Parts>(Parts{std::move(engine_), std::move(forward_)});
        if (!base::start_background_thread("oru-audio-stop", [parts](std::stop_token) { parts->stop(); }))
            parts->stop();
    }
    void set_ptt_pressed(bool pressed) override { ma::engine_set_ptt_pressed(*engine_, pressed); }
    void set_capture_muted(bool muted) override { ma::engine_set_capture_muted(*engine_, muted); }
    void set_output_muted(bool muted) override { ma::engine_set_output_muted(*engine_, muted); }
    m::AudioLevels levels() const override {
        const auto l = ma::engine_levels(*engine_);
        return {l.input_db, l.voice_db, l.speaking};
    }
    void stop_capture_feed() override { ma::send_engine_capture_target(*engine_, nullptr); }
    void queue_sound_effect(std::uint8_t set, std::uint8_t sound, float volume) override {
        ma::queue_sound_effect(ma::clone_engine_sender(*engine_), set, sound, volume);
    }
    void set_processing(const m::AudioSettings& settings, bool force_push_to_talk) override {
        ma::engine_set_processing(*engine_, processing_config_for(settings, force_push_to_talk));
    }
    void set_gains(float input_gain, float output_volume) override {
        ma::engine_set_input_gain(*engine_, input_gain);
        ma::engine_set_output_volume(*engine_, output_volume);
    }
    void set_mic_test(bool on) override { ma::engine_set_mic_test(*engine_, on); }
    [[nodiscard]] std::expected<void, std::string> reopen_input(std::optional<std::string> device) override {
        auto done = ma::reopen_input_device(*engine_, std::move(device));
        if (!done) return std::unexpected(done.error().text());
        return {};
    }
    [[nodiscard]] std::expected<void, std::string> reopen_output(std::optional<std::string> device) override {
        auto done = ma::reopen_output_device(*engine_, std::move(device));
        if (!done) return std::unexpected(done.error().text());
        return {};
    }
    // The pointer is borrowed: it is valid no longer than this adapter.
    ma::AudioEngine* native_engine() override { return engine_.get(); }

private:
    struct Parts {
        std::unique_ptr<ma::AudioEngine> engine;
        std::thread forward;
        // The engine must go first: the forwarding loop waits for events until the senders are
        // gone, so joining before the reset could wait forever.
        void stop() {
            engine.reset();  // its threads end and drop their event senders
            if (forward.joinable()) forward.join();
        }
    };

    std::unique_ptr<ma::AudioEngine> engine_;
    std::thread forward_;
};

// Virtual I/O without a source of its own: silence in, output discarded.
struct SilentIo final : ma::VirtualAudioIo {
    void fill_input(std::span<float, 480> block) override { std::fill(block.begin(), block.end(), 0.0F); }
    void take_output(std::span<const float, 960>) override {}
};

}  // namespace

cc::AudioEnginePtr adapt_audio_engine(std::unique_ptr<ma::AudioEngine> engine, ma::MediaEventQueue::Receiver events,
                                      cc::MediaEventSender client_events, const ForwarderStart& start) {
    return std::make_shared<EngineAdapter>(std::move(engine), std::move(events), std::move(client_events), start);
}

cc::AudioEngineStarter media_engine_starter() {
    return [](const cc::ClientPtr& client, cc::MediaEventSender client_events,
              bool force_push_to_talk) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
        // Read once, so that the processing, the devices and the gains of one start all come from
        // the same settings.
        const auto settings = client->audio_settings();
        auto processing = processing_config_for(settings, force_push_to_talk);
        auto [events_tx, events_rx] = ma::MediaEventQueue::make();
        // Begins as an error because a default-made expected would count as a success holding a
        // null engine, which the code below would dereference.
        std::expected<std::unique_ptr<ma::AudioEngine>, ma::VoiceError> started =
            std::unexpected(ma::VoiceError::voice("no audio engine with this audio backend"));
        if (client->config().audio_backend.kind == cc::AudioBackend::Kind::Virtual) {
            started = ma::spawn_virtual_clock(processing, std::make_unique<SilentIo>(), events_tx);
        } else {
            auto host = ma::make_pulse_host();
            if (!host) return std::unexpected(m::ClientError::audio(host.error().text()));
            started = ma::spawn_device_watcher(
                *host, ma::EngineConfig{settings.input_device, settings.output_device, processing}, events_tx);
        }
        if (!started) return std::unexpected(m::ClientError::audio(started.error().text()));
        // The gains are not part of what the spawn calls receive, so they are set here, before the
        // client gets the engine.
        ma::engine_set_input_gain(**started, settings.input_gain);
        ma::engine_set_output_volume(**started, settings.output_volume);
        return adapt_audio_engine(std::move(*started), std::move(events_rx), std::move(client_events));
    };
}

// Held by the players and by each running effect together, so an effect that outlasts its
// EffectPlayers still has its output, log and counter.
struct EffectPlayers::State {
    Output output;
    std::shared_ptr<spdlog::logger> log;
    std::atomic<std::size_t> playing{0};
};

EffectPlayers::EffectPlayers(Output output) : state_(std::make_shared<State>()) {
    state_->output = std::move(output);
    state_->log = base::logger("client_core::voice");
}

// True means that a thread was started, not that the sound was heard: a failure of the output
// comes later and is only logged.
bool EffectPlayers::play(std::vector<float> samples, std::optional<std::string> device) {
    // The slot is taken before the thread starts, so a burst can never start more.
    std::size_t playing = state_->playing.load();
    // A failed exchange reloads `playing`, so the limit is checked again with the fresh count.
    // When two callers both read limit - 1, one takes the last slot; the other then sees the limit
    // and is refused.
    do {
        if (playing >= limit) {
            state_->log->debug("sound effect dropped: {} already playing", playing);
            return false;
        }
    } while (!state_->playing.compare_exchange_weak(playing, playing + 1));
    // Captures the state and not `this`, since the work may run after the players are gone. The
    // slot is given back only once the output has returned, so an output has to report failure by
    // its result and not by throwing.
    auto work = [state = state_, samples = std::move(samples), device = std::move(device)](std::stop_token) {
        auto played = state->output(samples, device);
        if (!played) state->log->debug("sound effect failed: {}", played.error());
        state->playing.fetch_sub(1);
    };
    // Without a thread the work never runs and cannot give its slot back, so it is given back
    // here; otherwise each failed start would lower the limit for good.
    if (!base::start_background_thread("oru-sfx", std::move(work))) {
        state_->playing.fetch_sub(1);
        state_->log->debug("sound effect thread: no thread could be started");
        return false;
    }
    return true;
}

namespace {

// Makes a host of its own for each effect, so effects playing at once share none.
[[nodiscard]] std::expected<void, std::string> play_on_sound_server(const std::vector<float>& samples,
                                                                    const std::optional<std::string>& device) {
    auto host = ma::make_pulse_host();
    if (!host) return std::unexpected(host.error().text());
    auto played = ma::play_effect_once(**host, device, samples);
    if (!played) return std::unexpected(played.error().text());
    return {};
}

}  // namespace

void play_effect_on_own_thread(std::uint8_t set, std::uint8_t sound, float volume, std::optional<std::string> device) {
    // Made at the first call and kept for the whole process, so one limit counts the effects of
    // all callers.
    static EffectPlayers players(play_on_sound_server);
    (void)players.play(ma::sfx_samples(set, sound, volume), std::move(device));
}

// All or nothing: when the outputs cannot be listed, the inputs already found are dropped and only
// the error is returned.
[[nodiscard]] std::expected<cc::AudioDevices, m::ClientError> list_machine_audio_devices() {
    auto host = ma::make_pulse_host();
    if (!host) return std::unexpected(m::ClientError::audio(host.error().text()));
    auto inputs = ma::list_input_devices(**host);
    if (!inputs) return std::unexpected(m::ClientError::audio(inputs.error().text()));
    auto outputs = ma::list_output_devices(**host);
    if (!outputs) return std::unexpected(m::ClientError::audio(outputs.error().text()));
    cc::AudioDevices out;
    for (auto& d : *inputs) out.inputs.push_back({std::move(d.id), std::move(d.name), d.is_default});
    for (auto& d : *outputs) out.outputs.push_back({std::move(d.id), std::move(d.name), d.is_default});
    return out;
}

}  // namespace oru::desktop
