// The statistics records read from one flat object, the RtcStats union and the report.

#include <array>
#include <string>
#include <tuple>
#include <utility>

#include "oru/codec/common/field_names.hpp"
#include "oru/codec/stats/rtc_stats.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/tagged.hpp"

namespace json = oru::json;
namespace s = oru::model::rtc_stats;

namespace oru::codec {

namespace {

// One dictionary inside a record: the label that debug prints and a pointer to the member. The
// pointer is not tied to an object, so one constexpr table serves all values of the record.
template <class R, class D>
struct Part {
    using type = D;
    std::string_view name;
    D R::*member;
};

// Lets the compiler deduce both types from an argument such as &T::base, so the tables below need
// not spell them out.
template <class R, class D>
constexpr Part<R, D> part(std::string_view name, D R::*member) {
    return {name, member};
}

// A record's name and its dictionaries in reading order.
template <class R>
struct StatsTable;

// T is declared before parts because the arguments are written in terms of it. #R gives the bare
// name, CodecStats and not s::CodecStats, and that is the name seen in errors and debug text.
#define ORU_STATS_TABLE(R, ...)                                     \
    template <>                                                     \
    struct StatsTable<s::R> {                                       \
        using T = s::R;                                             \
        static constexpr std::string_view name = #R;                \
        static constexpr auto parts = std::make_tuple(__VA_ARGS__); \
    };

// The order of the parts decides who takes a shared key, and also the order of writing. Among
// these records it matters for reading in StreamStats, where base and stream both know id and base
// wins.
ORU_STATS_TABLE(CodecStats, part("base", &T::base), part("codec", &T::codec))
ORU_STATS_TABLE(InboundRtpStats, part("base", &T::base), part("rtp_stream", &T::rtp_stream),
                part("received", &T::received), part("inbound", &T::inbound))
ORU_STATS_TABLE(OutboundRtpStats, part("base", &T::base), part("rtp_stream", &T::rtp_stream), part("sent", &T::sent),
                part("outbound", &T::outbound))
ORU_STATS_TABLE(RemoteInboundRtpStats, part("base", &T::base), part("rtp_stream", &T::rtp_stream),
                part("received", &T::received), part("remote_inbound", &T::remote_inbound))
ORU_STATS_TABLE(RemoteOutboundRtpStats, part("base", &T::base), part("rtp_stream", &T::rtp_stream),
                part("sent", &T::sent), part("remote_outbound", &T::remote_outbound))
ORU_STATS_TABLE(MediaSourceStats, part("base", &T::base), part("media_source", &T::media_source),
                part("audio_source", &T::audio_source), part("video_source", &T::video_source))
ORU_STATS_TABLE(MediaPlayoutStats, part("base", &T::base), part("audio_playout", &T::audio_playout))
ORU_STATS_TABLE(PeerConnectionStats, part("base", &T::base), part("connection", &T::connection))
ORU_STATS_TABLE(DataChannelStats, part("base", &T::base), part("channel", &T::channel))
ORU_STATS_TABLE(TransportStats, part("base", &T::base), part("transport", &T::transport))
ORU_STATS_TABLE(CandidatePairStats, part("base", &T::base), part("candidate_pair", &T::candidate_pair))
ORU_STATS_TABLE(LocalCandidateStats, part("base", &T::base), part("candidate", &T::candidate))
ORU_STATS_TABLE(RemoteCandidateStats, part("base", &T::base), part("candidate", &T::candidate))
ORU_STATS_TABLE(CertificateStats, part("base", &T::base), part("certificate", &T::certificate))
ORU_STATS_TABLE(StreamStats, part("base", &T::base), part("stream", &T::stream))

#undef ORU_STATS_TABLE

template <class R>
constexpr std::size_t part_count = std::tuple_size_v<std::remove_cvref_t<decltype(StatsTable<R>::parts)>>;

// The dictionary type at place I, taken from the table so that the readers need no second list of
// types.
template <class R, std::size_t I>
using dict_at = typename std::remove_cvref_t<decltype(std::get<I>(StatsTable<R>::parts))>::type;

// Built once for each record type and kept for the whole run, so the returned reference stays
// valid. For CodecStats the text is "struct CodecStats".
template <class R>
const std::string& struct_text() {
    static const std::string text = "struct " + std::string(StatsTable<R>::name);
    return text;
}

// The dictionary (by its place in the record) that takes a member: the first, in
// reading order, whose keys hold it; part_count<R> when none does.
template <class R>
std::size_t owner_of(std::string_view key) {
    std::size_t owner = part_count<R>;
    // The fold over || stops at the first match. In StreamStats, id gives 0 without asking the
    // stream part, streamIdentifier gives 1, and an unknown key leaves owner at 2, the part count.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((stats_field_from_name<dict_at<R, I>>(key) ? (owner = I, true) : false) || ...);
    }
    (std::make_index_sequence<part_count<R>>{});
    return owner;
}

// Works in two passes: members are first sorted into one map for each dictionary, then each
// dictionary is read from its map. The entries are moved, so members is used up.
template <class R>
[[nodiscard]] json::Result<R> read_members(json::Content::Map&& members) {
    constexpr std::size_t n = part_count<R>;
    // Entries keep their input order within a dictionary, so a repeated key reaches that
    // dictionary's codec as often as it came.
    std::array<json::Content::Map, n> taken;
    for (auto& entry : members) {
        // A key that is not a string, or that no dictionary knows, is dropped without an error.
        // Fields unknown to these tables therefore do not break a report.
        if (!entry.key.is_string()) continue;
        const std::size_t owner = owner_of<R>(entry.key.text());
        if (owner < n) taken[owner].push_back(std::move(entry));
    }
    R out;
    std::optional<json::JsonError> error;
    // The fold over && stops at the first dictionary that fails. With errors in two parts, the one
    // reported belongs to the earlier part in the table, not to the earlier member in the text.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)([&] {
            // A dictionary that received no members is still read, from an empty map, so its own
            // rules for missing fields apply.
            auto dict = json::Codec<dict_at<R, I>>::read(json::Content::map(std::move(taken[I])));
            if (!dict) {
                error = std::move(dict.error());
                return false;
            }
            out.*(std::get<I>(StatsTable<R>::parts).member) = std::move(*dict);
            return true;
        }() && ...);
    }
    (std::make_index_sequence<n>{});
    if (error) return std::unexpected(std::move(*error));
    return out;
}

}  // namespace

template <class R>
json::Result<R> StatsRecordCodec<R>::read(json::Content&& c) {
    if (!c.is_map()) return json::fail(json::invalid_type(c.describe(), struct_text<R>()));
    return read_members<R>(std::move(c.as_map()));
}

// Turned into Content first, so trees and buffered input share one path and the same rules for
// keys.
template <class R>
json::Result<R> StatsRecordCodec<R>::read(json::Value&& v) {
    return read(json::Content::from_value(std::move(v)));
}

// The object is held whole before its dictionaries are read; an error found in them
// is reported where the object ended.
template <class R>
json::Result<R> StatsRecordCodec<R>::read(json::JsonReader& r) {
    auto c = json::Content::read(r);
    if (!c) return std::unexpected(std::move(c.error()));
    auto out = read(std::move(*c));
    if (!out) return std::unexpected(r.error(std::move(out.error().message)));
    return out;
}

// out is assigned only after a full success; on an error it keeps its earlier value.
template <class R>
json::Result<void> StatsRecordCodec<R>::read_into(R& out, json::JsonReader& r) {
    auto x = read(r);
    if (!x) return std::unexpected(std::move(x.error()));
    out = std::move(*x);
    return {};
}

// Writes the members of all parts one after another without braces, which makes the output flat
// and lets a caller add members of its own to the same object.
template <class R>
void StatsRecordCodec<R>::write_fields(json::Writer& w, const R& v) {
    std::apply(
        [&](const auto&... p) {
            (json::Codec<typename std::remove_cvref_t<decltype(p)>::type>::write_fields(w, v.*p.member), ...);
        },
        StatsTable<R>::parts);
}

template <class R>
void StatsRecordCodec<R>::write(json::Writer& w, const R& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
}

// Each part is turned into an object of its own, and its members are then moved into the one flat
// object.
template <class R>
json::Value StatsRecordCodec<R>::to_value(const R& v) {
    json::Value out = json::Value::object();
    std::apply(
        [&](const auto&... p) {
            (
                [&] {
                    auto dict = json::Codec<typename std::remove_cvref_t<decltype(p)>::type>::to_value(v.*p.member);
                    for (auto& member : dict.as_object()) out.insert(std::move(member.key), std::move(member.value));
                }(),
                ...);
        },
        StatsTable<R>::parts);
    return out;
}

// Unlike the JSON, this text shows the parts: CodecStats { base: ..., codec: ... }.
template <class R>
void StatsRecordCodec<R>::debug(std::string& out, const R& v) {
    out += StatsTable<R>::name;
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... p) {
            (
                [&] {
                    out += first ? "" : ", ";
                    first = false;
                    out += p.name;
                    out += ": ";
                    json::Codec<typename std::remove_cvref_t<decltype(p)>::type>::debug(out, v.*p.member);
                }(),
                ...);
        },
        StatsTable<R>::parts);
    out += " }";
}

template <class R>
std::string_view StatsRecordCodec<R>::name() {
    return StatsTable<R>::name;
}

// The member functions are defined in this file, so each record needs a line here before other
// sources can link to its codec.
template struct StatsRecordCodec<s::CodecStats>;
template struct StatsRecordCodec<s::InboundRtpStats>;
template struct StatsRecordCodec<s::OutboundRtpStats>;
template struct StatsRecordCodec<s::RemoteInboundRtpStats>;
template struct StatsRecordCodec<s::RemoteOutboundRtpStats>;
template struct StatsRecordCodec<s::MediaSourceStats>;
template struct StatsRecordCodec<s::MediaPlayoutStats>;
template struct StatsRecordCodec<s::PeerConnectionStats>;
template struct StatsRecordCodec<s::DataChannelStats>;
template struct StatsRecordCodec<s::TransportStats>;
template struct StatsRecordCodec<s::CandidatePairStats>;
template struct StatsRecordCodec<s::LocalCandidateStats>;
template struct StatsRecordCodec<s::RemoteCandidateStats>;
template struct StatsRecordCodec<s::CertificateStats>;
template struct StatsRecordCodec<s::StreamStats>;

// Expects a JSON array at the top; the caller gets either the whole list or an error, not a
// partial list.
[[nodiscard]] json::Result<std::vector<s::RtcStats>> parse_rtc_stats_report(std::string_view text) {
    return json::from_text<std::vector<s::RtcStats>>(text);
}

}  // namespace oru::codec

namespace {

// The type key picks the record. Its spellings come from the name table of RtcStatsType, so the
// union and the enum cannot drift apart.
constexpr json::TagSpec rtc_stats_tag{"type", "internally tagged enum RtcStats",
                                      json::name_table<oru::model::RtcStatsType>(), "RtcStats::"};

}  // namespace

// Internally tagged means that type stands among the record's own members, so the records are read
// from and written as flat objects.
ORU_JSON_DEFINE_INTERNALLY_TAGGED(oru::model::rtc_stats::RtcStats, rtc_stats_tag)
