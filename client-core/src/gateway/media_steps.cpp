// The media side of four dispatched events and of a ready: the user's own voice state
// against the local direct share, the direct call and (after a ready) the switches the
// service holds, peer-to-peer share signals for the peer-connection driver, direct-call
// signals for the joined call (or held until one is joined), and rejoining a voice room
// whose media path changed. The media work is the voice and direct-call code's; this
// decides what is called, with what, and when. No lock is held while the driver or the
// voice code is called.

#include <chrono>

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/wire/common.hpp"
#include "event_payload.hpp"

namespace oru::client_core::gateway {

namespace m = oru::model;
using K = m::EventKind;
using Clock = std::chrono::steady_clock;

namespace {

void voice_state_steps(Client& client, const m::VoiceState& state) {
    auto self = client.shared_from_this();
    client.voice_backend().on_voice_state_update(self, state);
    end_direct_share_not_carried(client, state);
    if (const auto call = direct_call_channel(client); call && call->first == state.guild_id) {
        client.voice_backend().sync_direct_voice_members(self);
        sync_direct_media_state(self);
    }
}

void p2p_signal_steps(Client& client, const m::P2pSignal& signal) {
    handle_p2p_signal(client.shared_from_this(), signal);
}

void direct_signal_steps(Client& client, const m::DirectSignal& signal) {
    handle_direct_signal(client.shared_from_this(), signal);
}

void voice_room_reset_steps(Client& client, const m::VoiceRoomReset& reset) {
    handle_voice_room_reset(client.shared_from_this(), reset);
}

}  // namespace

void run_ready_media_steps(Client& client, std::uint64_t generation) {
    if (!client.is_current_session(generation)) return;
    client.voice_backend().on_ready_applied(client.shared_from_this());
}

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
