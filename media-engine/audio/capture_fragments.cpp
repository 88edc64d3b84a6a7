/*
 * Gathers captured samples until at least one fragment is there, then delivers them in one call.
 */
#include "oru/media_engine/audio/capture_fragments.hpp"

namespace oru::media_engine::audio {

CaptureFragments::CaptureFragments(std::size_t fragment_samples) : fragment_(fragment_samples) {
    pending_.reserve(2 * fragment_samples);
}

void CaptureFragments::push(std::span<const float> samples, const StreamTiming& timing,
                            const CaptureCallback& deliver) {
    // A large enough push goes out uncopied if nothing is waiting. With a fragment of 480, two
    // pushes of 300 give one delivery of 600.
    if (pending_.empty() && samples.size() >= fragment_) {
        deliver(samples, timing);
        return;
    }
    if (pending_.empty()) first_device_ = timing.device;
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    if (pending_.size() < fragment_) return;
    deliver(pending_, StreamTiming{timing.callback, first_device_});
    pending_.clear();
}

}  // namespace oru::media_engine::audio
