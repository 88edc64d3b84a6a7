#pragma once

// The plain records and enumerations that cross between the binding and the media
// bridge. Enumerations carry the engine's own numbering.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oru::webrtc_binding {

// ---- Session descriptions ---------------------------------------------------------

enum class SdpType : std::uint8_t { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3 };

// "offer", "pranswer", "answer", "rollback"
std::string_view sdp_type_text(SdpType type);
// Exactly those four texts, byte for byte; anything else fails with "invalid SdpType".
[[nodiscard]] std::expected<SdpType, std::string> parse_sdp_type(std::string_view text);
// The member name: Offer, PrAnswer, Answer, Rollback.
std::string_view sdp_type_name(SdpType type);

// ---- Peer connection configuration and states -------------------------------------

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string password;
};

enum class ContinualGatheringPolicy : std::uint8_t { GatherOnce = 0, GatherContinually = 1 };
// The engine numbers these one higher (0 is its "none").
enum class IceTransportsType : std::uint8_t { Relay = 0, NoHost = 1, All = 2 };

struct RtcConfiguration {
    std::vector<IceServer> ice_servers;
    ContinualGatheringPolicy continual_gathering_policy = ContinualGatheringPolicy::GatherContinually;
    IceTransportsType ice_transport_type = IceTransportsType::All;
    bool enable_sctp_snap = false;
    std::int32_t audio_jitter_buffer_max_packets = 200;
    bool audio_jitter_buffer_fast_accelerate = false;
    std::int32_t audio_jitter_buffer_min_delay_ms = 0;
    // One further configuration value, carried to the engine unchanged.
    std::uint8_t extra_policy = 0;
    // Whether the engine gathers TCP candidates and pairs remote ones (its own default).
    // A server whose media runs over UDP turns them off: a TCP path's socket that fills
    // while the peer's link is down must not be able to end the server.
    bool tcp_candidates = true;
};

enum class SignalingState : std::uint8_t {
    Stable = 0,
    HaveLocalOffer = 1,
    HaveLocalPrAnswer = 2,
    HaveRemoteOffer = 3,
    HaveRemotePrAnswer = 4,
    Closed = 5
};
enum class PeerConnectionState : std::uint8_t {
    New = 0,
    Connecting = 1,
    Connected = 2,
    Disconnected = 3,
    Failed = 4,
    Closed = 5
};
enum class IceConnectionState : std::uint8_t {
    New = 0,
    Checking = 1,
    Connected = 2,
    Completed = 3,
    Failed = 4,
    Disconnected = 5,
    Closed = 6,
    Max = 7
};
enum class IceGatheringState : std::uint8_t { New = 0, Gathering = 1, Complete = 2 };

// A local candidate the engine withdrew because the network or port it was gathered on
// went away (an address removed, an interface down): the transport-level candidate,
// without a media section.
struct Candidate {
    std::string address;  // the IP address, without the port
    std::int32_t port = 0;
    std::string protocol;  // "udp", "tcp", ...
    std::string type;      // "local" (host), "stun", "prflx", "relay"
};

std::string_view peer_connection_state_name(PeerConnectionState state);
std::string_view signaling_state_name(SignalingState state);

struct OfferOptions {
    bool ice_restart = false;
    bool offer_to_receive_audio = false;
    bool offer_to_receive_video = false;
};

// Answers are always made with the engine's defaults.
struct AnswerOptions {};

// The engine's offer/answer options, in the engine's order.
struct RtcOfferAnswerOptions {
    std::int32_t offer_to_receive_video = -1;
    std::int32_t offer_to_receive_audio = -1;
    bool voice_activity_detection = true;
    bool ice_restart = false;
    bool use_rtp_mux = true;
    bool raw_packetization_for_video = false;
    std::int32_t num_simulcast_layers = 1;
    bool use_obsolete_sctp_sdp = false;

    static RtcOfferAnswerOptions for_offer(const OfferOptions& options);
    static RtcOfferAnswerOptions for_answer(const AnswerOptions& options);
    friend bool operator==(const RtcOfferAnswerOptions&, const RtcOfferAnswerOptions&) = default;
};

struct BitrateSettings {
    std::optional<std::uint64_t> min_bitrate_bps;
    std::optional<std::uint64_t> start_bitrate_bps;
    std::optional<std::uint64_t> max_bitrate_bps;
};

// The bit rates as the engine takes them: signed 32-bit, capped.
struct BridgeBitrateSettings {
    std::optional<std::int32_t> min_bitrate_bps;
    std::optional<std::int32_t> start_bitrate_bps;
    std::optional<std::int32_t> max_bitrate_bps;
    static BridgeBitrateSettings from(const BitrateSettings& settings);
    friend bool operator==(const BridgeBitrateSettings&, const BridgeBitrateSettings&) = default;
};

// ---- Data channels ----------------------------------------------------------------

enum class DataChannelState : std::uint8_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };
std::string_view data_channel_state_name(DataChannelState state);

struct DataChannelInit {
    bool ordered = true;
    std::optional<std::int32_t> max_retransmit_time;
    std::optional<std::int32_t> max_retransmits;
    std::string protocol;
    bool negotiated = false;
    std::int32_t id = -1;
};

// ---- Tracks and RTP ---------------------------------------------------------------

enum class TrackState : std::uint8_t { Live = 0, Ended = 1 };
std::string_view track_state_name(TrackState state);
enum class MediaType : std::uint8_t { Audio = 0, Video = 1 };
enum class RtpTransceiverDirection : std::uint8_t {
    SendRecv = 0,
    SendOnly = 1,
    RecvOnly = 2,
    Inactive = 3,
    Stopped = 4
};
std::string_view rtp_transceiver_direction_name(RtpTransceiverDirection direction);
// The engine's number of a direction; one above 4 is the fatal "unknown RtpTransceiverDirection".
RtpTransceiverDirection direction_from_engine(std::uint32_t value);
enum class Priority : std::uint8_t { VeryLow = 0, Low = 1, Medium = 2, High = 3 };
// The engine's number of a priority; one outside 0..3 is the fatal "unknown Priority".
Priority priority_from_engine(std::int32_t value);
enum class VideoEncoderBackend : std::uint8_t {
    Auto = 0,
    Software = 1,
    Hardware = 2,
    Nvenc = 3,
    Vaapi = 4,
    VideoToolbox = 5,
    Preencoded = 6
};

// The frame rates a video source is asked to keep to; absent: no bound.
struct VideoTrackSourceConstraints {
    std::optional<double> min_fps;
    std::optional<double> max_fps;
    friend bool operator==(const VideoTrackSourceConstraints&, const VideoTrackSourceConstraints&) = default;
};

struct RtcpFeedback {
    std::int32_t type = 0;
    std::optional<std::int32_t> message_type;
    friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct RtpCodecParameters {
    std::string mime_type;
    std::string name;
    std::int32_t kind = 0;
    std::uint8_t payload_type = 0;
    std::optional<std::uint64_t> clock_rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::int32_t> max_ptime;
    std::optional<std::int32_t> ptime;
    std::vector<RtcpFeedback> rtcp_feedback;
    std::vector<std::pair<std::string, std::string>> parameters;
    friend bool operator==(const RtpCodecParameters&, const RtpCodecParameters&) = default;
};

struct RtpHeaderExtensionParameters {
    std::string uri;
    std::int32_t id = 0;
    bool encrypted = false;
    friend bool operator==(const RtpHeaderExtensionParameters&, const RtpHeaderExtensionParameters&) = default;
};

struct RtpEncodingParameters {
    std::optional<std::uint32_t> ssrc;
    Priority priority = Priority::Low;
    std::optional<std::uint64_t> max_bitrate;
    std::optional<double> max_framerate;
    std::optional<double> scale_resolution_down_by;
    std::optional<std::string> scalability_mode;
    bool active = true;
    std::string rid;
    // Kept as the engine gave them, so that parameters read, changed and written back
    // leave these settings as they were; the defaults are the engine's own.
    double bitrate_priority = 1.0;
    std::optional<std::uint64_t> min_bitrate;
    std::optional<std::int32_t> num_temporal_layers;
    bool adaptive_ptime = false;
    friend bool operator==(const RtpEncodingParameters&, const RtpEncodingParameters&) = default;
};

struct RtcpParameters {
    std::optional<std::uint32_t> ssrc;
    std::string cname;
    bool reduced_size = false;
    bool mux = false;
    friend bool operator==(const RtcpParameters&, const RtcpParameters&) = default;
};

struct RtpParameters {
    std::string transaction_id;
    std::string mid;
    std::vector<RtpCodecParameters> codecs;
    std::vector<RtpHeaderExtensionParameters> header_extensions;
    std::vector<RtpEncodingParameters> encodings;
    RtcpParameters rtcp;
    std::optional<std::int32_t> degradation_preference;
    friend bool operator==(const RtpParameters&, const RtpParameters&) = default;
};

struct RtpCodecCapability {
    std::string mime_type;  // "audio/opus"
    std::optional<std::uint64_t> clock_rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::string> sdp_fmtp_line;  // "key=value;key=value"
    // The engine's media kind (0 audio, 1 video, ...), set on capabilities the engine gave
    // out: when set it, not the mime type's first part, is the kind handed back, and the
    // name is everything after the first '/'. A capability made by hand leaves it unset.
    std::optional<std::int32_t> kind;
    // As the engine gave it out; never handed back, the engine numbers the codecs of a
    // description itself.
    std::optional<std::int32_t> preferred_payload_type;
    std::vector<RtcpFeedback> rtcp_feedback;
    friend bool operator==(const RtpCodecCapability&, const RtpCodecCapability&) = default;
};

struct RtpHeaderExtensionCapability {
    std::string uri;
    RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
    std::optional<std::int32_t> preferred_id;
    bool preferred_encrypt = false;
};

struct RtpCapabilities {
    std::vector<RtpCodecCapability> codecs;
    std::vector<RtpHeaderExtensionCapability> header_extensions;
    std::vector<std::int32_t> fec;  // forward-error-correction mechanisms, engine numbering
};

struct RtpTransceiverInit {
    RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
    std::vector<std::string> stream_ids;
    std::vector<RtpEncodingParameters> send_encodings;
};

// Parameter pairs to an fmtp line and back. A pair with an empty key is written as its
// value alone. Reading splits at every ';' (an empty piece is a pair too) and each piece
// at every '=': two parts are (key, value); any other count is the first part as a
// value with an empty key.
std::string fmtp_line_from(const std::vector<std::pair<std::string, std::string>>& parameters);
std::vector<std::pair<std::string, std::string>> fmtp_parameters_from(std::string_view line);

// A codec's mime type as the engine takes it: "audio/…" or "video/…" (exactly, case
// kept) and a name; anything else is the fatal "invalid media type", a missing name a
// fatal internal error. Capabilities the engine gave out always have this form.
struct CodecMimeType {
    MediaType kind;
    std::string name;
};
CodecMimeType split_codec_mime_type(std::string_view mime_type);

}  // namespace oru::webrtc_binding
