#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "modules/audio_device/include/audio_device_default.h"
#include "oru/webrtc_binding/runtime.hpp"

namespace oru::media_bridge {

// The device behind the engine's audio device proxy: no hardware of its own. While it
// is initialized, playout runs and external playout is off, a 10 ms pump pulls (and
// drops) remote audio so the receive path keeps moving; with external playout on the
// program pulls through `pull` and the pump sleeps. Reached only through AdmProxy, which
// answers the engine's questions about devices itself; what is not answered here is 0
// with nothing written.
class ExternalAudioDevice : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
public:
    ExternalAudioDevice() = default;
    ~ExternalAudioDevice() override;

    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override { return initialized_.load(); }
    // Playout needs no preparing: the engine may ask before every start.
    int32_t InitPlayout() override { return 0; }
    bool PlayoutIsInitialized() const override { return false; }
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    bool Playing() const override { return playing_.load(); }

    int32_t ActiveAudioLayer(AudioLayer* layer) const override {
        *layer = kDummyAudio;
        return 0;
    }
    int32_t PlayoutIsAvailable(bool*) override { return 0; }
    int32_t RecordingIsAvailable(bool*) override { return 0; }
    bool RecordingIsInitialized() const override { return false; }
    bool SpeakerIsInitialized() const override { return false; }
    bool MicrophoneIsInitialized() const override { return false; }
    int32_t StereoPlayoutIsAvailable(bool* available) const override {
        *available = true;
        return 0;
    }
    int32_t StereoRecordingIsAvailable(bool*) const override { return 0; }
    int32_t StereoRecording(bool* enabled) const override {
        *enabled = true;
        return 0;
    }
    int32_t PlayoutDelay(uint16_t*) const override { return 0; }
    int32_t EnableBuiltInAEC(bool) override { return 0; }
    int32_t EnableBuiltInAGC(bool) override { return 0; }
    int32_t EnableBuiltInNS(bool) override { return 0; }

    void set_external(bool on);
    bool pull(int16_t* samples, size_t count, uint32_t sample_rate, uint32_t channels);
    // How many times the pump has woken so far (its ticks and its resumptions).
    std::uint64_t pump_rounds() const { return pump_rounds_.load(std::memory_order_relaxed); }

private:
    // The pump runs while the device is initialized and playing; both are called on the
    // engine's worker thread (the proxy's rule), one at a time.
    void start_pump();
    void stop_pump();
    void pump();

    std::mutex transport_mutex_;
    webrtc::AudioTransport* transport_ = nullptr;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> external_{false};
    std::atomic<bool> pump_stop_{false};
    std::mutex pump_mutex_;  // guards the changes of external_ and pump_stop_ the pump waits on
    std::condition_variable pump_wake_;
    std::atomic<std::uint64_t> pump_rounds_{0};
    std::thread pump_thread_;
};

}  // namespace oru::media_bridge
