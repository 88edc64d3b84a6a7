// The peer-to-peer share engine's command task: the sharer's offer to each viewer,
// the viewer's answer to a watched sharer, remote candidates held until they can be
// added (within bounds), the connection deadline, connection states, received tracks
// and the end of a session. The state lock is short and never held across an await,
// while the library is called or the listener is told.

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_state.hpp"
#include "oru/base/task.hpp"

namespace oru::media_engine::p2p {

namespace {

float gain_of(const P2pState& s, const std::optional<std::string>& identity) {
    if (!identity) return 1.0F;
    auto it = s.volumes.find(*identity);
    return it == s.volumes.end() ? 1.0F : it->second;
}

std::optional<std::uint32_t> ssrc_of(const wb::RtpParameters& parameters) {
    for (const auto& encoding : parameters.encodings)
        if (encoding.ssrc) return encoding.ssrc;
    return std::nullopt;
}

asio::awaitable<void> connect_deadline_timer(base::ChannelSender<P2pCommand> commands, std::chrono::milliseconds after,
                                             std::uint64_t session) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
    (void)commands.send(cmd::ConnectTimeout{session});
}

// The session's connection with its three observers and its deadline.
[[nodiscard]] std::expected<wb::PeerConnection, std::string> open_peer_connection(
    P2pEngine& engine, std::uint64_t session, const std::vector<model::IceServer>& ice_servers) {
    auto made = engine.factory.create_peer_connection(p2p_rtc_configuration(ice_servers));
    if (!made) return std::unexpected(made.error().text());
    std::weak_ptr<P2pListener> listener = engine.listener;
    made->on_ice_candidate([listener, session](wb::IceCandidate candidate) {
        if (auto l = listener.lock())
            l->send_candidate(session, direct::candidate_to_json(direct::candidate_of(candidate)));
    });
    made->on_connection_change([commands = engine.commands, session](wb::PeerConnectionState state) {
        (void)commands.send(cmd::ConnectionState{session, state});
    });
    made->on_track([commands = engine.commands, session](wb::TrackEvent event) {
        (void)commands.send(cmd::RemoteTrack{std::move(event), session});
    });
    (void)base::spawn_detached(engine.executor,
                               connect_deadline_timer(engine.commands, engine.timings.connect_deadline, session),
                               "media_engine::p2p", "a session's connection deadline");
    return std::move(*made);
}

void fail_peer(P2pEngine& engine, std::uint64_t session) {
    if (close_peer(engine, session)) engine.listener->peer_failed(session);
}

// Candidates held for a session go in once its remote description is set: the early
// ones first, then the session's own.
asio::awaitable<void> flush_peer_candidates(P2pEngine& engine, std::uint64_t session) {
    std::vector<CandidateInit> list;
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        if (auto node = engine.state->early_candidates.extract(session); !node.empty()) list = std::move(node.mapped());
        if (auto it = engine.state->peers.find(session); it != engine.state->peers.end()) {
            it->second.remote_description_set = true;
            std::move(it->second.pending_candidates.begin(), it->second.pending_candidates.end(),
                      std::back_inserter(list));
            it->second.pending_candidates.clear();
            pc = it->second.connection;
        }
    }
    if (!pc) co_return;
    for (auto& candidate : list) co_await direct::add_remote_candidate(*pc, session, std::move(candidate));
}

// Makes the local description, rewritten for stereo Opus, and sets it.
asio::awaitable<std::expected<std::string, std::string>> local_description(const wb::PeerConnection& pc, bool offer) {
    std::expected<wb::SessionDescription, wb::RtcError> made = std::unexpected(wb::RtcError{});
    if (offer) {
        const wb::OfferOptions options{false, false, false};
        made = co_await pc.create_offer(options);
    } else {
        made = co_await pc.create_answer({});
    }
    if (!made) co_return std::unexpected(made.error().text());
    auto sdp = force_opus_stereo(made->to_string());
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

// The sharer's side: a viewer asks to watch our direct share.
asio::awaitable<std::expected<void, std::string>> offer_share(P2pEngine& engine, const cmd::Watch& c,
                                                              const P2pShare& share) {
    const auto session = c.session;
    auto pc = open_peer_connection(engine, session, c.ice_servers);
    if (!pc) co_return std::unexpected(pc.error());
    const auto stream_id = fmt::format("p2p-{}", session);
    const auto video_label = fmt::format("p2p-{}-screen", session);
    auto source = engine.factory.create_video_source(static_cast<std::int32_t>(share.width),
                                                     static_cast<std::int32_t>(share.height), true);
    {
        std::lock_guard lock(engine.state->mutex);
        P2pPeer peer(*pc);
        peer.video_label = video_label;
        engine.state->peers.insert_or_assign(session, std::move(peer));
    }
    const auto ceiling = share_ceiling_bps(share.width, share.height, share.fps, share.rate_flag);
    auto track = engine.factory.create_video_track(video_label, source);
    wb::RtpEncodingParameters encoding;
    encoding.active = true;
    encoding.max_bitrate = ceiling;
    encoding.max_framerate = static_cast<double>(share.fps);
    auto transceiver = pc->add_transceiver(
        track, wb::RtpTransceiverInit{wb::RtpTransceiverDirection::SendOnly, {stream_id}, {encoding}});
    if (!transceiver) co_return std::unexpected(transceiver.error().text());
    auto sender = transceiver->sender();
    {
        std::lock_guard lock(engine.state->mutex);
        if (auto it = engine.state->peers.find(session); it != engine.state->peers.end())
            it->second.video_sender = sender;
    }
    sender.set_video_encoder_backend(wb::VideoEncoderBackend::Hardware);
    if (auto set = transceiver->set_codec_preferences(share_codec_preferences(engine.factory)); !set)
        co_return std::unexpected(set.error().text());
    auto parameters = sender.parameters();
    parameters.degradation_preference = 2;
    if (auto set = sender.set_parameters(parameters); !set)
        log()->warn("p2p {}: degradation preference: {}", session, set.error().text());
    if (share.sound) {
        auto audio = engine.factory.create_audio_track(fmt::format("p2p-{}-audio", session), share.sound);
        wb::RtpEncodingParameters audio_encoding;
        audio_encoding.active = true;
        audio_encoding.max_bitrate = 192000;
        auto added = pc->add_transceiver(
            audio, wb::RtpTransceiverInit{wb::RtpTransceiverDirection::SendOnly, {stream_id}, {audio_encoding}});
        if (!added) co_return std::unexpected(added.error().text());
    }
    auto sdp = co_await local_description(*pc, true);
    if (!sdp) co_return std::unexpected(sdp.error());
    if (auto set =
            pc->set_bitrate(wb::BitrateSettings{std::nullopt, std::min<std::uint64_t>(ceiling, 2500000), std::nullopt});
        !set)
        log()->debug("p2p {}: start bitrate: {}", session, set.error().text());
    // The viewer's source joins the fan-out only now: no frame goes to a half-made session.
    share.viewer_sources->add(session, source);
    log()->info("p2p {}: offering our share, {}x{} @ {}, up to {:.1f} Mbit/s, audio {}", session, share.width,
                share.height, share.fps, static_cast<double>(ceiling) / 1000000.0, share.sound != nullptr);
    engine.listener->send_offer(session, std::move(*sdp));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> handle(P2pEngine& engine, cmd::Watch c) {
    std::optional<P2pShare> share;
    {
        std::lock_guard lock(engine.state->mutex);
        if (engine.state->peers.contains(c.session)) co_return;
        share = engine.state->share;
    }
    std::expected<void, std::string> done = std::unexpected(std::string("we share nothing directly"));
    if (share) done = co_await offer_share(engine, c, *share);
    if (done) co_return;
    log()->warn("p2p {}: no connection for the viewer: {}", c.session, done.error());
    (void)close_peer(engine, c.session);
    engine.listener->viewer_refused(c.session);
}

// The viewer's side: the sharer's offer for a watch of ours.
asio::awaitable<std::expected<void, std::string>> answer_offer(P2pEngine& engine, const cmd::RemoteOffer& c) {
    std::optional<std::uint64_t> older;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->watches.find(c.sharer);
        if (it == engine.state->watches.end())
            co_return std::unexpected(std::string("nobody here watches that stream"));
        {
            std::lock_guard cell(it->second.track_id->mutex);
            it->second.track_id->id.clear();
        }
        if (it->second.session && *it->second.session != c.session) older = it->second.session;
        it->second.session = c.session;
    }
    if (older) (void)close_peer(engine, *older);
    auto pc = open_peer_connection(engine, c.session, c.ice_servers);
    if (!pc) co_return std::unexpected(pc.error());
    {
        std::lock_guard lock(engine.state->mutex);
        P2pPeer peer(*pc);
        peer.identity = c.sharer;
        engine.state->peers.insert_or_assign(c.session, std::move(peer));
    }
    if (auto set = co_await remote_description(*pc, c.sdp, wb::SdpType::Offer); !set)
        co_return std::unexpected(set.error());
    co_await flush_peer_candidates(engine, c.session);
    auto sdp = co_await local_description(*pc, false);
    if (!sdp) co_return std::unexpected(sdp.error());
    log()->info("p2p {}: answering {}'s offer", c.session, c.sharer);
    engine.listener->send_answer(c.session, std::move(*sdp));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> handle(P2pEngine& engine, cmd::RemoteOffer c) {
    {
        std::lock_guard lock(engine.state->mutex);
        if (engine.state->peers.contains(c.session)) co_return;
    }
    auto done = co_await answer_offer(engine, c);
    if (done) co_return;
    log()->warn("p2p {}: cannot answer {}'s offer: {}", c.session, c.sharer, done.error());
    (void)close_peer(engine, c.session);
    engine.listener->peer_failed(c.session);
}

asio::awaitable<void> handle(P2pEngine& engine, cmd::RemoteAnswer c) {
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        if (auto it = engine.state->peers.find(c.session); it != engine.state->peers.end()) pc = it->second.connection;
    }
    if (!pc) co_return;
    if (auto set = co_await remote_description(*pc, c.sdp, wb::SdpType::Answer); !set) {
        log()->warn("p2p {}: the viewer's answer: {}", c.session, set.error());
        fail_peer(engine, c.session);
        co_return;
    }
    co_await flush_peer_candidates(engine, c.session);
}

asio::awaitable<void> handle(P2pEngine& engine, cmd::RemoteCandidate c) {
    auto candidate = direct::candidate_from_json(c.candidate);
    if (!candidate) {
        log()->debug("p2p {}: an unreadable candidate", c.session);
        co_return;
    }
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->peers.find(c.session);
        if (it == engine.state->peers.end()) {
            auto& early = engine.state->early_candidates;
            if (!early.contains(c.session) && early.size() >= early_session_limit) co_return;
            if (auto& list = early[c.session]; list.size() < early_candidate_limit)
                list.push_back(std::move(*candidate));
            co_return;
        }
        if (!it->second.remote_description_set) {
            if (it->second.pending_candidates.size() < pending_candidate_limit)
                it->second.pending_candidates.push_back(std::move(*candidate));
            co_return;
        }
        pc = it->second.connection;
    }
    co_await direct::add_remote_candidate(*pc, c.session, std::move(*candidate));
}

void handle_now(P2pEngine& engine, const cmd::EndSession& c) {
    {
        std::lock_guard lock(engine.state->mutex);
        engine.state->early_candidates.erase(c.session);
    }
    (void)close_peer(engine, c.session);
}

void handle_now(P2pEngine& engine, const cmd::ConnectTimeout& c) {
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->peers.find(c.session);
        if (it == engine.state->peers.end() || it->second.connected) return;
    }
    log()->warn("p2p {}: no direct connection after {} s", c.session,
                std::chrono::duration<double>(engine.timings.connect_deadline).count());
    fail_peer(engine, c.session);
}

void handle_peer_state(P2pEngine& engine, std::uint64_t session, wb::PeerConnectionState state) {
    switch (state) {
        case wb::PeerConnectionState::Connected: {
            std::lock_guard lock(engine.state->mutex);
            auto it = engine.state->peers.find(session);
            if (it == engine.state->peers.end()) return;
            auto& peer = it->second;
            if (!peer.connected) {
                peer.connected = true;
                log()->info("p2p {}: connected directly in {} ms", session,
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - peer.started).count());
            }
            if (peer.identity && !peer.audio_ssrc) {
                for (const auto& receiver : peer.connection.receivers()) {
                    auto track = receiver.track();
                    if (!track || track->kind() != wb::MediaType::Audio) continue;
                    if (auto ssrc = ssrc_of(receiver.parameters())) {
                        peer.audio_ssrc = ssrc;
                        wb::set_ssrc_playout_gain(*ssrc, gain_of(*engine.state, peer.identity));
                        break;
                    }
                }
            }
            return;
        }
        case wb::PeerConnectionState::Disconnected:
            log()->info("p2p {}: disconnected (ICE may still recover)", session);
            return;
        case wb::PeerConnectionState::Failed: {
            {
                std::lock_guard lock(engine.state->mutex);
                if (!engine.state->peers.contains(session)) return;
            }
            log()->warn("p2p {}: the direct connection failed", session);
            fail_peer(engine, session);
            return;
        }
        default: return;
    }
}

void handle_remote_track(P2pEngine& engine, std::uint64_t session, wb::TrackEvent event) {
    if (event.track.kind() == wb::MediaType::Video) {
        std::shared_ptr<video::VideoView> view;
        {
            std::lock_guard lock(engine.state->mutex);
            auto it = engine.state->peers.find(session);
            if (it == engine.state->peers.end() || !it->second.identity) return;
            auto watch = engine.state->watches.find(*it->second.identity);
            if (watch == engine.state->watches.end() || watch->second.session != session) return;
            std::lock_guard cell(watch->second.track_id->mutex);
            watch->second.track_id->id = event.track.id();
            view = watch->second.view;
        }
        // The sink is attached outside the lock: the library calls it from its own thread.
        auto feed = std::make_shared<video::StreamVideoFeed>(event.track, view);
        std::shared_ptr<video::StreamVideoFeed> previous;
        {
            std::lock_guard lock(engine.state->mutex);
            if (auto it = engine.state->peers.find(session); it != engine.state->peers.end()) {
                it->second.video_label = feed->track_id();
                previous = std::exchange(it->second.video_feed, feed);
                feed.reset();
            }
        }
        return;  // `feed` (the session went meanwhile) and `previous` detach here
    }
    std::lock_guard lock(engine.state->mutex);
    auto it = engine.state->peers.find(session);
    if (it == engine.state->peers.end() || !it->second.identity) return;
    const auto ssrc = ssrc_of(event.receiver.parameters());
    if (ssrc) wb::set_ssrc_playout_gain(*ssrc, gain_of(*engine.state, it->second.identity));
    it->second.audio_ssrc = ssrc;
}

asio::awaitable<void> apply(P2pEngine& engine, P2pCommand command) {
    if (auto* c = std::get_if<cmd::Watch>(&command))
        co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemoteOffer>(&command))
        co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemoteAnswer>(&command))
        co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::RemoteCandidate>(&command))
        co_await handle(engine, std::move(*c));
    else if (auto* c = std::get_if<cmd::EndSession>(&command))
        handle_now(engine, *c);
    else if (auto* c = std::get_if<cmd::ConnectionState>(&command))
        handle_peer_state(engine, c->session, c->state);
    else if (auto* c = std::get_if<cmd::ConnectTimeout>(&command))
        handle_now(engine, *c);
    else if (auto* c = std::get_if<cmd::RemoteTrack>(&command))
        handle_remote_track(engine, c->session, std::move(c->event));
    else if (auto* c = std::get_if<cmd::Flush>(&command))
        (void)std::move(*c->reply).send(true);
}

}  // namespace

bool detail::close_peer(P2pEngine& engine, std::uint64_t session) {
    std::optional<P2pPeer> taken;
    {
        std::lock_guard lock(engine.state->mutex);
        auto node = engine.state->peers.extract(session);
        if (engine.state->share && engine.state->share->viewer_sources)
            engine.state->share->viewer_sources->remove(session);
        for (auto& [sharer, watch] : engine.state->watches)
            if (watch.session == session) watch.session.reset();
        if (node.empty()) return false;
        taken.emplace(std::move(node.mapped()));
    }
    auto& peer = *taken;
    peer.video_feed.reset();
    if (peer.audio_ssrc) wb::clear_ssrc_playout_gain(*peer.audio_ssrc);
    peer.connection.on_ice_candidate({});
    peer.connection.on_connection_change({});
    peer.connection.on_track({});
    peer.connection.close();
    const auto side =
        peer.identity ? fmt::format("Viewer {{ sharer: \"{}\" }}", *peer.identity) : std::string("Sharer");
    log()->info("p2p {}: closed ({}, {:.0f} s)", session, side,
                std::chrono::duration<double>(Clock::now() - peer.started).count());
    return true;
}

asio::awaitable<void> detail::p2p_command_loop(std::weak_ptr<P2pEngine> weak,
                                               base::ChannelReceiver<P2pCommand> commands) {
    for (;;) {
        auto next = co_await commands.receive();
        if (!next) co_return;
        auto engine = weak.lock();
        if (!engine) co_return;
        co_await apply(*engine, std::move(*next));
    }
}

}  // namespace oru::media_engine::p2p
