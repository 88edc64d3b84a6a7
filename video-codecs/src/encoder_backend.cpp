/*
 * Carries the choice of encoder backend inside an SDP format, as a parameter under
 * kEncoderBackendKey. One set of functions writes, reads and removes that parameter. The selector
 * uses them to ask WebRTC to switch a sender to the pinned backend, and set_video_encoder_backend
 * installs it on video senders.
 */
#include "oru/video_codecs/encoder_backend.hpp"

#include <array>
#include <string>

#include "oru/video_codecs/library_build.hpp"
#include "rtc_base/logging.h"

namespace oru::video_codecs {

namespace {

// The position is the enum value, so "nvenc" at index 3 is the backend with value 3. Both must be
// kept in the same order.
constexpr std::array<std::string_view, 7> kNames = {"auto",  "software",     "hardware",  "nvenc",
                                                    "vaapi", "videotoolbox", "preencoded"};

class FixedVideoEncoderSelector final : public webrtc::VideoEncoderFactory::EncoderSelectorInterface {
public:
    explicit FixedVideoEncoderSelector(VideoEncoderBackend pinned) : pinned_(pinned) {}

    void OnCurrentEncoder(const webrtc::SdpVideoFormat& format) override {
        current_ = format;
        // A format without the parameter parses to nullopt and differs from any pinned backend, so
        // the next bitrate or resolution callback asks for the switch.
        satisfied_ = parse_encoder_backend(format) == pinned_;
    }

    absl::optional<webrtc::SdpVideoFormat> OnAvailableBitrate(const webrtc::DataRate&) override { return request(); }
    absl::optional<webrtc::SdpVideoFormat> OnResolutionChange(const webrtc::RenderResolution&) override {
        return request();
    }

    // A broken pinned encoder is replaced by a new one of the same backend.
    absl::optional<webrtc::SdpVideoFormat> OnEncoderBroken() override {
        if (!current_) return absl::nullopt;
        // Marks the request as made, so request() does not repeat it before the next encoder is
        // reported.
        satisfied_ = true;
        return with_encoder_backend(*current_, pinned_);
    }

private:
    // At most one switch per reported encoder.
    absl::optional<webrtc::SdpVideoFormat> request() {
        if (satisfied_ || !current_) return absl::nullopt;
        satisfied_ = true;
        return with_encoder_backend(*current_, pinned_);
    }

    VideoEncoderBackend pinned_;
    bool satisfied_ = false;
    std::optional<webrtc::SdpVideoFormat> current_;
};

}  // namespace

std::optional<VideoEncoderBackend> parse_encoder_backend(const webrtc::SdpVideoFormat& format) {
    auto found = format.parameters.find(std::string(kEncoderBackendKey));
    if (found == format.parameters.end()) return std::nullopt;
    // Starts at 1, so an explicit "auto" counts as no backend, the same as a missing or unknown
    // value.
    for (std::size_t i = 1; i < kNames.size(); ++i) {
        if (found->second == kNames[i]) return static_cast<VideoEncoderBackend>(i);
    }
    return std::nullopt;
}

std::string_view encoder_backend_name(VideoEncoderBackend backend) {
    const auto index = static_cast<std::size_t>(backend);
    // A value outside the table is named "auto" instead of reading past its end.
    return index < kNames.size() ? kNames[index] : kNames[0];
}

webrtc::SdpVideoFormat with_encoder_backend(const webrtc::SdpVideoFormat& format, VideoEncoderBackend backend) {
    webrtc::SdpVideoFormat copy = format;
    copy.parameters[std::string(kEncoderBackendKey)] = std::string(encoder_backend_name(backend));
    return copy;
}

webrtc::SdpVideoFormat without_encoder_backend(const webrtc::SdpVideoFormat& format) {
    webrtc::SdpVideoFormat copy = format;
    copy.parameters.erase(std::string(kEncoderBackendKey));
    return copy;
}

std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface> make_fixed_encoder_selector(
    VideoEncoderBackend backend) {
    // Automatic pins nothing, so the sender is given a null selector.
    if (backend == VideoEncoderBackend::automatic) return nullptr;
    return std::make_unique<FixedVideoEncoderSelector>(backend);
}

void set_video_encoder_backend(webrtc::RtpSenderInterface& sender, VideoEncoderBackend backend) {
    if (sender.media_type() != cricket::MEDIA_TYPE_VIDEO) {
        RTC_LOG(LS_WARNING) << "Ignoring video encoder backend preference on non-video sender.";
        return;
    }
    sender.SetEncoderSelector(make_fixed_encoder_selector(backend));
}

}  // namespace oru::video_codecs
