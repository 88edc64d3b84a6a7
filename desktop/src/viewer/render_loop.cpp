// The render thread of a stream viewer window.

#include "oru/desktop/viewer/render_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <future>
#include <system_error>
#include <vector>

#include "oru/base/log.hpp"
#include "oru/base/thread_name.hpp"
#include "oru/media_engine/video/render.hpp"

namespace oru::desktop {

namespace {

namespace mv = media_engine::video;
using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& viewer_log() {
    static const auto log = base::logger("desktop::viewer");
    return log;
}

// The picture, pacer and view of one camera are made and dropped together, so a new view starts
// without frames or timing from the previous one.
struct Camera {
    mv::ViewerPicture picture;
    mv::FramePacer pacer;
    std::shared_ptr<mv::VideoView> view;
};

// Takes the due frame of a pacer into a picture; false when none is due.
bool upload_due(mv::ViewerRenderer& renderer, mv::FramePacer& pacer, mv::ViewerPicture& picture) {
    auto due = pacer.take_due(mv::Clock::now());
    if (!due || !due->picture) return false;
    mv::upload_viewer_frame(renderer, picture, *due->picture);
    return true;
}

// One pass takes over size and shared settings, waits for frames, uploads those that are due and
// renders if something changed. The renderer and pictures stay local to this thread; other threads
// reach it through the shared state.
void run(std::unique_ptr<mv::ViewerRenderer> renderer, const std::shared_ptr<ViewerLoopShared>& shared) {
    std::uint32_t width = renderer->width(), height = renderer->height();
    mv::ViewerPicture stream;
    stream.backdrop_enabled = false;
    mv::FramePacer stream_pacer;
    std::shared_ptr<mv::VideoView> stream_view;
    std::optional<Camera> camera;
    std::optional<ViewerInset> last_inset;
    // Empty means the camera view is looked up on the next pass that has an inset, without waiting
    // out the 500 ms.
    std::optional<mv::Clock::time_point> camera_checked;
    auto statistics_at = mv::Clock::now();
    std::uint32_t failures = 0;
    while (!shared->stop) {
        // The flag is cleared before drawing, so an expose that arrives during this pass is kept
        // for the next one.
        bool draw = shared->exposed.exchange(false);
        // Size.
        const auto size = shared->size.load();
        // Width is in the high 32 bits and height in the low ones, so a single load gives a
        // matching pair: 1280x720 is stored as (1280 << 32) | 720.
        const auto w = static_cast<std::uint32_t>(size >> 32), h = static_cast<std::uint32_t>(size);
        if (w > 0 && h > 0 && (w != width || h != height)) {
            mv::resize_viewer(*renderer, w, h);
            width = w;
            height = h;
            draw = true;
        }
        // What the window shares: the stream's view and the camera slot.
        std::optional<ViewerInset> inset;
        CameraViewLookup lookup;
        {
            // The lock covers just these copies; the lookup, the waiting and the rendering run
            // without it, so the window's side is not held up by them.
            std::lock_guard lock(shared->mutex);
            if (shared->view != stream_view) {
                stream_view = shared->view;
                // A fresh pacer drops frames queued from the old view. The stream picture is not
                // reset and stays on show until the new view's first frame is uploaded.
                stream_pacer = mv::FramePacer();
            }
            inset = shared->inset;
            lookup = shared->lookup;
        }
        if (!inset) {
            if (camera) draw = true;
            camera.reset();
            camera_checked.reset();
        } else {
            if (inset != last_inset) draw = true;
            const auto now = mv::Clock::now();
            // The lookup is repeated every 500 ms, so a camera that starts, stops or changes its
            // view while the inset stays is noticed within about that time.
            if (!camera_checked || now - *camera_checked >= 500ms) {
                camera_checked = now;
                auto view = lookup ? lookup() : nullptr;
                if (!camera || camera->view != view) {
                    camera.reset();
                    if (view) {
                        camera.emplace();
                        camera->view = std::move(view);
                    }
                    draw = true;
                }
            }
        }
        // Wait for the earliest due frame, at most 40 ms (8 ms with a camera, whose
        // frames do not wake the wait).
        const auto cap = camera ? std::chrono::microseconds(8ms) : std::chrono::microseconds(40ms);
        std::optional<mv::Clock::time_point> due = stream_pacer.next_due();
        if (camera)
            if (auto c = camera->pacer.next_due(); c && (!due || *c < *due)) due = c;
        // The wait ends at the earlier due time: due in 3 ms waits 3 ms, overdue waits 0, and due
        // in 100 ms is cut to the cap so that stop, size and expose are still looked at.
        auto wait = cap;
        if (due)
            wait = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(*due - mv::Clock::now()),
                              std::chrono::microseconds(0), cap);
        if (stream_view) {
            for (auto& frame : stream_view->take(wait)) stream_pacer.push(std::move(frame));
        } else {
            std::this_thread::sleep_for(wait);  // nothing to wait on yet, bounded
        }
        if (upload_due(*renderer, stream_pacer, stream)) {
            ++shared->shown;
            draw = true;
        }
        if (camera) {
            // Taken without a wait, as this pass has already waited on the stream.
            for (auto& frame : camera->view->take()) camera->pacer.push(std::move(frame));
            if (upload_due(*renderer, camera->pacer, camera->picture)) draw = true;
        }
        if (mv::Clock::now() - statistics_at >= 30s) {
            statistics_at = mv::Clock::now();
            viewer_log()->info("viewer: shown {}, dropped {}, jitter margin {}ms", stream_pacer.shown(),
                               stream_pacer.dropped(), static_cast<double>(stream_pacer.jitter_margin_us()) / 1000.0);
        }
        // Stored before the early exits below, so a change of inset counts as new on one pass even
        // when that pass does not draw.
        last_inset = inset;
        if (!draw) continue;
        // Until the stream's first frame nothing is drawn, the window's own colour shows:
        // a camera picture alone would be drawn around an empty large tile (black).
        if (!shared->pictured && !stream.size()) continue;
        shared->pictured = true;

        // The large picture fills the window; the small one sits in the inset's corner
        // once both pictures have frames.
        std::vector<mv::ViewerTile> tiles;
        const mv::ViewerRect whole{0, 0, width, height};
        if (!inset || !camera) {
            // Rounding left from a time as the small picture, before a swap or before the camera
            // went, must not stay on a picture that fills the window.
            stream.frame.reset();
            tiles.push_back({&stream, whole, whole});
        } else {
            auto& large = inset->swap ? camera->picture : stream;
            auto& small = inset->swap ? stream : camera->picture;
            large.frame.reset();
            const auto large_size = large.size(), small_size = small.size();
            // Without both sizes no inset can be placed, so the large picture is drawn alone, even
            // if it is the one without frames.
            if (!large_size || !small_size) {
                tiles.push_back({&large, whole, whole});
            } else {
                auto aspect = [](std::pair<std::uint32_t, std::uint32_t> s) {
                    return std::max<double>(s.first, 1) / std::max<double>(s.second, 1);
                };
                const auto place = place_inset(width, height, aspect(*large_size), aspect(*small_size), *inset);
                small.frame =
                    place.radius > 0 ? std::optional(mv::PictureFrame{place.radius, place.border}) : std::nullopt;
                const mv::ViewerRect corner{place.x, place.y, place.width, place.height};
                tiles.push_back({&large, whole, whole});
                tiles.push_back({&small, corner, corner});
            }
        }
        if (auto drawn = mv::render_viewer(*renderer, tiles); !drawn) {
            ++failures;
            // Logs failures 1, 2, 4, 8 and so on, so a lasting fault does not flood the log. The
            // count covers the whole run and is not reset by a success.
            if (std::has_single_bit(failures))
                viewer_log()->warn("viewer: render failed ({}x): {}", failures, drawn.error().text());
        }
    }
}

}  // namespace

// Blocks until the new thread has tried to make its renderer. There are three results: a running
// loop, nullptr when the renderer failed (already logged), or an error text when no thread could
// be started.
std::expected<std::unique_ptr<ViewerRenderLoop>, std::string> ViewerRenderLoop::start(
    std::uint64_t user_id, std::string display, std::uint64_t window, std::shared_ptr<ViewerLoopShared> shared,
    const ThreadMaker& make_thread) {
    std::unique_ptr<ViewerRenderLoop> loop(new ViewerRenderLoop());
    // Set before anything can fail, because the destructor uses shared_ on the early returns too.
    // Those returns leave stop set, and a later loop given the same shared state would end at
    // once.
    loop->shared_ = shared;
    std::promise<bool> made;
    auto answer = made.get_future();
    // The promise can be moved but not copied, which std::function would not accept.
    std::move_only_function<void()> body = [user_id, display = std::move(display), window, shared,
                                            made = std::move(made)]() mutable {
        const auto name = "oru-viewer-" + std::to_string(user_id);
        base::name_this_thread(name);
        const auto size = shared->size.load();
        // Made on the render thread itself, the one that goes on to use it.
        auto renderer = mv::create_viewer_renderer(display, window, static_cast<std::uint32_t>(size >> 32),
                                                   static_cast<std::uint32_t>(size));
        if (!renderer) {
            viewer_log()->error("viewer: renderer failed: {}", renderer.error().text());
            made.set_value(false);
            return;
        }
        // Releases the waiting opener before the loop starts, since run returns only after stop is
        // set.
        made.set_value(true);
        run(std::move(*renderer), shared);
    };
    // A thread the system will not give is the window's failure, reported to its
    // opener; thrown here it would end the program from the GTK main loop.
    try {
        loop->thread_ = make_thread ? make_thread(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("viewer thread: {}", e.what()));
    }
    if (!answer.get()) {
        loop->thread_.join();
        return nullptr;
    }
    return loop;
}

// Joining waits for the current pass to finish. The caller must not hold the shared mutex, since
// the thread may need it before it looks at stop again.
ViewerRenderLoop::~ViewerRenderLoop() {
    shared_->stop = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace oru::desktop
