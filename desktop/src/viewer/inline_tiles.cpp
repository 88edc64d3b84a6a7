// The inline view's render thread: it paces every shown video's frames and puts the
// due pictures on screen at the rectangles the page reports. With a GPU context the
// thread draws them itself on one surface over the main window; without one it
// converts them and hands them to a borderless cairo window per tile on the main
// context.

#include "oru/desktop/viewer/inline_tiles.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/media_engine/video/render.hpp"
#include "oru/media_engine/video/watched_video.hpp"

namespace oru::desktop {

namespace {

namespace mv = media_engine::video;
namespace wb = webrtc_binding;

using namespace std::chrono_literals;

constexpr auto idle_wait = std::chrono::milliseconds(40);
constexpr auto lookahead = std::chrono::milliseconds(8);

const std::shared_ptr<spdlog::logger>& inline_log() {
    static const auto log = base::logger("oru_desktop::inline");
    return log;
}

// One converted picture for a tile, B G R x.
struct Picture {
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0, height = 0;
};

// The tile windows, on the main context only.
struct TileWindows {
    GtkWindow* main = nullptr;
    struct Tile {
        GtkWidget* window = nullptr;
        Picture picture;
        bool mirror = false;
    };
    std::map<std::pair<std::uint64_t, bool>, Tile> tiles;

    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* tile = static_cast<Tile*>(data);
        const double aw = gtk_widget_get_allocated_width(widget), ah = gtk_widget_get_allocated_height(widget);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        const auto& p = tile->picture;
        if (p.pixels.empty() || p.width < 1 || p.height < 1) return TRUE;
        cairo_surface_t* surface = cairo_image_surface_create_for_data(
            const_cast<std::uint8_t*>(p.pixels.data()), CAIRO_FORMAT_RGB24, p.width, p.height, p.width * 4);
        const double scale = std::min(aw / p.width, ah / p.height);
        cairo_translate(cr, (aw - p.width * scale) / 2, (ah - p.height * scale) / 2);
        if (tile->mirror) {
            cairo_translate(cr, p.width * scale, 0);
            cairo_scale(cr, -1, 1);
        }
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_surface_destroy(surface);
        return TRUE;
    }

    // Brings the tiles to the viewports: one window per drawn tile at its clip.
    void place(const std::vector<std::tuple<std::pair<std::uint64_t, bool>, InlineRect, bool>>& drawn) {
        std::vector<std::pair<std::uint64_t, bool>> keep;
        int ox = 0, oy = 0;
        if (main != nullptr && gtk_widget_get_window(GTK_WIDGET(main)) != nullptr)
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main)), &ox, &oy);
        for (const auto& [key, clip, mirror] : drawn) {
            keep.push_back(key);
            auto& tile = tiles[key];
            tile.mirror = mirror;
            if (tile.window == nullptr) {
                tile.window = gtk_window_new(GTK_WINDOW_POPUP);
                gtk_widget_set_name(tile.window,
                                    fmt::format("inline-{}{}", key.first, key.second ? "-camera" : "").c_str());
                if (main != nullptr) gtk_window_set_transient_for(GTK_WINDOW(tile.window), main);
                GtkWidget* area = gtk_drawing_area_new();
                gtk_container_add(GTK_CONTAINER(tile.window), area);
                g_signal_connect(area, "draw", G_CALLBACK(&TileWindows::on_draw), &tile);
                gtk_widget_show_all(tile.window);
            }
            gtk_window_move(GTK_WINDOW(tile.window), ox + clip.x, oy + clip.y);
            gtk_window_resize(GTK_WINDOW(tile.window), std::max<int>(1, static_cast<int>(clip.width)),
                              std::max<int>(1, static_cast<int>(clip.height)));
        }
        for (auto it = tiles.begin(); it != tiles.end();) {
            if (std::ranges::find(keep, it->first) != keep.end()) {
                ++it;
                continue;
            }
            if (it->second.window != nullptr) gtk_widget_destroy(it->second.window);
            it = tiles.erase(it);
        }
    }

    void show(std::pair<std::uint64_t, bool> key, Picture picture) {
        auto it = tiles.find(key);
        if (it == tiles.end() || it->second.window == nullptr) return;
        it->second.picture = std::move(picture);
        gtk_widget_queue_draw(it->second.window);
    }

    ~TileWindows() {
        for (auto& [key, tile] : tiles)
            if (tile.window != nullptr) gtk_widget_destroy(tile.window);
    }
};

// Runs `f` on the main context, without waiting for it (at once when called there).
template <class F>
void post_main(F f) {
    auto* call = new F(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<F*>(data); });
}

// What the render thread shares with the main context: its stop, its wake, the size
// of the surface in drawable pixels (width in the upper half) and the thread itself.
struct Control {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<bool> exposed{false};
    std::atomic<std::uint64_t> size{0};
    std::shared_ptr<mv::ViewWake> wake = std::make_shared<mv::ViewWake>();
    std::mutex join_mutex;
    std::thread thread;

    void set_size(std::uint32_t width, std::uint32_t height) {
        size = (static_cast<std::uint64_t>(width) << 32) | height;
    }
    // Stops the thread and waits for it; more than one caller is fine.
    void halt() {
        stop = true;
        wake->signal();
        std::lock_guard lock(join_mutex);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
};

// The GPU's surface: a borderless window over the main window's drawable area, on
// the main context only. It shows only where a tile is visible (its shape) and takes
// no input, so the page underneath keeps every click.
struct Surface {
    GtkWindow* main = nullptr;
    GtkWidget* window = nullptr;
    gulong configure_id = 0, map_id = 0, unmap_id = 0;
    int scale = 1;
    bool closed = false;
    std::shared_ptr<Control> control;

    // Makes the window; its X window id, or 0 when there is none to draw on.
    std::uint64_t make() {
#ifdef GDK_WINDOWING_X11
        if (closed || main == nullptr || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return 0;
        window = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_widget_set_name(window, "inline-surface");
        gtk_window_set_transient_for(GTK_WINDOW(window), main);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
        gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
        gtk_widget_set_app_paintable(window, TRUE);
        g_signal_connect(window, "draw", G_CALLBACK(&Surface::on_draw), this);
        g_signal_connect(window, "unrealize", G_CALLBACK(&Surface::on_unrealize), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Surface::on_destroy), this);
        follow();
        gtk_widget_realize(window);
        GdkWindow* native = gtk_widget_get_window(window);
        if (native == nullptr || !GDK_IS_X11_WINDOW(native)) {
            gtk_widget_destroy(window);
            return 0;
        }
        cairo_region_t* none = cairo_region_create();
        gdk_window_input_shape_combine_region(native, none, 0, 0);
        gdk_window_shape_combine_region(native, none, 0, 0);
        cairo_region_destroy(none);
        // The GPU's picture is the window's: GTK paints nothing under or over it.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_pattern(native, nullptr);
        gtk_widget_set_double_buffered(window, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (gtk_widget_get_mapped(GTK_WIDGET(main))) gtk_widget_show(window);
        configure_id = g_signal_connect(main, "configure-event", G_CALLBACK(&Surface::on_main_configure), this);
        // A popup does not follow its owner off screen: it is shown while the main
        // window is.
        map_id = g_signal_connect(main, "map-event", G_CALLBACK(&Surface::on_main_map), this);
        unmap_id = g_signal_connect(main, "unmap-event", G_CALLBACK(&Surface::on_main_map), this);
        // The renderer opens a connection of its own: the window must exist there.
        gdk_display_sync(gtk_widget_get_display(window));
        return gdk_x11_window_get_xid(native);
#else
        return 0;
#endif
    }

    // Lays the surface over the main window's drawable area and tells the thread its size.
    void follow() {
        if (window == nullptr || main == nullptr) return;
        int x = 0, y = 0, w = 1, h = 1;
        if (GdkWindow* m = gtk_widget_get_window(GTK_WIDGET(main)); m != nullptr) {
            gdk_window_get_origin(m, &x, &y);
            w = gdk_window_get_width(m);
            h = gdk_window_get_height(m);
        } else {
            gtk_window_get_size(main, &w, &h);
        }
        w = std::max(w, 1);
        h = std::max(h, 1);
        scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(main)), 1);
        gtk_window_move(GTK_WINDOW(window), x, y);
        gtk_window_resize(GTK_WINDOW(window), w, h);
        control->set_size(static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale));
    }

    // The visible parts of the tiles, in drawable pixels: the only parts shown.
    void shape(const std::vector<mv::ViewerRect>& visible) {
        if (window == nullptr) return;
        GdkWindow* native = gtk_widget_get_window(window);
        if (native == nullptr) return;
        cairo_region_t* region = cairo_region_create();
        for (const auto& r : visible) {
            const cairo_rectangle_int_t part{r.x / scale, r.y / scale, static_cast<int>(r.width) / scale,
                                             static_cast<int>(r.height) / scale};
            cairo_region_union_rectangle(region, &part);
        }
        gdk_window_shape_combine_region(native, region, 0, 0);
        cairo_region_destroy(region);
    }

    void close() {
        closed = true;
        if (window != nullptr) gtk_widget_destroy(window);  // its destroy handler forgets it
    }

    static gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
        auto* self = static_cast<Surface*>(data);
        self->control->exposed = true;
        self->control->wake->signal();
        return TRUE;
    }
    // The thread stops before the X window goes: an X call on a destroyed window
    // would end the program.
    static void on_unrealize(GtkWidget*, gpointer data) { static_cast<Surface*>(data)->control->halt(); }
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Surface*>(data);
        for (gulong* id : {&self->configure_id, &self->map_id, &self->unmap_id}) {
            if (*id != 0 && self->main != nullptr) g_signal_handler_disconnect(self->main, *id);
            *id = 0;
        }
        self->window = nullptr;
        self->closed = true;
    }
    static gboolean on_main_map(GtkWidget*, GdkEvent* event, gpointer data) {
        auto* self = static_cast<Surface*>(data);
        if (self->window == nullptr) return FALSE;
        if (event->type == GDK_MAP) {
            self->follow();
            gtk_widget_show(self->window);
        } else {
            gtk_widget_hide(self->window);
        }
        return FALSE;
    }
    static gboolean on_main_configure(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<Surface*>(data)->follow();
        return FALSE;
    }
};

std::string size_payload(const VideoKey& key, std::uint32_t width, std::uint32_t height) {
    return fmt::format(R"({{"userId":"{}","camera":{},"width":{},"height":{}}})", key.user_id.value, key.camera, width,
                       height);
}

class GtkInlineRenderer final : public InlineRenderer {
public:
    GtkInlineRenderer(const std::shared_ptr<InlineView>& view, GtkWindow* main, InlineEventSink events)
        : view_(view),
          events_(std::move(events)),
          windows_(std::make_shared<TileWindows>()),
          surface_(std::make_shared<Surface>()) {
        windows_->main = main;
        surface_->main = main;
        surface_->control = control_;
    }
    ~GtkInlineRenderer() override {
        control_->halt();
        // The windows are GTK objects: they go on the main context.
        post_main([windows = std::move(windows_), surface = std::move(surface_)]() mutable {
            surface->close();
            windows.reset();
        });
    }
    [[nodiscard]] bool finished() const override { return control_->done; }
    void wake() override { control_->wake->signal(); }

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
        mv::ViewerPicture picture;
        bool mirror = false;
        std::optional<std::size_t> index;  // of the viewport, which orders the drawing
        InlineRect rect, clip;
        // The size last told to the front end.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> told;
    };

    static mv::ViewerRect viewer_rect(const InlineRect& r) { return {r.x, r.y, r.width, r.height}; }

    // The GPU renderer on the main window's surface; none when no context can be made.
    std::unique_ptr<mv::ViewerRenderer> open_gpu() {
        auto made = std::make_shared<std::promise<std::uint64_t>>();
        auto answer = made->get_future();
        post_main([surface = surface_, made] { made->set_value(surface->make()); });
        std::uint64_t window = 0;
        while (!control_->stop) {
            if (answer.wait_for(20ms) == std::future_status::ready) {
                window = answer.get();
                break;
            }
        }
        if (window == 0) return nullptr;
        const auto size = control_->size.load();
        auto renderer = mv::create_viewer_renderer(window, std::max<std::uint32_t>(size >> 32, 1),
                                                   std::max<std::uint32_t>(static_cast<std::uint32_t>(size), 1));
        if (!renderer) {
            inline_log()->error("inline view: renderer failed: {}", renderer.error().text());
            return nullptr;
        }
        return std::move(*renderer);
    }

    // Brings the states to the shown sources and their viewports; false when nothing
    // changed since `seen`.
    bool rebuild(std::optional<std::uint64_t>& seen, std::vector<std::unique_ptr<State>>& states) {
        auto view = view_.lock();
        if (!view) return false;
        return view->with_shared([&](InlineShared& s) {
            if (seen && *seen == s.generation) return false;
            seen = s.generation;
            std::vector<std::unique_ptr<State>> next;
            for (const auto& source : s.sources) {
                auto video = mv::view_of(source.view.get());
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
        st.told = size;
        if (events_) events_("inline://video-size", size_payload(st.key, width, height));
    }

    void run() {
        pthread_setname_np(pthread_self(), "oru-inline-view");
        auto gpu = open_gpu();
        std::uint32_t width = gpu ? gpu->width() : 0, height = gpu ? gpu->height() : 0;
        std::uint32_t failures = 0;
        if (gpu) {
            // The surface holds a cleared picture before any of it shows.
            if (auto cleared = mv::render_viewer(*gpu, {}); !cleared)
                inline_log()->warn("inline view: first clear failed: {}", cleared.error().text());
        }
        std::optional<std::uint64_t> seen;
        std::vector<std::unique_ptr<State>> states;
        while (!control_->stop) {
            bool resized = false, uploaded = false;
            const bool exposed = control_->exposed.exchange(false);
            if (gpu) {
                const auto size = control_->size.load();
                const auto w = static_cast<std::uint32_t>(size >> 32), h = static_cast<std::uint32_t>(size);
                if (w > 0 && h > 0 && (w != width || h != height)) {
                    mv::resize_viewer(*gpu, w, h);
                    width = w;
                    height = h;
                    resized = true;
                }
            }
            const bool rebuilt = rebuild(seen, states);
            if (view_.expired()) break;
            if (rebuilt || resized) {
                if (gpu) {
                    std::vector<mv::ViewerRect> visible;
                    for (const auto& st : states)
                        if (st->index)
                            if (auto part =
                                    mv::visible_rect(viewer_rect(st->rect), viewer_rect(st->clip), width, height))
                                visible.push_back(*part);
                    post_main([surface = surface_, visible = std::move(visible)] { surface->shape(visible); });
                } else if (rebuilt) {
                    std::vector<std::tuple<std::pair<std::uint64_t, bool>, InlineRect, bool>> drawn;
                    for (const auto& st : states)
                        if (st->index)
                            drawn.emplace_back(std::pair{st->key.user_id.value, st->key.camera}, st->clip, st->mirror);
                    post_main([windows = windows_, drawn] { windows->place(drawn); });
                }
            }
            const auto now = mv::Clock::now();
            for (auto& st : states) {
                if (!st->video) continue;
                for (auto& frame : st->video->take()) st->pacer.push(std::move(frame));
                auto due = st->pacer.take_due(now, lookahead);
                // A video without a viewport keeps consuming its frames, unseen.
                if (!due || !due->picture || !st->index) continue;
                if (gpu) {
                    mv::upload_viewer_frame(*gpu, st->picture, *due->picture);
                    uploaded = true;
                    if (auto size = st->picture.size()) tell_size(*st, size->first, size->second);
                    continue;
                }
                const auto& p = *due->picture;
                Picture picture;
                picture.width = p.width();
                picture.height = p.height();
                if (picture.width < 1 || picture.height < 1) continue;
                picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
                if (!wb::to_argb(
                        p, wb::VideoFormatType::ARGB,
                        {picture.pixels.data(), picture.pixels.size(), static_cast<std::uint32_t>(picture.width) * 4},
                        picture.width, picture.height))
                    continue;
                tell_size(*st, static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height));
                post_main([windows = windows_, key = std::pair{st->key.user_id.value, st->key.camera},
                           picture = std::move(picture)]() mutable { windows->show(key, std::move(picture)); });
            }
            if (gpu) {
                // Later viewports on top; nothing is drawn unless something visible changed.
                std::vector<State*> order;
                for (auto& st : states)
                    if (st->index) order.push_back(st.get());
                std::ranges::stable_sort(order, {}, [](const State* st) { return *st->index; });
                std::vector<mv::ViewerTile> tiles;
                for (auto* st : order) tiles.push_back({&st->picture, viewer_rect(st->rect), viewer_rect(st->clip)});
                if (!tiles.empty() && (rebuilt || uploaded || resized || exposed)) {
                    if (auto drawn = mv::render_viewer(*gpu, tiles); !drawn) {
                        ++failures;
                        if (std::has_single_bit(failures))
                            inline_log()->warn("inline view: render failed ({}x): {}", failures, drawn.error().text());
                    }
                }
            }
            auto wait = std::chrono::duration_cast<std::chrono::microseconds>(idle_wait);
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
    std::shared_ptr<TileWindows> windows_;
    std::shared_ptr<Control> control_ = std::make_shared<Control>();
    std::shared_ptr<Surface> surface_;
};

}  // namespace

InlineRendererStarter gtk_inline_renderer_starter(GtkWindow* main, InlineEventSink events) {
    return [main, events = std::move(events)](
               std::shared_ptr<InlineView> view) -> std::expected<std::unique_ptr<InlineRenderer>, std::string> {
        if (main == nullptr) return std::unexpected(std::string("no main window"));
        auto renderer = std::make_unique<GtkInlineRenderer>(view, main, events);
        if (auto started = renderer->start(); !started) return std::unexpected(started.error());
        return renderer;
    };
}

}  // namespace oru::desktop
