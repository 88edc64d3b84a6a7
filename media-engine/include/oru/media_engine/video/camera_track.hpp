#pragma once

// The local camera in the voice room: its "camera" track, published from the camera
// feed with the level's layers, paused (muted, fed no pictures) and taken out again.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "oru/media_engine/audio/voice_error.hpp"
#include "oru/media_engine/video/camera.hpp"
#include "oru/room/room/room.hpp"

namespace oru::media_engine::video {

struct PublishedCamera {
    std::shared_ptr<room::room::Room> room;
    room::room::LocalTrack track;
    std::string sid;
};

// The publish options of the camera at a level: its top layer with the lower layers
// below it, simulcast on.
room::room::PublishOptions camera_publish_options(CameraResolution level);

[[nodiscard]] boost::asio::awaitable<std::expected<PublishedCamera, audio::VoiceError>> publish_camera(
    std::shared_ptr<room::room::Room> room, std::shared_ptr<CameraFeed> feed,
    webrtc_binding::PeerConnectionFactory factory);
// Stops feeding the track and takes it out of the room; a failure is logged.
boost::asio::awaitable<void> unpublish_camera(PublishedCamera camera, std::shared_ptr<CameraFeed> feed);
// Pausing keeps the preview running while the track is muted and fed nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<void, audio::VoiceError>> pause_camera_track(
    const PublishedCamera& camera, CameraFeed& feed, bool paused);

}  // namespace oru::media_engine::video
