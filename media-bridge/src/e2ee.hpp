#pragma once

#include <memory>

#include "api/frame_transformer_interface.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace oru::media_bridge {

// Wraps an encoder factory so that each encoded frame's capture time and codec are known
// to the frame transforms that run on it, on the encoder's thread, while the frame passes.
std::unique_ptr<webrtc::VideoEncoderFactory> with_encoded_frame_context(
    std::unique_ptr<webrtc::VideoEncoderFactory> inner);

// Two transforms in a row: a frame goes to the first, what the first hands on goes to
// the second, and what the second hands on to the library's callback.
rtc::scoped_refptr<webrtc::FrameTransformerInterface> make_chain(
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> first,
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> second);

// Installs the packet trailer transform and the frame and data-packet cryptors behind the
// binding's hooks.
void install_e2ee();

}  // namespace oru::media_bridge
