#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "modules/audio_device/include/audio_device_default.h"
#include "oru/webrtc_binding/runtime.hpp"

namespace oru::media_bridge {

// The runtime's audio device: no hardware of its own. While playout runs and external
// playout is off, a 10 ms pump pulls (and drops) remote audio so the receive path
// keeps moving; with external playout on the program pulls through `pull`.
class ExternalAudioDevice : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
public:
    ExternalAudioDevice() = default;
    ~ExternalAudioDevice() override;

    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override { return initialized_; }
    int32_t InitPlayout() override;
    bool PlayoutIsInitialized() const override { return playout_initialized_; }
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    bool Playing() const override { return playing_.load(); }
    int32_t PlayoutIsAvailable(bool* available) override;
    int32_t StereoPlayoutIsAvailable(bool* available) const override;
    int32_t StereoPlayout(bool* enabled) const override;
    int32_t RecordingIsAvailable(bool* available) override;

    void set_external(bool on);
    bool pull(int16_t* samples, size_t count, uint32_t sample_rate, uint32_t channels);

private:
    void pump();

    std::mutex transport_mutex_;
    webrtc::AudioTransport* transport_ = nullptr;
    bool initialized_ = false;
    bool playout_initialized_ = false;
    std::atomic<bool> playing_{false};
    std::atomic<bool> external_{false};
    std::atomic<bool> pump_stop_{false};
    std::thread pump_thread_;
};

// The binding's view of that device.
class BindingAudioDevice final : public webrtc_binding::AudioDevice {
public:
    explicit BindingAudioDevice(rtc::scoped_refptr<ExternalAudioDevice> device) : device_(std::move(device)) {}
    void set_external_playout(bool on) override { device_->set_external(on); }
    bool pull_playout_audio(std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                            std::uint32_t channels) override {
        return device_->pull(samples, count, sample_rate, channels);
    }

private:
    rtc::scoped_refptr<ExternalAudioDevice> device_;
};

}  // namespace oru::media_bridge
