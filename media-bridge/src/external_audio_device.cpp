#include "external_audio_device.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "oru/base/thread_name.hpp"

namespace oru::media_bridge {

ExternalAudioDevice::~ExternalAudioDevice() { StopPlayout(); }

int32_t ExternalAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
    std::lock_guard lock(transport_mutex_);
    transport_ = transport;
    return 0;
}

int32_t ExternalAudioDevice::Init() {
    if (initialized_.exchange(true)) return 0;
    // Playout started while the device was down pumps from now on.
    if (playing_.load()) start_pump();
    return 0;
}

int32_t ExternalAudioDevice::Terminate() {
    if (!initialized_.exchange(false)) return 0;
    StopPlayout();
    return 0;
}

// A device that is not initialized has no pump: a start then only marks playout as
// running (the program's pulls answer), and the pump waits for the next Init.
int32_t ExternalAudioDevice::StartPlayout() {
    if (playing_.exchange(true)) return 0;
    if (initialized_.load()) start_pump();
    return 0;
}

int32_t ExternalAudioDevice::StopPlayout() {
    playing_ = false;
    stop_pump();
    return 0;
}

void ExternalAudioDevice::start_pump() {
    if (pump_thread_.joinable()) return;
    {
        std::lock_guard lock(pump_mutex_);
        pump_stop_ = false;
    }
    pump_thread_ = std::thread([this] { pump(); });
}

void ExternalAudioDevice::stop_pump() {
    if (!pump_thread_.joinable()) return;
    {
        std::lock_guard lock(pump_mutex_);
        pump_stop_ = true;
    }
    pump_wake_.notify_all();
    pump_thread_.join();
}

void ExternalAudioDevice::set_external(bool on) {
    {
        std::lock_guard lock(pump_mutex_);
        external_.store(on);
    }
    pump_wake_.notify_all();
}

bool ExternalAudioDevice::pull(int16_t* samples, size_t count, uint32_t sample_rate, uint32_t channels) {
    // A count the channels do not divide leaves the buffer as it was; otherwise audio
    // that cannot be had is silence.
    if (channels == 0 || count % channels != 0) return false;
    std::memset(samples, 0, count * sizeof(int16_t));
    if (!playing_.load()) return false;
    std::lock_guard lock(transport_mutex_);
    if (transport_ == nullptr) return false;
    size_t produced = 0;
    int64_t elapsed = 0;
    int64_t ntp = 0;
    transport_->NeedMorePlayData(count / channels, sizeof(int16_t) * channels, channels, sample_rate, samples, produced,
                                 &elapsed, &ntp);
    return true;
}

// While external playout is on the pump sleeps until it is switched off or playout
// stops: the program's output pulls at its own pace, and a 10 ms tick with nothing to
// do would only wake the process a hundred times a second.
void ExternalAudioDevice::pump() {
    oru::base::name_this_thread("SyntheticAudioDevice");
    std::vector<int16_t> scratch(960);
    auto deadline = std::chrono::steady_clock::now();
    std::unique_lock lock(pump_mutex_);
    while (!pump_stop_.load()) {
        pump_rounds_.fetch_add(1, std::memory_order_relaxed);
        if (external_.load()) {
            pump_wake_.wait(lock, [&] { return pump_stop_.load() || !external_.load(); });
            deadline = std::chrono::steady_clock::now();
            continue;
        }
        lock.unlock();
        pull(scratch.data(), scratch.size(), 48000, 2);
        lock.lock();
        deadline += std::chrono::milliseconds(10);
        pump_wake_.wait_until(lock, deadline, [&] { return pump_stop_.load() || external_.load(); });
    }
}

}  // namespace oru::media_bridge
