#include <cstdlib>
#include <memory>
#include <mutex>

#include "api/video/i420_buffer.h"
#include "api/video/video_sink_interface.h"
#include "modules/desktop_capture/desktop_and_cursor_composer.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/video_capture/video_capture.h"
#include "modules/video_capture/video_capture_factory.h"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/capture.hpp"
#include "rtc_base/logging.h"

namespace oru::media_bridge {

namespace wb = webrtc_binding;

namespace {

// ---- Screens and windows (X11) --------------------------------------------------------

class BridgeDesktopCapturer final : public wb::bridge::DesktopCapturer, public webrtc::DesktopCapturer::Callback {
public:
    explicit BridgeDesktopCapturer(std::unique_ptr<webrtc::DesktopCapturer> capturer)
        : capturer_(std::move(capturer)) {}

    std::vector<wb::CaptureSource> get_source_list() override {
        webrtc::DesktopCapturer::SourceList sources;
        std::vector<wb::CaptureSource> out;
        if (!capturer_->GetSourceList(&sources)) return out;
        // This library does not report a display per source.
        for (const auto& s : sources) out.push_back({s.id, s.title, 0});
        return out;
    }

    void start(wb::DesktopCaptureHandler handler) override {
        handler_ = std::move(handler);
        capturer_->Start(this);
    }

    bool select_source(std::int64_t id) override { return capturer_->SelectSource(id); }
    void capture_frame() override { capturer_->CaptureFrame(); }

    void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override {
        if (!handler_) return;
        if (result != webrtc::DesktopCapturer::Result::SUCCESS || !frame) {
            handler_(nullptr, result == webrtc::DesktopCapturer::Result::ERROR_TEMPORARY ? wb::CaptureError::Temporary
                                                                                         : wb::CaptureError::Permanent);
            return;
        }
        const wb::DesktopFrame view{
            frame->size().width(), frame->size().height(), frame->stride(), frame->data(),
            static_cast<std::size_t>(frame->stride()) * static_cast<std::size_t>(frame->size().height())};
        handler_(&view, std::nullopt);
    }

private:
    std::unique_ptr<webrtc::DesktopCapturer> capturer_;
    wb::DesktopCaptureHandler handler_;
};

std::unique_ptr<wb::bridge::DesktopCapturer> new_desktop_capturer(wb::DesktopCapturerOptions options) {
    auto capture_options = webrtc::DesktopCaptureOptions::CreateDefault();
    std::unique_ptr<webrtc::DesktopCapturer> capturer =
        options.source_type == 0 ? webrtc::DesktopCapturer::CreateScreenCapturer(capture_options)
                                 : webrtc::DesktopCapturer::CreateWindowCapturer(capture_options);
    if (!capturer) return nullptr;
    if (options.include_cursor)
        capturer = std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(capturer), capture_options);
    return std::make_unique<BridgeDesktopCapturer>(std::move(capturer));
}

// ---- Cameras (V4L2) ---------------------------------------------------------------------

std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> device_info() {
    return std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>(webrtc::VideoCaptureFactory::CreateDeviceInfo());
}

std::vector<wb::VideoCaptureDevice> list_devices() {
    std::vector<wb::VideoCaptureDevice> out;
    auto info = device_info();
    if (!info) return out;
    for (std::uint32_t i = 0; i < info->NumberOfDevices(); ++i) {
        char name[256] = {}, unique_id[1024] = {}, product_id[128] = {};
        if (info->GetDeviceName(i, name, sizeof name, unique_id, sizeof unique_id, product_id, sizeof product_id) != 0)
            continue;
        out.push_back({name, unique_id, product_id});
    }
    return out;
}

std::vector<wb::VideoCaptureCapability> list_capabilities(const std::string& device) {
    std::vector<wb::VideoCaptureCapability> out;
    auto info = device_info();
    if (!info) return out;
    const auto count = info->NumberOfCapabilities(device.c_str());
    for (std::int32_t i = 0; i < count; ++i) {
        webrtc::VideoCaptureCapability c;
        if (info->GetCapability(device.c_str(), static_cast<std::uint32_t>(i), c) != 0) continue;
        out.push_back({c.width, c.height, c.maxFPS, static_cast<std::int32_t>(c.videoType)});
    }
    return out;
}

class BridgeVideoCapturer final : public wb::bridge::VideoCapturer, public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    explicit BridgeVideoCapturer(rtc::scoped_refptr<webrtc::VideoCaptureModule> module) : module_(std::move(module)) {}
    ~BridgeVideoCapturer() override { stop(); }

    bool start(std::int32_t width, std::int32_t height, std::int32_t max_fps, wb::CameraSink sink) override {
        stop();
        {
            std::lock_guard lock(mutex_);
            sink_ = std::move(sink);
        }
        module_->RegisterCaptureDataCallback(this);
        webrtc::VideoCaptureCapability capability;
        capability.width = width;
        capability.height = height;
        capability.maxFPS = max_fps;
        capability.videoType = webrtc::VideoType::kI420;
        if (module_->StartCapture(capability) != 0) {
            stop();
            return false;
        }
        return true;
    }

    void stop() override {
        module_->StopCapture();
        module_->DeRegisterCaptureDataCallback();
        std::lock_guard lock(mutex_);
        sink_ = nullptr;
    }

    wb::VideoCaptureCapability capture_settings() override {
        webrtc::VideoCaptureCapability c;
        if (module_->CaptureSettings(c) != 0) return {};
        return {c.width, c.height, c.maxFPS, static_cast<std::int32_t>(c.videoType)};
    }

    void OnFrame(const webrtc::VideoFrame& frame) override {
        std::lock_guard lock(mutex_);
        if (!sink_) return;
        auto i420 = frame.video_frame_buffer()->ToI420();
        if (!i420) return;
        sink_({i420->width(), i420->height(), i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
               i420->DataV(), i420->StrideV(), frame.timestamp_us()});
    }

private:
    rtc::scoped_refptr<webrtc::VideoCaptureModule> module_;
    std::mutex mutex_;
    wb::CameraSink sink_;
};

std::unique_ptr<wb::bridge::VideoCapturer> new_video_capturer(const std::string& device) {
    if (std::getenv("ORU_CAMERA_DEBUG") != nullptr) rtc::LogMessage::LogToDebug(rtc::LS_VERBOSE);
    auto module = webrtc::VideoCaptureFactory::Create(device.c_str());
    if (!module) return nullptr;
    return std::make_unique<BridgeVideoCapturer>(std::move(module));
}

}  // namespace

void install_capture() {
    wb::bridge::install_capture({new_desktop_capturer, list_devices, list_capabilities, new_video_capturer});
}

}  // namespace oru::media_bridge
