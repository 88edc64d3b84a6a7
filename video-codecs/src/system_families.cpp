/*
 * Fills one table with a probe and a factory maker for each hardware encoder family, plus the
 * vendor check. The probes are stored, not called, so building the table asks no driver anything;
 * that waits until a caller uses an entry.
 */
#include "oru/video_codecs/adapters.hpp"
#include "oru/video_codecs/amf.hpp"
#include "oru/video_codecs/encoder_factory.hpp"
#include "oru/video_codecs/mf.hpp"
#include "oru/video_codecs/nvenc.hpp"

namespace oru::video_codecs {

HardwareFamilies system_hardware_families() {
    HardwareFamilies families;
    families.nvenc.available = nvenc_h264_available;
    families.nvenc.make_factory = [] { return std::make_unique<NvencVideoEncoderFactory>(); };
    families.amf.available = amf_h264_available;
    families.amf.make_factory = [] { return std::make_unique<AmfVideoEncoderFactory>(); };
    families.mf.available = mf_h264_available;
    families.mf.make_factory = [] { return std::make_unique<MFVideoEncoderFactory>(); };
    families.has_vendor = has_dxgi_vendor;
    return families;
}

}  // namespace oru::video_codecs
