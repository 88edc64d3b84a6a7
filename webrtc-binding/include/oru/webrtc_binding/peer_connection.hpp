#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/model/stats/rtc_stats.hpp"
#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/data_channel.hpp"
#include "oru/webrtc_binding/handler_slot.hpp"
#include "oru/webrtc_binding/jsep.hpp"
#include "oru/webrtc_binding/library_calls.hpp"
#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/records.hpp"

namespace oru::webrtc_binding {

// The payload of a track event: the transceiver the engine reported, its receiver,
// the receiver's track and the streams that track belongs to. The section's mid is
// read where the event is made, on the engine's signalling thread: asked later from
// another thread, it would wait for that thread.
struct TrackEvent {
    RtpReceiver receiver;
    std::vector<MediaStream> streams;
    MediaStreamTrack track;
    RtpTransceiver transceiver;
    std::optional<std::string> mid;  // None when the section has none yet
};

// The event handler slots of one peer connection, shared by its copies and by the
// observer the engine calls. Events arrive on the engine's signalling thread.
class PeerObserverHandlers final : public bridge::PeerConnectionObserver {
public:
    // Destroys the handlers still installed in slot order, connection change first.
    ~PeerObserverHandlers() override;

    void on_signaling_change(std::uint32_t state) override;
    void on_data_channel(std::shared_ptr<bridge::DataChannel> channel) override;
    void on_negotiation_needed_event(std::uint32_t id) override;
    void on_ice_connection_change(std::uint32_t state) override;  // the older event: dropped
    void on_standardized_ice_connection_change(std::uint32_t state) override;
    void on_connection_change(std::uint32_t state) override;
    void on_ice_gathering_change(std::uint32_t state) override;
    void on_ice_candidate(std::shared_ptr<bridge::IceCandidate> candidate) override;
    void on_ice_candidate_error(std::string address, std::int32_t port, std::string url, std::int32_t error_code,
                                std::string error_text) override;
    void on_ice_candidates_removed(std::vector<Candidate> candidates) override;
    void on_track(std::shared_ptr<bridge::RtpTransceiver> transceiver) override;

    HandlerSlot<PeerConnectionState> connection_change;
    HandlerSlot<DataChannel> data_channel;
    HandlerSlot<IceCandidate> ice_candidate;
    HandlerSlot<IceCandidateError> ice_candidate_error;
    HandlerSlot<std::vector<Candidate>> ice_candidates_removed;
    HandlerSlot<IceConnectionState> ice_connection_change;
    HandlerSlot<IceGatheringState> ice_gathering_change;
    HandlerSlot<std::uint32_t> negotiation_needed;
    HandlerSlot<SignalingState> signaling_change;
    HandlerSlot<TrackEvent> track;

    // The last states the engine reported (Stable and New before any report), kept so
    // that a reader need not ask the engine and wait for its signalling thread.
    std::atomic<std::uint8_t> last_signaling_state{0};
    std::atomic<std::uint8_t> last_connection_state{0};

    // The statistics questions of the connection that the engine holds: asked, and
    // neither answered nor dropped yet. Apart from the slots, so that a question kept by
    // the engine keeps no handler (nor what a handler holds) alive.
    const std::shared_ptr<std::atomic<std::size_t>> stats_questions_held =
        std::make_shared<std::atomic<std::size_t>>(0);
};

namespace detail {
template <typename T>
class ReplyState;
}  // namespace detail

// One statistics question put to the engine (`PeerConnection::ask_stats`). It holds
// nothing of the connection: dropped before the answer came, it is abandoned, and the
// answer, when it comes, is read on the engine's thread and freed there. The answer goes
// to the loop the question was asked for; that loop's end lets go of a wait still parked
// there, and an answer that comes afterwards touches nothing of the loop.
class StatsQuestion {
public:
    using Result = std::expected<std::vector<model::rtc_stats::RtcStats>, RtcError>;

    // The answer, awaited on the loop the question was asked for, at most `bound`: an
    // Internal error "get_stats timed out" when the bound ends first (the question stays
    // with the engine and can be awaited again), "get_stats cancelled" when the engine
    // dropped it unanswered. The answer is handed out once; a later wait gives
    // "get_stats cancelled".
    [[nodiscard]] boost::asio::awaitable<Result> answer(std::chrono::milliseconds bound = kDefaultCallBound) const;

private:
    friend class PeerConnection;
    explicit StatsQuestion(std::shared_ptr<detail::ReplyState<Result>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ReplyState<Result>> state_;
};

// One engine peer connection; copies are the same connection and share its handlers.
// The asynchronous operations are coroutines: any thread of the program may await
// them, the completion comes from an engine thread, and a caller that stops waiting
// leaves nothing behind. Its library calls (post_in_library, in_library) run on the
// engine's signalling thread, where the connection's calls that have no completion of
// their own are made directly.
class PeerConnection : public LibraryCalls<PeerConnection> {
public:
    PeerConnection(std::shared_ptr<PeerObserverHandlers> handlers, std::shared_ptr<bridge::PeerConnection> handle);

    [[nodiscard]] boost::asio::awaitable<std::expected<SessionDescription, RtcError>> create_offer(
        OfferOptions options, std::chrono::milliseconds bound = kDefaultCallBound) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<SessionDescription, RtcError>> create_answer(
        AnswerOptions options, std::chrono::milliseconds bound = kDefaultCallBound) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RtcError>> set_local_description(
        SessionDescription description, std::chrono::milliseconds bound = kDefaultCallBound) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RtcError>> set_remote_description(
        SessionDescription description, std::chrono::milliseconds bound = kDefaultCallBound) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RtcError>> add_ice_candidate(
        IceCandidate candidate, std::chrono::milliseconds bound = kDefaultCallBound) const;
    // The engine's report, read by the protocol's statistics readers: `ask_stats` for
    // the caller's loop, awaited at most `bound`.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<model::rtc_stats::RtcStats>, RtcError>> get_stats(
        std::chrono::milliseconds bound = kDefaultCallBound) const;
    // Hands the statistics question to the engine's signalling thread and returns at once
    // (a stand-in library without a thread of its own is asked here); its answer goes to
    // the context that `loop` runs in. Questions on one connection may overlap.
    [[nodiscard]] StatsQuestion ask_stats(const boost::asio::any_io_executor& loop) const;
    // Like `ask_stats`, but none when the engine still holds a question of this
    // connection (any copy of it): the check and the count are one step, so of two
    // questions asked together only the first is put.
    [[nodiscard]] std::optional<StatsQuestion> ask_stats_unless_held(const boost::asio::any_io_executor& loop) const;
    // How many of this connection's statistics questions the engine still holds,
    // counted over the copies of the connection.
    [[nodiscard]] std::size_t stats_questions_held() const { return handlers_->stats_questions_held->load(); }

    // Closes `connection` on the engine's signalling thread without waiting for it, after
    // every job handed over before, and lets go of this copy there: the caller's thread
    // never waits for the engine's.
    static void close_in_library(PeerConnection connection);

    // The states as the engine last reported them through the observer: no call into
    // the engine, so they never wait on its threads.
    SignalingState reported_signaling_state() const;
    PeerConnectionState reported_connection_state() const;

    // Names the connection without keeping it alive: the keys of two copies of one
    // connection are the same owner (`std::weak_ptr::owner_before` finds neither first),
    // also after the connection is gone, and never those of two connections.
    [[nodiscard]] std::weak_ptr<const void> key() const { return handle_; }

    // Ask the engine itself, from any thread: each waits until the engine's signalling
    // thread is free.
    SignalingState signaling_state() const;
    PeerConnectionState connection_state() const;
    std::optional<SessionDescription> current_local_description() const;
    std::optional<SessionDescription> current_remote_description() const;
    [[nodiscard]] std::expected<void, RtcError> set_configuration(RtcConfiguration configuration) const;
    [[nodiscard]] std::expected<void, RtcError> set_bitrate(const BitrateSettings& settings) const;
    void close() const;

    [[nodiscard]] std::expected<DataChannel, RtcError> create_data_channel(const std::string& label,
                                                                           DataChannelInit init) const;
    [[nodiscard]] std::expected<RtpSender, RtcError> add_track(const MediaStreamTrack& track,
                                                               const std::vector<std::string>& stream_ids) const;
    [[nodiscard]] std::expected<void, RtcError> remove_track(RtpSender sender) const;
    [[nodiscard]] std::expected<RtpTransceiver, RtcError> add_transceiver(const MediaStreamTrack& track,
                                                                          RtpTransceiverInit init) const;
    [[nodiscard]] std::expected<RtpTransceiver, RtcError> add_transceiver_for_media(MediaType media,
                                                                                    RtpTransceiverInit init) const;
    std::vector<RtpTransceiver> transceivers() const;
    std::vector<RtpReceiver> receivers() const;
    std::vector<RtpSender> senders() const;

    // Handler setters: a handler replaces the slot's current one (destroyed at once),
    // an empty one clears it. Handlers stay until replaced or the last copy of the
    // connection and the engine's observer are gone; closing does not clear them.
    void on_connection_change(HandlerSlot<PeerConnectionState>::Handler handler) const;
    void on_data_channel(HandlerSlot<DataChannel>::Handler handler) const;
    void on_ice_candidate(HandlerSlot<IceCandidate>::Handler handler) const;
    void on_ice_candidate_error(HandlerSlot<IceCandidateError>::Handler handler) const;
    // Local candidates the engine withdrew: the machine's networks changed under the
    // connection (an address it used is gone).
    void on_ice_candidates_removed(HandlerSlot<std::vector<Candidate>>::Handler handler) const;
    void on_track(HandlerSlot<TrackEvent>::Handler handler) const;
    void on_ice_connection_change(HandlerSlot<IceConnectionState>::Handler handler) const;
    void on_ice_gathering_change(HandlerSlot<IceGatheringState>::Handler handler) const;
    void on_signaling_change(HandlerSlot<SignalingState>::Handler handler) const;
    void on_negotiation_needed(HandlerSlot<std::uint32_t>::Handler handler) const;

private:
    friend class LibraryCalls<PeerConnection>;
    bridge::PeerConnection& get() const;
    std::shared_ptr<PeerObserverHandlers> handlers_;
    std::shared_ptr<bridge::PeerConnection> handle_;
};

// The engine's root object; copies are the same factory, and the engine's threads
// live while any copy does.
class PeerConnectionFactory {
public:
    // Installs the engine log sink on first use, then makes a new engine runtime.
    static PeerConnectionFactory create(bool zero_playout_delay, bool enable_warp);
    explicit PeerConnectionFactory(std::shared_ptr<bridge::PeerConnectionFactory> handle);

    [[nodiscard]] std::expected<PeerConnection, RtcError> create_peer_connection(RtcConfiguration configuration) const;
    // The same, made on the engine's signalling thread (made from another thread it waits
    // until that thread is free); the caller is resumed on its executor, at most `bound`
    // later (then an Internal error "create_peer_connection timed out", and the late
    // connection is closed and let go of there).
    [[nodiscard]] boost::asio::awaitable<std::expected<PeerConnection, RtcError>> create_peer_connection_in_library(
        RtcConfiguration configuration, std::chrono::milliseconds bound = kDefaultCallBound) const;
    MediaStreamTrack create_audio_track(const std::string& label, std::shared_ptr<NativeAudioSource> source) const;
    // The engine makes its tracks on its signalling thread, so made from another thread
    // the two calls above wait until that thread is free. These make the track there and
    // resume the caller on its executor, at most `bound` later (then an Internal error
    // "create_audio_track timed out" or "create_video_track timed out").
    [[nodiscard]] boost::asio::awaitable<std::expected<MediaStreamTrack, RtcError>> create_audio_track_in_library(
        std::string label, std::shared_ptr<NativeAudioSource> source,
        std::chrono::milliseconds bound = kDefaultCallBound) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<MediaStreamTrack, RtcError>> create_video_track_in_library(
        std::string label, std::shared_ptr<bridge::VideoTrackSource> source,
        std::chrono::milliseconds bound = kDefaultCallBound) const;
    // A local audio track fed by the factory's audio device; none when the engine cannot
    // make its source.
    std::optional<MediaStreamTrack> create_device_audio_source(const std::string& label) const;
    std::shared_ptr<bridge::VideoTrackSource> create_video_source(std::int32_t width, std::int32_t height,
                                                                  bool is_screencast) const;
    MediaStreamTrack create_video_track(const std::string& label,
                                        std::shared_ptr<bridge::VideoTrackSource> source) const;
    // The factory's audio device with external playout switched on.
    std::shared_ptr<AudioDevice> audio_device_controller() const;
    RtpCapabilities sender_capabilities(MediaType media) const;

    const std::shared_ptr<bridge::PeerConnectionFactory>& handle() const { return handle_; }

private:
    bridge::PeerConnectionFactory& get() const;
    std::shared_ptr<bridge::PeerConnectionFactory> handle_;
};

// Playout gains of remote audio, process-wide: each remote source is scaled by
// min(global gain × its SSRC's gain, 1) before the engine mixes the sources.
// A per-SSRC gain not above 0 (or NaN) is stored as 0; the global one is clamped to 0..1.
void set_ssrc_playout_gain(std::uint32_t ssrc, float gain);
void clear_ssrc_playout_gain(std::uint32_t ssrc);
void set_global_playout_gain(float gain);
// The factor the mixer applies to the source with that SSRC.
float effective_playout_gain(std::uint32_t ssrc);

// The engine's log lines: one trailing CR LF or LF removed, written at debug level
// under "webrtc_binding".
void forward_engine_log_line(std::string line);

// A fresh random version-4 UUID text from the engine, used as the label of a new track.
std::string create_random_uuid();

}  // namespace oru::webrtc_binding
