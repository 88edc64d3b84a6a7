#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "api/video/i420_buffer.h"
#include "api/video/video_sink_interface.h"
#include "modules/desktop_capture/desktop_and_cursor_composer.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/linux/x11/shared_x_display.h"
#include "modules/desktop_capture/linux/x11/x_error_trap.h"
#include "modules/video_capture/video_capture.h"
#include "modules/video_capture/video_capture_factory.h"
#include "oru/base/x11_quiet_errors.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/capture.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"
#include "rtc_base/logging.h"
#include "thread_class.hpp"

namespace oru::media_bridge {

namespace wb = webrtc_binding;

namespace {

// A handler of the program's that throws would unwind through the library's capturer, or
// out of its capture thread: the program stops instead, naming the callback that failed.
template <class Call>
void guarded_callback(std::string_view callback, Call&& call) noexcept {
    try {
        call();
    } catch (const std::exception& e) {
        wb::fatal_internal_error(std::string(callback) + " failed: " + e.what());
    } catch (...) {
        wb::fatal_internal_error(std::string(callback) + " failed");
    }
}

// ---- Screens and windows (X11) --------------------------------------------------------

// The process a top-level window says it belongs to (_NET_WM_PID), when it says so.
// A window that has gone away meanwhile answers nothing instead of ending the process.
std::optional<long> window_pid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    webrtc::XErrorTrap trap(display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data);
    std::optional<long> pid;
    // Xlib hands 32-bit items back as longs.
    if (trap.GetLastErrorAndDisable() == 0 && status == Success && data != nullptr && type == XA_CARDINAL &&
        format == 32 && count == 1)
        pid = *reinterpret_cast<const long*>(data);
    if (data != nullptr) XFree(data);
    return pid;
}

// The screen (as the screen capturer numbers it: the RandR monitor's name atom, or 0 for
// the one screen without RandR) that holds the centre of a window; -1 when none does.
std::int64_t window_display(Display* display, Window window) {
    webrtc::XErrorTrap trap(display);
    XWindowAttributes attributes{};
    Window child = 0;
    int x = 0, y = 0;
    const Window root = DefaultRootWindow(display);
    const bool placed =
        XGetWindowAttributes(display, window, &attributes) != 0 &&
        XTranslateCoordinates(display, window, root, attributes.width / 2, attributes.height / 2, &x, &y, &child) != 0;
    if (trap.GetLastErrorAndDisable() != 0 || !placed) return webrtc::kFullDesktopScreenId;
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base)) return 0;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    std::int64_t found = webrtc::kFullDesktopScreenId;
    for (int i = 0; i < count; ++i) {
        const auto& m = monitors[i];
        if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) {
            found = static_cast<std::int64_t>(m.name);
            break;
        }
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return found;
}

class BridgeDesktopCapturer final : public wb::bridge::DesktopCapturer, public webrtc::DesktopCapturer::Callback {
public:
    BridgeDesktopCapturer(std::unique_ptr<webrtc::DesktopCapturer> capturer, bool windows,
                          rtc::scoped_refptr<webrtc::SharedXDisplay> x_display)
        : capturer_(std::move(capturer)), windows_(windows), x_display_(std::move(x_display)) {
        // The window capturer asks about other programs' windows over this connection,
        // and a window may close between two questions: not every question the library
        // asks is inside an error trap of its own, and Xlib's default handler would end
        // the process on the error. Such errors on this connection mean "gone".
        if (windows_ && x_display_ && x_display_->display() != nullptr) quiet_.emplace(x_display_->display());
    }

    std::vector<wb::CaptureSource> get_source_list() override {
        webrtc::DesktopCapturer::SourceList sources;
        std::vector<wb::CaptureSource> out;
        if (!capturer_->GetSourceList(&sources)) return out;
        if (!windows_) {
            // A screen is its own display.
            for (const auto& s : sources) out.push_back({s.id, s.title, s.id});
            return out;
        }
        Display* display = x_display_ ? x_display_->display() : nullptr;
        const long own = static_cast<long>(getpid());
        for (const auto& s : sources) {
            const auto window = static_cast<Window>(s.id);
            // The program's own windows (its overlay, its main window) are never offered.
            if (display != nullptr && window_pid(display, window) == own) continue;
            out.push_back(
                {s.id, s.title, display != nullptr ? window_display(display, window) : webrtc::kFullDesktopScreenId});
        }
        return out;
    }
    // The library's capturers take one start in their life and answer a frame only to
    // the callback it gave them (a frame asked for before it, with no callback, crashed
    // the program): a later start replaces the handler alone, and a frame asked for
    // before any start is not asked of the library.
    void start(wb::DesktopCaptureHandler handler) override {
        handler_ = std::move(handler);
        if (std::exchange(started_, true)) return;
        capturer_->Start(this);
    }

    bool select_source(std::int64_t id) override {
        const bool selected = capturer_->SelectSource(id);
        window_chosen_ = window_chosen_ || selected;
        return selected;
    }
    // The library's window capturer aborts the program when asked for a frame before any
    // window has been selected (a window that closed before the share could select it,
    // an id of nothing): that capture answers as the library does for a window that has
    // gone, a permanent failure. Once a window was taken, the library answers itself.
    void capture_frame() override {
        if (!started_) return;
        if (windows_ && !window_chosen_) {
            OnCaptureResult(webrtc::DesktopCapturer::Result::ERROR_PERMANENT, nullptr);
            return;
        }
        capturer_->CaptureFrame();
    }

    void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override {
        if (!handler_) return;
        guarded_callback("DesktopCapturerCallbackWrapper::on_capture_result", [&] {
            if (result != webrtc::DesktopCapturer::Result::SUCCESS || !frame) {
                handler_(nullptr, result == webrtc::DesktopCapturer::Result::ERROR_TEMPORARY
                                      ? wb::CaptureError::Temporary
                                      : wb::CaptureError::Permanent);
                return;
            }
            const wb::DesktopFrame view{
                frame->size().width(), frame->size().height(), frame->stride(), frame->data(),
                static_cast<std::size_t>(frame->stride()) * static_cast<std::size_t>(frame->size().height())};
            handler_(&view, std::nullopt);
        });
    }

private:
    std::unique_ptr<webrtc::DesktopCapturer> capturer_;
    bool windows_;
    rtc::scoped_refptr<webrtc::SharedXDisplay> x_display_;
    std::optional<base::x11::QuietErrors> quiet_;  // before the display goes
    wb::DesktopCaptureHandler handler_;
    bool started_ = false;
    bool window_chosen_ = false;
};

std::unique_ptr<wb::bridge::DesktopCapturer> new_desktop_capturer(wb::DesktopCapturerOptions options) {
    auto capture_options = webrtc::DesktopCaptureOptions::CreateDefault();
    std::unique_ptr<webrtc::DesktopCapturer> capturer =
        options.source_type == 0 ? webrtc::DesktopCapturer::CreateScreenCapturer(capture_options)
                                 : webrtc::DesktopCapturer::CreateWindowCapturer(capture_options);
    if (!capturer) return nullptr;
    if (options.include_cursor)
        capturer = std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(capturer), capture_options);
    return std::make_unique<BridgeDesktopCapturer>(std::move(capturer), options.source_type == 1,
                                                   capture_options.x_display());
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
        // The module turns the frames itself, so they reach the program upright.
        module_->SetApplyRotation(true);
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
        capturing_ = true;
        return true;
    }

    void stop() override {
        if (std::exchange(capturing_, false)) module_->StopCapture();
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
        // The module's capture thread asks for a real-time class where the process may
        // have one; it runs in the ordinary one from its first picture on.
        thread_local bool ordinary = false;
        if (!std::exchange(ordinary, true)) make_this_thread_ordinary();
        std::lock_guard lock(mutex_);
        if (!sink_) return;
        auto i420 = frame.video_frame_buffer()->ToI420();
        if (!i420) return;
        guarded_callback("VideoCaptureSinkWrapper::on_frame", [&] {
            sink_({i420->width(), i420->height(), i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
                   i420->DataV(), i420->StrideV(), frame.timestamp_us()});
        });
    }

private:
    rtc::scoped_refptr<webrtc::VideoCaptureModule> module_;
    std::mutex mutex_;
    wb::CameraSink sink_;
    bool capturing_ = false;
};

std::unique_ptr<wb::bridge::VideoCapturer> new_video_capturer(const std::string& device) {
    // The engine's own verbose copy on the standard error stream, for camera trouble; both
    // settings are process-wide and stay as set.
    if (std::getenv("ORU_CAMERA_DEBUG") != nullptr) {
        rtc::LogMessage::LogToDebug(rtc::LS_VERBOSE);
        rtc::LogMessage::SetLogToStderr(true);
    }
    auto module = webrtc::VideoCaptureFactory::Create(device.c_str());
    if (!module) return nullptr;
    return std::make_unique<BridgeVideoCapturer>(std::move(module));
}

}  // namespace

void install_capture() {
    wb::bridge::install_capture({new_desktop_capturer, list_devices, list_capabilities, new_video_capturer});
}

}  // namespace oru::media_bridge
