// The local camera's track in the voice room.

#include "oru/media_engine/video/camera_track.hpp"

#include "oru/base/log.hpp"

namespace oru::media_engine::video {
namespace {

namespace rr = room::room;
using audio::VoiceError;

const std::shared_ptr<spdlog::logger>& camera_log() {
    static const auto log = base::logger("media_engine::video::camera");
    return log;
}

}  // namespace

rr::PublishOptions camera_publish_options(CameraResolution level) {
    rr::PublishOptions options;
    options.source = rr::TrackSource::Camera;
    // The smallest level sends its one layer alone.
    options.simulcast = level != CameraResolution::r360p;
    options.video_codec = rr::VideoCodec::H264;
    const auto [bitrate, fps] = camera_top_layer(level);
    options.video_encoding = rr::VideoEncoding{bitrate, fps};
    std::vector<rr::VideoPreset> presets;
    for (const auto& layer : camera_simulcast_layers(level))
        presets.push_back(
            rr::VideoPreset{layer.width, layer.height, rr::VideoEncoding{layer.max_bitrate, layer.max_framerate}});
    options.simulcast_presets = std::move(presets);
    return options;
}

boost::asio::awaitable<std::expected<PublishedCamera, VoiceError>> publish_camera(
    std::shared_ptr<rr::Room> room, std::shared_ptr<CameraFeed> feed, webrtc_binding::PeerConnectionFactory factory) {
    const auto level = feed->resolution_level();
    const auto lines = 360 * (static_cast<std::uint32_t>(level) + 1);
    const auto [width, height] = cap_camera_size(lines * 16 / 9, lines, level);
    auto source =
        factory.create_video_source(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), false);
    // Made on the library's thread: a busy peer holding it holds only this publish.
    auto making = rr::create_local_video_track_in_library("camera", factory, source);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(VoiceError::video("publish camera: " + made.error().text()));
    auto track = std::move(*made);
    auto published = co_await room->publish_track(track, camera_publish_options(level));
    if (!published) co_return std::unexpected(VoiceError::video("publish camera: " + published.error().text()));
    feed->set_target(source);
    camera_log()->info("camera: published {}x{}", width, height);
    co_return PublishedCamera{room, track, published->state->sid};
}

namespace {

// The id the camera's track is published under now: a restart publishes it again
// under a new one.
std::optional<std::string> current_camera_sid(const PublishedCamera& camera) {
    if (auto publication = camera.room->local_publication_of(camera.track)) return publication->state->sid;
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> unpublish_camera(PublishedCamera camera, std::shared_ptr<CameraFeed> feed) {
    feed->set_target(nullptr);
    auto removed = co_await camera.room->unpublish_track(camera.sid);
    if (!removed)
        if (auto now = current_camera_sid(camera); now && *now != camera.sid) {
            auto again = camera.room->unpublish_track(*now);
            removed = co_await std::move(again);
        }
    if (!removed) camera_log()->warn("unpublishing camera: {}", removed.error().text());
    camera_log()->info("camera: unpublished");
}

// The track itself is muted: its mute follows it to whatever publication it has now,
// which tells the server and the room.
boost::asio::awaitable<std::expected<void, VoiceError>> pause_camera_track(const PublishedCamera& camera,
                                                                           CameraFeed& feed, bool paused) {
    feed.paused = paused;
    camera.track.set_muted(paused);
    co_return std::expected<void, VoiceError>{};
}

}  // namespace oru::media_engine::video
