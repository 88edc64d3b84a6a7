#pragma once

// The local camera: the machine's cameras (V4L2 through the library's capture module,
// and the test cameras a test registers behind the same interface), opening one into
// the camera feed, and the controller that keeps one camera open with a watchdog that
// notices a camera that has gone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oru/media_engine/audio/voice_error.hpp"
#include "oru/media_engine/video/share_frame.hpp"
#include "oru/media_engine/video/view.hpp"
#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/capture.hpp"

namespace oru::media_engine::video {

enum class CameraKind : std::uint8_t { Builtin = 0, Usb = 1, Virtual = 2 };

struct CameraDevice {
    // "v4l2:" + the unique id the capture module reports (the camera's bus, or its
    // device path), "v4l2:/dev/videoN" for one that reports neither, or "test:" + a
    // test camera's name
    std::string id;
    std::string name;
    CameraKind kind = CameraKind::Usb;
    friend bool operator==(const CameraDevice&, const CameraDevice&) = default;
};

// Every camera, built-in first, then USB, then virtual, each group in the order found.
std::vector<CameraDevice> list_cameras();

// A name that tells a software camera ("virtual", "droidcam", "loopback", ...), in any
// letter case.
[[nodiscard]] bool is_virtual_camera_name(std::string_view name);
// The kind of a V4L2 camera from the bus it reports and its name: virtual without a
// bus, on a software driver's bus or by its name; on a USB bus built in when the
// kernel knows every port up to the first hub not on USB as fixed, USB otherwise
// (also when its device cannot be found under `sysfs`); built in on any other bus.
[[nodiscard]] CameraKind v4l2_camera_kind(std::string_view bus_info, std::string_view name,
                                          const std::filesystem::path& sysfs = "/sys");
// The capture module's devices as cameras, each of the kind its bus and name tell. A
// camera is listed once however many capture nodes it has: devices are told apart by
// their unique id (their bus), or by their name when they report none, and the first
// of two with the same key is the one listed. One without a unique id is named by the
// first video node of its name under `sysfs` ("v4l2:/dev/video3"), or by its name key
// when no node has it, so that every id in the list is its own.
[[nodiscard]] std::vector<CameraDevice> v4l2_cameras(const std::vector<webrtc_binding::VideoCaptureDevice>& devices,
                                                     const std::filesystem::path& sysfs = "/sys");
// What the list of cameras is made from, cheap to read: the video nodes the kernel
// lists with their names, and the test cameras. Only compared: while it stays the same
// the list needs no new enumeration (which opens every video node).
[[nodiscard]] std::string camera_interface_snapshot(const std::filesystem::path& sysfs = "/sys");

// A camera made of software for tests: a moving pattern at the asked size and rate,
// listed as "test:" + its name with kind virtual until it is unplugged.
void plug_test_camera(const std::string& name);
void unplug_test_camera(const std::string& name);
// Test hosts only: every file in the folder is a plugged test camera of that name;
// removing the file unplugs it.
void use_test_camera_folder(std::filesystem::path folder);

// The resolution level of the camera: 360 × (level + 1) lines at most.
enum class CameraResolution : std::uint8_t { r360p = 0, r720p = 1, r1080p = 2 };

// Where camera pictures go: the published track's source (not while paused), the
// preview and the self view (paused or not); when the last picture came; the size
// setting.
struct CameraFeed {
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> last_frame_ms{0};  // since started_at; 0 before the first
    std::atomic<bool> paused{false};
    // The user's own picture, as the tiles draw it; never replaced.
    const std::shared_ptr<VideoView> self_view = std::make_shared<VideoView>();

    void set_resolution_level(CameraResolution level);
    CameraResolution resolution_level() const;
    void set_target(std::shared_ptr<webrtc_binding::bridge::VideoTrackSource> target);
    void set_preview(FrameSink preview);

    // One camera picture: copied out of the capture's planes (which are checked to
    // hold the picture), capped to the level's height and handed on.
    void deliver(const webrtc_binding::CameraFrame& frame);

private:
    mutable std::mutex mutex_;
    CameraResolution level_ = CameraResolution::r720p;
    std::shared_ptr<webrtc_binding::bridge::VideoTrackSource> target_;
    FrameSink preview_;
};

// The camera's size at a level: the height at most 360 × (level + 1) lines, the
// width in proportion, both even and at least 2.
std::pair<std::uint32_t, std::uint32_t> cap_camera_size(std::uint32_t width, std::uint32_t height,
                                                        CameraResolution level);

// A published camera's layers below its top one, smallest first.
struct CameraSimulcastLayer {
    std::uint64_t max_bitrate = 0;
    double max_framerate = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const CameraSimulcastLayer&, const CameraSimulcastLayer&) = default;
};
std::vector<CameraSimulcastLayer> camera_simulcast_layers(CameraResolution level);
// The top layer's bitrate and rate: 600000, 1700000 or 3000000 bit/s at 30.
std::pair<std::uint64_t, double> camera_top_layer(CameraResolution level);

struct CaptureRequest {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::uint32_t fps = 30;
};
CaptureRequest capture_request_for(CameraResolution level);

// An open camera; releasing it stops the capture.
class CameraHandle {
public:
    virtual ~CameraHandle() = default;
};

// Opens a camera by its id into the feed, within `limit`. `lost` is raised when the
// camera stops delivering because it went away.
[[nodiscard]] std::expected<std::unique_ptr<CameraHandle>, audio::VoiceError> open_camera(
    const std::string& id, CaptureRequest request, std::shared_ptr<CameraFeed> feed,
    std::shared_ptr<std::atomic<bool>> lost, std::chrono::milliseconds limit = std::chrono::seconds(5));

class CameraController {
public:
    struct Timings {
        std::chrono::milliseconds period{500};
        std::chrono::milliseconds silence{2500};
    };
    CameraController();
    explicit CameraController(Timings timings);
    ~CameraController();

    const std::shared_ptr<CameraFeed>& feed() const { return feed_; }
    // Opens the camera (nothing when that camera is already open and not lost).
    [[nodiscard]] std::expected<void, audio::VoiceError> open(const std::string& id);
    // Stops the watchdog, then the camera; harmless when nothing is open.
    void close();
    bool lost() const { return *lost_; }
    std::optional<std::string> current() const;

private:
    Timings timings_;
    std::shared_ptr<CameraFeed> feed_;
    std::shared_ptr<std::atomic<bool>> lost_;
    mutable std::mutex camera_mutex_;
    std::optional<std::pair<std::string, std::unique_ptr<CameraHandle>>> camera_;
    std::mutex watchdog_mutex_;
    std::optional<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> watchdog_;
};

}  // namespace oru::media_engine::video
