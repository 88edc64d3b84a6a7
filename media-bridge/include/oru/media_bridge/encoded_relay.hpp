#pragma once

// Passing a received video track on without decoding it, as a media server does with
// frames it cannot read (end-to-end encrypted ones): each encoded frame the receiver
// gets goes, byte for byte, to the video sources added, whose senders must be pinned to
// the pre-encoded encoder. The receiver's own decoder decodes them only while someone
// needs them decoded (`set_decoding`): a server that only passes frames on decodes
// nothing. A sender fed here starts, and goes on after any gap, only at a key frame: the publisher is asked
// for one when a source is added and whenever such a sender waits for one.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"

namespace oru::media_bridge {

class EncodedFrameRelay {
public:
    virtual ~EncodedFrameRelay() = default;
    virtual void add_source(std::shared_ptr<webrtc_binding::bridge::VideoTrackSource> source) = 0;
    virtual void remove_source(const webrtc_binding::bridge::VideoTrackSource* source) = 0;
    // Whether the frames go on to the receiver's decoder too (at first they do). Turned
    // on, the publisher is asked for a key frame, which the decoder starts at.
    virtual void set_decoding(bool on) = 0;
    // The size of the last key frame that arrived; zeros before the first.
    [[nodiscard]] virtual std::pair<int, int> size() const = 0;
    // Reads the packet trailer of each frame that goes on to the decoder: its values are
    // kept in `into` by the frame's RTP timestamp, where the decoded picture finds them,
    // and the decoder gets the frame without it. Frames passed on keep their trailer.
    virtual void read_trailers(std::shared_ptr<webrtc_binding::PacketTrailerHandler> into) = 0;
};

// Installs the relay on a video receiver. Frames are named by their payload type's codec
// ("VP8", "H264", "AV1", ... as the offer's rtpmap lines name them); frames of other
// payload types are not relayed. Replaces any frame transform the receiver had.
[[nodiscard]] std::expected<std::shared_ptr<EncodedFrameRelay>, std::string> relay_encoded_frames(
    const webrtc_binding::RtpReceiver& receiver, const std::map<std::uint8_t, std::string>& codec_by_payload_type);

}  // namespace oru::media_bridge
