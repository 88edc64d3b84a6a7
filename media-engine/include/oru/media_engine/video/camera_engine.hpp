#pragma once

// The client's camera engine on this machine: the camera controller and its devices,
// the camera track in the voice room, the preview pictures and the remote cameras
// received from the room.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "oru/client_core/camera.hpp"
#include "oru/media_engine/video/camera.hpp"
#include "oru/media_engine/video/view.hpp"
#include "oru/room/room/events.hpp"

namespace oru::room::room {
class Room;
}

namespace oru::media_engine::video {

// The engine on the process's WebRTC runtime.
std::shared_ptr<client_core::CameraEngine> make_camera_engine();

// How often a remote camera's watch looks at the room of its own accord, between the
// wake-ups it is given: never sooner than `least_wait` after a look, never later
// than `longest_wait`.
struct RemoteCameraTimings {
    std::chrono::milliseconds least_wait{10};
    std::chrono::milliseconds longest_wait{1000};
};

// Whether a room event is one a watch of these identities' camera looks again for:
// the room lost or regained, or a listed member joining, leaving, or their tracks
// changing.
bool camera_event_concerns(const room::room::RoomEvent& event, const std::vector<std::string>& identities);

// Watches, on the executor, the camera of the member who is in the room under one of
// the identities, at the layer (`no_layer`: none for now). Its task keeps the picture
// coming until the watch goes or the room does.
std::shared_ptr<client_core::RemoteCameraWatch> watch_remote_camera(boost::asio::any_io_executor executor,
                                                                    std::shared_ptr<room::room::Room> room,
                                                                    std::vector<std::string> identities,
                                                                    std::uint8_t layer,
                                                                    RemoteCameraTimings timings = {});

// The slot the preview pictures wait in: filled only while pictures are asked for
// (the last request less than 2 s ago), at most 360 lines, one picture at a time.
class CameraPreviewSlot {
public:
    // Notes a request and takes the kept picture, if any.
    std::shared_ptr<webrtc_binding::I420Buffer> take();
    // A captured picture: kept (replacing the one kept) while it is asked for.
    void offer(const webrtc_binding::I420Buffer& picture);

private:
    Clock::time_point started_ = Clock::now();
    std::atomic<std::int64_t> requested_ms_{0};  // 0: never asked
    std::mutex mutex_;
    std::shared_ptr<webrtc_binding::I420Buffer> kept_;
};

// The preview picture as JPEG: at most `max_width` wide (the height in proportion,
// even, at least 2), mirrored left to right, quality 75. None when encoding fails.
std::optional<std::string> camera_preview_jpeg(const webrtc_binding::I420Buffer& picture, std::uint32_t max_width);
// One BT.601 limited-range conversion of an I420 picture to RGB, 3 bytes a pixel.
std::vector<std::uint8_t> i420_to_rgb(const webrtc_binding::I420Buffer& picture);

}  // namespace oru::media_engine::video
