#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/library_calls.hpp"
#include "oru/webrtc_binding/records.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"

namespace oru::webrtc_binding {

// A track of either kind; copies are the same engine track.
//
// Each wrapping of an engine track has its own trailer-handler slot, shared by the
// copies of that wrapping only: the room's handler for a received track lives with the
// track object the room holds (and the copies it hands out), not with the engine track,
// so a track wrapped afresh from the engine starts without one.
class MediaStreamTrack {
public:
    explicit MediaStreamTrack(std::shared_ptr<bridge::MediaStreamTrack> handle);

    MediaType kind() const;  // "unknown track kind" is fatal
    std::string id() const;
    bool enabled() const;
    // Once held off, the track stays off: switching it on leaves it off (returns false).
    bool set_enabled(bool enabled) const;
    // Switches the track off for good, in this wrapping and its copies: media that must
    // not leave unprotected is not sent once its protection could not be set up, however
    // often the program unmutes it afterwards.
    void hold_off() const;
    bool held_off() const;
    TrackState state() const;  // "unknown TrackState" is fatal

    // Audio tracks: the volume of the track's source, clamped to 0..10.
    void set_volume(double volume) const;
    void add_audio_sink(std::shared_ptr<AudioSink> sink) const;
    void remove_audio_sink(const AudioSink* sink) const;
    // Video tracks; once remove returns the sink is called no more.
    void add_video_sink(std::shared_ptr<bridge::VideoSink> sink) const;
    void remove_video_sink(const bridge::VideoSink* sink) const;
    // Received video tracks: the receiver's trailer handler in this wrapping's slot; a
    // video stream made for the track reads its frames' metadata through it. Setting
    // one releases the one before.
    std::shared_ptr<PacketTrailerHandler> packet_trailer_handler() const;
    void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) const;

    // Read live from the engine: RtcAudioTrack { id: "a", enabled: true, state: Live },
    // and the same under RtcVideoTrack; `debug` wraps it as Audio(…) or Video(…).
    std::string own_debug() const;
    std::string debug() const;

    const std::shared_ptr<bridge::MediaStreamTrack>& handle() const { return handle_; }

private:
    struct TrailerSlot {
        std::mutex mutex;
        std::shared_ptr<PacketTrailerHandler> handler;
    };

    bridge::MediaStreamTrack& get() const;
    std::shared_ptr<bridge::MediaStreamTrack> handle_;
    std::shared_ptr<TrailerSlot> trailer_ = std::make_shared<TrailerSlot>();
    struct HoldSlot {
        std::mutex mutex;  // a change of the flag and the hold are one step
        bool held = false;
    };
    std::shared_ptr<HoldSlot> hold_ = std::make_shared<HoldSlot>();
};

class MediaStream {
public:
    explicit MediaStream(std::shared_ptr<bridge::MediaStream> handle);
    std::string id() const;
    std::vector<MediaStreamTrack> audio_tracks() const;
    std::vector<MediaStreamTrack> video_tracks() const;
    // MediaStream { id: "s", audio_tracks: [RtcAudioTrack { … }], video_tracks: [] }
    std::string debug() const;

private:
    const bridge::MediaStream& get() const;
    std::shared_ptr<bridge::MediaStream> handle_;
};

class RtpSender {
public:
    explicit RtpSender(std::shared_ptr<bridge::RtpSender> handle);
    std::optional<MediaStreamTrack> track() const;
    RtpParameters parameters() const;
    // The parameters must come from `parameters` of this sender (the engine checks
    // their transaction id).
    [[nodiscard]] std::expected<void, RtcError> set_parameters(const RtpParameters& parameters) const;
    void set_video_encoder_backend(VideoEncoderBackend backend) const;
    // RtpSender { cname: "…" }, the RTCP cname of the current parameters.
    std::string debug() const;
    const std::shared_ptr<bridge::RtpSender>& handle() const { return handle_; }

private:
    bridge::RtpSender& get() const;
    std::shared_ptr<bridge::RtpSender> handle_;
};

class RtpReceiver {
public:
    explicit RtpReceiver(std::shared_ptr<bridge::RtpReceiver> handle);
    std::optional<MediaStreamTrack> track() const;
    RtpParameters parameters() const;
    std::vector<MediaStream> streams() const;
    void set_jitter_buffer_minimum_delay(std::optional<double> seconds) const;
    // RtpReceiver { track: Some(Audio(…)), cname: "…" }
    std::string debug() const;
    const std::shared_ptr<bridge::RtpReceiver>& handle() const { return handle_; }

private:
    bridge::RtpReceiver& get() const;
    std::shared_ptr<bridge::RtpReceiver> handle_;
};

// A media section. Its library calls (post_in_library, in_library) run where the section,
// its sender and its receiver are asked directly, in order with those handed over through
// the section's connection.
class RtpTransceiver : public LibraryCalls<RtpTransceiver> {
public:
    explicit RtpTransceiver(std::shared_ptr<bridge::RtpTransceiver> handle);
    // None when the engine has none, when it is empty or when the call fails.
    std::optional<std::string> mid() const;
    RtpTransceiverDirection direction() const;  // "unknown RtpTransceiverDirection" is fatal
    RtpSender sender() const;
    RtpReceiver receiver() const;
    [[nodiscard]] std::expected<void, RtcError> set_codec_preferences(
        const std::vector<RtpCodecCapability>& codecs) const;
    // Sends the track in this transceiver's media section (under the stream ids): the
    // choice of section is the caller's, where adding a track takes the first free one.
    // The sender that sends it.
    [[nodiscard]] std::expected<RtpSender, RtcError> send_track(const MediaStreamTrack& track,
                                                                const std::vector<std::string>& stream_ids) const;
    // Stops the transceiver for good: the next negotiation rejects its media section, and
    // a transceiver added later takes that section over instead of adding one.
    [[nodiscard]] std::expected<void, RtcError> stop() const;
    // RtpTransceiver { mid: Some("0"), direction: SendRecv, sender: …, receiver: … }
    std::string debug() const;
    const std::shared_ptr<bridge::RtpTransceiver>& handle() const { return handle_; }

private:
    friend class LibraryCalls<RtpTransceiver>;
    bridge::RtpTransceiver& get() const;
    std::shared_ptr<bridge::RtpTransceiver> handle_;
};

// The synchronous failure of a bridge call, as an RtcError.
inline RtcError rtc_error_from_failure(const bridge::Failure& text) { return reduce_rtc_error(decode_rtc_error(text)); }

}  // namespace oru::webrtc_binding
