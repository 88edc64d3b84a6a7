#pragma once

// The inline view: videos drawn inside the main window where the page leaves holes.
// It keeps which videos are shown (one tile per user's stream or camera), where the
// page says each one lies (its viewport), one generation count for both that tells
// the render thread something changed, and the render thread's life: started by the
// first shown tile, stopped when the view is hidden. The drawing itself is the
// renderer's, which the window installs.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oru/desktop/setup.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::client_core {
class Client;
class FrameSource;
}  // namespace oru::client_core

namespace oru::desktop {

struct InlineRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const InlineRect&, const InlineRect&) = default;
};

// The key of a tile: a user's stream (camera false) or camera.
struct VideoKey {
    model::Snowflake user_id;
    bool camera = false;
    friend bool operator==(const VideoKey&, const VideoKey&) = default;
};

struct InlineViewport {
    VideoKey key;
    InlineRect rect;
    InlineRect clip;  // the visible part of rect
    friend bool operator==(const InlineViewport&, const InlineViewport&) = default;
};

// A tile's picture is held weakly: the voice session owns the watch behind it (and
// with it the room, its subscription and its follow task), and ending the watch ends
// the tile with it, whatever the page does. Only a wish for the own share's picture,
// which exists just to keep that picture coming, is the tile's to hold.
struct InlineSource {
    std::weak_ptr<client_core::FrameSource> view;
    const client_core::FrameSource* picture = nullptr;  // what `view` pointed at, to know it again
    std::shared_ptr<client_core::FrameSource> wish;
    VideoKey key;
    bool mirror = false;  // the own camera, drawn flipped
};

// What the render thread reads under the view's lock.
struct InlineShared {
    std::vector<InlineSource> sources;      // in the order first shown
    std::vector<InlineViewport> viewports;  // in the page's order, later ones on top
    std::uint64_t generation = 0;
    // Takes away the tiles whose picture was let go by its owner (the page's viewports
    // stay, as for any tile taken away); their keys, in the order first shown.
    std::vector<VideoKey> drop_released();
};

class InlineView;

// A running render thread; releasing it stops and joins the thread.
class InlineRenderer {
public:
    virtual ~InlineRenderer() = default;
    // The thread ended by itself (its drawing surface failed).
    [[nodiscard]] virtual bool finished() const = 0;
    // Something changed, or a stop is asked for: the thread looks again now.
    virtual void wake() = 0;
    // How a call is run away from the render thread, which cannot stop and join
    // itself: at once for a renderer without a thread of its own.
    [[nodiscard]] virtual std::function<void(std::function<void()>)> elsewhere() const {
        return [](std::function<void()> call) { call(); };
    }
};
// Starts the render thread over the main window; "no main window" or "inline view
// thread: {}" when it cannot.
using InlineRendererStarter =
    std::function<std::expected<std::unique_ptr<InlineRenderer>, std::string>(std::shared_ptr<InlineView>)>;

class InlineView : public std::enable_shared_from_this<InlineView> {
public:
    void set_renderer_starter(InlineRendererStarter starter);

    // The main window's drawable size in physical pixels, which the render thread draws
    // over: 1280 by 800 until the window says otherwise. The shell stores it as the
    // window is set up and on every resize; entering or leaving full screen stores it too.
    // In full screen the viewport stretched over the window takes the new size as well,
    // until the page sends viewports of its own or full screen ends.
    void set_size(std::uint32_t width, std::uint32_t height);
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> size() const {
        const auto both = size_.load();  // read whole: a resize between two reads would mix sizes
        return {static_cast<std::uint32_t>(both >> 32), static_cast<std::uint32_t>(both)};
    }

    // Shows (or re-points) the tile and makes sure the render thread runs; the
    // viewing error (code 10101) otherwise, after which the tile is gone again. The
    // tile keeps `view` only while its owner does; `wish`, when given, it holds
    // itself until it goes.
    [[nodiscard]] std::expected<void, model::CommandLayerError> show(
        VideoKey key, const std::shared_ptr<client_core::FrameSource>& view, bool mirror,
        std::shared_ptr<client_core::FrameSource> wish = nullptr);
    // Takes the tile away; the last one stops the render thread, the page's places
    // kept. An unknown tile is no error and changes nothing.
    void remove(VideoKey key);
    // The stream tile of the user goes, and with it the tile's hold on its picture (the
    // own share stops filling its picture once nothing else holds one).
    void release_stream(model::Snowflake user_id);
    // Takes away the tiles whose picture is gone; the render thread calls it as it
    // looks at the tiles, and stops drawing them. When none is left the render thread
    // is stopped, away from it (see InlineRenderer::elsewhere); the page's places stay.
    [[nodiscard]] std::vector<VideoKey> drop_released();
    // Empties both lists, letting go of every picture, and stops the render thread.
    void hide();
    // Takes every tile away without stopping the render thread (it calls this when it
    // cannot draw), the page's places kept: their keys, in the order first shown.
    [[nodiscard]] std::vector<VideoKey> take_sources();
    // Stores the page's viewports when they differ; wakes the render thread either way.
    void set_viewports(std::vector<InlineViewport> viewports);
    // The main window entered or left full screen at that inner size (drawable pixels),
    // which becomes the view's size. Entering keeps only the largest viewport (the later
    // of equal ones), stretched over the whole window; leaving changes nothing, the page
    // sends its viewports again.
    void set_fullscreen(bool fullscreen, std::uint32_t width, std::uint32_t height);

    template <class F>
    auto with_shared(F&& f) {
        std::lock_guard lock(mutex_);
        return f(shared_);
    }
    [[nodiscard]] bool rendering() const;

private:
    // Wakes the render thread. With tiles listed and no thread (a start failed), tries
    // to start one for them instead.
    void wake();
    // Stops the render thread unless a tile was shown since the view emptied; the
    // page's places stay. The log says whether the last tile ended by itself or was
    // taken away.
    void stop_if_empty(bool ended_by_itself);

    // Held through a whole hide, the join of the render thread included; taken before
    // either lock below.
    std::mutex hide_mutex_;
    mutable std::mutex mutex_;
    InlineShared shared_;
    InnerSize size_;
    // Under mutex_: the whole window as the full-screen viewport was stretched over it.
    std::optional<InlineRect> stretched_;
    mutable std::mutex renderer_mutex_;
    std::unique_ptr<InlineRenderer> renderer_;
    InlineRendererStarter starter_;
    // Under renderer_mutex_: a start for the tiles left failed and was logged; cleared
    // by the next start that works.
    bool start_failed_ = false;
};

}  // namespace oru::desktop
