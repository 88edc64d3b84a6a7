// The inline view's tiles, viewports and render thread.

#include "oru/desktop/inline_view.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"

namespace oru::desktop {

namespace {

auto inline_log() { return base::logger("oru_desktop::inline"); }

std::string key_text(const VideoKey& key) {
    return fmt::format("VideoKey {{ user_id: {}, camera: {} }}", key.user_id.value, key.camera);
}

}  // namespace

void InlineView::set_renderer_starter(InlineRendererStarter starter) {
    std::lock_guard lock(renderer_mutex_);
    starter_ = std::move(starter);
}

bool InlineView::rendering() const {
    std::lock_guard lock(renderer_mutex_);
    return renderer_ && !renderer_->finished();
}

void InlineView::set_size(std::uint32_t width, std::uint32_t height) {
    size_.store(width, height);
    // The window manager may carry out a full-screen change after the command has
    // told its size: the viewport stretched over the window follows the size it comes to.
    with_shared([&](InlineShared& s) {
        if (!stretched_ || s.viewports.size() != 1) return;
        auto& only = s.viewports.front();
        if (only.rect != *stretched_ || only.clip != *stretched_) return;
        const InlineRect whole{0, 0, width, height};
        if (whole == *stretched_) return;
        only.rect = only.clip = whole;
        stretched_ = whole;
        ++s.generation;
    });
    wake();
}

void InlineView::wake() {
    std::optional<std::string> failure;
    std::size_t left = 0;
    bool again = false;
    {
        std::lock_guard lock(renderer_mutex_);
        if (renderer_) {
            renderer_->wake();
            return;
        }
        // Tiles listed with no thread: the start that would have drawn them failed (a
        // thread that had ended, then a show whose start failed took only its own tile
        // away). They are not left undrawn: every change the page or the window sends
        // tries again.
        left = with_shared([](InlineShared& s) { return s.sources.size(); });
        if (left == 0) return;
        auto started = starter_ ? starter_(shared_from_this())
                                : std::expected<std::unique_ptr<InlineRenderer>, std::string>(
                                      std::unexpected(std::string("no main window")));
        if (started) {
            renderer_ = std::move(*started);
            renderer_->wake();
            again = std::exchange(start_failed_, false);
        } else if (!std::exchange(start_failed_, true)) {
            failure = started.error();  // told once, not on every change while it fails
        }
    }
    if (failure)
        inline_log()->warn("inline view: the {} tiles left are not drawn: {}; trying again on the next change", left,
                           *failure);
    if (again) inline_log()->info("inline view: drawing the {} tiles left again", left);
}

std::vector<VideoKey> InlineShared::drop_released() {
    std::vector<VideoKey> gone;
    std::erase_if(sources, [&](const InlineSource& x) {
        if (!x.view.expired()) return false;
        gone.push_back(x.key);
        return true;
    });
    if (!gone.empty()) ++generation;
    return gone;
}

std::expected<void, model::CommandLayerError> InlineView::show(VideoKey key,
                                                               const std::shared_ptr<client_core::FrameSource>& view,
                                                               bool mirror,
                                                               std::shared_ptr<client_core::FrameSource> wish) {
    std::shared_ptr<client_core::FrameSource> let_go;  // a replaced wish, let go outside the lock
    const bool changed = with_shared([&](InlineShared& s) {
        auto it = std::ranges::find_if(s.sources, [&](const InlineSource& x) { return x.key == key; });
        if (it != s.sources.end()) {
            // One picture handed out again (the own share's comes in a new holder each
            // time) is the same video: the tile keeps its holder and nothing changes.
            if (it->picture == view.get() && !it->view.expired() && it->mirror == mirror) return false;
            it->view = view;
            it->picture = view.get();
            let_go = std::exchange(it->wish, std::move(wish));
            it->mirror = mirror;
        } else {
            s.sources.push_back(InlineSource{view, view.get(), std::move(wish), key, mirror});
        }
        ++s.generation;
        return true;
    });
    let_go.reset();
    std::optional<std::string> failure;
    std::unique_ptr<InlineRenderer> ended;
    {
        std::lock_guard lock(renderer_mutex_);
        if (renderer_ && renderer_->finished()) ended = std::move(renderer_);
        if (!renderer_) {
            if (!starter_) {
                failure = "no main window";
            } else if (auto started = starter_(shared_from_this())) {
                renderer_ = std::move(*started);
                start_failed_ = false;
            } else {
                failure = started.error();
            }
        }
        if (renderer_ && !failure) renderer_->wake();
    }
    const bool replaced = ended != nullptr;
    ended.reset();  // joins a thread that ended by itself
    // A renderer that failed gives its tiles back on its way out, this one too when it
    // landed as that renderer finished: the thread just started has nothing left to
    // draw (the page is told the tile failed) and would wake on for nothing.
    if (replaced && !failure) stop_if_empty(false);
    if (failure) {
        remove(key);
        return std::unexpected(model::CommandLayerError{10101, *failure});
    }
    if (changed) inline_log()->info("inline view: showing {}{}", key.user_id.value, key.camera ? "'s camera" : "");
    return {};
}

std::vector<VideoKey> InlineView::drop_released() {
    bool emptied = false;
    auto gone = with_shared([&](InlineShared& s) {
        auto keys = s.drop_released();
        emptied = !keys.empty() && s.sources.empty();
        return keys;
    });
    for (const auto& key : gone) inline_log()->info("inline view: {} ended, no longer showing it", key_text(key));
    if (!emptied) return gone;
    // The last tile went by itself: as for a removed last tile, the thread stops, so
    // that no thread wakes on for nothing. Called on the render thread, which cannot
    // join itself, so the stop runs where its renderer says. Without a renderer there
    // is no thread to stop: a hide has it already (or is joining this very thread,
    // which must not wait for that hide).
    std::function<void(std::function<void()>)> elsewhere;
    {
        std::lock_guard lock(renderer_mutex_);
        if (renderer_) elsewhere = renderer_->elsewhere();
    }
    if (elsewhere)
        elsewhere([weak = weak_from_this()] {
            if (auto view = weak.lock()) view->stop_if_empty(true);
        });
    return gone;
}

void InlineView::stop_if_empty(bool ended_by_itself) {
    std::lock_guard hiding(hide_mutex_);
    std::unique_ptr<InlineRenderer> renderer;
    {
        // Under the renderer's lock, so that a show either lands before this look (and
        // the view stays) or finds no renderer afterwards and starts one.
        std::lock_guard lock(renderer_mutex_);
        const bool empty = with_shared([&](InlineShared& s) {
            if (!s.sources.empty()) return false;
            ++s.generation;
            return true;
        });
        if (!empty) return;
        renderer = std::move(renderer_);
    }
    if (!renderer) return;
    renderer->wake();
    renderer.reset();  // stops and joins, holding only the hide's own lock
    if (ended_by_itself)
        inline_log()->info("inline view: hidden, its last tile ended");
    else
        inline_log()->info("inline view: hidden");
}

void InlineView::remove(VideoKey key) {
    std::shared_ptr<client_core::FrameSource> released;
    const auto left = with_shared([&](InlineShared& s) {
        auto it = std::ranges::find_if(s.sources, [&](const InlineSource& x) { return x.key == key; });
        if (it != s.sources.end()) {
            released = std::move(it->wish);
            s.sources.erase(it);
            ++s.generation;
            inline_log()->info("inline view: no longer showing {}", key_text(key));
        }
        return s.sources.size();
    });
    released.reset();
    // The last one going stops the thread (as does taking away one that was not there
    // when none is left: a thread with nothing to draw stops) but keeps the page's
    // places: the page may still show the tile's hole (its own camera switched off and
    // on, the service listing it all the while) and sends places only when they change,
    // so a tile shown there again would have none and never be drawn. A place kept
    // draws only its own tile, where the page last put it; a hide clears them.
    if (left > 0)
        wake();
    else
        stop_if_empty(false);
}

void InlineView::release_stream(model::Snowflake user_id) { remove(VideoKey{user_id, false}); }

void InlineView::hide() {
    // One hide at a time, the join included: a hide that returns leaves no thread of
    // the view's still running (shutdown goes on to stop the client then).
    std::lock_guard hiding(hide_mutex_);
    (void)take_sources();
    with_shared([](InlineShared& s) { s.viewports.clear(); });
    std::unique_ptr<InlineRenderer> renderer;
    {
        std::lock_guard lock(renderer_mutex_);
        renderer = std::move(renderer_);
    }
    if (!renderer) return;
    renderer->wake();
    renderer.reset();  // stops and joins, holding only the hide's own lock
    inline_log()->info("inline view: hidden");
}

std::vector<VideoKey> InlineView::take_sources() {
    // The page's places stay: a renderer that could not draw tells the page of each
    // tile, and a camera's hole stays on the page, which sends places only when they
    // change; a later show there must find its place.
    std::vector<InlineSource> taken = with_shared([](InlineShared& s) {
        ++s.generation;
        return std::exchange(s.sources, {});
    });
    std::vector<VideoKey> keys;
    for (const auto& source : taken) keys.push_back(source.key);
    return keys;  // the sources' views are let go here, outside the lock
}

void InlineView::set_viewports(std::vector<InlineViewport> viewports) {
    with_shared([&](InlineShared& s) {
        if (s.viewports == viewports) return;
        stretched_.reset();
        s.viewports = std::move(viewports);
        ++s.generation;
    });
    wake();
}

void InlineView::set_fullscreen(bool fullscreen, std::uint32_t width, std::uint32_t height) {
    size_.store(width, height);
    with_shared([&](InlineShared& s) {
        stretched_.reset();
        if (!fullscreen || s.viewports.empty()) return;
        const auto area = [](const InlineViewport& v) { return std::uint64_t{v.rect.width} * v.rect.height; };
        const InlineViewport* largest = &s.viewports.front();
        for (const auto& v : s.viewports)
            if (area(v) >= area(*largest)) largest = &v;
        const InlineRect whole{0, 0, width, height};
        const InlineViewport only{largest->key, whole, whole};
        stretched_ = whole;
        if (s.viewports.size() == 1 && s.viewports.front() == only) return;
        s.viewports = {only};
        ++s.generation;
    });
    wake();
}

}  // namespace oru::desktop
