#pragma once

// What the media bridge provides behind the binding: one interface per engine object.
// The binding's value types (PeerConnection, DataChannel, ...) hold these through
// shared or exclusive pointers; the bridge implements them over the WebRTC library,
// tests may implement them by hand.
//
// Failures of synchronous calls come back as the bridge's failure text (see
// write_rtc_error / write_sdp_parse_error); the binding decodes it. Completions of
// asynchronous calls run on the engine's threads and are called at most once; a
// completion destroyed without being called tells the waiting side that no result
// will come.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oru/webrtc_binding/native_audio_source.hpp"
#include "oru/webrtc_binding/records.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"
#include "oru/webrtc_binding/runtime.hpp"
#include "oru/webrtc_binding/video.hpp"

namespace oru::webrtc_binding {
class PacketTrailerHandler;
}

namespace oru::webrtc_binding::bridge {

using Failure = std::string;

class SessionDescription {
public:
    virtual ~SessionDescription() = default;
    virtual std::uint32_t type() const = 0;  // engine number, 0..3
    virtual std::string to_string() const = 0;
    virtual std::unique_ptr<SessionDescription> clone() const = 0;
};

class IceCandidate {
public:
    virtual ~IceCandidate() = default;
    virtual std::string sdp_mid() const = 0;
    virtual std::int32_t sdp_mline_index() const = 0;
    virtual std::string to_string() const = 0;
};

// An object of the library whose calls run on one of the library's threads (its
// signalling thread).
class LibraryObject {
public:
    virtual ~LibraryObject() = default;
    // Runs `job` on that thread, later and in the order given: there the library's calls
    // are made directly, where from any other thread each one waits until that thread is
    // free. A job the library drops unrun is destroyed. Without a thread of its own (a
    // stand-in library) the job runs at once.
    virtual void post_to_library(std::move_only_function<void()> job) { job(); }
};

class DataChannelObserver {
public:
    virtual ~DataChannelObserver() = default;
    // The state and the channel's id as the engine holds them at the change (-1 while
    // the channel has none), both read on the engine's thread that reports it.
    virtual void on_state_change(std::uint32_t state, std::int32_t id) = 0;
    // The bytes are the engine's and valid only during the call.
    virtual void on_message(std::span<const std::uint8_t> data, bool binary) = 0;
    virtual void on_buffered_amount_change(std::uint64_t sent) = 0;
};

class DataChannel : public LibraryObject {
public:
    // Replaces (and destroys) the observer registered before.
    virtual void register_observer(std::shared_ptr<DataChannelObserver> observer) = 0;
    // Hands one message to the engine; its answer (true: accepted). Made off the
    // library's signalling thread, it waits until that thread is free.
    virtual bool send(std::span<const std::uint8_t> data, bool binary) = 0;
    // As the engine last reported them (when the channel was made, then with each change):
    // no call into the engine, so they never wait on its threads.
    virtual std::uint32_t state() const = 0;
    virtual std::int32_t id() const = 0;
    virtual std::string label() const = 0;
};

// Receives the frames of a video track, on an engine thread, one at a time.
class VideoSink {
public:
    virtual ~VideoSink() = default;
    virtual void on_frame(const VideoFrame& frame) = 0;
    // A frame the source dropped before it reached the sink (its rate limit).
    virtual void on_discarded_frame() {}
    // The frame rates the track's source was asked to keep to changed.
    virtual void on_constraints_changed(const VideoTrackSourceConstraints& constraints) { (void)constraints; }
};

class MediaStreamTrack {
public:
    virtual ~MediaStreamTrack() = default;
    virtual std::string kind() const = 0;  // "audio" or "video"
    virtual std::string id() const = 0;
    virtual bool enabled() const = 0;
    virtual bool set_enabled(bool enabled) = 0;
    virtual std::uint32_t state() const = 0;  // 0 live, 1 ended
    // Audio tracks: the source's volume (0..10) and sinks of the decoded audio.
    virtual void set_volume(double volume) = 0;
    virtual void add_audio_sink(std::shared_ptr<AudioSink> sink) = 0;
    virtual void remove_audio_sink(const AudioSink* sink) = 0;
    // Video tracks. Once remove returns, the sink is called no more.
    virtual void add_video_sink(std::shared_ptr<VideoSink> sink) = 0;
    virtual void remove_video_sink(const VideoSink* sink) = 0;
};

class MediaStream {
public:
    virtual ~MediaStream() = default;
    virtual std::string id() const = 0;
    virtual std::vector<std::shared_ptr<MediaStreamTrack>> audio_tracks() const = 0;
    virtual std::vector<std::shared_ptr<MediaStreamTrack>> video_tracks() const = 0;
};

class RtpSender {
public:
    virtual ~RtpSender() = default;
    virtual std::shared_ptr<MediaStreamTrack> track() const = 0;  // null without a track
    virtual RtpParameters parameters() const = 0;
    [[nodiscard]] virtual std::expected<void, Failure> set_parameters(const RtpParameters& parameters) = 0;
    virtual void set_video_encoder_backend(VideoEncoderBackend backend) = 0;
};

class RtpReceiver {
public:
    virtual ~RtpReceiver() = default;
    virtual std::shared_ptr<MediaStreamTrack> track() const = 0;  // null without a track
    virtual RtpParameters parameters() const = 0;
    virtual std::vector<std::shared_ptr<MediaStream>> streams() const = 0;
    virtual void set_jitter_buffer_minimum_delay(std::optional<double> seconds) = 0;
};

// Its jobs run where its calls, and its sender's and receiver's, run.
class RtpTransceiver : public LibraryObject {
public:
    virtual std::uint32_t direction() const = 0;
    [[nodiscard]] virtual std::expected<std::string, Failure> mid() const = 0;
    virtual std::shared_ptr<RtpSender> sender() const = 0;
    virtual std::shared_ptr<RtpReceiver> receiver() const = 0;
    [[nodiscard]] virtual std::expected<void, Failure> set_codec_preferences(
        const std::vector<RtpCodecCapability>& codecs) = 0;
    // Puts the track on this transceiver's sender, under the stream ids, and lets it send
    // (its direction gains sending), as adding a track does with a transceiver it reuses.
    [[nodiscard]] virtual std::expected<void, Failure> send_track(std::shared_ptr<MediaStreamTrack> track,
                                                                  const std::vector<std::string>& stream_ids) {
        (void)track;
        (void)stream_ids;
        return std::unexpected(Failure("this transceiver cannot take a track"));
    }
    // Stops the transceiver for good: the next negotiation rejects its media section,
    // which a later transceiver may then take over.
    [[nodiscard]] virtual std::expected<void, Failure> stop() {
        return std::unexpected(Failure("this transceiver cannot stop"));
    }
};

// A peer connection's events. States are engine numbers; everything handed over is
// owned by the callee. Called on the engine's signalling thread, one at a time.
class PeerConnectionObserver {
public:
    virtual ~PeerConnectionObserver() = default;
    virtual void on_signaling_change(std::uint32_t state) = 0;
    virtual void on_data_channel(std::shared_ptr<DataChannel> channel) = 0;
    virtual void on_negotiation_needed_event(std::uint32_t id) = 0;
    virtual void on_ice_connection_change(std::uint32_t state) = 0;
    virtual void on_standardized_ice_connection_change(std::uint32_t state) = 0;
    virtual void on_connection_change(std::uint32_t state) = 0;
    virtual void on_ice_gathering_change(std::uint32_t state) = 0;
    virtual void on_ice_candidate(std::shared_ptr<IceCandidate> candidate) = 0;
    virtual void on_ice_candidate_error(std::string address, std::int32_t port, std::string url,
                                        std::int32_t error_code, std::string error_text) = 0;
    // Local candidates withdrawn: the network they were gathered on is gone (only
    // reported while gathering continually).
    virtual void on_ice_candidates_removed(std::vector<Candidate> candidates) = 0;
    virtual void on_track(std::shared_ptr<RtpTransceiver> transceiver) = 0;
};

struct Configuration {
    std::vector<IceServer> ice_servers;
    std::uint32_t continual_gathering_policy = 1;
    std::uint32_t ice_transport_type = 3;  // engine numbering: 1 relay, 2 no host, 3 all
    bool enable_sctp_snap = false;
    std::int32_t audio_jitter_buffer_max_packets = 200;
    bool audio_jitter_buffer_fast_accelerate = false;
    std::int32_t audio_jitter_buffer_min_delay_ms = 0;
    std::uint8_t extra_policy = 0;
    bool tcp_candidates = true;  // false: the engine gathers no TCP candidates

    static Configuration from(RtcConfiguration configuration);
};

class PeerConnection : public LibraryObject {
public:
    using SdpDone = std::move_only_function<void(std::expected<std::unique_ptr<SessionDescription>, BridgeRtcError>)>;
    using Done = std::move_only_function<void(BridgeRtcError)>;  // error type 0: success
    using StatsDone = std::move_only_function<void(std::string report_json)>;

    virtual void create_offer(const RtcOfferAnswerOptions& options, SdpDone done) = 0;
    virtual void create_answer(const RtcOfferAnswerOptions& options, SdpDone done) = 0;
    virtual void set_local_description(std::unique_ptr<SessionDescription> description, Done done) = 0;
    virtual void set_remote_description(std::unique_ptr<SessionDescription> description, Done done) = 0;
    virtual void add_ice_candidate(std::shared_ptr<IceCandidate> candidate, Done done) = 0;
    virtual void get_stats(StatsDone done) = 0;

    virtual std::uint32_t signaling_state() const = 0;
    virtual std::uint32_t connection_state() const = 0;
    virtual std::unique_ptr<SessionDescription> current_local_description() const = 0;
    virtual std::unique_ptr<SessionDescription> current_remote_description() const = 0;
    [[nodiscard]] virtual std::expected<void, Failure> set_configuration(const Configuration& configuration) = 0;
    [[nodiscard]] virtual std::expected<void, Failure> set_bitrate(const BridgeBitrateSettings& settings) = 0;
    virtual void close() = 0;

    [[nodiscard]] virtual std::expected<std::shared_ptr<DataChannel>, Failure> create_data_channel(
        const std::string& label, const DataChannelInit& init) = 0;
    [[nodiscard]] virtual std::expected<std::shared_ptr<RtpSender>, Failure> add_track(
        std::shared_ptr<MediaStreamTrack> track, const std::vector<std::string>& stream_ids) = 0;
    [[nodiscard]] virtual std::expected<void, Failure> remove_track(std::shared_ptr<RtpSender> sender) = 0;
    [[nodiscard]] virtual std::expected<std::shared_ptr<RtpTransceiver>, Failure> add_transceiver(
        std::shared_ptr<MediaStreamTrack> track, const RtpTransceiverInit& init) = 0;
    [[nodiscard]] virtual std::expected<std::shared_ptr<RtpTransceiver>, Failure> add_transceiver_for_media(
        MediaType media, const RtpTransceiverInit& init) = 0;
    virtual std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const = 0;
    virtual std::vector<std::shared_ptr<RtpReceiver>> receivers() const = 0;
    virtual std::vector<std::shared_ptr<RtpSender>> senders() const = 0;
};

// A local video source: frames pushed by the program go to the engine's adaptation.
class VideoTrackSource {
public:
    virtual ~VideoTrackSource() = default;
    // Hands the frame's planes to the engine without a copy (the program must not write
    // into a buffer it has handed over; a timestamp of 0 stands for now). False when the
    // engine's adaptation dropped the frame.
    virtual bool on_captured_frame(const VideoFrame& frame) = 0;
    // The size given at creation, or the first frame's when that had a zero side.
    virtual std::pair<std::int32_t, std::int32_t> video_resolution() const = 0;
    // The trailer handler of the track published from this source: a frame that carries
    // metadata registers it there under its capture time and reports its capture.
    // Replaces the one set before; none removes it.
    virtual void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) { (void)handler; }
};

class PeerConnectionFactory : public LibraryObject {
public:
    [[nodiscard]] virtual std::expected<std::shared_ptr<PeerConnection>, Failure> create_peer_connection(
        const Configuration& configuration, std::shared_ptr<PeerConnectionObserver> observer) = 0;
    virtual std::shared_ptr<MediaStreamTrack> create_audio_track(const std::string& label,
                                                                 std::shared_ptr<NativeAudioSource> source) = 0;
    // A local audio track over a source fed by the factory's audio device (echo
    // cancellation, gain control and noise suppression on); null when the engine has none.
    virtual std::shared_ptr<MediaStreamTrack> create_device_audio_source(const std::string& label) {
        (void)label;
        return nullptr;
    }
    virtual std::shared_ptr<VideoTrackSource> create_video_source(std::int32_t width, std::int32_t height,
                                                                  bool is_screencast) = 0;
    virtual std::shared_ptr<MediaStreamTrack> create_video_track(const std::string& label,
                                                                 std::shared_ptr<VideoTrackSource> source) = 0;
    // The same device on every call.
    virtual std::shared_ptr<AudioDevice> audio_device_controller() = 0;
    virtual RtpCapabilities sender_capabilities(MediaType media) = 0;
    virtual std::unique_ptr<AudioProcessingModule> new_audio_processing(bool echo_cancellation, bool gain_control,
                                                                        bool high_pass_filter,
                                                                        bool noise_suppression) = 0;
};

using LogCallback = std::function<void(std::string line, int severity)>;

// The bridge's process-wide entries.
class Bridge {
public:
    virtual ~Bridge() = default;
    virtual std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory(bool zero_playout_delay,
                                                                                  bool enable_warp) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<SessionDescription>, Failure> create_session_description(
        std::uint32_t type, const std::string& sdp) = 0;
    [[nodiscard]] virtual std::expected<std::shared_ptr<IceCandidate>, Failure> create_ice_candidate(
        const std::string& sdp_mid, std::int32_t sdp_mline_index, const std::string& candidate) = 0;
    // Registers the callback for every engine log line; called once per process.
    virtual void install_log_sink(LogCallback callback) = 0;
    // A random version-4 UUID in its 36-character lower-case text form, from the
    // engine's cryptographic random generator.
    virtual std::string create_random_uuid() = 0;
};

// The bridge of the process; without one every binding operation is a fatal error.
void install(std::shared_ptr<Bridge> bridge);
std::shared_ptr<Bridge> installed();

}  // namespace oru::webrtc_binding::bridge
