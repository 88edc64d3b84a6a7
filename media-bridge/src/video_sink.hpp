#pragma once

#include <memory>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "oru/webrtc_binding/bridge.hpp"

namespace oru::media_bridge {

// The engine's view of one of the program's video sinks: each frame reaches it as a view
// of the engine's own I420 planes (other layouts are converted once), handed over on the
// delivering engine thread.
class VideoSinkAdapter final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    explicit VideoSinkAdapter(std::shared_ptr<webrtc_binding::bridge::VideoSink> sink) : sink_(std::move(sink)) {}
    void OnFrame(const webrtc::VideoFrame& frame) override;
    const webrtc_binding::bridge::VideoSink* target() const { return sink_.get(); }

private:
    std::shared_ptr<webrtc_binding::bridge::VideoSink> sink_;
};

}  // namespace oru::media_bridge
