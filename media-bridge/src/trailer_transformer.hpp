#pragma once

// The packet trailer's transform on the encoded frames of one sender or receiver.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/rtp_parameters.h"
#include "api/video/video_codec_type.h"
#include "frame_callbacks.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"

namespace oru::media_bridge {

// What the encoder knew of the frame it is handing on on this thread. The library's
// send frames carry neither their capture time nor their codec, but its send transforms
// run inside the encoder's output callback, so the callback leaves both here meanwhile.
struct EncodedContext {
    bool set = false;
    std::int64_t capture_time_ms = 0;
    webrtc::VideoCodecType codec = webrtc::kVideoCodecGeneric;
};
const EncodedContext& current_encoded();

// Sets this thread's context for the scope's life, then puts back the one before.
class EncodedContextScope {
public:
    explicit EncodedContextScope(const EncodedContext& context);
    ~EncodedContextScope();
    EncodedContextScope(const EncodedContextScope&) = delete;
    EncodedContextScope& operator=(const EncodedContextScope&) = delete;

private:
    EncodedContext saved_;
};

// Send: appends the trailer of the values registered for the frame's capture time.
// Receive: takes the trailer off and keeps its values by RTP timestamp. Both report
// their stages to the handler's timing observers.
class PacketTrailerTransformer : public CallbackTransform {
public:
    // The codecs a receiver has negotiated. Received frames name no codec, only a payload
    // type, so whether one is AV1 is asked of these when a payload type is first seen:
    // a codec that a later negotiation added is learnt from its first frame.
    using ReceiveCodecs = std::function<std::vector<webrtc::RtpCodecParameters>()>;

    PacketTrailerTransformer(bool send, std::weak_ptr<webrtc_binding::PacketTrailerHandler> handler,
                             ReceiveCodecs receive_codecs = {});

    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;

private:
    void transform_send(std::unique_ptr<webrtc::TransformableFrameInterface> frame,
                        const std::shared_ptr<webrtc_binding::PacketTrailerHandler>& handler, bool enabled);
    void transform_receive(std::unique_ptr<webrtc::TransformableFrameInterface> frame,
                           const std::shared_ptr<webrtc_binding::PacketTrailerHandler>& handler);
    bool is_av1(std::uint8_t payload_type);

    const bool send_;
    std::weak_ptr<webrtc_binding::PacketTrailerHandler> handler_;
    ReceiveCodecs receive_codecs_;
    std::mutex codecs_mutex_;
    std::unordered_map<std::uint8_t, bool> av1_payload_types_;  // every payload type asked about
};

}  // namespace oru::media_bridge
