// Stream viewer windows drawn with cairo from the stream's video view.

#include "oru/desktop/viewer/viewer_windows.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "oru/base/log.hpp"

namespace oru::desktop {

namespace mv = media_engine::video;
namespace wb = webrtc_binding;

namespace {

const std::shared_ptr<spdlog::logger>& viewer_log() {
    static const auto log = base::logger("desktop::viewer");
    return log;
}

}  // namespace

struct ViewerWindows::Window {
    std::uint64_t user_id = 0;
    GtkWidget* window = nullptr;
    GtkWidget* area = nullptr;
    std::shared_ptr<mv::VideoView> view;
    std::shared_ptr<mv::ViewWake> wake = std::make_shared<mv::ViewWake>();
    std::unique_ptr<mv::FramePacer> pacer = std::make_unique<mv::FramePacer>();
    std::vector<std::uint8_t> pixels;  // the shown picture, B G R x
    std::int32_t width = 0, height = 0;
    std::uint64_t shown = 0;
    std::uint64_t registry_id = 0;
    guint tick = 0;
    ViewerWindows* owner = nullptr;

    void attach(std::shared_ptr<mv::VideoView> next) {
        if (view) view->set_sink(nullptr);
        view = std::move(next);
        pacer = std::make_unique<mv::FramePacer>();
        if (view) view->set_sink(wake);
    }

    // One turn of the render loop: the view's frames into the pacer, the due one
    // converted for drawing.
    void turn() {
        if (!view) return;
        for (auto& frame : view->take()) pacer->push(std::move(frame));
        auto due = pacer->take_due(mv::Clock::now());
        if (!due || !due->picture) return;
        const auto& picture = *due->picture;
        const auto w = picture.width(), h = picture.height();
        std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
        if (!wb::to_argb(picture, wb::VideoFormatType::ARGB,
                         {out.data(), out.size(), static_cast<std::uint32_t>(w) * 4}, w, h))
            return;
        pixels = std::move(out);
        width = w;
        height = h;
        ++shown;
        gtk_widget_queue_draw(area);
    }

    static gboolean on_tick(gpointer data) {
        static_cast<Window*>(data)->turn();
        return G_SOURCE_CONTINUE;
    }

    // The picture scaled to fit the area with its aspect kept, on black.
    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<Window*>(data);
        const double aw = gtk_widget_get_allocated_width(widget), ah = gtk_widget_get_allocated_height(widget);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        if (self->pixels.empty() || self->width < 1 || self->height < 1) return TRUE;
        cairo_surface_t* surface = cairo_image_surface_create_for_data(self->pixels.data(), CAIRO_FORMAT_RGB24,
                                                                       self->width, self->height, self->width * 4);
        const double scale = std::min(aw / self->width, ah / self->height);
        cairo_translate(cr, (aw - self->width * scale) / 2, (ah - self->height * scale) / 2);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_paint(cr);
        cairo_surface_destroy(surface);
        return TRUE;
    }

    // The user closed the window: it leaves the list and the registry.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Window*>(data);
        self->window = nullptr;
        if (self->owner) self->owner->close(self->user_id);
    }
};

ViewerWindows::ViewerWindows(std::shared_ptr<Viewers> registry) : registry_(std::move(registry)) {}

ViewerWindows::~ViewerWindows() {
    *alive_ = false;
    std::vector<std::uint64_t> users;
    for (const auto& [user, w] : windows_) users.push_back(user);
    for (auto user : users) close(user);
}

GtkWidget* ViewerWindows::open(std::uint64_t user_id, const std::string& title, std::shared_ptr<mv::VideoView> view) {
    if (auto it = windows_.find(user_id); it != windows_.end()) {
        // Without a view the open window only comes forward.
        if (view) it->second->attach(std::move(view));
        if (it->second->window) gtk_window_present(GTK_WINDOW(it->second->window));
        return it->second->window;
    }
    auto w = std::make_unique<Window>();
    w->user_id = user_id;
    w->owner = this;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(w->window, label(user_id).c_str());
    gtk_window_set_role(GTK_WINDOW(w->window), label(user_id).c_str());
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), 960, 540);
    w->area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(w->window), w->area);
    g_signal_connect(w->area, "draw", G_CALLBACK(&Window::on_draw), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Window::on_destroy), w.get());
    w->attach(std::move(view));
    // About one turn a frame at 60 a second; the pacer decides which picture shows.
    w->tick = g_timeout_add(16, &Window::on_tick, w.get());
    // The registry may be closed from any thread (a sign-out, leaving voice): the
    // window itself closes on the main context.
    w->registry_id = registry_->opened([weak = std::weak_ptr<bool>(alive_), this, user_id] {
        auto close_here = [weak, this, user_id] {
            if (auto alive = weak.lock(); alive && *alive) close(user_id);
        };
        if (g_main_context_is_owner(g_main_context_default())) {
            close_here();
            return;
        }
        auto* call = new std::function<void()>(std::move(close_here));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            call, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
    gtk_widget_show_all(w->window);
    viewer_log()->info("viewer: opened {}", label(user_id));
    auto* window = w->window;
    windows_.emplace(user_id, std::move(w));
    return window;
}

bool ViewerWindows::close(std::uint64_t user_id) {
    auto it = windows_.find(user_id);
    if (it == windows_.end()) return false;
    auto w = std::move(it->second);
    windows_.erase(it);
    if (w->tick != 0) g_source_remove(w->tick);
    if (w->view) w->view->set_sink(nullptr);
    registry_->closed(w->registry_id);
    w->owner = nullptr;  // the destroy signal below must not close it twice
    if (w->window) {
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        gtk_widget_destroy(w->window);
    }
    viewer_log()->info("viewer: closed {}", label(user_id));
    return true;
}

bool ViewerWindows::is_open(std::uint64_t user_id) const { return windows_.contains(user_id); }

std::uint64_t ViewerWindows::shown(std::uint64_t user_id) const {
    auto it = windows_.find(user_id);
    return it == windows_.end() ? 0 : it->second->shown;
}

}  // namespace oru::desktop
