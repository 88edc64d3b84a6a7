// The peer-to-peer share engine seen from outside its command task: the engine made
// and taken apart, the signal posts, the direct share's settings with their encoder
// ceilings, watches and their views, volumes, and what tests read.

#include <algorithm>

#include "engine_state.hpp"
#include "oru/base/task.hpp"
#include "oru/media_engine/voice/voice_room.hpp"

namespace oru::media_engine::p2p {

P2pEngine::~P2pEngine() {
    std::unordered_map<std::uint64_t, P2pPeer> peers;
    {
        std::lock_guard lock(state->mutex);
        // The records are taken out in one step and torn down after the lock is released. Work
        // still waiting on the library's thread then finds no session to store an SSRC in.
        peers = std::exchange(state->peers, {});
        // The fan-out is shared with the screen share it came from and can outlive the engine, so
        // the source of each session is taken out of it.
        if (state->share && state->share->viewer_sources)
            for (const auto& [session, peer] : peers) state->share->viewer_sources->remove(session);
    }
    for (auto& [session, record] : peers) {
        record.video_feed.reset();
        if (record.audio_ssrc) wb::clear_ssrc_playout_gain(*record.audio_ssrc);
        peer::close_connection(std::move(record.connection));
    }
    commands.close();
}

std::shared_ptr<P2pEngine> new_p2p_engine(asio::any_io_executor executor, wb::PeerConnectionFactory factory,
                                          std::shared_ptr<P2pListener> listener, P2pTimings timings) {
    return peer::start_engine<P2pEngine, P2pCommand>(executor, std::move(factory), std::move(listener), timings,
                                                     &p2p_session_task, "media_engine::p2p",
                                                     "the peer-to-peer command task");
}

// The post functions only queue a command and report nothing back. The outcome comes through the
// listener: a watch, for example, ends in send_offer or viewer_refused.
void p2p_post_watch(P2pEngine& engine, std::uint64_t session, std::vector<model::IceServer> ice_servers) {
    engine.send(cmd::Watch{std::move(ice_servers), session});
}
void p2p_post_offer(P2pEngine& engine, std::uint64_t session, std::string sharer, std::string sdp,
                    std::vector<model::IceServer> ice_servers) {
    engine.send(cmd::RemoteOffer{std::move(sharer), std::move(sdp), std::move(ice_servers), session});
}
void p2p_post_answer(P2pEngine& engine, std::uint64_t session, std::string sdp) {
    engine.send(cmd::RemoteAnswer{std::move(sdp), session});
}
void p2p_post_candidate(P2pEngine& engine, std::uint64_t session, std::string candidate_json) {
    engine.send(cmd::RemoteCandidate{std::move(candidate_json), session});
}
void p2p_post_end(P2pEngine& engine, std::uint64_t session) { engine.send(cmd::EndSession{session}); }

void p2p_set_share(P2pEngine& engine, std::optional<P2pShare> share) {
    std::vector<std::uint64_t> ended;
    struct Viewer {
        std::uint64_t session;
        wb::PeerConnection connection;
        wb::RtpSender sender;
    };
    std::vector<Viewer> viewers;
    {
        std::lock_guard lock(engine.state->mutex);
        // The new share is copied in, not moved, because its settings are read again below. The
        // old one is kept for its fan-out, which can no longer be reached through the state after
        // this.
        auto old = std::exchange(engine.state->share, share);
        for (const auto& [session, peer] : engine.state->peers) {
            if (peer.identity) continue;  // a session where we watch
            if (!share)
                ended.push_back(session);
            else if (peer.video_sender)
                viewers.push_back({session, peer.connection, *peer.video_sender});
        }
        // The ended share's fan-out feeds none of its viewers' sources any more (their
        // sessions close later, when the share is already gone).
        if (!share && old && old->viewer_sources)
            for (auto session : ended) old->viewer_sources->remove(session);
    }
    // Sessions are ended through the command task, in turn with its other commands, and the
    // EndSession handler also drops the candidates held for them.
    for (auto session : ended) engine.send(cmd::EndSession{session});
    if (!share) return;
    // This is the same calculation offer_share makes, so viewers already connected and viewers who
    // join later get the same ceiling for the same settings.
    const auto ceiling = share_ceiling_bps(share->width, share->height, share->fps, share->detail);
    // A sender's parameters are read and written on the library's thread: from the
    // caller's, each call would wait for that thread, which a busy peer can hold.
    for (auto& viewer : viewers) {
        viewer.connection.post_in_library([session = viewer.session, sender = std::move(viewer.sender), ceiling,
                                           width = share->width, height = share->height,
                                           fps = share->fps](const wb::PeerConnection&) {
            // The parameters are read, changed and written back in one piece of work, since WebRTC
            // expects to be given the set it last handed out. Fields not changed here keep their
            // values.
            auto parameters = sender.parameters();
            for (auto& encoding : parameters.encodings) {
                encoding.max_bitrate = ceiling;
                encoding.max_framerate = static_cast<double>(fps);
            }
            parameters.degradation_preference = 2;
            if (auto set = sender.set_parameters(parameters); !set) {
                log()->warn("p2p {}: new encoder ceilings: {}", session, set.error().text());
                return;
            }
            log()->info("p2p {}: our share now {}x{} @ {}, up to {:.1f} Mbit/s", session, width, height, fps,
                        static_cast<double>(ceiling) / 1000000.0);
        });
    }
}

void p2p_set_user_volume(P2pEngine& engine, const std::string& identity, float gain) {
    // NaN is caught first because std::clamp would let it through; it becomes silence. Otherwise
    // 3.5 becomes 2.0 and -1.0 becomes 0.0.
    const float g = std::isnan(gain) ? 0.0F : std::clamp(gain, 0.0F, 2.0F);
    std::lock_guard lock(engine.state->mutex);
    // The volume is kept even when no session with this sharer is up. store_audio_ssrc reads it
    // when the sound arrives, and the loop below covers sessions whose SSRC is already known.
    engine.state->volumes.insert_or_assign(identity, g);
    for (const auto& [session, peer] : engine.state->peers)
        if (peer.identity == identity && peer.audio_ssrc) wb::set_ssrc_playout_gain(*peer.audio_ssrc, g);
}

std::shared_ptr<P2pWatch> p2p_register_watch(P2pEngine& engine, const std::string& sharer) {
    auto view = std::make_shared<video::VideoView>();
    auto cell = std::make_shared<P2pTrackCell>();
    std::optional<std::uint64_t> replaced;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(engine.state->mutex);
        // The first ticket is 1, so a registered watch never carries the 0 of a fresh entry. A
        // later watch of the same sharer gets a higher number, which is how a P2pWatch can tell
        // whether the entry is still its own.
        ticket = ++engine.state->next_ticket;
        // For a sharer not watched before, this makes an empty entry, so `replaced` stays empty
        // and no session is ended.
        auto& entry = engine.state->watches[sharer];
        replaced = entry.session;
        entry = P2pWatchEntry{std::nullopt, view, cell, ticket};
    }
    // The new entry names no session yet, so closing the replaced one cannot reset anything in it:
    // close_peer goes by the session id.
    if (replaced) engine.send(cmd::EndSession{*replaced});
    return std::make_shared<P2pWatch>(sharer, engine.weak_from_this(), std::move(view), std::move(cell), ticket);
}

P2pWatch::P2pWatch(std::string sharer, std::weak_ptr<P2pEngine> engine, std::shared_ptr<video::VideoView> view,
                   std::shared_ptr<P2pTrackCell> track_id, std::uint64_t ticket)
    : sharer_(std::move(sharer)),
      engine_(std::move(engine)),
      view_(std::move(view)),
      track_id_(std::move(track_id)),
      ticket_(ticket) {}

P2pWatch::~P2pWatch() {
    // A watch does not keep the engine alive. Once the engine is gone there is no entry left to
    // remove.
    auto engine = engine_.lock();
    if (!engine) return;
    std::optional<std::uint64_t> session;
    {
        std::lock_guard lock(engine->state->mutex);
        auto it = engine->state->watches.find(sharer_);
        // Only the latest watch of a sharer may remove the entry. If the same sharer is registered
        // twice, with tickets 1 and 2, destroying the first object finds 2 and leaves the second
        // watch and its session running.
        if (it == engine->state->watches.end() || it->second.ticket != ticket_) return;
        session = it->second.session;
        engine->state->watches.erase(it);
    }
    // The entry is already erased, so an offer from this sharer that is handled from now on is
    // refused unless somebody registers a new watch.
    if (session) engine->send(cmd::EndSession{*session});
}

std::string P2pWatch::track_id() const {
    // The cell is shared with the engine's entry, so this needs neither the engine nor its state
    // lock. The id is empty until a video track arrives and again after a new offer is taken up.
    std::lock_guard lock(track_id_->mutex);
    return track_id_->id;
}

asio::awaitable<void> p2p_flush(P2pEngine& engine) { co_await peer::flush(engine); }

std::optional<P2pShare> p2p_share_snapshot(const video::ScreenShare& share) {
    std::lock_guard lock(share.mutex);
    // A share with a publication, or one without a fan-out to feed viewers from, is not offered
    // directly and gives no snapshot.
    if (share.publication || !share.fanout) return std::nullopt;
    P2pShare out;
    // Every viewer's session carries the share's sound track whether or not its capture
    // runs yet: sound switched on later reaches the viewers already connected.
    if (share.stream_audio) out.sound = share.stream_audio->source;
    out.viewer_sources = share.fanout;
    out.width = share.sent_size.first;
    out.height = share.sent_size.second;
    {
        // The options have a lock of their own, taken inside the share's lock; code that needs
        // both must keep this order.
        std::lock_guard options(share.options->mutex);
        out.fps = share.options->options.fps;
    }
    out.detail = share.request.content == video::ShareContent::Detail;
    return out;
}

std::vector<P2pSessionView> p2p_sessions(P2pEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    std::vector<P2pSessionView> out;
    for (const auto& [session, peer] : engine.state->peers)
        out.push_back({session, peer.identity, peer.connected, peer.video_sender.has_value(), peer.audio_ssrc});
    // The map has no fixed order, so the list is sorted by session id to give callers a stable
    // one.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.session < b.session; });
    return out;
}

std::vector<std::string> p2p_watched(P2pEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    std::vector<std::string> out;
    for (const auto& [sharer, watch] : engine.state->watches) out.push_back(sharer);
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t p2p_early_candidates(P2pEngine& engine, std::uint64_t session) {
    std::lock_guard lock(engine.state->mutex);
    return engine.state->early_candidates.count(session);
}

std::optional<float> p2p_user_volume(P2pEngine& engine, const std::string& identity) {
    std::lock_guard lock(engine.state->mutex);
    // No value means the volume was never set, which is not the same as a stored 1.0, although
    // gain_of plays both alike.
    auto it = engine.state->volumes.find(identity);
    if (it == engine.state->volumes.end()) return std::nullopt;
    return it->second;
}

std::vector<wb::PeerConnection> p2p_connections(P2pEngine& engine) {
    // The handles are copied out so that the caller can use the connections without holding the
    // state lock.
    std::lock_guard lock(engine.state->mutex);
    std::vector<wb::PeerConnection> out;
    for (const auto& [session, peer] : engine.state->peers) out.push_back(peer.connection);
    return out;
}

std::vector<wb::PeerConnection> P2pEngine::stream_connections() { return p2p_connections(*this); }

// Sessions of both sides are listed: an identity is present where we watch and absent where we
// share. The lock is taken here, so the caller must not hold it.
std::vector<voice::ShareViewerConnection> P2pEngine::viewer_connections() {
    std::lock_guard lock(state->mutex);
    std::vector<voice::ShareViewerConnection> out;
    out.reserve(state->peers.size());
    for (const auto& [session, peer] : state->peers)
        out.push_back({session, peer.connection, peer.identity, peer.video_label});
    return out;
}

bool P2pEngine::has_share() { return p2p_has_share(*this); }

bool p2p_has_share(P2pEngine& engine) {
    std::lock_guard lock(engine.state->mutex);
    return engine.state->share.has_value();
}

bool set_p2p_room_output(const client_core::VoiceRoomHandle& room, std::shared_ptr<P2pEngine> engine) {
    return voice::set_stream_audio_output(room, std::move(engine));
}

void set_p2p_stream_audio_output(direct::DirectVoiceEngine& direct_engine, std::shared_ptr<P2pEngine> engine) {
    direct::set_direct_stream_engine(direct_engine, std::move(engine));
}

}  // namespace oru::media_engine::p2p
