#pragma once
// How the engine's PulseAudio streams ask the server for their buffers, so that a
// measurement can build a client of the same shape.

#include <pulse/pulseaudio.h>

#include <cstdint>

namespace oru::media_engine::audio {

struct PulseStreamShape {
    pa_buffer_attr attr{};
    pa_stream_flags_t flags{};
    std::uint32_t fragment_bytes = 0;  // a capture fragment handed on at once (none for playback)
};

PulseStreamShape pulse_stream_shape(bool input, const pa_sample_spec& format);

// Has the loop's thread set its own mask of the real-time limit's signal for its
// priority now (granted, or ended): only a thread may change its own mask. Waits for
// it; called off the loop's thread, without the loop's lock.
void settle_loop_limit_signal(pa_threaded_mainloop* loop);

}  // namespace oru::media_engine::audio
