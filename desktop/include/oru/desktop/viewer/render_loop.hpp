#pragma once

// The GPU drawing of one stream viewer window: a thread of its own ("oru-viewer-{id}")
// owning the window's renderer, drawing the stream's frames at their own pace with the
// member's camera laid over it (or under it) as the window's inset says, and drawing
// only when something visible changed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "oru/desktop/viewer/inset_layout.hpp"
#include "oru/media_engine/video/view.hpp"

namespace oru::desktop {

// The view of a member's camera, or none while there is no camera to show.
using CameraViewLookup = std::function<std::shared_ptr<media_engine::video::VideoView>()>;

// What the window's GTK side shares with its render thread.
struct ViewerLoopShared {
    std::atomic<std::uint64_t> size{0};  // width in the high 32 bits, height in the low
    std::atomic<bool> stop{false};
    std::atomic<bool> exposed{false};   // the window lost its picture: draw again
    std::atomic<bool> pictured{false};  // a picture was drawn (until then the window shows its colour)
    std::atomic<std::uint64_t> shown{0};

    std::mutex mutex;  // guards the three below, copied on every turn
    std::shared_ptr<media_engine::video::VideoView> view;
    std::optional<ViewerInset> inset;
    CameraViewLookup lookup;

    void set_size(std::uint32_t width, std::uint32_t height) { size = std::uint64_t{width} << 32 | height; }
};

class ViewerRenderLoop {
public:
    // Makes the render thread from its body; the default is a plain std::thread.
    using ThreadMaker = std::function<std::thread(std::move_only_function<void()>)>;
    // Starts drawing on the X window `window` of the display named `display`: none
    // when no renderer can be made for it (waits for the thread's answer), and
    // "viewer thread: {}" when the thread itself cannot be made.
    [[nodiscard]] static std::expected<std::unique_ptr<ViewerRenderLoop>, std::string> start(
        std::uint64_t user_id, std::string display, std::uint64_t window, std::shared_ptr<ViewerLoopShared> shared,
        const ThreadMaker& make_thread = {});
    // Stops the thread within one turn and waits for it.
    ~ViewerRenderLoop();
    ViewerRenderLoop(const ViewerRenderLoop&) = delete;
    ViewerRenderLoop& operator=(const ViewerRenderLoop&) = delete;

private:
    ViewerRenderLoop() = default;
    std::shared_ptr<ViewerLoopShared> shared_;
    std::thread thread_;
};

}  // namespace oru::desktop
