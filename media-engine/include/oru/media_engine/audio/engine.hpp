#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "oru/media_engine/audio/blocking_queue.hpp"
#include "oru/media_engine/audio/processing.hpp"
#include "oru/media_engine/audio/ring.hpp"
#include "oru/media_engine/audio/voice_error.hpp"
#include "oru/media_engine/audio/wake.hpp"
#include "oru/webrtc_binding/native_audio_source.hpp"
#include "oru/webrtc_binding/runtime.hpp"

namespace oru::media_engine::audio {

// A cached effect handed to the mixer: a view into the process-wide cache.
struct QueuedEffect {
    const float* samples = nullptr;
    std::size_t length = 0;
    float gain = 0.0F;
};

// The voice session control's media events that the engine sends.
struct Speaking {
    bool speaking;
};
struct DeviceErrorEvent {
    std::string message;
    bool input;
};
struct DeviceRecovered {
    bool input;
};
using MediaEvent = std::variant<Speaking, DeviceErrorEvent, DeviceRecovered>;
using MediaEventQueue = BlockingQueue<MediaEvent>;
using MediaEventSender = MediaEventQueue::Sender;

// A float stored in a 32-bit atomic, read and written relaxed.
class AtomicF32 {
public:
    explicit AtomicF32(float v) : value_(v) {}
    float load() const { return value_.load(std::memory_order_relaxed); }
    void store(float v) { value_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<float> value_;
};

class AtomicFlag {
public:
    bool load() const { return value_.load(std::memory_order_relaxed); }
    void store(bool v) { value_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<bool> value_{false};
};

// What the engine's removal command of a registered output carries; released on the
// engine thread, where the output's mixing state lives.
using OutputRemoval = std::shared_ptr<void>;

// One registered audio output (a remote voice, a stream's sound).
struct AudioOutputEntry {
    std::uint64_t generation = 0;
    bool active = false;
    OutputRemoval removal;
};

struct AudioOutputs {
    std::mutex mutex;
    std::map<std::string, AudioOutputEntry> entries;
    std::uint64_t next_generation = 1;
};

struct EngineShared {
    AudioOutputs outputs;
    std::mutex effect_mutex;
    std::optional<RingWriter<QueuedEffect>> effect_queue;
    std::atomic<std::uint64_t> blocks_processed{0};
    std::atomic<std::uint64_t> frames_delivered{0};
    std::atomic<std::uint64_t> capture_overflow{0};
    std::atomic<std::uint64_t> playback_callbacks{0};
    AtomicF32 input_gain{1.0F};
    AtomicF32 output_volume{1.0F};
    AtomicF32 input_db{-100.0F};
    AtomicF32 voice_db{-100.0F};
    AtomicF32 capture_latency_ms{10.0F};
    AtomicF32 playback_latency_ms{20.0F};
    AtomicFlag capture_muted;
    AtomicFlag output_muted;
    AtomicFlag ptt_pressed;
    AtomicFlag mic_test;
    AtomicFlag speaking;
};

using SourceHandle = std::shared_ptr<webrtc_binding::NativeAudioSource>;

struct StopCommand {};
struct SetCaptureTarget {
    SourceHandle target;
};
struct SetProcessing {
    ProcessingConfig config;
};
struct SetCaptureStream {
    RingReader<float> reader;
    std::uint32_t rate;
};
struct SetPlaybackRings {
    RingReader<float> far_end;
    RingWriter<float> monitor;
};
struct RemoveOutput {
    OutputRemoval removal;
};
using EngineCommand =
    std::variant<StopCommand, SetCaptureTarget, SetProcessing, SetCaptureStream, SetPlaybackRings, RemoveOutput>;
using CommandQueue = BlockingQueue<EngineCommand>;

enum class DeviceRequest : std::uint8_t {
    ReopenInput = 0,
    ReopenOutput = 1,
    DefaultInputChanged = 2,
    DefaultOutputChanged = 3,
    DevicesChanged = 4,
    Shutdown = 5,
};
using DeviceRequestQueue = BlockingQueue<DeviceRequest>;

using PlayoutGuardHandle = std::shared_ptr<webrtc_binding::PlayoutGuard>;

// The engine's processing state with its command queue, run by whichever thread has
// capture samples for it (see engine_thread.hpp).
struct EngineCore;

struct DeviceContext {
    CommandQueue::Sender commands;
    MediaEventSender events;
    DeviceRequestQueue::Sender device_requests;
    std::shared_ptr<EngineShared> shared;
    WakeHandle wake;
    PlayoutGuardHandle playout;
    std::shared_ptr<EngineCore> core;
};

struct EngineConfig {
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    ProcessingConfig processing;
};

// The capture ring's writer end with what its writers need.
struct CaptureWriter {
    RingWriter<float> ring;
    std::shared_ptr<EngineShared> shared;
    WakeHandle wake;
    std::shared_ptr<EngineCore> core;
};

// Writes device-rate mono samples (what does not fit is dropped and counted), then
// processes every full block on the calling thread: the capture tick is the engine's
// tick, so the device's thread does not wake a second thread for each block.
void push_capture_samples(CaptureWriter& writer, std::span<const float> samples);
// Processes what the capture ring holds on the calling thread (the engine thread when
// no writer has a core, as in tests that build the state by hand).
void run_capture_tick(CaptureWriter& writer);

// A light handle: queue effects or send commands without holding the engine.
struct EngineRef {
    CommandQueue::Sender commands;
    std::shared_ptr<EngineShared> shared;
};

struct DeviceStreams;  // devices backend
class DeviceHost;

class AudioEngine {
public:
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    const std::shared_ptr<EngineShared>& shared() const { return shared_; }
    const DeviceContext& context() const { return context_; }
    const EngineConfig& config() const { return config_; }
    // The device streams record of an engine on devices (none on virtual I/O).
    const std::shared_ptr<DeviceStreams>& device_streams() const { return streams_; }
    bool timer_resolution_raised() const { return timer_raised_; }

private:
    friend std::expected<std::unique_ptr<AudioEngine>, VoiceError> spawn_engine_thread(EngineConfig config,
                                                                                       MediaEventSender events);
    friend void engine_set_processing(AudioEngine& engine, const ProcessingConfig& config);
    friend void send_engine_capture_target(AudioEngine& engine, SourceHandle target);
    friend EngineRef clone_engine_sender(const AudioEngine& engine);
    friend std::expected<void, VoiceError> reopen_input_device(AudioEngine& engine, std::optional<std::string> id);
    friend std::expected<void, VoiceError> reopen_output_device(AudioEngine& engine, std::optional<std::string> id);
    friend struct EngineBackendAccess;
    AudioEngine() = default;

    CommandQueue::Sender commands_;
    std::shared_ptr<EngineShared> shared_;
    DeviceContext context_;
    std::optional<DeviceRequestQueue::Receiver> device_requests_;
    EngineConfig config_;
    std::shared_ptr<webrtc_binding::Runtime> runtime_;
    std::shared_ptr<DeviceStreams> streams_;
    std::shared_ptr<DeviceHost> host_;
    std::thread watcher_;
    std::thread engine_thread_;
    std::shared_ptr<std::atomic<bool>> virtual_stop_;
    std::thread virtual_clock_;
    bool timer_raised_ = false;
};

// Operations on a running engine; none of them waits for the engine thread.
void engine_set_input_gain(AudioEngine& engine, float gain);       // clamped to 0..4
void engine_set_output_volume(AudioEngine& engine, float volume);  // clamped to 0..2
void engine_set_capture_muted(AudioEngine& engine, bool muted);
void engine_set_output_muted(AudioEngine& engine, bool muted);
void engine_set_ptt_pressed(AudioEngine& engine, bool pressed);
void engine_set_mic_test(AudioEngine& engine, bool on);
void engine_set_processing(AudioEngine& engine, const ProcessingConfig& config);
// A send to an engine thread that has ended releases the source at once.
void send_engine_capture_target(AudioEngine& engine, SourceHandle target);
float engine_stream_delay_ms(const AudioEngine& engine);
bool is_capture_muted(const AudioEngine& engine);
EngineRef clone_engine_sender(const AudioEngine& engine);
struct EngineLevels {
    float input_db;
    float voice_db;
    bool speaking;
};
EngineLevels engine_levels(const AudioEngine& engine);
[[nodiscard]] std::expected<void, VoiceError> reopen_input_device(AudioEngine& engine, std::optional<std::string> id);
[[nodiscard]] std::expected<void, VoiceError> reopen_output_device(AudioEngine& engine, std::optional<std::string> id);

// Clamps used by the setters; a NaN becomes the lower bound, never reaches the stream.
float clamp_input_gain(float gain);
float clamp_output_volume(float volume);

[[nodiscard]] std::expected<std::unique_ptr<AudioEngine>, VoiceError> spawn_engine_thread(EngineConfig config,
                                                                                          MediaEventSender events);

// The error callback of both device streams.
enum class StreamErrorKind { BufferUnderrun, BufferOverrun, Other };
void on_stream_error(const DeviceContext& context, bool input, StreamErrorKind kind, const std::string& text);
void report_device_error(const DeviceContext& context, bool input, const VoiceError& error);

// Power and timer requests of an engine start; overridable for tests.
bool opt_out_power_throttling();
void end_timer_resolution();

}  // namespace oru::media_engine::audio
