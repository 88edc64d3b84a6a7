// The inline view's render thread: it paces every shown video's frames, converts
// the due picture and hands it to a borderless tile window placed over the main
// window at the tile's visible rectangle, drawn with cairo on the main context.

#include "oru/desktop/viewer/inline_tiles.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "oru/media_engine/video/watched_video.hpp"

namespace oru::desktop {

namespace {

namespace mv = media_engine::video;
namespace wb = webrtc_binding;

constexpr auto idle_wait = std::chrono::milliseconds(40);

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

// Runs `f` on the main context, without waiting for it.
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

class GtkInlineRenderer final : public InlineRenderer {
public:
    GtkInlineRenderer(const std::shared_ptr<InlineView>& view, GtkWindow* main)
        : view_(view), windows_(std::make_shared<TileWindows>()) {
        windows_->main = main;
    }
    ~GtkInlineRenderer() override {
        stop_ = true;
        wake_->signal();
        if (thread_.joinable()) thread_.join();
        // The windows are GTK objects: they go on the main context.
        post_main([windows = std::move(windows_)]() mutable { windows.reset(); });
    }
    [[nodiscard]] bool finished() const override { return done_; }
    void wake() override { wake_->signal(); }

    [[nodiscard]] std::expected<void, std::string> start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(fmt::format("inline view thread: {}", e.what()));
        }
        return {};
    }

private:
    struct State {
        std::pair<std::uint64_t, bool> key;
        std::shared_ptr<mv::VideoView> video;
        std::unique_ptr<mv::FramePacer> pacer = std::make_unique<mv::FramePacer>();
        bool mirror = false;
        std::optional<InlineRect> clip;
    };

    void run() {
        pthread_setname_np(pthread_self(), "oru-inline-view");
        std::optional<std::uint64_t> seen;
        std::vector<State> states;
        while (!stop_) {
            bool rebuilt = false;
            auto view = view_.lock();
            if (!view) break;
            view->with_shared([&](InlineShared& s) {
                if (seen && *seen == s.generation) return;
                seen = s.generation;
                rebuilt = true;
                std::vector<State> next;
                for (const auto& source : s.sources) {
                    auto video = mv::view_of(source.view.get());
                    const std::pair<std::uint64_t, bool> key{source.key.user_id.value, source.key.camera};
                    auto old =
                        std::ranges::find_if(states, [&](const State& x) { return x.key == key && x.video == video; });
                    State state;
                    if (old != states.end()) {
                        state = std::move(*old);
                    } else {
                        state.key = key;
                        state.video = video;
                        if (video) video->set_sink(wake_);
                    }
                    state.mirror = source.mirror;
                    state.clip.reset();
                    for (const auto& v : s.viewports)
                        if (v.key == source.key) {
                            state.clip = v.clip;
                            break;
                        }
                    next.push_back(std::move(state));
                }
                for (auto& old : states)
                    if (old.video && std::ranges::none_of(next, [&](const State& x) { return x.video == old.video; }))
                        old.video->set_sink(nullptr);
                states = std::move(next);
            });
            view.reset();
            if (rebuilt) {
                std::vector<std::tuple<std::pair<std::uint64_t, bool>, InlineRect, bool>> drawn;
                for (const auto& st : states)
                    if (st.clip) drawn.emplace_back(st.key, *st.clip, st.mirror);
                post_main([windows = windows_, drawn] { windows->place(drawn); });
            }
            const auto now = mv::Clock::now();
            for (auto& st : states) {
                if (!st.video) continue;
                for (auto& frame : st.video->take()) st.pacer->push(std::move(frame));
                auto due = st.pacer->take_due(now);
                if (!due || !due->picture || !st.clip) continue;
                const auto& p = *due->picture;
                Picture picture;
                picture.width = p.width();
                picture.height = p.height();
                picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
                if (!wb::to_argb(
                        p, wb::VideoFormatType::ARGB,
                        {picture.pixels.data(), picture.pixels.size(), static_cast<std::uint32_t>(picture.width) * 4},
                        picture.width, picture.height))
                    continue;
                post_main([windows = windows_, key = st.key, picture = std::move(picture)]() mutable {
                    windows->show(key, std::move(picture));
                });
            }
            auto wait = std::chrono::duration_cast<std::chrono::microseconds>(idle_wait);
            for (const auto& st : states)
                if (auto next = st.pacer->next_due()) {
                    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*next - mv::Clock::now());
                    wait = std::clamp(left, std::chrono::microseconds(0), wait);
                }
            (void)wake_->wait(wait);
        }
        for (auto& st : states)
            if (st.video) st.video->set_sink(nullptr);
        done_ = true;
    }

    std::weak_ptr<InlineView> view_;  // the view owns this renderer
    std::shared_ptr<TileWindows> windows_;
    std::shared_ptr<mv::ViewWake> wake_ = std::make_shared<mv::ViewWake>();
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

InlineRendererStarter gtk_inline_renderer_starter(GtkWindow* main) {
    return [main](std::shared_ptr<InlineView> view) -> std::expected<std::unique_ptr<InlineRenderer>, std::string> {
        if (main == nullptr) return std::unexpected(std::string("no main window"));
        auto renderer = std::make_unique<GtkInlineRenderer>(view, main);
        if (auto started = renderer->start(); !started) return std::unexpected(started.error());
        return renderer;
    };
}

}  // namespace oru::desktop
