/*
 * Starts and stops the audio engine and offers the calls that steer it while it runs.
 * spawn_engine_thread builds the queues, the shared state and the core before it starts the
 * thread, and the destructor takes them down in a fixed order. Gains, mute flags and levels pass
 * through atomics in the shared state, while processing settings and the capture target travel as
 * commands. Capture code calls run_capture_tick, which runs an engine pass on the device's thread
 * if the core is free and otherwise wakes the engine thread.
 */
#include "oru/media_engine/audio/engine.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/thread_name.hpp"
#include "oru/media_engine/audio/devices.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"

namespace oru::media_engine::audio {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = base::logger("media_engine::audio::engine");
    return logger;
}

}  // namespace

float clamp_input_gain(float gain) {
    // The negated comparison also catches NaN, which becomes 0 like a negative gain.
    if (!(gain >= 0.0F)) return 0.0F;
    return std::min(gain, 4.0F);
}

float clamp_output_volume(float volume) {
    if (!(volume >= 0.0F)) return 0.0F;
    return std::min(volume, 2.0F);
}

void run_capture_tick(CaptureWriter& writer) {
    if (!writer.core) {
        writer.wake->wake();
        return;
    }
    EngineCore& core = *writer.core;
    // Stamped before the lock is tried, so a tick counts even when its pass is left to the engine
    // thread.
    core.last_tick_ns.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // The engine thread holds the state only for a moment; while it does, it runs the
    // pass itself and is woken for another, so the device's thread never waits.
    std::unique_lock lock(core.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        writer.wake->wake();
        return;
    }
    if (!run_engine_tick(core)) writer.wake->wake();  // stopped: the engine thread ends
}

// Writes the samples as they are, without the mixing down that capture_callback does. If 300 of
// 480 samples fit, 180 are counted as overflow.
void push_capture_samples(CaptureWriter& writer, std::span<const float> samples) {
    const std::size_t written = writer.ring.write(samples);
    if (written < samples.size())
        writer.shared->capture_overflow.fetch_add(samples.size() - written, std::memory_order_relaxed);
    run_capture_tick(writer);
}

// Only queues a request, because it is called from the stream's own error callback and reopening
// destroys that stream. Buffer underruns and overruns ask for no reopen.
void on_stream_error(const DeviceContext& context, bool input, StreamErrorKind kind, const std::string& text) {
    if (kind == StreamErrorKind::BufferUnderrun || kind == StreamErrorKind::BufferOverrun) return;
    log()->warn("audio {} stream ended: {}; reopening", input ? "input" : "output", text);
    context.device_requests.send(input ? DeviceRequest::ReopenInput : DeviceRequest::ReopenOutput);
}

void report_device_error(const DeviceContext& context, bool input, const VoiceError& error) {
    log()->warn("audio {} device: {}", input ? "input" : "output", error.text());
    context.events.send(DeviceErrorEvent{error.text(), input});
}

[[nodiscard]] std::expected<std::unique_ptr<AudioEngine>, VoiceError> spawn_engine_thread(EngineConfig config,
                                                                                          MediaEventSender events) {
    (void)webrtc_binding::Runtime::request_zero_playout_delay();
    webrtc_binding::set_master_playout_gain(0.5F);
    auto runtime = webrtc_binding::Runtime::global();
    if (!runtime) return std::unexpected(VoiceError::voice(runtime.error()));
    auto playout = std::make_shared<webrtc_binding::PlayoutGuard>((*runtime)->audio_device());

    auto [command_sender, command_receiver] = CommandQueue::make();
    auto [request_sender, request_receiver] = DeviceRequestQueue::make();
    auto shared = std::make_shared<EngineShared>();
    auto wake = std::make_shared<WakeSignal>();

    std::unique_ptr<AudioEngine> engine(new AudioEngine());
    auto core = std::make_shared<EngineCore>();
    // The core is filled in before the thread starts, so no lock is needed here. events is copied
    // because it is moved into the context further down.
    core->state = new_engine_state(shared, events, config.processing);
    core->commands = std::move(command_receiver);
    try {
        engine->engine_thread_ = std::thread([core, wake]() mutable {
            base::name_this_thread("oru-audio-engine");
            engine_thread_main(std::move(core), wake);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(VoiceError::voice(fmt::format("engine thread: {}", e.what())));
    }
    // Remembered so that the destructor calls end_timer_resolution only if this returned true.
    engine->timer_raised_ = opt_out_power_throttling();
    engine->commands_ = command_sender;
    engine->shared_ = shared;
    // The context shares the core with the engine thread, which is what lets a capture callback
    // run engine passes itself.
    engine->context_ = DeviceContext{command_sender, std::move(events), request_sender, shared, wake, playout, core};
    engine->device_requests_.emplace(std::move(request_receiver));
    engine->config_ = std::move(config);
    engine->runtime_ = std::move(*runtime);
    engine->streams_ = std::make_shared<DeviceStreams>();
    return engine;
}

// The order matters. The watcher is joined first because it could open the streams again. Then the
// streams and the virtual clock end, and only after them the engine thread, since capture
// callbacks use the core and the ring until their stream is gone.
AudioEngine::~AudioEngine() {
    context_.device_requests.send(DeviceRequest::Shutdown);
    if (watcher_.joinable()) watcher_.join();
    if (streams_) {
        std::lock_guard lock(streams_->mutex);
        streams_->input_stream.reset();
        streams_->output_stream.reset();
    }
    if (virtual_stop_) {
        virtual_stop_->store(true);
        if (virtual_clock_.joinable()) virtual_clock_.join();
    }
    commands_.send(StopCommand{});
    // wake is null if the engine is dropped before its context was set, as when the engine thread
    // could not be started.
    if (context_.wake) context_.wake->wake();
    if (engine_thread_.joinable()) engine_thread_.join();
    device_requests_.reset();
    // The context holds the playout guard on the runtime's audio device, so it is released before
    // the runtime.
    context_ = DeviceContext{};
    commands_ = CommandQueue::Sender{};
    runtime_.reset();
    if (timer_raised_) end_timer_resolution();
}

void engine_set_input_gain(AudioEngine& e, float gain) { e.shared()->input_gain.store(clamp_input_gain(gain)); }

void engine_set_output_volume(AudioEngine& e, float volume) {
    e.shared()->output_volume.store(clamp_output_volume(volume));
}

void engine_set_capture_muted(AudioEngine& e, bool muted) { e.shared()->capture_muted.store(muted); }
void engine_set_output_muted(AudioEngine& e, bool muted) { e.shared()->output_muted.store(muted); }
void engine_set_ptt_pressed(AudioEngine& e, bool pressed) { e.shared()->ptt_pressed.store(pressed); }
void engine_set_mic_test(AudioEngine& e, bool on) { e.shared()->mic_test.store(on); }

void engine_set_processing(AudioEngine& e, const ProcessingConfig& config) {
    e.config_.processing = config;
    e.commands_.send(SetProcessing{config});
}

void send_engine_capture_target(AudioEngine& e, SourceHandle target) {
    e.commands_.send(SetCaptureTarget{std::move(target)});
}

// Adds the latest capture and playback latencies, for instance 12 + 20 = 32 ms. The two are loaded
// separately and may stem from different moments.
float engine_stream_delay_ms(const AudioEngine& e) {
    return e.shared()->capture_latency_ms.load() + e.shared()->playback_latency_ms.load();
}

bool is_capture_muted(const AudioEngine& e) { return e.shared()->capture_muted.load(); }

EngineRef clone_engine_sender(const AudioEngine& e) { return EngineRef{e.commands_, e.shared_}; }

EngineLevels engine_levels(const AudioEngine& e) {
    const auto& s = *e.shared();
    return {s.input_db.load(), s.voice_db.load(), s.speaking.load()};
}

// Without an id the input follows the system default. An open error goes back to the caller and is
// not sent as an event.
[[nodiscard]] std::expected<void, VoiceError> reopen_input_device(AudioEngine& e, std::optional<std::string> id) {
    if (e.virtual_stop_) return std::unexpected(VoiceError::voice("the engine runs on virtual I/O"));
    e.config_.input_device = id;
    if (!e.host_) return std::unexpected(VoiceError::no_device("input"));
    // The watcher holds the same mutex while it plans and opens; without it both threads could
    // replace the stream at once.
    std::lock_guard lock(e.streams_->mutex);
    // Stored before the open and kept if that fails, so the watcher's later reopens look for this
    // device.
    e.streams_->input_device = std::move(id);
    return open_capture_device(*e.host_, e.context_, *e.streams_);
}

// Takes the same lock and keeps the id on failure in the same way as reopen_input_device.
[[nodiscard]] std::expected<void, VoiceError> reopen_output_device(AudioEngine& e, std::optional<std::string> id) {
    if (e.virtual_stop_) return std::unexpected(VoiceError::voice("the engine runs on virtual I/O"));
    e.config_.output_device = id;
    if (!e.host_) return std::unexpected(VoiceError::no_device("output"));
    std::lock_guard lock(e.streams_->mutex);
    e.streams_->output_device = std::move(id);
    return open_playback_device(*e.host_, e.context_, *e.streams_);
}

}  // namespace oru::media_engine::audio
