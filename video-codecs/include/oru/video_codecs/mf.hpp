#pragma once
// H.264 through hardware transforms of Media Foundation, over the layer of mf_api.hpp: the
// encoder factory and its probe, the encoder, and the decoder factory.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "oru/video_codecs/mf_api.hpp"

namespace oru::video_codecs {

// COM usable on the calling thread (asked once per thread).
[[nodiscard]] bool ensure_com_for_thread();
// Media Foundation started (once per process).
[[nodiscard]] bool ensure_media_foundation();
[[nodiscard]] std::string hresult_text(std::int32_t code);
[[nodiscard]] std::string status_text(std::int32_t code);
[[nodiscard]] std::string narrow_text(std::u16string_view text);

// The transform of `list` to use: `ORU_MF_ENCODER` decides, else an NVIDIA one, else the first.
[[nodiscard]] std::size_t select_h264_mft(const std::vector<std::shared_ptr<mf::Activate>>& list, bool print);

struct MftProbe {
    GraphicsDevice device;
    std::shared_ptr<mf::DeviceManager> manager;
    std::shared_ptr<mf::Activate> activate;
    std::shared_ptr<mf::Transform> transform;
};
[[nodiscard]] MftProbe open_mft_probe();
void close_mft_probe(MftProbe& probe);
// Gives `transform` a device manager on the transform's own adapter.
[[nodiscard]] mf::HRESULT attach_d3d_manager(const std::shared_ptr<mf::Activate>& activate, mf::Transform& transform,
                                             GraphicsDevice* device, std::shared_ptr<mf::DeviceManager>* manager);
[[nodiscard]] int probe_mft_level(MftProbe& probe);
[[nodiscard]] bool mf_h264_available();

class MFVideoEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    MFVideoEncoderFactory();
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return formats_; }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

private:
    std::vector<webrtc::SdpVideoFormat> formats_;
};

[[nodiscard]] std::unique_ptr<webrtc::VideoEncoder> create_mf_h264_encoder(const webrtc::SdpVideoFormat& format);

// The inbox decoder and a video device exist (once per process).
[[nodiscard]] bool mf_h264_decoder_available();

class MFVideoDecoderFactory final : public webrtc::VideoDecoderFactory {
public:
    MFVideoDecoderFactory();
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
    std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

private:
    std::vector<webrtc::SdpVideoFormat> formats_;
};

// The rate schedule of `ORU_MF_TEST_STEPS`, in bps.
[[nodiscard]] std::vector<std::uint32_t> parse_test_steps(const char* text);

}  // namespace oru::video_codecs
