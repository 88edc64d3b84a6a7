#pragma once

#include <memory>

#include "api/media_stream_interface.h"
#include "api/video/video_frame.h"
#include "rtc_base/thread.h"
#include "oru/webrtc_binding/bridge.hpp"

namespace oru::media_bridge {

// A local video source. Until its first frame, `keep_alive_thread` (when given) feeds
// it black frames of its size.
std::shared_ptr<webrtc_binding::bridge::VideoTrackSource> new_video_source(std::int32_t width, std::int32_t height,
                                                                           bool is_screencast,
                                                                           rtc::Thread* keep_alive_thread);
rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> engine_video_source(
    const webrtc_binding::bridge::VideoTrackSource& source);
// Hands a frame of the library's own kind to a source made by `new_video_source`: a
// producer of pre-encoded units sends them this way. False when adaptation dropped it.
bool push_engine_frame(webrtc_binding::bridge::VideoTrackSource& source, const webrtc::VideoFrame& frame);

// The program's view of an engine buffer, of the engine buffer's own kind: its planes
// where the engine put them (a native buffer keeps only its size and conversion), kept
// alive by the view. 10-bit 4:2:2 and 4:4:4 arrive as one conversion to I420. Null for
// a null buffer.
std::shared_ptr<webrtc_binding::VideoBuffer> buffer_of_engine(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer);
// The program's buffer as an engine buffer, without a copy: a view of an engine buffer
// goes back as that buffer; a non-I420 buffer the program made goes as one conversion.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> engine_buffer_of(
    const std::shared_ptr<webrtc_binding::VideoBuffer>& picture);

}  // namespace oru::media_bridge
