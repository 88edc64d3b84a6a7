#pragma once
// The in-game overlay: a small always-on-top window over the application in front
// that lists the people of the user's voice channel and who speaks. This record
// holds what the overlay shows and where; the window itself (made, placed, shown
// and closed on the main thread) is reached through `OverlayWindow`, so the record
// never waits for the main thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oru/codec/shell/shell.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/shell/replies.hpp"
#include "oru/model/shell/snapshot.hpp"

namespace oru::desktop {

using OverlayConfig = codec::OverlayConfig;

// A rectangle in physical screen pixels; right and bottom exclusive.
struct OverlayRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    [[nodiscard]] std::int32_t width() const { return right - left; }
    [[nodiscard]] std::int32_t height() const { return bottom - top; }
    friend bool operator==(const OverlayRect&, const OverlayRect&) = default;
};

struct MonitorArea {
    OverlayRect work;
    double scale = 1.0;
};

// The window in front, as the foreground watcher sees it.
struct ForegroundInfo {
    MonitorArea monitor;
    bool own_process = false;
    bool shell_window = false;  // the desktop or a panel
    bool full_screen = false;
    std::uint64_t window = 0;
    bool minimised = false;  // still in front, but covering nothing
};

// The window's logical size (220 by 350, 290 by 430, 350 by 520).
[[nodiscard]] std::array<std::int32_t, 2> overlay_logical_size(model::Size size);
// Where the window goes on a work area: by the anchor, 12 logical pixels from the
// edges it names (less where the work area is barely larger than the window).
[[nodiscard]] OverlayRect overlay_rect(model::Size size, const OverlayRect& work, double scale, model::Anchor anchor,
                                       double x, double y);
// The list's alignment in the window (horizontal, vertical) for a configuration.
[[nodiscard]] std::array<model::OverlayAlign, 2> overlay_align(const OverlayConfig& config);
// Whether the overlay shows over the window in front.
[[nodiscard]] bool overlay_shows_over(model::ShowWhen rule, const ForegroundInfo& foreground);

// What the main thread does to the window.
struct OverlayPlacement {
    bool shown = false;
    OverlayRect rect;
    bool click_through_changed = false;
    bool click_through = true;
    bool rect_changed = false;
};

// The overlay window's operations, on the main thread (each call posts its work).
class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;
    // Starts making the window; `made` is called (from any thread) with whether it worked.
    virtual void create(std::array<std::int32_t, 2> logical_size, std::function<void(bool made)> made) = 0;
    virtual void close() = 0;
    virtual void place(const OverlayPlacement& placement) = 0;
    // Whether this program's screen captures see the window: not seen, its place is
    // left out of what they send.
    virtual void set_capture_visible(bool visible) = 0;
    // The window's rectangle and its monitor's work area, when known. A placement asked
    // of the window counts as carried out from the moment it is asked: until the window
    // system has answered it, the window's place is the one asked for, never the place
    // the window system still reports from before.
    [[nodiscard]] virtual std::optional<std::pair<OverlayRect, MonitorArea>> where() const = 0;
    // The main window's monitor.
    [[nodiscard]] virtual std::optional<MonitorArea> main_monitor() const = 0;
    // The window in front; none when there is none.
    [[nodiscard]] virtual std::optional<ForegroundInfo> foreground() const = 0;
    // Events: to the overlay page, and to the main page.
    virtual void emit_to_overlay(std::string_view event, std::string json) = 0;
    virtual void emit_to_main(std::string_view event, std::string json) = 0;
};

class Overlay {
public:
    Overlay() = default;
    // The window side is let go outside the lock first: its watcher's thread may be
    // asking this record for a place right now.
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;
    // The window side; none: the overlay is never shown (no X11 here).
    void attach(std::shared_ptr<OverlayWindow> window);

    // The voice record: in voice while connected or reconnecting.
    void voice_update(const model::VoiceStatus& voice);
    // Updates the speaking set; an open window hears it on "overlay://speaking".
    void send_overlay_speaking(model::Snowflake user_id, bool speaking);
    void apply_overlay_config(OverlayConfig config);
    void set_overlay_roster_state(json::Value people);
    void report_overlay_place(bool placing);
    [[nodiscard]] model::OverlayState overlay_state_snapshot() const;
    // The window in front changed or moved.
    void foreground_changed();
    // At shutdown and before an update installs: switched off, window closed.
    void switch_off_and_close();

    [[nodiscard]] bool enabled() const;
    [[nodiscard]] bool window_open() const;
    [[nodiscard]] std::set<model::Snowflake> speaking() const;

private:
    [[nodiscard]] model::OverlayState snapshot_locked() const;
    void send_state_locked();
    void sync_window_locked();
    void place_locked();
    void window_made(bool made);

    mutable std::mutex mutex_;
    std::shared_ptr<OverlayWindow> window_;
    OverlayConfig config_;
    json::Value people_;
    std::set<model::Snowflake> speaking_;
    std::optional<model::Snowflake> channel_;
    bool active_ = false;
    bool placing_ = false;
    bool open_ = false;
    bool creating_ = false;
    bool applied_capture_ = true;  // what the open window was last told; a new one is seen
    bool shown_ = false;
    bool click_through_ = true;
    OverlayRect rect_;
    std::optional<std::uint64_t> last_foreground_;
};

}  // namespace oru::desktop
