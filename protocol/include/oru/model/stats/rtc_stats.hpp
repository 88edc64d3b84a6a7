/*
 * Holds a WebRTC statistics report as plain value types that neither parse nor calculate. The
 * dictionary structs are building blocks; the outer records combine them by value, and RtcStats
 * holds one record at a time. Records refer to each other by string id rather than by pointer, so
 * following a link means finding the record whose base.id matches. Many counters and durations are
 * running totals, so a current rate or average needs the difference between two samples. Several
 * names, such as CodecStats, exist both inside and outside dict, and the qualifier decides which
 * is meant.
 */
#pragma once

// The WebRTC library's statistics report, read into one record per statistics object.
//
// A statistics object is one flat JSON object whose members come from several
// dictionaries laid side by side: the base dictionary every object has, then those
// of its type. The dictionaries live in rtc_stats::dict; a record of rtc_stats holds
// one value of each of its dictionaries, in reading order. Every field has a default,
// so an object that leaves a member out reads as that default.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "oru/wire/media.hpp"

namespace oru::model::rtc_stats {

namespace dict {

// The base dictionary of every statistics object.
struct RtcStatsBase {
    // The key that the id fields of other dictionaries point to, such as codec_id or
    // selected_candidate_pair_id. Nothing here ensures that the target of such a link is present.
    std::string id;
    std::int64_t timestamp = 0;

    // Compares id and timestamp too, so two samples of one object taken at different times are
    // unequal even if no counter moved. Compare the other dictionaries to detect a real change.
    friend bool operator==(const RtcStatsBase&, const RtcStatsBase&) = default;
};

struct CodecStats {
    // Zero is also a valid payload type, so it can't be told apart from an omitted member.
    std::uint32_t payload_type = 0;
    std::string transport_id;
    std::string mime_type;
    std::uint32_t clock_rate = 0;
    std::uint32_t channels = 0;
    std::string sdp_fmtp_line;

    friend bool operator==(const CodecStats&, const CodecStats&) = default;
};

// Shared by the inbound, outbound, remote inbound and remote outbound records. codec_id and
// transport_id are links to other records and stay empty when omitted.
struct RtpStreamStats {
    std::uint32_t ssrc = 0;
    std::string kind;  // the media kind as written ("audio", "video", ...)
    std::string transport_id;
    std::string codec_id;

    friend bool operator==(const RtpStreamStats&, const RtpStreamStats&) = default;
};

// Used for both directions: in an inbound record it counts what this client received, in a remote
// inbound record what the other end received from it. Loss is lost / (received + lost): 980
// received and 20 lost give 20 / 1000, or 2%. Check for a zero sum first.
struct ReceivedRtpStreamStats {
    std::uint64_t packets_received = 0;
    // Convert packets_received to a signed type before combining the two. In mixed arithmetic a
    // loss of -3 becomes unsigned and turns into a value near 2^64.
    std::int64_t packets_lost = 0;  // may be negative (duplicates counted)
    // In seconds, so 0.02 is 20 ms.
    double jitter = 0;

    friend bool operator==(const ReceivedRtpStreamStats&, const ReceivedRtpStreamStats&) = default;
};

// Audio and video members share this one dictionary, and those of the other kind keep their
// defaults. Look at rtp_stream.kind first: zero decoded frames on an audio stream does not mean a
// stall.
struct InboundRtpStreamStats {
    std::string track_identifier;
    std::string mid;
    std::string remote_id;
    std::uint32_t frames_decoded = 0;
    std::uint32_t key_frames_decoded = 0;
    std::uint32_t frames_rendered = 0;
    std::uint32_t frames_dropped = 0;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    double frames_per_second = 0;
    // A sum over decoded frames: 3000 over 100 frames_decoded is an average of 30. The scale
    // depends on the codec, so averages of different codecs don't compare.
    std::uint64_t qp_sum = 0;
    double total_decode_time = 0;
    double total_inter_frame_delay = 0;
    // Together with the plain sum this gives the variance, as the mean of the squares minus the
    // square of the mean. Delays of 0.02 and 0.04 s sum to 0.06 and their squares to 0.002, so
    // 0.001 - 0.0009 = 0.0001, a deviation of 0.01 s.
    double total_squared_inter_frame_delay = 0;
    std::uint32_t pause_count = 0;
    double total_pause_duration = 0;
    std::uint32_t freeze_count = 0;
    double total_freeze_duration = 0;
    double last_packet_received_timestamp = 0;
    std::uint64_t header_bytes_received = 0;
    std::uint64_t packets_discarded = 0;
    std::uint64_t fec_bytes_received = 0;
    std::uint64_t fec_packets_received = 0;
    std::uint64_t fec_packets_discarded = 0;
    // Payload only. Add header_bytes_received to get the full RTP volume.
    std::uint64_t bytes_received = 0;
    std::uint32_t nack_count = 0;
    std::uint32_t fir_count = 0;
    std::uint32_t pli_count = 0;
    double total_processing_delay = 0;
    double estimated_playout_timestamp = 0;
    // Seconds summed over everything that left the buffer, not the present delay. Divide by
    // jitter_buffer_emitted_count: 2400 s over 48000 samples is 0.05 s each. The count is zero
    // until something has left the buffer.
    double jitter_buffer_delay = 0;
    double jitter_buffer_target_delay = 0;
    std::uint64_t jitter_buffer_emitted_count = 0;
    double jitter_buffer_minimum_delay = 0;
    std::uint64_t total_samples_received = 0;
    // Already part of total_samples_received, and silent_concealed_samples is in turn part of
    // this. With 480 of 48000 samples concealed, 1% of the audio was made up.
    std::uint64_t concealed_samples = 0;
    std::uint64_t silent_concealed_samples = 0;
    std::uint64_t concealment_events = 0;
    std::uint64_t inserted_samples_for_deceleration = 0;
    std::uint64_t removed_samples_for_acceleration = 0;
    double audio_level = 0;
    // The RMS level over a period is the root of the energy gained divided by the duration gained:
    // 0.5 over 2 s gives sqrt(0.25) = 0.5.
    double total_audio_energy = 0;
    double total_samples_duration = 0;
    std::uint64_t frames_received = 0;
    std::string decoder_implementation;
    std::string playout_id;
    bool power_efficient_decoder = false;
    std::uint64_t frames_assembled_from_multiple_packets = 0;
    // Divide by frames_assembled_from_multiple_packets, not by frames_received; frames that fit in
    // one packet add nothing here.
    double total_assembly_time = 0;
    // Already counted in packets_received, so adding the two would count these packets twice.
    std::uint64_t retransmitted_packets_received = 0;
    std::uint64_t retransmitted_bytes_received = 0;
    std::uint32_t rtx_ssrc = 0;
    std::uint32_t fec_ssrc = 0;

    friend bool operator==(const InboundRtpStreamStats&, const InboundRtpStreamStats&) = default;
};

struct SentRtpStreamStats {
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_sent = 0;

    friend bool operator==(const SentRtpStreamStats&, const SentRtpStreamStats&) = default;
};

// With simulcast each layer has its own record, told apart by rid, so the totals of one video are
// sums over several records.
struct OutboundRtpStreamStats {
    std::string mid;
    std::string media_source_id;
    std::string remote_id;
    std::string rid;
    std::uint64_t header_bytes_sent = 0;
    std::uint64_t retransmitted_packets_sent = 0;
    std::uint64_t retransmitted_bytes_sent = 0;
    std::uint32_t rtx_ssrc = 0;
    // In bits per second: 2500000 is 2500 kbps.
    double target_bitrate = 0;
    std::uint64_t total_encoded_bytes_target = 0;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    double frames_per_second = 0;
    std::uint32_t frames_sent = 0;
    std::uint32_t huge_frames_sent = 0;
    std::uint32_t frames_encoded = 0;
    std::uint32_t key_frames_encoded = 0;
    std::uint64_t qp_sum = 0;
    double total_encode_time = 0;
    // Divide by packets_sent of the record's sent dictionary for the average wait of a packet
    // before sending.
    double total_packet_send_delay = 0;
    QualityLimitationReason quality_limitation_reason = QualityLimitationReason::none;
    // Reason name to seconds spent limited by it; any name, as the report writes it.
    std::unordered_map<std::string, double> quality_limitation_durations;
    std::uint32_t quality_limitation_resolution_changes = 0;
    std::uint32_t nack_count = 0;
    std::uint32_t fir_count = 0;
    std::uint32_t pli_count = 0;
    std::string encoder_implementation;
    bool power_efficient_encoder = false;
    // An omitted member also reads as false, the same as a stream that is switched off.
    bool active = false;
    std::string scalability_mode;

    friend bool operator==(const OutboundRtpStreamStats&, const OutboundRtpStreamStats&) = default;
};

// The other end's view of a stream this client sends; local_id leads to the matching outbound
// record.
struct RemoteInboundRtpStreamStats {
    std::string local_id;  // the id of the local record this one reports on
    double round_trip_time = 0;
    double total_round_trip_time = 0;
    // A share from 0 to 1 since the previous receiver report, so 0.05 is 5%, whereas packets_lost
    // is a running total.
    double fraction_lost = 0;
    // The divisor for total_round_trip_time: 0.9 s over 10 measurements is 0.09 s. At zero, the
    // round trip time of 0 means not measured, not instant.
    std::uint64_t round_trip_time_measurements = 0;

    friend bool operator==(const RemoteInboundRtpStreamStats&, const RemoteInboundRtpStreamStats&) = default;
};

struct RemoteOutboundRtpStreamStats {
    std::string local_id;
    // Taken from the sender's clock, so its difference from the local timestamp includes the
    // offset between the two clocks.
    double remote_timestamp = 0;
    std::uint64_t reports_sent = 0;
    double round_trip_time = 0;
    double total_round_trip_time = 0;
    std::uint64_t round_trip_time_measurements = 0;

    friend bool operator==(const RemoteOutboundRtpStreamStats&, const RemoteOutboundRtpStreamStats&) = default;
};

struct MediaSourceStats {
    std::string track_identifier;
    std::string kind;

    friend bool operator==(const MediaSourceStats&, const MediaSourceStats&) = default;
};

struct AudioSourceStats {
    double audio_level = 0;
    double total_audio_energy = 0;
    double total_samples_duration = 0;
    // In decibels. A value of 0 may only mean that the member was omitted.
    double echo_return_loss = 0;
    double echo_return_loss_enhancement = 0;
    double dropped_samples_duration = 0;
    std::uint32_t dropped_samples_events = 0;
    double total_capture_delay = 0;
    std::uint64_t total_samples_captured = 0;

    friend bool operator==(const AudioSourceStats&, const AudioSourceStats&) = default;
};

// The size before encoding. A source width of 1920 against an outbound frame_width of 960 means
// the encoder is sending at half scale.
struct VideoSourceStats {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;
    double frames_per_second = 0;

    friend bool operator==(const VideoSourceStats&, const VideoSourceStats&) = default;
};

struct AudioPlayoutStats {
    std::string kind;
    double synthesized_samples_duration = 0;
    std::uint32_t synthesized_samples_events = 0;
    double total_samples_duration = 0;
    // Summed per sample: divide by total_samples_count for the average playout delay, after
    // checking that it isn't zero.
    double total_playout_delay = 0;
    std::uint64_t total_samples_count = 0;

    friend bool operator==(const AudioPlayoutStats&, const AudioPlayoutStats&) = default;
};

// Channels open now are opened minus closed: 3 - 1 = 2.
struct PeerConnectionStats {
    std::uint32_t data_channels_opened = 0;
    std::uint32_t data_channels_closed = 0;

    friend bool operator==(const PeerConnectionStats&, const PeerConnectionStats&) = default;
};

struct DataChannelStats {
    std::string label;
    std::string protocol;
    std::int32_t data_channel_identifier = 0;
    std::optional<DataChannelState> state;
    std::uint32_t messages_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint32_t messages_received = 0;
    std::uint64_t bytes_received = 0;

    friend bool operator==(const DataChannelStats&, const DataChannelStats&) = default;
};

// Absence takes two forms here: the roles fall back to an unknown value, while the states are
// empty optionals.
struct TransportStats {
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    IceRole ice_role = IceRole::unknown;
    std::string ice_local_username_fragment;
    std::optional<DtlsTransportState> dtls_state;
    std::optional<IceTransportState> ice_state;
    // Links to the base.id of the candidate pair in use; empty when none is reported.
    std::string selected_candidate_pair_id;
    std::string local_certificate_id;
    std::string remote_certificate_id;
    std::string tls_version;
    std::string dtls_cipher;
    DtlsRole dtls_role = DtlsRole::unknown;  // the last name of its list, not the first
    std::string srtp_cipher;
    std::uint32_t selected_candidate_pair_changes = 0;

    friend bool operator==(const TransportStats&, const TransportStats&) = default;
};

struct CandidatePairStats {
    std::string transport_id;
    std::string local_candidate_id;
    std::string remote_candidate_id;
    std::optional<IceCandidatePairState> state;
    bool nominated = false;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    double last_packet_sent_timestamp = 0;
    double last_packet_received_timestamp = 0;
    double total_round_trip_time = 0;
    // The latest measurement in seconds. The average is total_round_trip_time /
    // responses_received: 1.2 s over 24 responses is 0.05 s.
    double current_round_trip_time = 0;
    // In bits per second; 0 can mean that no estimate was reported rather than no capacity.
    double available_outgoing_bitrate = 0;
    double available_incoming_bitrate = 0;
    std::uint64_t requests_received = 0;
    std::uint64_t requests_sent = 0;
    std::uint64_t responses_received = 0;
    std::uint64_t responses_sent = 0;
    std::uint64_t consent_requests_sent = 0;
    std::uint32_t packets_discarded_on_send = 0;
    std::uint64_t bytes_discarded_on_send = 0;

    friend bool operator==(const CandidatePairStats&, const CandidatePairStats&) = default;
};

struct IceCandidateStats {
    std::string transport_id;
    std::string address;
    std::int32_t port = 0;
    std::string protocol;  // free text, unlike relay_protocol
    std::optional<IceCandidateType> candidate_type;
    std::int32_t priority = 0;
    std::string url;
    std::optional<IceServerTransportProtocol> relay_protocol;
    std::string foundation;
    std::string related_address;
    std::int32_t related_port = 0;
    std::string username_fragment;
    std::optional<IceTcpCandidateType> tcp_type;
    // Unlike the plain strings here, this one tells an omitted member from an empty one.
    std::optional<std::string> network_type;

    friend bool operator==(const IceCandidateStats&, const IceCandidateStats&) = default;
};

struct CertificateStats {
    std::string fingerprint;
    std::string fingerprint_algorithm;
    std::string base64_certificate;  // as it arrives, not decoded
    // Links to the next certificate in the chain; empty when no issuer is reported.
    std::string issuer_certificate_id;

    friend bool operator==(const CertificateStats&, const CertificateStats&) = default;
};

// The former media-stream statistics. Read from a report, `id` always stays empty:
// the base dictionary, read first, takes the object's "id".
struct StreamStats {
    std::string id;
    std::string stream_identifier;

    friend bool operator==(const StreamStats&, const StreamStats&) = default;
};

}  // namespace dict

// ---- Records: one per statistics type, its dictionaries in reading order -------------

struct CodecStats {
    dict::RtcStatsBase base;
    dict::CodecStats codec;

    friend bool operator==(const CodecStats&, const CodecStats&) = default;
};

struct InboundRtpStats {
    dict::RtcStatsBase base;
    dict::RtpStreamStats rtp_stream;
    dict::ReceivedRtpStreamStats received;
    dict::InboundRtpStreamStats inbound;

    friend bool operator==(const InboundRtpStats&, const InboundRtpStats&) = default;
};

struct OutboundRtpStats {
    dict::RtcStatsBase base;
    dict::RtpStreamStats rtp_stream;
    dict::SentRtpStreamStats sent;
    dict::OutboundRtpStreamStats outbound;

    friend bool operator==(const OutboundRtpStats&, const OutboundRtpStats&) = default;
};

// The received dictionary here describes packets this client sent, as counted by the other end.
struct RemoteInboundRtpStats {
    dict::RtcStatsBase base;
    dict::RtpStreamStats rtp_stream;
    dict::ReceivedRtpStreamStats received;
    dict::RemoteInboundRtpStreamStats remote_inbound;

    friend bool operator==(const RemoteInboundRtpStats&, const RemoteInboundRtpStats&) = default;
};

struct RemoteOutboundRtpStats {
    dict::RtcStatsBase base;
    dict::RtpStreamStats rtp_stream;
    dict::SentRtpStreamStats sent;
    dict::RemoteOutboundRtpStreamStats remote_outbound;

    friend bool operator==(const RemoteOutboundRtpStats&, const RemoteOutboundRtpStats&) = default;
};

// Every media source holds all three dictionaries; only `kind` tells audio from video.
struct MediaSourceStats {
    dict::RtcStatsBase base;
    dict::MediaSourceStats media_source;
    // Left at its defaults for a video source, so an audio_level of 0 there says nothing about
    // silence.
    dict::AudioSourceStats audio_source;
    dict::VideoSourceStats video_source;

    friend bool operator==(const MediaSourceStats&, const MediaSourceStats&) = default;
};

struct MediaPlayoutStats {
    dict::RtcStatsBase base;
    dict::AudioPlayoutStats audio_playout;

    friend bool operator==(const MediaPlayoutStats&, const MediaPlayoutStats&) = default;
};

struct PeerConnectionStats {
    dict::RtcStatsBase base;
    dict::PeerConnectionStats connection;

    friend bool operator==(const PeerConnectionStats&, const PeerConnectionStats&) = default;
};

struct DataChannelStats {
    dict::RtcStatsBase base;
    dict::DataChannelStats channel;

    friend bool operator==(const DataChannelStats&, const DataChannelStats&) = default;
};

struct TransportStats {
    dict::RtcStatsBase base;
    dict::TransportStats transport;

    friend bool operator==(const TransportStats&, const TransportStats&) = default;
};

struct CandidatePairStats {
    dict::RtcStatsBase base;
    dict::CandidatePairStats candidate_pair;

    friend bool operator==(const CandidatePairStats&, const CandidatePairStats&) = default;
};

// A local and a remote candidate are made up alike but stay two kinds.
struct LocalCandidateStats {
    dict::RtcStatsBase base;
    dict::IceCandidateStats candidate;

    friend bool operator==(const LocalCandidateStats&, const LocalCandidateStats&) = default;
};

// A distinct type although its members match LocalCandidateStats, so that the variant can be
// queried by type; std::get by type needs the type to occur exactly once.
struct RemoteCandidateStats {
    dict::RtcStatsBase base;
    dict::IceCandidateStats candidate;

    friend bool operator==(const RemoteCandidateStats&, const RemoteCandidateStats&) = default;
};

struct CertificateStats {
    dict::RtcStatsBase base;
    dict::CertificateStats certificate;

    friend bool operator==(const CertificateStats&, const CertificateStats&) = default;
};

struct StreamStats {
    dict::RtcStatsBase base;
    dict::StreamStats stream;

    friend bool operator==(const StreamStats&, const StreamStats&) = default;
};

// The "track" type carries nothing.
struct Track {
    // With no members to compare, two Track values are equal in every case.
    friend bool operator==(const Track&, const Track&) = default;
};

// One statistics object, by its "type" tag; the alternatives follow the order of
// RtcStatsType.
using RtcStats =
    std::variant<CodecStats, InboundRtpStats, OutboundRtpStats, RemoteInboundRtpStats, RemoteOutboundRtpStats,
                 MediaSourceStats, MediaPlayoutStats, PeerConnectionStats, DataChannelStats, TransportStats,
                 CandidatePairStats, LocalCandidateStats, RemoteCandidateStats, CertificateStats, StreamStats, Track>;

}  // namespace oru::model::rtc_stats
