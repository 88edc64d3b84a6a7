#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oru/media_engine/audio/engine.hpp"
#include "oru/media_engine/audio/mixer.hpp"

namespace oru::media_engine::audio {

// A running device stream; dropping it stops its callbacks and closes the device.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    [[nodiscard]] virtual std::expected<void, std::string> start() = 0;
};

struct DeviceInfo {
    std::string name;          // the host's device name (what follows "pulse:")
    std::string display_name;  // for people
};

struct StreamFormat {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// Timing handed to the data callbacks: the callback instant and the device instant of
// the buffer's first frame (capture: when it was captured; playback: when it plays).
struct StreamTiming {
    std::chrono::nanoseconds callback{0};
    std::chrono::nanoseconds device{0};
};

using CaptureCallback = std::function<void(std::span<const float> samples, const StreamTiming& timing)>;
using PlaybackCallback = std::function<void(std::span<float> buffer, const StreamTiming& timing)>;
using StreamErrorCallback = std::function<void(StreamErrorKind kind, const std::string& text)>;

// The audio device layer. The program needs only these operations of it.
class DeviceHost {
public:
    virtual ~DeviceHost() = default;
    virtual std::string host_name() const = 0;
    virtual std::optional<DeviceInfo> default_device(bool input) = 0;
    virtual std::optional<DeviceInfo> find_device(bool input, const std::string& name) = 0;
    [[nodiscard]] virtual std::expected<std::vector<DeviceInfo>, std::string> list_devices(bool input) = 0;
    [[nodiscard]] virtual std::expected<StreamFormat, std::string> default_format(bool input,
                                                                                  const DeviceInfo& device) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input(
        const DeviceInfo& device, const StreamFormat& format, CaptureCallback data, StreamErrorCallback error) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_output(
        const DeviceInfo& device, const StreamFormat& format, PlaybackCallback data, StreamErrorCallback error) = 0;
    // Default-device and device-arrival notifications as device requests; the returned
    // object unsubscribes when dropped.
    [[nodiscard]] virtual std::expected<std::shared_ptr<void>, std::string> watch(DeviceRequestQueue::Sender sink) = 0;
};

struct DeviceStreams {
    std::mutex mutex;
    std::unique_ptr<AudioStream> input_stream;
    std::unique_ptr<AudioStream> output_stream;
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    bool input_fell_back = false;
    bool output_fell_back = false;
    bool input_failed = false;
    bool output_failed = false;
};

[[nodiscard]] std::expected<DeviceInfo, VoiceError> find_audio_device(DeviceHost& host, bool input,
                                                                      const std::string& id);

// One entry of the device listing: `id` is what find_audio_device accepts ("pulse:"
// and the device name), `name` the name people read.
struct AudioDeviceEntry {
    std::string id;
    std::string name;
    bool is_default = false;
};
[[nodiscard]] std::expected<std::vector<AudioDeviceEntry>, VoiceError> list_input_devices(DeviceHost& host);
[[nodiscard]] std::expected<std::vector<AudioDeviceEntry>, VoiceError> list_output_devices(DeviceHost& host);

CaptureWriter new_capture_ring(const DeviceContext& context, std::uint32_t rate);

// Both run with the DeviceStreams lock held by the caller.
[[nodiscard]] std::expected<void, VoiceError> open_capture_device(DeviceHost& host, const DeviceContext& context,
                                                                  DeviceStreams& streams);
[[nodiscard]] std::expected<void, VoiceError> open_playback_device(DeviceHost& host, const DeviceContext& context,
                                                                   DeviceStreams& streams);

// Capture callback body: channel mean into the capture ring, latency, wake.
void capture_callback(CaptureWriter& writer, std::span<const float> samples, std::uint32_t channels,
                      const StreamTiming& timing);

// Starts an engine on devices.
[[nodiscard]] std::expected<std::unique_ptr<AudioEngine>, VoiceError> spawn_device_watcher(
    std::shared_ptr<DeviceHost> host, EngineConfig config, MediaEventSender events);

// Which directions a batch of device requests reopens, from the streams' state.
struct ReopenPlan {
    bool input = false;
    bool output = false;
    bool shutdown = false;
};
ReopenPlan plan_reopen(std::span<const DeviceRequest> batch, const DeviceStreams& streams);

// One virtual input and output, called once per 10 ms tick by the virtual clock.
class VirtualAudioIo {
public:
    virtual ~VirtualAudioIo() = default;
    virtual void fill_input(std::span<float, 480> block) = 0;
    virtual void take_output(std::span<const float, 960> block) = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<AudioEngine>, VoiceError> spawn_virtual_clock(
    ProcessingConfig processing, std::unique_ptr<VirtualAudioIo> io, MediaEventSender events);

// Deadline step of the virtual clock: the next deadline, and whether to sleep until it.
std::chrono::steady_clock::time_point next_virtual_deadline(std::chrono::steady_clock::time_point deadline,
                                                            std::chrono::steady_clock::time_point now);

}  // namespace oru::media_engine::audio
