// The inline view's render thread: it paces every shown video's frames, draws the due
// pictures with the GPU (camera tiles over their backdrop) into a picture of the main
// window's size (as the view holds it) and hands each tile's visible part to the layer
// under the page on the main context, which paints them at the rectangles the page
// reports. The page lies over the layer and leaves it visible only through its holes,
// so whatever the page draws over a video (bars, badges, panels) is seen. Without a
// GPU library the due pictures are converted and scaled in software instead.

#include "oru/base/thread_name.hpp"
#include "oru/desktop/viewer/inline_tiles.hpp"
#include "oru/desktop/viewer/latest_per_key.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "oru/base/background_threads.hpp"
#include "oru/base/log.hpp"
#include "oru/desktop/main_post.hpp"
#include "oru/desktop/viewer/picture_paint.hpp"
#include "oru/media_engine/video/render.hpp"
#include "oru/media_engine/video/watched_video.hpp"

namespace oru::desktop {

namespace {

namespace mv = media_engine::video;
namespace wb = webrtc_binding;

using namespace std::chrono_literals;

constexpr auto idle_wait = std::chrono::milliseconds(40);
constexpr auto lookahead = std::chrono::milliseconds(8);
// Gaps between two pictures of one video longer than this are a still or a start,
// not a rate to pace the drawing by.
constexpr auto longest_paced_gap = std::chrono::milliseconds(250);

// A video's rate, from the times its last few pictures were taken. One gap alone is
// not a rate: a late wake-up of the drawing thread makes one short gap and one long,
// and paced by the short one the tiles were drawn each on its own picture just when
// the machine had the least to spare.
class Cadence {
public:
    void take(mv::Clock::time_point now) {
        if (count_ > 0 && now - times_[(next_ + times_.size() - 1) % times_.size()] > longest_paced_gap)
            count_ = 0;  // a still or a start: the rate is measured afresh
        times_[next_] = now;
        next_ = (next_ + 1) % times_.size();
        count_ = std::min(count_ + 1, times_.size());
    }
    // The mean gap over the pictures kept; zero before there are two.
    [[nodiscard]] mv::Clock::duration gap() const {
        if (count_ < 2) return {};
        const auto newest = times_[(next_ + times_.size() - 1) % times_.size()];
        const auto oldest = times_[(next_ + times_.size() - count_) % times_.size()];
        return (newest - oldest) / static_cast<int>(count_ - 1);
    }

private:
    std::array<mv::Clock::time_point, 8> times_{};
    std::size_t next_ = 0, count_ = 0;
};

// One picture for a tile, B G R x: a converted frame to be fitted into the tile, or
// (`drawn`) the tile's visible part as the GPU drew it, painted as it is at `at`.
struct Picture {
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0, height = 0;
    bool drawn = false;
    InlineRect at;
};

using TileKey = std::pair<std::uint64_t, bool>;

// Where a tile is drawn: its rectangle and the part of it left visible, in drawable
// pixels, and its place in the drawing order (later ones on top).
struct Placement {
    TileKey key;
    InlineRect rect, clip;
    bool mirror = false;
    std::size_t order = 0;
};

// What the render thread shares with the main context: its stop, its wake and the
// thread itself.
struct Control {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::shared_ptr<mv::ViewWake> wake = std::make_shared<mv::ViewWake>();
    std::mutex join_mutex;
    std::thread thread;

    // Stops the thread and waits for it; more than one caller is fine.
    void halt() {
        stop = true;
        wake->signal();
        std::lock_guard lock(join_mutex);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
};

// The layer under the page, on the main context only: it paints each tile's latest
// picture, fitted into the tile's rectangle and cut to its visible part, and nothing
// elsewhere, so the page above shows through wherever it paints.
struct Layer {
    GtkWidget* area = nullptr;
    gulong draw_id = 0, size_id = 0, destroy_id = 0;
    std::shared_ptr<Control> control;
    struct Tile {
        Placement place;
        Picture picture;
    };
    std::map<TileKey, Tile> tiles;
    // Pictures of tiles not placed yet, the newest of each, and the placings since.
    struct Early {
        Picture picture;
        int placings = 0;
    };
    std::map<TileKey, Early> early;

    void attach(GtkWidget* widget) {
        area = widget;
        g_object_add_weak_pointer(G_OBJECT(area), reinterpret_cast<gpointer*>(&area));
        draw_id = g_signal_connect(area, "draw", G_CALLBACK(&Layer::on_draw), this);
        size_id = g_signal_connect(area, "size-allocate", G_CALLBACK(&Layer::on_size), this);
        control->wake->signal();  // the thread looks again now that it has a layer
        // With the window gone there is nothing to draw on: the thread ends.
        destroy_id = g_signal_connect(
            area, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Layer*>(data)->control->halt(); }),
            this);
    }

    void detach() {
        tiles.clear();
        if (area == nullptr) return;
        g_signal_handler_disconnect(area, draw_id);
        g_signal_handler_disconnect(area, size_id);
        g_signal_handler_disconnect(area, destroy_id);
        g_object_remove_weak_pointer(G_OBJECT(area), reinterpret_cast<gpointer*>(&area));
        gtk_widget_queue_draw(area);
        area = nullptr;
    }

    // The size drawn over is the view's, which the shell keeps; the layer's new size
    // only tells the thread to look again.
    static void on_size(GtkWidget*, GdkRectangle*, gpointer data) {
        static_cast<Layer*>(data)->control->wake->signal();
    }

    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<Layer*>(data);
        const double scale = std::max(gtk_widget_get_scale_factor(widget), 1);
        std::vector<const Tile*> order;
        for (const auto& [key, tile] : self->tiles) order.push_back(&tile);
        std::ranges::stable_sort(order, {}, [](const Tile* t) { return t->place.order; });
        for (const Tile* tile : order) {
            const auto& [key, rect, clip, mirror, index] = tile->place;
            if (clip.width <= 0 || clip.height <= 0) continue;
            cairo_save(cr);
            cairo_scale(cr, 1 / scale, 1 / scale);
            cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
            cairo_clip(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_paint(cr);
            const auto& p = tile->picture;
            if (p.drawn) {
                const PaintArea at{static_cast<double>(p.at.x), static_cast<double>(p.at.y),
                                   static_cast<double>(p.at.width), static_cast<double>(p.at.height)};
                paint_picture_fitted(cr, p.pixels, p.width, p.height, at, false, CAIRO_FILTER_NEAREST);
            } else {
                const PaintArea area{static_cast<double>(rect.x), static_cast<double>(rect.y),
                                     static_cast<double>(rect.width), static_cast<double>(rect.height)};
                paint_picture_fitted(cr, p.pixels, p.width, p.height, area, mirror, CAIRO_FILTER_GOOD);
            }
            cairo_restore(cr);
        }
        return FALSE;
    }

    // Brings the tiles to the viewports; a tile no longer placed goes with its picture.
    void place(const std::vector<Placement>& placed) {
        std::map<TileKey, Tile> next;
        for (const auto& p : placed) {
            auto& tile = next[p.key];
            if (auto old = tiles.find(p.key); old != tiles.end()) tile.picture = std::move(old->second.picture);
            if (auto first = early.find(p.key); first != early.end()) {
                tile.picture = std::move(first->second.picture);
                early.erase(first);
            }
            tile.place = p;
        }
        tiles = std::move(next);
        // A tile comes in over more than one placing (its source, then its viewport): its
        // early picture waits for a few, and goes with a tile that never comes.
        for (auto it = early.begin(); it != early.end();)
            it = ++it->second.placings > 3 ? early.erase(it) : std::next(it);
        if (area != nullptr) gtk_widget_queue_draw(area);
    }

    void show(TileKey key, Picture picture) {
        if (area == nullptr) return;
        auto it = tiles.find(key);
        if (it == tiles.end()) {
            // A new tile's first picture may come before its place: pictures are taken in
            // one call per batch, which a stalled main loop may run before the placings
            // queued after it was. The newest is kept for the placings to come.
            early.insert_or_assign(key, Early{std::move(picture), 0});
            return;
        }
        it->second.picture = std::move(picture);
        // The whole layer is drawn again, not only the tile's part: the page's view over
        // it draws its content only where it was itself changed unless all of the window
        // is drawn, so a redraw of a part would lay the picture over the page there (its
        // ring, its name and every bar over the video gone). The page is not asked to
        // repaint: its view draws what it has.
        gtk_widget_queue_draw(area);
    }
};

mv::ViewerRect viewer_rect(const InlineRect& r) { return {r.x, r.y, r.width, r.height}; }

TileKey tile_key(const VideoKey& key) { return {key.user_id.value, key.camera}; }

std::string size_payload(const VideoKey& key, std::uint32_t width, std::uint32_t height) {
    return fmt::format(R"({{"userId":"{}","camera":{},"width":{},"height":{}}})", key.user_id.value, key.camera, width,
                       height);
}

class GtkInlineRenderer final : public InlineRenderer {
public:
    // `layer` is held by the caller for this call.
    GtkInlineRenderer(const std::shared_ptr<InlineView>& view, GtkWidget* layer, InlineEventSink events,
                      InlineGpuMaker gpu, InlineMainPost post)
        : view_(view),
          events_(std::move(events)),
          gpu_maker_(std::move(gpu)),
          post_(std::move(post)),
          layer_(std::make_shared<Layer>()) {
        layer_->control = control_;
        // The layer is a GTK object: it is taken up on the main context.
        g_object_ref(layer);
        post_on_main_loop([layer = layer_, widget = layer] {
            if (!layer->control->stop) layer->attach(widget);
            g_object_unref(widget);
        });
    }
    ~GtkInlineRenderer() override {
        control_->halt();
        // The layer is a GTK object: it is let go on the main context.
        post_on_main_loop([layer = std::move(layer_)] { layer->detach(); });
    }
    [[nodiscard]] bool finished() const override { return control_->done; }
    void wake() override { control_->wake->signal(); }
    // A call that stops this thread waits for it: on a thread of its own, so that
    // neither the main loop stalls on the join nor `post_` (which may wait for its
    // call) waits on that call. Only when no thread can be had, straight to the main
    // loop.
    [[nodiscard]] std::function<void(std::function<void()>)> elsewhere() const override {
        return [](std::function<void()> call) {
            auto shared = std::make_shared<std::function<void()>>(std::move(call));
            if (!base::start_background_thread("oru-inline-hide", [shared](std::stop_token) { (*shared)(); }))
                post_on_main_loop([shared] { (*shared)(); });
        };
    }

    [[nodiscard]] std::expected<void, std::string> start() {
        try {
            std::lock_guard lock(control_->join_mutex);
            control_->thread = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(fmt::format("inline view thread: {}", e.what()));
        }
        return {};
    }

private:
    struct State {
        VideoKey key;
        std::shared_ptr<mv::VideoView> video;
        mv::FramePacer pacer;
        mv::ViewerPicture picture;  // on the GPU: the latest due frame, its backdrop for a camera
        bool mirror = false;
        std::optional<std::size_t> index;  // of the viewport, which orders the drawing
        InlineRect rect, clip;
        // The size last told to the front end.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> told;
        Cadence cadence;              // of its due pictures
        std::optional<Picture> held;  // drawn in software, waiting for the next draw
    };

    // Every draw makes the layer draw all of the window again (see `Layer::show`), so
    // the tiles are drawn together, paced by the fastest video, rather than each on its
    // own picture: two cameras at 30 a second take about 40 draws a second instead of
    // up to 60, each one GPU pass and one repaint of the window. A picture waits at most
    // three quarters of the fastest video's gap; a lone video is drawn as it comes.
    static mv::Clock::duration draw_spacing(const std::vector<std::unique_ptr<State>>& states) {
        mv::Clock::duration fastest = longest_paced_gap;
        for (const auto& st : states)
            if (const auto gap = st->cadence.gap(); st->index && gap > mv::Clock::duration::zero())
                fastest = std::min(fastest, gap);
        return fastest == longest_paced_gap ? mv::Clock::duration::zero() : fastest * 3 / 4;
    }

    // Brings the states to the shown sources and their viewports; false when nothing
    // changed since `seen`.
    bool rebuild(std::optional<std::uint64_t>& seen, std::vector<std::unique_ptr<State>>& states) {
        auto view = view_.lock();
        if (!view) return false;
        // A picture's owner may let it go while it is held here for a look: it ends
        // here then, after the view's lock.
        std::vector<std::shared_ptr<client_core::FrameSource>> looked_at;
        (void)view->drop_released();
        return view->with_shared([&](InlineShared& s) {
            if (seen && *seen == s.generation) return false;
            seen = s.generation;
            std::vector<std::unique_ptr<State>> next;
            for (const auto& source : s.sources) {
                auto video = mv::view_of(looked_at.emplace_back(source.view.lock()).get());
                auto old = std::ranges::find_if(states, [&](const std::unique_ptr<State>& x) {
                    return x && x->key == source.key && x->video == video;
                });
                std::unique_ptr<State> state;
                if (old != states.end()) {
                    state = std::move(*old);
                } else {
                    // A new video starts afresh: its own pacer, an empty picture.
                    state = std::make_unique<State>();
                    state->key = source.key;
                    state->video = video;
                    state->picture.mirror = source.mirror;
                    state->picture.backdrop_enabled = source.key.camera;
                    if (video) video->set_sink(control_->wake);
                }
                state->mirror = source.mirror;
                state->picture.mirror = source.mirror;
                state->index.reset();
                for (std::size_t i = 0; i < s.viewports.size(); ++i)
                    if (s.viewports[i].key == source.key) {
                        state->index = i;
                        state->rect = s.viewports[i].rect;
                        state->clip = s.viewports[i].clip;
                        break;
                    }
                next.push_back(std::move(state));
            }
            for (auto& old : states)
                if (old && old->video &&
                    std::ranges::none_of(next, [&](const std::unique_ptr<State>& x) { return x->video == old->video; }))
                    old->video->set_sink(nullptr);
            states = std::move(next);
            return true;
        });
    }

    void tell_size(State& st, std::uint32_t width, std::uint32_t height) {
        const std::pair size{width, height};
        if (st.told == size) return;
        if (!st.told)
            base::logger("oru_desktop::inline")
                ->info("inline view: first picture of {}{} at {}x{}", st.key.user_id.value,
                       st.key.camera ? "'s camera" : "", width, height);
        st.told = size;
        if (events_) events_("inline://video-size", size_payload(st.key, width, height));
    }

    // The GPU renderer could not be made: every tile is dropped and the front end is
    // told of each (it decides what to show instead).
    void fail_all(const media_engine::audio::VoiceError& error) {
        base::logger("oru_desktop::inline")->error("inline view: renderer failed: {}", error.text());
        auto view = view_.lock();
        if (!view) return;
        for (const auto& key : view->take_sources())
            if (events_)
                events_(key.camera ? "inline://camera-failed" : "inline://failed",
                        fmt::format(R"("{}")", key.user_id.value));
    }

    // The main window's drawable size as the view holds it, read whole on every pass.
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> drawn_size() const {
        const auto view = view_.lock();
        const auto [width, height] = view ? view->size() : std::pair<std::uint32_t, std::uint32_t>{1, 1};
        return {std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1)};
    }

    // The due frame converted for the software drawing; false when it cannot be.
    static bool convert(const wb::I420Buffer& p, Picture& picture) {
        picture.width = p.width();
        picture.height = p.height();
        if (picture.width < 1 || picture.height < 1) return false;
        picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
        return wb::to_argb(
                   p, wb::VideoFormatType::ARGB,
                   {picture.pixels.data(), picture.pixels.size(), static_cast<std::uint32_t>(picture.width) * 4},
                   picture.width, picture.height)
            .has_value();
    }

    // The pictures of one draw go to the layer in one step: handed one by one, a main
    // loop that took the first before the second came drew the window twice for the
    // draw, once with only one tile new.
    void hand_to_layer(std::vector<std::pair<TileKey, Picture>> pictures) {
        if (pictures.empty() || !handoff_->put_all(pictures)) return;
        post_([layer = layer_, handoff = handoff_] {
            for (auto& [key, newest] : handoff->take()) layer->show(key, std::move(newest));
        });
    }

    // Draws the tiles that have a viewport, in viewport order; each one's visible part,
    // for the layer.
    static std::vector<std::pair<TileKey, Picture>> draw_on_gpu(mv::ViewerRenderer& gpu,
                                                                std::vector<std::unique_ptr<State>>& states,
                                                                std::uint32_t& failures) {
        std::vector<std::pair<TileKey, Picture>> pictures;
        std::vector<State*> shown;
        for (auto& st : states)
            if (st->index && st->picture.size()) shown.push_back(st.get());
        if (shown.empty()) return pictures;
        std::ranges::stable_sort(shown, {}, [](const State* st) { return *st->index; });
        std::vector<mv::ViewerTile> tiles;
        for (auto* st : shown) tiles.push_back({&st->picture, viewer_rect(st->rect), viewer_rect(st->clip)});
        if (auto drawn = mv::render_viewer(gpu, tiles); !drawn) {
            ++failures;
            if (std::has_single_bit(failures))
                base::logger("oru_desktop::inline")
                    ->warn("inline view: render failed ({}x): {}", failures, drawn.error().text());
            return pictures;
        }
        for (auto* st : shown) {
            auto part = mv::read_viewer_pixels(gpu, viewer_rect(st->clip));
            if (part.bgra.empty()) continue;
            Picture picture;
            picture.drawn = true;
            picture.width = static_cast<std::int32_t>(part.rect.width);
            picture.height = static_cast<std::int32_t>(part.rect.height);
            picture.at = {part.rect.x, part.rect.y, part.rect.width, part.rect.height};
            picture.pixels = std::move(part.bgra);
            pictures.emplace_back(tile_key(st->key), std::move(picture));
        }
        return pictures;
    }

    void run() {
        oru::base::name_this_thread("oru-inline-view");
        std::unique_ptr<mv::ViewerRenderer> gpu;
        std::pair<std::uint32_t, std::uint32_t> applied = drawn_size();
        if (gpu_maker_) {
            auto made = gpu_maker_(applied.first, applied.second);
            if (!made) {
                // Finished before the tiles are given back: a show that lands after
                // this starts a thread of its own, and one that landed before is given
                // back with the rest (the page told of it). Marked finished afterwards,
                // a show in between only woke this thread on its way out, and its tile
                // stayed listed with nothing to draw it.
                control_->done = true;
                fail_all(made.error());
                return;
            }
            gpu = std::move(*made);  // none: no GPU library here, the software drawing paints
        }
        if (gpu) {
            if (auto cleared = mv::render_viewer(*gpu, {}); !cleared)
                base::logger("oru_desktop::inline")
                    ->warn("inline view: first clear failed: {}", cleared.error().text());
        }
        std::uint32_t failures = 0;
        std::optional<std::uint64_t> seen;
        std::vector<std::unique_ptr<State>> states;
        mv::Clock::time_point drawn_at{};
        bool owed = false;  // a picture or a change not drawn yet
        while (!control_->stop) {
            bool resized = false;
            if (const auto size = drawn_size(); gpu && size != applied) {
                mv::resize_viewer(*gpu, size.first, size.second);
                applied = size;
                resized = true;
            }
            const bool rebuilt = rebuild(seen, states);
            if (view_.expired()) break;
            if (rebuilt) {
                std::vector<Placement> placed;
                for (const auto& st : states)
                    if (st->index) placed.push_back({tile_key(st->key), st->rect, st->clip, st->mirror, *st->index});
                post_([layer = layer_, placed = std::move(placed)] { layer->place(placed); });
            }
            const auto now = mv::Clock::now();
            for (auto& st : states) {
                if (!st->video) continue;
                for (auto& frame : st->video->take()) st->pacer.push(std::move(frame));
                auto due = st->pacer.take_due(now, lookahead);
                // A video without a viewport keeps consuming its frames, unseen.
                if (!due || !due->picture || !st->index) continue;
                st->cadence.take(now);
                const auto& p = *due->picture;
                if (gpu) {
                    mv::upload_viewer_frame(*gpu, st->picture, p);
                    owed = true;
                    if (auto size = st->picture.size()) tell_size(*st, size->first, size->second);
                    continue;
                }
                Picture picture;
                if (!convert(p, picture)) continue;
                tell_size(*st, static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height));
                st->held = std::move(picture);
                owed = true;
            }
            // A change of the tiles or of the layer is drawn at once.
            if (gpu && (rebuilt || resized)) owed = true;
            const auto next_draw = drawn_at + draw_spacing(states);
            if (owed && (rebuilt || resized || now >= next_draw)) {
                std::vector<std::pair<TileKey, Picture>> pictures;
                if (gpu) pictures = draw_on_gpu(*gpu, states, failures);
                for (auto& st : states)
                    if (st->held) {
                        pictures.emplace_back(tile_key(st->key), std::move(*st->held));
                        st->held.reset();
                    }
                hand_to_layer(std::move(pictures));
                drawn_at = now;
                owed = false;
            }
            auto wait = std::chrono::duration_cast<std::chrono::microseconds>(idle_wait);
            if (owed)
                wait = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(next_draw - mv::Clock::now()),
                                  std::chrono::microseconds(0), wait);
            for (const auto& st : states)
                if (auto next = st->pacer.next_due()) {
                    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*next - mv::Clock::now());
                    wait = std::clamp(left, std::chrono::microseconds(0), wait);
                }
            (void)control_->wake->wait(wait);
        }
        for (auto& st : states)
            if (st->video) st->video->set_sink(nullptr);
        states.clear();
        gpu.reset();
        control_->done = true;
    }

    std::weak_ptr<InlineView> view_;  // the view owns this renderer
    InlineEventSink events_;
    InlineGpuMaker gpu_maker_;
    InlineMainPost post_;
    std::shared_ptr<Control> control_ = std::make_shared<Control>();
    std::shared_ptr<Layer> layer_;
    // The pictures on their way to the layer, the newest per tile.
    std::shared_ptr<LatestPerKey<TileKey, Picture>> handoff_ = std::make_shared<LatestPerKey<TileKey, Picture>>();
};

}  // namespace

InlineRendererStarter gtk_inline_renderer_starter(GtkWidget* layer, InlineEventSink events, InlineGpuMaker gpu,
                                                  InlineMainPost post) {
    if (!post) post = [](std::function<void()> call) { post_on_main_loop(std::move(call)); };
    if (!gpu)
        gpu = [display = std::string(gdk_display_get_name(gtk_widget_get_display(layer)))](std::uint32_t width,
                                                                                           std::uint32_t height)
            -> std::expected<std::unique_ptr<mv::ViewerRenderer>, media_engine::audio::VoiceError> {
            if (!mv::gpu_library_present()) return nullptr;
            return mv::create_picture_renderer(display, width, height);
        };
    // The layer may go before the view does (its window closed): it is held weakly.
    std::shared_ptr<GWeakRef> held(new GWeakRef{}, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(held.get(), layer);
    return [held, events = std::move(events), gpu = std::move(gpu), post = std::move(post)](
               std::shared_ptr<InlineView> view) -> std::expected<std::unique_ptr<InlineRenderer>, std::string> {
        auto* widget = static_cast<GtkWidget*>(g_weak_ref_get(held.get()));
        if (widget == nullptr) return std::unexpected(std::string("no main window"));  // the layer goes with it
        auto renderer = std::make_unique<GtkInlineRenderer>(view, widget, events, gpu, post);
        g_object_unref(widget);
        if (auto started = renderer->start(); !started) return std::unexpected(started.error());
        return renderer;
    };
}

}  // namespace oru::desktop
