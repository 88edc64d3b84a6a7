/*
 * Presents the synthetic device to the engine as its audio device module. The engine calls defined
 * here run through on_worker, which blocks the caller until the worker thread has answered, so
 * they cannot overlap and the two stereo flags need no lock. Stereo choices are only remembered
 * here and are not passed to the device. The program's own audio path goes straight to the device
 * on the calling thread.
 */
#include "adm_proxy.hpp"

#include <algorithm>
#include <cstring>

#include "rtc_base/logging.h"

namespace oru::media_bridge {

// device_module_ is declared before device_, so it copies the reference before device_ moves it
// away; with the two members swapped it would be null.
AdmProxy::AdmProxy(rtc::Thread* worker, rtc::scoped_refptr<ExternalAudioDevice> device)
    : worker_(worker), device_module_(device), device_(std::move(device)) {
    // A failure is only logged: the proxy still exists, and Initialized() gives the device's own
    // answer.
    if (device_->Init() != 0) RTC_LOG(LS_ERROR) << "AdmProxy: Failed to initialize synthetic ADM";
}

AdmProxy::~AdmProxy() {
    RTC_LOG(LS_VERBOSE) << "AdmProxy::~AdmProxy()";
    // The hop blocks, so the members are still alive while the worker terminates the device and
    // drops this reference.
    on_worker([this] {
        device_module_->Terminate();
        device_module_ = nullptr;
    });
    device_ = nullptr;
}

int32_t AdmProxy::ActiveAudioLayer(AudioLayer* layer) const {
    return on_worker([layer] {
        *layer = kDummyAudio;
        return int32_t{0};
    });
}

int32_t AdmProxy::RegisterAudioCallback(webrtc::AudioTransport* transport) {
    return on_worker([this, transport] {
        device_module_->RegisterAudioCallback(transport);
        return int32_t{0};
    });
}

int32_t AdmProxy::Terminate() {
    return on_worker([this] { return device_module_->Terminate(); });
}
bool AdmProxy::Initialized() const {
    return on_worker([this] { return device_module_->Initialized(); });
}
int32_t AdmProxy::InitPlayout() {
    return on_worker([this] { return device_module_->InitPlayout(); });
}
bool AdmProxy::PlayoutIsInitialized() const {
    return on_worker([this] { return device_module_->PlayoutIsInitialized(); });
}
int32_t AdmProxy::StartPlayout() {
    return on_worker([this] { return device_module_->StartPlayout(); });
}
int32_t AdmProxy::StopPlayout() {
    return on_worker([this] {
        device_module_->StopPlayout();
        return int32_t{0};
    });
}
bool AdmProxy::Playing() const {
    return on_worker([this] { return device_module_->Playing(); });
}
int32_t AdmProxy::PlayoutDelay(uint16_t* delay_ms) const {
    return on_worker([this, delay_ms] { return device_module_->PlayoutDelay(delay_ms); });
}

int32_t AdmProxy::SetStereoPlayout(bool enable) {
    return on_worker([this, enable] {
        stereo_playout_ = enable;
        return int32_t{0};
    });
}
// Until SetStereoPlayout is called the answer is stereo; the recording counterpart below starts as
// mono.
int32_t AdmProxy::StereoPlayout(bool* enabled) const {
    return on_worker([this, enabled] {
        *enabled = stereo_playout_.value_or(true);
        return int32_t{0};
    });
}
int32_t AdmProxy::SetStereoRecording(bool enable) {
    return on_worker([this, enable] {
        stereo_recording_ = enable;
        return int32_t{0};
    });
}
int32_t AdmProxy::StereoRecording(bool* enabled) const {
    return on_worker([this, enabled] {
        *enabled = stereo_recording_.value_or(false);
        return int32_t{0};
    });
}

// count is in single int16 values, not frames. With no device held, that many are zeroed, so the
// caller gets silence along with false.
bool AdmProxy::pull_playout_audio(int16_t* samples, size_t count, uint32_t sample_rate, uint32_t channels) {
    if (!device_) {
        std::fill_n(samples, count, int16_t{0});
        return false;
    }
    return device_->pull(samples, count, sample_rate, channels);
}

void AdmProxy::set_external_playout(bool on) {
    if (device_) device_->set_external(on);
}

}  // namespace oru::media_bridge
