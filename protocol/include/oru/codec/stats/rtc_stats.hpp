#pragma once

// Reading the WebRTC library's statistics report.
//
// Each dictionary is a record of the framework: read alone, it is a flat object (or
// its array form) whose members all have defaults. A statistics record reads one flat
// object for all its dictionaries: every member goes to the first dictionary of the
// record, in reading order, that lists its key (the base dictionary first), and
// members no dictionary lists are dropped. The dictionaries are then read one after
// the other, so the first error in that order is the one reported. RtcStats picks the
// record by the object's "type" tag.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "oru/json/codec.hpp"
#include "oru/json/record.hpp"
#include "oru/model/stats/rtc_stats.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::RtcStatsBase)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::CodecStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::RtpStreamStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::ReceivedRtpStreamStats)
// "totalPausesDuration" and "totalFreezesDuration" (as the library writes them) are
// second keys of totalPauseDuration and totalFreezeDuration.
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::InboundRtpStreamStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::SentRtpStreamStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::OutboundRtpStreamStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::RemoteInboundRtpStreamStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::RemoteOutboundRtpStreamStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::MediaSourceStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::AudioSourceStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::VideoSourceStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::AudioPlayoutStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::PeerConnectionStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::DataChannelStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::TransportStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::CandidatePairStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::IceCandidateStats)
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::CertificateStats)
// Its "id" is written only when set: read from a report it never is.
ORU_JSON_DECLARE_RECORD(oru::model::rtc_stats::dict::StreamStats)

namespace oru::codec {

// The codec of a statistics record made of dictionaries (defined for the fifteen
// records in the statistics source file). From a sequence, or any value that is not
// an object, it fails with "invalid type: …, expected struct <Record>".
template <class R>
struct StatsRecordCodec {
    [[nodiscard]] static json::Result<R> read(json::JsonReader& r);
    [[nodiscard]] static json::Result<void> read_into(R& out, json::JsonReader& r);
    [[nodiscard]] static json::Result<R> read(json::Value&& v);
    [[nodiscard]] static json::Result<R> read(json::Content&& c);
    static void write(json::Writer& w, const R& v);
    static void write_fields(json::Writer& w, const R& v);
    static json::Value to_value(const R& v);
    static void debug(std::string& out, const R& v);
    static std::string_view name();
};

// The field a key names in dictionary D: its number in declaration order (a second
// key gives its field's number), or none. Exact, byte for byte; never fails.
template <class D>
[[nodiscard]] std::optional<std::size_t> stats_field_from_name(std::string_view key);

// The same for a key held as buffered content: a string is matched by name; an
// unsigned integer k names field k when k is below the dictionary's field count and
// nothing otherwise; any other key fails with "invalid type: …, expected field
// identifier".
template <class D>
[[nodiscard]] json::Result<std::optional<std::size_t>> stats_field_from_buffered(json::Content&& key);

// A whole report: a JSON array of statistics objects, read in order. The first
// failing object fails the report; no partial list is returned.
[[nodiscard]] json::Result<std::vector<model::rtc_stats::RtcStats>> parse_rtc_stats_report(std::string_view text);

}  // namespace oru::codec

#define ORU_STATS_DECLARE_RECORD(T)                                        \
    template <>                                                            \
    inline constexpr bool oru::json::is_record<T> = true;                  \
    template <>                                                            \
    struct oru::json::RecordCodec<T> : oru::codec::StatsRecordCodec<T> {}; \
    extern template struct oru::codec::StatsRecordCodec<T>;

ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::CodecStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::InboundRtpStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::OutboundRtpStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::RemoteInboundRtpStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::RemoteOutboundRtpStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::MediaSourceStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::MediaPlayoutStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::PeerConnectionStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::DataChannelStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::TransportStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::CandidatePairStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::LocalCandidateStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::RemoteCandidateStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::CertificateStats)
ORU_STATS_DECLARE_RECORD(oru::model::rtc_stats::StreamStats)

// A statistics object tagged by "type" (the names of RtcStatsType, in the variant's
// order); "track" carries nothing and ignores the object's other members.
template <>
struct oru::json::Codec<oru::model::rtc_stats::RtcStats> {
    using T = model::rtc_stats::RtcStats;
    ORU_JSON_CODEC_FUNCTIONS
};
