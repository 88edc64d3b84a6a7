#pragma once

#include <memory>

#include "api/media_stream_interface.h"
#include "oru/webrtc_binding/bridge.hpp"

namespace oru::media_bridge {

std::shared_ptr<webrtc_binding::bridge::VideoTrackSource> new_video_source(std::int32_t width, std::int32_t height,
                                                                           bool is_screencast);
rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> engine_video_source(
    const webrtc_binding::bridge::VideoTrackSource& source);

}  // namespace oru::media_bridge
