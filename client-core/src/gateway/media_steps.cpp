// The media side of four dispatched events: the user's own voice state against the
// local direct share and the direct call, peer-to-peer share signals for the
// peer-connection driver, direct-call signals for the joined call (or held until one
// is joined), and rejoining a voice room whose media path changed. The media work is
// the voice and direct-call code's; this decides what is called, with what, and when.
// No lock is held while the driver or the voice code is called.

#include <chrono>

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/wire/common.hpp"

namespace oru::client_core::gateway {

namespace m = oru::model;
using K = m::EventKind;
using Clock = std::chrono::steady_clock;

namespace {

template <K Kind>
const m::EventPayload<Kind>& payload(const m::Event& e) {
    return std::get<static_cast<std::size_t>(Kind)>(e);
}

void voice_state_steps(Client& client, const m::VoiceState& state) {
    auto self = client.shared_from_this();
    client.voice_backend().on_voice_state_update(self, state);

    // The user's own desktop state may end a direct share it no longer carries.
    const auto me = client.my_user_id();
    if (me && state.user_id == *me) {
        const auto share = client.media().local_share;  // a copy: the stop below ends it
        if (share && state.device == m::VoiceDevice::desktop && state.guild_id == share->guild_id) {
            if (!state.channel_id || *state.channel_id != share->channel_id) {
                client.stop_local_share(m::P2pEndReason::left);
            } else if (!state.stream || state.stream->mode != m::StreamMode::p2p) {
                client.stop_local_share(m::P2pEndReason::replaced);
            }
        }
    }

    const auto& call = client.media().direct_call;
    if (call && call->guild_id == state.guild_id) {
        client.voice_backend().sync_direct_voice_members(self);
        sync_direct_media_state(self);
    }
}

void p2p_signal_steps(Client& client, const m::P2pSignal& signal) {
    const auto me = client.my_user_id();
    if (!me) return;
    auto& media = client.media();
    const auto driver = media.p2p_driver;
    const auto ice_servers = media.p2p_ice_servers;
    switch (signal.kind) {
        case m::P2pSignalKind::watch: {
            if (signal.sharer_id != *me) return;
            const ShareSession session{
                signal.session_id, signal.guild_id, signal.channel_id, *me, signal.viewer_id, false};
            media.share_sessions.insert_or_assign(session.session_id, session);
            if (driver) {
                driver->watch(session, ice_servers);
            } else {
                base::logger("client_core::p2p")->warn("p2p: a watch request without a peer connection driver");
                client.refuse_p2p_watch(signal.session_id);
            }
            return;
        }
        case m::P2pSignalKind::offer: {
            const auto known = media.share_sessions.find(signal.session_id);
            const ShareSession session = known != media.share_sessions.end()
                                             ? known->second
                                             : ShareSession{signal.session_id, signal.guild_id,  signal.channel_id,
                                                            signal.sharer_id,  signal.viewer_id, true};
            if (session.as_viewer && driver && signal.data) driver->offer(session, *signal.data, ice_servers);
            return;
        }
        case m::P2pSignalKind::answer:
            if (driver && signal.data) driver->answer(signal.session_id, *signal.data);
            return;
        case m::P2pSignalKind::candidate:
            if (driver && signal.data) driver->candidate(signal.session_id, *signal.data);
            return;
        case m::P2pSignalKind::end:
        case m::P2pSignalKind::failed: {
            std::optional<ShareSession> removed;
            if (auto node = media.share_sessions.extract(signal.session_id); !node.empty()) removed = node.mapped();
            if (removed && removed->as_viewer)
                client.voice_backend().drop_watched_stream(client.shared_from_this(), removed->sharer_id, false);
            if (driver)
                driver->end(signal.session_id, signal.reason.value_or(m::P2pEndReason::other),
                            signal.kind == m::P2pSignalKind::failed);
            return;
        }
        case m::P2pSignalKind::unknown: return;
    }
}

void direct_signal_steps(Client& client, const m::DirectSignal& signal) {
    handle_direct_signal(client.shared_from_this(), signal);
}

void voice_room_reset_steps(Client& client, const m::VoiceRoomReset& reset) {
    handle_voice_room_reset(client.shared_from_this(), reset);
}

}  // namespace

void run_media_dispatch_steps(Client& client, const m::Event& event) {
    switch (m::event_kind(event)) {
        case K::voiceStateUpdate: voice_state_steps(client, payload<K::voiceStateUpdate>(event)); break;
        case K::p2pSignal: p2p_signal_steps(client, payload<K::p2pSignal>(event)); break;
        case K::directSignal: direct_signal_steps(client, payload<K::directSignal>(event)); break;
        case K::voiceRoomReset: voice_room_reset_steps(client, payload<K::voiceRoomReset>(event)); break;
        default: break;
    }
}

}  // namespace oru::client_core::gateway
