#pragma once

// The audio device the engine's voice side is given. It owns the synthetic device and
// answers every device operation on the engine's worker thread: playout start and stop,
// callback registration and the initialisation state go to the synthetic device, the
// rest are fixed answers describing a machine with no sound devices, no volume or mute
// control and no built-in effects. The program's own audio output pulls mixed playout
// and switches external playout without the hop, so it never waits on the worker.

#include <memory>
#include <optional>

#include "external_audio_device.hpp"
#include "rtc_base/thread.h"
#include "rtc_runtime.hpp"

namespace oru::media_bridge {

class AdmProxy : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
public:
    // Made on the worker thread; initialises the device at once.
    AdmProxy(rtc::Thread* worker, rtc::scoped_refptr<ExternalAudioDevice> device);
    ~AdmProxy() override;

    int32_t ActiveAudioLayer(AudioLayer* layer) const override;
    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
    // The device was initialised when the proxy was made; this does nothing.
    int32_t Init() override { return 0; }
    int32_t Terminate() override;
    bool Initialized() const override;
    int16_t PlayoutDevices() override { return 0; }
    int16_t RecordingDevices() override { return 0; }
    int32_t PlayoutDeviceName(uint16_t, char*, char*) override { return -1; }
    int32_t RecordingDeviceName(uint16_t, char*, char*) override { return -1; }
    int32_t PlayoutIsAvailable(bool* available) override { return answer(available, true); }
    int32_t InitPlayout() override;
    bool PlayoutIsInitialized() const override;
    int32_t RecordingIsAvailable(bool* available) override { return answer(available, false); }
    bool RecordingIsInitialized() const override { return false; }
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    bool Playing() const override;
    bool Recording() const override { return false; }
    bool SpeakerIsInitialized() const override { return true; }
    bool MicrophoneIsInitialized() const override { return false; }
    int32_t SpeakerVolumeIsAvailable(bool* available) override { return answer(available, false); }
    int32_t MicrophoneVolumeIsAvailable(bool* available) override { return answer(available, false); }
    int32_t SpeakerMuteIsAvailable(bool* available) override { return answer(available, false); }
    int32_t MicrophoneMuteIsAvailable(bool* available) override { return answer(available, false); }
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
    int32_t StereoPlayoutIsAvailable(bool* available) const override { return answer(available, true); }
    int32_t SetStereoPlayout(bool enable) override;
    int32_t StereoPlayout(bool* enabled) const override;
    int32_t StereoRecordingIsAvailable(bool* available) const override { return answer(available, false); }
    int32_t SetStereoRecording(bool enable) override;
    int32_t StereoRecording(bool* enabled) const override;
    int32_t PlayoutDelay(uint16_t* delay_ms) const override;
    bool BuiltInAECIsAvailable() const override { return false; }
    bool BuiltInAGCIsAvailable() const override { return false; }
    bool BuiltInNSIsAvailable() const override { return false; }
    int32_t EnableBuiltInAEC(bool) override { return -1; }
    int32_t EnableBuiltInAGC(bool) override { return -1; }
    int32_t EnableBuiltInNS(bool) override { return -1; }

    // The program's audio output and the binding's switch: no hop.
    bool pull_playout_audio(int16_t* samples, size_t count, uint32_t sample_rate, uint32_t channels);
    void set_external_playout(bool on);

private:
    // Every answer is written on the worker thread, directly when already there.
    template <typename F>
    auto on_worker(F&& body) const {
        if (worker_->IsCurrent()) return body();
        return worker_->BlockingCall(std::forward<F>(body));
    }
    static int32_t answer(bool* out, bool value) {
        *out = value;
        return 0;
    }

    rtc::Thread* worker_;
    rtc::scoped_refptr<webrtc::AudioDeviceModule> device_module_;
    rtc::scoped_refptr<ExternalAudioDevice> device_;
    // Touched on the worker thread only.
    std::optional<bool> stereo_playout_;
    std::optional<bool> stereo_recording_;
};

// The binding's view of the device: the factory's audio device controller. It holds the
// runtime, like every handle of an engine object.
class BindingAudioDevice final : public webrtc_binding::AudioDevice {
public:
    BindingAudioDevice(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<AdmProxy> proxy)
        : runtime_(std::move(runtime)), proxy_(std::move(proxy)) {}
    void set_external_playout(bool on) override { proxy_->set_external_playout(on); }
    bool pull_playout_audio(std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                            std::uint32_t channels) override {
        return proxy_->pull_playout_audio(samples, count, sample_rate, channels);
    }

private:
    std::shared_ptr<RtcRuntime> runtime_;
    rtc::scoped_refptr<AdmProxy> proxy_;
};

}  // namespace oru::media_bridge
