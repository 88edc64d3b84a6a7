#pragma once
// The open stream viewer windows, as the shell lists them: each registered by the
// code that opened it together with the way to close it. Signing out and deleting
// the account close them all: a stream of the session that ended must not stay on
// screen.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "oru/model/shell/shell.hpp"

namespace oru::client_core {
class FrameSource;
}

namespace oru::desktop {

class InlineView;

// The stream viewer windows of a shell that has a display. Callable from any thread,
// and never waits: the host queues the work on its own loop and answers from what
// that loop last told (a window just asked for counts as open at once).
class StreamWindowHost {
public:
    virtual ~StreamWindowHost() = default;
    // How the window loop ran an open once it did: the window is there (made or come
    // forward), or the failure text. Called on the window loop, at most once.
    using Opened = std::function<void(std::expected<void, std::string>)>;
    // What the member's window reaches of the program: the stream's volume (its wheel
    // and menu), the volume now and a new one to store and tell the page; and the
    // end of the watch when the user closes the window.
    struct ViewerAccess {
        std::function<float()> volume;
        std::function<void(float)> set_volume;
        std::function<void()> closed;
    };
    // Opens the user's window, titled `title`, on the stream's picture, or brings an
    // open one forward (`source` may then be none; an open window keeps its stream and
    // its access); the failure text of what can be told at once otherwise. The window
    // itself is made later, and `opened` told. `access` is the window's from before it
    // shows: a close by the user however soon ends the watch.
    [[nodiscard]] virtual std::expected<void, std::string> open(std::uint64_t user_id,
                                                                std::shared_ptr<client_core::FrameSource> source,
                                                                std::string title, ViewerAccess access,
                                                                Opened opened) = 0;
    [[nodiscard]] virtual bool is_open(std::uint64_t user_id) = 0;
    // Closes the user's window; false when none was open.
    virtual bool close(std::uint64_t user_id) = 0;
    // Whether any viewer window can be seen now: shown, not minimized and not half
    // covered by another program's window in front.
    [[nodiscard]] virtual bool any_in_view() = 0;
    // Whether the main window can be seen now by the same rule (false without one).
    [[nodiscard]] virtual bool main_in_view() = 0;
    // The member's camera, found by `lookup` (asked again at most twice a second),
    // as an inset of the member's window; no camera takes the inset away. False when
    // the member has no window.
    using CameraLookup = std::function<std::shared_ptr<client_core::FrameSource>()>;
    [[nodiscard]] virtual bool show_camera(std::uint64_t user_id, std::optional<model::ViewerCamera> camera,
                                           CameraLookup lookup) = 0;
};

class Viewers {
public:
    Viewers();
    using Close = std::function<void()>;

    // Registers an open viewer window; the id it is forgotten by.
    std::uint64_t opened(Close close);
    // Forgets a viewer window that closed by itself; an unknown id is ignored.
    void closed(std::uint64_t id);
    [[nodiscard]] std::size_t open_count() const;
    // Closes every open viewer window: they are taken out under the lock and closed
    // after it is released (closing one may call back into this list).
    void close_all();

    // The windows themselves, where the shell has a display.
    void set_host(std::shared_ptr<StreamWindowHost> host);
    [[nodiscard]] std::shared_ptr<StreamWindowHost> host() const;
    // The tiles drawn inside the main window, beside the viewer windows.
    [[nodiscard]] const std::shared_ptr<InlineView>& inline_view() const { return inline_; }

private:
    std::shared_ptr<StreamWindowHost> host_;
    std::shared_ptr<InlineView> inline_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Close> open_;
};

}  // namespace oru::desktop
