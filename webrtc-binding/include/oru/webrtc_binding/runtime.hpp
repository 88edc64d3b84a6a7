#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "oru/webrtc_binding/audio_processing.hpp"

namespace oru::webrtc_binding {

namespace bridge {
class PeerConnectionFactory;
}

// The audio device of the process-wide runtime. The program brings its own: the
// library has none on this platform. While external playout is on, the device's own
// 10 ms pump stops pulling remote audio and the program pulls it.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual void set_external_playout(bool on) = 0;
    // Fills `count` interleaved samples (frames × channels) with the mixed remote audio;
    // false, with zeros, when count is not a multiple of channels, when playout is not
    // running or when no audio transport is attached.
    virtual bool pull_playout_audio(std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                                    std::uint32_t channels) = 0;
};

// The process-wide WebRTC runtime: its threads, its peer-connection factory and
// audio device. The media bridge provides the real one.
class Runtime {
public:
    virtual ~Runtime() = default;
    virtual std::shared_ptr<AudioDevice> audio_device() = 0;
    virtual std::unique_ptr<AudioProcessingModule> new_audio_processing(bool echo_cancellation, bool gain_control,
                                                                        bool high_pass_filter,
                                                                        bool noise_suppression) = 0;
    virtual bool has_zero_playout_delay() const = 0;
    // The engine's factory behind this runtime (null for runtimes without an engine).
    virtual std::shared_ptr<bridge::PeerConnectionFactory> peer_connection_factory() { return nullptr; }

    // The runtime of the process, made by the installed factory on first use and
    // kept while anyone holds it. Fails when no factory was installed.
    [[nodiscard]] static std::expected<std::shared_ptr<Runtime>, std::string> global();
    // The runtime if one exists, without making one.
    static std::shared_ptr<Runtime> current();

    using Factory = std::function<std::shared_ptr<Runtime>(bool zero_playout_delay)>;
    static void install_factory(Factory factory);

    // Runtimes made from now on run with the zero-playout-delay field trial. True when
    // a live runtime was built without it: nothing is recorded then (the option cannot
    // change on a live runtime). False when the request was recorded or already met.
    static bool request_zero_playout_delay();
    static bool zero_playout_delay_requested();
};

// Stores the gain clamped to 0..1 (a NaN is kept); every remote source is scaled by
// min(master × its own gain, 1), a product of no number counting as 1, before the
// library mixes the remote sources.
void set_master_playout_gain(float gain);
float master_playout_gain();

// Switches external playout on the runtime's audio device.
void set_external_playout(AudioDevice& device, bool on);
bool pull_playout_audio(AudioDevice& device, std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                        std::uint32_t channels);

// The audio device taken with external playout on. Releasing the last holder turns
// external playout off and releases the device.
class PlayoutGuard {
public:
    explicit PlayoutGuard(std::shared_ptr<AudioDevice> device);
    ~PlayoutGuard();
    PlayoutGuard(const PlayoutGuard&) = delete;
    PlayoutGuard& operator=(const PlayoutGuard&) = delete;

    bool pull(std::int16_t* samples, std::size_t count, std::uint32_t sample_rate, std::uint32_t channels);
    AudioDevice& device() { return *device_; }

private:
    std::shared_ptr<AudioDevice> device_;
};

}  // namespace oru::webrtc_binding
