#include "oru/media_engine/audio/pulse.hpp"
#include "oru/media_engine/audio/pulse_shape.hpp"

#include <signal.h>
#include <atomic>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "oru/base/guard.hpp"
#include "oru/base/log.hpp"
#include "oru/media_engine/audio/capture_fragments.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"
#include "pulse_wait.hpp"

namespace oru::media_engine::audio {

// Capture in twenty-millisecond fragments, two of the engine's blocks each: a
// block waits up to 10 ms longer, and the server sends and the connection's
// thread wakes for half as many. A server that sends smaller pieces all the
// same (a monitor follows its output's period) has them gathered here into
// fragments, so the engine and the library behind it still wake once for two.
//
// Playback is asked for twenty milliseconds at a time within 60 ms in all: the
// server keeps (60 - 2 x 20) / 2 = 10 ms in the device and the rest in the
// stream's queue, so what a callback writes is heard about 40 ms later. Asked
// for ten at a time (within 40 ms, heard 30 ms later), a call cost the client
// and its server 1.5-2 % of a core more: twice the requests, writes and loop
// passes on both sides. The device's share sets how often the server wakes to
// fill it: 5 ms cost the server a third more wake-ups and CPU for this stream,
// and no share at all (a total of only twice the request) drives it at the
// server's floor of half a millisecond (thousands of wake-ups a second). The
// stream must not wander to another device on its own, since the engine
// follows the default itself.
PulseStreamShape pulse_stream_shape(bool input, const pa_sample_spec& format) {
    const auto ten_ms = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &format));
    PulseStreamShape shape;
    shape.attr.maxlength = static_cast<std::uint32_t>(-1);
    shape.attr.tlength = input ? static_cast<std::uint32_t>(-1) : 6 * ten_ms;
    shape.attr.prebuf = static_cast<std::uint32_t>(-1);
    shape.attr.minreq = input ? static_cast<std::uint32_t>(-1) : 2 * ten_ms;
    shape.attr.fragsize = input ? 2 * ten_ms : static_cast<std::uint32_t>(-1);
    shape.flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    shape.fragment_bytes = input ? 2 * ten_ms : 0;
    return shape;
}

void settle_loop_limit_signal(pa_threaded_mainloop* loop) {
    struct Settle {
        pa_threaded_mainloop* loop;
        bool done = false;
    } settle{loop};
    pa_threaded_mainloop_lock(loop);
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(loop),
        [](pa_mainloop_api*, void* user) {
            auto* in_loop = static_cast<Settle*>(user);
            settle_realtime_limit_signal();
            in_loop->done = true;
            pa_threaded_mainloop_signal(in_loop->loop, 0);
        },
        &settle);
    while (!settle.done) pa_threaded_mainloop_wait(loop);
    pa_threaded_mainloop_unlock(loop);
}

namespace {

std::chrono::nanoseconds steady_now() { return std::chrono::steady_clock::now().time_since_epoch(); }

// Locks the threaded main loop for a scope (never on the loop's own thread).
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// How long one request to the sound server may take before it counts as failed.
constexpr std::chrono::seconds server_answer_limit{5};

struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // The kernel id of the loop's thread (0 until known), and whether it was already
    // asked to run at real-time priority.
    long loop_thread = 0;
    std::atomic<bool> priority_asked{false};
    std::atomic<bool> priority_granted{false};

    ~Connection() {
        // While the loop's thread still runs: its id is not yet anyone else's.
        if (priority_granted) {
            end_realtime_priority_of(loop_thread);
            settle_loop_limit_signal(loop);
        }
        if (loop != nullptr) pa_threaded_mainloop_stop(loop);
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_threaded_mainloop_free(loop);
    }

    std::string error() const { return pa_strerror(pa_context_errno(context)); }

    // Runs an operation and waits for it, within the server's answer limit; the
    // caller holds the loop lock.
    bool wait(pa_operation* op) {
        return wait_operation(loop, context, op, std::chrono::steady_clock::now() + server_answer_limit);
    }
};

struct DeviceQuery {
    Connection* connection;
    std::optional<DeviceInfo> info;
    pa_sample_spec format{};
};

template <typename Info>
void on_device_info(pa_context*, const Info* info, int eol, void* user) {
    base::guarded("media_engine::audio::pulse", [&] {
        auto* q = static_cast<DeviceQuery*>(user);
        if (eol == 0 && info != nullptr) {
            q->info = DeviceInfo{info->name, info->description != nullptr ? info->description : info->name};
            q->format = info->sample_spec;
        }
        if (eol != 0) pa_threaded_mainloop_signal(q->connection->loop, 0);
    });
}

struct ListQuery {
    Connection* connection;
    std::vector<DeviceInfo> devices;
    // The source the server takes as its input: kept even when it is a monitor.
    std::string default_source;
};

// A sink's monitor source plays back what goes out, not what comes in: it is no
// microphone, unless the system made it its input.
[[nodiscard]] bool is_listed(const pa_sink_info&, const ListQuery&) { return true; }
[[nodiscard]] bool is_listed(const pa_source_info& info, const ListQuery& q) {
    return info.monitor_of_sink == PA_INVALID_INDEX || q.default_source == info.name;
}

template <typename Info>
void on_list_info(pa_context*, const Info* info, int eol, void* user) {
    base::guarded("media_engine::audio::pulse", [&] {
        auto* q = static_cast<ListQuery*>(user);
        if (eol == 0 && info != nullptr && is_listed(*info, *q))
            q->devices.push_back({info->name, info->description != nullptr ? info->description : info->name});
        if (eol != 0) pa_threaded_mainloop_signal(q->connection->loop, 0);
    });
}

struct ServerQuery {
    Connection* connection;
    std::string default_sink;
    std::string default_source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    base::guarded("media_engine::audio::pulse", [&] {
        auto* q = static_cast<ServerQuery*>(user);
        if (info != nullptr) {
            q->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
            q->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
        }
        pa_threaded_mainloop_signal(q->connection->loop, 0);
    });
}

// One record or playback stream; its callbacks run on the main loop's thread.
class PulseStream final : public AudioStream {
public:
    PulseStream(std::shared_ptr<Connection> connection, bool input, std::uint32_t channels, CaptureCallback capture,
                PlaybackCallback playback, StreamErrorCallback error)
        : connection_(std::move(connection)),
          input_(input),
          channels_(channels),
          capture_(std::move(capture)),
          playback_(std::move(playback)),
          error_(std::move(error)) {}

    ~PulseStream() override {
        LoopLock lock(connection_->loop);
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    // Creates and connects the stream (corked) and waits until it is ready.
    [[nodiscard]] std::expected<void, std::string> connect(const std::string& device, std::uint32_t rate) {
        LoopLock lock(connection_->loop);
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels_)};
        if (!pa_sample_spec_valid(&format)) return std::unexpected(std::string("invalid sample format"));
        stream_ = pa_stream_new(connection_->context, input_ ? "oru capture" : "oru playback", &format, nullptr);
        if (stream_ == nullptr) return std::unexpected(connection_->error());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
        pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
        const auto shape = pulse_stream_shape(input_, format);
        int rc = 0;
        if (input_) {
            fragments_ = CaptureFragments(shape.fragment_bytes / sizeof(float));
            pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
            rc = pa_stream_connect_record(stream_, device.c_str(), &shape.attr, shape.flags);
        } else {
            pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
            rc = pa_stream_connect_playback(stream_, device.c_str(), &shape.attr, shape.flags, nullptr, nullptr);
        }
        if (rc < 0) return std::unexpected(connection_->error());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        WakeAt wake(connection_->loop, connection_->context, deadline);
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(connection_->error());
            if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("timed out"));
            pa_threaded_mainloop_wait(connection_->loop);
        }
        ready_ = true;
        return {};
    }

    [[nodiscard]] std::expected<void, std::string> start() override {
        LoopLock lock(connection_->loop);
        if (!connection_->wait(pa_stream_cork(stream_, 0, &PulseStream::on_success, connection_->loop)))
            return std::unexpected(connection_->error());
        return {};
    }

private:
    static void on_success(pa_stream*, int, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    static void on_state(pa_stream* s, void* user) {
        base::guarded("media_engine::audio::pulse", [&] {
            auto* self = static_cast<PulseStream*>(user);
            const pa_stream_state_t state = pa_stream_get_state(s);
            if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->ended_) {
                self->ended_ = true;
                const std::string text = state == PA_STREAM_FAILED
                                             ? pa_strerror(pa_context_errno(pa_stream_get_context(s)))
                                             : "stream terminated";
                self->error_(StreamErrorKind::Other, text);
            }
            pa_threaded_mainloop_signal(self->connection_->loop, 0);
        });
    }

    static void on_overflow(pa_stream*, void* user) {
        static_cast<PulseStream*>(user)->error_(StreamErrorKind::BufferOverrun, "overrun");
    }
    static void on_underflow(pa_stream*, void* user) {
        static_cast<PulseStream*>(user)->error_(StreamErrorKind::BufferUnderrun, "underrun");
    }

    std::chrono::nanoseconds latency() const {
        pa_usec_t usec = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &usec, &negative) < 0 || negative != 0) return {};
        return std::chrono::microseconds(usec);
    }

    static void on_read(pa_stream* s, std::size_t, void* user) {
        base::guarded("media_engine::audio::pulse", [&] {
            auto* self = static_cast<PulseStream*>(user);
            const void* data = nullptr;
            std::size_t bytes = 0;
            while (pa_stream_readable_size(s) > 0) {
                if (pa_stream_peek(s, &data, &bytes) < 0) return;
                if (bytes == 0) return;
                const auto now = steady_now();
                StreamTiming timing{now, now - self->latency()};
                if (data != nullptr) {
                    self->fragments_.push(
                        std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)), timing,
                        self->capture_);
                } else {
                    // A hole in the stream: silence of that length.
                    self->silence_.assign(bytes / sizeof(float), 0.0F);
                    self->fragments_.push(self->silence_, timing, self->capture_);
                }
                pa_stream_drop(s);
            }
        });
    }

    static void on_write(pa_stream* s, std::size_t bytes, void* user) {
        base::guarded("media_engine::audio::pulse", [&] {
            auto* self = static_cast<PulseStream*>(user);
            void* data = nullptr;
            if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) return;
            const std::size_t frame_bytes = sizeof(float) * self->channels_;
            bytes -= bytes % frame_bytes;
            const auto now = steady_now();
            self->playback_(std::span<float>(static_cast<float*>(data), bytes / sizeof(float)),
                            StreamTiming{now, now + self->latency()});
            pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        });
    }

    std::shared_ptr<Connection> connection_;
    bool input_;
    std::uint32_t channels_;
    CaptureCallback capture_;
    PlaybackCallback playback_;
    StreamErrorCallback error_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    bool ended_ = false;
    std::vector<float> silence_;
    CaptureFragments fragments_;
};

// Server-change subscription: default-device changes and new devices as requests.
struct Watch {
    std::shared_ptr<Connection> connection;
    DeviceRequestQueue::Sender sink;
    std::string default_sink;
    std::string default_source;
};

void on_watch_server_info(pa_context*, const pa_server_info* info, void* user) {
    base::guarded("media_engine::audio::pulse", [&] {
        auto* w = static_cast<Watch*>(user);
        if (info == nullptr) return;
        const std::string sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        const std::string source = info->default_source_name != nullptr ? info->default_source_name : "";
        if (source != w->default_source) {
            w->default_source = source;
            w->sink.send(DeviceRequest::DefaultInputChanged);
        }
        if (sink != w->default_sink) {
            w->default_sink = sink;
            w->sink.send(DeviceRequest::DefaultOutputChanged);
        }
    });
}

void on_subscription(pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* user) {
    base::guarded("media_engine::audio::pulse", [&] {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (pa_operation* op = pa_context_get_server_info(c, &on_watch_server_info, user)) pa_operation_unref(op);
        } else if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
                   kind == PA_SUBSCRIPTION_EVENT_NEW) {
            static_cast<Watch*>(user)->sink.send(DeviceRequest::DevicesChanged);
        }
    });
}

void on_context_state(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void on_learn_loop_thread(pa_mainloop_api*, void* user) {
    auto* connection = static_cast<Connection*>(user);
    // Made real-time from the engine's side.
    connection->loop_thread = syscall(SYS_gettid);
    pa_threaded_mainloop_signal(connection->loop, 0);
}

void on_context_success(pa_context*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

class PulseHost final : public DeviceHost {
public:
    explicit PulseHost(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    std::string host_name() const override { return "pulse"; }

    std::optional<DeviceInfo> default_device(bool input) override {
        LoopLock lock(connection_->loop);
        ServerQuery server{connection_.get(), {}, {}};
        if (!connection_->wait(pa_context_get_server_info(connection_->context, &on_server_info, &server)))
            return std::nullopt;
        const std::string& name = input ? server.default_source : server.default_sink;
        if (name.empty()) return std::nullopt;
        return query(input, name).info;
    }

    std::optional<DeviceInfo> find_device(bool input, const std::string& name) override {
        LoopLock lock(connection_->loop);
        return query(input, name).info;
    }

    [[nodiscard]] std::expected<std::vector<DeviceInfo>, std::string> list_devices(bool input) override {
        LoopLock lock(connection_->loop);
        ListQuery q{connection_.get(), {}, {}};
        if (input) {
            ServerQuery server{connection_.get(), {}, {}};
            if (connection_->wait(pa_context_get_server_info(connection_->context, &on_server_info, &server)))
                q.default_source = std::move(server.default_source);
        }
        const bool ok = input ? connection_->wait(pa_context_get_source_info_list(connection_->context,
                                                                                  &on_list_info<pa_source_info>, &q))
                              : connection_->wait(pa_context_get_sink_info_list(connection_->context,
                                                                                &on_list_info<pa_sink_info>, &q));
        if (!ok) return std::unexpected(connection_->error());
        return q.devices;
    }

    [[nodiscard]] std::expected<StreamFormat, std::string> default_format(bool input,
                                                                          const DeviceInfo& device) override {
        LoopLock lock(connection_->loop);
        DeviceQuery q = query(input, device.name);
        if (!q.info) return std::unexpected(fmt::format("no such device: {}", device.name));
        // The server converts any device format to the stream's: streams are float.
        return StreamFormat{q.format.channels, q.format.rate, SampleFormat::F32};
    }

    [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, std::string> build_input(
        const DeviceInfo& device, const StreamFormat& format, CaptureCallback data,
        StreamErrorCallback error) override {
        auto stream = std::make_unique<PulseStream>(connection_, true, format.channels, std::move(data), nullptr,
                                                    std::move(error));
        if (auto ok = stream->connect(device.name, format.rate); !ok) return std::unexpected(ok.error());
        raise_loop_priority();
        return stream;
    }

    [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, std::string> build_output(
        const DeviceInfo& device, const StreamFormat& format, PlaybackCallback data,
        StreamErrorCallback error) override {
        auto stream = std::make_unique<PulseStream>(connection_, false, format.channels, nullptr, std::move(data),
                                                    std::move(error));
        if (auto ok = stream->connect(device.name, format.rate); !ok) return std::unexpected(ok.error());
        return stream;
    }

    [[nodiscard]] std::expected<std::shared_ptr<void>, std::string> watch(DeviceRequestQueue::Sender sink) override {
        auto watch = std::make_shared<Watch>(Watch{connection_, std::move(sink), {}, {}});
        LoopLock lock(connection_->loop);
        ServerQuery server{connection_.get(), {}, {}};
        if (!connection_->wait(pa_context_get_server_info(connection_->context, &on_server_info, &server)))
            return std::unexpected(connection_->error());
        watch->default_sink = server.default_sink;
        watch->default_source = server.default_source;
        pa_context_set_subscribe_callback(connection_->context, &on_subscription, watch.get());
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                              PA_SUBSCRIPTION_MASK_SOURCE);
        if (!connection_->wait(
                pa_context_subscribe(connection_->context, mask, &on_context_success, connection_->loop)))
            return std::unexpected(connection_->error());
        auto connection = connection_;
        return std::shared_ptr<void>(watch.get(), [watch, connection](void*) {
            LoopLock lock(connection->loop);
            pa_context_set_subscribe_callback(connection->context, nullptr, nullptr);
        });
    }

private:
    // The capture callbacks process the microphone's blocks on the loop's thread, so
    // that thread gets the real-time priority the processing needs: at normal priority
    // a busy machine takes the processor from it in mid-block. Asked once per
    // connection; a refusal leaves it at normal priority (the engine thread has
    // already said why).
    void raise_loop_priority() {
        if (connection_->loop_thread == 0 || connection_->priority_asked.exchange(true)) return;
        if (auto refused = raise_realtime_priority_of(connection_->loop_thread))
            base::logger("media_engine::audio::pulse")
                ->debug("sound server thread stays at normal priority: {}", *refused);
        else {
            connection_->priority_granted = true;
            settle_loop_limit_signal(connection_->loop);
        }
    }

    DeviceQuery query(bool input, const std::string& name) {
        DeviceQuery q{connection_.get(), std::nullopt, {}};
        if (input) {
            // (A query that fails or goes unanswered leaves `q.info` empty.)
            (void)connection_->wait(pa_context_get_source_info_by_name(connection_->context, name.c_str(),
                                                                       &on_device_info<pa_source_info>, &q));
        } else {
            (void)connection_->wait(pa_context_get_sink_info_by_name(connection_->context, name.c_str(),
                                                                     &on_device_info<pa_sink_info>, &q));
        }
        return q;
    }

    std::shared_ptr<Connection> connection_;
};

}  // namespace

[[nodiscard]] std::expected<std::shared_ptr<DeviceHost>, VoiceError> make_pulse_host(
    std::optional<std::string> server) {
    auto connection = std::make_shared<Connection>();
    connection->loop = pa_threaded_mainloop_new();
    if (connection->loop == nullptr) return std::unexpected(VoiceError::device("cannot create the main loop"));
    pa_threaded_mainloop_set_name(connection->loop, "oru-audio-pulse");
    connection->context = pa_context_new(pa_threaded_mainloop_get_api(connection->loop), "oru");
    if (connection->context == nullptr) return std::unexpected(VoiceError::device("cannot create a context"));
    pa_context_set_state_callback(connection->context, &on_context_state, connection->loop);
    if (pa_context_connect(connection->context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
        0)
        return std::unexpected(VoiceError::device(connection->error()));
    if (pa_threaded_mainloop_start(connection->loop) < 0)
        return std::unexpected(VoiceError::device("cannot start the main loop"));
    {
        LoopLock lock(connection->loop);
        const auto deadline = std::chrono::steady_clock::now() + server_answer_limit;
        WakeAt wake(connection->loop, connection->context, deadline);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(connection->context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(VoiceError::device(connection->error()));
            if (std::chrono::steady_clock::now() >= deadline)
                return std::unexpected(VoiceError::device("the sound server did not answer"));
            pa_threaded_mainloop_wait(connection->loop);
        }
        // The loop's thread tells its kernel id from inside the loop.
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection->loop);
        pa_mainloop_api_once(api, &on_learn_loop_thread, connection.get());
        while (connection->loop_thread == 0) pa_threaded_mainloop_wait(connection->loop);
    }
    return std::shared_ptr<DeviceHost>(std::make_shared<PulseHost>(std::move(connection)));
}

}  // namespace oru::media_engine::audio
