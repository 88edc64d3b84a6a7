/*
 * Wraps the engine's track, stream, sender, receiver and transceiver handles in types of the
 * binding. Calls reach the engine through get(), which stops on a null handle, and the answers are
 * turned into the binding's own forms: strings and numbers into enums, a null track into an empty
 * optional, a failure into an RtcError. A track also carries state kept on this side, a hold and a
 * packet trailer handler, each behind its own mutex. The debug texts are built from the same
 * accessors, so printing an object queries the engine as well.
 */
#include "oru/webrtc_binding/media_stream.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "detail.hpp"

namespace oru::webrtc_binding {

MediaStreamTrack::MediaStreamTrack(std::shared_ptr<bridge::MediaStreamTrack> handle) : handle_(std::move(handle)) {
    if (!handle_) fatal_internal_error("MediaStreamTrack");
}

bridge::MediaStreamTrack& MediaStreamTrack::get() const {
    // Checked again although the constructor refuses null: a track whose handle was moved away
    // holds none.
    if (!handle_) fatal_internal_error("MediaStreamTrack");
    return *handle_;
}

MediaType MediaStreamTrack::kind() const {
    const auto kind = get().kind();
    if (kind == "audio") return MediaType::Audio;
    if (kind == "video") return MediaType::Video;
    // No return follows, so this call must not come back.
    fatal_internal_error("unknown track kind");
}

std::string MediaStreamTrack::id() const { return get().id(); }
bool MediaStreamTrack::enabled() const { return get().enabled(); }
// False while the track is held off, whichever value was asked for; otherwise the engine's own
// answer. The lock stays taken across the engine call, so a hold_off() on another thread cannot
// slip in between the test and the change and then be undone by it.
bool MediaStreamTrack::set_enabled(bool enabled) const {
    std::lock_guard lock(hold_->mutex);
    if (hold_->held) return false;
    return get().set_enabled(enabled);
}

// Sets the mark and disables the track under one lock. A set_enabled() that came first is
// overridden here, and one that comes later sees the mark and is refused, so the track ends up
// disabled in either order.
void MediaStreamTrack::hold_off() const {
    std::lock_guard lock(hold_->mutex);
    hold_->held = true;
    (void)get().set_enabled(false);
}

bool MediaStreamTrack::held_off() const {
    std::lock_guard lock(hold_->mutex);
    return hold_->held;
}

TrackState MediaStreamTrack::state() const {
    const auto state = get().state();
    // The engine reports a plain number; above 1 there is no TrackState to cast it to.
    if (state > 1) fatal_internal_error("unknown TrackState");
    return static_cast<TrackState>(state);
}

// Keeps the volume within 0 to 10 before the engine sees it: 12.5 becomes 10, -1 becomes 0. The
// comparison has to be written as >= with 0.0 in the else branch, since a NaN fails it, while
// std::min alone could let one through.
void MediaStreamTrack::set_volume(double volume) const {
    // NaN goes to 0 like every value below the range.
    get().set_volume(volume >= 0.0 ? std::min(volume, 10.0) : 0.0);
}

void MediaStreamTrack::add_audio_sink(std::shared_ptr<AudioSink> sink) const { get().add_audio_sink(std::move(sink)); }
// Hands out a shared reference taken under the lock, so the handler stays alive for the caller
// even if another thread replaces it right after.
std::shared_ptr<PacketTrailerHandler> MediaStreamTrack::packet_trailer_handler() const {
    std::lock_guard lock(trailer_->mutex);
    return trailer_->handler;
}
void MediaStreamTrack::set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) const {
    std::lock_guard lock(trailer_->mutex);
    trailer_->handler = std::move(handler);
}
void MediaStreamTrack::remove_audio_sink(const AudioSink* sink) const { get().remove_audio_sink(sink); }
void MediaStreamTrack::add_video_sink(std::shared_ptr<bridge::VideoSink> sink) const {
    get().add_video_sink(std::move(sink));
}
void MediaStreamTrack::remove_video_sink(const bridge::VideoSink* sink) const { get().remove_video_sink(sink); }

// The inner form, such as RtcAudioTrack { id: "a", enabled: true, ... }; {:?} quotes and escapes
// the id. debug() wraps it once more, as Audio(...), while a stream's lists use it bare.
std::string MediaStreamTrack::own_debug() const {
    return fmt::format("{} {{ id: {:?}, enabled: {}, state: {} }}",
                       kind() == MediaType::Audio ? "RtcAudioTrack" : "RtcVideoTrack", id(), enabled(),
                       track_state_name(state()));
}

std::string MediaStreamTrack::debug() const {
    return fmt::format("{}({})", kind() == MediaType::Audio ? "Audio" : "Video", own_debug());
}

// Unlike a track, a stream accepts a null handle here and stops at its first use, in get(). The
// sender, receiver and transceiver below do the same.
MediaStream::MediaStream(std::shared_ptr<bridge::MediaStream> handle) : handle_(std::move(handle)) {}

const bridge::MediaStream& MediaStream::get() const {
    if (!handle_) fatal_internal_error("MediaStream");
    return *handle_;
}

std::string MediaStream::id() const { return get().id(); }

namespace {

// Null has to be sorted out before the wrapper is built, because the track's constructor treats it
// as fatal. A sender or receiver without a track is an ordinary case and gives none.
std::optional<MediaStreamTrack> optional_track(std::shared_ptr<bridge::MediaStreamTrack> track) {
    if (!track) return std::nullopt;
    return MediaStreamTrack(std::move(track));
}

}  // namespace

std::vector<MediaStreamTrack> MediaStream::audio_tracks() const {
    return detail::wrap_all<MediaStreamTrack>(get().audio_tracks());
}
std::vector<MediaStreamTrack> MediaStream::video_tracks() const {
    return detail::wrap_all<MediaStreamTrack>(get().video_tracks());
}

namespace {

std::string own_forms(const std::vector<MediaStreamTrack>& tracks) {
    std::vector<std::string> forms;
    for (const auto& t : tracks) forms.push_back(t.own_debug());
    // Joined with commas inside brackets; no tracks give "[]".
    return fmt::format("[{}]", fmt::join(forms, ", "));
}

std::string optional_track_debug(const std::optional<MediaStreamTrack>& track) {
    return track ? fmt::format("Some({})", track->debug()) : std::string("None");
}

}  // namespace

std::string MediaStream::debug() const {
    return fmt::format("MediaStream {{ id: {:?}, audio_tracks: {}, video_tracks: {} }}", id(),
                       own_forms(audio_tracks()), own_forms(video_tracks()));
}

RtpSender::RtpSender(std::shared_ptr<bridge::RtpSender> handle) : handle_(std::move(handle)) {}

bridge::RtpSender& RtpSender::get() const {
    if (!handle_) fatal_internal_error("RtpSender");
    return *handle_;
}

std::optional<MediaStreamTrack> RtpSender::track() const { return optional_track(get().track()); }
RtpParameters RtpSender::parameters() const { return get().parameters(); }

// Success carries no value; a failure from the engine is translated into an RtcError and returned,
// not thrown.
std::expected<void, RtcError> RtpSender::set_parameters(const RtpParameters& parameters) const {
    if (auto done = get().set_parameters(parameters); !done)
        return std::unexpected(rtc_error_from_failure(done.error()));
    return {};
}

void RtpSender::set_video_encoder_backend(VideoEncoderBackend backend) const {
    get().set_video_encoder_backend(backend);
}

std::string RtpSender::debug() const { return fmt::format("RtpSender {{ cname: {:?} }}", parameters().rtcp.cname); }

RtpReceiver::RtpReceiver(std::shared_ptr<bridge::RtpReceiver> handle) : handle_(std::move(handle)) {}

bridge::RtpReceiver& RtpReceiver::get() const {
    if (!handle_) fatal_internal_error("RtpReceiver");
    return *handle_;
}

std::optional<MediaStreamTrack> RtpReceiver::track() const { return optional_track(get().track()); }
RtpParameters RtpReceiver::parameters() const { return get().parameters(); }
std::vector<MediaStream> RtpReceiver::streams() const { return detail::wrap_all<MediaStream>(get().streams()); }
void RtpReceiver::set_jitter_buffer_minimum_delay(std::optional<double> seconds) const {
    get().set_jitter_buffer_minimum_delay(seconds);
}

// With a track the text nests three deep, Some(Audio(RtcAudioTrack { ... })), and without one it
// reads None.
std::string RtpReceiver::debug() const {
    return fmt::format("RtpReceiver {{ track: {}, cname: {:?} }}", optional_track_debug(track()),
                       parameters().rtcp.cname);
}

RtpTransceiver::RtpTransceiver(std::shared_ptr<bridge::RtpTransceiver> handle) : handle_(std::move(handle)) {}

bridge::RtpTransceiver& RtpTransceiver::get() const {
    if (!handle_) fatal_internal_error("RtpTransceiver");
    return *handle_;
}

std::optional<std::string> RtpTransceiver::mid() const {
    auto mid = get().mid();
    // An empty mid counts as no mid, so a caller that gets a value can rely on it having text.
    if (!mid || mid->empty()) return std::nullopt;
    return std::move(*mid);
}

RtpTransceiverDirection RtpTransceiver::direction() const { return direction_from_engine(get().direction()); }

RtpSender RtpTransceiver::sender() const {
    auto sender = get().sender();
    // Tested here because RtpSender's constructor takes null without complaint, and the failure
    // would otherwise show up only at some later call on the sender. receiver() does likewise.
    if (!sender) fatal_internal_error("RtpSender");
    return RtpSender(std::move(sender));
}

RtpReceiver RtpTransceiver::receiver() const {
    auto receiver = get().receiver();
    if (!receiver) fatal_internal_error("RtpReceiver");
    return RtpReceiver(std::move(receiver));
}

// Goes through sender() and receiver(), so their null checks apply to printing too.
std::string RtpTransceiver::debug() const {
    const auto id = mid();
    return fmt::format("RtpTransceiver {{ mid: {}, direction: {}, sender: {}, receiver: {} }}",
                       id ? fmt::format("Some({:?})", *id) : std::string("None"),
                       rtp_transceiver_direction_name(direction()), sender().debug(), receiver().debug());
}

std::expected<RtpSender, RtcError> RtpTransceiver::send_track(const MediaStreamTrack& track,
                                                              const std::vector<std::string>& stream_ids) const {
    if (auto done = get().send_track(track.handle(), stream_ids); !done)
        return std::unexpected(rtc_error_from_failure(done.error()));
    // The sender is fetched only after the engine has accepted the track; on failure the caller
    // gets the error and no sender.
    return sender();
}

std::expected<void, RtcError> RtpTransceiver::stop() const {
    if (auto done = get().stop(); !done) return std::unexpected(rtc_error_from_failure(done.error()));
    return {};
}

std::expected<void, RtcError> RtpTransceiver::set_codec_preferences(
    const std::vector<RtpCodecCapability>& codecs) const {
    if (auto done = get().set_codec_preferences(codecs); !done)
        return std::unexpected(rtc_error_from_failure(done.error()));
    return {};
}

}  // namespace oru::webrtc_binding
