#include "connection_end.hpp"

#include "pc/peer_connection.h"
#include "pc/peer_connection_proxy.h"

namespace oru::media_bridge {

namespace {

// The engine connection's weak-pointer factory is private to it: reached through an
// explicit instantiation, which the language lets name a private member.
struct ConnectionWeakFactory {
    using type = rtc::WeakPtrFactory<webrtc::PeerConnection> webrtc::PeerConnection::*;
    friend type member_of(ConnectionWeakFactory);
};

template <typename Tag, typename Tag::type Member>
struct Reach {
    friend typename Tag::type member_of(Tag) { return Member; }
};

template struct Reach<ConnectionWeakFactory, &webrtc::PeerConnection::weak_factory_>;

}  // namespace

void ready_connection_end(webrtc::PeerConnectionInterface& pc, rtc::Thread& network) {
    // The factory hands out its connections behind their thread proxy, over the
    // engine's own connection.
    auto* engine = static_cast<webrtc::PeerConnection*>(static_cast<webrtc::PeerConnectionProxy&>(pc).internal());
    network.BlockingCall([engine] { (engine->*member_of(ConnectionWeakFactory{})).InvalidateWeakPtrs(); });
}

}  // namespace oru::media_bridge
