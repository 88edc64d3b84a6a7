#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "api/audio/audio_mixer.h"
#include "modules/audio_mixer/audio_mixer_impl.h"

namespace oru::media_bridge {

// The engine's mixer of remote audio, with each source scaled by its playout gain
// (the binding's per-SSRC table and global gain) before it is mixed. A frame is left
// as it is when its gain is exactly 1, when it is muted or when its source failed.
class GainMixer : public webrtc::AudioMixer {
public:
    GainMixer();
    ~GainMixer() override;

    bool AddSource(Source* source) override;
    void RemoveSource(Source* source) override;
    void Mix(size_t number_of_channels, webrtc::AudioFrame* audio_frame_for_mixing) override;

    // Scales one source's frame by its playout gain.
    static void apply_gain(std::uint32_t ssrc, webrtc::AudioFrame& frame);

private:
    class GainSource;
    rtc::scoped_refptr<webrtc::AudioMixerImpl> inner_;
    std::mutex mutex_;
    std::map<Source*, std::unique_ptr<GainSource>> sources_;
};

}  // namespace oru::media_bridge
