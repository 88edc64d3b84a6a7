// Stream viewer windows: drawn by the GPU on a render thread of their own where the
// display allows it, else with cairo from the main loop.

#include "oru/desktop/viewer/viewer_windows.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <vector>

#include "oru/base/background_threads.hpp"
#include "oru/base/log.hpp"
#include "oru/desktop/locale.hpp"
#include "oru/desktop/main_post.hpp"
#include "oru/desktop/viewer/in_view.hpp"
#include "oru/desktop/viewer/picture_paint.hpp"
#include "oru/desktop/viewer/render_loop.hpp"

namespace oru::desktop {

namespace mv = media_engine::video;
namespace wb = webrtc_binding;

namespace {

constexpr auto viewer_title_hold_ms = 1500;

// The window's own colour, shown until its first picture; the pictures are drawn on
// black.
constexpr GdkRGBA viewer_background{11 / 255.0, 18 / 255.0, 32 / 255.0, 1.0};

const std::shared_ptr<spdlog::logger>& viewer_log() {
    static const auto log = base::logger("desktop::viewer");
    return log;
}

// A closed window leaves the screen at once and is destroyed once its render thread
// (if it has one) has ended: that thread draws on the window's X window, and an X call
// on a destroyed window would end the program. The wait is a closer thread's, never
// the main loop's, which would otherwise stall for as long as a draw takes.
void retire_window(GtkWidget* window, std::unique_ptr<ViewerRenderLoop> gpu) {
    if (!gpu) {
        gtk_widget_destroy(window);
        return;
    }
    gtk_widget_hide(window);
    // Nothing else destroys it meanwhile (a close request finds no handler of the viewer's).
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
    g_object_ref(window);
    auto destroy = [window] {
        gtk_widget_destroy(window);
        g_object_unref(window);
    };
    auto held = std::make_shared<std::unique_ptr<ViewerRenderLoop>>(std::move(gpu));
    // A background thread: the program's end joins it before it lets go of the display.
    if (base::start_background_thread("oru-viewer-close", [held, destroy](std::stop_token) {
            held->reset();  // stops the render thread and waits for its end
            post_on_main_loop(destroy);
        }))
        return;
    // Without a thread of its own the wait is here, bounded by one turn of the render
    // loop: a closed window must not stay.
    held->reset();
    destroy();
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
    bool pictured = false;  // a picture was drawn: from then on the pictures are drawn on black
    std::uint64_t registry_id = 0;
    guint tick = 0;
    ViewerWindows* owner = nullptr;
    // The GPU's drawing, when it could start: the render thread and what it shares.
    std::shared_ptr<ViewerLoopShared> gpu_shared;
    std::unique_ptr<ViewerRenderLoop> gpu;

    // The member's camera laid over the stream (or under it, swapped): the inset the
    // page chose, the way to find the camera's view, and what was drawn of it.
    std::optional<ViewerInset> inset;
    CameraViewLookup camera_lookup;
    std::optional<mv::Clock::time_point> camera_checked;
    std::shared_ptr<mv::VideoView> camera;
    std::unique_ptr<mv::FramePacer> camera_pacer;
    std::vector<std::uint8_t> camera_pixels;  // B G R x
    std::int32_t camera_width = 0, camera_height = 0;

    // The controls: the stream's volume through the program, the last volume above 0
    // (what unmuting goes back to), the full-screen state and the open menu.
    ViewerControls controls;
    float last_volume = 1.0F;
    bool full_screen = false;
    GtkWidget* menu = nullptr;
    // Shared with the timers that put the plain title back after a volume change.
    struct Title {
        std::string plain;
        std::uint64_t generation = 0;
        GtkWidget* window = nullptr;  // none once the window is gone
    };
    std::shared_ptr<Title> title = std::make_shared<Title>();

    void attach(std::shared_ptr<mv::VideoView> next) {
        if (view) view->set_sink(nullptr);
        view = std::move(next);
        pacer = std::make_unique<mv::FramePacer>();
        if (view) view->set_sink(wake);
        if (gpu_shared) {
            std::lock_guard lock(gpu_shared->mutex);
            gpu_shared->view = view;
        }
    }

    // The render thread draws on the area's own X window; it stops before that window
    // goes (an X call on a destroyed window would end the program).
    // False when the window draws on the main loop instead; the thread's failure
    // when the render thread could not start.
    [[nodiscard]] std::expected<bool, std::string> start_gpu() {
#ifdef GDK_WINDOWING_X11
        GdkWindow* native = gtk_widget_get_window(area);
        if (native == nullptr || !GDK_IS_X11_WINDOW(native) || !gdk_window_ensure_native(native)) return false;
        gpu_shared = std::make_shared<ViewerLoopShared>();
        const int scale = gtk_widget_get_scale_factor(area);
        gpu_shared->set_size(static_cast<std::uint32_t>(std::max(gtk_widget_get_allocated_width(area) * scale, 1)),
                             static_cast<std::uint32_t>(std::max(gtk_widget_get_allocated_height(area) * scale, 1)));
        gpu_shared->view = view;
        // The renderer opens a connection of its own to GTK's display (which need not
        // be DISPLAY's): the window must exist there.
        GdkDisplay* display = gtk_widget_get_display(area);
        gdk_display_sync(display);
        auto started =
            ViewerRenderLoop::start(user_id, gdk_display_get_name(display), gdk_x11_window_get_xid(native), gpu_shared);
        if (!started || !*started) {
            gpu_shared.reset();
            if (!started) return std::unexpected(std::move(started.error()));
            return false;
        }
        gpu = std::move(*started);
        // The GPU's picture is the window's: GTK paints nothing under or over it, but
        // the window's colour until the GPU's first picture.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_pattern(native, nullptr);
        gtk_widget_set_double_buffered(area, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return true;
#else
        return false;
#endif
    }

    void stop_gpu() {
        gpu.reset();  // joins the render thread
        gpu_shared.reset();
    }

    static void on_size(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
        auto* self = static_cast<Window*>(data);
        if (!self->gpu_shared) return;
        const int scale = gtk_widget_get_scale_factor(widget);
        self->gpu_shared->set_size(static_cast<std::uint32_t>(std::max(allocation->width * scale, 1)),
                                   static_cast<std::uint32_t>(std::max(allocation->height * scale, 1)));
    }

    static void on_unrealize(GtkWidget*, gpointer data) { static_cast<Window*>(data)->stop_gpu(); }

    // The due frame of a pacer converted for drawing; false when none is due.
    static bool convert_due(mv::FramePacer& from, std::vector<std::uint8_t>& into, std::int32_t& w, std::int32_t& h) {
        auto due = from.take_due(mv::Clock::now());
        if (!due || !due->picture) return false;
        const auto& picture = *due->picture;
        const auto pw = picture.width(), ph = picture.height();
        std::vector<std::uint8_t> out(static_cast<std::size_t>(pw) * ph * 4);
        if (!wb::to_argb(picture, wb::VideoFormatType::ARGB,
                         {out.data(), out.size(), static_cast<std::uint32_t>(pw) * 4}, pw, ph))
            return false;
        into = std::move(out);
        w = pw;
        h = ph;
        return true;
    }

    // The camera's view, looked up again at most twice a second while an inset is
    // wanted (the camera may come or go); dropped with the inset.
    bool follow_camera() {
        if (!inset) {
            camera_checked.reset();
            if (!camera && camera_pixels.empty()) return false;
            camera.reset();
            camera_pixels.clear();
            return true;
        }
        const auto now = mv::Clock::now();
        if (camera_checked && now - *camera_checked < std::chrono::milliseconds(500)) return false;
        camera_checked = now;
        auto next = camera_lookup ? camera_lookup() : nullptr;
        if (next == camera) return false;
        camera = std::move(next);
        camera_pacer = std::make_unique<mv::FramePacer>();
        camera_pixels.clear();
        return true;
    }

    // One turn of the render loop: the views' frames into their pacers, the due ones
    // converted for drawing.
    void turn() {
        if (!view) return;
        bool changed = follow_camera();
        for (auto& frame : view->take()) pacer->push(std::move(frame));
        if (convert_due(*pacer, pixels, width, height)) {
            ++shown;
            changed = true;
        }
        if (camera) {
            for (auto& frame : camera->take()) camera_pacer->push(std::move(frame));
            if (convert_due(*camera_pacer, camera_pixels, camera_width, camera_height)) changed = true;
        }
        if (changed) gtk_widget_queue_draw(area);
    }

    // One picture scaled into the rectangle with its aspect kept, on black; with a
    // frame, clipped to rounded corners and outlined.
    static void paint(cairo_t* cr, const std::vector<std::uint8_t>& bytes, std::int32_t w, std::int32_t h, double x,
                      double y, double rw, double rh, const std::optional<InsetPlace>& frame) {
        cairo_save(cr);
        if (frame && frame->radius > 0) {
            const double r = std::min<double>({frame->radius, rw / 2, rh / 2});
            cairo_new_sub_path(cr);
            cairo_arc(cr, x + rw - r, y + r, r, -G_PI / 2, 0);
            cairo_arc(cr, x + rw - r, y + rh - r, r, 0, G_PI / 2);
            cairo_arc(cr, x + r, y + rh - r, r, G_PI / 2, G_PI);
            cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
            cairo_close_path(cr);
        } else {
            cairo_rectangle(cr, x, y, rw, rh);
        }
        cairo_clip_preserve(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_fill_preserve(cr);
        paint_picture_fitted(cr, bytes, w, h, {x, y, rw, rh}, false, CAIRO_FILTER_BILINEAR);
        if (frame && frame->border > 0) {
            cairo_set_line_width(cr, frame->border * 2);  // half of it falls outside the clip
            cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
            cairo_stroke(cr);
        }
        cairo_new_path(cr);
        cairo_restore(cr);
    }

    static gboolean on_tick(gpointer data) {
        static_cast<Window*>(data)->turn();
        return G_SOURCE_CONTINUE;
    }

    // The large picture scaled to fit the area with its aspect kept, on black, and,
    // once both pictures have frames, the small one in the inset's corner.
    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<Window*>(data);
        if (self->gpu_shared) {
            // (Painted over a first picture that came meanwhile, the redraw asked
            // for here brings it back at once.)
            if (!self->gpu_shared->pictured) {
                gdk_cairo_set_source_rgba(cr, &viewer_background);
                cairo_paint(cr);
            }
            self->gpu_shared->exposed = true;
            return TRUE;
        }
        const auto aw = gtk_widget_get_allocated_width(widget), ah = gtk_widget_get_allocated_height(widget);
        if (!self->pictured && self->pixels.empty()) {
            gdk_cairo_set_source_rgba(cr, &viewer_background);
            cairo_paint(cr);
            return TRUE;
        }
        self->pictured = true;
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        struct Shown {
            const std::vector<std::uint8_t>* bytes;
            std::int32_t w, h;
        };
        Shown stream{&self->pixels, self->width, self->height};
        Shown cam{&self->camera_pixels, self->camera_width, self->camera_height};
        const bool both = self->inset && self->camera && !stream.bytes->empty() && !cam.bytes->empty();
        const Shown large = both && self->inset->swap ? cam : stream;
        const Shown small = both && self->inset->swap ? stream : cam;
        paint(cr, *large.bytes, large.w, large.h, 0, 0, aw, ah, std::nullopt);
        if (!both) return TRUE;
        auto aspect = [](const Shown& p) { return std::max(p.w, 1) / static_cast<double>(std::max(p.h, 1)); };
        const auto place =
            place_inset(static_cast<std::uint32_t>(std::max(aw, 0)), static_cast<std::uint32_t>(std::max(ah, 0)),
                        aspect(large), aspect(small), *self->inset);
        paint(cr, *small.bytes, small.w, small.h, place.x, place.y, place.width, place.height, place);
        return TRUE;
    }

    [[nodiscard]] float volume() const { return controls.volume ? controls.volume() : 1.0F; }

    // A new stream volume: stored, shown in the title for a moment.
    void change_volume(float wanted) {
        const float v = settle_viewer_volume(wanted);
        if (controls.set_volume) controls.set_volume(v);
        if (v > 0) last_volume = v;
        const auto generation = ++title->generation;
        if (window)
            gtk_window_set_title(GTK_WINDOW(window),
                                 viewer_volume_title(current_ui_language(), title->plain, v).c_str());
        auto* held = new std::pair<std::shared_ptr<Title>, std::uint64_t>(title, generation);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(viewer_title_hold_ms),
            [](gpointer data) -> gboolean {
                auto& [t, g] = *static_cast<std::pair<std::shared_ptr<Title>, std::uint64_t>*>(data);
                // A later change keeps its own title up until its own time is over.
                if (t->window && t->generation == g) gtk_window_set_title(GTK_WINDOW(t->window), t->plain.c_str());
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::pair<std::shared_ptr<Title>, std::uint64_t>*>(data); });
    }

    void toggle_full_screen() {
        if (!window) return;
        if (full_screen)
            gtk_window_unfullscreen(GTK_WINDOW(window));
        else
            gtk_window_fullscreen(GTK_WINDOW(window));
    }

    void choose(std::string_view id) {
        const auto choice = viewer_menu_choice(id, volume(), last_volume);
        switch (choice.kind) {
            case ViewerChoice::Kind::volume: change_volume(choice.volume); break;
            case ViewerChoice::Kind::full_screen: toggle_full_screen(); break;
            case ViewerChoice::Kind::close:
                if (window) gtk_window_close(GTK_WINDOW(window));  // as the close box does
                break;
            case ViewerChoice::Kind::none: break;
        }
    }

    void open_menu(const GdkEvent* event) {
        if (menu) gtk_widget_destroy(menu);
        menu = gtk_menu_new();
        gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
        for (const auto& item : viewer_menu_items(current_ui_language(), volume(), full_screen)) {
            GtkWidget* widget = nullptr;
            if (item.id.empty()) {
                widget = gtk_separator_menu_item_new();
            } else if (item.checkable) {
                widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
            } else {
                widget = gtk_menu_item_new_with_label(item.text.c_str());
            }
            gtk_widget_set_sensitive(widget, item.enabled);
            if (!item.id.empty()) {
                gtk_widget_set_name(widget, item.id.c_str());
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                                     static_cast<Window*>(data)->choose(gtk_widget_get_name(GTK_WIDGET(chosen)));
                                 }),
                                 this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        gtk_widget_show_all(menu);
        gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
    }

    static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<Window*>(data);
        if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY) {
            self->open_menu(reinterpret_cast<const GdkEvent*>(event));
            return TRUE;
        }
        if (event->type == GDK_2BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
            self->toggle_full_screen();
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
        auto* self = static_cast<Window*>(data);
        float notches = 0;
        if (event->direction == GDK_SCROLL_UP) notches = 1;
        if (event->direction == GDK_SCROLL_DOWN) notches = -1;
        if (event->direction == GDK_SCROLL_SMOOTH) notches = static_cast<float>(-event->delta_y);
        if (notches == 0) return FALSE;
        self->change_volume(wheel_volume(self->volume(), notches));
        return TRUE;
    }

    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<Window*>(data);
        if (event->keyval == GDK_KEY_F11) {
            self->toggle_full_screen();
            return TRUE;
        }
        if (event->keyval == GDK_KEY_Escape && self->full_screen) {
            gtk_window_unfullscreen(GTK_WINDOW(self->window));
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        static_cast<Window*>(data)->full_screen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }

    // The user asked the window to close (its close box, its menu): it closes as the
    // program's close does, and the stream is no longer wanted either.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Window*>(data);
        auto closed = self->controls.closed;
        if (self->owner) self->owner->close(self->user_id);  // `self` is gone after this
        if (closed) closed();
        return TRUE;  // the close destroys the window once nothing draws on it
    }

    // The window was destroyed under the viewer: it leaves the list and the registry.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Window*>(data);
        self->window = nullptr;
        // Only the user's close comes here (a close of the program's own disconnects
        // first): the stream is no longer wanted either.
        auto closed = self->controls.closed;
        if (self->owner) self->owner->close(self->user_id);  // `self` is gone after this
        if (closed) closed();
    }
};

ViewerWindows::ViewerWindows(std::shared_ptr<Viewers> registry, WindowMaker make_window)
    : registry_(std::move(registry)), make_window_(std::move(make_window)) {}

ViewerWindows::~ViewerWindows() {
    *alive_ = false;
    std::vector<std::uint64_t> users;
    for (const auto& [user, w] : windows_) users.push_back(user);
    for (auto user : users) close(user);
}

std::expected<GtkWidget*, std::string> ViewerWindows::open(std::uint64_t user_id, const std::string& title,
                                                           std::shared_ptr<mv::VideoView> view,
                                                           ViewerControls controls) {
    if (auto it = windows_.find(user_id); it != windows_.end()) {
        // An open window only comes forward, out of the minimized state first.
        if (auto* window = it->second->window) {
            gtk_window_deiconify(GTK_WINDOW(window));
            gtk_window_present(GTK_WINDOW(window));
        }
        return it->second->window;
    }
    GtkWidget* toplevel = make_window_ ? make_window_() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (toplevel == nullptr) return nullptr;
    auto w = std::make_unique<Window>();
    w->user_id = user_id;
    w->owner = this;
    w->window = toplevel;
    gtk_widget_set_name(w->window, label(user_id).c_str());
    gtk_window_set_role(GTK_WINDOW(w->window), label(user_id).c_str());
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    w->title->plain = title;
    w->title->window = w->window;
    w->controls = std::move(controls);
    gtk_widget_add_events(w->window, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                         GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(w->window, "button-press-event", G_CALLBACK(&Window::on_button), w.get());
    g_signal_connect(w->window, "scroll-event", G_CALLBACK(&Window::on_scroll), w.get());
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(&Window::on_key), w.get());
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(&Window::on_state), w.get());
    gtk_window_set_default_size(GTK_WINDOW(w->window), 1280, 720);
    GdkGeometry smallest{};
    smallest.min_width = 320;
    smallest.min_height = 180;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &smallest, GDK_HINT_MIN_SIZE);
    w->area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(w->window), w->area);
    g_signal_connect(w->area, "draw", G_CALLBACK(&Window::on_draw), w.get());
    g_signal_connect(w->area, "size-allocate", G_CALLBACK(&Window::on_size), w.get());
    g_signal_connect(w->area, "unrealize", G_CALLBACK(&Window::on_unrealize), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&Window::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Window::on_destroy), w.get());
    w->attach(std::move(view));
    // The registry may be closed from any thread (a sign-out, leaving voice): the
    // window itself closes on the main context.
    w->registry_id = registry_->opened([weak = std::weak_ptr<bool>(alive_), this, user_id] {
        auto close_here = [weak, this, user_id] {
            if (auto alive = weak.lock(); alive && *alive) close(user_id);
        };
        post_on_main_loop(std::move(close_here));
    });
    gtk_widget_show_all(w->window);
    // Without the GPU: about one turn a frame at 60 a second on the main loop; the
    // pacer decides which picture shows.
    auto gpu = w->start_gpu();
    auto* window = w->window;
    windows_.emplace(user_id, std::move(w));
    if (!gpu) {
        // Without its thread the window does not stay: it goes as a closed one does.
        close(user_id);
        return std::unexpected(std::move(gpu.error()));
    }
    if (!*gpu) windows_.at(user_id)->tick = g_timeout_add(16, &Window::on_tick, windows_.at(user_id).get());
    viewer_log()->info("viewer: opened for {}", user_id);
    return window;
}

bool ViewerWindows::any_in_view() const {
    return std::ranges::any_of(windows_, [](const auto& entry) { return gtk_window_in_view(entry.second->window); });
}

bool ViewerWindows::close(std::uint64_t user_id) {
    auto it = windows_.find(user_id);
    if (it == windows_.end()) return false;
    auto w = std::move(it->second);
    windows_.erase(it);
    if (w->tick != 0) g_source_remove(w->tick);
    if (w->gpu_shared) w->gpu_shared->stop = true;  // the render thread ends at its next turn
    if (w->view) w->view->set_sink(nullptr);
    registry_->closed(w->registry_id);
    w->owner = nullptr;                        // the window's signals must not close it twice
    w->title->window = nullptr;                // a pending title restore finds no window
    if (w->menu) gtk_widget_destroy(w->menu);  // its items act on this window
    if (w->window) {
        // The window outlives this entry: nothing of it reaches the entry any more.
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        g_signal_handlers_disconnect_by_data(w->area, w.get());
        retire_window(w->window, std::move(w->gpu));
    }
    viewer_log()->info("viewer: closed for {}", user_id);
    return true;
}

bool ViewerWindows::show_camera(std::uint64_t user_id, std::optional<model::ViewerCamera> camera,
                                CameraViewLookup lookup) {
    auto it = windows_.find(user_id);
    if (it == windows_.end()) return false;
    auto& w = *it->second;
    const double scale = w.window ? gtk_widget_get_scale_factor(w.window) : 1.0;
    std::optional<ViewerInset> next;
    if (camera) next = viewer_inset(*camera, scale > 0 ? scale : 1.0);
    if (next == w.inset) return true;
    w.inset = next;
    w.camera_lookup = next ? std::move(lookup) : CameraViewLookup{};
    w.camera_checked.reset();  // the next turn looks the camera up at once
    if (w.gpu_shared) {
        std::lock_guard lock(w.gpu_shared->mutex);
        w.gpu_shared->inset = w.inset;
        w.gpu_shared->lookup = w.camera_lookup;
    }
    viewer_log()->info("viewer: camera of {}: {}", user_id, viewer_inset_text(w.inset));
    if (w.area) gtk_widget_queue_draw(w.area);
    return true;
}

bool ViewerWindows::set_controls(std::uint64_t user_id, ViewerControls controls) {
    auto it = windows_.find(user_id);
    if (it == windows_.end()) return false;
    it->second->controls = std::move(controls);
    return true;
}

bool ViewerWindows::choose(std::uint64_t user_id, std::string_view item) {
    auto it = windows_.find(user_id);
    if (it == windows_.end()) return false;
    it->second->choose(item);
    return true;
}

bool ViewerWindows::wheel(std::uint64_t user_id, float notches) {
    auto it = windows_.find(user_id);
    if (it == windows_.end()) return false;
    auto& w = *it->second;
    w.change_volume(wheel_volume(w.volume(), notches));
    return true;
}

std::optional<ViewerInset> ViewerWindows::inset(std::uint64_t user_id) const {
    auto it = windows_.find(user_id);
    return it == windows_.end() ? std::nullopt : it->second->inset;
}

bool ViewerWindows::is_open(std::uint64_t user_id) const { return windows_.contains(user_id); }

std::uint64_t ViewerWindows::shown(std::uint64_t user_id) const {
    auto it = windows_.find(user_id);
    if (it == windows_.end()) return 0;
    return it->second->gpu_shared ? it->second->gpu_shared->shown.load() : it->second->shown;
}

}  // namespace oru::desktop
