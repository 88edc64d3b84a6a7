#include "audio_source.hpp"

#include <algorithm>

#include "rtc_base/task_utils/repeating_task.h"

#include "library_factory.hpp"

namespace oru::media_bridge {

struct BridgeAudioSource::Forwarder final : webrtc_binding::AudioSink {
    void on_data(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                 std::uint32_t frames) override {
        std::lock_guard lock(mutex);
        for (auto* sink : sinks) sink->OnData(samples, 16, static_cast<int>(sample_rate), channels, frames);
    }
    std::mutex mutex;
    std::vector<webrtc::AudioTrackSinkInterface*> sinks;
};

BridgeAudioSource::BridgeAudioSource(std::shared_ptr<webrtc_binding::NativeAudioSource> source)
    : source_(std::move(source)), forwarder_(std::make_shared<Forwarder>()) {
    const auto& o = source_->options();
    options_.echo_cancellation = o.echo_cancellation;
    options_.noise_suppression = o.noise_suppression;
    options_.auto_gain_control = o.auto_gain_control;
    source_->add_sink(forwarder_);
    if (source_->queue_size_ms() > 0) {
        queue_factory_ = make_ordinary_task_queue_factory();
        drain_queue_ =
            queue_factory_->CreateTaskQueue("AudioSourceCapture", webrtc::TaskQueueFactory::Priority::NORMAL);
        // The repeating task lives on the queue and ends with it.
        webrtc::RepeatingTaskHandle::Start(drain_queue_.get(), [source = source_.get(), self = this] {
            // Another track of the same source may be draining it: one drain feeds the
            // sinks of every track.
            if (source->claim_drain(self)) source->drain_queue_once();
            return webrtc::TimeDelta::Millis(10);
        });
    }
}

rtc::scoped_refptr<BridgeAudioSource> BridgeAudioSource::create(
    std::shared_ptr<webrtc_binding::NativeAudioSource> source) {
    return rtc::make_ref_counted<BridgeAudioSource>(std::move(source));
}

BridgeAudioSource::~BridgeAudioSource() {
    // Waits for a drain in progress and drops the pending ones.
    drain_queue_.reset();
    source_->release_drain(this);
    source_->remove_sink(forwarder_.get());
}

void BridgeAudioSource::AddSink(webrtc::AudioTrackSinkInterface* sink) {
    std::lock_guard lock(forwarder_->mutex);
    forwarder_->sinks.push_back(sink);
}

void BridgeAudioSource::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
    std::lock_guard lock(forwarder_->mutex);
    std::erase(forwarder_->sinks, sink);
}

}  // namespace oru::media_bridge
