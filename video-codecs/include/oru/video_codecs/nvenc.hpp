#pragma once
// H.264 on NVIDIA adapters through the NVENC runtime the driver installs
// ("libnvidia-encode.so.1"), loaded at run time and called through its function list.

#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "oru/video_codecs/adapters.hpp"

namespace oru::video_codecs {

// The two entry points the runtime exports.
struct NvencLibrary {
    NVENCSTATUS (*get_max_supported_version)(std::uint32_t* version) = nullptr;
    NVENCSTATUS (*create_instance)(NV_ENCODE_API_FUNCTION_LIST* functions) = nullptr;
};

// The runtime's loader: by default the driver's library; none when it is missing
// (the loader prints why). Setting one also forgets the runtime, the probe and the
// once-per-process settings, so the next use starts again (tests).
using NvencLoader = std::function<std::optional<NvencLibrary>()>;
void set_nvenc_loader(NvencLoader loader);

[[nodiscard]] const NV_ENCODE_API_FUNCTION_LIST* nvenc_function_list();
// An encode session on the device, or null (printed).
[[nodiscard]] void* open_nvenc_session(const GraphicsDevice& device);
[[nodiscard]] std::string nvenc_status_name(int status);

struct NvencProbeResult {
    bool available = false;
    std::int32_t max_level = 0;
};
[[nodiscard]] NvencProbeResult nvenc_probe_result();
[[nodiscard]] bool nvenc_h264_available();

class NvencVideoEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    NvencVideoEncoderFactory();
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return formats_; }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

private:
    std::vector<webrtc::SdpVideoFormat> formats_;
};

[[nodiscard]] std::unique_ptr<webrtc::VideoEncoder> create_nvenc_h264_encoder(const webrtc::SdpVideoFormat& format);

// The H.264 format a hardware family offers for the level its probe reported.
[[nodiscard]] webrtc::SdpVideoFormat hardware_h264_format(std::int64_t max_level);

}  // namespace oru::video_codecs
