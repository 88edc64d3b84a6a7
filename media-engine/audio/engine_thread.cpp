/*
 * Runs the microphone path in blocks of 480 samples: captured audio is brought to 48000 Hz,
 * processed, gated and handed to the capture target as 16-bit PCM. Changes arrive as commands; a
 * tick first applies those waiting, then uses up the audio at hand. The working buffers live in
 * EngineState, which takes no lock itself, so the thread loop runs each tick under the core's
 * mutex. Levels, latencies and switches are exchanged through EngineShared. The loop repeats until
 * a stop command is applied.
 */
#include "oru/media_engine/audio/engine_thread.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <pthread.h>
#include <soxr.h>

#include "oru/base/log.hpp"
#include "oru/media_engine/audio/feed.hpp"

namespace oru::media_engine::audio {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = base::logger("media_engine::audio::engine");
    return logger;
}

// A fresh resampler reports no delay: its filter is still empty. The delay the echo
// canceller must allow for is the one in steady running, so a twin with the same
// settings is run on half a second of silence and asked then.
double primed_delay_ms(std::uint32_t rate, const soxr_io_spec_t& io, const soxr_quality_spec_t& quality,
                       std::uint32_t chunk, std::size_t out_capacity) {
    soxr_error_t error = nullptr;
    soxr_t twin = soxr_create(rate, 48000.0, 1, &error, &io, &quality, nullptr);
    // Without a twin the delay counts as 0, and the real resampler can still be used.
    if (error != nullptr) return 0.0;
    std::vector<float> in(chunk, 0.0F), out(out_capacity, 0.0F);
    for (int i = 0; i < 50; ++i) {
        std::size_t used = 0, produced = 0;
        // An error ends the priming early, but the twin is still asked for its delay and then
        // freed.
        if (soxr_process(twin, in.data(), in.size(), &used, out.data(), out.size(), &produced) != nullptr) break;
    }
    // soxr_delay counts output samples, hence the division by the output rate: 480 samples are 10
    // ms.
    const double delay = soxr_delay(twin) * 1000.0 / 48000.0;
    soxr_delete(twin);
    return delay;
}

}  // namespace

std::expected<std::unique_ptr<CaptureResampler>, std::string> CaptureResampler::create(std::uint32_t rate) {
    if (rate == 0) return std::unexpected(std::string("invalid sample rate 0"));
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t handle = soxr_create(rate, 48000.0, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) return std::unexpected(std::string(error));
    std::unique_ptr<CaptureResampler> r(new CaptureResampler());
    // From here the object owns the handle, so its destructor frees it even if an allocation below
    // throws.
    r->soxr_ = handle;
    // Input samples in 10 ms, rounded up: 441 at 44100 Hz, 221 at 22050 Hz.
    r->chunk_ = (rate + 99) / 100;
    r->sub_chunks_ = std::max<std::uint32_t>(1, r->chunk_ / 256);
    r->input.assign(r->chunk_, 0.0F);
    // Room for what one chunk becomes at 48000 Hz, plus 64 samples for calls that give out more
    // than the ratio alone: 441 at 44100 Hz makes 480 + 64 = 544.
    const auto largest = static_cast<std::size_t>(std::ceil(static_cast<double>(r->chunk_) * 48000.0 / rate)) + 64;
    r->out_.assign(largest, 0.0F);
    // Measured once here, because the running resampler would report a different delay while its
    // filter fills.
    r->steady_delay_ms_ = primed_delay_ms(rate, io, quality, r->chunk_, largest);
    return r;
}

CaptureResampler::~CaptureResampler() {
    if (soxr_ != nullptr) soxr_delete(static_cast<soxr_t>(soxr_));
}

double CaptureResampler::delay_ms() const { return steady_delay_ms_; }

// Converts one chunk through the fixed out_ buffer and appends the result to fifo. The count
// produced can differ from call to call, and may be 0 while the filter fills, so callers must go
// by the size of fifo.
std::expected<void, std::string> CaptureResampler::run(std::span<const float> chunk, std::vector<float>& fifo) {
    std::size_t used = 0;
    std::size_t produced = 0;
    soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), chunk.data(), chunk.size(), &used, out_.data(),
                                      out_.size(), &produced);
    if (error != nullptr) return std::unexpected(std::string(error));
    fifo.insert(fifo.end(), out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(produced));
    return {};
}

std::unique_ptr<EngineState> new_engine_state(std::shared_ptr<EngineShared> shared, MediaEventSender events,
                                              const ProcessingConfig& config, ProcessingChain::ModuleFactory modules) {
    auto state = std::make_unique<EngineState>();
    state->shared = std::move(shared);
    state->events = std::move(events);
    // Must come before configure_processing, so that the first configuration already finds the
    // given factory. With null, the chain keeps its own default.
    if (modules != nullptr) state->chain.make_module = modules;
    // Eight blocks of 480, so that ordinary appends need not allocate.
    state->fifo.reserve(3840);
    configure_processing(state->chain, config);
    return state;
}

// Returns false for StopCommand and true for the other commands, also when a resampler could not
// be made. It changes state that the block functions use, so it must not run at the same time as
// they do.
bool apply_engine_command(EngineState& state, EngineCommand command) {
    return std::visit(
        [&](auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, StopCommand>) {
                return false;
            } else if constexpr (std::is_same_v<T, SetCaptureTarget>) {
                state.target = std::move(c.target);
            } else if constexpr (std::is_same_v<T, SetProcessing>) {
                configure_processing(state.chain, c.config);
            } else if constexpr (std::is_same_v<T, SetCaptureStream>) {
                // The old stream's resampler, leftover samples and delay go first; otherwise its
                // tail would be played into the new stream.
                state.capture.reset();
                state.resampler.reset();
                state.fifo.clear();
                state.fifo_read = 0;
                state.resampler_delay_ms = 0.0F;
                state.capture = std::move(c.reader);
                // At 48000 Hz there is no resampler: obtain_block then reads the ring directly and
                // the added delay stays 0.
                if (c.rate != 48000) {
                    auto made = CaptureResampler::create(c.rate);
                    if (!made) {
                        log()->error("capture resampler for {} Hz: {}", c.rate,
                                     VoiceError::resampler(made.error()).text());
                    } else {
                        state.resampler = std::move(*made);
                        state.resampler_delay_ms = static_cast<float>(state.resampler->delay_ms());
                    }
                }
            } else if constexpr (std::is_same_v<T, SetPlaybackRings>) {
                state.far_end = std::move(c.far_end);
                state.monitor = std::move(c.monitor);
            } else if constexpr (std::is_same_v<T, RemoveOutput>) {
                c.removal.reset();
            }
            return true;
        },
        command);
}

std::int32_t stream_delay_for(float capture_ms, float playback_ms, float resampler_ms) {
    // Example: 20.5 + 30.2 + 3.1 + 10 gives 63.8, returned as 63.
    float delay = capture_ms + playback_ms + resampler_ms + 10.0F;
    // Written as a negated comparison so that NaN also becomes 0; converting NaN to an integer
    // would be undefined.
    if (!(delay >= 0.0F)) delay = 0.0F;
    delay = std::min(delay, 500.0F);
    return static_cast<std::int32_t>(delay);
}

void push_capture_frame(EngineState& state, std::span<const std::int16_t, kBlock> block) {
    if (!state.target) return;
    const CaptureAnswer answer = capture_frame_now(*state.target, PcmFrame{block, 48000, 1, 480});
    if (std::holds_alternative<CaptureDone>(answer)) {
        state.shared->frames_delivered.fetch_add(1, std::memory_order_relaxed);
    } else if (std::holds_alternative<CaptureNotComplete>(answer)) {
        log()->warn("capture_frame did not complete synchronously");
    } else {
        log()->warn("capture_frame: {}", std::get<webrtc_binding::RtcError>(answer).text());
    }
}

void process_engine_block(EngineState& s) { push_capture_frame(s, process_engine_block_body(s)); }

// Processes s.block in place and returns a view of s.pcm or s.zeros. The view must be used or
// copied before the next call, which overwrites s.pcm.
std::span<const std::int16_t, kBlock> process_engine_block_body(EngineState& s) {
    EngineShared& shared = *s.shared;
    if (s.far_end) {
        std::array<float, kBlock> far{};
        // The far end is fed before the capture block, so the echo canceller knows what was
        // played. Only whole blocks are taken, and a remainder waits in the ring. Without an echo
        // module the blocks are still read and dropped, so that old audio does not pile up.
        while (s.far_end->available(kBlock) >= kBlock) {
            s.far_end->read(far);
            if (s.chain.echo) {
                floats_to_i16(far, s.pcm);
                (void)s.chain.echo->process_reverse_stream(s.pcm.data(), kBlock, kRate, 1);
            }
        }
    }
    const float gain = shared.input_gain.load();
    if (std::fabs(gain - 1.0F) > 1.1920929e-7F)
        for (float& x : s.block) x *= gain;
    // Measured after the input gain but before the processing chain.
    shared.input_db.store(level_db(s.block));

    const std::int32_t delay =
        stream_delay_for(shared.capture_latency_ms.load(), shared.playback_latency_ms.load(), s.resampler_delay_ms);
    const FrameResult result = process_capture_frame(s.chain, s.block, delay, shared.ptt_pressed.load());
    shared.voice_db.store(result.voice_db);
    shared.blocks_processed.fetch_add(1, std::memory_order_relaxed);
    floats_to_i16(s.block, s.pcm);

    // Speaking is sent on a change of the gate only, not for each block.
    if (result.edge != GateEdge::None) {
        const bool opened = result.edge == GateEdge::Opened;
        shared.speaking.store(opened);
        s.events.send(Speaking{opened});
    }
    const bool open = s.chain.gate.open;
    if (shared.mic_test.load() && s.monitor) {
        // A closed gate puts zeros in the monitor ring, so it stays supplied. Capture mute is not
        // considered here, so the mic test is heard even when muted.
        const float k = open ? 1.0F : 0.0F;
        // When the ring is nearly full, the end of the block is dropped and the engine does not
        // wait.
        const std::size_t room = std::min(kBlock, s.monitor->free_space(kBlock));
        for (std::size_t i = 0; i < room; ++i) s.monitor->put(s.block[i] * k);
        s.monitor->publish();
    }
    // Muted or gated blocks are replaced by zeros, not skipped, so the target keeps receiving a
    // steady run of frames.
    return (open && !shared.capture_muted.load()) ? std::span<const std::int16_t, kBlock>(s.pcm)
                                                  : std::span<const std::int16_t, kBlock>(s.zeros);
}

namespace {

// Fills state.block with the next 480 samples at 48000 Hz; false when none are ready.
bool obtain_block(EngineState& s) {
    RingReader<float>& ring = *s.capture;
    if (!s.resampler) {
        if (ring.available(kBlock) < kBlock) return false;
        ring.read(s.block);
        return true;
    }
    for (;;) {
        // fifo_read marks what is already used, so taking a block does not shift the vector each
        // time.
        if (s.fifo.size() - s.fifo_read >= kBlock) {
            std::copy_n(s.fifo.begin() + static_cast<std::ptrdiff_t>(s.fifo_read), kBlock, s.block.begin());
            s.fifo_read += kBlock;
            if (s.fifo_read == s.fifo.size()) {
                s.fifo.clear();
                s.fifo_read = 0;
            }
            return true;
        }
        const std::size_t n = ring.read(s.scratch);
        if (n == 0) return false;
        // Drop the used samples before appending more, or the vector would keep growing.
        if (s.fifo_read > 0) {
            s.fifo.erase(s.fifo.begin(), s.fifo.begin() + static_cast<std::ptrdiff_t>(s.fifo_read));
            s.fifo_read = 0;
        }
        CaptureResampler& r = *s.resampler;
        for (std::size_t i = 0; i < n; ++i) {
            // input_fill outlives this call, so a partial chunk waits for the next samples. At
            // 44100 Hz each 441 collected samples give about 480, and the outer loop goes on until
            // a block is full or the ring is empty.
            r.input[r.input_fill++] = s.scratch[i];
            if (r.input_fill == r.chunk()) {
                r.input_fill = 0;
                if (auto ok = r.run(r.input, s.fifo); !ok) {
                    log()->error("capture resampler: {}", ok.error());
                    return false;
                }
            }
        }
    }
}

}  // namespace

// Processes the blocks that are ready and returns their number; without a capture stream it
// returns 0.
std::size_t run_block_pass(EngineState& state) {
    if (!state.capture) return 0;
    std::size_t processed = 0;
    std::size_t held = 0;
    const auto hand_over = [&] {
        for (std::size_t i = 0; i < held; ++i) push_capture_frame(state, state.held[i]);
        held = 0;
    };
    while (obtain_block(state)) {
        const auto out = process_engine_block_body(state);
        // Copied, because the returned view points into buffers that the next block reuses.
        // Delivery waits until the batch is full or the input runs out, and keeps the order of the
        // blocks.
        std::copy(out.begin(), out.end(), state.held[held].begin());
        if (++held == state.held.size()) hand_over();
        ++processed;
    }
    hand_over();
    return processed;
}

bool run_engine_tick(EngineCore& core) {
    if (core.stopped) return false;
    EngineCommand command;
    // Commands go first, so a new stream or target already applies to the audio of this tick.
    while (core.commands.try_receive(command)) {
        if (!apply_engine_command(*core.state, std::move(command))) {
            // A stop is final: later ticks return at once, commands behind it stay unapplied, and
            // the target is released.
            core.stopped = true;
            core.state->target.reset();
            return false;
        }
    }
    run_block_pass(*core.state);
    return true;
}

namespace {

// A capture tick within this is taken as capture still running.
constexpr std::chrono::milliseconds capture_running_within{50};

bool capture_ticking(const EngineCore& core) {
    const auto last = core.last_tick_ns.load(std::memory_order_relaxed);
    // 0 means that no tick has been recorded.
    if (last == 0) return false;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return now - std::chrono::nanoseconds(last) < capture_running_within;
}

}  // namespace

void engine_thread_main(std::shared_ptr<EngineCore> core, WakeHandle wake) {
    const auto refused = raise_realtime_priority();
    if (refused) log()->warn("engine thread stays at normal priority: {}", *refused);
    for (;;) {
        {
            // Held for the tick only and released before parking, so that a capture tick can take
            // its turn.
            std::lock_guard lock(core->mutex);
            if (!run_engine_tick(*core)) break;
        }
        // While capture ticks run the state, this thread only looks for commands sent
        // between devices and for the stop, which wakes it.
        wake->park(capture_ticking(*core) ? std::chrono::milliseconds(100) : std::chrono::milliseconds(20));
    }
    // Undone only if raising the priority succeeded; refused holds the reason when it did not.
    if (!refused) end_realtime_priority();
}

}  // namespace oru::media_engine::audio
