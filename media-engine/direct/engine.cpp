// The direct-voice engine: its shared state (the call's room media, the pairs, the
// volumes and who may be heard), the command task that negotiates every pair in
// order, the pairs' timers, remote speaking and the statistics of the call. The state
// lock is short and never held across an await, while the library is called or the
// listener is told anything.

#include "oru/media_engine/direct/direct_voice.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/channel.hpp"
#include "oru/base/log.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/task.hpp"
#include "oru/media_engine/audio/engine.hpp"
#include "oru/media_engine/voice/voice_room.hpp"

namespace oru::media_engine::direct {

namespace asio = boost::asio;
namespace cc = oru::client_core;
namespace wb = oru::webrtc_binding;
using Clock = std::chrono::steady_clock;

namespace detail {

auto log() { return base::logger("media_engine::direct_voice"); }

// Watches one pair's remote voice on the library's audio thread. A silenced peer
// counts as quiet, so it turns quiet 300 ms after it was silenced.
class PairSpeaking final : public wb::AudioSink {
public:
    PairSpeaking(std::string identity, std::uint64_t generation, cc::MediaEventSender events)
        : identity_(std::move(identity)), generation_(generation), events_(std::move(events)) {}
    void on_data(const std::int16_t* samples, std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        static const std::int16_t none = 0;
        const bool quiet = silenced.load();
        auto changed = detector_.feed(quiet ? &none : samples, quiet ? 0 : static_cast<std::size_t>(frames) * channels,
                                      rate, frames);
        if (changed && !events_.send(cc::MediaSessionEvent{generation_, cc::room_media::RemoteSpeaking{identity_, *changed}}))
            stopped_ = true;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    std::atomic<bool> silenced{false};

private:
    std::mutex mutex_;
    std::string identity_;
    std::uint64_t generation_;
    cc::MediaEventSender events_;
    voice::SpeakingDetector detector_;
    bool stopped_ = false;
};

struct PairMedia {
    explicit PairMedia(wb::PeerConnection pc) : connection(std::move(pc)) {}
    std::optional<wb::RtpSender> sender;
    std::optional<wb::RtpReceiver> receiver;
    std::optional<wb::MediaStreamTrack> remote_track;
    std::string peer;
    std::vector<CandidateInit> pending_candidates;
    std::optional<std::uint32_t> ssrc;
    Clock::time_point created;
    Clock::time_point attempt_start;
    wb::PeerConnection connection;
    std::uint64_t generation = 0;
    std::shared_ptr<PairSpeaking> speaking;
    bool remote_description_set = false;
    bool connected_reported = false;
    bool failure_reported = false;
    bool connected = false;
};

struct RoomMedia {
    cc::AudioEnginePtr engine;
    std::optional<cc::MediaEventSender> events;
    std::uint64_t generation = 0;
    std::shared_ptr<wb::NativeAudioSource> source;
    wb::MediaStreamTrack track;
    std::uint64_t bitrate = 0;
    bool stereo = false;
    std::uint8_t jitter_mode = 1;
    std::optional<base::TaskHandle<void>> stats_task;
};

// What a peer can make the engine hold before a pair is ready is bounded: the
// candidates per pair id, the pair ids with early candidates, and a pair's own queue.
constexpr std::size_t early_candidate_limit = 64;
constexpr std::size_t early_pair_limit = 64;
constexpr std::size_t pending_candidate_limit = 256;

struct DirectVoiceState {
    std::mutex mutex;
    std::optional<RoomMedia> media;
    std::vector<std::string> silenced;
    bool send_audio = true;
    bool hear_audio = true;
    std::unordered_map<std::uint64_t, PairMedia> pairs;
    std::unordered_map<std::uint64_t, std::vector<CandidateInit>> early_candidates;
    std::unordered_map<std::string, float> volumes;
    std::uint64_t attempt_counter = 0;
};

namespace cmd {
struct MediaUp {
    RoomMediaUp request;
};
struct MediaDown {};
struct Offer {
    std::string peer;
    std::vector<model::IceServer> ice_servers;
    std::uint64_t pair = 0;
};
struct RemoteOffer {
    std::string peer;
    std::string sdp;
    std::vector<model::IceServer> ice_servers;
    std::uint64_t pair = 0;
};
struct RemoteAnswer {
    std::string sdp;
    std::uint64_t pair = 0;
};
struct RemoteCandidate {
    std::string candidate;
    std::uint64_t pair = 0;
};
struct RestartIce {
    std::uint64_t pair = 0;
};
struct RemovePair {
    std::uint64_t pair = 0;
};
struct ConnectionState {
    std::uint64_t pair = 0;
    wb::PeerConnectionState state = wb::PeerConnectionState::New;
};
struct ConnectTimeout {
    std::uint64_t pair = 0;
    std::uint64_t generation = 0;
};
struct DisconnectCheck {
    std::uint64_t pair = 0;
    std::uint64_t generation = 0;
};
struct RemoteTrack {
    wb::TrackEvent event;
    std::uint64_t pair = 0;
};
struct Flush {
    std::shared_ptr<base::OneshotSender<bool>> reply;
};
}  // namespace cmd
using DirectVoiceCommand =
    std::variant<cmd::MediaUp, cmd::MediaDown, cmd::Offer, cmd::RemoteOffer, cmd::RemoteAnswer, cmd::RemoteCandidate,
                 cmd::RestartIce, cmd::RemovePair, cmd::ConnectionState, cmd::ConnectTimeout, cmd::DisconnectCheck,
                 cmd::RemoteTrack, cmd::Flush>;

}  // namespace detail

using namespace detail;

class DirectVoiceEngine : public std::enable_shared_from_this<DirectVoiceEngine> {
public:
    DirectVoiceEngine(asio::any_io_executor executor_, wb::PeerConnectionFactory factory_,
                      std::shared_ptr<cc::DirectMediaSink> listener_, DirectVoiceTimings timings_,
                      base::ChannelSender<DirectVoiceCommand> commands_)
        : executor(std::move(executor_)), timings(timings_), factory(std::move(factory_)),
          listener(std::move(listener_)), state(std::make_shared<DirectVoiceState>()), commands(std::move(commands_)) {}
    ~DirectVoiceEngine();

    void send(DirectVoiceCommand command) { (void)commands.send(std::move(command)); }

    asio::any_io_executor executor;
    DirectVoiceTimings timings;
    wb::PeerConnectionFactory factory;
    std::shared_ptr<cc::DirectMediaSink> listener;
    std::shared_ptr<DirectVoiceState> state;
    base::ChannelSender<DirectVoiceCommand> commands;
};

namespace {

float gain_of(const DirectVoiceState& s, const std::string& peer) {
    std::optional<float> volume;
    if (auto it = s.volumes.find(peer); it != s.volumes.end()) volume = it->second;
    const bool silenced = std::find(s.silenced.begin(), s.silenced.end(), peer) != s.silenced.end();
    return direct_pair_gain(s.hear_audio, silenced, volume);
}

std::optional<std::uint32_t> ssrc_of(const wb::RtpReceiver& receiver) {
    for (const auto& encoding : receiver.parameters().encodings)
        if (encoding.ssrc) return encoding.ssrc;
    return std::nullopt;
}

// What applying a gain to one pair needs, taken under the lock and used after it.
struct GainTarget {
    std::optional<std::uint32_t> ssrc;
    std::optional<wb::MediaStreamTrack> track;
    std::shared_ptr<PairSpeaking> speaking;
    bool silenced = false;
    float gain = 1;
};
std::vector<GainTarget> gain_targets(const DirectVoiceState& s) {
    std::vector<GainTarget> out;
    for (const auto& [id, pair] : s.pairs) {
        const bool silenced = std::find(s.silenced.begin(), s.silenced.end(), pair.peer) != s.silenced.end();
        out.push_back({pair.ssrc, pair.remote_track, pair.speaking, silenced, gain_of(s, pair.peer)});
    }
    return out;
}
void apply_gains(const std::vector<GainTarget>& targets) {
    for (const auto& t : targets) {
        if (t.speaking) t.speaking->silenced = t.silenced;
        if (t.ssrc) wb::set_ssrc_playout_gain(*t.ssrc, t.gain);
        else if (t.track) t.track->set_volume(std::min(t.gain, 1.0F));
    }
}

// Teardown of one pair's media after its record left the state.
void close_pair_media(std::uint64_t id, PairMedia& pair, const std::optional<cc::MediaEventSender>& events,
                      std::uint64_t generation) {
    if (pair.speaking) {
        pair.speaking->stop();
        if (pair.remote_track) pair.remote_track->remove_audio_sink(pair.speaking.get());
    }
    // A peer that was speaking does not stay marked.
    if (events) (void)events->send(cc::MediaSessionEvent{generation, cc::room_media::RemoteSpeaking{pair.peer, false}});
    if (pair.ssrc) wb::clear_ssrc_playout_gain(*pair.ssrc);
    pair.connection.on_ice_candidate({});
    pair.connection.on_connection_change({});
    pair.connection.on_track({});
    pair.connection.close();
    log()->info("direct voice {}: closed ({}, {:.0f} s)", id, pair.peer,
                std::chrono::duration<double>(Clock::now() - pair.created).count());
}

void release_pair_media(DirectVoiceEngine& engine, std::uint64_t id) {
    std::optional<PairMedia> taken;
    std::optional<cc::MediaEventSender> events;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(engine.state->mutex);
        auto node = engine.state->pairs.extract(id);
        if (node.empty()) return;
        taken.emplace(std::move(node.mapped()));
        if (engine.state->media) {
            events = engine.state->media->events;
            generation = engine.state->media->generation;
        }
    }
    close_pair_media(id, *taken, events, generation);
}

void apply_pair_bitrates(DirectVoiceEngine& engine) {
    std::vector<wb::RtpSender> senders;
    std::uint64_t cap = 0;
    {
        std::lock_guard lock(engine.state->mutex);
        if (!engine.state->media) return;
        cap = pair_bitrate_cap(engine.state->media->bitrate, engine.state->pairs.size());
        for (const auto& [id, pair] : engine.state->pairs)
            if (pair.sender) senders.push_back(*pair.sender);
    }
    for (const auto& sender : senders) {
        auto parameters = sender.parameters();
        if (!parameters.encodings.empty() && parameters.encodings.front().max_bitrate == cap) continue;
        for (auto& encoding : parameters.encodings) encoding.max_bitrate = cap;
        if (auto set = sender.set_parameters(parameters); !set)
            log()->debug("direct voice: bitrate of a pair: {}", set.error().text());
    }
}

struct VoiceTrack {
    wb::MediaStreamTrack track;
    bool stereo = false;
    std::uint8_t jitter_mode = 1;
};
std::optional<VoiceTrack> room_voice_track(DirectVoiceEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    if (!engine.state->media) return std::nullopt;
    return VoiceTrack{engine.state->media->track, engine.state->media->stereo, engine.state->media->jitter_mode};
}

void report_pair_failed(DirectVoiceEngine& engine, std::uint64_t id) {
    {
        std::lock_guard lock(engine.state->mutex);
        if (auto it = engine.state->pairs.find(id); it != engine.state->pairs.end()) {
            if (it->second.failure_reported) return;
            it->second.failure_reported = true;
            it->second.connected = false;
        }
    }
    engine.listener->pair_lost(id);
}

asio::awaitable<void> send_later(base::ChannelSender<DirectVoiceCommand> commands, std::chrono::milliseconds after,
                                 DirectVoiceCommand command) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
    (void)commands.send(std::move(command));
}

void spawn_timer(DirectVoiceEngine& engine, std::chrono::milliseconds after, DirectVoiceCommand command) {
    (void)base::spawn_detached(engine.executor, send_later(engine.commands, after, std::move(command)),
                               "media_engine::direct_voice", "a pair timer");
}

// Re-checks a pair a moment after its remote description: an ICE restart of a live
// connection may stay connected without a new state event.
asio::awaitable<void> connected_recheck(std::weak_ptr<DirectVoiceState> weak,
                                        base::ChannelSender<DirectVoiceCommand> commands,
                                        std::chrono::milliseconds after, std::uint64_t id) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
    auto state = weak.lock();
    if (!state) co_return;
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(state->mutex);
        if (auto it = state->pairs.find(id); it != state->pairs.end()) pc = it->second.connection;
    }
    if (pc && pc->connection_state() == wb::PeerConnectionState::Connected)
        (void)commands.send(cmd::ConnectionState{id, wb::PeerConnectionState::Connected});
}

void spawn_connected_recheck(DirectVoiceEngine& engine, std::uint64_t id) {
    (void)base::spawn_detached(engine.executor,
                               connected_recheck(engine.state, engine.commands, engine.timings.connected_recheck, id),
                               "media_engine::direct_voice", "a connected re-check");
}

std::pair<bool, std::uint64_t> begin_pair_attempt(DirectVoiceEngine& engine, std::uint64_t id) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(engine.state->mutex);
        generation = ++engine.state->attempt_counter;
        auto it = engine.state->pairs.find(id);
        if (it == engine.state->pairs.end()) return {false, generation};
        it->second.generation = generation;
        it->second.connected_reported = false;
        it->second.failure_reported = false;
        it->second.attempt_start = Clock::now();
    }
    spawn_timer(engine, engine.timings.connect_deadline, cmd::ConnectTimeout{id, generation});
    return {true, generation};
}

std::expected<wb::PeerConnection, std::string> new_pair_peer_connection(DirectVoiceEngine& engine,
                                                                        const std::vector<model::IceServer>& ice_servers,
                                                                        std::uint64_t id, std::uint8_t jitter_mode) {
    auto made = engine.factory.create_peer_connection(pair_rtc_configuration(ice_servers, jitter_mode));
    if (!made) return std::unexpected(made.error().text());
    std::weak_ptr<cc::DirectMediaSink> listener = engine.listener;
    made->on_ice_candidate([listener, id](wb::IceCandidate candidate) {
        if (auto l = listener.lock()) l->send_candidate(id, candidate_to_json(candidate_of(candidate)));
    });
    made->on_connection_change([commands = engine.commands, id](wb::PeerConnectionState state) {
        (void)commands.send(cmd::ConnectionState{id, state});
    });
    made->on_track([commands = engine.commands, id](wb::TrackEvent event) {
        (void)commands.send(cmd::RemoteTrack{std::move(event), id});
    });
    return std::move(*made);
}

void attach_pair_connection(DirectVoiceEngine& engine, std::uint64_t id, const std::string& peer, wb::PeerConnection pc) {
    const auto now = Clock::now();
    PairMedia pair(std::move(pc));
    pair.peer = peer;
    pair.created = now;
    pair.attempt_start = now;
    std::lock_guard lock(engine.state->mutex);
    engine.state->pairs.insert_or_assign(id, std::move(pair));
}

void store_sender(DirectVoiceEngine& engine, std::uint64_t id, wb::RtpSender sender) {
    std::lock_guard lock(engine.state->mutex);
    if (auto it = engine.state->pairs.find(id); it != engine.state->pairs.end()) it->second.sender = std::move(sender);
}

// Candidates held for a pair go in once its remote description is set: the early
// ones first, then the pair's own.
asio::awaitable<void> flush_candidates(DirectVoiceEngine& engine, std::uint64_t id) {
    std::vector<CandidateInit> list;
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        if (auto node = engine.state->early_candidates.extract(id); !node.empty()) list = std::move(node.mapped());
        if (auto it = engine.state->pairs.find(id); it != engine.state->pairs.end()) {
            it->second.remote_description_set = true;
            std::move(it->second.pending_candidates.begin(), it->second.pending_candidates.end(), std::back_inserter(list));
            it->second.pending_candidates.clear();
            pc = it->second.connection;
        }
    }
    if (!pc) co_return;
    for (auto& candidate : list) co_await add_remote_candidate(*pc, id, std::move(candidate));
}

asio::awaitable<std::expected<std::string, std::string>> local_description(const wb::PeerConnection& pc, bool offer,
                                                                           bool ice_restart, bool stereo) {
    // (No co_await inside a conditional expression: this compiler mishandles it.)
    std::expected<wb::SessionDescription, wb::RtcError> made = std::unexpected(wb::RtcError{});
    if (offer) made = co_await pc.create_offer({ice_restart, true, false});
    else made = co_await pc.create_answer({});
    if (!made) co_return std::unexpected(made.error().text());
    auto sdp = opus_fmtp(made->to_string(), stereo);
    auto parsed = wb::SessionDescription::parse(sdp, offer ? wb::SdpType::Offer : wb::SdpType::Answer);
    if (!parsed) co_return std::unexpected(parsed.error().text());
    auto set = co_await pc.set_local_description(std::move(*parsed));
    if (!set) co_return std::unexpected(set.error().text());
    co_return sdp;
}

asio::awaitable<std::expected<void, std::string>> remote_description(const wb::PeerConnection& pc, const std::string& sdp,
                                                                     wb::SdpType type) {
    auto parsed = wb::SessionDescription::parse(sdp, type);
    if (!parsed) co_return std::unexpected(parsed.error().text());
    auto set = co_await pc.set_remote_description(std::move(*parsed));
    if (!set) co_return std::unexpected(set.error().text());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> room_stats_task(std::weak_ptr<DirectVoiceState> weak, cc::AudioEnginePtr audio,
                                      cc::MediaEventSender events, std::uint64_t generation) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    voice::StatsSummarizer summarizer;
    auto previous = Clock::now();
    auto next = previous;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next = std::max(next + std::chrono::seconds(1), Clock::now());
        std::vector<wb::PeerConnection> connections;
        {
            auto state = weak.lock();
            if (!state) co_return;
            std::lock_guard lock(state->mutex);
            for (const auto& [id, pair] : state->pairs) connections.push_back(pair.connection);
        }
        std::vector<model::rtc_stats::RtcStats> all;
        for (const auto& pc : connections)
            if (auto stats = co_await pc.get_stats())
                std::move(stats->begin(), stats->end(), std::back_inserter(all));
        const auto now = Clock::now();
        const float elapsed = std::chrono::duration<float>(now - previous).count();
        previous = now;
        float delay = 0;
        if (auto* native = audio ? audio->native_engine() : nullptr) delay = audio::engine_stream_delay_ms(*native);
        auto sample = summarizer.summarize(all, elapsed, delay);
        if (!events.send(cc::MediaSessionEvent{generation, cc::room_media::Stats{std::move(sample)}})) co_return;
    }
}

void room_media_down(DirectVoiceEngine& engine) {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(engine.state->mutex);
        for (const auto& [id, pair] : engine.state->pairs) ids.push_back(id);
    }
    for (auto id : ids) release_pair_media(engine, id);
    std::optional<RoomMedia> media;
    {
        std::lock_guard lock(engine.state->mutex);
        engine.state->early_candidates.clear();
        engine.state->silenced.clear();
        engine.state->send_audio = true;
        engine.state->hear_audio = true;
        media = std::exchange(engine.state->media, std::nullopt);
    }
    if (!media) return;
    if (media->stats_task) media->stats_task->cancel();
    if (auto* native = media->engine ? media->engine->native_engine() : nullptr)
        audio::send_engine_capture_target(*native, nullptr);
    log()->info("direct voice: room media down");
}

void room_media_up(DirectVoiceEngine& engine, RoomMediaUp request) {
    room_media_down(engine);
    auto source = wb::NativeAudioSource::create({}, 48000, 1, 0);
    auto track = engine.factory.create_audio_track("microphone", source);
    const auto [bitrate, stereo] = voice::voice_bitrate(request.audio_profile, request.limit, request.limit_kbps);
    if (auto* native = request.engine ? request.engine->native_engine() : nullptr)
        audio::send_engine_capture_target(*native, source);
    RoomMedia media{request.engine, request.events, request.generation, source, track, bitrate, stereo,
                    request.jitter_mode, std::nullopt};
    if (request.events)
        media.stats_task = base::spawn_detached(engine.executor,
                                                room_stats_task(engine.state, request.engine, *request.events,
                                                                request.generation),
                                                "media_engine::direct_voice", "direct voice statistics");
    {
        std::lock_guard lock(engine.state->mutex);
        track.set_enabled(engine.state->send_audio);
        engine.state->media = std::move(media);
    }
    log()->info("direct voice: room media up, {} kbit/s{}", bitrate / 1000, stereo ? " stereo" : "");
}

void on_pair_connection_state(DirectVoiceEngine& engine, std::uint64_t id, wb::PeerConnectionState state) {
    switch (state) {
        case wb::PeerConnectionState::Connected: {
            bool report = false;
            std::optional<wb::RtpReceiver> receiver;
            float gain = 1;
            {
                std::lock_guard lock(engine.state->mutex);
                auto it = engine.state->pairs.find(id);
                if (it == engine.state->pairs.end()) return;
                auto& pair = it->second;
                gain = gain_of(*engine.state, pair.peer);
                pair.connected = true;
                if (!pair.ssrc && pair.receiver) receiver = pair.receiver;
                if (!pair.connected_reported) {
                    pair.connected_reported = true;
                    pair.failure_reported = false;
                    report = true;
                    log()->info("direct voice {}: connected in {} ms", id,
                                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pair.attempt_start)
                                    .count());
                }
            }
            if (receiver) {
                if (auto ssrc = ssrc_of(*receiver)) {
                    wb::set_ssrc_playout_gain(*ssrc, gain);
                    std::lock_guard lock(engine.state->mutex);
                    if (auto it = engine.state->pairs.find(id); it != engine.state->pairs.end()) it->second.ssrc = ssrc;
                }
            }
            if (report) engine.listener->pair_connected(id);
            return;
        }
        case wb::PeerConnectionState::Disconnected: {
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(engine.state->mutex);
                auto it = engine.state->pairs.find(id);
                if (it == engine.state->pairs.end()) return;
                it->second.connected = false;
                generation = it->second.generation;
            }
            log()->info("direct voice {}: disconnected (ICE may still recover)", id);
            spawn_timer(engine, engine.timings.disconnect_grace, cmd::DisconnectCheck{id, generation});
            return;
        }
        case wb::PeerConnectionState::Failed: {
            {
                std::lock_guard lock(engine.state->mutex);
                if (!engine.state->pairs.contains(id)) return;
            }
            log()->warn("direct voice {}: ICE failed", id);
            report_pair_failed(engine, id);
            return;
        }
        default: return;
    }
}

void on_pair_remote_track(DirectVoiceEngine& engine, std::uint64_t id, wb::TrackEvent event) {
    if (event.track.kind() != wb::MediaType::Audio) return;
    std::string peer;
    float gain = 1;
    std::optional<double> delay;
    std::optional<cc::MediaEventSender> events;
    std::uint64_t generation = 0;
    bool silenced = false;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->pairs.find(id);
        if (it == engine.state->pairs.end()) return;
        peer = it->second.peer;
        gain = gain_of(*engine.state, peer);
        silenced = std::find(engine.state->silenced.begin(), engine.state->silenced.end(), peer) !=
                   engine.state->silenced.end();
        if (engine.state->media) {
            if (engine.state->media->jitter_mode == 2) delay = 0.08;
            events = engine.state->media->events;
            generation = engine.state->media->generation;
        }
    }
    const auto ssrc = ssrc_of(event.receiver);
    if (ssrc) wb::set_ssrc_playout_gain(*ssrc, gain);
    else event.track.set_volume(std::min(gain, 1.0F));
    event.receiver.set_jitter_buffer_minimum_delay(delay);
    std::shared_ptr<PairSpeaking> speaking;
    if (events) {
        speaking = std::make_shared<PairSpeaking>(peer, generation, *events);
        speaking->silenced = silenced;
        event.track.add_audio_sink(speaking);
    }
    std::shared_ptr<PairSpeaking> previous;
    std::optional<wb::MediaStreamTrack> previous_track;
    bool stored = false;
    {
        std::lock_guard lock(engine.state->mutex);
        if (auto it = engine.state->pairs.find(id); it != engine.state->pairs.end()) {
            previous = std::exchange(it->second.speaking, speaking);
            previous_track = it->second.remote_track;
            it->second.ssrc = ssrc;
            it->second.receiver = event.receiver;
            it->second.remote_track = event.track;
            stored = true;
        }
    }
    if (previous) {
        previous->stop();
        if (previous_track) previous_track->remove_audio_sink(previous.get());
    }
    // The pair went while its track arrived: its sink goes too.
    if (!stored && speaking) {
        speaking->stop();
        event.track.remove_audio_sink(speaking.get());
    }
}

// The command handlers.
asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::Offer c) {
    std::optional<std::string> error;
    std::string sdp;
    if (auto voice = room_voice_track(engine)) {
        release_pair_media(engine, c.pair);
        auto pc = new_pair_peer_connection(engine, c.ice_servers, c.pair, voice->jitter_mode);
        if (!pc) {
            error = pc.error();
        } else {
            attach_pair_connection(engine, c.pair, c.peer, *pc);
            (void)begin_pair_attempt(engine, c.pair);
            auto sender = pc->add_track(voice->track, {"voice"});
            if (!sender) {
                error = sender.error().text();
            } else {
                store_sender(engine, c.pair, *sender);
                apply_pair_bitrates(engine);
                auto local = co_await local_description(*pc, true, false, voice->stereo);
                if (!local) error = local.error();
                else sdp = std::move(*local);
            }
        }
    } else {
        error = "no direct room";
    }
    if (error) {
        log()->warn("direct voice {}: no connection to {}: {}", c.pair, c.peer, *error);
        report_pair_failed(engine, c.pair);
        co_return;
    }
    log()->info("direct voice {}: offering to {}", c.pair, c.peer);
    engine.listener->send_offer(c.pair, std::move(sdp));
}

asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::RemoteOffer c) {
    std::optional<std::string> error;
    std::string sdp;
    bool restart = false;
    auto voice = room_voice_track(engine);
    if (!voice) error = "no direct room";
    std::optional<wb::PeerConnection> pc;
    if (!error) {
        {
            std::lock_guard lock(engine.state->mutex);
            if (auto it = engine.state->pairs.find(c.pair); it != engine.state->pairs.end()) {
                it->second.remote_description_set = false;
                pc = it->second.connection;
                restart = true;
            }
        }
        if (!pc) {
            auto made = new_pair_peer_connection(engine, c.ice_servers, c.pair, voice->jitter_mode);
            if (made) {
                attach_pair_connection(engine, c.pair, c.peer, *made);
                pc = std::move(*made);
            } else {
                error = made.error();
            }
        }
    }
    if (!error) {
        (void)begin_pair_attempt(engine, c.pair);
        if (!restart) {
            auto sender = pc->add_track(voice->track, {"voice"});
            if (sender) store_sender(engine, c.pair, *sender);
            else error = sender.error().text();
        }
    }
    if (!error) {
        if (auto set = co_await remote_description(*pc, c.sdp, wb::SdpType::Offer); !set) error = set.error();
    }
    if (!error) {
        co_await flush_candidates(engine, c.pair);
        auto local = co_await local_description(*pc, false, false, voice->stereo);
        if (!local) error = local.error();
        else sdp = std::move(*local);
    }
    if (error) {
        log()->warn("direct voice {}: cannot answer {}: {}", c.pair, c.peer, *error);
        report_pair_failed(engine, c.pair);
        co_return;
    }
    apply_pair_bitrates(engine);
    log()->info("direct voice {}: answering {}{}", c.pair, c.peer, restart ? " (restart)" : "");
    engine.listener->send_answer(c.pair, std::move(sdp));
    if (restart) spawn_connected_recheck(engine, c.pair);
}

asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::RemoteAnswer c) {
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        if (auto it = engine.state->pairs.find(c.pair); it != engine.state->pairs.end()) pc = it->second.connection;
    }
    if (!pc) co_return;
    if (auto set = co_await remote_description(*pc, c.sdp, wb::SdpType::Answer); !set) {
        log()->warn("direct voice {}: the answer: {}", c.pair, set.error());
        report_pair_failed(engine, c.pair);
        co_return;
    }
    co_await flush_candidates(engine, c.pair);
    spawn_connected_recheck(engine, c.pair);
}

asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::RemoteCandidate c) {
    auto candidate = candidate_from_json(c.candidate);
    if (!candidate) {
        log()->debug("direct voice {}: an unreadable candidate", c.pair);
        co_return;
    }
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->pairs.find(c.pair);
        if (it == engine.state->pairs.end()) {
            // Held until the pair exists, within bounds: a peer cannot fill memory.
            auto& early = engine.state->early_candidates;
            if (!early.contains(c.pair) && early.size() >= early_pair_limit) co_return;
            if (auto& list = early[c.pair]; list.size() < early_candidate_limit) list.push_back(std::move(*candidate));
            co_return;
        }
        if (!it->second.remote_description_set) {
            if (it->second.pending_candidates.size() < pending_candidate_limit)
                it->second.pending_candidates.push_back(std::move(*candidate));
            co_return;
        }
        pc = it->second.connection;
    }
    co_await add_remote_candidate(*pc, c.pair, std::move(*candidate));
}

asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::RestartIce c) {
    auto voice = room_voice_track(engine);
    std::optional<std::string> error;
    std::string sdp;
    if (!voice) {
        error = "no direct room";
    } else {
        std::optional<wb::PeerConnection> pc;
        {
            std::lock_guard lock(engine.state->mutex);
            auto it = engine.state->pairs.find(c.pair);
            if (it == engine.state->pairs.end()) co_return;
            it->second.remote_description_set = false;
            pc = it->second.connection;
        }
        (void)begin_pair_attempt(engine, c.pair);
        auto local = co_await local_description(*pc, true, true, voice->stereo);
        if (!local) error = local.error();
        else sdp = std::move(*local);
    }
    if (error) {
        log()->warn("direct voice {}: ICE restart: {}", c.pair, *error);
        report_pair_failed(engine, c.pair);
        co_return;
    }
    log()->info("direct voice {}: restarting ICE", c.pair);
    engine.listener->send_offer(c.pair, std::move(sdp));
}

void handle_now(DirectVoiceEngine& engine, cmd::RemovePair c) {
    {
        std::lock_guard lock(engine.state->mutex);
        engine.state->early_candidates.erase(c.pair);
    }
    release_pair_media(engine, c.pair);
    apply_pair_bitrates(engine);
}

void handle_now(DirectVoiceEngine& engine, cmd::ConnectTimeout c) {
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->pairs.find(c.pair);
        if (it == engine.state->pairs.end() || it->second.generation != c.generation || it->second.connected_reported)
            return;
    }
    log()->warn("direct voice {}: not connected after {:.0f} s", c.pair,
                std::chrono::duration<double>(engine.timings.connect_deadline).count());
    report_pair_failed(engine, c.pair);
}

void handle_now(DirectVoiceEngine& engine, cmd::DisconnectCheck c) {
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->pairs.find(c.pair);
        if (it == engine.state->pairs.end() || it->second.generation != c.generation) return;
        pc = it->second.connection;
    }
    const auto state = pc->connection_state();
    if (state != wb::PeerConnectionState::Disconnected && state != wb::PeerConnectionState::Failed) return;
    log()->warn("direct voice {}: disconnected for {:.0f} s", c.pair,
                std::chrono::duration<double>(engine.timings.disconnect_grace).count());
    report_pair_failed(engine, c.pair);
}

asio::awaitable<void> apply(DirectVoiceEngine& engine, DirectVoiceCommand command) {
    if (auto* c = std::get_if<cmd::MediaUp>(&command)) room_media_up(engine, std::move(c->request));
    else if (std::holds_alternative<cmd::MediaDown>(command)) room_media_down(engine);
    else if (auto* c = std::get_if<cmd::Offer>(&command)) co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemoteOffer>(&command)) co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemoteAnswer>(&command)) co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemoteCandidate>(&command)) co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RestartIce>(&command)) co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemovePair>(&command)) handle_now(engine, *c);
    else if (auto* c = std::get_if<cmd::ConnectionState>(&command)) on_pair_connection_state(engine, c->pair, c->state);
    else if (auto* c = std::get_if<cmd::ConnectTimeout>(&command)) handle_now(engine, *c);
    else if (auto* c = std::get_if<cmd::DisconnectCheck>(&command)) handle_now(engine, *c);
    else if (auto* c = std::get_if<cmd::RemoteTrack>(&command)) on_pair_remote_track(engine, c->pair, std::move(c->event));
    else if (auto* c = std::get_if<cmd::Flush>(&command)) (void)std::move(*c->reply).send(true);
}

asio::awaitable<void> command_task(std::weak_ptr<DirectVoiceEngine> weak, base::ChannelReceiver<DirectVoiceCommand> commands) {
    for (;;) {
        auto next = co_await commands.receive();
        if (!next) co_return;
        auto engine = weak.lock();
        if (!engine) co_return;
        co_await apply(*engine, std::move(*next));
    }
}

}  // namespace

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

std::shared_ptr<DirectVoiceEngine> new_direct_voice_engine(asio::any_io_executor executor, wb::PeerConnectionFactory factory,
                                                           std::shared_ptr<cc::DirectMediaSink> listener,
                                                           DirectVoiceTimings timings) {
    auto [sender, receiver] = base::make_channel<DirectVoiceCommand>();
    auto engine = std::make_shared<DirectVoiceEngine>(executor, std::move(factory), std::move(listener), timings,
                                                      std::move(sender));
    (void)base::spawn_detached(executor, command_task(engine, std::move(receiver)), "media_engine::direct_voice",
                               "the direct voice command task");
    return engine;
}

void direct_voice_media_up(DirectVoiceEngine& engine, RoomMediaUp request) { engine.send(cmd::MediaUp{std::move(request)}); }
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
void direct_voice_remove_pair(DirectVoiceEngine& engine, std::uint64_t pair) { engine.send(cmd::RemovePair{pair}); }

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

void apply_jitter_mode_direct(DirectVoiceEngine& engine, std::uint8_t mode) {
    std::vector<wb::RtpReceiver> receivers;
    {
        std::lock_guard lock(engine.state->mutex);
        if (engine.state->media) engine.state->media->jitter_mode = mode;
        for (const auto& [id, pair] : engine.state->pairs)
            if (pair.receiver) receivers.push_back(*pair.receiver);
    }
    for (const auto& receiver : receivers)
        receiver.set_jitter_buffer_minimum_delay(mode == 2 ? std::optional<double>(0.08) : std::nullopt);
}

asio::awaitable<void> direct_voice_flush(DirectVoiceEngine& engine) {
    auto [sender, receiver] = base::make_oneshot<bool>();
    engine.send(cmd::Flush{std::make_shared<base::OneshotSender<bool>>(std::move(sender))});
    (void)co_await receiver.receive();
}

std::vector<DirectPairView> direct_voice_pairs(DirectVoiceEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    std::vector<DirectPairView> out;
    for (const auto& [id, pair] : engine.state->pairs) out.push_back({id, pair.peer, pair.connected, pair.sender.has_value()});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pair < b.pair; });
    return out;
}

bool direct_voice_media_present(DirectVoiceEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    return engine.state->media.has_value();
}

}  // namespace oru::media_engine::direct
