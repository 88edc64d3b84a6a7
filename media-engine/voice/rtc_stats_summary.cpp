// The reduction of one peer connection's statistics report.

#include "oru/media_engine/voice/rtc_stats_summary.hpp"

#include "oru/base/log.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

namespace oru::media_engine::voice {

namespace rs = oru::model::rtc_stats;

namespace {

// A counter that went down (a renegotiation, a stream that restarted) gives no
// negative rate: its growth counts as nothing.
template <class T>
T growth(T now, T before) {
    return now > before ? now - before : T{};
}

std::uint32_t saturate(std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The share of lost packets among all that were due, in percent (0 when none were).
// The lost counts are signed and may lie at the ends of their range: their difference is
// taken in unsigned arithmetic, where it always fits, and the share in floating point.
float loss_percent(std::int64_t lost_now, std::int64_t lost_before, std::uint64_t received) {
    const std::uint64_t lost =
        lost_now > lost_before ? static_cast<std::uint64_t>(lost_now) - static_cast<std::uint64_t>(lost_before) : 0;
    const double due = static_cast<double>(received) + static_cast<double>(lost);
    return due > 0 ? static_cast<float>(static_cast<double>(lost) / due * 100.0) : 0.0F;
}

// Adds a record's lost count to a sum of them, stopping at the ends of the range
// rather than overflowing.
void add_lost(std::int64_t& sum, std::int64_t lost) {
    if (__builtin_add_overflow(sum, lost, &sum))
        sum = lost < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// The mean buffering delay of the samples emitted since the previous report, in ms.
float buffer_ms(double delay_now, double delay_before, std::uint64_t emitted) {
    if (emitted == 0) return 0;
    return static_cast<float>(std::max(delay_now - delay_before, 0.0) / static_cast<double>(emitted) * 1000.0);
}

float kbps(std::uint64_t bytes, float secs) { return static_cast<float>(static_cast<double>(bytes) * 8 / 1000 / secs); }

// The larger of the two; a NaN never replaces what is kept.
double keep_largest(double kept, double value) { return value > kept ? value : kept; }

// Floats in their total order (negative NaN < -inf < ... < +inf < NaN), as integers.
std::int32_t total_order(float f) {
    auto bits = std::bit_cast<std::int32_t>(f);
    bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    return bits;
}

struct StreamAccumulator {
    RtcStreamCounters sums;
    // The last record's values of the stream.
    std::uint32_t freezes = 0;
    float freeze_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float jitter_ms = 0;
};

std::string stream_key(const rs::InboundRtpStats& in) {
    if (!in.inbound.track_identifier.empty()) return in.inbound.track_identifier;
    return "ssrc:" + std::to_string(in.rtp_stream.ssrc);
}

std::uint64_t area(const rs::OutboundRtpStats& layer) {
    return std::uint64_t{layer.outbound.frame_width} * layer.outbound.frame_height;
}

std::string limitation_text(model::QualityLimitationReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    const auto& names = wire::EnumInfo<model::QualityLimitationReason>::wire;
    return index < std::size(names) ? std::string(names[index]) : std::string("other");
}

}  // namespace

std::chrono::steady_clock::time_point next_statistics_tick(std::chrono::steady_clock::time_point due,
                                                           std::chrono::steady_clock::time_point fired,
                                                           std::chrono::steady_clock::time_point done) {
    constexpr auto period = std::chrono::seconds(1);
    // A timer wakes a little after its time; that alone must not make the schedule creep.
    constexpr auto on_time = std::chrono::milliseconds(5);
    const auto next = (fired > due + on_time ? fired : due) + period;
    return next > done ? next : done + period;
}

void drop_unreceived_video(std::vector<rs::RtcStats>& stats, const std::set<std::string>& received) {
    std::erase_if(stats, [&](const rs::RtcStats& record) {
        const auto* in = std::get_if<rs::InboundRtpStats>(&record);
        return in && in->rtp_stream.kind == "video" && !in->inbound.track_identifier.empty() &&
               !received.contains(in->inbound.track_identifier);
    });
}

namespace {

// A report's video sources by id, each with the track it carries: an outgoing layer
// belongs to the share when its source carries one of the share's tracks (a camera's
// layers never count).
using VideoSources = std::map<std::string, std::string>;

void add_video_sources(VideoSources& sources, const std::vector<rs::RtcStats>& stats) {
    for (const auto& record : stats)
        if (const auto* source = std::get_if<rs::MediaSourceStats>(&record))
            if (source->media_source.kind == "video") sources[source->base.id] = source->media_source.track_identifier;
}

// The pairs the connections carry their media on. After an ICE restart the pair of the
// earlier generation stays in the report, busier than the new one for a long while,
// with the round trip it measured last: only a selected pair's is current.
void add_selected_pairs(std::set<std::string>& selected, const std::vector<rs::RtcStats>& stats) {
    for (const auto& record : stats)
        if (const auto* transport = std::get_if<rs::TransportStats>(&record))
            if (!transport->transport.selected_candidate_pair_id.empty())
                selected.insert(transport->transport.selected_candidate_pair_id);
}

// What the records of a report add up to, before they are measured against the
// previous report's counters.
struct ReportTotals {
    RtcStatsCounters now;
    double jitter = 0;
    double fraction_lost = 0;
    std::map<std::string, StreamAccumulator> streams;
    std::vector<const rs::OutboundRtpStats*> layers;  // of the own share
    const rs::CandidatePairStats* rtt_source = nullptr;
    std::uint64_t best_pair_bytes = 0;
};

// Adds one record to `totals`; `sources` and `selected` are those of the whole report.
void add_record(ReportTotals& totals, const rs::RtcStats& record, const VideoSources& sources,
                const std::set<std::string>& selected, const std::vector<std::string>& share_tracks) {
    auto& now = totals.now;
    if (const auto* in = std::get_if<rs::InboundRtpStats>(&record)) {
        if (in->rtp_stream.kind == "audio") {
            now.audio_packets_received += in->received.packets_received;
            add_lost(now.audio_packets_lost, in->received.packets_lost);
            now.audio_jitter_buffer_delay += in->inbound.jitter_buffer_delay;
            now.audio_jitter_buffer_emitted += in->inbound.jitter_buffer_emitted_count;
            totals.jitter = keep_largest(totals.jitter, in->received.jitter);
        } else if (in->rtp_stream.kind == "video") {
            auto& stream = totals.streams[stream_key(*in)];
            stream.sums.frames_decoded += in->inbound.frames_decoded;
            stream.sums.frames_dropped += in->inbound.frames_dropped;
            stream.sums.bytes_received += in->inbound.bytes_received;
            stream.sums.packets_received += in->received.packets_received;
            add_lost(stream.sums.packets_lost, in->received.packets_lost);
            stream.sums.jitter_buffer_delay += in->inbound.jitter_buffer_delay;
            stream.sums.jitter_buffer_emitted_count += in->inbound.jitter_buffer_emitted_count;
            stream.freezes = in->inbound.freeze_count;
            stream.freeze_ms = static_cast<float>(in->inbound.total_freeze_duration * 1000.0);
            stream.width = in->inbound.frame_width;
            stream.height = in->inbound.frame_height;
            stream.jitter_ms = static_cast<float>(in->received.jitter * 1000.0);
        }
    } else if (const auto* out = std::get_if<rs::OutboundRtpStats>(&record)) {
        if (out->rtp_stream.kind != "video" || share_tracks.empty() || sources.empty()) return;
        const auto it = sources.find(out->outbound.media_source_id);
        if (it != sources.end() &&
            std::find(share_tracks.begin(), share_tracks.end(), it->second) != share_tracks.end())
            totals.layers.push_back(out);
    } else if (const auto* remote = std::get_if<rs::RemoteInboundRtpStats>(&record)) {
        if (remote->rtp_stream.kind == "audio")
            totals.fraction_lost = keep_largest(totals.fraction_lost, remote->remote_inbound.fraction_lost);
    } else if (const auto* pair = std::get_if<rs::CandidatePairStats>(&record)) {
        const auto& p = pair->candidate_pair;
        now.bytes_sent += p.bytes_sent;
        now.bytes_received += p.bytes_received;
        // The round trip of the busiest pair that measured one; on a tie the later.
        // The library counts it in whole milliseconds: a pair that has had its checks
        // answered and reads 0 measured less than one (a near server), not nothing.
        const auto bytes = p.bytes_sent + p.bytes_received;
        const bool measured =
            p.current_round_trip_time > 0 || (p.responses_received > 0 && p.current_round_trip_time == 0);
        const bool current = selected.empty() || selected.contains(pair->base.id);
        if (measured && current && (!totals.rtt_source || bytes >= totals.best_pair_bytes)) {
            totals.rtt_source = pair;
            totals.best_pair_bytes = bytes;
        }
    }
}

// The figures of `totals` against `counters`, which then become the report's totals.
MediaStats report_figures(ReportTotals& totals, RtcStatsCounters& counters, float elapsed, float extra_latency_ms,
                          bool share_is_direct) {
    const float secs = std::max(0.001F, elapsed);  // in this order a NaN elapsed also becomes 1 ms
    auto& now = totals.now;
    const auto& layers = totals.layers;
    auto& streams = totals.streams;
    const auto* rtt_source = totals.rtt_source;
    const double jitter = totals.jitter;
    const double fraction_lost = totals.fraction_lost;

    MediaStats result;
    if (rtt_source) result.rtt_ms = static_cast<float>(rtt_source->candidate_pair.current_round_trip_time * 1000.0);
    result.loss_out_pct = static_cast<float>(fraction_lost * 100.0);
    result.jitter_ms = static_cast<float>(jitter * 1000.0);
    if (counters.valid) {
        result.in_kbps = kbps(growth(now.bytes_received, counters.bytes_received), secs);
        result.out_kbps = kbps(growth(now.bytes_sent, counters.bytes_sent), secs);
        result.loss_in_pct = loss_percent(now.audio_packets_lost, counters.audio_packets_lost,
                                          growth(now.audio_packets_received, counters.audio_packets_received));
        result.jitter_buffer_ms =
            buffer_ms(now.audio_jitter_buffer_delay, counters.audio_jitter_buffer_delay,
                      growth(now.audio_jitter_buffer_emitted, counters.audio_jitter_buffer_emitted));
    }
    if (result.rtt_ms)
        result.estimated_latency_ms = extra_latency_ms + 20.0F + *result.rtt_ms + result.jitter_buffer_ms;

    for (const auto* layer : layers) {
        const auto& o = layer->outbound;
        now.share_layers[layer->base.id] = RtcLayerCounters{o.frames_sent, o.frames_encoded, layer->sent.bytes_sent};
    }
    if (counters.valid && !layers.empty()) {
        const auto before = [&](const std::string& id) {
            const auto it = counters.share_layers.find(id);
            return it != counters.share_layers.end() ? it->second : RtcLayerCounters{};
        };
        const rs::OutboundRtpStats* top = layers.front();
        for (const auto* layer : layers)
            if (area(*layer) >= area(*top)) top = layer;
        const auto top_before = before(top->base.id);
        model::ShareOutStats share;
        share.fps = static_cast<float>(
            static_cast<double>(growth<std::uint64_t>(top->outbound.frames_sent, top_before.frames_sent)) / secs);
        share.encoded_fps = static_cast<float>(
            static_cast<double>(growth<std::uint64_t>(top->outbound.frames_encoded, top_before.frames_encoded)) / secs);
        share.width = top->outbound.frame_width;
        share.height = top->outbound.frame_height;
        std::uint64_t bytes = 0, huge = 0, nacks = 0, plis = 0;
        double target_bps = 0;
        for (const auto* layer : layers) {
            bytes += growth(layer->sent.bytes_sent, before(layer->base.id).bytes_sent);
            target_bps += layer->outbound.target_bitrate;
            huge += layer->outbound.huge_frames_sent;
            nacks += layer->outbound.nack_count;
            plis += layer->outbound.pli_count;
        }
        share.kbps = kbps(bytes, secs);
        share.target_kbps = static_cast<float>(target_bps / 1000.0);
        share.limitation = limitation_text(top->outbound.quality_limitation_reason);
        share.encoder = top->outbound.encoder_implementation;
        share.huge_frames = saturate(huge);
        share.nacks = saturate(nacks);
        share.plis = saturate(plis);
        share.layers = saturate(layers.size());
        // A direct share sends one stream per viewer, each of a single layer.
        if (share_is_direct) {
            share.direct_viewers = share.layers;
            share.layers = 1;
        }
        result.share_out = std::move(share);
    }

    // Only streams the previous report knew have a rate; a new one waits a report.
    if (!counters.streams.empty()) {
        for (const auto& [key, stream] : streams) {
            const auto it = counters.streams.find(key);
            if (it == counters.streams.end()) continue;
            const auto& was = it->second;
            const auto& is = stream.sums;
            model::StreamInStats in;
            in.stream_key = key;
            in.fps = static_cast<float>(static_cast<double>(growth(is.frames_decoded, was.frames_decoded)) / secs);
            in.dropped = saturate(growth(is.frames_dropped, was.frames_dropped));
            in.kbps = kbps(growth(is.bytes_received, was.bytes_received), secs);
            in.loss_pct =
                loss_percent(is.packets_lost, was.packets_lost, growth(is.packets_received, was.packets_received));
            in.buffer_ms = buffer_ms(is.jitter_buffer_delay, was.jitter_buffer_delay,
                                     growth(is.jitter_buffer_emitted_count, was.jitter_buffer_emitted_count));
            in.freezes = stream.freezes;
            in.freeze_ms = stream.freeze_ms;
            in.width = stream.width;
            in.height = stream.height;
            in.jitter_ms = stream.jitter_ms;
            result.streams_in.push_back(std::move(in));
        }
        std::stable_sort(result.streams_in.begin(), result.streams_in.end(),
                         [](const auto& a, const auto& b) { return total_order(a.kbps) > total_order(b.kbps); });
        if (!result.streams_in.empty()) {
            result.stream_in = result.streams_in.front();
            result.stream_in->stream_key.clear();  // the watched share's numbers, without its name
        }
    }

    now.valid = true;
    for (auto& [key, stream] : streams) now.streams.emplace(key, stream.sums);
    counters = std::move(now);
    return result;
}

}  // namespace

MediaStats summarize_rtc_stats(const std::vector<rs::RtcStats>& stats, RtcStatsCounters& counters, float elapsed,
                               float extra_latency_ms, const std::vector<std::string>& share_tracks,
                               bool share_is_direct) {
    VideoSources sources;
    add_video_sources(sources, stats);
    std::set<std::string> selected;
    add_selected_pairs(selected, stats);
    ReportTotals totals;
    for (const auto& record : stats) add_record(totals, record, sources, selected, share_tracks);
    return report_figures(totals, counters, elapsed, extra_latency_ms, share_is_direct);
}

namespace {

std::uint64_t frame_area(const model::ShareOutStats& share) { return std::uint64_t{share.width} * share.height; }

// Puts the rates of `parts`, each connection's figures over its own time, in place of
// those `sample` measured over one time for all.
void take_own_rates(MediaStats& sample, const std::vector<MediaStats>& parts) {
    sample.in_kbps = 0;
    sample.out_kbps = 0;
    for (const auto& part : parts) {
        sample.in_kbps += part.in_kbps;
        sample.out_kbps += part.out_kbps;
    }
    if (sample.share_out) {
        // The frame rates of the largest layer (on a tie the later), the rate of all.
        const model::ShareOutStats* top = nullptr;
        float kbps = 0;
        for (const auto& part : parts) {
            if (!part.share_out) continue;
            kbps += part.share_out->kbps;
            if (!top || frame_area(*part.share_out) >= frame_area(*top)) top = &*part.share_out;
        }
        if (top) {
            sample.share_out->fps = top->fps;
            sample.share_out->encoded_fps = top->encoded_fps;
            sample.share_out->kbps = kbps;
        }
    }
    if (sample.streams_in.empty()) return;
    for (auto& stream : sample.streams_in)
        for (const auto& part : parts)
            for (const auto& own : part.streams_in)
                if (own.stream_key == stream.stream_key) {
                    stream.fps = own.fps;
                    stream.kbps = own.kbps;
                }
    std::stable_sort(sample.streams_in.begin(), sample.streams_in.end(),
                     [](const auto& a, const auto& b) { return a.kbps > b.kbps; });
    sample.stream_in = sample.streams_in.front();
    sample.stream_in->stream_key.clear();  // the watched share's numbers, without its name
}

}  // namespace

MediaStats summarize_connections(const std::vector<ConnectionStats>& connections, RtcStatsCounters& counters,
                                 float elapsed, float extra_latency_ms, const std::vector<std::string>& share_tracks,
                                 bool share_is_direct) {
    // Each connection's video sources, and those of all (a later connection's source of
    // one id in place of an earlier one's, as in one report of all the records).
    VideoSources sources;
    std::vector<VideoSources> own_sources(connections.size());
    std::set<std::string> selected;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        add_video_sources(own_sources[i], connections[i].records);
        for (const auto& [id, track] : own_sources[i]) sources[id] = track;
        add_selected_pairs(selected, connections[i].records);
    }
    // One pass over the records, each counted both in the totals of all and in its own
    // connection's; only the rates of the latter are kept, so which pair a connection's
    // own round trip would come from does not matter.
    ReportTotals together;
    std::vector<ReportTotals> own(connections.size());
    const std::set<std::string> any_pair;
    for (std::size_t i = 0; i < connections.size(); ++i)
        for (const auto& record : connections[i].records) {
            add_record(together, record, sources, selected, share_tracks);
            add_record(own[i], record, own_sources[i], any_pair, share_tracks);
        }
    auto sample = report_figures(together, counters, elapsed, extra_latency_ms, share_is_direct);
    std::vector<MediaStats> parts;
    parts.reserve(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i)
        parts.push_back(
            report_figures(own[i], connections[i].counters, connections[i].elapsed, extra_latency_ms, share_is_direct));
    take_own_rates(sample, parts);
    return sample;
}

AudioConcealment audio_concealment(const std::vector<rs::RtcStats>& stats) {
    AudioConcealment totals;
    for (const auto& record : stats) {
        const auto* in = std::get_if<rs::InboundRtpStats>(&record);
        if (!in || in->rtp_stream.kind != "audio") continue;
        totals.samples_received += in->inbound.total_samples_received;
        totals.concealed_samples += in->inbound.concealed_samples;
        totals.concealment_events += in->inbound.concealment_events;
    }
    return totals;
}

AudioConcealment concealment_growth(const AudioConcealment& now, const AudioConcealment& before) {
    return {growth(now.samples_received, before.samples_received),
            growth(now.concealed_samples, before.concealed_samples),
            growth(now.concealment_events, before.concealment_events)};
}

void log_concealment(const AudioConcealment& growth) {
    static const auto log = base::logger("media_engine::voice");
    log->debug("voice stats: audio received {} samples, concealed {} in {} events", growth.samples_received,
               growth.concealed_samples, growth.concealment_events);
}

}  // namespace oru::media_engine::voice
