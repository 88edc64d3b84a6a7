// The field tables of the statistics dictionaries and their key matchers.

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <unordered_map>

#include "oru/codec/common/field_lookups.hpp"
#include "oru/codec/common/field_names.hpp"
#include "oru/codec/stats/rtc_stats.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace d = oru::model::rtc_stats::dict;
using json::field;

namespace {

// Reason name to a duration: an object of numbers, any keys; a repeated key keeps its
// later value.
struct F64Map {
    using T = std::unordered_map<std::string, double>;
    // Shared by the three readers below, so a wrong type is reported in the same words whether the
    // input is text, a Value tree or buffered Content.
    static constexpr std::string_view expected = "a map";

    // Reads straight from the text, one member at a time, without building a tree first. The peek
    // comes before begin_object so that a number or a string in this place gives the type error
    // with "a map" in it. The first failure of a key, a separator or a number ends the read, and
    // the members gathered so far are dropped with out.
    static json::Result<T> read(json::JsonReader& r) {
        if (r.peek() != '{') return std::unexpected(r.invalid_type(expected));
        auto cursor = r.begin_object();
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        T out;
        for (;;) {
            auto key = cursor->next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            // A successful but empty key marks the end of the object. For {} this happens on the
            // first pass, so the result is an empty map and not an error.
            if (!*key) return out;
            // The key is copied into a string of its own before the reader moves on to the value,
            // so the name no longer depends on the reader's text when it is stored below.
            std::string name(**key);
            if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
            auto number = json::Codec<double>::read(r);
            if (!number) return std::unexpected(std::move(number.error()));
            // insert_or_assign and not emplace: for {"cpu":1,"cpu":2} the map ends with cpu at 2,
            // while emplace would have kept 1. The two readers below do the same, so the input
            // form does not change the outcome.
            out.insert_or_assign(std::move(name), *number);
        }
    }
    // The same reading for a parsed tree. The keys are strings already, so only the values can
    // fail; each value is moved out of the tree, which is why v is taken as an rvalue and should
    // not be used afterwards.
    static json::Result<T> read(json::Value&& v) {
        if (!v.is_object()) return json::fail(json::invalid_type(v.describe(), expected));
        T out;
        for (auto& member : v.as_object()) {
            auto number = json::Codec<double>::read(std::move(member.value));
            // One value that is not a number fails the whole map; no entry is skipped.
            if (!number) return std::unexpected(std::move(number.error()));
            out.insert_or_assign(member.key, *number);
        }
        return out;
    }
    // The same reading for buffered input, which is how the field arrives when a whole record was
    // held first and then split among its dictionaries, as in read_members of records.cpp.
    static json::Result<T> read(json::Content&& c) {
        if (!c.is_map()) return json::fail(json::invalid_type(c.describe(), expected));
        T out;
        for (auto& entry : c.as_map()) {
            // In buffered form a key is itself a Content and may be something other than a string,
            // so it is checked here. The check comes before the value is read: an entry with a
            // wrong key and a wrong value reports the key.
            if (!entry.key.is_string()) return json::fail(json::invalid_type(entry.key.describe(), "a string"));
            auto number = json::Codec<double>::read(std::move(entry.value));
            if (!number) return std::unexpected(std::move(number.error()));
            out.insert_or_assign(std::string(entry.key.text()), *number);
        }
        return out;
    }
    // Written in key order, so that the same map always gives the same text.
    static std::vector<const T::value_type*> sorted(const T& v) {
        // Holds pointers to the entries of v, so no string is copied. They stay good only while v
        // is alive and unchanged, which holds for write and debug because both use the list at
        // once and drop it.
        std::vector<const T::value_type*> items;
        for (const auto& item : v) items.push_back(&item);
        // Plain string comparison, byte by byte: "Z" sorts before "a", and "10" before "9". Keys
        // in the map are unique, so no two entries tie and the order is fully settled.
        std::ranges::sort(items, [](auto* a, auto* b) { return a->first < b->first; });
        return items;
    }
    // A map holding none at 1.5 and cpu at 2 is written with cpu first, whatever order the hash
    // table keeps. An empty map gives an object without members.
    static void write(json::Writer& w, const T& v) {
        w.begin_object();
        for (const auto* item : sorted(v)) {
            w.key(item->first);
            w.f64(item->second);
        }
        w.end_object();
    }
    // Builds the tree form of the map. Each key occurs once in v, so no insert here can meet a key
    // that is already present.
    static json::Value to_value(const T& v) {
        json::Value out = json::Value::object();
        for (const auto& [k, x] : v) out.insert(k, json::Value::f64(x));
        return out;
    }
    // Text for people, not JSON for a parser: the keys are quoted and the members are parted by a
    // comma and a space, as in {"cpu": x, "none": y}. It uses the same order as write, so two
    // dumps of equal maps can be compared as text.
    static void debug(std::string& out, const T& v) {
        out += '{';
        bool first = true;
        for (const auto* item : sorted(v)) {
            // The separator goes in front of each entry but the first, so nothing has to be cut
            // off at the end, and an empty map prints as {}.
            out += first ? "" : ", ";
            first = false;
            json::debug_quoted(out, item->first);
            out += ": ";
            out += json::format_float(item->second);
        }
        out += '}';
    }
};

}  // namespace

// Ties each JSON key to a member. A field's place in the list is also its number, here 0 for id
// and 1 for timestamp, and stats_field_from_buffered accepts that number in place of the name. The
// records in records.cpp all list this dictionary first, so it has the first claim on both keys.
template <>
struct json::RecordTable<d::RtcStatsBase> {
    using R = d::RtcStatsBase;
    static constexpr std::string_view name = "RtcStatsBase";
    // With or_default a missing key is no error: the member gets the default value of its type. An
    // object that holds neither key therefore still reads as a valid base.
    static constexpr auto fields =
        json::fields(field("id", &R::id).or_default(), field("timestamp", &R::timestamp).or_default());
};

// Only the codec record uses this table, next to the base. It has a transportId of its own because
// that record has no RtpStreamStats part that would take the key.
template <>
struct json::RecordTable<d::CodecStats> {
    using R = d::CodecStats;
    static constexpr std::string_view name = "CodecStats";
    static constexpr auto fields = json::fields(
        field("payloadType", &R::payload_type).or_default(), field("transportId", &R::transport_id).or_default(),
        field("mimeType", &R::mime_type).or_default(), field("clockRate", &R::clock_rate).or_default(),
        field("channels", &R::channels).or_default(), field("sdpFmtpLine", &R::sdp_fmtp_line).or_default());
};

// The part shared by the four RTP records, inbound and outbound, local and remote. A key added
// here is taken before the later parts of those records see it, so it must not repeat a key of the
// received, sent, inbound, outbound or remote tables.
template <>
struct json::RecordTable<d::RtpStreamStats> {
    using R = d::RtpStreamStats;
    static constexpr std::string_view name = "RtpStreamStats";
    static constexpr auto fields =
        json::fields(field("ssrc", &R::ssrc).or_default(), field("kind", &R::kind).or_default(),
                     field("transportId", &R::transport_id).or_default(), field("codecId", &R::codec_id).or_default());
};

// Shared by the inbound and the remote inbound record. Keys are matched as whole names, so jitter
// here does not catch jitterBufferDelay, which goes on to the inbound table.
template <>
struct json::RecordTable<d::ReceivedRtpStreamStats> {
    using R = d::ReceivedRtpStreamStats;
    static constexpr std::string_view name = "ReceivedRtpStreamStats";
    static constexpr auto fields =
        json::fields(field("packetsReceived", &R::packets_received).or_default(),
                     field("packetsLost", &R::packets_lost).or_default(), field("jitter", &R::jitter).or_default());
};

// The longest table, with the inbound fields that the base, stream and received parts do not hold.
// Those three come earlier in the record, so a key repeated here from one of them would never
// reach this dictionary when a flat object is read.
template <>
struct json::RecordTable<d::InboundRtpStreamStats> {
    using R = d::InboundRtpStreamStats;
    static constexpr std::string_view name = "InboundRtpStreamStats";
    // New fields are best added at the end. Putting one between mid and remoteId would move
    // remoteId from number 2 to 3 and shift all that follow, and with them what a numeric key or a
    // returned position means. The two duration fields marked with also accept a second spelling,
    // the plural one that the W3C statistics use, so either key fills the same member.
    static constexpr auto fields = json::fields(
        field("trackIdentifier", &R::track_identifier).or_default(), field("mid", &R::mid).or_default(),
        field("remoteId", &R::remote_id).or_default(), field("framesDecoded", &R::frames_decoded).or_default(),
        field("keyFramesDecoded", &R::key_frames_decoded).or_default(),
        field("framesRendered", &R::frames_rendered).or_default(),
        field("framesDropped", &R::frames_dropped).or_default(), field("frameWidth", &R::frame_width).or_default(),
        field("frameHeight", &R::frame_height).or_default(),
        field("framesPerSecond", &R::frames_per_second).or_default(), field("qpSum", &R::qp_sum).or_default(),
        field("totalDecodeTime", &R::total_decode_time).or_default(),
        field("totalInterFrameDelay", &R::total_inter_frame_delay).or_default(),
        field("totalSquaredInterFrameDelay", &R::total_squared_inter_frame_delay).or_default(),
        field("pauseCount", &R::pause_count).or_default(),
        field("totalPauseDuration", &R::total_pause_duration).or_default().also("totalPausesDuration"),
        field("freezeCount", &R::freeze_count).or_default(),
        field("totalFreezeDuration", &R::total_freeze_duration).or_default().also("totalFreezesDuration"),
        field("lastPacketReceivedTimestamp", &R::last_packet_received_timestamp).or_default(),
        field("headerBytesReceived", &R::header_bytes_received).or_default(),
        field("packetsDiscarded", &R::packets_discarded).or_default(),
        field("fecBytesReceived", &R::fec_bytes_received).or_default(),
        field("fecPacketsReceived", &R::fec_packets_received).or_default(),
        field("fecPacketsDiscarded", &R::fec_packets_discarded).or_default(),
        field("bytesReceived", &R::bytes_received).or_default(), field("nackCount", &R::nack_count).or_default(),
        field("firCount", &R::fir_count).or_default(), field("pliCount", &R::pli_count).or_default(),
        field("totalProcessingDelay", &R::total_processing_delay).or_default(),
        field("estimatedPlayoutTimestamp", &R::estimated_playout_timestamp).or_default(),
        field("jitterBufferDelay", &R::jitter_buffer_delay).or_default(),
        field("jitterBufferTargetDelay", &R::jitter_buffer_target_delay).or_default(),
        field("jitterBufferEmittedCount", &R::jitter_buffer_emitted_count).or_default(),
        field("jitterBufferMinimumDelay", &R::jitter_buffer_minimum_delay).or_default(),
        field("totalSamplesReceived", &R::total_samples_received).or_default(),
        field("concealedSamples", &R::concealed_samples).or_default(),
        field("silentConcealedSamples", &R::silent_concealed_samples).or_default(),
        field("concealmentEvents", &R::concealment_events).or_default(),
        field("insertedSamplesForDeceleration", &R::inserted_samples_for_deceleration).or_default(),
        field("removedSamplesForAcceleration", &R::removed_samples_for_acceleration).or_default(),
        field("audioLevel", &R::audio_level).or_default(),
        field("totalAudioEnergy", &R::total_audio_energy).or_default(),
        field("totalSamplesDuration", &R::total_samples_duration).or_default(),
        field("framesReceived", &R::frames_received).or_default(),
        field("decoderImplementation", &R::decoder_implementation).or_default(),
        field("playoutId", &R::playout_id).or_default(),
        field("powerEfficientDecoder", &R::power_efficient_decoder).or_default(),
        field("framesAssembledFromMultiplePackets", &R::frames_assembled_from_multiple_packets).or_default(),
        field("totalAssemblyTime", &R::total_assembly_time).or_default(),
        field("retransmittedPacketsReceived", &R::retransmitted_packets_received).or_default(),
        field("retransmittedBytesReceived", &R::retransmitted_bytes_received).or_default(),
        field("rtxSsrc", &R::rtx_ssrc).or_default(), field("fecSsrc", &R::fec_ssrc).or_default());
};

// Shared by the outbound and the remote outbound record. The retransmitted and header counts are
// not here but in the outbound table, so the remote record does not have them.
template <>
struct json::RecordTable<d::SentRtpStreamStats> {
    using R = d::SentRtpStreamStats;
    static constexpr std::string_view name = "SentRtpStreamStats";
    static constexpr auto fields = json::fields(field("packetsSent", &R::packets_sent).or_default(),
                                                field("bytesSent", &R::bytes_sent).or_default());
};

// The outbound fields beyond the base, stream and sent parts. Several keys, such as mid, remoteId,
// frameWidth and qpSum, also stand in the inbound table; that causes no clash, because no record
// holds both dictionaries.
template <>
struct json::RecordTable<d::OutboundRtpStreamStats> {
    using R = d::OutboundRtpStreamStats;
    static constexpr std::string_view name = "OutboundRtpStreamStats";
    // qualityLimitationDurations goes through F64Map because its keys are data and not fixed field
    // names, so no record table could list them. When the key is missing, or_default leaves an
    // empty map. The neighbouring qualityLimitationReason is an ordinary field and needs no such
    // reader.
    static constexpr auto fields = json::fields(
        field("mid", &R::mid).or_default(), field("mediaSourceId", &R::media_source_id).or_default(),
        field("remoteId", &R::remote_id).or_default(), field("rid", &R::rid).or_default(),
        field("headerBytesSent", &R::header_bytes_sent).or_default(),
        field("retransmittedPacketsSent", &R::retransmitted_packets_sent).or_default(),
        field("retransmittedBytesSent", &R::retransmitted_bytes_sent).or_default(),
        field("rtxSsrc", &R::rtx_ssrc).or_default(), field("targetBitrate", &R::target_bitrate).or_default(),
        field("totalEncodedBytesTarget", &R::total_encoded_bytes_target).or_default(),
        field("frameWidth", &R::frame_width).or_default(), field("frameHeight", &R::frame_height).or_default(),
        field("framesPerSecond", &R::frames_per_second).or_default(), field("framesSent", &R::frames_sent).or_default(),
        field("hugeFramesSent", &R::huge_frames_sent).or_default(),
        field("framesEncoded", &R::frames_encoded).or_default(),
        field("keyFramesEncoded", &R::key_frames_encoded).or_default(), field("qpSum", &R::qp_sum).or_default(),
        field("totalEncodeTime", &R::total_encode_time).or_default(),
        field("totalPacketSendDelay", &R::total_packet_send_delay).or_default(),
        field("qualityLimitationReason", &R::quality_limitation_reason).or_default(),
        field("qualityLimitationDurations", &R::quality_limitation_durations).with<F64Map>().or_default(),
        field("qualityLimitationResolutionChanges", &R::quality_limitation_resolution_changes).or_default(),
        field("nackCount", &R::nack_count).or_default(), field("firCount", &R::fir_count).or_default(),
        field("pliCount", &R::pli_count).or_default(),
        field("encoderImplementation", &R::encoder_implementation).or_default(),
        field("powerEfficientEncoder", &R::power_efficient_encoder).or_default(),
        field("active", &R::active).or_default(), field("scalabilityMode", &R::scalability_mode).or_default());
};

// Read after the base, stream and received parts of the same flat object. The round trip keys
// appear again in the remote outbound table; the two records are separate, so each fills its own
// copy.
template <>
struct json::RecordTable<d::RemoteInboundRtpStreamStats> {
    using R = d::RemoteInboundRtpStreamStats;
    static constexpr std::string_view name = "RemoteInboundRtpStreamStats";
    static constexpr auto fields = json::fields(
        field("localId", &R::local_id).or_default(), field("roundTripTime", &R::round_trip_time).or_default(),
        field("totalRoundTripTime", &R::total_round_trip_time).or_default(),
        field("fractionLost", &R::fraction_lost).or_default(),
        field("roundTripTimeMeasurements", &R::round_trip_time_measurements).or_default());
};

// remoteTimestamp is a different key from the timestamp of the base, and as names are compared
// whole the base does not take it. The packet and byte counts of this record come from the sent
// part.
template <>
struct json::RecordTable<d::RemoteOutboundRtpStreamStats> {
    using R = d::RemoteOutboundRtpStreamStats;
    static constexpr std::string_view name = "RemoteOutboundRtpStreamStats";
    static constexpr auto fields = json::fields(
        field("localId", &R::local_id).or_default(), field("remoteTimestamp", &R::remote_timestamp).or_default(),
        field("reportsSent", &R::reports_sent).or_default(), field("roundTripTime", &R::round_trip_time).or_default(),
        field("totalRoundTripTime", &R::total_round_trip_time).or_default(),
        field("roundTripTimeMeasurements", &R::round_trip_time_measurements).or_default());
};

// Holds what audio and video sources have in common. kind is read as a plain field here and does
// not choose between the two dictionaries that follow in the record.
template <>
struct json::RecordTable<d::MediaSourceStats> {
    using R = d::MediaSourceStats;
    static constexpr std::string_view name = "MediaSourceStats";
    static constexpr auto fields =
        json::fields(field("trackIdentifier", &R::track_identifier).or_default(), field("kind", &R::kind).or_default());
};

// Sits in the media source record beside VideoSourceStats. For a video source none of these keys
// is present, and since each field has a default the dictionary still reads without error from an
// empty map.
template <>
struct json::RecordTable<d::AudioSourceStats> {
    using R = d::AudioSourceStats;
    static constexpr std::string_view name = "AudioSourceStats";
    static constexpr auto fields =
        json::fields(field("audioLevel", &R::audio_level).or_default(),
                     field("totalAudioEnergy", &R::total_audio_energy).or_default(),
                     field("totalSamplesDuration", &R::total_samples_duration).or_default(),
                     field("echoReturnLoss", &R::echo_return_loss).or_default(),
                     field("echoReturnLossEnhancement", &R::echo_return_loss_enhancement).or_default(),
                     field("droppedSamplesDuration", &R::dropped_samples_duration).or_default(),
                     field("droppedSamplesEvents", &R::dropped_samples_events).or_default(),
                     field("totalCaptureDelay", &R::total_capture_delay).or_default(),
                     field("totalSamplesCaptured", &R::total_samples_captured).or_default());
};

// The counterpart of the audio table under the same rule: each field must keep a default, or
// reading an audio source would fail here. Its keys must also differ from the audio ones, because
// the audio part is asked first.
template <>
struct json::RecordTable<d::VideoSourceStats> {
    using R = d::VideoSourceStats;
    static constexpr std::string_view name = "VideoSourceStats";
    static constexpr auto fields = json::fields(
        field("width", &R::width).or_default(), field("height", &R::height).or_default(),
        field("frames", &R::frames).or_default(), field("framesPerSecond", &R::frames_per_second).or_default());
};

// Has a kind of its own, since the playout record consists of the base and this dictionary alone.
// totalSamplesDuration is also a key of the audio source and inbound tables, again in other
// records.
template <>
struct json::RecordTable<d::AudioPlayoutStats> {
    using R = d::AudioPlayoutStats;
    static constexpr std::string_view name = "AudioPlayoutStats";
    static constexpr auto fields =
        json::fields(field("kind", &R::kind).or_default(),
                     field("synthesizedSamplesDuration", &R::synthesized_samples_duration).or_default(),
                     field("synthesizedSamplesEvents", &R::synthesized_samples_events).or_default(),
                     field("totalSamplesDuration", &R::total_samples_duration).or_default(),
                     field("totalPlayoutDelay", &R::total_playout_delay).or_default(),
                     field("totalSamplesCount", &R::total_samples_count).or_default());
};

// Both counters default when absent, so a connection object that carries just the base keys is
// accepted.
template <>
struct json::RecordTable<d::PeerConnectionStats> {
    using R = d::PeerConnectionStats;
    static constexpr std::string_view name = "PeerConnectionStats";
    static constexpr auto fields = json::fields(field("dataChannelsOpened", &R::data_channels_opened).or_default(),
                                                field("dataChannelsClosed", &R::data_channels_closed).or_default());
};

// The counts are named as in the transport and candidate pair tables, but each of these
// dictionaries belongs to its own record and none takes keys from another.
template <>
struct json::RecordTable<d::DataChannelStats> {
    using R = d::DataChannelStats;
    static constexpr std::string_view name = "DataChannelStats";
    // state is marked default_none where its neighbours have or_default: a missing state is left
    // as no value, so it stays distinct from any real state, while a missing count simply becomes
    // the default number.
    static constexpr auto fields = json::fields(
        field("label", &R::label).or_default(), field("protocol", &R::protocol).or_default(),
        field("dataChannelIdentifier", &R::data_channel_identifier).or_default(),
        field("state", &R::state).default_none(), field("messagesSent", &R::messages_sent).or_default(),
        field("bytesSent", &R::bytes_sent).or_default(), field("messagesReceived", &R::messages_received).or_default(),
        field("bytesReceived", &R::bytes_received).or_default());
};

// dtlsState and iceState follow the default_none rule of the data channel state. iceRole and
// dtlsRole are marked or_default instead, so a change of the marks has to look at the member's
// type and not at the key's wording.
template <>
struct json::RecordTable<d::TransportStats> {
    using R = d::TransportStats;
    static constexpr std::string_view name = "TransportStats";
    static constexpr auto fields = json::fields(
        field("packetsSent", &R::packets_sent).or_default(),
        field("packetsReceived", &R::packets_received).or_default(), field("bytesSent", &R::bytes_sent).or_default(),
        field("bytesReceived", &R::bytes_received).or_default(), field("iceRole", &R::ice_role).or_default(),
        field("iceLocalUsernameFragment", &R::ice_local_username_fragment).or_default(),
        field("dtlsState", &R::dtls_state).default_none(), field("iceState", &R::ice_state).default_none(),
        field("selectedCandidatePairId", &R::selected_candidate_pair_id).or_default(),
        field("localCertificateId", &R::local_certificate_id).or_default(),
        field("remoteCertificateId", &R::remote_certificate_id).or_default(),
        field("tlsVersion", &R::tls_version).or_default(), field("dtlsCipher", &R::dtls_cipher).or_default(),
        field("dtlsRole", &R::dtls_role).or_default(), field("srtpCipher", &R::srtp_cipher).or_default(),
        field("selectedCandidatePairChanges", &R::selected_candidate_pair_changes).or_default());
};

// The ids name other entries of a report and are read as plain fields; nothing here checks that an
// entry with such an id exists.
template <>
struct json::RecordTable<d::CandidatePairStats> {
    using R = d::CandidatePairStats;
    static constexpr std::string_view name = "CandidatePairStats";
    static constexpr auto fields = json::fields(
        field("transportId", &R::transport_id).or_default(),
        field("localCandidateId", &R::local_candidate_id).or_default(),
        field("remoteCandidateId", &R::remote_candidate_id).or_default(), field("state", &R::state).default_none(),
        field("nominated", &R::nominated).or_default(), field("packetsSent", &R::packets_sent).or_default(),
        field("packetsReceived", &R::packets_received).or_default(), field("bytesSent", &R::bytes_sent).or_default(),
        field("bytesReceived", &R::bytes_received).or_default(),
        field("lastPacketSentTimestamp", &R::last_packet_sent_timestamp).or_default(),
        field("lastPacketReceivedTimestamp", &R::last_packet_received_timestamp).or_default(),
        field("totalRoundTripTime", &R::total_round_trip_time).or_default(),
        field("currentRoundTripTime", &R::current_round_trip_time).or_default(),
        field("availableOutgoingBitrate", &R::available_outgoing_bitrate).or_default(),
        field("availableIncomingBitrate", &R::available_incoming_bitrate).or_default(),
        field("requestsReceived", &R::requests_received).or_default(),
        field("requestsSent", &R::requests_sent).or_default(),
        field("responsesReceived", &R::responses_received).or_default(),
        field("responsesSent", &R::responses_sent).or_default(),
        field("consentRequestsSent", &R::consent_requests_sent).or_default(),
        field("packetsDiscardedOnSend", &R::packets_discarded_on_send).or_default(),
        field("bytesDiscardedOnSend", &R::bytes_discarded_on_send).or_default());
};

// One table for two records: the local and the remote candidate each hold this dictionary under
// the member candidate. A field added here appears in both.
template <>
struct json::RecordTable<d::IceCandidateStats> {
    using R = d::IceCandidateStats;
    static constexpr std::string_view name = "IceCandidateStats";
    // The five fields marked default_none, candidateType, relayProtocol, tcpType, networkType and
    // no other than these plus none of the address fields, read as no value when the key is
    // missing.
    static constexpr auto fields = json::fields(
        field("transportId", &R::transport_id).or_default(), field("address", &R::address).or_default(),
        field("port", &R::port).or_default(), field("protocol", &R::protocol).or_default(),
        field("candidateType", &R::candidate_type).default_none(), field("priority", &R::priority).or_default(),
        field("url", &R::url).or_default(), field("relayProtocol", &R::relay_protocol).default_none(),
        field("foundation", &R::foundation).or_default(), field("relatedAddress", &R::related_address).or_default(),
        field("relatedPort", &R::related_port).or_default(),
        field("usernameFragment", &R::username_fragment).or_default(), field("tcpType", &R::tcp_type).default_none(),
        field("networkType", &R::network_type).default_none());
};

// All four keys may be missing. Nothing here decodes the certificate or compares it with the
// fingerprint; the fields are carried as they come.
template <>
struct json::RecordTable<d::CertificateStats> {
    using R = d::CertificateStats;
    static constexpr std::string_view name = "CertificateStats";
    static constexpr auto fields = json::fields(field("fingerprint", &R::fingerprint).or_default(),
                                                field("fingerprintAlgorithm", &R::fingerprint_algorithm).or_default(),
                                                field("base64Certificate", &R::base64_certificate).or_default(),
                                                field("issuerCertificateId", &R::issuer_certificate_id).or_default());
};

// The one dictionary that repeats a key of the base. In the stream record the base is asked first
// and takes id, so the id here keeps its default when a flat object is read. skip_if_empty then
// leaves it out on writing, and the flat output does not get a second id.
template <>
struct json::RecordTable<d::StreamStats> {
    using R = d::StreamStats;
    static constexpr std::string_view name = "StreamStats";
    static constexpr auto fields = json::fields(field("id", &R::id).or_default().skip_if_empty(),
                                                field("streamIdentifier", &R::stream_identifier).or_default());
};

// These lines must stay below the tables: a specialisation of RecordTable has to be declared
// before the first use that would instantiate it. A new dictionary needs its table above and its
// own line here.
ORU_JSON_DEFINE_RECORD(d::RtcStatsBase)
ORU_JSON_DEFINE_RECORD(d::CodecStats)
ORU_JSON_DEFINE_RECORD(d::RtpStreamStats)
ORU_JSON_DEFINE_RECORD(d::ReceivedRtpStreamStats)
ORU_JSON_DEFINE_RECORD(d::InboundRtpStreamStats)
ORU_JSON_DEFINE_RECORD(d::SentRtpStreamStats)
ORU_JSON_DEFINE_RECORD(d::OutboundRtpStreamStats)
ORU_JSON_DEFINE_RECORD(d::RemoteInboundRtpStreamStats)
ORU_JSON_DEFINE_RECORD(d::RemoteOutboundRtpStreamStats)
ORU_JSON_DEFINE_RECORD(d::MediaSourceStats)
ORU_JSON_DEFINE_RECORD(d::AudioSourceStats)
ORU_JSON_DEFINE_RECORD(d::VideoSourceStats)
ORU_JSON_DEFINE_RECORD(d::AudioPlayoutStats)
ORU_JSON_DEFINE_RECORD(d::PeerConnectionStats)
ORU_JSON_DEFINE_RECORD(d::DataChannelStats)
ORU_JSON_DEFINE_RECORD(d::TransportStats)
ORU_JSON_DEFINE_RECORD(d::CandidatePairStats)
ORU_JSON_DEFINE_RECORD(d::IceCandidateStats)
ORU_JSON_DEFINE_RECORD(d::CertificateStats)
ORU_JSON_DEFINE_RECORD(d::StreamStats)

// ---- Key matchers -------------------------------------------------------------------

namespace oru::codec {

// Gives the field's number, or no value for a key the dictionary does not have. For
// RtpStreamStats, kind gives 1 and jitter gives nothing. owner_of in records.cpp uses only whether
// there is a value, to find the dictionary that takes a member.
template <class D>
std::optional<std::size_t> stats_field_from_name(std::string_view key) {
    return field_number_from_name<D>(key);
}

// Accepts a key by name or by number. The outcomes differ: an unknown name or a number past the
// end is a success without a value, so the caller can ignore that member, while a key of another
// kind, such as a bool, is an error.
template <class D>
[[nodiscard]] json::Result<std::optional<std::size_t>> stats_field_from_buffered(json::Content&& key) {
    if (key.is_string()) return stats_field_from_name<D>(key.text());
    if (key.kind() == json::Content::Kind::u64) {
        const std::uint64_t k = key.as_u64();
        // For RtcStatsBase, which has two fields, 0 means id, 1 means timestamp and 2 already
        // falls through to no value. The comparison is done on the 64 bit number, before the cast,
        // so a large key cannot be cut down to a valid index.
        if (k < field_count<D>()) return static_cast<std::size_t>(k);
        return std::nullopt;
    }
    return json::fail(json::invalid_type(key.describe(), "field identifier"));
}

// The two templates are defined in this file, so other sources can only link to the instances made
// here. A dictionary that is used in a record of records.cpp but has no line below compiles there
// and then fails at link time.
#define ORU_STATS_KEY_MATCHERS(D)                                                   \
    template std::optional<std::size_t> stats_field_from_name<D>(std::string_view); \
    template json::Result<std::optional<std::size_t>> stats_field_from_buffered<D>(json::Content &&);

ORU_STATS_KEY_MATCHERS(d::RtcStatsBase)
ORU_STATS_KEY_MATCHERS(d::CodecStats)
ORU_STATS_KEY_MATCHERS(d::RtpStreamStats)
ORU_STATS_KEY_MATCHERS(d::ReceivedRtpStreamStats)
ORU_STATS_KEY_MATCHERS(d::InboundRtpStreamStats)
ORU_STATS_KEY_MATCHERS(d::SentRtpStreamStats)
ORU_STATS_KEY_MATCHERS(d::OutboundRtpStreamStats)
ORU_STATS_KEY_MATCHERS(d::RemoteInboundRtpStreamStats)
ORU_STATS_KEY_MATCHERS(d::RemoteOutboundRtpStreamStats)
ORU_STATS_KEY_MATCHERS(d::MediaSourceStats)
ORU_STATS_KEY_MATCHERS(d::AudioSourceStats)
ORU_STATS_KEY_MATCHERS(d::VideoSourceStats)
ORU_STATS_KEY_MATCHERS(d::AudioPlayoutStats)
ORU_STATS_KEY_MATCHERS(d::PeerConnectionStats)
ORU_STATS_KEY_MATCHERS(d::DataChannelStats)
ORU_STATS_KEY_MATCHERS(d::TransportStats)
ORU_STATS_KEY_MATCHERS(d::CandidatePairStats)
ORU_STATS_KEY_MATCHERS(d::IceCandidateStats)
ORU_STATS_KEY_MATCHERS(d::CertificateStats)
ORU_STATS_KEY_MATCHERS(d::StreamStats)

}  // namespace oru::codec

// This and the three functions after it are plain, non-template entry points for single
// dictionaries. They return a bare number where stats_field_from_name returns an optional, so a
// caller cannot test the result for an empty value.
std::size_t oru::codec::rtp_stream_stats_field_from_name(std::string_view key) {
    return field_position_from_name<d::RtpStreamStats>(key);
}
std::size_t oru::codec::received_rtp_stream_stats_field_from_name(std::string_view key) {
    return field_position_from_name<d::ReceivedRtpStreamStats>(key);
}
std::size_t oru::codec::inbound_rtp_stream_stats_field_from_name(std::string_view key) {
    return field_position_from_name<d::InboundRtpStreamStats>(key);
}
// Looks at the StreamStats dictionary by itself, so id is matched here as its first field, even
// though in the whole stream record the base takes that key.
std::size_t oru::codec::stream_stats_field_from_name(std::string_view key) {
    return field_position_from_name<d::StreamStats>(key);
}
