#pragma once

// Screen, window and camera capture through the engine's capture modules (X11 and
// V4L2 on this platform). Frames go to the program's handlers on the capturing thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oru/webrtc_binding/video.hpp"

namespace oru::webrtc_binding {

struct DesktopCapturerOptions {
    std::uint8_t source_type = 0;  // 0 screens, 1 windows; anything else gives no capturer
    bool include_cursor = false;
};

struct CaptureSource {
    std::int64_t id = 0;
    std::string title;
    std::int64_t display_id = 0;
};

enum class CaptureError : std::uint8_t { Temporary, Permanent };

// One capture result: a frame (valid during the handler call), or why there is none.
using DesktopCaptureHandler = std::function<void(const DesktopFrame* frame, std::optional<CaptureError> error)>;

struct VideoCaptureDevice {
    std::string name;
    std::string unique_id;
    std::string product_id;
};

struct VideoCaptureCapability {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t max_fps = 0;
    std::int32_t video_type = 0;
    friend bool operator==(const VideoCaptureCapability&, const VideoCaptureCapability&) = default;
};

// A camera frame as I420 planes (valid during the call) and its time in microseconds.
struct CameraFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    const std::uint8_t* y = nullptr;
    std::int32_t stride_y = 0;
    const std::uint8_t* u = nullptr;
    std::int32_t stride_u = 0;
    const std::uint8_t* v = nullptr;
    std::int32_t stride_v = 0;
    std::int64_t timestamp_us = 0;
};
using CameraSink = std::function<void(const CameraFrame& frame)>;

namespace bridge {

class DesktopCapturer {
public:
    virtual ~DesktopCapturer() = default;
    virtual std::vector<CaptureSource> get_source_list() = 0;
    virtual void start(DesktopCaptureHandler handler) = 0;
    virtual bool select_source(std::int64_t id) = 0;
    virtual void capture_frame() = 0;
};

class VideoCapturer {
public:
    virtual ~VideoCapturer() = default;
    virtual bool start(std::int32_t width, std::int32_t height, std::int32_t max_fps, CameraSink sink) = 0;
    virtual void stop() = 0;
    virtual VideoCaptureCapability capture_settings() = 0;
};

// The capture entries; the media bridge installs them.
struct CaptureEntries {
    std::function<std::unique_ptr<DesktopCapturer>(DesktopCapturerOptions)> new_desktop_capturer;
    std::function<std::vector<VideoCaptureDevice>()> list_devices;
    std::function<std::vector<VideoCaptureCapability>(const std::string&)> list_capabilities;
    std::function<std::unique_ptr<VideoCapturer>(const std::string&)> new_video_capturer;
};
void install_capture(CaptureEntries entries);

}  // namespace bridge

// A screen or window capturer; empty when the engine has none for the options.
std::unique_ptr<bridge::DesktopCapturer> new_desktop_capturer(DesktopCapturerOptions options);
std::vector<VideoCaptureDevice> list_video_capture_devices();
std::vector<VideoCaptureCapability> list_video_capture_capabilities(const std::string& device_unique_id);
// A camera by its unique id; empty when the engine cannot open it.
std::unique_ptr<bridge::VideoCapturer> new_video_capturer(const std::string& device_unique_id);

}  // namespace oru::webrtc_binding
