/*
 * Chooses and creates video decoders, trying Media Foundation first and the WebRTC library's own
 * decoders after it. H.264 is the conditional codec: a probe tests the built-in decoder, and its
 * outcome decides whether the factory lists and creates that decoder. The hardware list and the
 * H.264 flag are settled in the constructor and stay as they are for the factory's life.
 */
#include "oru/video_codecs/decoder_factory.hpp"

#include <vector>

#include "absl/strings/match.h"
#include "ffmpeg_on_demand.hpp"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/codecs/vp9/include/vp9.h"
#include "oru/video_codecs/av1_codec.hpp"
#include "oru/video_codecs/library_build.hpp"
#include "oru/video_codecs/mf.hpp"
#include "rtc_base/logging.h"

namespace oru::video_codecs {

// Goes as far as configuring a real decoder, since creating one does not show that FFmpeg has the
// codec. The trial decoder is destroyed on return; only the outcome is kept. The checks run from
// cheapest to most telling, and the first failure names the reason.
H264DecoderProbe probe_builtin_h264_decoder() {
    if (!webrtc::H264Decoder::IsSupported()) {
        RTC_LOG(LS_WARNING) << "Internal H264 decoder not compiled in (WEBRTC_USE_H264 off)";
        return H264DecoderProbe::NotCompiledIn;
    }
    // The library's decoder would use the null context FFmpeg's stand-in answers when
    // FFmpeg is missing: it is not made at all then.
    if (!media_bridge::ffmpeg::available()) {
        RTC_LOG(LS_WARNING) << "Internal H264 decoder unavailable: FFmpeg (" << media_bridge::ffmpeg::codec_library
                            << ") could not be loaded";
        return H264DecoderProbe::FfmpegMissing;
    }
    auto decoder = webrtc::H264Decoder::Create();
    if (!decoder) {
        RTC_LOG(LS_WARNING) << "H264Decoder::Create() returned null";
        return H264DecoderProbe::CreateReturnedNull;
    }
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    settings.set_number_of_cores(1);
    settings.set_max_render_resolution({0, 0});
    if (!decoder->Configure(settings)) {
        RTC_LOG(LS_WARNING) << "Internal H264 decoder failed to configure; FFmpeg likely lacks the H.264 codec";
        return H264DecoderProbe::ConfigureFailed;
    }
    return H264DecoderProbe::Available;
}

namespace {

class DecoderFactory final : public webrtc::VideoDecoderFactory {
public:
    // An outcome given as Available is held to FFmpeg being there too: no decoder this
    // factory makes may call into a missing FFmpeg.
    explicit DecoderFactory(H264DecoderProbe h264)
        : h264_available_(h264 == H264DecoderProbe::Available && media_bridge::ffmpeg::available()) {
        if (mf_h264_decoder_available()) hardware_.push_back(std::make_unique<MFVideoDecoderFactory>());
        if (!h264_available_)
            RTC_LOG(LS_WARNING) << "Internal H264 decoder is unavailable, not advertising its formats";
    }

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        std::vector<webrtc::SdpVideoFormat> formats;
        // Hardware formats come first, so they lead the order of preference. A format that
        // hardware and software both offer is listed twice.
        for (const auto& factory : hardware_) {
            for (auto& format : factory->GetSupportedFormats()) formats.push_back(std::move(format));
        }
        formats.emplace_back("VP8");
        for (auto& format : webrtc::SupportedVP9DecoderCodecs()) formats.push_back(std::move(format));
        if (h264_available_) {
            for (auto& format : webrtc::SupportedH264DecoderCodecs()) formats.push_back(std::move(format));
        }
        formats.push_back(av1_decoder_format());
        return formats;
    }

    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format, bool reference_scaling) const override {
        CodecSupport support;
        // Reference scaling is answered as unsupported for codecs other than VP9 and AV1, before
        // the format list is consulted.
        if (reference_scaling && !absl::EqualsIgnoreCase(format.name, "VP9") &&
            !absl::EqualsIgnoreCase(format.name, "AV1"))
            return support;
        for (const auto& supported : GetSupportedFormats()) {
            if (format.IsSameCodec(supported)) {
                support.is_supported = true;
                break;
            }
        }
        return support;
    }

    // Tries an exact hardware match, then hardware H.264 with the packetization mode set aside,
    // then the built-in decoders by codec name. The first hardware match is final: its factory's
    // result is returned as it is, with no further search.
    std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override {
        for (const auto& factory : hardware_) {
            for (const auto& supported : factory->GetSupportedFormats()) {
                if (supported.IsSameCodec(format)) return factory->CreateVideoDecoder(format);
            }
        }
        if (absl::EqualsIgnoreCase(format.name, "H264")) {
            // The hardware decoder also takes streams of a packetization mode it does not list.
            for (const auto& factory : hardware_) {
                for (const auto& supported : factory->GetSupportedFormats()) {
                    if (!absl::EqualsIgnoreCase(supported.name, "H264")) continue;
                    // Takes over the listed mode so that the comparison rests on the remaining
                    // parameters, such as the profile. A request for mode 0 against a listed mode
                    // 1 becomes mode 1 in the copy and matches if the profile does; the decoder is
                    // then created from that copy.
                    webrtc::SdpVideoFormat copy = format;
                    if (auto mode = supported.parameters.find("packetization-mode");
                        mode != supported.parameters.end()) {
                        copy.parameters["packetization-mode"] = mode->second;
                    } else {
                        // A listed format without the parameter needs it absent from the copy too,
                        // or an explicit mode in the request could still prevent the match.
                        copy.parameters.erase("packetization-mode");
                    }
                    if (supported.IsSameCodec(copy)) return factory->CreateVideoDecoder(copy);
                }
            }
        }
        if (absl::EqualsIgnoreCase(format.name, "VP8")) return webrtc::VP8Decoder::Create();
        if (absl::EqualsIgnoreCase(format.name, "VP9")) return webrtc::VP9Decoder::Create();
        // Without the flag an H.264 request falls through to the error and a null result, so the
        // library's decoder is never created while FFmpeg is missing.
        if (absl::EqualsIgnoreCase(format.name, "H264") && h264_available_) return webrtc::H264Decoder::Create();
        if (absl::EqualsIgnoreCase(format.name, "AV1")) return create_av1_decoder();
        RTC_LOG(LS_ERROR) << "No VideoDecoder found for " << format.ToString();
        return nullptr;
    }

private:
    std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> hardware_;
    const bool h264_available_;
};

}  // namespace

std::unique_ptr<webrtc::VideoDecoderFactory> make_video_decoder_factory(H264DecoderProbe h264) {
    return std::make_unique<DecoderFactory>(h264);
}

// Probes on each call, so a caller that already has an outcome can pass it to the other overload
// and save the trial decoder.
std::unique_ptr<webrtc::VideoDecoderFactory> make_video_decoder_factory() {
    return make_video_decoder_factory(probe_builtin_h264_decoder());
}

}  // namespace oru::video_codecs
