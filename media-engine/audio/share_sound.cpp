/*
 * Records what other programs play through PulseAudio and feeds it to a WebRTC audio source as 10
 * ms stereo blocks at 48 kHz. spawn_stream_audio_thread starts a capture thread and waits until
 * start_loopback has connected and opened a record stream for each playing stream in scope. From
 * then on PulseAudio's loop thread fills one fifo per stream under the Capture's mutex, while the
 * capture thread sums the fifos and passes the mix through ShareBlockPacer, which adds silence
 * when nothing plays. Streams that start later join through the subscription callbacks. The
 * handle's stop flag ends the loop.
 */
#include "oru/media_engine/audio/share_sound.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <unistd.h>
#include <pulse/pulseaudio.h>

#include "oru/base/guard.hpp"
#include "oru/base/thread_name.hpp"
#include "oru/media_engine/audio/feed.hpp"
#include "pulse_wait.hpp"

namespace oru::media_engine::audio {

// 960 samples are one block: 480 frames of two channels. Setting last_packet_ to the start lets
// silence begin 20 ms in, even if no packet ever comes.
ShareBlockPacer::ShareBlockPacer(Clock::time_point start) : silent_(960, 0), start_(start), last_packet_(start) {
    pending_.reserve(7680);
}

// `frames` counts left-right pairs, so twice as many samples are appended. Null data stands for
// that much silence and still counts as a packet.
void ShareBlockPacer::add_packet(const std::int16_t* data, std::size_t frames, Clock::time_point now) {
    if (data != nullptr) {
        pending_.insert(pending_.end(), data, data + 2 * frames);
    } else {
        pending_.insert(pending_.end(), 2 * frames, 0);
    }
    last_packet_ = now;
}

// Hands out whole blocks and keeps the rest for the next call: of 2500 waiting samples, 1920 go
// out and 580 stay. A pushed span points into pending_, so it is valid only during the push.
void ShareBlockPacer::push_blocks(const Push& push) {
    std::size_t at = 0;
    while (pending_.size() - at >= 960) {
        push(std::span<const std::int16_t>(pending_.data() + at, 960));
        at += 960;
        frames_pushed_ += 480;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Silence starts once no packet has come for 20 ms, then catches up with the clock. After 1 s,
// 48000 frames are due; with 46560 pushed, three blocks follow. Real audio counts in
// frames_pushed_ too, so silence adds only what is owed.
void ShareBlockPacer::fill_silence(Clock::time_point now, const Push& push) {
    if (now - last_packet_ < std::chrono::milliseconds(20)) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
    const std::uint64_t due = static_cast<std::uint64_t>(elapsed) * 48000 / 1000000;
    while (frames_pushed_ + 480 <= due) {
        push(silent_);
        frames_pushed_ += 480;
    }
}

namespace {

// Returns 0 when the process is gone or its line cannot be read, which ends the walk in
// in_process_tree.
std::uint32_t parent_pid_of(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    std::uint32_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

}  // namespace

// Climbs from `pid` through its parents, for at most 64 steps, until it meets `root` or runs out
// at 1 or 0. The last line still matches a root of 1, while a root of 0 matches nothing.
bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        if (pid == root) return true;
        pid = parent_pid_of(pid);
    }
    return pid == root && root != 0;
}

StreamAudioHandle::StreamAudioHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

StreamAudioHandle::~StreamAudioHandle() { stop(); }

// The capture thread waits at most 10 ms at a time for a packet, so it soon sees the flag. A later
// call, such as the destructor's, finds nothing to join.
void StreamAudioHandle::stop() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

namespace {

// One record stream: a sink input's own monitor stream, or the whole output's monitor.
struct Monitor {
    // The way back from on_read, which gets only the Monitor, to the shared mutex and condition
    // variable.
    struct Capture* capture = nullptr;
    pa_stream* stream = nullptr;
    // PA_INVALID_INDEX when the stream is not tied to one input. on_new_sink_input compares it to
    // avoid recording an input twice.
    std::uint32_t sink_input = PA_INVALID_INDEX;
    std::vector<std::int16_t> fifo;  // guarded by the capture's mutex
};

// What the capture thread shares with PulseAudio's loop thread.
struct Capture {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // The tree whose streams are recorded, or (whole system) the one left out.
    std::uint32_t root_pid = 0;
    bool exclude_tree = false;
    std::vector<std::unique_ptr<Monitor>> monitors;  // changed on the loop thread only
    std::mutex mutex;
    std::condition_variable cv;
    // Set by on_read and cleared by take_mixed, both under the mutex, so a packet that arrives
    // before the wait begins is not missed.
    bool got_packet = false;

    // The order matters. Stopping the loop first means no callback can run while the streams go
    // away; the loop itself is freed last because context and streams use it. The loop's lock must
    // not be held here, as stopping waits for the loop thread.
    ~Capture() {
        if (loop != nullptr) pa_threaded_mainloop_stop(loop);
        for (auto& m : monitors) {
            if (m->stream == nullptr) continue;
            pa_stream_set_read_callback(m->stream, nullptr, nullptr);
            pa_stream_disconnect(m->stream);
            pa_stream_unref(m->stream);
        }
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_threaded_mainloop_free(loop);
    }
    std::string error() const { return pa_strerror(pa_context_errno(context)); }

    // Sums the waiting audio of every stream into whole 10 ms blocks, appended to `out`.
    void take_mixed(std::vector<std::int16_t>& out) {
        // The fullest fifo decides whether a block is made, and shorter ones count as silence, so
        // a quiet stream does not hold up the rest. With 1500 and 400 samples waiting, one block
        // goes out and 540 and 0 remain. Sums are kept as int and clamped: 30000 + 10000 becomes
        // 32767 instead of wrapping.
        std::lock_guard lock(mutex);
        got_packet = false;
        for (;;) {
            std::size_t longest = 0;
            for (auto& m : monitors) longest = std::max(longest, m->fifo.size());
            if (longest < 960) return;
            const std::size_t at = out.size();
            out.resize(at + 960, 0);
            std::vector<int> sum(960, 0);
            for (auto& m : monitors) {
                const std::size_t n = std::min<std::size_t>(960, m->fifo.size());
                for (std::size_t i = 0; i < n; ++i) sum[i] += m->fifo[i];
                m->fifo.erase(m->fifo.begin(), m->fifo.begin() + static_cast<std::ptrdiff_t>(n));
            }
            for (std::size_t i = 0; i < 960; ++i)
                out[at + i] = static_cast<std::int16_t>(std::clamp(sum[i], -32768, 32767));
        }
    }
};

void signal_loop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Runs on the loop thread. Zero bytes means the buffer is empty, and then there is nothing to
// drop. Null data with a size is a hole in the recording, which becomes zeros so that later audio
// keeps its place in time.
void on_read(pa_stream* s, std::size_t, void* user) {
    base::guarded("media_engine::audio::share", [&] {
        auto* m = static_cast<Monitor*>(user);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            {
                std::lock_guard lock(m->capture->mutex);
                const std::size_t samples = bytes / 2;
                if (data != nullptr) {
                    const auto* p = static_cast<const std::int16_t*>(data);
                    m->fifo.insert(m->fifo.end(), p, p + samples);
                } else {
                    m->fifo.insert(m->fifo.end(), samples, 0);
                }
                m->capture->got_packet = true;
            }
            // Called after the inner block has released the mutex, so the woken capture thread
            // need not wait for it.
            m->capture->cv.notify_one();
            pa_stream_drop(s);
        }
    });
}

// Wakes the last wait in start_loopback, which looks at the stream states again.
void on_stream_state(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Starts recording `source` (for one sink input: that input alone). Runs on the loop
// thread or with the loop locked.
Monitor* add_monitor(Capture& c, const std::string& source, std::uint32_t sink_input) {
    // The same format the pacer and the pushed frames assume; the samples are not converted on the
    // way.
    pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 2};
    auto m = std::make_unique<Monitor>();
    m->capture = &c;
    m->sink_input = sink_input;
    m->stream = pa_stream_new(c.context, "oru share sound", &format, nullptr);
    if (m->stream == nullptr) return nullptr;
    // Has to come before the connect below, which uses it to narrow the sink's monitor to this one
    // input.
    if (sink_input != PA_INVALID_INDEX) pa_stream_set_monitor_stream(m->stream, sink_input);
    // The callback holds the Monitor's address. It stays valid as the list grows, since the vector
    // moves only the unique_ptr.
    pa_stream_set_read_callback(m->stream, &on_read, m.get());
    pa_stream_set_state_callback(m->stream, &on_stream_state, c.loop);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for 10 ms pieces, 1920 bytes in this format, so that packets arrive at about the pace
    // of the blocks.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &format));
    if (pa_stream_connect_record(m->stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        pa_stream_unref(m->stream);
        return nullptr;
    }
    // take_mixed walks the list on the capture thread, so adding to it needs the mutex as well as
    // the loop thread or lock.
    std::lock_guard lock(c.mutex);
    c.monitors.push_back(std::move(m));
    return c.monitors.back().get();
}

// A sink input that a process of the shared tree plays, with the sink it plays on.
struct SinkInputMatch {
    std::uint32_t index;
    std::uint32_t sink;
};

// A whole-system share takes every stream but this program's own (its playback of the
// others' voices must not go back to them); a window share only its application's.
bool matches_scope(const Capture& c, const pa_sink_input_info* info) {
    const char* text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    // A stream that names no process gets 0 and is not ours: a whole-system share records it, a
    // window share leaves it out.
    const auto pid = text == nullptr ? 0 : static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    const bool ours = pid != 0 && in_process_tree(pid, c.root_pid);
    return c.exclude_tree ? !ours : ours;
}

struct Lookup {
    Capture* capture;
    std::vector<SinkInputMatch> matches;
};

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
    base::guarded("media_engine::audio::share", [&] {
        auto* l = static_cast<Lookup*>(user);
        // PulseAudio calls once for each input and then once more with `eol` set. Only that final
        // call wakes the waiting start_loopback.
        if (eol != 0) {
            pa_threaded_mainloop_signal(l->capture->loop, 0);
            return;
        }
        if (info != nullptr && matches_scope(*l->capture, info)) l->matches.push_back({info->index, info->sink});
    });
}

// `monitor` stays empty when the sink was not found, which start_loopback treats as a failure.
struct SinkLookup {
    Capture* capture;
    std::string monitor;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    base::guarded("media_engine::audio::share", [&] {
        auto* l = static_cast<SinkLookup*>(user);
        if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) l->monitor = info->monitor_source_name;
        if (eol != 0) pa_threaded_mainloop_signal(l->capture->loop, 0);
    });
}

// Waits for an operation until the start's deadline; false when it was given up. An
// operation that could not be made finds nothing, as before.
bool wait_op(Capture& c, pa_operation* op, std::chrono::steady_clock::time_point deadline) {
    if (op == nullptr) return true;
    return wait_operation(c.loop, c.context, op, deadline);
}

// A sink input that starts later: record it too when the shared tree plays it.
void on_new_sink_input_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    base::guarded("media_engine::audio::share", [&] {
        auto* pending = static_cast<std::pair<Capture*, std::uint32_t>*>(user);
        if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr)
            add_monitor(*pending->first, info->monitor_source_name, pending->second);
        // The final call, after a result or a failure alike, frees the pair that on_new_sink_input
        // allocated.
        if (eol != 0) delete pending;
    });
}

void on_new_sink_input(pa_context* ctx, const pa_sink_input_info* info, int eol, void* user) {
    base::guarded("media_engine::audio::share", [&] {
        auto* c = static_cast<Capture*>(user);
        if (eol != 0 || info == nullptr || !matches_scope(*c, info)) return;
        {
            // An input that is already recorded would otherwise enter the mix twice and sound
            // louder.
            std::lock_guard lock(c->mutex);
            for (auto& m : c->monitors)
                if (m->sink_input == info->index) return;
        }
        // Must outlive this callback, because the answer comes later. on_new_sink_input_sink owns
        // it once the request is made; if none could be made, it is deleted here.
        auto* pending = new std::pair<Capture*, std::uint32_t>(c, info->index);
        if (pa_operation* op = pa_context_get_sink_info_by_index(ctx, info->sink, &on_new_sink_input_sink, pending)) {
            pa_operation_unref(op);
        } else {
            delete pending;
        }
    });
}

void on_subscription(pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t index, void* user) {
    base::guarded("media_engine::audio::share", [&] {
        // Only new inputs matter. The monitor of an ended one stays in the list, and an empty fifo
        // adds nothing to the mix.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
            (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW)
            return;
        if (pa_operation* op = pa_context_get_sink_input_info(ctx, index, &on_new_sink_input, user))
            pa_operation_unref(op);
    });
}

void on_context_success(pa_context*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Connects, picks what to record and starts the record streams.
[[nodiscard]] std::expected<void, VoiceError> start_loopback(Capture& c, const ShareAudioScope& scope,
                                                             const std::optional<std::string>& server) {
    // Everything made here is stored in the Capture, so the early returns need no cleanup: its
    // destructor copes with a half-finished start.
    c.loop = pa_threaded_mainloop_new();
    c.context = pa_context_new(pa_threaded_mainloop_get_api(c.loop), "oru share sound");
    pa_context_set_state_callback(c.context, &signal_loop, c.loop);
    if (pa_context_connect(c.context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(c.loop) < 0)
        return std::unexpected(VoiceError::video(fmt::format("process loopback activation: {}", c.error())));
    pa_threaded_mainloop_lock(c.loop);
    // Releases the loop on every return, and so before the caller destroys the Capture, whose
    // destructor needs the lock free.
    struct Unlock {
        pa_threaded_mainloop* loop;
        ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{c.loop};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto timed_out = [] { return std::unexpected(VoiceError::video("process loopback activation timed out")); };
    // Wakes the waits below at the deadline, should the server stop answering.
    WakeAt wake(c.loop, c.context, deadline);
    // The wait gives up the lock while it sleeps and may wake for other reasons, so the state is
    // read again each round.
    for (;;) {
        const auto state = pa_context_get_state(c.context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return std::unexpected(VoiceError::video(fmt::format("process loopback activation: {}", c.error())));
        if (std::chrono::steady_clock::now() > deadline) return timed_out();
        pa_threaded_mainloop_wait(c.loop);
    }

    // Every stream in scope now, and each one that starts later; an application that
    // plays nothing yet is silence, never the whole output.
    Lookup lookup{&c, {}};
    c.exclude_tree = scope.kind == ShareAudioScope::Kind::SystemExceptOru;
    // A whole-system share takes this process as the root of the tree to leave out; a window share
    // takes the given process as the one to record.
    c.root_pid = c.exclude_tree ? static_cast<std::uint32_t>(getpid()) : scope.pid;
    if (!wait_op(c, pa_context_get_sink_input_info_list(c.context, &on_sink_input, &lookup), deadline))
        return timed_out();
    // An input plays on one sink, and recording goes through that sink's monitor source, so its
    // name is looked up first.
    for (const auto& match : lookup.matches) {
        SinkLookup sink{&c, {}};
        if (!wait_op(c, pa_context_get_sink_info_by_index(c.context, match.sink, &on_sink, &sink), deadline))
            return timed_out();
        if (sink.monitor.empty() || add_monitor(c, sink.monitor, match.index) == nullptr)
            return std::unexpected(VoiceError::video(fmt::format("process loopback init: {}", c.error())));
    }
    // Set before subscribing, so the first event already finds its handler.
    pa_context_set_subscribe_callback(c.context, &on_subscription, &c);
    if (!wait_op(c, pa_context_subscribe(c.context, PA_SUBSCRIPTION_MASK_SINK_INPUT, &on_context_success, c.loop),
                 deadline))
        return timed_out();
    // With nothing playing there are no monitors and the start succeeds at once. One failed stream
    // fails the whole start.
    for (;;) {
        bool all_ready = true;
        for (auto& m : c.monitors) {
            const auto state = pa_stream_get_state(m->stream);
            if (!PA_STREAM_IS_GOOD(state))
                return std::unexpected(VoiceError::video(fmt::format("process loopback start: {}", c.error())));
            all_ready = all_ready && state == PA_STREAM_READY;
        }
        if (all_ready) break;
        if (std::chrono::steady_clock::now() > deadline) return timed_out();
        pa_threaded_mainloop_wait(c.loop);
    }
    return {};
}

void stream_audio_thread_main(ShareAudioScope scope, std::shared_ptr<std::atomic<bool>> stop,
                              std::promise<std::expected<void, VoiceError>> report,
                              std::shared_ptr<webrtc_binding::NativeAudioSource> source,
                              std::optional<std::string> server) {
    base::name_this_thread("oru-stream-audio");
    Capture capture;
    auto started = start_loopback(capture, scope, server);
    const bool ok = started.has_value();
    // Releases the caller waiting in spawn_stream_audio_thread. `ok` is read beforehand because
    // the result is moved away here.
    report.set_value(std::move(started));
    if (!ok) return;

    // Started only after the connection is up, so the setup time is not owed as silence.
    ShareBlockPacer pacer(std::chrono::steady_clock::now());
    std::vector<std::int16_t> taken;
    const ShareBlockPacer::Push push = [&](std::span<const std::int16_t> block) {
        (void)capture_frame_now(*source, PcmFrame{block, 48000, 2, 480});
    };
    while (!stop->load()) {
        {
            std::unique_lock lock(capture.mutex);
            // The 10 ms limit keeps the loop turning without packets, for the silence and the stop
            // flag.
            capture.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return capture.got_packet; });
        }
        capture.take_mixed(taken);
        const auto now = std::chrono::steady_clock::now();
        // Packets go in before fill_silence runs with the same `now`, so a round that brought
        // audio adds no silence.
        if (!taken.empty()) pacer.add_packet(taken.data(), taken.size() / 2, now);
        taken.clear();
        pacer.push_blocks(push);
        pacer.fill_silence(now, push);
    }
    // Gives up this thread's hold on the source before the Capture is torn down at the end of the
    // function.
    source.reset();
}

}  // namespace

// Returns only once the start has succeeded or failed, so the caller gets a PulseAudio error
// directly and never a handle to a thread that did not start recording.
[[nodiscard]] std::expected<std::unique_ptr<StreamAudioHandle>, VoiceError> spawn_stream_audio_thread(
    ShareAudioScope scope, std::shared_ptr<webrtc_binding::NativeAudioSource> source,
    std::optional<std::string> server) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::expected<void, VoiceError>> report;
    auto reported = report.get_future();
    std::thread thread;
    try {
        thread =
            std::thread(stream_audio_thread_main, scope, stop, std::move(report), std::move(source), std::move(server));
    } catch (const std::system_error& e) {
        return std::unexpected(VoiceError::video(fmt::format("stream audio thread: {}", e.what())));
    }
    // Stands if the promise is destroyed unfulfilled: get() then throws future_error and this text
    // is reported.
    std::expected<void, VoiceError> outcome = std::unexpected(VoiceError::video("stream audio thread exited"));
    try {
        outcome = reported.get();
    } catch (const std::future_error&) {}
    if (!outcome) {
        // The thread is already on its way out after a failed start. Destroying it unjoined would
        // end the program.
        thread.join();
        return std::unexpected(outcome.error());
    }
    return std::make_unique<StreamAudioHandle>(stop, std::move(thread));
}

}  // namespace oru::media_engine::audio
