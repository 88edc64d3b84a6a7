#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "oru/media_engine/audio/engine.hpp"

namespace oru::media_engine::audio {

// Device rate to 48000 Hz for the capture path.
class CaptureResampler {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<CaptureResampler>, std::string> create(std::uint32_t rate);
    ~CaptureResampler();
    std::uint32_t chunk() const { return chunk_; }
    std::uint32_t sub_chunks() const { return sub_chunks_; }
    // The delay in steady running, in milliseconds at 48 kHz.
    double delay_ms() const;
    // Resamples one full chunk; the output samples are appended to `fifo`.
    [[nodiscard]] std::expected<void, std::string> run(std::span<const float> chunk, std::vector<float>& fifo);

    std::vector<float> input;
    std::size_t input_fill = 0;

private:
    CaptureResampler() = default;
    void* soxr_ = nullptr;
    double steady_delay_ms_ = 0.0;
    std::uint32_t chunk_ = 0;
    std::uint32_t sub_chunks_ = 1;
    std::vector<float> out_;
};

struct EngineState {
    ProcessingChain chain;
    SourceHandle target;
    MediaEventSender events;
    std::array<float, 1920> scratch{};
    std::unique_ptr<CaptureResampler> resampler;
    std::vector<float> fifo;
    std::size_t fifo_read = 0;
    std::shared_ptr<EngineShared> shared;
    std::optional<RingReader<float>> capture;
    std::optional<RingReader<float>> far_end;
    std::optional<RingWriter<float>> monitor;
    float resampler_delay_ms = 0.0F;
    std::array<float, kBlock> block{};
    std::array<std::int16_t, kBlock> pcm{};
    std::array<std::int16_t, kBlock> zeros{};
    // The blocks of one pass held for the audio source until the pass ends: handed
    // over together, they are encoded and sent in one wake of the library's threads.
    std::array<std::array<std::int16_t, kBlock>, 4> held{};
};

std::unique_ptr<EngineState> new_engine_state(std::shared_ptr<EngineShared> shared, MediaEventSender events,
                                              const ProcessingConfig& config,
                                              ProcessingChain::ModuleFactory modules = nullptr);

// Applies one command; false for Stop.
bool apply_engine_command(EngineState& state, EngineCommand command);

// Obtains and processes every full block waiting; returns how many were processed.
std::size_t run_block_pass(EngineState& state);

// Processes the block in `state.block` and hands it (or silence) to the audio source.
void process_engine_block(EngineState& state);

// The same without the hand-over: answers what goes to the audio source, valid until
// the next block.
std::span<const std::int16_t, kBlock> process_engine_block_body(EngineState& state);

// The state and its commands, taken by one thread at a time: the capture device's
// thread at each capture tick, the engine thread when no capture runs.
struct EngineCore {
    std::mutex mutex;
    std::unique_ptr<EngineState> state;
    CommandQueue::Receiver commands;
    bool stopped = false;  // a Stop command was applied
    // When the last capture tick ran, in steady-clock nanoseconds (0: never).
    std::atomic<std::int64_t> last_tick_ns{0};
};

// Applies the waiting commands and processes every full block; false once stopped.
bool run_engine_tick(EngineCore& core);

// Runs the state while no capture thread does (before a device opens, after one
// failed) and ends at a Stop; sleeps long while capture ticks run it.
void engine_thread_main(std::shared_ptr<EngineCore> core, WakeHandle wake);

// capture + playback latency + resampler delay + 10, clamped to 0..500, truncated.
std::int32_t stream_delay_for(float capture_ms, float playback_ms, float resampler_ms);

void push_capture_frame(EngineState& state, std::span<const std::int16_t, kBlock> block);

// Real-time priority of the calling thread through rtkit; the error text when refused.
// The process's real-time limit is in force from the first raise until every thread
// raised has ended its priority. Its signal (SIGXCPU) is blocked in every thread from
// the program's start and taken by a keeper thread of the engine's, which puts back to
// normal priority the real-time thread that overran; where the keeper cannot be made
// real-time itself, the thread raised takes its own overrun's signal.
std::optional<std::string> raise_realtime_priority();
// The same for another thread of this process, by its kernel thread id. A thread's
// signal mask can be changed only by the thread itself, so the raised thread must
// call `settle_realtime_limit_signal` in itself once the raise was granted, and again
// once its priority ended: without it, where the keeper is not real-time, its own
// overrun's signal waits for a keeper that may not run before the hard limit.
std::optional<std::string> raise_realtime_priority_of(long thread_id);
// In a thread raised by another: sets the calling thread's mask of the limit's signal
// to what a thread that raised itself has. While its raise holds and the keeper is not
// real-time (it may not run in time while a real-time thread spins on its processor),
// it takes its own overrun's signal, which the kernel hands to the thread that overran
// first; otherwise, and once its priority ended, it leaves the signal to the keeper.
void settle_realtime_limit_signal();
// Normal priority again for a thread raised above (the calling one, or another still
// running), once per granted raise; the last one gives the process back the real-time
// limit it had before (where rtkit's bound lowered the hard limit for good, the limit
// and its handling stay). An end with no granted raise left for that thread (a second
// one, or of a thread never raised) changes nothing. The calling thread's end leaves
// the limit's signal blocked in it.
void end_realtime_priority();
void end_realtime_priority_of(long thread_id);

}  // namespace oru::media_engine::audio
