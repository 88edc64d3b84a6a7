#pragma once

// What a published video track is sent as: its codec, its encodings (simulcast
// layers or one scalable layer, from the source's size and the preset tables), the
// layers announced to the server, and dynacast's switching of layers on and off.

#include "oru/room/proto/signal.hpp"
#include "oru/webrtc_binding/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oru::room::room {

enum class VideoCodec : std::uint8_t { Vp8 = 0, H264 = 1, Vp9 = 2, Av1 = 3, H265 = 4 };
// "vp8", "h264", "vp9", "av1", "h265".
std::string_view video_codec_name(VideoCodec codec);

enum class VideoQuality : std::uint8_t { Low = 0, Medium = 1, High = 2, Off = 3 };
// "Low", "Medium", "High", "Off".
std::string_view video_quality_name(VideoQuality quality);

enum class DegradationPreference : std::uint8_t {
    MaintainFramerateAndResolution = 0,
    MaintainFramerate = 1,
    MaintainResolution = 2,
    Balanced = 3
};
std::string_view degradation_preference_name(DegradationPreference preference);

struct VideoEncoding {
    std::uint64_t max_bitrate = 0;  // bits per second
    double max_framerate = 0;
    friend bool operator==(const VideoEncoding&, const VideoEncoding&) = default;
};

struct VideoPreset {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VideoEncoding encoding;
    friend bool operator==(const VideoPreset&, const VideoPreset&) = default;
};

// The video part of a publication's options.
struct VideoPublishOptions {
    std::optional<VideoEncoding> video_encoding;  // the full layer's; from the presets when unset
    VideoCodec video_codec = VideoCodec::Vp8;
    bool simulcast = true;
    std::optional<std::vector<VideoPreset>> simulcast_presets;
    std::optional<std::string> scalability_mode;
    std::optional<DegradationPreference> degradation_preference;
    webrtc_binding::VideoEncoderBackend encoder_backend = webrtc_binding::VideoEncoderBackend::Auto;
};

// The send encodings of a source of that size: the full layer first.
std::vector<webrtc_binding::RtpEncodingParameters> video_encodings_for(std::uint32_t width, std::uint32_t height,
                                                                       const VideoPublishOptions& options,
                                                                       bool screen_share);
// The layers announced to the server for those encodings.
std::vector<proto::VideoLayer> video_layers_for(std::uint32_t width, std::uint32_t height,
                                                const std::vector<webrtc_binding::RtpEncodingParameters>& encodings);
// The spatial layers a scalability mode names: "L3T3" 3, "L1T3" 1, "S2T1" 1.
std::uint32_t spatial_layer_count(std::string_view mode);
// The announced codec entry the server needs for simulcast or a spatially layered
// encoding; none for a plain single layer.
std::optional<proto::SimulcastCodec> simulcast_codec_for(
    const VideoPublishOptions& options, const std::string& cid,
    const std::vector<webrtc_binding::RtpEncodingParameters>& encodings, const std::vector<proto::VideoLayer>& layers);

// The sender's codec order: the wanted codec's baseline H.264 profile first, then the
// rest of that codec; other codecs are not offered.
std::vector<webrtc_binding::RtpCodecCapability> preferred_codecs(
    VideoCodec codec, const std::vector<webrtc_binding::RtpCodecCapability>& capabilities);

// The preference a sender of that source degrades by when the options name none.
DegradationPreference degradation_for(std::optional<DegradationPreference> wanted, std::uint8_t source);

// The quality an encoding is matched by: empty or "q" Low, "h" Medium, any other High.
VideoQuality encoding_quality(std::string_view rid);

// Dynacast's switch applied to a sender's encodings: each encoding takes the enabled
// flag of the first entry of its quality; encodings no entry names keep their state.
struct LayerSwitch {
    bool changed = false;
    std::string labels;  // "q(Low)=ON, h(Medium)=off, f(High)=ON"
};
LayerSwitch apply_subscribed_qualities(std::vector<webrtc_binding::RtpEncodingParameters>& encodings,
                                       const std::vector<proto::SubscribedQuality>& qualities);
// The remembered list merged with a new one: an entry overwrites the one of its
// quality, a new quality is appended; entries of no layer's quality (Off, or any value
// but Low, Medium and High) are left out, so the list holds at most three.
void merge_subscribed_qualities(std::vector<proto::SubscribedQuality>& stored,
                                const std::vector<proto::SubscribedQuality>& update);

}  // namespace oru::room::room
