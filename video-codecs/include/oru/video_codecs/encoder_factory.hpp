#pragma once
// The video encoder factory handed to the WebRTC library: the software encoders, an
// ordered chain of hardware H.264 encoders in front of the software one (each hands over
// to the next when it cannot start or gives up), and the pass-through encoder for frames
// that arrive already encoded.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "oru/video_codecs/encoder_backend.hpp"

namespace oru::video_codecs {

inline constexpr std::uint32_t kVendorNvidia = 0x10DE;
inline constexpr std::uint32_t kVendorAmd = 0x1002;

// One hardware family: its availability probe and the maker of its factory.
struct HardwareFamily {
    std::function<bool()> available;
    std::function<std::unique_ptr<webrtc::VideoEncoderFactory>()> make_factory;
};

struct HardwareFamilies {
    HardwareFamily nvenc;
    HardwareFamily amf;
    HardwareFamily mf;
    std::function<bool(std::uint32_t vendor)> has_vendor;
};

// The families of this machine: the vendor runtimes loaded at run time.
[[nodiscard]] HardwareFamilies system_hardware_families();

enum class EncoderChoice { none, nvenc, amf, mf, software };
[[nodiscard]] EncoderChoice parse_encoder_choice();

[[nodiscard]] bool codec_names_match(std::string_view a, std::string_view b);

// The software encoders: VP8, H.264, AV1, VP9.
[[nodiscard]] std::unique_ptr<webrtc::VideoEncoderFactory> make_software_encoder_factory();
// The first format of `list` that stands for `format`.
[[nodiscard]] std::optional<webrtc::SdpVideoFormat> fuzzy_match_format(const std::vector<webrtc::SdpVideoFormat>& list,
                                                                       const webrtc::SdpVideoFormat& format);

// The ordered hardware H.264 chain, or none when no family is usable.
[[nodiscard]] std::unique_ptr<webrtc::VideoEncoderFactory> build_hardware_encoder_list(
    const HardwareFamilies& families);

// Forgets the once-per-process minimum frame size of the hardware encoders (tests).
void reset_hardware_min_pixels();
[[nodiscard]] std::int32_t hardware_min_pixels();

class VideoEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    // `passthrough` serves pre-encoded frames; none leaves them without an encoder.
    VideoEncoderFactory(const HardwareFamilies& families, std::unique_ptr<webrtc::VideoEncoderFactory> passthrough);
    ~VideoEncoderFactory() override;

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override;
    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                   absl::optional<std::string> scalability_mode) const override;
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

    class InternalFactory;

private:
    std::unique_ptr<InternalFactory> internal_;
};

}  // namespace oru::video_codecs
