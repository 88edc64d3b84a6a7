#pragma once

// Passing a received audio track on without decoding it for each listener, as a media
// server does: the publisher's encoded frames, byte for byte (an end-to-end encrypted
// payload stays as its publisher sealed it), go out on every sender fed from the relay.
// The library cannot send a received audio frame on another connection as it is, so
// each fed sender keeps its own source and encoder: for each frame that arrives the
// relay gives the source silence for the time since the previous frame, and the
// sender's encoder (see `use_relayable_audio_encoders`) writes the frame itself instead
// of encoding that silence. The sent frames thus keep the publisher's spacing in time,
// whatever packet length the subscriber asked for. The frames still go on to the
// receiver's own decoder.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/native_audio_source.hpp"

namespace oru::media_bridge {

// One sender fed from a relay; the sender sends nothing more once this is gone.
class RelayedAudioSender {
public:
    virtual ~RelayedAudioSender() = default;
};

class EncodedAudioRelay {
public:
    virtual ~EncodedAudioRelay() = default;
    // Sends the publisher's frames on `sender` from now on; `clock` is the sender's own
    // source (48 kHz mono, direct), which nothing else may feed. Replaces any frame
    // transform the sender had.
    [[nodiscard]] virtual std::expected<std::unique_ptr<RelayedAudioSender>, std::string> feed(
        const webrtc_binding::RtpSender& sender, std::shared_ptr<webrtc_binding::NativeAudioSource> clock) = 0;
};

// Installs the relay on an audio receiver. Only frames whose payload type the offer
// names "opus" are relayed (a fed sender sends Opus). Replaces any frame transform the
// receiver had.
[[nodiscard]] std::expected<std::shared_ptr<EncodedAudioRelay>, std::string> relay_encoded_audio(
    const webrtc_binding::RtpReceiver& receiver, const std::map<std::uint8_t, std::string>& codec_by_payload_type);

// Makes the Opus encoders of factories made from now on in this process ones that send
// the relayed frames once a relay feeds their sender: for a process that relays (a
// media server), called before its first factory. Other senders encode as before.
void use_relayable_audio_encoders();

}  // namespace oru::media_bridge
