#pragma once

// A screen share's choices and its capture: the sources that can be shared, the
// request a share starts from, the encoder ceilings of its size, and the capture
// thread that feeds the share's video source at the chosen rate and height cap.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "oru/media_engine/video/share_frame.hpp"

namespace oru::media_engine::video {

enum class ShareSourceKind : std::uint8_t { Screen = 0, Window = 1 };
std::string_view share_source_kind_debug(ShareSourceKind kind);  // "Screen", "Window"
// A source's label as the log shows it: another program chooses a window's title, so it
// is quoted with its control characters escaped (a line stays one line) and cut when long.
[[nodiscard]] std::string share_label_text(std::string_view label);

enum class ShareAudioChoice : std::uint8_t { None = 0, App = 1, System = 2 };

// A source as the capture side holds it: a screen's index or a window's id.
struct CaptureSource {
    std::string label;
    std::uint64_t id = 0;
    ShareSourceKind kind = ShareSourceKind::Screen;
    friend bool operator==(const CaptureSource&, const CaptureSource&) = default;
};

// What a share is started (or changed) with.
struct ShareRequest {
    std::string label;
    std::uint64_t id = 0;
    ShareSourceKind kind = ShareSourceKind::Screen;
    std::uint32_t fps = 30;  // 15, 30 or 60
    ShareContent content = ShareContent::Motion;
    bool cursor = true;
    bool direct = false;
    ShareAudioChoice audio = ShareAudioChoice::App;
    ShareResolutionCap cap = ShareResolutionCap::r1080p;
};

// The requested rate snapped to 15 (below 23), 30 (23..45) or 60.
std::uint32_t snap_share_fps(std::uint32_t fps);
// A decimal source id, an optional leading "+" allowed; none for anything else.
std::optional<std::uint64_t> parse_share_source_id(std::string_view text);
// The capture options of a request: its rate limited to 1..60.
CaptureOptions share_capture_options(const ShareRequest& request);

// Every screen, then every window, as the desktop capturers list them, then the
// windows the window capturer leaves out.
std::vector<CaptureSource> list_share_windows();
// The windows of other programs that the window manager lists, that have a title and
// that the window capturer leaves out: the minimized ones, and the shown ones that
// name themselves only by their UTF-8 title. Not those kept off the task bar.
std::vector<CaptureSource> left_out_share_windows();
// Each window's title as it reads now: the capturer reads the older title property,
// which a program stops updating once its title leaves Latin-1 (its newer UTF-8 one
// stays current). A window without the newer one keeps the title it has.
void give_current_titles(std::vector<CaptureSource>& sources);
// Whether a window is shown, though the window capturer does not list it, because it
// has only the UTF-8 title: it can be captured all the same.
[[nodiscard]] bool capturable_unlisted_window(std::uint64_t window);

// What the picker shows of a source beside its title: a screen's size and whether it
// is the primary one; a window's application and whether it is minimized. A source
// that cannot be read has none of it.
struct SourceDetails {
    std::optional<std::uint32_t> width, height;
    bool primary = false;
    std::optional<std::string> app;
    bool minimized = false;
};
[[nodiscard]] SourceDetails source_details(ShareSourceKind kind, std::uint64_t id);

// This program's windows that its screen captures leave out (a window that asked not
// to be seen in captures): each share paints their place on its screen black.
void set_left_out_of_capture(std::uint64_t window, bool left_out);
[[nodiscard]] std::vector<std::uint64_t> windows_left_out_of_capture();
// A place on a captured screen, in its pixels from its top-left corner.
struct CaptureArea {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const CaptureArea&, const CaptureArea&) = default;
};
// Where the shown ones of `windows` lie on the screen `screen` (as the screen
// capturer numbers it); blocks on the X server.
[[nodiscard]] std::vector<CaptureArea> capture_areas_of(std::uint64_t screen,
                                                        const std::vector<std::uint64_t>& windows);
// The captured picture (B G R A rows of `stride` bytes) with `areas` painted black:
// a copy, or none when no area lies inside it.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> leave_out_of_picture(const webrtc_binding::DesktopFrame& frame,
                                                                            const std::vector<CaptureArea>& areas);

// Whether `window` is still a window of the X server (minimized, hidden or shown);
// blocks on the X server.
[[nodiscard]] bool window_exists(std::uint64_t window);

// Brings a minimized window back so that it can be captured, waiting up to `limit`
// for it to show: true when it was minimized (whether or not it came back in time),
// false at once otherwise.
bool restore_minimized_window(std::uint64_t window, std::chrono::milliseconds limit = std::chrono::seconds(2));

// The bitrate ceiling of a sent size: pixels × fps × 0.08 (detail) or 0.07 (motion),
// at least 0.8 Mbit/s and at most 8, 14 or 30 Mbit/s by the pixel count.
std::uint64_t share_max_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps, ShareContent content);

// The size of a source's first frame, or why there is none.
using ShareStartReply = std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string>;

// The capture thread of one share ("oru-screen-capture"). Frames are converted only
// once the sink is set; the share ends itself on a permanent capture error or when
// the shared window goes away (`ended`).
class ShareCapture {
public:
    struct Start {
        CaptureSource source;
        bool cursor = true;
        std::shared_ptr<SharedCaptureOptions> options;
        // Where the preview's frames go while one is wanted; may be empty.
        FrameSink preview;
        std::chrono::milliseconds window_check{500};
        // Told once, on the capture thread, of the first frame's size or the error.
        std::function<void(const ShareStartReply&)> on_started;
    };

    // Starts the thread; `wait_started` then gives the first frame's size.
    static std::shared_ptr<ShareCapture> start(Start start);
    ~ShareCapture();

    // The first frame's size (before the cap) or the error, within `bound`; "the
    // capture did not start in time" when nothing came.
    ShareStartReply wait_started(std::chrono::milliseconds bound);
    // The share's video target; set once the video source exists.
    void set_sink(FrameSink sink);
    // Switches to another source; its first frame's size, or the error (the previous
    // source is captured again). Waits until the switch is over.
    ShareStartReply switch_source(CaptureSource source, bool cursor, std::chrono::milliseconds bound);
    void set_preview_wanted(bool wanted) { preview_wanted_ = wanted; }
    // The size of the last captured frame (before the cap).
    std::pair<std::uint32_t, std::uint32_t> source_size() const;
    bool ended() const { return ended_; }
    // Raises stop and joins the thread; harmless twice.
    void stop();

    ShareCapture() = default;

private:
    struct Switch;
    void run(Start start);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<ShareStartReply> started_;
    FrameSink sink_;
    std::vector<std::shared_ptr<Switch>> switches_;
    std::pair<std::uint32_t, std::uint32_t> source_size_{0, 0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> preview_wanted_{false};
    std::atomic<bool> thread_done_{false};
    std::thread thread_;
};

}  // namespace oru::media_engine::video
