// The direct-voice engine's command task: every pair negotiated in order as offerer
// or answerer, its candidates held until they can be added, ICE restarts, the
// connect deadline and the disconnect grace, the pair's connection states and remote
// track, and the call's room media up and down. The state lock is short and never
// held across an await, while the library is called or the listener is told.

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_state.hpp"
#include "oru/media_engine/audio/engine.hpp"

namespace oru::media_engine::direct {

namespace {

std::optional<std::uint32_t> ssrc_of(const wb::RtpReceiver& receiver) {
    for (const auto& encoding : receiver.parameters().encodings)
        if (encoding.ssrc) return encoding.ssrc;
    return std::nullopt;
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

[[nodiscard]] std::expected<wb::PeerConnection, std::string> new_pair_peer_connection(
    DirectVoiceEngine& engine, const std::vector<model::IceServer>& ice_servers, std::uint64_t id,
    std::uint8_t jitter_mode) {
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

void attach_pair_connection(DirectVoiceEngine& engine, std::uint64_t id, const std::string& peer,
                            wb::PeerConnection pc) {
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
            std::move(it->second.pending_candidates.begin(), it->second.pending_candidates.end(),
                      std::back_inserter(list));
            it->second.pending_candidates.clear();
            if (list.size() > remote_candidate_limit) list.resize(remote_candidate_limit);
            it->second.remote_candidates = list.size();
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
    if (offer) {
        const wb::OfferOptions options{ice_restart, true, false};
        made = co_await pc.create_offer(options);
    } else {
        made = co_await pc.create_answer({});
    }
    if (!made) co_return std::unexpected(made.error().text());
    auto sdp = opus_fmtp(made->to_string(), stereo);
    auto parsed = wb::SessionDescription::parse(sdp, offer ? wb::SdpType::Offer : wb::SdpType::Answer);
    if (!parsed) co_return std::unexpected(parsed.error().text());
    auto set = co_await pc.set_local_description(std::move(*parsed));
    if (!set) co_return std::unexpected(set.error().text());
    co_return sdp;
}

asio::awaitable<std::expected<void, std::string>> remote_description(const wb::PeerConnection& pc,
                                                                     const std::string& sdp, wb::SdpType type) {
    auto parsed = wb::SessionDescription::parse(sdp, type);
    if (!parsed) co_return std::unexpected(parsed.error().text());
    auto set = co_await pc.set_remote_description(std::move(*parsed));
    if (!set) co_return std::unexpected(set.error().text());
    co_return std::expected<void, std::string>{};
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
        engine.state->p2p_engine = nullptr;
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
    RoomMedia media{request.engine, request.events, request.generation,  source,      track,
                    bitrate,        stereo,         request.jitter_mode, std::nullopt};
    if (request.events)
        media.stats_task = base::spawn_detached(
            engine.executor, room_stats_task(engine.state, request.engine, *request.events, request.generation),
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
    if (ssrc)
        wb::set_ssrc_playout_gain(*ssrc, gain);
    else
        event.track.set_volume(std::min(gain, 1.0F));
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
                if (!local)
                    error = local.error();
                else
                    sdp = std::move(*local);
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
            if (sender)
                store_sender(engine, c.pair, *sender);
            else
                error = sender.error().text();
        }
    }
    if (!error) {
        if (auto set = co_await remote_description(*pc, c.sdp, wb::SdpType::Offer); !set) error = set.error();
    }
    if (!error) {
        co_await flush_candidates(engine, c.pair);
        auto local = co_await local_description(*pc, false, false, voice->stereo);
        if (!local)
            error = local.error();
        else
            sdp = std::move(*local);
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
        if (it->second.remote_candidates >= remote_candidate_limit) co_return;
        ++it->second.remote_candidates;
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
        if (!local)
            error = local.error();
        else
            sdp = std::move(*local);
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
    if (auto* c = std::get_if<cmd::MediaUp>(&command))
        room_media_up(engine, std::move(c->request));
    else if (std::holds_alternative<cmd::MediaDown>(command))
        room_media_down(engine);
    else if (auto* c = std::get_if<cmd::Offer>(&command))
        co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemoteOffer>(&command))
        co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemoteAnswer>(&command))
        co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemoteCandidate>(&command))
        co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RestartIce>(&command))
        co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemovePair>(&command))
        handle_now(engine, *c);
    else if (auto* c = std::get_if<cmd::ConnectionState>(&command))
        on_pair_connection_state(engine, c->pair, c->state);
    else if (auto* c = std::get_if<cmd::ConnectTimeout>(&command))
        handle_now(engine, *c);
    else if (auto* c = std::get_if<cmd::DisconnectCheck>(&command))
        handle_now(engine, *c);
    else if (auto* c = std::get_if<cmd::RemoteTrack>(&command))
        on_pair_remote_track(engine, c->pair, std::move(c->event));
    else if (auto* c = std::get_if<cmd::Flush>(&command))
        (void)std::move(*c->reply).send(true);
}

}  // namespace

asio::awaitable<void> detail::command_task(std::weak_ptr<DirectVoiceEngine> weak,
                                           base::ChannelReceiver<DirectVoiceCommand> commands) {
    for (;;) {
        auto next = co_await commands.receive();
        if (!next) co_return;
        auto engine = weak.lock();
        if (!engine) co_return;
        co_await apply(*engine, std::move(*next));
    }
}

}  // namespace oru::media_engine::direct
