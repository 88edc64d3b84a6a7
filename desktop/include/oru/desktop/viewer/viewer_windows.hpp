#pragma once

// Stream viewer windows: one GTK window per watched user ("viewer-{}"), drawing the
// user's stream from its video view at the frames' own pace, scaled to fit with its
// aspect kept. Opened, found and closed on the GTK main thread; each window is listed
// in the shell's viewer registry so that a sign-out closes it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oru/desktop/viewer/inset_layout.hpp"
#include "oru/desktop/viewer/render_loop.hpp"
#include "oru/desktop/viewer/viewer_controls.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/media_engine/video/view.hpp"

typedef struct _GtkWidget GtkWidget;

namespace oru::desktop {

class ViewerWindows {
public:
    // What makes a window's toplevel; none when it cannot be made.
    using WindowMaker = std::function<GtkWidget*()>;
    explicit ViewerWindows(std::shared_ptr<Viewers> registry, WindowMaker make_window = nullptr);
    ~ViewerWindows();
    ViewerWindows(const ViewerWindows&) = delete;
    ViewerWindows& operator=(const ViewerWindows&) = delete;

    // The user's viewer window showing `view`, reaching the program through `controls`
    // from before it shows: a window already open for the user is only brought
    // forward (it keeps its view and controls), never opened twice; none when it
    // cannot be made, and "viewer thread: {}" when its render thread cannot start.
    // Before its first picture the window shows its background colour. Main thread
    // only.
    [[nodiscard]] std::expected<GtkWidget*, std::string> open(std::uint64_t user_id, const std::string& title,
                                                              std::shared_ptr<media_engine::video::VideoView> view,
                                                              ViewerControls controls = {});
    // Closes the user's window; false when none is open. The window leaves the screen
    // at once; it is destroyed once its render thread has stopped drawing on it, which
    // a closer thread ("oru-viewer-close") waits for, so this never waits for a draw.
    bool close(std::uint64_t user_id);
    // Lays the user's camera over the window's stream as the page chose (none takes it
    // away); the camera's view comes from `lookup`, asked again at most twice a second.
    // A changed inset is logged. False when the user has no window.
    bool show_camera(std::uint64_t user_id, std::optional<model::ViewerCamera> camera, CameraViewLookup lookup);
    [[nodiscard]] std::optional<ViewerInset> inset(std::uint64_t user_id) const;
    // How the user's window reaches the stream's volume; false when it has no window.
    bool set_controls(std::uint64_t user_id, ViewerControls controls);
    // What a menu item or wheel turn in the user's window does (the window's own
    // events come here too); false when the user has no window.
    bool choose(std::uint64_t user_id, std::string_view item);
    bool wheel(std::uint64_t user_id, float notches);
    [[nodiscard]] bool is_open(std::uint64_t user_id) const;
    // Whether one of the windows can be seen now (see `gtk_window_in_view`).
    [[nodiscard]] bool any_in_view() const;
    [[nodiscard]] std::size_t count() const { return windows_.size(); }
    // Frames drawn so far in the user's window.
    [[nodiscard]] std::uint64_t shown(std::uint64_t user_id) const;
    static std::string label(std::uint64_t user_id) { return "viewer-" + std::to_string(user_id); }

    struct Window;

private:
    std::shared_ptr<Viewers> registry_;
    WindowMaker make_window_;
    std::map<std::uint64_t, std::unique_ptr<Window>> windows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace oru::desktop
