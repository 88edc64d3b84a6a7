#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "oru/webrtc_binding/native_audio_source.hpp"

namespace oru::media_bridge {

// The library's view of one of the binding's local audio sources: blocks captured
// into the binding's source reach every track sink registered here. A queued source
// paces its blocks itself, so one source under several tracks is drained once.
class BridgeAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
public:
    static rtc::scoped_refptr<BridgeAudioSource> create(std::shared_ptr<webrtc_binding::NativeAudioSource> source);
    ~BridgeAudioSource() override;

    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    const cricket::AudioOptions options() const override { return options_; }
    void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
    void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;

    explicit BridgeAudioSource(std::shared_ptr<webrtc_binding::NativeAudioSource> source);

private:
    struct Forwarder;
    std::shared_ptr<webrtc_binding::NativeAudioSource> source_;
    std::shared_ptr<Forwarder> forwarder_;
    cricket::AudioOptions options_;
};

}  // namespace oru::media_bridge
