#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "modules/audio_device/include/audio_device_default.h"
#include "oru/webrtc_binding/runtime.hpp"

namespace oru::media_bridge {

// The runtime's audio device: no hardware of its own. While playout runs and external
// playout is off, a 10 ms pump pulls (and drops) remote audio so the receive path
// keeps moving; with external playout on the program pulls through `pull` and the
// pump sleeps.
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

    // A machine with no sound devices, no volume or mute control and no built-in
    // effects. Every out-argument of a 0 answer is written: the library reads it.
    int32_t ActiveAudioLayer(AudioLayer* layer) const override {
        *layer = kDummyAudio;
        return 0;
    }
    int32_t PlayoutDeviceName(uint16_t, char*, char*) override { return -1; }
    int32_t RecordingDeviceName(uint16_t, char*, char*) override { return -1; }
    bool RecordingIsInitialized() const override { return false; }
    bool MicrophoneIsInitialized() const override { return false; }
    int32_t SpeakerVolumeIsAvailable(bool* available) override { return answer_false(available); }
    int32_t MicrophoneVolumeIsAvailable(bool* available) override { return answer_false(available); }
    int32_t SpeakerMuteIsAvailable(bool* available) override { return answer_false(available); }
    int32_t MicrophoneMuteIsAvailable(bool* available) override { return answer_false(available); }
    int32_t SetSpeakerVolume(uint32_t) override { return -1; }
    int32_t SpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
    int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
    int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t SetSpeakerMute(bool) override { return -1; }
    int32_t SpeakerMute(bool*) const override { return -1; }
    int32_t SetMicrophoneMute(bool) override { return -1; }
    int32_t MicrophoneMute(bool*) const override { return -1; }
    int32_t SetStereoPlayout(bool enable) override {
        stereo_playout_.store(enable ? 1 : 0);
        return 0;
    }
    int32_t SetStereoRecording(bool enable) override {
        stereo_recording_.store(enable ? 1 : 0);
        return 0;
    }
    int32_t StereoRecordingIsAvailable(bool* available) const override { return answer_false(available); }
    int32_t StereoRecording(bool* enabled) const override {
        *enabled = stereo_recording_.load() == 1;  // false until chosen
        return 0;
    }

    void set_external(bool on);
    bool pull(int16_t* samples, size_t count, uint32_t sample_rate, uint32_t channels);
    // How many times the pump has woken so far (its ticks and its resumptions).
    std::uint64_t pump_rounds() const { return pump_rounds_.load(std::memory_order_relaxed); }

private:
    static int32_t answer_false(bool* out) {
        *out = false;
        return 0;
    }
    void pump();

    std::atomic<int> stereo_playout_{-1};  // -1 until chosen
    std::atomic<int> stereo_recording_{-1};

    std::mutex transport_mutex_;
    webrtc::AudioTransport* transport_ = nullptr;
    bool initialized_ = false;
    bool playout_initialized_ = false;
    std::atomic<bool> playing_{false};
    std::atomic<bool> external_{false};
    std::atomic<bool> pump_stop_{false};
    std::mutex pump_mutex_;  // guards the changes of external_ and pump_stop_ the pump waits on
    std::condition_variable pump_wake_;
    std::atomic<std::uint64_t> pump_rounds_{0};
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
