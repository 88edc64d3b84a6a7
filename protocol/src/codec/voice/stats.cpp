// Record tables of the voice statistics sample.

#include "oru/codec/voice/stats.hpp"

#include "common/views.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Only "directViewers" may be missing; without it the twelve keys before it remain. "nacks" and
// "plis" bear the names of RTCP feedback messages: a NACK asks for lost packets again, a PLI for a
// new key picture.
template <>
struct json::RecordTable<m::ShareOutStats> {
    using R = m::ShareOutStats;
    static constexpr std::string_view name = "ShareOutStats";
    static constexpr auto fields = json::fields(
        field("fps", &R::fps), field("encodedFps", &R::encoded_fps), field("width", &R::width),
        field("height", &R::height), field("kbps", &R::kbps), field("targetKbps", &R::target_kbps),
        field("limitation", &R::limitation), field("encoder", &R::encoder), field("hugeFrames", &R::huge_frames),
        field("nacks", &R::nacks), field("plis", &R::plis), field("layers", &R::layers),
        field("directViewers", &R::direct_viewers).default_none().skip_if_none());
};

// The user id is dropped when none, so one table serves streams with and without a named sharer.
// Because "streamKey" is never written, a record that went through JSON comes back with the
// default key and cannot be matched to its stream by it.
template <>
struct json::RecordTable<m::StreamInStats> {
    using R = m::StreamInStats;
    static constexpr std::string_view name = "StreamInStats";
    static constexpr auto fields =
        json::fields(field("userId", &R::user_id).skip_if_none(), field("fps", &R::fps), field("dropped", &R::dropped),
                     field("freezes", &R::freezes), field("freezeMs", &R::freeze_ms), field("width", &R::width),
                     field("height", &R::height), field("kbps", &R::kbps), field("lossPct", &R::loss_pct),
                     field("jitterMs", &R::jitter_ms), field("bufferMs", &R::buffer_ms),
                     // The statistics' own name for the stream: for this process, never sent on.
                     field("streamKey", &R::stream_key).or_default().never_written());
};

// Uses the same names for round trip, loss and jitter as VoiceStatsSample, but here they belong to
// the one peer named in "peer".
template <>
struct json::RecordTable<m::DirectPairStats> {
    using R = m::DirectPairStats;
    static constexpr std::string_view name = "DirectPairStats";
    static constexpr auto fields = json::fields(
        field("peer", &R::peer), field("rttMs", &R::rtt_ms), field("lossInPct", &R::loss_in_pct),
        field("lossOutPct", &R::loss_out_pct), field("jitterMs", &R::jitter_ms), field("outKbps", &R::out_kbps));
};

// "total" is a member of its own and is passed on as held; nothing here computes it from "pairs"
// or compares the two.
template <>
struct json::RecordTable<m::DirectLinkStats> {
    using R = m::DirectLinkStats;
    static constexpr std::string_view name = "DirectLinkStats";
    static constexpr auto fields = json::fields(field("pairs", &R::pairs), field("total", &R::total));
};

namespace {
// The watched share: the sharer is implied, so no `userId`.
struct WatchedShare {
    // The rule finds its field by JSON name, so it has to be changed together with the "userId"
    // entry in the StreamInStats table.
    static constexpr auto overrides = json::overrides(json::rule("userId", json::WriteRule::never));
};
}  // namespace

// The same record type is written in two ways. "streamIn" goes through the view and loses its
// "userId", while "streamsIn" uses the plain table and keeps the ids that are set, which its
// readers need to tell the streams apart. An empty "streamsIn" is left out and a missing one reads
// as the default, so the short form can be read back.
template <>
struct json::RecordTable<m::VoiceStatsSample> {
    using R = m::VoiceStatsSample;
    static constexpr std::string_view name = "VoiceStatsSample";
    static constexpr auto fields = json::fields(
        field("rttMs", &R::rtt_ms), field("lossInPct", &R::loss_in_pct), field("lossOutPct", &R::loss_out_pct),
        field("inKbps", &R::in_kbps), field("outKbps", &R::out_kbps), field("jitterMs", &R::jitter_ms),
        field("jitterBufferMs", &R::jitter_buffer_ms), field("estimatedLatencyMs", &R::estimated_latency_ms),
        field("shareOut", &R::share_out),
        field("streamIn", &R::stream_in).with<oru::codec::detail::ViewCodec<m::StreamInStats, WatchedShare>>(),
        field("streamsIn", &R::streams_in).or_default().skip_if_empty(),
        field("direct", &R::direct).default_none().skip_if_none());
};

// StreamInStats needs its table even for the view, which only overrides the write rule of one
// field.
ORU_JSON_DEFINE_RECORD(oru::model::ShareOutStats)
ORU_JSON_DEFINE_RECORD(oru::model::StreamInStats)
ORU_JSON_DEFINE_RECORD(oru::model::DirectPairStats)
ORU_JSON_DEFINE_RECORD(oru::model::DirectLinkStats)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceStatsSample)
