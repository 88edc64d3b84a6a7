/*
 * Opens an engine's capture and playback devices, finds and lists devices by id, and reopens them
 * when a stream ends or the system's devices change. spawn_device_watcher starts the engine, opens
 * both directions and hands the request queue to a thread, which gathers requests, lets
 * plan_reopen pick the directions and calls the same open functions. The watcher and the engine's
 * own reopen calls share one DeviceStreams, and its mutex must be held around planning and
 * opening. Captured audio passes from the stream callback through a ring to the engine.
 */
#include "oru/media_engine/audio/devices.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backend_access.hpp"
#include "oru/base/log.hpp"
#include "oru/base/thread_name.hpp"

namespace oru::media_engine::audio {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = base::logger("media_engine::audio::engine");
    return logger;
}

// The sizes are compared first, so std::equal cannot read past b. The casts are needed because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct Chosen {
    DeviceInfo device;
};

// Resolves the wanted id, or takes the system default if there is none. fell_back becomes true
// only when an id was given but not found and a default took its place; plan_reopen uses it later
// to try the wanted device again. On an error fell_back keeps its earlier value.
[[nodiscard]] std::expected<DeviceInfo, VoiceError> choose_device(DeviceHost& host, bool input,
                                                                  const std::optional<std::string>& id,
                                                                  bool& fell_back) {
    const char* dir = input ? "input" : "output";
    if (id) {
        auto found = find_audio_device(host, input, *id);
        if (found) {
            fell_back = false;
            return found;
        }
        if (found.error().kind != VoiceError::Kind::DeviceNotFound) return found;
        log()->info("audio {} device {} is gone: using the default", dir, *id);
        auto fallback = host.default_device(input);
        if (!fallback) return std::unexpected(VoiceError::no_device(dir));
        fell_back = true;
        return *fallback;
    }
    auto fallback = host.default_device(input);
    if (!fallback) return std::unexpected(VoiceError::no_device(dir));
    fell_back = false;
    return *fallback;
}

// Sends DeviceRecovered only on the step from failed to working, so repeated good opens send
// nothing. The old flag has to be read before it is overwritten.
void note_outcome(const DeviceContext& context, bool input, bool& failed_flag, bool ok) {
    const bool was_failed = failed_flag;
    failed_flag = !ok;
    if (ok && was_failed) context.events.send(DeviceRecovered{input});
}

}  // namespace

[[nodiscard]] std::expected<DeviceInfo, VoiceError> find_audio_device(DeviceHost& host, bool input,
                                                                      const std::string& id) {
    // Ids have the form host:name, as list_devices builds them. The split is at the first colon,
    // so a device name may contain colons: for host X, the id x:Mic:2 looks up Mic:2. Case is
    // ignored in the host part only.
    const auto colon = id.find(':');
    if (colon == std::string::npos || !iequals(std::string_view(id).substr(0, colon), host.host_name()))
        return std::unexpected(VoiceError::device_not_found(id));
    auto found = host.find_device(input, id.substr(colon + 1));
    if (!found) return std::unexpected(VoiceError::device_not_found(id));
    return *found;
}

namespace {

[[nodiscard]] std::expected<std::vector<AudioDeviceEntry>, VoiceError> list_devices(DeviceHost& host, bool input) {
    auto devices = host.list_devices(input);
    if (!devices) return std::unexpected(VoiceError::device(devices.error()));
    const auto fallback = host.default_device(input);
    std::vector<AudioDeviceEntry> entries;
    for (const auto& d : *devices) {
        // Without a name the id would have nothing after its colon, so such a device is left out.
        if (d.name.empty()) continue;
        entries.push_back({host.host_name() + ":" + d.name, d.display_name.empty() ? d.name : d.display_name,
                           fallback && fallback->name == d.name});
    }
    return entries;
}

}  // namespace

[[nodiscard]] std::expected<std::vector<AudioDeviceEntry>, VoiceError> list_input_devices(DeviceHost& host) {
    return list_devices(host, true);
}

[[nodiscard]] std::expected<std::vector<AudioDeviceEntry>, VoiceError> list_output_devices(DeviceHost& host) {
    return list_devices(host, false);
}

// Makes a fresh ring for one opening of the input and sends its reading end to the engine with the
// rate; the writing end stays with the stream callback. rate / 5 asks for a fifth of a second of
// mono samples, 9600 at 48000 Hz.
CaptureWriter new_capture_ring(const DeviceContext& context, std::uint32_t rate) {
    auto [writer, reader] = make_ring<float>(rate / 5);
    context.commands.send(SetCaptureStream{std::move(reader), rate});
    return CaptureWriter{std::move(writer), context.shared, context.wake, context.core};
}

void capture_callback(CaptureWriter& writer, std::span<const float> samples, std::uint32_t channels,
                      const StreamTiming& timing) {
    // Latency here is the time from capture to callback. It is updated only if the device time is
    // set and not later than the callback; otherwise the last value stays. A gap of 5000000 ns is
    // stored as 5 ms.
    if (timing.callback >= timing.device && timing.device.count() != 0) {
        const auto ns = (timing.callback - timing.device).count();
        writer.shared->capture_latency_ms.store(static_cast<float>(static_cast<double>(ns) / 1e6));
    }
    // Zero channels count as one, which keeps the divisions below valid. 960 samples in 2 channels
    // give 480 frames.
    const std::uint32_t c = std::max<std::uint32_t>(channels, 1);
    const std::size_t frames = samples.size() / c;
    const std::size_t room = writer.ring.free_space(frames);
    // If the ring is short of space, the end of this buffer is dropped and counted: with room for
    // 300 of 480 frames, the first 300 are written and 180 are added to the count.
    if (room < frames) writer.shared->capture_overflow.fetch_add(frames - room, std::memory_order_relaxed);
    const std::size_t n = std::min(room, frames);
    // Channels are averaged, not summed, so the level does not grow with their number: 0.5 and 0.1
    // give 0.3.
    const float inv = 1.0F / static_cast<float>(c);
    for (std::size_t f = 0; f < n; ++f) {
        float sum = 0.0F;
        for (std::uint32_t ch = 0; ch < c; ++ch) sum += samples[f * c + ch];
        writer.ring.put(sum * inv);
    }
    if (n > 0) writer.ring.publish();
    // Called even when no frame was written, so a full ring does not stop the engine passes.
    run_capture_tick(writer);
}

// Closes the present input before it picks a device, and sets input_stream only once the new
// stream has started. After an error there is therefore no input stream, and input_failed is set.
[[nodiscard]] std::expected<void, VoiceError> open_capture_device(DeviceHost& host, const DeviceContext& context,
                                                                  DeviceStreams& streams) {
    streams.input_stream.reset();
    auto result = [&]() -> std::expected<void, VoiceError> {
        auto device = choose_device(host, true, streams.input_device, streams.input_fell_back);
        if (!device) return std::unexpected(device.error());
        auto format = host.default_format(true, *device);
        if (!format) return std::unexpected(VoiceError::device(format.error()));
        if (!sample_format_supported(format->format))
            return std::unexpected(
                VoiceError::unsupported_format(fmt::format("input {}", sample_format_name(format->format))));
        auto writer = std::make_shared<CaptureWriter>(new_capture_ring(context, format->rate));
        const std::uint32_t channels = format->channels;
        // A copy, since the error callback can run long after this call has returned.
        DeviceContext error_context = context;
        auto stream = host.build_input(
            *device, *format,
            [writer, channels](std::span<const float> samples, const StreamTiming& timing) {
                capture_callback(*writer, samples, channels, timing);
            },
            [error_context](StreamErrorKind kind, const std::string& text) {
                on_stream_error(error_context, true, kind, text);
            });
        if (!stream) {
            log()->debug("audio input with {}: {}", "Default", stream.error());
            return std::unexpected(VoiceError::device(stream.error()));
        }
        if (auto started = (*stream)->start(); !started) return std::unexpected(VoiceError::device(started.error()));
        log()->info("audio input: {} ({} ch, {} Hz, {})", device->display_name, format->channels, format->rate,
                    sample_format_name(format->format));
        streams.input_stream = std::move(*stream);
        return {};
    }();
    note_outcome(context, true, streams.input_failed, result.has_value());
    return result;
}

[[nodiscard]] std::expected<void, VoiceError> open_playback_device(DeviceHost& host, const DeviceContext& context,
                                                                   DeviceStreams& streams) {
    streams.output_stream.reset();
    auto result = [&]() -> std::expected<void, VoiceError> {
        auto device = choose_device(host, false, streams.output_device, streams.output_fell_back);
        if (!device) return std::unexpected(device.error());
        auto format = host.default_format(false, *device);
        if (!format) return std::unexpected(VoiceError::device(format.error()));
        const std::uint16_t channels = std::max<std::uint16_t>(format->channels, 1);
        // 48000 Hz is tried first because it needs no resampler. The device's own rate follows
        // only if that stream cannot be built; a failure to start ends the search at once. A
        // default of 44100 gives the list 48000, 44100, a default of 48000 a single attempt.
        std::vector<std::uint32_t> rates{48000};
        if (format->rate != 48000) rates.push_back(format->rate);
        std::string last_error;
        for (std::uint32_t rate : rates) {
            // Each attempt gets its own state, because the stream's callback shares ownership of
            // it.
            auto state = std::make_shared<PlaybackState>();
            state->mixer = make_output_mixer(context, channels);
            if (rate != 48000) {
                auto resampler = PlaybackResampler::create(rate);
                if (!resampler) return std::unexpected(VoiceError::resampler(resampler.error()));
                state->resampler = std::move(*resampler);
                state->fifo.reserve(16 * 2 * (rate / 100 + 64));
            }
            if (!sample_format_supported(format->format))
                return std::unexpected(
                    VoiceError::unsupported_format(fmt::format("output {}", sample_format_name(format->format))));
            StreamFormat wanted{channels, rate, format->format};
            std::shared_ptr<EngineShared> shared = context.shared;
            DeviceContext error_context = context;
            auto stream = host.build_output(
                *device, wanted,
                [state, channels, shared](std::span<float> buffer, const StreamTiming& timing) {
                    // The reverse of the capture case: the device time lies ahead, since a buffer
                    // is heard after it is filled.
                    if (timing.device >= timing.callback && timing.device.count() != 0) {
                        const auto ns = (timing.device - timing.callback).count();
                        shared->playback_latency_ms.store(static_cast<float>(static_cast<double>(ns) / 1e6));
                    }
                    playback_body_f32(*state, buffer, channels);
                },
                [error_context](StreamErrorKind kind, const std::string& text) {
                    on_stream_error(error_context, false, kind, text);
                });
            if (!stream) {
                log()->debug("audio output at {} Hz with {}: {}", rate, "Default", stream.error());
                last_error = stream.error();
                continue;
            }
            if (auto started = (*stream)->start(); !started)
                return std::unexpected(VoiceError::device(started.error()));
            log()->info("audio output: {} ({} ch, {} Hz)", device->display_name, channels, rate);
            streams.output_stream = std::move(*stream);
            return {};
        }
        return std::unexpected(VoiceError::device(last_error));
    }();
    note_outcome(context, false, streams.output_failed, result.has_value());
    return result;
}

// Turns a batch of requests into at most one reopen for each direction. A changed default matters
// only to a direction that follows the default, fell back to it or failed. With a working input
// chosen by id, DefaultInputChanged plus ReopenOutput gives input false and output true.
ReopenPlan plan_reopen(std::span<const DeviceRequest> batch, const DeviceStreams& s) {
    ReopenPlan plan;
    // Shutdown wins wherever it stands in the batch, and the plan then asks for no reopen.
    for (DeviceRequest r : batch) {
        if (r == DeviceRequest::Shutdown) {
            plan.shutdown = true;
            return plan;
        }
    }
    const bool input_follows = !s.input_device.has_value();
    const bool output_follows = !s.output_device.has_value();
    for (DeviceRequest r : batch) {
        switch (r) {
            case DeviceRequest::ReopenInput: plan.input = true; break;
            case DeviceRequest::ReopenOutput: plan.output = true; break;
            case DeviceRequest::DefaultInputChanged:
                plan.input = plan.input || input_follows || s.input_fell_back || s.input_failed;
                break;
            case DeviceRequest::DefaultOutputChanged:
                plan.output = plan.output || output_follows || s.output_fell_back || s.output_failed;
                break;
            // A new device list may bring back a wanted device, so it concerns only directions
            // that fell back or failed; one on a working default is not disturbed.
            case DeviceRequest::DevicesChanged:
                plan.input = plan.input || s.input_fell_back || s.input_failed;
                plan.output = plan.output || s.output_fell_back || s.output_failed;
                break;
            case DeviceRequest::Shutdown: break;
        }
    }
    return plan;
}

namespace {

// Body of the watcher thread. Holding subscription as a parameter keeps it alive until the loop
// ends.
void watch_default_devices(DeviceRequestQueue::Receiver requests, DeviceContext context,
                           std::shared_ptr<DeviceStreams> streams, std::shared_ptr<DeviceHost> host,
                           std::expected<std::shared_ptr<void>, std::string> subscription) {
    base::name_this_thread("oru-audio-devices");
    // The loop still runs without notifications, because the requests from on_stream_error arrive
    // through the same queue.
    if (!subscription) {
        log()->warn("not following default-device changes: {}",
                    VoiceError::voice(fmt::format("device notifications: {}", subscription.error())).text());
    }
    std::vector<DeviceRequest> batch;
    for (;;) {
        DeviceRequest first{};
        if (requests.receive(first) != DeviceRequestQueue::Status::Value) break;
        batch.assign(1, first);
        bool closed = false;
        for (;;) {
            DeviceRequest next{};
            // The wait starts anew with each request, so a batch is complete after 300 ms of
            // quiet: requests at 0, 200 and 400 ms are handled together at about 700 ms. A burst
            // of notifications thus reopens a device once, not several times.
            const auto status = requests.receive(next, std::chrono::milliseconds(300));
            if (status == DeviceRequestQueue::Status::Timeout) break;
            if (status == DeviceRequestQueue::Status::Closed) {
                closed = true;
                break;
            }
            batch.push_back(next);
        }
        if (closed) break;
        // Held from planning to opening, so that reopen_input_device and reopen_output_device
        // cannot change the ids or streams in between.
        std::lock_guard lock(streams->mutex);
        const ReopenPlan plan = plan_reopen(batch, *streams);
        if (plan.shutdown) break;
        if (plan.input) {
            // A failed open is reported and not repeated here; the flag set by note_outcome lets a
            // later device change try again.
            if (auto r = open_capture_device(*host, context, *streams); !r)
                report_device_error(context, true, r.error());
        }
        if (plan.output) {
            if (auto r = open_playback_device(*host, context, *streams); !r)
                report_device_error(context, false, r.error());
        }
    }
}

}  // namespace

// Fails if the engine or the watcher thread cannot be set up. A device that does not open is only
// reported as an event, and the engine is still returned, since the watcher can open the device
// later.
[[nodiscard]] std::expected<std::unique_ptr<AudioEngine>, VoiceError> spawn_device_watcher(
    std::shared_ptr<DeviceHost> host, EngineConfig config, MediaEventSender events) {
    const auto input = config.input_device;
    const auto output = config.output_device;
    auto engine = spawn_engine_thread(std::move(config), std::move(events));
    if (!engine) return engine;
    AudioEngine& e = **engine;
    EngineBackendAccess::host(e) = host;
    auto streams = EngineBackendAccess::streams(e);
    // Subscribe before the devices open: a default that changes while they open is
    // then either in what they open or reported afterwards, never missed.
    auto subscription = host->watch(e.context().device_requests);
    {
        std::lock_guard lock(streams->mutex);
        streams->input_device = input;
        streams->output_device = output;
        if (auto r = open_capture_device(*host, e.context(), *streams); !r)
            report_device_error(e.context(), true, r.error());
        if (auto r = open_playback_device(*host, e.context(), *streams); !r)
            report_device_error(e.context(), false, r.error());
    }
    // Requests sent while the devices were opening have waited in this queue and are the first the
    // watcher reads.
    auto requests = EngineBackendAccess::take_requests(e);
    if (requests) {
        try {
            EngineBackendAccess::watcher(e) = std::thread(watch_default_devices, std::move(*requests), e.context(),
                                                          streams, host, std::move(subscription));
        } catch (const std::system_error& err) {
            // Returning here destroys the engine, whose destructor closes the streams and joins
            // the engine thread.
            return std::unexpected(VoiceError::voice(fmt::format("device watcher thread: {}", err.what())));
        }
    }
    return engine;
}

}  // namespace oru::media_engine::audio
