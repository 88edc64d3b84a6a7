/*
 * Joins one of the binding's sources to the track sinks the library registers. The constructor
 * hooks a Forwarder into the source, which hands each captured block to the sinks in turn, and the
 * destructor unhooks it. One mutex guards both the delivery and changes to the sink list.
 */
#include "audio_source.hpp"

#include <algorithm>

namespace oru::media_bridge {

struct BridgeAudioSource::Forwarder final : webrtc_binding::AudioSink {
    void on_data(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                 std::uint32_t frames) override {
        // Held through the deliveries, so once RemoveSink returns its sink is no longer called; a
        // sink that added or removed sinks from within OnData would deadlock.
        std::lock_guard lock(mutex);
        for (auto* sink : sinks) sink->OnData(samples, 16, static_cast<int>(sample_rate), channels, frames);
    }
    std::mutex mutex;
    std::vector<webrtc::AudioTrackSinkInterface*> sinks;
};

BridgeAudioSource::BridgeAudioSource(std::shared_ptr<webrtc_binding::NativeAudioSource> source)
    : source_(std::move(source)), forwarder_(std::make_shared<Forwarder>()) {
    // Copied once: later changes to the source's options do not show up in options().
    const auto& o = source_->options();
    options_.echo_cancellation = o.echo_cancellation;
    options_.noise_suppression = o.noise_suppression;
    options_.auto_gain_control = o.auto_gain_control;
    source_->add_sink(forwarder_);
}

rtc::scoped_refptr<BridgeAudioSource> BridgeAudioSource::create(
    std::shared_ptr<webrtc_binding::NativeAudioSource> source) {
    return rtc::make_ref_counted<BridgeAudioSource>(std::move(source));
}

BridgeAudioSource::~BridgeAudioSource() {
    // Waits for a block in progress to reach this track's sinks.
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
