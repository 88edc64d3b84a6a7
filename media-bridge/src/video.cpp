#include "libyuv/convert.h"
#include "libyuv/scale.h"

#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/video.hpp"

namespace oru::media_bridge {

void install_video_conversions() {
    webrtc_binding::VideoConversions c;
    c.argb_to_i420 = [](const std::uint8_t* src, std::int32_t src_stride, webrtc_binding::I420Buffer& dst) {
        libyuv::ARGBToI420(src, src_stride, dst.data(0), dst.stride(0), dst.data(1), dst.stride(1), dst.data(2),
                           dst.stride(2), dst.width(), dst.height());
    };
    c.scale = [](const webrtc_binding::I420Buffer& src, webrtc_binding::I420Buffer& dst) {
        libyuv::I420Scale(src.data(0), src.stride(0), src.data(1), src.stride(1), src.data(2), src.stride(2),
                          src.width(), src.height(), dst.data(0), dst.stride(0), dst.data(1), dst.stride(1),
                          dst.data(2), dst.stride(2), dst.width(), dst.height(), libyuv::kFilterBox);
    };
    webrtc_binding::install_video_conversions(std::move(c));
}

}  // namespace oru::media_bridge
