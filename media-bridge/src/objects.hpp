#pragma once

// The bridge objects behind the binding's handles, over the WebRTC library's objects.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/rtc_error.h"
#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "oru/webrtc_binding/bridge.hpp"

namespace oru::media_bridge {

namespace bridge = webrtc_binding::bridge;

// A message of the engine's, as the program's texts hold it: up to its first NUL (the
// engine's messages are C strings), with U+FFFD for each invalid UTF-8 sequence. The
// engine's messages may quote what a peer sent, in whatever bytes.
std::string engine_message(std::string_view text);
// The engine's error as the bridge reports it, its message made an engine message.
webrtc_binding::BridgeRtcError bridge_error(const webrtc::RTCError& error);
// The failure text of a synchronous call that the engine refused.
bridge::Failure failure_text(const webrtc::RTCError& error);

class BridgeSessionDescription final : public bridge::SessionDescription {
public:
    explicit BridgeSessionDescription(std::unique_ptr<webrtc::SessionDescriptionInterface> description)
        : description_(std::move(description)) {}
    std::uint32_t type() const override;
    std::string to_string() const override;
    std::unique_ptr<bridge::SessionDescription> clone() const override;
    std::unique_ptr<webrtc::SessionDescriptionInterface> take() && { return std::move(description_); }

private:
    std::unique_ptr<webrtc::SessionDescriptionInterface> description_;
};

class BridgeIceCandidate final : public bridge::IceCandidate {
public:
    explicit BridgeIceCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate)
        : candidate_(std::move(candidate)) {}
    std::string sdp_mid() const override { return candidate_->sdp_mid(); }
    std::int32_t sdp_mline_index() const override { return candidate_->sdp_mline_index(); }
    std::string to_string() const override;
    // A new engine candidate with the same content (the engine takes ownership of what it is given).
    std::unique_ptr<webrtc::IceCandidateInterface> copy() const;

private:
    std::unique_ptr<webrtc::IceCandidateInterface> candidate_;
};

class RtcRuntime;

// Each handle holds the runtime its engine object lives on (see RtcRuntime).
std::shared_ptr<bridge::DataChannel> wrap_data_channel(const std::shared_ptr<RtcRuntime>& runtime,
                                                       rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> engine_track(const bridge::MediaStreamTrack& track);
std::shared_ptr<bridge::MediaStream> wrap_stream(const std::shared_ptr<RtcRuntime>& runtime,
                                                 rtc::scoped_refptr<webrtc::MediaStreamInterface> stream);
std::shared_ptr<bridge::RtpSender> wrap_sender(const std::shared_ptr<RtcRuntime>& runtime,
                                               rtc::scoped_refptr<webrtc::RtpSenderInterface> sender);
rtc::scoped_refptr<webrtc::RtpSenderInterface> engine_sender(const bridge::RtpSender& sender);
std::shared_ptr<bridge::RtpReceiver> wrap_receiver(const std::shared_ptr<RtcRuntime>& runtime,
                                                   rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);
rtc::scoped_refptr<webrtc::RtpReceiverInterface> engine_receiver(const bridge::RtpReceiver& receiver);
std::shared_ptr<bridge::RtpTransceiver> wrap_transceiver(
    const std::shared_ptr<RtcRuntime>& runtime, rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver);

webrtc::RtpTransceiverInit engine_transceiver_init(const webrtc_binding::RtpTransceiverInit& init);
// The binding's records into the library's: texts up to their first NUL (parameter keys
// and values whole), a repeated parameter key keeping its first value.
webrtc::RtpParameters engine_parameters(const webrtc_binding::RtpParameters& parameters);
webrtc_binding::RtpParameters binding_parameters(const webrtc::RtpParameters& parameters);
std::vector<webrtc::RtpCodecCapability> engine_codec_capabilities(
    const std::vector<webrtc_binding::RtpCodecCapability>& codecs);
webrtc_binding::RtpCapabilities binding_capabilities(const webrtc::RtpCapabilities& capabilities);

}  // namespace oru::media_bridge
