#pragma once
// The program's video decoder factory: the hardware H.264 decoder when the machine has
// one, then the library's own decoders, with AV1 decoded by dav1d.

#include <memory>

#include "api/video_codecs/video_decoder_factory.h"

namespace oru::video_codecs {

// How the library's built-in H.264 decoder fares on this machine.
enum class H264DecoderProbe { Available, NotCompiledIn, FfmpegMissing, CreateReturnedNull, ConfigureFailed };

// Creates and configures one built-in H.264 decoder, logs why it is unusable when it is,
// and destroys it again. Without FFmpeg (loaded here on the first call) no decoder is made.
[[nodiscard]] H264DecoderProbe probe_builtin_h264_decoder();

// Probes the built-in H.264 decoder once; it is offered only when it works.
[[nodiscard]] std::unique_ptr<webrtc::VideoDecoderFactory> make_video_decoder_factory();
// The same with the probe's outcome given.
[[nodiscard]] std::unique_ptr<webrtc::VideoDecoderFactory> make_video_decoder_factory(H264DecoderProbe h264);

}  // namespace oru::video_codecs
