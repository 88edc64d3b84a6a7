#pragma once

// Received video streams whose frames nobody needs decoded. A media server that only
// passes a publisher's frames on must still hand them to the receiver's decoder, or the
// receiver, seeing no frame decoded, asks the publisher for a key frame five times a
// second; the decoders made here take such frames and do no work on them. A stream
// decoded again starts at its next key frame.

#include <cstdint>
#include <memory>

#include "api/video_codecs/video_decoder_factory.h"

namespace oru::media_bridge {

// Marks the stream of that SSRC as decoded or not (all are decoded at first).
void set_stream_decoded(std::uint32_t ssrc, bool decoded);

// `inner`'s decoders, each skipping the frames of the streams marked not decoded.
[[nodiscard]] std::unique_ptr<webrtc::VideoDecoderFactory> with_skippable_decoding(
    std::unique_ptr<webrtc::VideoDecoderFactory> inner);

}  // namespace oru::media_bridge
