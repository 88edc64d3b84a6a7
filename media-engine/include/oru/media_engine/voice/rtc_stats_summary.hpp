#pragma once

// One statistics report of a peer connection reduced to the numbers the user sees:
// round-trip time, loss both ways, transport rates, audio jitter and buffering, an
// estimated end-to-end latency, the own screen share's numbers and each incoming
// video stream's. Rates and loss are measured against the previous report's counters,
// which the caller keeps and hands in on every call.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "oru/model/stats/rtc_stats.hpp"
#include "oru/model/voice/stats.hpp"

namespace oru::media_engine::voice {

// The summary is the voiceStats sample itself: one record, one JSON form.
using MediaStats = model::VoiceStatsSample;

// The running totals of one incoming video stream (all its records of one report).
struct RtcStreamCounters {
    std::uint64_t frames_decoded = 0;
    std::uint64_t frames_dropped = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_received = 0;
    std::int64_t packets_lost = 0;
    double jitter_buffer_delay = 0;  // seconds
    std::uint64_t jitter_buffer_emitted_count = 0;

    friend bool operator==(const RtcStreamCounters&, const RtcStreamCounters&) = default;
};

// The running totals of one outgoing layer of the own share.
struct RtcLayerCounters {
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_encoded = 0;
    std::uint64_t bytes_sent = 0;

    friend bool operator==(const RtcLayerCounters&, const RtcLayerCounters&) = default;
};

// What the previous report held; not valid until the first call.
struct RtcStatsCounters {
    bool valid = false;
    std::uint64_t bytes_received = 0;  // over the candidate pairs
    std::uint64_t bytes_sent = 0;
    std::uint64_t audio_packets_received = 0;  // over the incoming audio
    std::int64_t audio_packets_lost = 0;
    double audio_jitter_buffer_delay = 0;  // seconds
    std::uint64_t audio_jitter_buffer_emitted = 0;
    std::map<std::string, RtcStreamCounters> streams;      // by stream key
    std::map<std::string, RtcLayerCounters> share_layers;  // by outgoing layer id

    friend bool operator==(const RtcStatsCounters&, const RtcStatsCounters&) = default;
};

// Summarizes `stats` against `counters` and replaces them with this report's totals.
// `elapsed` is the time since the previous call in seconds (taken as at least 1 ms);
// `extra_latency_ms` is added to the latency estimate; the own share's layers are the
// outgoing video of `share_tracks`, and a direct share (one stream per viewer) counts
// its streams as viewers of one layer. The first call gives no rates, no loss, no
// share and no streams. Never fails.
[[nodiscard]] MediaStats summarize_rtc_stats(const std::vector<model::rtc_stats::RtcStats>& stats,
                                             RtcStatsCounters& counters, float elapsed, float extra_latency_ms,
                                             const std::vector<std::string>& share_tracks, bool share_is_direct);

// One connection's records in a summary of several, with the counters of its own
// previous report and the seconds since it was taken.
struct ConnectionStats {
    const std::vector<model::rtc_stats::RtcStats>& records;
    RtcStatsCounters& counters;
    float elapsed;
};

// What `summarize_rtc_stats` gives for the records of all `connections` one after
// another, against `counters` over `elapsed`, except for the rates, which are each
// connection's own over its own time: the transport rates are the sum of the
// connections' own; the own share's frame rates are its largest layer's (on a tie the
// later) and its rate the sum of the connections'; an incoming stream's frame rate and
// rate are those of the connection that carries it (the later of two). The records are
// summed in one pass, each into the totals of all and into its own connection's, and
// each connection's counters become its own report's totals.
[[nodiscard]] MediaStats summarize_connections(const std::vector<ConnectionStats>& connections,
                                               RtcStatsCounters& counters, float elapsed, float extra_latency_ms,
                                               const std::vector<std::string>& share_tracks, bool share_is_direct);

// When the statistics tick after the one due at `due` comes, that tick having fired at
// `fired` and its work having ended at `done`: one period after `due`, or, when the
// tick fired late, one period after `fired` (a late tick moves the schedule; missed
// ticks are not made up); and when the work outlasted that, one period after `done`,
// so that no sample follows another at once and measures its growth over next to no
// time. A timer that wakes within a few milliseconds of its time is not late.
[[nodiscard]] std::chrono::steady_clock::time_point next_statistics_tick(std::chrono::steady_clock::time_point due,
                                                                         std::chrono::steady_clock::time_point fired,
                                                                         std::chrono::steady_clock::time_point done);

// Leaves out the incoming video of every track not in `received` (records without a
// track id stay): a receiver whose track the server stopped sending, a camera turned
// off or let go, goes on reporting its last size with no frames until the connection
// is negotiated again, and would show as a dead stream in every sample.
void drop_unreceived_video(std::vector<model::rtc_stats::RtcStats>& stats, const std::set<std::string>& received);

// What the incoming audio has cost the listener so far: the samples played out and
// those the decoder made up for audio that never came, with the times it began to.
struct AudioConcealment {
    std::uint64_t samples_received = 0;
    std::uint64_t concealed_samples = 0;
    std::uint64_t concealment_events = 0;

    // The counts of several streams together.
    AudioConcealment& operator+=(const AudioConcealment& other) {
        samples_received += other.samples_received;
        concealed_samples += other.concealed_samples;
        concealment_events += other.concealment_events;
        return *this;
    }
    friend bool operator==(const AudioConcealment&, const AudioConcealment&) = default;
};

// The totals over every incoming audio stream of `stats`.
[[nodiscard]] AudioConcealment audio_concealment(const std::vector<model::rtc_stats::RtcStats>& stats);

// The growth from `before` to `now`, each counter on its own; one that went down (a
// stream that restarted) grew by nothing.
[[nodiscard]] AudioConcealment concealment_growth(const AudioConcealment& now, const AudioConcealment& before);

// The debug line of one sample's growth, for whoever measures a call from its log:
// "voice stats: audio received {} samples, concealed {} in {} events".
void log_concealment(const AudioConcealment& growth);

}  // namespace oru::media_engine::voice
