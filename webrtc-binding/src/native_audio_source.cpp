#include "oru/webrtc_binding/native_audio_source.hpp"

#include <algorithm>
#include <utility>

namespace oru::webrtc_binding {

NativeAudioSource::NativeAudioSource(AudioSourceOptions options, std::uint32_t sample_rate, std::uint32_t channels,
                                     std::uint32_t queue_size_ms)
    : options_(options), sample_rate_(sample_rate), channels_(channels), queue_size_ms_(queue_size_ms) {
    queue_.reserve(queue_size_samples());
}

std::size_t NativeAudioSource::queue_size_samples() const {
    return static_cast<std::size_t>(sample_rate_) * channels_ * queue_size_ms_ / 1000;
}

bool NativeAudioSource::capture_frame(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                                      std::uint32_t channels, std::uint32_t samples_per_channel, void* context,
                                      Completion completion) {
    std::lock_guard lock(mutex_);
    if (queue_size_ms_ == 0) {
        for (auto& sink : sinks_) sink->on_data(samples, sample_rate, channels, samples_per_channel);
        return true;
    }
    const std::size_t capacity = queue_size_samples();
    if (pending_completion_ != nullptr || queue_.size() + count > capacity) return false;
    queue_.insert(queue_.end(), samples, samples + count);
    // Below half the queue the caller may go on at once; above it waits for the drain.
    if (queue_.size() <= capacity / 2) {
        if (completion != nullptr) completion(context);
    } else {
        pending_context_ = context;
        pending_completion_ = completion;
    }
    return true;
}

void NativeAudioSource::drain_queue_once() {
    Completion completion = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(mutex_);
        const std::size_t frame = static_cast<std::size_t>(sample_rate_ / 100) * channels_;
        if (frame == 0 || queue_.size() < frame) return;
        for (auto& sink : sinks_) sink->on_data(queue_.data(), sample_rate_, channels_, sample_rate_ / 100);
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(frame));
        if (pending_completion_ != nullptr && queue_.size() <= queue_size_samples() / 2) {
            completion = std::exchange(pending_completion_, nullptr);
            context = std::exchange(pending_context_, nullptr);
        }
    }
    if (completion != nullptr) completion(context);
}

void NativeAudioSource::add_sink(std::shared_ptr<AudioSink> sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void NativeAudioSource::remove_sink(const AudioSink* sink) {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [&](const auto& s) { return s.get() == sink; });
}

}  // namespace oru::webrtc_binding
