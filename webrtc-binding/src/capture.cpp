/*
 * Forwards capture requests to a table of callables that install_capture puts in place. A request
 * copies the table under the mutex and calls through its copy once the lock is released, so a slow
 * entry doesn't hold up an install. An entry that isn't set yields null or an empty list.
 */
#include "oru/webrtc_binding/capture.hpp"

#include <mutex>

namespace oru::webrtc_binding {

namespace {

std::mutex g_mutex;
bridge::CaptureEntries g_entries;

bridge::CaptureEntries entries() {
    std::lock_guard lock(g_mutex);
    return g_entries;
}

}  // namespace

void bridge::install_capture(CaptureEntries installed) {
    std::lock_guard lock(g_mutex);
    g_entries = std::move(installed);
}

std::unique_ptr<bridge::DesktopCapturer> new_desktop_capturer(DesktopCapturerOptions options) {
    // A source type above 1 gives null before the table is read.
    if (options.source_type > 1) return nullptr;
    auto e = entries();
    return e.new_desktop_capturer ? e.new_desktop_capturer(options) : nullptr;
}

std::vector<VideoCaptureDevice> list_video_capture_devices() {
    auto e = entries();
    return e.list_devices ? e.list_devices() : std::vector<VideoCaptureDevice>{};
}

std::vector<VideoCaptureCapability> list_video_capture_capabilities(const std::string& device_unique_id) {
    auto e = entries();
    return e.list_capabilities ? e.list_capabilities(device_unique_id) : std::vector<VideoCaptureCapability>{};
}

std::unique_ptr<bridge::VideoCapturer> new_video_capturer(const std::string& device_unique_id) {
    auto e = entries();
    return e.new_video_capturer ? e.new_video_capturer(device_unique_id) : nullptr;
}

}  // namespace oru::webrtc_binding
