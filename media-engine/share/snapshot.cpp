// Share picker pictures: one frame of a screen or window, fitted and encoded.

#include "oru/media_engine/video/snapshot.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <thread>

#include "oru/base/x11_quiet_errors.hpp"
#include "oru/media_engine/image/jpeg.hpp"
#include "oru/webrtc_binding/capture.hpp"

namespace oru::media_engine::video {

namespace {

namespace wb = webrtc_binding;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t largest_window_side = 16384;
constexpr std::uint32_t smallest_box = 16;
constexpr int snapshot_quality = 72;
constexpr std::size_t snapshot_capacity = 16384;
constexpr auto retry_gap = std::chrono::milliseconds(20);

// Whether the window manager marks the window hidden (minimized).
bool marked_hidden(Display* display, Window window) {
    const Atom state = XInternAtom(display, "_NET_WM_STATE", True);
    const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", True);
    if (state == None || hidden == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        found = std::find(atoms, atoms + items, hidden) != atoms + items;
    }
    if (data != nullptr) XFree(data);
    return found;
}

}  // namespace

bool x11_window_shown(std::uint64_t window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    bool shown = false;
    {
        // A window id that names no window only gives an error event, which the
        // default handler would turn into an exit: this connection's are dropped.
        base::x11::QuietErrors quiet(display);
        XWindowAttributes attributes{};
        shown = XGetWindowAttributes(display, static_cast<Window>(window), &attributes) != 0 &&
                attributes.map_state == IsViewable && attributes.width >= 1 && attributes.height >= 1 &&
                static_cast<std::uint32_t>(attributes.width) <= largest_window_side &&
                static_cast<std::uint32_t>(attributes.height) <= largest_window_side;
        if (shown) shown = !marked_hidden(display, static_cast<Window>(window));
    }
    XCloseDisplay(display);
    return shown;
}

std::optional<std::string> encode_jpeg_snapshot(ShareSourceKind kind, std::uint64_t id, std::uint32_t max_width,
                                                std::uint32_t max_height, std::chrono::milliseconds limit) {
    max_width = std::max(max_width, smallest_box);
    max_height = std::max(max_height, smallest_box);
    if (kind == ShareSourceKind::Window && !x11_window_shown(id)) return std::nullopt;
    auto capturer = wb::new_desktop_capturer({static_cast<std::uint8_t>(kind), false});
    if (!capturer) return std::nullopt;
    const auto list = capturer->get_source_list();
    // A window with only the UTF-8 title is left out of the list, yet captured.
    if (std::none_of(list.begin(), list.end(), [&](const auto& e) { return static_cast<std::uint64_t>(e.id) == id; }) &&
        !(kind == ShareSourceKind::Window && capturable_unlisted_window(id)))
        return std::nullopt;
    if (!capturer->select_source(static_cast<std::int64_t>(id))) return std::nullopt;

    // The frame is only valid during the handler: it is fitted there, while the
    // picture is still small work compared to the capture itself.
    std::optional<image::Picture> picture;
    bool failed = false;
    capturer->start([&](const wb::DesktopFrame* frame, std::optional<wb::CaptureError> error) {
        if (error) {
            if (*error == wb::CaptureError::Permanent) failed = true;
            return;
        }
        if (frame == nullptr || frame->width < 1 || frame->height < 1 || frame->stride < 0) return;
        const image::Pixels pixels{frame->data,
                                   frame->size,
                                   static_cast<std::uint32_t>(frame->width),
                                   static_cast<std::uint32_t>(frame->height),
                                   static_cast<std::uint32_t>(frame->stride),
                                   image::PixelLayout::bgra};
        picture = image::fit_bgra(pixels, max_width, max_height);
        if (!picture) failed = true;  // a frame that does not add up will not on the next try
    });
    const auto deadline = Clock::now() + limit;
    for (;;) {
        capturer->capture_frame();
        if (picture || failed || Clock::now() + retry_gap > deadline) break;
        std::this_thread::sleep_for(retry_gap);  // the capturer had no frame yet
    }
    capturer.reset();
    if (!picture) return std::nullopt;
    if (picture->width > image::max_jpeg_side || picture->height > image::max_jpeg_side) return std::nullopt;
    return image::encode_jpeg(picture->pixels(), snapshot_quality, snapshot_capacity);
}

}  // namespace oru::media_engine::video
