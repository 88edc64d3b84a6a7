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
#include "oru/base/log_limit.hpp"
#include "oru/webrtc_binding/ice_credentials.hpp"
#include "oru/media_engine/audio/engine.hpp"

namespace oru::media_engine::direct {

namespace {

// Takes the pair out of the map under the lock and closes its media after the lock is released.
// Once the node is extracted no other command finds the pair, so its media is closed once, and an
// id that is not in the map is ignored.
void release_pair_media(DirectVoiceEngine& engine, std::uint64_t id) {
    std::optional<PairMedia> taken;
    std::optional<cc::MediaEventSender> events;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(engine.state->mutex);
        auto node = engine.state->pairs.extract(id);
        if (node.empty()) return;
        taken.emplace(std::move(node.mapped()));
        // The events and the generation belong to the room, not to the pair. So this must run
        // while the room's media is still in the state, or the closing has no sender to report to.
        if (engine.state->media) {
            events = engine.state->media->events;
            generation = engine.state->media->generation;
        }
    }
    close_pair_media(id, *taken, events, generation);
}

// Each sender's cap is set on the library's thread, in order with the pair's other
// calls: read and written from here, its parameters would wait for that thread.
void apply_pair_bitrates(DirectVoiceEngine& engine) {
    // Handles are copied under the lock and used after it, since the library must not be called
    // with the lock held.
    std::vector<std::pair<wb::PeerConnection, wb::RtpSender>> senders;
    std::uint64_t cap = 0;
    {
        std::lock_guard lock(engine.state->mutex);
        if (!engine.state->media) return;
        // The cap depends on the number of pairs, and a pair without a sender counts too. A change
        // in that number therefore calls for another run, over all the pairs and not just the one
        // that came or went.
        cap = pair_bitrate_cap(engine.state->media->bitrate, engine.state->pairs.size());
        for (const auto& [id, pair] : engine.state->pairs)
            if (pair.sender) senders.emplace_back(pair.connection, *pair.sender);
    }
    for (auto& [pc, sender] : senders) {
        pc.post_in_library([sender = std::move(sender), cap](const wb::PeerConnection&) {
            auto parameters = sender.parameters();
            // The first encoding stands for all of them, as the loop below writes the same cap to
            // each. An unchanged cap ends here without a call to set_parameters.
            if (!parameters.encodings.empty() && parameters.encodings.front().max_bitrate == cap) return;
            for (auto& encoding : parameters.encodings) encoding.max_bitrate = cap;
            if (auto set = sender.set_parameters(parameters); !set)
                log()->debug("direct voice: bitrate of a pair: {}", set.error().text());
        });
    }
}

// The SSRC of a pair's remote voice, read on the library's thread, carries the pair's
// gain from then on; without one the track's own volume does.
void apply_pair_receive(DirectVoiceEngine& engine, std::uint64_t id, const wb::PeerConnection& pc,
                        wb::RtpReceiver receiver, std::optional<wb::MediaStreamTrack> track,
                        std::optional<std::optional<double>> jitter_delay) {
    // The posted work holds the state weakly: it may run after the engine is gone, and then it
    // stops at the lock() below.
    pc.post_in_library([weak = std::weak_ptr<DirectVoiceState>(engine.state), id, receiver = std::move(receiver),
                        track = std::move(track), jitter_delay](const wb::PeerConnection&) {
        const auto ssrc = peer::ssrc_of(receiver.parameters());
        // The outer optional says whether to touch the delay, the inner one is the delay itself.
        // on_pair_connection_state passes a bare nullopt and leaves the delay alone;
        // on_pair_remote_track passes its own optional, so an empty one still gets here and is
        // handed on as "no minimum".
        if (jitter_delay) receiver.set_jitter_buffer_minimum_delay(*jitter_delay);
        auto state = weak.lock();
        if (!state) return;
        float gain = 1;
        {
            std::lock_guard lock(state->mutex);
            auto it = state->pairs.find(id);
            if (it == state->pairs.end()) return;
            gain = gain_of(*state, it->second.peer);
            // Under the lock, so that a pair closed meanwhile clears what is set here.
            if (ssrc) {
                it->second.ssrc = ssrc;
                wb::set_ssrc_playout_gain(*ssrc, gain);
            }
        }
        // The track's volume is capped at 1, so a gain of 1.5 plays at 1.0 on this path, while the
        // SSRC's gain above takes the full 1.5.
        if (!ssrc && track) track->set_volume(std::min(gain, 1.0F));
    });
}

// A copy of what a negotiation needs from the room's media, so that a handler can go on using it
// across its awaits without the lock.
struct VoiceTrack {
    wb::MediaStreamTrack track;
    bool stereo = false;
    std::uint8_t jitter_mode = 1;
};
// An empty result means that the room's media is not up; the offer, answer and restart handlers
// turn it into the error "no direct room".
std::optional<VoiceTrack> room_voice_track(DirectVoiceEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    if (!engine.state->media) return std::nullopt;
    return VoiceTrack{engine.state->media->track, engine.state->media->stereo, engine.state->media->jitter_mode};
}

// Tells the listener that a pair is lost, once per attempt: failure_reported stays set until a new
// attempt begins or the pair connects. The pair stays in the map with its connection, until it is
// ended or replaced.
void report_pair_failed(DirectVoiceEngine& engine, std::uint64_t id) {
    {
        std::lock_guard lock(engine.state->mutex);
        // An id without a pair is still reported. An offer can fail before its pair exists, and
        // the listener must hear of that as well.
        if (auto it = engine.state->pairs.find(id); it != engine.state->pairs.end()) {
            if (it->second.failure_reported) return;
            it->second.failure_reported = true;
            it->second.connected = false;
        }
    }
    engine.listener->pair_lost(id);
}

// The timer is never cancelled. It ends in a command that carries the attempt's generation, and
// the handler of that command drops it if the pair has moved on.
void spawn_timer(DirectVoiceEngine& engine, std::chrono::milliseconds after, DirectVoiceCommand command) {
    peer::send_later(engine.executor, engine.commands, after, std::move(command), "media_engine::direct_voice",
                     "a pair timer");
}

// Re-checks a pair a moment after its remote description: an ICE restart of a live
// connection may stay connected without a new state event.
asio::awaitable<void> connected_recheck(std::weak_ptr<DirectVoiceState> weak,
                                        base::ChannelSender<DirectVoiceCommand> commands,
                                        std::chrono::milliseconds after, std::uint64_t id) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
    // The state is locked only after the wait, so a pending re-check does not keep a closed
    // engine's state alive.
    auto state = weak.lock();
    if (!state) co_return;
    std::optional<wb::PeerConnection> pc;
    {
        // The pair is looked up anew after the wait: it may be gone, or have another connection by
        // now.
        std::lock_guard lock(state->mutex);
        if (auto it = state->pairs.find(id); it != state->pairs.end()) pc = it->second.connection;
    }
    // As the library last reported it: asking would wait here for its signalling thread.
    if (pc && pc->reported_connection_state() == wb::PeerConnectionState::Connected)
        (void)commands.send(cmd::ConnectionState{id, wb::PeerConnectionState::Connected});
}

void spawn_connected_recheck(DirectVoiceEngine& engine, std::uint64_t id) {
    (void)base::spawn_detached(engine.executor,
                               connected_recheck(engine.state, engine.commands, engine.timings.connected_recheck, id),
                               "media_engine::direct_voice", "a connected re-check");
}

// Starts a new attempt for a pair: a fresh generation, cleared report flags and a connect
// deadline. The generation is what makes old timers harmless: if attempt 7 is followed by a
// restart with number 8, the timeout of 7 finds 8 in the pair and does nothing. The counter is
// shared by all pairs, so a pair that replaces another under the same id does not get an old
// number again.
std::pair<bool, std::uint64_t> begin_pair_attempt(DirectVoiceEngine& engine, std::uint64_t id) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(engine.state->mutex);
        generation = ++engine.state->attempt_counter;
        auto it = engine.state->pairs.find(id);
        // A pair that was closed in the meantime gets no timer; the number it used up is simply
        // skipped.
        if (it == engine.state->pairs.end()) return {false, generation};
        it->second.generation = generation;
        it->second.connected_reported = false;
        it->second.failure_reported = false;
        it->second.attempt_start = Clock::now();
    }
    spawn_timer(engine, engine.timings.connect_deadline, cmd::ConnectTimeout{id, generation});
    return {true, generation};
}

[[nodiscard]] asio::awaitable<std::expected<wb::PeerConnection, std::string>> new_pair_peer_connection(
    DirectVoiceEngine& engine, const std::vector<model::IceServer>& ice_servers, std::uint64_t id,
    std::uint8_t jitter_mode) {
    auto opening = peer::open_connection(engine.factory, pair_rtc_configuration(ice_servers, jitter_mode),
                                         engine.listener, engine.commands, id);
    co_return co_await std::move(opening);
}

// The call's voice added to a pair's connection, on the library's thread.
[[nodiscard]] asio::awaitable<std::expected<wb::RtpSender, std::string>> add_voice(const wb::PeerConnection& pc,
                                                                                   wb::MediaStreamTrack track) {
    auto adding =
        pc.in_library([track = std::move(track)](
                          const wb::PeerConnection& on_library) { return on_library.add_track(track, {"voice"}); },
                      "add_track");
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(added.error().text());
    // Two results are nested here: the outer one fails when the call on the library's thread did
    // not come about, the inner one when add_track itself refused.
    if (!*added) co_return std::unexpected(added->error().text());
    co_return std::move(**added);
}

// `budget`: the allowances of the connection this one replaces, when the peer replaced it.
void attach_pair_connection(DirectVoiceEngine& engine, std::uint64_t id, const std::string& peer,
                            const std::vector<model::IceServer>& ice_servers, wb::PeerConnection pc,
                            std::optional<wb::RemoteCandidateBudget> budget = std::nullopt) {
    const auto now = Clock::now();
    // The pair is filled in completely before the lock is taken, so no other code sees it half
    // made. Its generation is not set here: begin_pair_attempt must follow.
    PairMedia pair(std::move(pc));
    if (budget) pair.candidates.budget = std::move(*budget);
    pair.peer = peer;
    pair.ice_servers = ice_servers;
    pair.created = now;
    pair.attempt_start = now;
    std::lock_guard lock(engine.state->mutex);
    engine.state->pairs.insert_or_assign(id, std::move(pair));
}

void store_sender(DirectVoiceEngine& engine, std::uint64_t id, wb::RtpSender sender) {
    std::lock_guard lock(engine.state->mutex);
    // The pair may have been closed while add_track was awaited; the sender is then dropped here.
    if (auto it = engine.state->pairs.find(id); it != engine.state->pairs.end()) it->second.sender = std::move(sender);
}

// Candidates held for a pair go in once its remote description `remote_sdp` is set:
// the early ones first, then the pair's own. `answer`: it answers an offer of ours,
// new credentials in it a restart this side asked for.
asio::awaitable<void> flush_candidates(DirectVoiceEngine& engine, std::uint64_t id, std::string_view remote_sdp,
                                       bool answer = false) {
    std::vector<CandidateInit> list;
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->pairs.find(id);
        if (it == engine.state->pairs.end()) co_return;
        // Only taking the candidates out needs the lock; adding them is awaited below, after it is
        // released.
        list = peer::release_candidates(engine.state->early_candidates, it->second.candidates, id, remote_sdp,
                                        peer::Clock::now(), answer);
        pc = it->second.connection;
    }
    co_await peer::add_candidates(*pc, id, std::move(list));
}

// A pair's remote description as its connection is given it: without the candidates
// it lists past the pair's budget. Nothing when the pair is gone.
std::optional<std::string> described_sdp(DirectVoiceEngine& engine, std::uint64_t id, std::string sdp,
                                         bool answer = false) {
    // The pair is looked up again because the callers have awaited since they last saw it.
    // RemoteOffer reports a missing pair as an error, RemoteAnswer ends quietly.
    std::lock_guard lock(engine.state->mutex);
    auto it = engine.state->pairs.find(id);
    if (it == engine.state->pairs.end()) return std::nullopt;
    return peer::described_candidates(it->second.candidates, id, std::move(sdp), peer::Clock::now(), answer);
}

// The call's own SDP: its Opus rewrite on every description.
asio::awaitable<std::expected<std::string, std::string>> local_description(const wb::PeerConnection& pc, bool offer,
                                                                           bool ice_restart, bool stereo) {
    // The options stay empty for an answer, and that is also how peer::local_description is told
    // which of the two to make.
    std::optional<wb::OfferOptions> options;
    if (offer) options = wb::OfferOptions{ice_restart, true, false};
    // The function object lives in this coroutine's frame, so it lasts until the await below has
    // finished.
    const std::function<std::string(std::string_view)> rewrite = [stereo](std::string_view sdp) {
        return opus_fmtp(sdp, stereo);
    };
    co_return co_await peer::local_description(pc, options, rewrite);
}

// Closes all pairs, puts the room's settings back to their defaults and detaches the microphone.
// It may be called with no room up: the state is reset all the same, and the function ends before
// the parts that need the media.
void room_media_down(DirectVoiceEngine& engine) {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(engine.state->mutex);
        // The ids are copied first, because release_pair_media takes the same lock and removes
        // entries from this map.
        for (const auto& [id, pair] : engine.state->pairs) ids.push_back(id);
    }
    // The pairs go before the media is taken out of the state, since release_pair_media reads the
    // room's events and generation from it.
    for (auto id : ids) release_pair_media(engine, id);
    std::optional<RoomMedia> media;
    {
        std::lock_guard lock(engine.state->mutex);
        engine.state->early_candidates.clear();
        engine.state->p2p_engine = nullptr;
        engine.state->silenced.clear();
        engine.state->send_audio = true;
        engine.state->hear_audio = true;
        // Moved out under the lock and let go at the end of the function, after the statistics
        // task is cancelled and the capture target is cleared.
        media = std::exchange(engine.state->media, std::nullopt);
    }
    if (!media) return;
    if (media->stats_task) media->stats_task->cancel();
    if (auto* native = media->engine ? media->engine->native_engine() : nullptr)
        audio::send_engine_capture_target(*native, nullptr);
    log()->info("direct voice: room media down");
}

// The microphone's track is made on the library's thread: the commands after this one
// wait for it, the executor does not.
asio::awaitable<void> room_media_up(DirectVoiceEngine& engine, RoomMediaUp request) {
    // An earlier room goes first, with all its pairs. It is not brought back if making the new
    // track fails below.
    room_media_down(engine);
    auto source = wb::NativeAudioSource::create({}, 48000, 1, 0);
    auto making = engine.factory.create_audio_track_in_library("microphone", source);
    auto made = co_await std::move(making);
    // The state then holds no media, so each offer that follows fails with "no direct room" and
    // its pair is reported as lost.
    if (!made) {
        log()->error("direct voice: room media up: {}", made.error().text());
        co_return;
    }
    auto track = std::move(*made);
    const auto [bitrate, stereo] = voice::voice_bitrate(request.audio_profile, request.limit, request.limit_kbps);
    // The capture target can be set only if the request names an engine and that engine has a
    // native one; the room comes up without it too.
    if (auto* native = request.engine ? request.engine->native_engine() : nullptr)
        audio::send_engine_capture_target(*native, source);
    RoomMedia media{request.engine, request.events, request.generation,  source,      track,
                    bitrate,        stereo,         request.jitter_mode, std::nullopt};
    // Statistics are sent as media events, so without a sender for them the task is not started.
    if (request.events)
        media.stats_task = base::spawn_detached(
            engine.executor, room_stats_task(engine.state, request.engine, *request.events, request.generation),
            "media_engine::direct_voice", "direct voice statistics");
    {
        std::lock_guard lock(engine.state->mutex);
        // room_media_down set send_audio to true before the await; reading it under the lock takes
        // in a change made since then.
        track.set_enabled(engine.state->send_audio);
        // From here on the handlers see a room. It comes last, so a negotiation never finds a
        // track or a bitrate that is not ready.
        engine.state->media = std::move(media);
    }
    log()->info("direct voice: room media up, {} kbit/s{}", bitrate / 1000, stereo ? " stereo" : "");
}

// Turns the library's state events, and those sent by the connected re-check, into reports to the
// listener. A state for a pair that is gone has no effect.
void on_pair_connection_state(DirectVoiceEngine& engine, std::uint64_t id, wb::PeerConnectionState state) {
    switch (state) {
        case wb::PeerConnectionState::Connected: {
            bool report = false;
            std::optional<wb::RtpReceiver> receiver;
            std::optional<wb::PeerConnection> pc;
            {
                std::lock_guard lock(engine.state->mutex);
                auto it = engine.state->pairs.find(id);
                if (it == engine.state->pairs.end()) return;
                auto& pair = it->second;
                pair.connected = true;
                // The SSRC may not have been known when the track arrived. It is read again now
                // that the pair is connected, so that the peer's gain can be set on it.
                if (!pair.ssrc && pair.receiver) {
                    receiver = pair.receiver;
                    pc = pair.connection;
                }
                // Connected may come several times in one attempt, for example after a short drop,
                // and only the first is reported. Clearing failure_reported matters for an attempt
                // that connects after its deadline: the timeout has set the flag, and a later loss
                // must be reported again.
                if (!pair.connected_reported) {
                    pair.connected_reported = true;
                    pair.failure_reported = false;
                    report = true;
                    log()->info("direct voice {}: connected in {} ms", id,
                                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pair.attempt_start)
                                    .count());
                }
            }
            if (receiver && pc) apply_pair_receive(engine, id, *pc, std::move(*receiver), std::nullopt, std::nullopt);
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
                // The grace check is tied to the current attempt. If an ICE restart begins during
                // the grace, the check finds another generation and leaves the pair to the new
                // deadline.
                generation = it->second.generation;
            }
            log()->info("direct voice {}: disconnected (ICE may still recover)", id);
            spawn_timer(engine, engine.timings.disconnect_grace, cmd::DisconnectCheck{id, generation});
            return;
        }
        case wb::PeerConnectionState::Failed: {
            {
                std::lock_guard lock(engine.state->mutex);
                // Checked here because report_pair_failed would tell the listener even about an id
                // that has no pair.
                if (!engine.state->pairs.contains(id)) return;
            }
            log()->warn("direct voice {}: ICE failed", id);
            report_pair_failed(engine, id);
            return;
        }
        default: return;
    }
}

// Works in three steps: read the pair and the room under the lock, build and attach the speaking
// sink without it, then store both under the lock again. The pair can vanish between the two
// locks, which is what `stored` records.
void on_pair_remote_track(DirectVoiceEngine& engine, std::uint64_t id, wb::TrackEvent event) {
    if (event.track.kind() != wb::MediaType::Audio) return;
    std::string peer;
    std::optional<double> delay;
    std::optional<cc::MediaEventSender> events;
    std::uint64_t generation = 0;
    bool silenced = false;
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->pairs.find(id);
        if (it == engine.state->pairs.end()) return;
        peer = it->second.peer;
        pc = it->second.connection;
        silenced = std::find(engine.state->silenced.begin(), engine.state->silenced.end(), peer) !=
                   engine.state->silenced.end();
        if (engine.state->media) {
            // Only mode 2 sets a minimum delay, 0.08. In the other modes `delay` stays empty.
            if (engine.state->media->jitter_mode == 2) delay = 0.08;
            events = engine.state->media->events;
            generation = engine.state->media->generation;
        }
    }
    std::shared_ptr<PairSpeaking> speaking;
    // Without a room there is nobody to tell who speaks, so the track gets no sink; the exchange
    // below then also clears the pair's former one.
    if (events) {
        speaking = std::make_shared<PairSpeaking>(peer, generation, *events);
        // A peer silenced before its track arrived must start out silenced, so the flag is set
        // before the sink gets any audio.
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
            // The SSRC belonged to the former track. Cleared, it is filled in by
            // apply_pair_receive, or on the next Connected if that finds none.
            it->second.ssrc.reset();
            it->second.receiver = event.receiver;
            it->second.remote_track = event.track;
            stored = true;
        }
    }
    if (previous) {
        // The old sink is stopped before it is detached from its track, and both happen after the
        // lock is released.
        previous->stop();
        if (previous_track) previous_track->remove_audio_sink(previous.get());
    }
    // The pair went while its track arrived: its sink goes too.
    if (!stored && speaking) {
        speaking->stop();
        event.track.remove_audio_sink(speaking.get());
    }
    if (stored) apply_pair_receive(engine, id, *pc, event.receiver, event.track, delay);
}

// The command handlers.
asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::Offer c) {
    std::optional<std::string> error;
    std::string sdp;
    if (auto voice = room_voice_track(engine)) {
        release_pair_media(engine, c.session);
        auto opening = new_pair_peer_connection(engine, c.ice_servers, c.session, voice->jitter_mode);
        auto pc = co_await std::move(opening);
        if (!pc) {
            error = pc.error();
        } else {
            // The pair is stored before the voice is added, so the steps that follow find it by
            // its id. The connect deadline starts here too and thus covers the rest of the
            // negotiation.
            attach_pair_connection(engine, c.session, c.peer, c.ice_servers, *pc);
            (void)begin_pair_attempt(engine, c.session);
            auto adding = add_voice(*pc, voice->track);
            auto sender = co_await std::move(adding);
            if (!sender) {
                error = sender.error();
            } else {
                store_sender(engine, c.session, *sender);
                // One more pair changes the share of each, so the new cap goes to all senders.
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
    // A pair that failed after it was attached stays in the map; an EndSession or the next offer
    // removes it.
    if (error) {
        log()->warn("direct voice {}: no connection to {}: {}", c.session, c.peer, *error);
        report_pair_failed(engine, c.session);
        co_return;
    }
    log()->info("direct voice {}: offering to {}", c.session, c.peer);
    engine.listener->send_offer(c.session, std::move(sdp));
}

// Answers a peer's offer in one of three ways: on a new connection if the pair is unknown, on the
// running one if the peer kept its certificate, or on a new one in place of the old if the
// certificate changed. The order after that is fixed: remote description, held candidates, then
// the local answer.
asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::RemoteOffer c) {
    std::optional<std::string> error;
    std::string sdp;
    bool restart = false;
    auto voice = room_voice_track(engine);
    // `voice` is read only while `error` is empty, so this also guards the uses of it below.
    if (!voice) error = "no direct room";
    std::optional<wb::PeerConnection> pc;
    if (!error) {
        // The pair's allowances over time, for the fresh connection that replaces its own.
        std::optional<wb::RemoteCandidateBudget> carried;
        {
            // The whole choice is made under one lock, so the pair cannot change between the test
            // and the flags set from it. `pc` stays empty in the fresh case, which leads to the
            // new connection further down.
            std::lock_guard lock(engine.state->mutex);
            if (auto it = engine.state->pairs.find(c.session); it != engine.state->pairs.end()) {
                auto& candidates = it->second.candidates;
                // The peer replaced its connection (the last one had taken all it may, or
                // its app started again): the library cannot take another certificate on
                // a running connection.
                const bool fresh = !candidates.remote_fingerprints.empty() &&
                                   wb::dtls_fingerprints(c.sdp) != candidates.remote_fingerprints;
                // A peer that restarts ICE, or replaces its connection, on every offer
                // would have the library gather and check again each time (a fresh
                // connection, all its candidates anew): past the bound, the offer goes
                // unanswered.
                if (fresh ? !peer::admit_fresh_offer(candidates, c.session)
                          : !peer::admit_remote_offer(candidates, c.session, c.sdp))
                    co_return;
                if (fresh) {
                    // The allowances are copied out here because release_pair_media destroys the
                    // pair that holds them.
                    carried = candidates.budget.for_fresh_connection();
                } else {
                    // From now on new candidates belong to the coming description, so they are
                    // held until flush_candidates releases them.
                    candidates.remote_description_set = false;
                    pc = it->second.connection;
                    restart = true;
                }
            }
        }
        if (carried) {
            ORU_LOG_LIMITED(log(), spdlog::level::info,
                            "direct voice {}: the peer offers from a fresh connection: answering from one", c.session);
            release_pair_media(engine, c.session);
        }
        if (!pc) {
            auto opening = new_pair_peer_connection(engine, c.ice_servers, c.session, voice->jitter_mode);
            auto made = co_await std::move(opening);
            if (made) {
                // Without a former pair `carried` is empty, and the new pair keeps the budget it
                // was made with.
                attach_pair_connection(engine, c.session, c.peer, c.ice_servers, *made, std::move(carried));
                pc = std::move(*made);
            } else {
                error = made.error();
            }
        }
    }
    if (!error) {
        (void)begin_pair_attempt(engine, c.session);
        // A running connection already has the voice track and its sender; adding it again is left
        // out on a restart.
        if (!restart) {
            auto adding = add_voice(*pc, voice->track);
            auto sender = co_await std::move(adding);
            if (sender)
                store_sender(engine, c.session, *sender);
            else
                error = sender.error();
        }
    }
    std::string remote_sdp;
    if (!error) {
        // The pair can be closed during the awaits above. `pc` is a handle of its own and would
        // still work, so the map is asked whether an answer is still wanted.
        if (auto described = described_sdp(engine, c.session, c.sdp))
            remote_sdp = std::move(*described);
        else
            error = "the pair was closed";
    }
    if (!error) {
        if (auto set = co_await peer::remote_description(*pc, remote_sdp, wb::SdpType::Offer); !set)
            error = set.error();
    }
    if (!error) {
        // The candidates must wait until the description is set: their release is decided by this
        // very text.
        co_await flush_candidates(engine, c.session, remote_sdp);
        auto local = co_await local_description(*pc, false, false, voice->stereo);
        if (!local)
            error = local.error();
        else
            sdp = std::move(*local);
    }
    if (error) {
        ORU_LOG_LIMITED(log(), spdlog::level::warn, "direct voice {}: cannot answer {}: {}", c.session,
                        base::peer_text(c.peer), base::peer_text(*error));
        report_pair_failed(engine, c.session);
        co_return;
    }
    apply_pair_bitrates(engine);
    ORU_LOG_LIMITED(log(), spdlog::level::info, "direct voice {}: answering {}{}", c.session, base::peer_text(c.peer),
                    restart ? " (restart)" : "");
    engine.listener->send_answer(c.session, std::move(sdp));
    // Only a restart needs this; a new connection sends its own Connected event.
    if (restart) spawn_connected_recheck(engine, c.session);
}

// Completes an offer of ours. An answer for an unknown pair is dropped without a report, since
// there is nothing left to lose.
asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::RemoteAnswer c) {
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        if (auto it = engine.state->pairs.find(c.session); it != engine.state->pairs.end()) pc = it->second.connection;
    }
    if (!pc) co_return;
    auto remote_sdp = described_sdp(engine, c.session, c.sdp, true);
    if (!remote_sdp) co_return;
    if (auto set = co_await peer::remote_description(*pc, *remote_sdp, wb::SdpType::Answer); !set) {
        // Refused with no offer of ours pending, the answer is a repeat (a duplicated or
        // replayed signal): the connection stays as it was, so it is no sign of a lost
        // pair and must not cost a working call a restart.
        if (pc->reported_signaling_state() != wb::SignalingState::HaveLocalOffer) {
            ORU_LOG_LIMITED(log(), spdlog::level::debug, "direct voice {}: an answer with no offer pending was dropped",
                            c.session);
            co_return;
        }
        ORU_LOG_LIMITED(log(), spdlog::level::warn, "direct voice {}: the answer: {}", c.session,
                        base::peer_text(set.error()));
        report_pair_failed(engine, c.session);
        co_return;
    }
    // As for an offer, the candidates follow the description they belong to.
    co_await flush_candidates(engine, c.session, *remote_sdp, true);
    // The answer may end an ICE restart on a connection that stayed up, and begin_pair_attempt has
    // cleared its connected report; without the re-check the attempt could run into its deadline.
    spawn_connected_recheck(engine, c.session);
}

// Adds one candidate of the peer, or holds it back. It may arrive before the offer it belongs to,
// when no pair exists yet; early_candidates is there for that case.
asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::RemoteCandidate c) {
    auto candidate = candidate_from_json(c.candidate);
    if (!candidate) {
        log()->debug("direct voice {}: an unreadable candidate", c.session);
        co_return;
    }
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->pairs.find(c.session);
        auto* pair = it == engine.state->pairs.end() ? nullptr : &it->second;
        // Without a pair a null pointer is passed, and `pair` is dereferenced right after. This
        // relies on admit_candidate returning true only for a pair it was given; on false there is
        // nothing to add now.
        if (!peer::admit_candidate(engine.state->early_candidates, pair ? &pair->candidates : nullptr, c.session,
                                   *candidate))
            co_return;
        pc = pair->connection;
    }
    co_await add_remote_candidate(*pc, c.session, std::move(*candidate));
}

// Offers again on a running connection with new ICE credentials, or hands over to the Offer
// handler if the connection has no room for more candidates. An id without a pair is ignored, but
// a missing room is reported as a loss.
asio::awaitable<void> handle(DirectVoiceEngine& engine, cmd::RestartIce c) {
    auto voice = room_voice_track(engine);
    std::optional<std::string> error;
    std::string sdp;
    if (!voice) {
        error = "no direct room";
    } else {
        std::optional<wb::PeerConnection> pc;
        std::optional<cmd::Offer> fresh;
        std::size_t taken = 0;
        {
            std::lock_guard lock(engine.state->mutex);
            auto it = engine.state->pairs.find(c.session);
            if (it == engine.state->pairs.end()) co_return;
            if (!it->second.candidates.room_for_restart()) {
                taken = it->second.candidates.budget.taken();
                // The peer and its servers are copied, because the Offer handler releases the pair
                // before it uses them.
                fresh = cmd::Offer{it->second.peer, it->second.ice_servers, c.session};
            } else {
                // Candidates that arrive before the peer's answer are held, as they may belong to
                // the new credentials.
                it->second.candidates.remote_description_set = false;
                pc = it->second.connection;
            }
        }
        // The connection took all the remote candidates it may in its life: another
        // generation would find no room, so a fresh connection takes its place.
        if (fresh) {
            ORU_LOG_LIMITED(log(), spdlog::level::info,
                            "direct voice {}: a fresh connection instead of an ICE restart: the connection took {} "
                            "of its {} remote candidates",
                            c.session, taken, wb::remote_candidates_per_connection);
            // Made, then awaited: g++ 12 destroys a temporary argument of a coroutine
            // twice when the call sits in a co_await expression.
            auto offering = handle(engine, std::move(*fresh));
            co_await std::move(offering);
            co_return;
        }
        (void)begin_pair_attempt(engine, c.session);
        // The first flag asks for an offer, the second for an ICE restart in it. The sender is
        // kept, so no track is added and the bitrates stay as they are.
        auto local = co_await local_description(*pc, true, true, voice->stereo);
        if (!local)
            error = local.error();
        else
            sdp = std::move(*local);
    }
    if (error) {
        ORU_LOG_LIMITED(log(), spdlog::level::warn, "direct voice {}: ICE restart: {}", c.session,
                        base::peer_text(*error));
        report_pair_failed(engine, c.session);
        co_return;
    }
    ORU_LOG_LIMITED(log(), spdlog::level::info, "direct voice {}: restarting ICE", c.session);
    engine.listener->send_offer(c.session, std::move(sdp));
}

// Ends a pair for good. Held candidates are erased separately because they can exist without a
// pair, and release_pair_media does nothing in that case.
void handle(DirectVoiceEngine& engine, cmd::EndSession c) {
    {
        std::lock_guard lock(engine.state->mutex);
        engine.state->early_candidates.erase(c.session);
    }
    release_pair_media(engine, c.session);
    // With one pair fewer the cap is worked out again for those that remain.
    apply_pair_bitrates(engine);
}

// The timeout counts only if its attempt is still the current one and was never reported as
// connected. A pair that connected and then dropped is left to DisconnectCheck.
void handle(DirectVoiceEngine& engine, cmd::ConnectTimeout c) {
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->pairs.find(c.session);
        if (it == engine.state->pairs.end() || it->second.generation != c.generation || it->second.connected_reported)
            return;
    }
    log()->warn("direct voice {}: not connected after {:.0f} s", c.session,
                std::chrono::duration<double>(engine.timings.connect_deadline).count());
    // This only reports: the connection is left open and may still connect, which is then reported
    // as usual.
    report_pair_failed(engine, c.session);
}

// Runs when the grace after a Disconnected is over and reports the pair only if it has not
// recovered.
void handle(DirectVoiceEngine& engine, cmd::DisconnectCheck c) {
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->pairs.find(c.session);
        if (it == engine.state->pairs.end() || it->second.generation != c.generation) return;
        pc = it->second.connection;
    }
    // The state is read from the connection itself and not from the pair's `connected` flag.
    // Connected or Connecting means that ICE is recovering, and the pair is left alone. If a
    // Failed was reported during the grace, report_pair_failed keeps this from being a second
    // report.
    const auto state = pc->reported_connection_state();
    if (state != wb::PeerConnectionState::Disconnected && state != wb::PeerConnectionState::Failed) return;
    log()->warn("direct voice {}: disconnected for {:.0f} s", c.session,
                std::chrono::duration<double>(engine.timings.disconnect_grace).count());
    report_pair_failed(engine, c.session);
}

}  // namespace

// Picks the handler by the command's type. The four named types match their own lambdas exactly
// and are preferred to the generic one, which passes the rest to the `handle` overloads. Some
// handlers are plain functions and some return an awaitable, so peer::apply_with has to take both.
// A new command type needs only a `handle` overload.
asio::awaitable<void> detail::apply_command(DirectVoiceEngine& engine, DirectVoiceCommand command) {
    return peer::apply_with(
        std::move(command),
        peer::overloaded{
            [&engine](cmd::MediaUp c) { return room_media_up(engine, std::move(c.request)); },
            [&engine](cmd::MediaDown) { room_media_down(engine); },
            [&engine](cmd::ConnectionState c) { on_pair_connection_state(engine, c.session, c.state); },
            [&engine](cmd::RemoteTrack c) { on_pair_remote_track(engine, c.session, std::move(c.event)); },
            [&engine](auto c) { return handle(engine, std::move(c)); },
        });
}

}  // namespace oru::media_engine::direct
