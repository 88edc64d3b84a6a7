/*
 * Scales each remote source's audio by its gain on the way into the library's mixer. AddSource
 * registers a wrapper with the inner mixer in place of the source; when Mix runs, the inner mixer
 * pulls frames through the wrappers, which fetch from the source and apply the gain in place. The
 * map from source to wrapper is shared by AddSource and RemoveSource under the mutex, which Mix
 * has no need of.
 */
#include "gain_mixer.hpp"

#include <cmath>

#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::media_bridge {

class GainMixer::GainSource final : public webrtc::AudioMixer::Source {
public:
    explicit GainSource(Source* inner) : inner_(inner) {}
    AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override {
        const auto info = inner_->GetAudioFrameWithInfo(sample_rate_hz, frame);
        // mutable_data() in apply_gain would clear a muted frame and mark it unmuted, so such
        // frames must not get there.
        if (info == AudioFrameInfo::kNormal && !frame->muted())
            apply_gain(static_cast<std::uint32_t>(inner_->Ssrc()), *frame);
        return info;
    }
    int Ssrc() const override { return inner_->Ssrc(); }
    int PreferredSampleRate() const override { return inner_->PreferredSampleRate(); }

private:
    Source* inner_;
};

GainMixer::GainMixer() : inner_(webrtc::AudioMixerImpl::Create()) {}
// Defined here because the map's unique_ptr needs GainSource to be a complete type.
GainMixer::~GainMixer() = default;

bool GainMixer::AddSource(Source* source) {
    std::lock_guard lock(mutex_);
    if (sources_.contains(source)) return false;
    auto wrapped = std::make_unique<GainSource>(source);
    // If the inner mixer refuses, the wrapper is destroyed and the map stays as it was.
    if (!inner_->AddSource(wrapped.get())) return false;
    sources_.emplace(source, std::move(wrapped));
    return true;
}

void GainMixer::RemoveSource(Source* source) {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(source);
    if (it == sources_.end()) return;
    // The inner mixer holds its own lock while it mixes: once this returns the
    // wrapper is no longer in use.
    inner_->RemoveSource(it->second.get());
    sources_.erase(it);
}

void GainMixer::Mix(size_t number_of_channels, webrtc::AudioFrame* audio_frame_for_mixing) {
    inner_->Mix(number_of_channels, audio_frame_for_mixing);
}

void GainMixer::apply_gain(std::uint32_t ssrc, webrtc::AudioFrame& frame) {
    const float gain = webrtc_binding::effective_playout_gain(ssrc);
    if (gain == 1.0F) return;
    std::int16_t* samples = frame.mutable_data();
    const std::size_t count = frame.samples_per_channel() * frame.num_channels();
    // With a gain of 0.5 a sample of 5 becomes 2 and one of 7 becomes 4.
    for (std::size_t i = 0; i < count; ++i)
        // Ties to even: the current rounding mode is never changed in this program.
        samples[i] = static_cast<std::int16_t>(std::nearbyint(static_cast<float>(samples[i]) * gain));
}

}  // namespace oru::media_bridge
