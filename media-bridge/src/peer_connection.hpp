#pragma once

#include <memory>

#include "api/peer_connection_interface.h"
#include "objects.hpp"

namespace oru::media_bridge {

// The engine's observer of one peer connection: forwards each event to the binding's
// handler block. Lives as long as the bridge peer connection that owns it, which
// releases the engine connection first.
class NativePeerConnectionObserver final : public webrtc::PeerConnectionObserver {
public:
    NativePeerConnectionObserver(std::shared_ptr<RtcRuntime> runtime,
                                 std::shared_ptr<bridge::PeerConnectionObserver> target)
        : runtime_(std::move(runtime)), target_(std::move(target)) {}

    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override;
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
    void OnRenegotiationNeeded() override {}
    void OnNegotiationNeededEvent(uint32_t id) override;
    void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
    void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
    void OnIceCandidateError(const std::string& address, int port, const std::string& url, int error_code,
                             const std::string& error_text) override;
    void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override;
    void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;

private:
    std::shared_ptr<RtcRuntime> runtime_;
    std::shared_ptr<bridge::PeerConnectionObserver> target_;
};

// `runtime` keeps the engine's threads alive while the connection lives, and `factory`
// the bridge factory that made it (its audio device and mixer).
std::shared_ptr<bridge::PeerConnection> new_bridge_peer_connection(
    std::unique_ptr<NativePeerConnectionObserver> observer, rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
    std::shared_ptr<void> factory, std::shared_ptr<RtcRuntime> runtime);

webrtc::PeerConnectionInterface::RTCConfiguration engine_configuration(const bridge::Configuration& configuration);

}  // namespace oru::media_bridge
