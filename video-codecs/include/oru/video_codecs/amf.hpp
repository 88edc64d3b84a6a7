#pragma once
// H.264 on AMD adapters through the AMF runtime the driver installs ("libamfrt64.so.1"),
// loaded at run time and called through its published interfaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "oru/video_codecs/amf_api.hpp"

namespace oru::video_codecs {

// The two exports of the runtime.
struct AmfLibrary {
    amf::AMFQueryVersion_Fn query_version = nullptr;
    amf::AMFInit_Fn init = nullptr;
};

// The runtime's loader: by default the driver's library; none when it is missing (the
// loader prints why). Setting one also forgets the runtime, the probe and the
// once-per-process settings, so the next use starts again (tests).
using AmfLoader = std::function<std::optional<AmfLibrary>()>;
void set_amf_loader(AmfLoader loader);

// The process's AMF factory, loading the runtime on first use; null when it is missing,
// too old or failed to start.
[[nodiscard]] amf::AMFFactory* amf_factory();
[[nodiscard]] std::string amf_result_name(int result);

struct AmfProbeResult {
    bool available = false;
    std::int64_t max_level = 0;
};
[[nodiscard]] AmfProbeResult amf_probe_result();
[[nodiscard]] bool amf_h264_available();

class AmfVideoEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    AmfVideoEncoderFactory();
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return formats_; }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

private:
    std::vector<webrtc::SdpVideoFormat> formats_;
};

[[nodiscard]] std::unique_ptr<webrtc::VideoEncoder> create_amf_h264_encoder(const webrtc::SdpVideoFormat& format);

}  // namespace oru::video_codecs
