#pragma once

// A running screen share: its capture, the "screen" track (one H.264 layer with a
// bitrate and frame-rate ceiling) and the "screen-audio" track of the shared
// application's sound in the voice room, or, for a direct share, a fan-out of video
// sources that the peer-to-peer side fills with one per viewer.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "oru/media_engine/audio/share_sound.hpp"
#include "oru/media_engine/audio/voice_error.hpp"
#include "oru/media_engine/video/share.hpp"
#include "oru/media_engine/video/view.hpp"
#include "oru/room/room/room.hpp"

namespace oru::media_engine::video {

// The share's sound: its source (48 kHz stereo), its publication and its capture.
struct StreamAudio {
    std::optional<std::string> sid;
    std::shared_ptr<webrtc_binding::NativeAudioSource> source;
    std::optional<audio::ShareAudioScope> scope;  // none: off
    std::unique_ptr<audio::StreamAudioHandle> capture;
    std::optional<std::string> pulse_server;
};

// The process id an X11 window names as its owner; 0 when it names none.
std::uint32_t x11_window_process_id(std::uint64_t window);

// The video sources of a direct share's viewers; each receives every frame.
class ShareFanout {
public:
    void add(std::uint64_t viewer, std::shared_ptr<webrtc_binding::bridge::VideoTrackSource> source);
    void remove(std::uint64_t viewer);
    void push(const VideoFrame& frame);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<webrtc_binding::bridge::VideoTrackSource>> sources_;
};

class ScreenShare {
public:
    std::chrono::steady_clock::time_point started_at;
    std::shared_ptr<SharedCaptureOptions> options;
    std::shared_ptr<ShareCapture> capture;
    std::optional<room::room::LocalTrack> track;
    std::shared_ptr<ShareFanout> fanout;  // direct shares only
    // The user's own view of the share: the capture fills it while it is wanted.
    std::shared_ptr<VideoView> preview = std::make_shared<VideoView>();

    mutable std::mutex mutex;
    std::optional<std::pair<std::shared_ptr<room::room::Room>, std::string>> publication;  // room, video sid
    std::optional<StreamAudio> stream_audio;
    ShareRequest request;
    std::pair<std::uint32_t, std::uint32_t> sent_size{0, 0};
};

// Starts, keeps or stops the share's sound capture so that exactly the wanted scope
// runs: the shared window's application ("app" for a window), else everything but this
// program. `window_pid` gives a window's process id (0 when unknown). The old capture's
// thread is ended and the new one started on threads of their own, never on the
// runtime's, and the share's mutex is not held while they work. Whether the share's
// sound is on afterwards.
boost::asio::awaitable<bool> switch_stream_audio(ScreenShare& share, CaptureSource source, ShareAudioChoice choice,
                                                 std::function<std::uint32_t(std::uint64_t)> window_pid);

// What hands a running share on beside its own interface (the client core's local
// share): the share itself, for a direct share's engine.
class ScreenShareHolder {
public:
    virtual ~ScreenShareHolder() = default;
    [[nodiscard]] virtual std::shared_ptr<ScreenShare> screen_share() const = 0;
};

struct ShareEnvironment {
    webrtc_binding::PeerConnectionFactory factory;
    std::optional<std::string> pulse_server;  // none: the environment's
    std::chrono::milliseconds first_frame_limit{3000};
    std::function<std::uint32_t(std::uint64_t)> window_pid = x11_window_process_id;
};

// Starts the capture, waits for its first frame and publishes the share in `room`
// (or, without a room, prepares the direct fan-out). Failures are video errors; none
// leaves a capture thread or a track behind.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<ScreenShare>, audio::VoiceError>>
publish_screen_share(ShareRequest request, std::shared_ptr<room::room::Room> room, ShareEnvironment environment);

// The share's own view for the user: with `on` the capture starts filling it and the
// view is handed out; without, the capture stops and its last pictures go, and there
// is none. The capture's preview frames are at most 1280 × 720.
[[nodiscard]] std::shared_ptr<VideoView> share_preview(ScreenShare& share, bool on);

// Stops the capture and the sound and takes both tracks out of the room; never fails.
boost::asio::awaitable<void> unpublish_screen_share(ScreenShare& share);

// The sender of the share's video track as its room holds it now: a recovery's
// republish gives it a new one. None for a direct share and once unpublished.
[[nodiscard]] std::optional<webrtc_binding::RtpTransceiver> share_sender(const ScreenShare& share);

// Rewrites the sender's ceilings for a new sent size, rate or content: the bitrate of
// `share_max_bitrate` and the rate as maximum frame rate on every encoding. The sender
// is rewritten on the library's thread; the call returns without waiting for it.
// Without a sender a warning is all it does.
void set_share_ceilings(const std::optional<webrtc_binding::RtpTransceiver>& sender, std::uint32_t width,
                        std::uint32_t height, const CaptureOptions& options);

}  // namespace oru::media_engine::video
