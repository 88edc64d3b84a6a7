#pragma once
// How a hardware encoder takes the settings it is set up with: which it refuses, its own
// copy of the layers, and the rates it starts with (the codec's start bitrate split over
// its layers the way the library splits it).

#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/utility/simulcast_rate_allocator.h"
#include "oru/video_codecs/library_build.hpp"

namespace oru::video_codecs {

// What no hardware H.264 encoder can be set up with: another codec, no frame rate, no size.
[[nodiscard]] inline bool h264_settings_usable(const webrtc::VideoCodec* codec) {
    return codec != nullptr && codec->codecType == webrtc::kVideoCodecH264 && codec->maxFramerate != 0 &&
           codec->width != 0 && codec->height != 0;
}

// The encoder's own copy of the settings: one without simulcast streams describes its
// single stream in the first slot, so the rate allocator sees the real size.
[[nodiscard]] inline webrtc::VideoCodec encoder_layers(const webrtc::VideoCodec& given) {
    webrtc::VideoCodec layers = given;
    if (layers.numberOfSimulcastStreams == 0) {
        layers.simulcastStream[0].width = layers.width;
        layers.simulcastStream[0].height = layers.height;
    }
    return layers;
}

// `layers` is the encoder's own copy of the codec settings; `given` what it was set up with.
[[nodiscard]] inline webrtc::VideoEncoder::RateControlParameters start_rates(const webrtc::VideoCodec& layers,
                                                                             const webrtc::VideoCodec& given) {
    webrtc::SimulcastRateAllocator allocator(layers);
    const auto allocation =
        allocator.Allocate(webrtc::VideoBitrateAllocationParameters(given.startBitrate * 1000, given.maxFramerate));
    return webrtc::VideoEncoder::RateControlParameters(allocation, given.maxFramerate);
}

}  // namespace oru::video_codecs
