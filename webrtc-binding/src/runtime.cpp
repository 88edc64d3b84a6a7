#include "oru/webrtc_binding/runtime.hpp"

#include "oru/base/log.hpp"

#include <algorithm>
#include <map>
#include <atomic>
#include <cmath>
#include <mutex>

namespace oru::webrtc_binding {

namespace {

struct RuntimeSlot {
    std::mutex mutex;
    Runtime::Factory factory;
    std::weak_ptr<Runtime> current;
    bool zero_playout_delay = false;
};

RuntimeSlot& slot() {
    static RuntimeSlot s;
    return s;
}

std::atomic<float> g_master_gain{1.0F};

const std::shared_ptr<spdlog::logger>& runtime_log() {
    static const auto log = base::logger("rtc_engine::peer_runtime");
    return log;
}

}  // namespace

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::global() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (auto existing = s.current.lock()) return existing;
    if (!s.factory) return std::unexpected(std::string("no WebRTC runtime is installed"));
    runtime_log()->debug("PeerRuntime::new()");
    auto made = s.factory(s.zero_playout_delay);
    if (!made) return std::unexpected(std::string("the WebRTC runtime could not be created"));
    // Every holder shares one handle, whose release writes the drop line and then lets
    // the runtime go; the next call makes a new one.
    auto* runtime = made.get();
    std::shared_ptr<Runtime> held(runtime, [made = std::move(made)](Runtime*) mutable {
        runtime_log()->debug("PeerRuntime::drop()");
        made.reset();
    });
    s.current = held;
    return held;
}

std::shared_ptr<Runtime> Runtime::current() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.current.lock();
}

void Runtime::install_factory(Factory factory) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.factory = std::move(factory);
}

bool Runtime::request_zero_playout_delay() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    // A live runtime cannot take the option any more: the request is refused and not
    // recorded, so the next runtime is built as this one was unless asked again.
    auto existing = s.current.lock();
    if (existing && !existing->has_zero_playout_delay()) return true;
    s.zero_playout_delay = true;
    return false;
}

bool Runtime::zero_playout_delay_requested() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.zero_playout_delay;
}

std::unique_ptr<AudioProcessingModule> AudioProcessingModule::create(bool echo_cancellation, bool gain_control,
                                                                     bool high_pass_filter, bool noise_suppression) {
    auto runtime = Runtime::global();
    if (!runtime) return nullptr;
    return (*runtime)->new_audio_processing(echo_cancellation, gain_control, high_pass_filter, noise_suppression);
}

[[nodiscard]] std::expected<void, std::string> check_audio_block(std::size_t length, std::uint32_t sample_rate,
                                                                 std::uint32_t channels) {
    const std::size_t frame = static_cast<std::size_t>(sample_rate / 100) * channels;
    if (channels == 0 || frame == 0 || length == 0 || length % frame != 0)
        return std::unexpected(std::string("slice must have a multiple of 10ms worth of samples"));
    return {};
}

void set_master_playout_gain(float gain) {
    // A NaN is kept: the effective gain of every source then has no number, and such a
    // gain plays the sources as they came.
    if (gain < 0.0F) gain = 0.0F;
    if (gain > 1.0F) gain = 1.0F;
    g_master_gain.store(gain, std::memory_order_relaxed);
}

float master_playout_gain() { return g_master_gain.load(std::memory_order_relaxed); }

void set_external_playout(AudioDevice& device, bool on) { device.set_external_playout(on); }

bool pull_playout_audio(AudioDevice& device, std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                        std::uint32_t channels) {
    // A count the channels do not divide is the caller's mistake: its buffer is left as
    // it was.
    if (channels == 0 || count % channels != 0) return false;
    return device.pull_playout_audio(samples, count, sample_rate, channels);
}

namespace {

// How many guards hold each device: external playout stays on while any does, so a
// second engine that is dropped never turns playout off under the first.
std::mutex g_guard_mutex;
std::map<const AudioDevice*, std::size_t>& guard_holders() {
    static std::map<const AudioDevice*, std::size_t> holders;
    return holders;
}

}  // namespace

PlayoutGuard::PlayoutGuard(std::shared_ptr<AudioDevice> device) : device_(std::move(device)) {
    std::lock_guard lock(g_guard_mutex);
    if (guard_holders()[device_.get()]++ == 0) device_->set_external_playout(true);
}

PlayoutGuard::~PlayoutGuard() {
    std::lock_guard lock(g_guard_mutex);
    auto it = guard_holders().find(device_.get());
    if (it == guard_holders().end() || --it->second > 0) return;
    guard_holders().erase(it);
    device_->set_external_playout(false);
}

bool PlayoutGuard::pull(std::int16_t* samples, std::size_t count, std::uint32_t sample_rate, std::uint32_t channels) {
    return pull_playout_audio(*device_, samples, count, sample_rate, channels);
}

}  // namespace oru::webrtc_binding
