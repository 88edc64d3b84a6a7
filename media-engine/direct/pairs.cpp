// The direct-voice engine's state seen from outside the command task: the engine
// made and taken apart, the setters of volumes, audibility and jitter mode, the
// statistics of the call, and the command senders.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "engine_state.hpp"
#include "oru/base/all_together.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/media_engine/audio/engine.hpp"
#include "oru/media_engine/voice/rtc_stats_summary.hpp"
#include "oru/media_engine/voice/share_viewers.hpp"
#include "oru/media_engine/voice/stats_reader.hpp"

namespace oru::media_engine::direct {

float detail::gain_of(const DirectVoiceState& s, const std::string& peer) {
    std::optional<float> volume;
    if (auto it = s.volumes.find(peer); it != s.volumes.end()) volume = it->second;
    const bool silenced = std::find(s.silenced.begin(), s.silenced.end(), peer) != s.silenced.end();
    return direct_pair_gain(s.hear_audio, silenced, volume);
}

std::vector<GainTarget> detail::gain_targets(const DirectVoiceState& s) {
    std::vector<GainTarget> out;
    for (const auto& [id, pair] : s.pairs) {
        const bool silenced = std::find(s.silenced.begin(), s.silenced.end(), pair.peer) != s.silenced.end();
        out.push_back({pair.ssrc, pair.remote_track, pair.speaking, silenced, gain_of(s, pair.peer)});
    }
    return out;
}
void detail::apply_gains(const std::vector<GainTarget>& targets) {
    for (const auto& t : targets) {
        if (t.speaking) t.speaking->silenced = t.silenced;
        if (t.ssrc)
            wb::set_ssrc_playout_gain(*t.ssrc, t.gain);
        else if (t.track)
            t.track->set_volume(std::min(t.gain, 1.0F));
    }
}

void detail::close_pair_media(std::uint64_t id, PairMedia& pair, const std::optional<cc::MediaEventSender>& events,
                              std::uint64_t generation) {
    if (pair.speaking) {
        pair.speaking->stop();
        if (pair.remote_track) pair.remote_track->remove_audio_sink(pair.speaking.get());
    }
    // A peer that was speaking does not stay marked.
    if (events) (void)events->send(cc::MediaSessionEvent{generation, cc::room_media::RemoteSpeaking{pair.peer, false}});
    if (pair.ssrc) wb::clear_ssrc_playout_gain(*pair.ssrc);
    peer::close_connection(std::move(pair.connection));
    log()->info("direct voice {}: closed ({}, {:.0f} s)", id, pair.peer,
                std::chrono::duration<double>(Clock::now() - pair.created).count());
}

void set_direct_stream_engine(DirectVoiceEngine& engine, std::shared_ptr<StreamAudioOutput> output) {
    std::shared_ptr<StreamAudioOutput> previous;
    {
        std::lock_guard lock(engine.state->mutex);
        previous = std::exchange(engine.state->p2p_engine, std::move(output));
    }
    // The old reference goes outside the lock: it may be the last one.
}

std::shared_ptr<StreamAudioOutput> direct_stream_engine(DirectVoiceEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    return engine.state->p2p_engine;
}

namespace {

// A connection whose report fails tends to fail again every second: one line per
// interval, with the count of those held back, by each connection for itself.
void warn_sample_skipped(base::LogLimiter& warnings, std::string_view connection, const wb::RtcError& error) {
    base::log_limited(warnings, *log(), spdlog::level::warn, "direct voice: statistics of {} skipped: {}", connection,
                      base::peer_text(error.text(), 256));
}

}  // namespace

asio::awaitable<void> detail::room_stats_task(std::weak_ptr<DirectVoiceState> weak, cc::AudioEnginePtr audio,
                                              cc::MediaEventSender events, std::uint64_t generation) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A pair's warnings, its counters and the time they were taken at (none before its
    // first good read): a read that failed leaves both as they were, so that the next
    // good one measures its growth over the time it covers.
    struct History {
        base::LogLimiter warnings;
        voice::RtcStatsCounters counters;
        std::optional<Clock::time_point> taken;
        // The seconds since the counters were taken, and now as their time.
        float advance(Clock::time_point now) {
            const float seconds = taken ? std::chrono::duration<float>(now - *taken).count() : 0.0F;
            taken = now;
            return seconds;
        }
    };
    // Each pair's history lives while the pair does; a pair id seen again starts afresh.
    std::map<std::uint64_t, History> pair_histories;
    // Each share session's apart, like the pairs': one whose read fails, or that comes
    // or goes, changes only its own part of the share.
    voice::ShareViewerHistories session_histories;
    // The audio of every pair together, as the previous sample found it.
    std::map<std::uint64_t, voice::AudioConcealment> pair_concealment;
    auto next = Clock::now();
    auto fired = next;
    struct PairRead {
        std::uint64_t id;
        std::string peer;
        wb::PeerConnection connection;
    };
    for (bool first = true;; first = false) {
        if (!first) next = voice::next_statistics_tick(next, fired, Clock::now());
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        fired = Clock::now();
        std::vector<PairRead> snapshot;
        std::shared_ptr<StreamAudioOutput> stream_engine;
        {
            auto state = weak.lock();
            if (!state) co_return;
            std::lock_guard lock(state->mutex);
            for (const auto& [id, pair] : state->pairs) snapshot.push_back(PairRead{id, pair.peer, pair.connection});
            stream_engine = state->p2p_engine;
        }
        const auto pair_count = static_cast<std::uint32_t>(
            std::min<std::size_t>(snapshot.size(), std::numeric_limits<std::uint32_t>::max()));
        float delay = 0;
        if (auto* native = audio ? audio->native_engine() : nullptr) delay = audio::engine_stream_delay_ms(*native);
        std::erase_if(pair_histories, [&](const auto& entry) {
            return std::none_of(snapshot.begin(), snapshot.end(),
                                [&](const PairRead& p) { return p.id == entry.first; });
        });
        std::erase_if(pair_concealment, [&](const auto& entry) {
            return std::none_of(snapshot.begin(), snapshot.end(),
                                [&](const PairRead& p) { return p.id == entry.first; });
        });
        std::vector<voice::ShareViewerConnection> sessions;
        if (stream_engine) sessions = stream_engine->viewer_connections();
        // Every pair and share session is read at once: one slow to answer holds up none
        // of the others' figures. Each connection's counters are as of the end of its
        // own read: the time a slow read took belongs to the growth it measures.
        std::vector<asio::awaitable<voice::TimedStatsRead>> pair_reads;
        for (auto& pair : snapshot) pair_reads.push_back(voice::read_timed(pair.connection));
        using namespace asio::experimental::awaitable_operators;
        auto reading = base::all_together(std::move(pair_reads)) &&
                       voice::read_share_viewers(session_histories, std::move(sessions));
        auto [pair_read, session_read] = co_await std::move(reading);
        std::vector<PairSummary> entries;
        voice::AudioConcealment concealed;
        for (std::size_t i = 0; i < snapshot.size(); ++i) {
            auto& pair = snapshot[i];
            auto& [stats, now] = pair_read[i];
            auto& history = pair_histories[pair.id];
            if (!stats) {
                warn_sample_skipped(history.warnings, fmt::format("pair {}", pair.id), stats.error());
                continue;
            }
            const auto now_concealed = voice::audio_concealment(*stats);
            if (auto it = pair_concealment.find(pair.id); it != pair_concealment.end()) {
                concealed += voice::concealment_growth(now_concealed, it->second);
            }
            pair_concealment[pair.id] = now_concealed;
            // A new pair's first summary gives no rates: its time does not matter.
            const float seconds = history.advance(now);
            auto summary = voice::summarize_rtc_stats(*stats, history.counters, seconds, delay, {}, false);
            entries.push_back(PairSummary{std::move(pair.peer), std::move(summary)});
        }
        auto sample = combine_pair_summaries(std::move(entries), pair_count);
        if (!snapshot.empty()) voice::log_concealment(concealed);
        if (stream_engine) {
            voice::MediaStats shared;
            voice::add_share_viewer_reads(shared, session_histories, std::move(session_read), delay, true,
                                          [](base::LogLimiter& warnings, std::uint64_t id, const wb::RtcError& error) {
                                              warn_sample_skipped(warnings, fmt::format("viewer {}", id), error);
                                          });
            sample.streams_in = std::move(shared.streams_in);
            sample.stream_in = std::move(shared.stream_in);
            sample.share_out = std::move(shared.share_out);
            sample.in_kbps += shared.in_kbps;
            sample.out_kbps += shared.out_kbps;
        }
        if (!events.send(cc::MediaSessionEvent{generation, cc::room_media::Stats{std::move(sample)}})) co_return;
    }
}

// Nothing of a call outlives the engine: every pair is closed and the microphone
// feed is taken off the audio engine.
DirectVoiceEngine::~DirectVoiceEngine() {
    std::unordered_map<std::uint64_t, PairMedia> pairs;
    std::optional<RoomMedia> media;
    {
        std::lock_guard lock(state->mutex);
        pairs = std::exchange(state->pairs, {});
        media = std::exchange(state->media, std::nullopt);
    }
    for (auto& [id, pair] : pairs) close_pair_media(id, pair, std::nullopt, 0);
    if (media) {
        if (media->stats_task) media->stats_task->cancel();
        if (auto* native = media->engine ? media->engine->native_engine() : nullptr)
            audio::send_engine_capture_target(*native, nullptr);
    }
}

std::shared_ptr<DirectVoiceEngine> new_direct_voice_engine(asio::any_io_executor executor,
                                                           wb::PeerConnectionFactory factory,
                                                           std::shared_ptr<cc::DirectMediaSink> listener,
                                                           DirectVoiceTimings timings) {
    return peer::start_engine<DirectVoiceEngine, DirectVoiceCommand>(
        executor, std::move(factory), std::move(listener), timings, &apply_command, "media_engine::direct_voice",
        "the direct voice command task");
}

void direct_voice_media_up(DirectVoiceEngine& engine, RoomMediaUp request) {
    engine.send(cmd::MediaUp{std::move(request)});
}
void direct_voice_close(DirectVoiceEngine& engine) { engine.send(cmd::MediaDown{}); }
void direct_voice_offer(DirectVoiceEngine& engine, std::uint64_t pair, std::string peer,
                        std::vector<model::IceServer> ice_servers) {
    engine.send(cmd::Offer{std::move(peer), std::move(ice_servers), pair});
}
void direct_voice_remote_offer(DirectVoiceEngine& engine, std::uint64_t pair, std::string peer, std::string sdp,
                               std::vector<model::IceServer> ice_servers) {
    engine.send(cmd::RemoteOffer{std::move(peer), std::move(sdp), std::move(ice_servers), pair});
}
void direct_voice_remote_answer(DirectVoiceEngine& engine, std::uint64_t pair, std::string sdp) {
    engine.send(cmd::RemoteAnswer{std::move(sdp), pair});
}
void direct_voice_remote_candidate(DirectVoiceEngine& engine, std::uint64_t pair, std::string candidate) {
    engine.send(cmd::RemoteCandidate{std::move(candidate), pair});
}
void direct_voice_restart_ice(DirectVoiceEngine& engine, std::uint64_t pair) { engine.send(cmd::RestartIce{pair}); }
void direct_voice_remove_pair(DirectVoiceEngine& engine, std::uint64_t pair) { engine.send(cmd::EndSession{pair}); }

void direct_voice_set_audibility(DirectVoiceEngine& engine, std::vector<std::string> silenced, bool send, bool hear) {
    std::optional<wb::MediaStreamTrack> track;
    std::vector<GainTarget> targets;
    {
        std::lock_guard lock(engine.state->mutex);
        engine.state->silenced = std::move(silenced);
        engine.state->send_audio = send;
        engine.state->hear_audio = hear;
        if (engine.state->media) track = engine.state->media->track;
        targets = gain_targets(*engine.state);
    }
    if (track) track->set_enabled(send);
    apply_gains(targets);
}

void direct_voice_set_volume(DirectVoiceEngine& engine, std::string identity, double volume) {
    const float gain = std::isfinite(volume) ? std::clamp(static_cast<float>(volume), 0.0F, 2.0F) : 1.0F;
    std::vector<GainTarget> targets;
    {
        std::lock_guard lock(engine.state->mutex);
        engine.state->volumes[std::move(identity)] = gain;
        targets = gain_targets(*engine.state);
    }
    apply_gains(targets);
}

// A receiver's delay is set on the library's thread: from the caller's, the call would
// wait for that thread, which a busy peer can hold.
void apply_jitter_mode_direct(DirectVoiceEngine& engine, std::uint8_t mode) {
    std::vector<std::pair<wb::PeerConnection, wb::RtpReceiver>> receivers;
    {
        std::lock_guard lock(engine.state->mutex);
        if (engine.state->media) engine.state->media->jitter_mode = mode;
        for (const auto& [id, pair] : engine.state->pairs)
            if (pair.receiver) receivers.emplace_back(pair.connection, *pair.receiver);
    }
    const auto delay = mode == 2 ? std::optional<double>(0.08) : std::nullopt;
    for (auto& [pc, receiver] : receivers)
        pc.post_in_library([receiver = std::move(receiver), delay](const wb::PeerConnection&) {
            receiver.set_jitter_buffer_minimum_delay(delay);
        });
}

asio::awaitable<void> direct_voice_flush(DirectVoiceEngine& engine) { co_await peer::flush(engine); }

std::vector<DirectPairView> direct_voice_pairs(DirectVoiceEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    std::vector<DirectPairView> out;
    for (const auto& [id, pair] : engine.state->pairs)
        out.push_back({id, pair.peer, pair.connected, pair.sender.has_value(), pair.candidates.budget.taken()});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pair < b.pair; });
    return out;
}

bool direct_voice_media_present(DirectVoiceEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    return engine.state->media.has_value();
}

}  // namespace oru::media_engine::direct
