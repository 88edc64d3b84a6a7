#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "oru/media_engine/audio/devices.hpp"

namespace oru::media_engine::audio {

// Gathers what a capture stream delivers into buffers of at least one fragment before
// the capture callback sees them. A sound server may send a stream's audio in smaller
// pieces than the fragment the stream asked for (the monitor of an output follows that
// output's period, 10 ms here), and every piece would then wake the engine, the
// encoder, the pacer and the network on its own; a fragment of two blocks wakes them
// once for both. A buffer's device instant is that of its first frame, so the
// capture latency counts the time its oldest sample waited.
class CaptureFragments {
public:
    // `fragment_samples` in interleaved samples; 0 passes every piece on as it comes.
    explicit CaptureFragments(std::size_t fragment_samples = 0);

    // Hands the samples on through `deliver` once a fragment is complete. A piece of a
    // whole fragment or more that finds nothing waiting goes on as it is, uncopied.
    void push(std::span<const float> samples, const StreamTiming& timing, const CaptureCallback& deliver);

    std::size_t waiting() const { return pending_.size(); }

private:
    std::size_t fragment_;
    std::vector<float> pending_;
    std::chrono::nanoseconds first_device_{0};
};

}  // namespace oru::media_engine::audio
