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

}  // namespace oru::media_engine::audio
