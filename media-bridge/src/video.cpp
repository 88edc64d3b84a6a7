/*
 * Gives the binding layer its pixel conversions by filling a set of functions with libyuv calls
 * and installing them in one go. The functions capture nothing and provide no buffers: the caller
 * supplies destination planes already large enough for the result. Those that return a value
 * return libyuv's own, 0 for success, or -1 for a layout they do not handle.
 */
#include "libyuv/convert.h"
#include "libyuv/convert_argb.h"
#include "libyuv/scale.h"

#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/video.hpp"

namespace oru::media_bridge {

void install_video_conversions() {
    webrtc_binding::VideoConversions c;
    c.argb_to_i420 = [](const std::uint8_t* src, std::int32_t src_stride, webrtc_binding::I420Buffer& dst) {
        // The picture size is taken from the destination, so the source must hold that many rows
        // of at least four bytes a pixel: 2560 bytes a row for a width of 640.
        libyuv::ARGBToI420(src, src_stride, dst.data(0), dst.stride(0), dst.data(1), dst.stride(1), dst.data(2),
                           dst.stride(2), dst.width(), dst.height());
    };
    c.scale = [](const webrtc_binding::I420Buffer& src, webrtc_binding::I420Buffer& dst) {
        // The two buffers' sizes set the scale factor; when shrinking, the box filter averages the
        // source pixels under each output pixel.
        libyuv::I420Scale(src.data(0), src.stride(0), src.data(1), src.stride(1), src.data(2), src.stride(2),
                          src.width(), src.height(), dst.data(0), dst.stride(0), dst.data(1), dst.stride(1),
                          dst.data(2), dst.stride(2), dst.width(), dst.height(), libyuv::kFilterBox);
    };
    c.argb_to_i420_planes = [](const std::uint8_t* src, int ss, std::uint8_t* y, int sy, std::uint8_t* u, int su,
                               std::uint8_t* v, int sv, int w,
                               int h) { return libyuv::ARGBToI420(src, ss, y, sy, u, su, v, sv, w, h); };
    c.i420_to_packed = [](webrtc_binding::VideoFormatType format, const std::uint8_t* y, int sy, const std::uint8_t* u,
                          int su, const std::uint8_t* v, int sv, std::uint8_t* dst, int ds, int w, int h) {
        switch (format) {
            case webrtc_binding::VideoFormatType::ARGB: return libyuv::I420ToARGB(y, sy, u, su, v, sv, dst, ds, w, h);
            case webrtc_binding::VideoFormatType::BGRA: return libyuv::I420ToBGRA(y, sy, u, su, v, sv, dst, ds, w, h);
            case webrtc_binding::VideoFormatType::ABGR: return libyuv::I420ToABGR(y, sy, u, su, v, sv, dst, ds, w, h);
            case webrtc_binding::VideoFormatType::RGBA: return libyuv::I420ToRGBA(y, sy, u, su, v, sv, dst, ds, w, h);
        }
        // Reached only by a value outside the four formats; nothing has been written to dst then.
        return -1;
    };
    c.nv12_to_i420 = [](const std::uint8_t* y, int sy, const std::uint8_t* uv, int suv, std::uint8_t* dy, int dsy,
                        std::uint8_t* du, int dsu, std::uint8_t* dv, int dsv, int w,
                        int h) { return libyuv::NV12ToI420(y, sy, uv, suv, dy, dsy, du, dsu, dv, dsv, w, h); };
    c.to_i420 = [](const webrtc_binding::PlanarBuffer& src, webrtc_binding::I420Buffer& dst) {
        using webrtc_binding::VideoBufferType;
        const int w = src.width();
        const int h = src.height();
        auto* dy = dst.data(0);
        auto* du = dst.data(1);
        auto* dv = dst.data(2);
        const int sy = dst.stride(0);
        const int su = dst.stride(1);
        const int sv = dst.stride(2);
        switch (src.buffer_type()) {
            case VideoBufferType::I420A:
                // The alpha plane is not passed on, so transparency is lost.
                return libyuv::I420Copy(src.data(0), src.stride(0), src.data(1), src.stride(1), src.data(2),
                                        src.stride(2), dy, sy, du, su, dv, sv, w, h);
            case VideoBufferType::I422:
                return libyuv::I422ToI420(src.data(0), src.stride(0), src.data(1), src.stride(1), src.data(2),
                                          src.stride(2), dy, sy, du, su, dv, sv, w, h);
            case VideoBufferType::I444:
                return libyuv::I444ToI420(src.data(0), src.stride(0), src.data(1), src.stride(1), src.data(2),
                                          src.stride(2), dy, sy, du, su, dv, sv, w, h);
            case VideoBufferType::I010: {
                // 16-bit samples: libyuv takes the strides in samples.
                const auto plane = [&](int p) { return reinterpret_cast<const std::uint16_t*>(src.data(p)); };
                // The buffer's strides are in bytes: a row of 1280 samples has a stride of 2560,
                // and half of that is the 1280 libyuv expects. Unhalved, it would read every
                // second row and run past the plane. The 10-bit samples come out as 8-bit, 1023 as
                // 255.
                return libyuv::I010ToI420(plane(0), src.stride(0) / 2, plane(1), src.stride(1) / 2, plane(2),
                                          src.stride(2) / 2, dy, sy, du, su, dv, sv, w, h);
            }
            case VideoBufferType::NV12:
                // Only two planes are read: the second holds U and V in turn and is split into the
                // two destination planes.
                return libyuv::NV12ToI420(src.data(0), src.stride(0), src.data(1), src.stride(1), dy, sy, du, su, dv,
                                          sv, w, h);
            case VideoBufferType::Native:
            // A native buffer offers no planes to read here and I420 needs no conversion, so both
            // give -1.
            case VideoBufferType::I420: break;
        }
        return -1;
    };
    webrtc_binding::install_video_conversions(std::move(c));
}

}  // namespace oru::media_bridge
