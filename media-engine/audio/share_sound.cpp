#include "oru/media_engine/audio/share_sound.hpp"

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include "oru/media_engine/audio/feed.hpp"

namespace oru::media_engine::audio {

ShareBlockPacer::ShareBlockPacer(Clock::time_point start) : silent_(960, 0), start_(start), last_packet_(start) {
    pending_.reserve(7680);
}

void ShareBlockPacer::add_packet(const std::int16_t* data, std::size_t frames, Clock::time_point now) {
    if (data != nullptr) {
        pending_.insert(pending_.end(), data, data + 2 * frames);
    } else {
        pending_.insert(pending_.end(), 2 * frames, 0);
    }
    last_packet_ = now;
}

void ShareBlockPacer::push_blocks(const Push& push) {
    std::size_t at = 0;
    while (pending_.size() - at >= 960) {
        push(std::span<const std::int16_t>(pending_.data() + at, 960));
        at += 960;
        frames_pushed_ += 480;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void ShareBlockPacer::fill_silence(Clock::time_point now, const Push& push) {
    if (now - last_packet_ < std::chrono::milliseconds(20)) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
    const std::uint64_t due = static_cast<std::uint64_t>(elapsed) * 48000 / 1000000;
    while (frames_pushed_ + 480 <= due) {
        push(silent_);
        frames_pushed_ += 480;
    }
}

StreamAudioHandle::StreamAudioHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

StreamAudioHandle::~StreamAudioHandle() { stop(); }

void StreamAudioHandle::stop() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

namespace {

// What the capture thread shares with PulseAudio's loop thread.
struct Capture {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::int16_t> incoming;  // packets not yet taken by the capture thread
    bool got_packet = false;

    ~Capture() {
        if (loop != nullptr) pa_threaded_mainloop_stop(loop);
        if (stream != nullptr) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_threaded_mainloop_free(loop);
    }
    std::string error() const { return pa_strerror(pa_context_errno(context)); }
};

void signal_loop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

struct Lookup {
    Capture* capture;
    std::uint32_t pid;
    std::uint32_t sink_input = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::string monitor;
};

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
    auto* l = static_cast<Lookup*>(user);
    if (eol != 0) {
        pa_threaded_mainloop_signal(l->capture->loop, 0);
        return;
    }
    if (info == nullptr || l->sink_input != PA_INVALID_INDEX) return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (pid != nullptr && std::to_string(l->pid) == pid) {
        l->sink_input = info->index;
        l->sink = info->sink;
    }
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* l = static_cast<Lookup*>(user);
    if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) l->monitor = info->monitor_source_name;
    if (eol != 0) pa_threaded_mainloop_signal(l->capture->loop, 0);
}

void on_read(pa_stream* s, std::size_t, void* user) {
    auto* c = static_cast<Capture*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        {
            std::lock_guard lock(c->mutex);
            const std::size_t samples = bytes / 2;
            if (data != nullptr) {
                const auto* p = static_cast<const std::int16_t*>(data);
                c->incoming.insert(c->incoming.end(), p, p + samples);
            } else {
                c->incoming.insert(c->incoming.end(), samples, 0);
            }
            c->got_packet = true;
        }
        c->cv.notify_one();
        pa_stream_drop(s);
    }
}

void wait_op(Capture& c, pa_operation* op) {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(c.loop);
    pa_operation_unref(op);
}

void on_stream_state(pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Connects, picks what to record and starts the record stream.
std::expected<void, VoiceError> start_loopback(Capture& c, const ShareAudioScope& scope,
                                               const std::optional<std::string>& server) {
    c.loop = pa_threaded_mainloop_new();
    c.context = pa_context_new(pa_threaded_mainloop_get_api(c.loop), "oru share sound");
    pa_context_set_state_callback(c.context, &signal_loop, c.loop);
    if (pa_context_connect(c.context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(c.loop) < 0)
        return std::unexpected(VoiceError::video(fmt::format("process loopback activation: {}", c.error())));
    pa_threaded_mainloop_lock(c.loop);
    struct Unlock {
        pa_threaded_mainloop* loop;
        ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{c.loop};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const auto state = pa_context_get_state(c.context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return std::unexpected(VoiceError::video(fmt::format("process loopback activation: {}", c.error())));
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(VoiceError::video("process loopback activation timed out"));
        pa_threaded_mainloop_wait(c.loop);
    }

    Lookup lookup{&c, scope.pid, PA_INVALID_INDEX, PA_INVALID_INDEX, {}};
    if (scope.kind == ShareAudioScope::Kind::App)
        wait_op(c, pa_context_get_sink_input_info_list(c.context, &on_sink_input, &lookup));
    std::string source = "@DEFAULT_MONITOR@";
    if (lookup.sink_input != PA_INVALID_INDEX) {
        wait_op(c, pa_context_get_sink_info_by_index(c.context, lookup.sink, &on_sink, &lookup));
        if (!lookup.monitor.empty()) source = lookup.monitor;
    }

    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    c.stream = pa_stream_new(c.context, "oru share sound", &spec, nullptr);
    if (c.stream == nullptr) return std::unexpected(VoiceError::video(fmt::format("process loopback init: {}", c.error())));
    if (lookup.sink_input != PA_INVALID_INDEX)
        pa_stream_set_monitor_stream(c.stream, lookup.sink_input);
    pa_stream_set_read_callback(c.stream, &on_read, &c);
    pa_stream_set_state_callback(c.stream, &on_stream_state, c.loop);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
    if (pa_stream_connect_record(c.stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        return std::unexpected(VoiceError::video(fmt::format("process loopback init: {}", c.error())));
    for (;;) {
        const auto state = pa_stream_get_state(c.stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state))
            return std::unexpected(VoiceError::video(fmt::format("process loopback start: {}", c.error())));
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(VoiceError::video("process loopback activation timed out"));
        pa_threaded_mainloop_wait(c.loop);
    }
    return {};
}

void stream_audio_thread_main(ShareAudioScope scope, std::shared_ptr<std::atomic<bool>> stop,
                              std::promise<std::expected<void, VoiceError>> report,
                              std::shared_ptr<webrtc_binding::NativeAudioSource> source,
                              std::optional<std::string> server) {
    pthread_setname_np(pthread_self(), "oru-stream-audio");
    Capture capture;
    auto started = start_loopback(capture, scope, server);
    const bool ok = started.has_value();
    report.set_value(std::move(started));
    if (!ok) return;

    ShareBlockPacer pacer(std::chrono::steady_clock::now());
    std::vector<std::int16_t> taken;
    const ShareBlockPacer::Push push = [&](std::span<const std::int16_t> block) {
        (void)capture_frame_now(*source, PcmFrame{block, 48000, 2, 480});
    };
    while (!stop->load()) {
        {
            std::unique_lock lock(capture.mutex);
            capture.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return capture.got_packet; });
            taken.swap(capture.incoming);
            capture.got_packet = false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!taken.empty()) pacer.add_packet(taken.data(), taken.size() / 2, now);
        taken.clear();
        pacer.push_blocks(push);
        pacer.fill_silence(now, push);
    }
    source.reset();
}

}  // namespace

std::expected<std::unique_ptr<StreamAudioHandle>, VoiceError> spawn_stream_audio_thread(
    ShareAudioScope scope, std::shared_ptr<webrtc_binding::NativeAudioSource> source,
    std::optional<std::string> server) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::expected<void, VoiceError>> report;
    auto reported = report.get_future();
    std::thread thread;
    try {
        thread = std::thread(stream_audio_thread_main, scope, stop, std::move(report), std::move(source),
                             std::move(server));
    } catch (const std::system_error& e) {
        return std::unexpected(VoiceError::video(fmt::format("stream audio thread: {}", e.what())));
    }
    std::expected<void, VoiceError> outcome = std::unexpected(VoiceError::video("stream audio thread exited"));
    try {
        outcome = reported.get();
    } catch (const std::future_error&) {
    }
    if (!outcome) {
        thread.join();
        return std::unexpected(outcome.error());
    }
    return std::make_unique<StreamAudioHandle>(stop, std::move(thread));
}

}  // namespace oru::media_engine::audio
