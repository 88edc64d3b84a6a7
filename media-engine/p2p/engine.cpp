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
#include "oru/base/log_limit.hpp"
#include "oru/base/task.hpp"

namespace oru::media_engine::p2p {

namespace {

// The caller holds the state lock, because `volumes` is read here without taking it. A session
// with no identity, which is one where we share, and a sharer whose volume was never set both get
// the neutral gain 1.0.
float gain_of(const P2pState& s, const std::optional<std::string>& identity) {
    if (!identity) return 1.0F;
    auto it = s.volumes.find(*identity);
    return it == s.volumes.end() ? 1.0F : it->second;
}

// The session's connection with its three observers and its deadline.
[[nodiscard]] asio::awaitable<std::expected<wb::PeerConnection, std::string>> open_peer_connection(
    P2pEngine& engine, std::uint64_t session, const std::vector<model::IceServer>& ice_servers) {
    auto opening = peer::open_connection(engine.factory, p2p_rtc_configuration(ice_servers), engine.listener,
                                         engine.commands, session);
    auto made = co_await std::move(opening);
    if (!made) co_return made;
    // The deadline is started only for a connection that was made, and nothing here cancels it. It
    // may therefore arrive for a session that is closed or already connected, which is why the
    // ConnectTimeout handler checks both before it ends anything.
    peer::send_later(engine.executor, engine.commands, engine.timings.connect_deadline,
                     P2pCommand{cmd::ConnectTimeout{session}}, "media_engine::p2p", "a session's connection deadline");
    co_return made;
}

// The share's sending side of one viewer's connection: its video (and sound) sections
// with their ceilings, made on the library's thread, where each of these calls is
// made directly. The video sender, or what failed.
[[nodiscard]] std::expected<wb::RtpSender, std::string> add_share_senders(
    const wb::PeerConnection& pc, const wb::PeerConnectionFactory& factory, std::uint64_t session,
    const P2pShare& share, const std::shared_ptr<wb::bridge::VideoTrackSource>& source, const std::string& video_label,
    std::uint64_t ceiling) {
    // Video and sound carry the same stream id, "p2p-7" for session 7, so the viewer's side sees
    // them as two tracks of one stream.
    const auto stream_id = fmt::format("p2p-{}", session);
    auto track = factory.create_video_track(video_label, source);
    wb::RtpEncodingParameters encoding;
    encoding.active = true;
    encoding.max_bitrate = ceiling;
    encoding.max_framerate = static_cast<double>(share.fps);
    auto transceiver = pc.add_transceiver(
        track, wb::RtpTransceiverInit{wb::RtpTransceiverDirection::SendOnly, {stream_id}, {encoding}});
    if (!transceiver) return std::unexpected(transceiver.error().text());
    auto sender = transceiver->sender();
    sender.set_video_encoder_backend(wb::VideoEncoderBackend::Hardware);
    // Refused codec preferences end the attempt for this viewer, while a refused degradation
    // preference below is only logged and the sender is used as it is.
    if (auto set = transceiver->set_codec_preferences(share_codec_preferences(factory)); !set)
        return std::unexpected(set.error().text());
    auto parameters = sender.parameters();
    parameters.degradation_preference = 2;
    if (auto set = sender.set_parameters(parameters); !set)
        log()->warn("p2p {}: degradation preference: {}", session, set.error().text());
    // Whether a session has a sound section is settled here, before the offer is made:
    // p2p_set_share later changes only the parameters of the video sender.
    if (share.sound) {
        auto audio = factory.create_audio_track(fmt::format("p2p-{}-audio", session), share.sound);
        wb::RtpEncodingParameters audio_encoding;
        audio_encoding.active = true;
        audio_encoding.max_bitrate = 192000;
        auto added = pc.add_transceiver(
            audio, wb::RtpTransceiverInit{wb::RtpTransceiverDirection::SendOnly, {stream_id}, {audio_encoding}});
        if (!added) return std::unexpected(added.error().text());
    }
    return sender;
}

// A viewer's audio SSRC, read on the library's thread, carries the sharer's volume
// from then on; a session closed meanwhile takes none.
void store_audio_ssrc(const std::weak_ptr<P2pState>& weak, std::uint64_t session, std::uint32_t ssrc) {
    // The caller runs as work posted to the library's thread, which may outlive the engine; the
    // weak pointer then yields nothing. The first SSRC stored wins, since both a Connected state
    // and a received audio track post such a read. Storing the SSRC and reading the volume under
    // one lock means a concurrent p2p_set_user_volume either finds the SSRC and sets the gain
    // itself, or has already stored the volume that is read here.
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    auto it = state->peers.find(session);
    if (it == state->peers.end() || it->second.audio_ssrc) return;
    it->second.audio_ssrc = ssrc;
    wb::set_ssrc_playout_gain(ssrc, gain_of(*state, it->second.identity));
}

// close_peer returns true only to the caller that took the record out of the map. When the
// deadline and a Failed state both arrive for one session, the listener thus hears of the failure
// once. Call it without the state lock, which close_peer takes itself.
void fail_peer(P2pEngine& engine, std::uint64_t session) {
    if (close_peer(engine, session)) engine.listener->peer_failed(session);
}

// Candidates held for a session go in once its remote description `remote_sdp` is set:
// the early ones first, then the session's own.
asio::awaitable<void> flush_peer_candidates(P2pEngine& engine, std::uint64_t session, std::string_view remote_sdp) {
    std::vector<CandidateInit> list;
    std::optional<wb::PeerConnection> pc;
    {
        // The held candidates and a handle to the connection are taken in one locked step, and the
        // adding, which awaits, happens after the lock is released. A session closed since its
        // description was set ends the work here.
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->peers.find(session);
        if (it == engine.state->peers.end()) co_return;
        list = peer::release_candidates(engine.state->early_candidates, it->second.candidates, session, remote_sdp);
        pc = it->second.connection;
    }
    co_await peer::add_candidates(*pc, session, std::move(list));
}

// A session's remote description as its connection is given it: without the candidates
// it lists past the session's budget. Nothing when the session is gone.
std::optional<std::string> described_sdp(P2pEngine& engine, std::uint64_t session, std::string sdp) {
    // The budget is kept in the session's own record, so the record must be in `peers` before a
    // description is passed through here. Callers must set the returned text, not the one they
    // received, and hand the same text to flush_peer_candidates.
    std::lock_guard lock(engine.state->mutex);
    auto it = engine.state->peers.find(session);
    if (it == engine.state->peers.end()) return std::nullopt;
    return peer::described_candidates(it->second.candidates, session, std::move(sdp));
}

// Makes the local description, rewritten for stereo Opus, and sets it.
asio::awaitable<std::expected<std::string, std::string>> local_description(const wb::PeerConnection& pc, bool offer) {
    std::optional<wb::OfferOptions> options;
    if (offer) options = wb::OfferOptions{false, false, false};
    const std::function<std::string(std::string_view)> rewrite = &force_opus_stereo;
    co_return co_await peer::local_description(pc, options, rewrite);
}

// The sharer's side: a viewer asks to watch our direct share.
asio::awaitable<std::expected<void, std::string>> offer_share(P2pEngine& engine, const cmd::Watch& c,
                                                              const P2pShare& share) {
    // Each failure below simply returns its text. The calling Watch handler then closes whatever
    // was set up so far and tells the listener, so no step here needs its own cleanup.
    const auto session = c.session;
    auto opening = open_peer_connection(engine, session, c.ice_servers);
    auto pc = co_await std::move(opening);
    if (!pc) co_return std::unexpected(pc.error());
    const auto video_label = fmt::format("p2p-{}-screen", session);
    auto source = engine.factory.create_video_source(static_cast<std::int32_t>(share.width),
                                                     static_cast<std::int32_t>(share.height), true);
    {
        // The record goes in before the senders exist, so that close_peer can find the connection
        // if a later step fails or the session ends during an await. Until `video_sender` is
        // filled in, p2p_set_share passes this session over.
        std::lock_guard lock(engine.state->mutex);
        P2pPeer peer(*pc);
        peer.video_label = video_label;
        engine.state->peers.insert_or_assign(session, std::move(peer));
    }
    const auto ceiling = share_ceiling_bps(share.width, share.height, share.fps, share.detail);
    // The share, the source and the label are captured by value because the work runs on the
    // library's thread, not in this coroutine.
    auto adding = pc->in_library(
        [factory = engine.factory, session, share, source, video_label, ceiling](const wb::PeerConnection& on_library) {
            return add_share_senders(on_library, factory, session, share, source, video_label, ceiling);
        },
        "add_transceiver");
    auto added = co_await std::move(adding);
    // There are two results, one inside the other: the outer one says whether the work could be
    // run on the library's thread, the inner one is what add_share_senders returned.
    if (!added) co_return std::unexpected(added.error().text());
    if (!*added) co_return std::unexpected(added->error());
    {
        // The session may have been closed during the await, so it is looked up again instead of
        // keeping a reference from before. The sender stored here is the one p2p_set_share uses to
        // change the ceilings of a running session.
        std::lock_guard lock(engine.state->mutex);
        if (auto it = engine.state->peers.find(session); it != engine.state->peers.end())
            it->second.video_sender = **added;
    }
    // The offer is made only after the senders were added, because its media sections are taken
    // from the connection's transceivers.
    auto sdp = co_await local_description(*pc, true);
    if (!sdp) co_return std::unexpected(sdp.error());
    pc->post_in_library([session, ceiling](const wb::PeerConnection& on_library) {
        // The start value never exceeds the ceiling: a ceiling of 8000000 starts at 2500000, a
        // ceiling of 1000000 starts at 1000000. The other two settings are left unset.
        const wb::BitrateSettings start{std::nullopt, std::min<std::uint64_t>(ceiling, 2500000), std::nullopt};
        if (auto set = on_library.set_bitrate(start); !set)
            log()->debug("p2p {}: start bitrate: {}", session, set.error().text());
    });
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
        // A repeated request for a session that has a record is dropped. Going on would open a
        // second connection and put it in the place of the running one.
        if (engine.state->peers.contains(c.session)) co_return;
        share = engine.state->share;
    }
    // The refusal is the starting value and is replaced only when there is a share, so a viewer
    // who asks while we share nothing takes the same way out as one whose connection could not be
    // made.
    std::expected<void, std::string> done = std::unexpected(std::string("we share nothing directly"));
    if (share) done = co_await offer_share(engine, c, *share);
    if (done) co_return;
    // Setup can fail before a record exists, so the result of close_peer is ignored and the
    // listener is told of the refusal either way.
    log()->warn("p2p {}: no connection for the viewer: {}", c.session, done.error());
    (void)close_peer(engine, c.session);
    engine.listener->viewer_refused(c.session);
}

// The viewer's side: the sharer's offer for a watch of ours.
asio::awaitable<std::expected<void, std::string>> answer_offer(P2pEngine& engine, const cmd::RemoteOffer& c) {
    std::optional<std::uint64_t> older;
    {
        std::lock_guard lock(engine.state->mutex);
        // An offer is taken up only for a sharer with a registered watch; one from anybody else
        // ends here, before a connection is opened.
        auto it = engine.state->watches.find(c.peer);
        if (it == engine.state->watches.end())
            co_return std::unexpected(std::string("nobody here watches that stream"));
        {
            // The cell's lock is taken inside the state lock, as in handle_remote_track, while
            // P2pWatch::track_id takes it alone. Keep that order, or two threads can wait for each
            // other. Clearing the id keeps the former session's track from being reported until
            // the new one arrives.
            std::lock_guard cell(it->second.track_id->mutex);
            it->second.track_id->id.clear();
        }
        // A watch on session 4 that gets an offer for session 9 notes 4 as `older` and then names
        // 9. The new id must be in place before 4 is closed, because close_peer resets each watch
        // that still names the session it closes. An offer under the id already named leaves
        // `older` empty.
        if (it->second.session && *it->second.session != c.session) older = it->second.session;
        it->second.session = c.session;
    }
    if (older) (void)close_peer(engine, *older);
    auto opening = open_peer_connection(engine, c.session, c.ice_servers);
    auto pc = co_await std::move(opening);
    if (!pc) co_return std::unexpected(pc.error());
    {
        // The record must be there before the description is handled, since described_sdp and
        // flush_peer_candidates both look it up. Its identity is what marks the session as one
        // where we watch, and it leads to the sharer's watch and volume.
        std::lock_guard lock(engine.state->mutex);
        P2pPeer peer(*pc);
        peer.identity = c.peer;
        engine.state->peers.insert_or_assign(c.session, std::move(peer));
    }
    auto remote_sdp = described_sdp(engine, c.session, c.sdp);
    if (!remote_sdp) co_return std::unexpected(std::string("the session was closed"));
    if (auto set = co_await peer::remote_description(*pc, *remote_sdp, wb::SdpType::Offer); !set)
        co_return std::unexpected(set.error());
    // WebRTC takes remote candidates only once the remote description is set, so the held ones
    // follow it at once.
    co_await flush_peer_candidates(engine, c.session, *remote_sdp);
    auto sdp = co_await local_description(*pc, false);
    if (!sdp) co_return std::unexpected(sdp.error());
    log()->info("p2p {}: answering {}'s offer", c.session, c.peer);
    engine.listener->send_answer(c.session, std::move(*sdp));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> handle(P2pEngine& engine, cmd::RemoteOffer c) {
    {
        std::lock_guard lock(engine.state->mutex);
        // A second offer for a session that already has a record is dropped, and the running
        // connection is left alone.
        if (engine.state->peers.contains(c.session)) co_return;
    }
    auto done = co_await answer_offer(engine, c);
    if (done) co_return;
    // The library's refusal repeats the line of the peer's offer it could not read, and
    // a peer may send offers as fast as the relay carries them.
    ORU_LOG_LIMITED(log(), spdlog::level::warn, "p2p {}: cannot answer {}'s offer: {}", c.session,
                    base::peer_text(c.peer), base::peer_text(done.error()));
    (void)close_peer(engine, c.session);
    // The listener is called directly and not through fail_peer: an offer can be refused before a
    // record exists, and fail_peer would then say nothing.
    engine.listener->peer_failed(c.session);
}

asio::awaitable<void> handle(P2pEngine& engine, cmd::RemoteAnswer c) {
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        if (auto it = engine.state->peers.find(c.session); it != engine.state->peers.end()) pc = it->second.connection;
    }
    // An answer for a session that is unknown or already closed is dropped without telling the
    // listener.
    if (!pc) co_return;
    auto remote_sdp = described_sdp(engine, c.session, c.sdp);
    if (!remote_sdp) co_return;
    if (auto set = co_await peer::remote_description(*pc, *remote_sdp, wb::SdpType::Answer); !set) {
        // Refused with no offer of ours pending, the answer is a repeat: the connection
        // stays as it was, so a session that is up is not ended for it.
        if (pc->reported_signaling_state() != wb::SignalingState::HaveLocalOffer) {
            ORU_LOG_LIMITED(log(), spdlog::level::debug, "p2p {}: an answer with no offer pending was dropped",
                            c.session);
            co_return;
        }
        ORU_LOG_LIMITED(log(), spdlog::level::warn, "p2p {}: the viewer's answer: {}", c.session,
                        base::peer_text(set.error()));
        fail_peer(engine, c.session);
        co_return;
    }
    co_await flush_peer_candidates(engine, c.session, *remote_sdp);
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
        // A null record means that no offer or watch has made the session yet, and the candidate
        // is then a matter for the early ones. `record` is used after the check, so
        // admit_candidate must return true only when it was given one; false means there is
        // nothing to add now.
        auto* record = it == engine.state->peers.end() ? nullptr : &it->second;
        if (!peer::admit_candidate(engine.state->early_candidates, record ? &record->candidates : nullptr, c.session,
                                   *candidate))
            co_return;
        pc = record->connection;
    }
    co_await direct::add_remote_candidate(*pc, c.session, std::move(*candidate));
}

void handle(P2pEngine& engine, const cmd::EndSession& c) {
    {
        // Candidates can be held for a session that never got a record, and close_peer does not
        // touch them, so they are dropped here. The listener is not told, since this end was asked
        // for.
        std::lock_guard lock(engine.state->mutex);
        engine.state->early_candidates.erase(c.session);
    }
    (void)close_peer(engine, c.session);
}

void handle(P2pEngine& engine, const cmd::ConnectTimeout& c) {
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->peers.find(c.session);
        // A deadline that comes after the session connected or was closed does nothing. The check
        // has its own scope because fail_peer takes the lock again.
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
            // `connected` is never set back, so a session that drops out and recovers logs its
            // connection time once, and a late deadline leaves it alone even while it is
            // disconnected.
            if (!peer.connected) {
                peer.connected = true;
                log()->info("p2p {}: connected directly in {} ms", session,
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - peer.started).count());
            }
            // The receivers are looked at on the library's thread, never under this lock.
            if (peer.identity && !peer.audio_ssrc)
                peer.connection.post_in_library(
                    [weak = std::weak_ptr<P2pState>(engine.state), session](const wb::PeerConnection& on_library) {
                        // The first audio receiver that already has an SSRC is used. If none has
                        // one, nothing is stored here, and the read posted by handle_remote_track
                        // may still supply it.
                        for (const auto& receiver : on_library.receivers()) {
                            auto track = receiver.track();
                            if (!track || track->kind() != wb::MediaType::Audio) continue;
                            if (auto ssrc = peer::ssrc_of(receiver.parameters())) {
                                store_audio_ssrc(weak, session, *ssrc);
                                break;
                            }
                        }
                    });
            return;
        }
        case wb::PeerConnectionState::Disconnected:
            log()->info("p2p {}: disconnected (ICE may still recover)", session);
            return;
        case wb::PeerConnectionState::Failed: {
            {
                // A failure reported for a session that is already gone is dropped before the
                // warning is logged.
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
            // An unset session also differs from any id, so a track is taken only from the session
            // the watch names now. After session 9 has replaced session 4, a late video track of 4
            // is ignored.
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
            // The lock was released while the feed was made, so the session is looked up again. A
            // feed already there is swapped out, not overwritten, so that it is not destroyed
            // under the lock.
            if (auto it = engine.state->peers.find(session); it != engine.state->peers.end()) {
                it->second.video_label = feed->track_id();
                previous = std::exchange(it->second.video_feed, feed);
                feed.reset();
            }
        }
        return;  // `feed` (the session went meanwhile) and `previous` detach here
    }
    std::optional<wb::PeerConnection> pc;
    {
        std::lock_guard lock(engine.state->mutex);
        auto it = engine.state->peers.find(session);
        if (it == engine.state->peers.end() || !it->second.identity) return;
        // store_audio_ssrc keeps the first SSRC it is given, so the old one has to go before a new
        // track's SSRC can take its place and get the sharer's volume.
        it->second.audio_ssrc.reset();
        pc = it->second.connection;
    }
    pc->post_in_library([weak = std::weak_ptr<P2pState>(engine.state), session,
                         receiver = std::move(event.receiver)](const wb::PeerConnection&) {
        if (auto ssrc = peer::ssrc_of(receiver.parameters())) store_audio_ssrc(weak, session, *ssrc);
    });
}

}  // namespace

asio::awaitable<void> detail::p2p_session_task(P2pEngine& engine, P2pCommand command) {
    // The two handlers with exact types are preferred to the generic one, which sends the other
    // commands to the `handle` overload for their type. Some of those are coroutines and some
    // plain functions, so both kinds of result reach apply_with.
    return peer::apply_with(
        std::move(command),
        peer::overloaded{
            [&engine](cmd::ConnectionState c) { handle_peer_state(engine, c.session, c.state); },
            [&engine](cmd::RemoteTrack c) { handle_remote_track(engine, c.session, std::move(c.event)); },
            [&engine](auto c) { return handle(engine, std::move(c)); },
        });
}

// Call this without the state lock, which is not recursive. The result says whether a record was
// taken out; false means the session had none, though the fan-out and the watches are cleared in
// that case too.
bool detail::close_peer(P2pEngine& engine, std::uint64_t session) {
    std::optional<P2pPeer> taken;
    {
        std::lock_guard lock(engine.state->mutex);
        auto node = engine.state->peers.extract(session);
        if (engine.state->share && engine.state->share->viewer_sources)
            engine.state->share->viewer_sources->remove(session);
        // This runs before the check for a record because answer_offer names the session in its
        // watch before the connection is opened. If opening fails, the watch would otherwise keep
        // the id of a session that does not exist.
        for (auto& [sharer, watch] : engine.state->watches)
            if (watch.session == session) watch.session.reset();
        if (node.empty()) return false;
        taken.emplace(std::move(node.mapped()));
    }
    auto& record = *taken;
    // From here on the record belongs to this call alone, so detaching the feed and closing the
    // connection need no lock.
    record.video_feed.reset();
    if (record.audio_ssrc) wb::clear_ssrc_playout_gain(*record.audio_ssrc);
    peer::close_connection(std::move(record.connection));
    const auto side =
        record.identity ? fmt::format("Viewer {{ sharer: \"{}\" }}", *record.identity) : std::string("Sharer");
    log()->info("p2p {}: closed ({}, {:.0f} s)", session, side,
                std::chrono::duration<double>(Clock::now() - record.started).count());
    return true;
}

}  // namespace oru::media_engine::p2p
