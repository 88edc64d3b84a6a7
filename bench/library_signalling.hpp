#pragma once
// The offer-answer steps of the benches that drive the WebRTC library directly: a
// description made or applied, waited for on the caller's thread.

#include <future>

#include "api/peer_connection_interface.h"

namespace oru::bench {

struct CreateObserver : webrtc::CreateSessionDescriptionObserver {
    std::promise<webrtc::SessionDescriptionInterface*> done;
    void OnSuccess(webrtc::SessionDescriptionInterface* d) override { done.set_value(d); }
    void OnFailure(webrtc::RTCError) override { done.set_value(nullptr); }
};

struct SetObserver : webrtc::SetSessionDescriptionObserver {
    std::promise<void> done;
    void OnSuccess() override { done.set_value(); }
    void OnFailure(webrtc::RTCError) override { done.set_value(); }
};

// An offer (or the answer) of `pc`; null when the library refused to make it.
inline webrtc::SessionDescriptionInterface* create(webrtc::PeerConnectionInterface* pc, bool offer) {
    auto o = rtc::make_ref_counted<CreateObserver>();
    auto f = o->done.get_future();
    if (offer)
        pc->CreateOffer(o.get(), {});
    else
        pc->CreateAnswer(o.get(), {});
    return f.get();
}

// `d` set as `pc`'s local (or remote) description, once the library is done with it.
inline void apply(webrtc::PeerConnectionInterface* pc, webrtc::SessionDescriptionInterface* d, bool local) {
    auto o = rtc::make_ref_counted<SetObserver>();
    auto f = o->done.get_future();
    if (local)
        pc->SetLocalDescription(o.get(), d);
    else
        pc->SetRemoteDescription(o.get(), d);
    f.get();
}

}  // namespace oru::bench
