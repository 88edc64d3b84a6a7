#pragma once
// The floor of the audio engine's sound-server thread, for bench/voice_call: a
// PulseAudio client of the engine's shape that moves the same audio, bare or with the
// compute a call puts on that thread, and the call's audio and encoder settings that
// it and the bench's other floors share.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <opus/opus.h>
#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"
#include "oru/media_engine/audio/processing.hpp"
#include "oru/media_engine/audio/pulse_shape.hpp"
#include "oru/media_engine/voice/voice_room.hpp"
#include "oru/webrtc_binding/audio_processing.hpp"

namespace oru::bench {

namespace call_voice = oru::media_engine::voice;
namespace call_audio = oru::media_engine::audio;
using namespace std::chrono_literals;

// `seconds` of the bench's tone as a call's microphone hears it: 440 Hz at half
// scale, 400 ms on and 200 ms off, 48 kHz mono.
inline std::vector<std::int16_t> bench_tone(int seconds) {
    constexpr int rate = 48000;
    std::vector<std::int16_t> audio(static_cast<std::size_t>(rate) * seconds);
    for (std::size_t n = 0; n < audio.size(); ++n) {
        const bool on = (n % (rate * 6 / 10)) < static_cast<std::size_t>(rate * 4 / 10);
        audio[n] = on ? static_cast<std::int16_t>(std::lround(16383.0 * std::sin(2 * M_PI * 440.0 * n / rate))) : 0;
    }
    return audio;
}

// The engine's encoder as a voice call runs it: complexity 10 at every rate, the
// target of the channel's voice profile (the default here), in-band error correction.
inline std::uint64_t configure_call_encoder(OpusEncoder* enc) {
    const auto target = call_voice::voice_bitrate(static_cast<std::uint8_t>(oru::model::AudioProfile::voice), false, 0);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(target.first)));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(1));
    return target.first;
}

// A PulseAudio client of the engine's shape and nothing else: one threaded main loop,
// a record stream from the default source and a playback stream to the default sink,
// float samples at the devices' channels (playback at 48 kHz), the same buffer
// attributes and flags as the engine's streams (capture in 20 ms fragments; playback
// 20 ms at a time within 60 ms), the same timing read on every callback, its loop
// thread at the same real-time priority. What it reads is copied out as the engine's
// fragments are, and what it writes is the last capture copied back: it moves as much
// audio as the engine and processes none. Its loop thread's CPU and wake-ups are the
// floor of the engine's pulse thread, and its own server's share the floor of the
// server's work for a client.
//
// Given a `PulseWork`, each full capture fragment goes to it and it fills what the
// server asks for, on the loop's thread as the engine's chain and mixer run: the
// floor of the compute a call puts on that thread, in the thread's own shape.
struct PulseWork {
    virtual ~PulseWork() = default;
    virtual void captured(std::span<const float> fragment, std::uint32_t channels) = 0;
    virtual void fill(std::span<float> out, std::uint32_t channels) = 0;
};

class BarePulseClient {
public:
    BarePulseClient(const std::string& server, const char* thread_name, PulseWork* work = nullptr) : work_(work) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_set_name(loop_, thread_name);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "bare");
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, &BarePulseClient::signal, loop_);
        if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        if (pa_threaded_mainloop_start(loop_) < 0) return;
        started_ = true;
        pa_threaded_mainloop_lock(loop_);
        ok_ = open();
        pa_threaded_mainloop_unlock(loop_);
        if (ok_ && thread_ != 0) {
            if (auto refused = call_audio::raise_realtime_priority_of(thread_))
                std::fprintf(stderr, "bare client's loop stays at normal priority: %s\n", refused->c_str());
            else {
                raised_ = true;
                call_audio::settle_loop_limit_signal(loop_);
            }
        }
    }
    ~BarePulseClient() {
        if (raised_) {
            call_audio::end_realtime_priority_of(thread_);
            call_audio::settle_loop_limit_signal(loop_);
        }
        if (started_) pa_threaded_mainloop_stop(loop_);
        for (pa_stream* s : {record_, playback_})
            if (s != nullptr) {
                pa_stream_disconnect(s);
                pa_stream_unref(s);
            }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
    }
    BarePulseClient(const BarePulseClient&) = delete;
    BarePulseClient& operator=(const BarePulseClient&) = delete;

    bool ok() const { return ok_; }
    // Samples read and written so far (all channels), to check that it moves audio.
    std::uint64_t read_samples() const { return read_.load(); }
    std::uint64_t written_samples() const { return written_.load(); }

private:
    static void signal(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void stream_signal(pa_stream*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    // An operation is waited for through its callback; one not started has none.
    static void let_go(pa_operation* op) {
        if (op != nullptr) pa_operation_unref(op);
    }

    // Waits (the loop locked) until `ready` holds or a few seconds have passed.
    template <typename Ready>
    bool wait_until(Ready ready) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pa_threaded_mainloop_wait(loop_);
        }
        return true;
    }

    bool open() {
        // Every wait ends at the deadline: a timer wakes the loop now and then.
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        timeval tv{};
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, 100000);
        pa_time_event* tick = api->time_new(
            api, &tv,
            [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* loop) {
                timeval next{};
                pa_gettimeofday(&next);
                pa_timeval_add(&next, 100000);
                a->time_restart(e, &next);
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            loop_);
        const auto end_tick = [&] { api->time_free(tick); };
        if (!wait_until([&] {
                const auto s = pa_context_get_state(context_);
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            }) ||
            pa_context_get_state(context_) != PA_CONTEXT_READY) {
            end_tick();
            return false;
        }
        pa_mainloop_api_once(
            api,
            [](pa_mainloop_api*, void* self) {
                auto* me = static_cast<BarePulseClient*>(self);
                // Made real-time from the constructor's thread.
                me->thread_ = syscall(SYS_gettid);
                pa_threaded_mainloop_signal(me->loop_, 0);
            },
            this);
        // The devices' formats, as the engine asks for them.
        struct Query {
            pa_threaded_mainloop* loop;
            std::string sink, source;
            pa_sample_spec sink_spec{}, source_spec{};
            int answers = 0;
        } q{loop_, {}, {}, {}, {}, 0};
        let_go(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* q = static_cast<Query*>(user);
                if (info != nullptr) {
                    q->sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
                    q->source = info->default_source_name != nullptr ? info->default_source_name : "";
                }
                ++q->answers;
                pa_threaded_mainloop_signal(q->loop, 0);
            },
            &q));
        bool ok = wait_until([&] { return q.answers == 1 && thread_ != 0; });
        if (ok) {
            let_go(pa_context_get_sink_info_by_name(
                context_, q.sink.c_str(),
                [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                    auto* q = static_cast<Query*>(user);
                    if (eol == 0 && info != nullptr) q->sink_spec = info->sample_spec;
                    if (eol != 0) ++q->answers, pa_threaded_mainloop_signal(q->loop, 0);
                },
                &q));
            let_go(pa_context_get_source_info_by_name(
                context_, q.source.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* user) {
                    auto* q = static_cast<Query*>(user);
                    if (eol == 0 && info != nullptr) q->source_spec = info->sample_spec;
                    if (eol != 0) ++q->answers, pa_threaded_mainloop_signal(q->loop, 0);
                },
                &q));
            ok = wait_until([&] { return q.answers == 3; }) && q.sink_spec.channels > 0 && q.source_spec.channels > 0;
        }
        if (ok) {
            record_ = connect(true, q.source,
                              pa_sample_spec{PA_SAMPLE_FLOAT32LE, q.source_spec.rate, q.source_spec.channels});
            playback_ = connect(false, q.sink, pa_sample_spec{PA_SAMPLE_FLOAT32LE, 48000, q.sink_spec.channels});
            ok = record_ != nullptr && playback_ != nullptr && wait_until([&] {
                     return pa_stream_get_state(record_) != PA_STREAM_CREATING &&
                            pa_stream_get_state(playback_) != PA_STREAM_CREATING;
                 }) &&
                 pa_stream_get_state(record_) == PA_STREAM_READY && pa_stream_get_state(playback_) == PA_STREAM_READY;
        }
        if (ok) {
            uncorking_ = 2;
            for (pa_stream* s : {record_, playback_})
                let_go(pa_stream_cork(
                    s, 0,
                    [](pa_stream*, int, void* user) {
                        auto* me = static_cast<BarePulseClient*>(user);
                        --me->uncorking_;
                        pa_threaded_mainloop_signal(me->loop_, 0);
                    },
                    this));
            ok = wait_until([&] { return uncorking_ == 0; });
        }
        end_tick();
        return ok;
    }

    pa_stream* connect(bool input, const std::string& device, const pa_sample_spec& format) {
        pa_stream* s = pa_stream_new(context_, input ? "bare capture" : "bare playback", &format, nullptr);
        if (s == nullptr) return nullptr;
        pa_stream_set_state_callback(s, &BarePulseClient::stream_signal, loop_);
        // The engine's own buffer settings and flags.
        const auto shape = oru::media_engine::audio::pulse_stream_shape(input, format);
        int rc = 0;
        if (input) {
            fragment_.assign(shape.fragment_bytes / sizeof(float), 0.0F);
            channels_ = format.channels;
            pa_stream_set_read_callback(s, &BarePulseClient::on_read, this);
            rc = pa_stream_connect_record(s, device.c_str(), &shape.attr, shape.flags);
        } else {
            pa_stream_set_write_callback(s, &BarePulseClient::on_write, this);
            rc = pa_stream_connect_playback(s, device.c_str(), &shape.attr, shape.flags, nullptr, nullptr);
        }
        if (rc < 0) {
            pa_stream_unref(s);
            return nullptr;
        }
        return s;
    }

    static double latency_of(pa_stream* s) {
        pa_usec_t usec = 0;
        int negative = 0;
        return pa_stream_get_latency(s, &usec, &negative) < 0 ? 0.0 : static_cast<double>(usec);
    }

    // Gathers what arrives into 20 ms fragments, as the engine does, and drops it there.
    static void on_read(pa_stream* s, std::size_t, void* user) {
        auto* me = static_cast<BarePulseClient*>(user);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            benchmark_keep(latency_of(s));
            const std::size_t n = bytes / sizeof(float);
            const auto* in = static_cast<const float*>(data);
            for (std::size_t i = 0; i < n;) {
                const std::size_t take = std::min(n - i, me->fragment_.size() - me->fill_);
                if (in != nullptr)
                    std::copy_n(in + i, take, me->fragment_.begin() + static_cast<std::ptrdiff_t>(me->fill_));
                else
                    std::fill_n(me->fragment_.begin() + static_cast<std::ptrdiff_t>(me->fill_), take, 0.0F);
                me->fill_ += take;
                i += take;
                if (me->fill_ == me->fragment_.size()) {
                    me->fill_ = 0;
                    if (me->work_ != nullptr) me->work_->captured(me->fragment_, me->channels_);
                }
            }
            me->read_.fetch_add(n, std::memory_order_relaxed);
            pa_stream_drop(s);
        }
    }

    // Writes what the server asks for, the last fragment copied over it.
    static void on_write(pa_stream* s, std::size_t bytes, void* user) {
        auto* me = static_cast<BarePulseClient*>(user);
        void* data = nullptr;
        if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) return;
        const std::uint32_t channels = pa_stream_get_sample_spec(s)->channels;
        bytes -= bytes % (sizeof(float) * channels);
        benchmark_keep(latency_of(s));
        auto* out = static_cast<float*>(data);
        const std::size_t n = bytes / sizeof(float);
        if (me->work_ != nullptr) {
            me->work_->fill(std::span<float>(out, n), channels);
        } else {
            for (std::size_t i = 0; i < n; i += me->fragment_.size())
                std::copy_n(me->fragment_.begin(), std::min(n - i, me->fragment_.size()), out + i);
        }
        pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        me->written_.fetch_add(n, std::memory_order_relaxed);
    }

    // Keeps the timing read from being optimised away, as the engine uses it.
    static void benchmark_keep(double value) { last_latency_us.store(value, std::memory_order_relaxed); }
    static inline std::atomic<double> last_latency_us{0};

    PulseWork* work_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* record_ = nullptr;
    pa_stream* playback_ = nullptr;
    bool started_ = false;
    bool ok_ = false;
    bool raised_ = false;  // the loop thread was made real-time
    long thread_ = 0;
    int uncorking_ = 0;
    std::vector<float> fragment_;
    std::size_t fill_ = 0;
    std::uint32_t channels_ = 1;
    std::atomic<std::uint64_t> read_{0}, written_{0};
};

// The compute floor of the engine's pulse thread in a call, as a `PulseWork`: each
// 10 ms of the capture, brought to mono 16-bit, goes through the library's processing
// module with every stage on (the far end first, what was played 10 ms at a time);
// what is played is the remote voice decoded with Opus from packets made beforehand,
// in the call's packet time as a call sends them, the mono copied to each channel.
// Nothing else: no suppressor of ours, no gate, no levels, no rings, no jitter buffer
// or mixer.
//
// With `parts_chain`, the capture goes through the processing chain as the user's
// settings run it instead (the default ones: the echo module with its high-pass, the
// suppressor, the gain module, the level and the gate), the far end into its echo
// module: what the chain's own layout costs beyond the one module.
class FloorWork final : public PulseWork {
public:
    explicit FloorWork(bool parts_chain = false) {
        oru::media_bridge::install_webrtc_runtime();
        if (parts_chain) {
            chain_ = std::make_unique<call_audio::ProcessingChain>();
            call_audio::ProcessingConfig config;
            config.echo_cancellation = true;
            config.auto_gain = true;
            config.high_pass = true;
            config.noise_suppression = call_audio::NoiseSuppressionLevel::Standard;
            call_audio::configure_processing(*chain_, config);
        } else {
            module_ = oru::webrtc_binding::AudioProcessingModule::create(true, true, true, true);
        }
        int error = 0;
        decoder_ = opus_decoder_create(kRate, 1, &error);
        OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
        if (enc == nullptr) return;
        configure_call_encoder(enc);
        const auto audio = bench_tone(6);
        std::vector<unsigned char> packet(1500);
        for (std::size_t at = 0; at + kFrame <= audio.size(); at += kFrame) {
            const int bytes =
                opus_encode(enc, audio.data() + at, kFrame, packet.data(), static_cast<opus_int32>(packet.size()));
            if (bytes > 0) packets_.emplace_back(packet.begin(), packet.begin() + bytes);
        }
        opus_encoder_destroy(enc);
    }
    ~FloorWork() override {
        if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    }
    FloorWork(const FloorWork&) = delete;
    FloorWork& operator=(const FloorWork&) = delete;

    bool ok() const {
        return (module_ != nullptr || (chain_ && chain_->echo)) && decoder_ != nullptr && !packets_.empty();
    }
    std::uint64_t blocks_processed() const { return blocks_.load(); }
    std::uint64_t samples_decoded() const { return decoded_.load(); }

    void captured(std::span<const float> fragment, std::uint32_t channels) override {
        const std::size_t frames = fragment.size() / channels;
        for (std::size_t first = 0; first + kBlock <= frames; first += kBlock) {
            for (std::size_t f = 0; f < kBlock; ++f) {
                float sum = 0;
                for (std::uint32_t c = 0; c < channels; ++c) sum += fragment[(first + f) * channels + c];
                mono_[f] = sum / static_cast<float>(channels);
            }
            auto& echo = chain_ ? *chain_->echo : *module_;
            const std::size_t far_blocks = far_.size() / kBlock;
            for (std::size_t b = 0; b < far_blocks; ++b)
                (void)echo.process_reverse_stream(far_.data() + b * kBlock, kBlock, kRate, 1);
            far_.erase(far_.begin(), far_.begin() + static_cast<std::ptrdiff_t>(far_blocks * kBlock));
            if (chain_) {
                (void)call_audio::process_capture_frame(*chain_, mono_, 40, false);
            } else {
                for (std::size_t f = 0; f < kBlock; ++f) block_[f] = to_i16(mono_[f]);
                (void)module_->set_stream_delay_ms(40);
                (void)module_->process_stream(block_.data(), kBlock, kRate, 1);
            }
            blocks_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void fill(std::span<float> out, std::uint32_t channels) override {
        const std::size_t frames = out.size() / channels;
        while (pcm_.size() - pcm_read_ < frames) {
            if (pcm_read_ > 0) {
                pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(pcm_read_));
                pcm_read_ = 0;
            }
            const auto& packet = packets_[next_++ % packets_.size()];
            const std::size_t had = pcm_.size();
            pcm_.resize(had + kFrame);
            const int got = opus_decode(decoder_, packet.data(), static_cast<opus_int32>(packet.size()),
                                        pcm_.data() + had, kFrame, 0);
            pcm_.resize(had + static_cast<std::size_t>(std::max(got, 0)));
            if (got <= 0) break;
            decoded_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        }
        const std::size_t n = std::min(frames, pcm_.size() - pcm_read_);
        for (std::size_t f = 0; f < n; ++f) {
            const std::int16_t v = pcm_[pcm_read_ + f];
            for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>(v) / 32768.0F;
        }
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(n * channels), out.end(), 0.0F);
        // What was played is the echo canceller's far end.
        far_.insert(far_.end(), pcm_.begin() + static_cast<std::ptrdiff_t>(pcm_read_),
                    pcm_.begin() + static_cast<std::ptrdiff_t>(pcm_read_ + n));
        if (far_.size() > 10 * kBlock) far_.erase(far_.begin(), far_.end() - 10 * kBlock);
        pcm_read_ += n;
    }

private:
    static constexpr int kRate = 48000;
    static constexpr std::size_t kBlock = 480;
    static constexpr std::size_t kFrame = kRate / 1000 * call_voice::voice_packet_time_ms;

    static std::int16_t to_i16(float x) {
        return static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0F, 1.0F) * 32767.0F));
    }

    std::unique_ptr<oru::webrtc_binding::AudioProcessingModule> module_;
    std::unique_ptr<call_audio::ProcessingChain> chain_;
    std::array<float, kBlock> mono_{};
    OpusDecoder* decoder_ = nullptr;
    std::vector<std::vector<unsigned char>> packets_;
    std::size_t next_ = 0;
    std::vector<std::int16_t> pcm_;
    std::size_t pcm_read_ = 0;
    std::vector<std::int16_t> far_;
    std::array<std::int16_t, kBlock> block_{};
    std::atomic<std::uint64_t> blocks_{0}, decoded_{0};
};

}  // namespace oru::bench
