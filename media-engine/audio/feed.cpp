/*
 * Hands one PCM frame to a native audio source without waiting. A source with no queue takes
 * exactly 10 ms directly and answers CaptureDone; a queued source gets at most one queue length
 * and answers CaptureNotComplete. Mismatched formats and refused frames come back as an
 * InvalidState error.
 */
#include "oru/media_engine/audio/feed.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace oru::media_engine::audio {

namespace {

webrtc_binding::RtcError invalid_state(std::string message) {
    return {webrtc_binding::RtcErrorKind::InvalidState, std::move(message)};
}

}  // namespace

CaptureAnswer capture_frame_now(webrtc_binding::NativeAudioSource& source, const PcmFrame& frame) {
    if (frame.sample_rate != source.sample_rate() || frame.channels != source.num_channels())
        return invalid_state("sample_rate and num_channels don't match");
    const std::size_t count = frame.data.size();
    if (source.queue_size_samples() == 0) {
        // Samples per channel in 10 ms: 480 at 48000 Hz.
        const std::size_t expected = source.sample_rate() / 100;
        // The zero test comes first, because it guards the remainder and the division below.
        if (frame.channels == 0 || count % frame.channels != 0)
            return invalid_state("frame.data length not divisible by channel count");
        const std::size_t got = count / frame.channels;
        if (got != expected)
            return invalid_state(
                fmt::format("direct capture requires 10ms frames: got {} frames, expected {}", got, expected));
        // No completion callback is passed: the return value alone tells whether the frame was
        // taken.
        if (!source.capture_frame(frame.data.data(), count, frame.sample_rate, frame.channels,
                                  static_cast<std::uint32_t>(got), nullptr, nullptr))
            return invalid_state("failed to capture frame without buffering");
        return CaptureDone{};
    }
    // A queued source: only the first piece goes now; the rest would wait for its
    // completion, which a non-waiting attempt gives up.
    const std::size_t piece = std::min(count, source.queue_size_samples());
    // At least 1, to keep the division below from dividing by zero.
    const std::uint32_t channels = std::max<std::uint32_t>(frame.channels, 1);
    // The callback does nothing, since nobody here waits for the completion.
    if (!source.capture_frame(frame.data.data(), piece, frame.sample_rate, frame.channels,
                              static_cast<std::uint32_t>(piece / channels), nullptr, [](void*) {}))
        return invalid_state("failed to capture frame");
    return CaptureNotComplete{};
}

}  // namespace oru::media_engine::audio
