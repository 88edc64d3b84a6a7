#include "external_audio_device.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <pthread.h>

namespace oru::media_bridge {

ExternalAudioDevice::~ExternalAudioDevice() { StopPlayout(); }

int32_t ExternalAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
    std::lock_guard lock(transport_mutex_);
    transport_ = transport;
    return 0;
}

int32_t ExternalAudioDevice::Init() {
    initialized_ = true;
    return 0;
}

int32_t ExternalAudioDevice::Terminate() {
    StopPlayout();
    initialized_ = false;
    return 0;
}

int32_t ExternalAudioDevice::InitPlayout() {
    playout_initialized_ = true;
    return 0;
}

int32_t ExternalAudioDevice::StartPlayout() {
    if (playing_.exchange(true)) return 0;
    pump_stop_ = false;
    pump_thread_ = std::thread([this] { pump(); });
    return 0;
}

int32_t ExternalAudioDevice::StopPlayout() {
    if (!playing_.exchange(false)) return 0;
    pump_stop_ = true;
    if (pump_thread_.joinable()) pump_thread_.join();
    return 0;
}

int32_t ExternalAudioDevice::PlayoutIsAvailable(bool* available) {
    *available = true;
    return 0;
}

int32_t ExternalAudioDevice::StereoPlayoutIsAvailable(bool* available) const {
    *available = true;
    return 0;
}

int32_t ExternalAudioDevice::StereoPlayout(bool* enabled) const {
    *enabled = stereo_playout_.load() != 0;  // true until chosen
    return 0;
}

int32_t ExternalAudioDevice::RecordingIsAvailable(bool* available) {
    // The microphone reaches the library through local audio sources, never here.
    *available = false;
    return 0;
}

void ExternalAudioDevice::set_external(bool on) { external_.store(on); }

bool ExternalAudioDevice::pull(int16_t* samples, size_t count, uint32_t sample_rate, uint32_t channels) {
    std::memset(samples, 0, count * sizeof(int16_t));
    if (channels == 0 || count % channels != 0 || !playing_.load()) return false;
    std::lock_guard lock(transport_mutex_);
    if (transport_ == nullptr) return false;
    size_t produced = 0;
    int64_t elapsed = 0;
    int64_t ntp = 0;
    transport_->NeedMorePlayData(count / channels, sizeof(int16_t) * channels, channels, sample_rate, samples, produced,
                                 &elapsed, &ntp);
    return true;
}

void ExternalAudioDevice::pump() {
    pthread_setname_np(pthread_self(), "oru-rtc-playout");
    std::vector<int16_t> scratch(960);
    auto deadline = std::chrono::steady_clock::now();
    while (!pump_stop_.load()) {
        if (!external_.load()) pull(scratch.data(), scratch.size(), 48000, 2);
        deadline += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(deadline);
    }
}

}  // namespace oru::media_bridge
