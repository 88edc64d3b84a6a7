#pragma once
// The rates an encoder starts with after it is set up: the codec's start bitrate
// split over its layers the way the library splits it.

#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/utility/simulcast_rate_allocator.h"
#include "oru/video_codecs/library_build.hpp"

namespace oru::video_codecs {

// `layers` is the encoder's own copy of the codec settings; `given` what it was set up with.
[[nodiscard]] inline webrtc::VideoEncoder::RateControlParameters start_rates(const webrtc::VideoCodec& layers,
                                                                             const webrtc::VideoCodec& given) {
    webrtc::SimulcastRateAllocator allocator(layers);
    const auto allocation =
        allocator.Allocate(webrtc::VideoBitrateAllocationParameters(given.startBitrate * 1000, given.maxFramerate));
    return webrtc::VideoEncoder::RateControlParameters(allocation, given.maxFramerate);
}

}  // namespace oru::video_codecs
