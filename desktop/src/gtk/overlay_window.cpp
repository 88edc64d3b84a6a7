#include "oru/desktop/gtk/overlay_window.hpp"

// (before the X11 headers, whose macros the share's names do not survive)
#include "oru/media_engine/video/share.hpp"

#include <gdk/gdkx.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "oru/base/guard.hpp"
#include "oru/base/log.hpp"
#include "oru/desktop/event_queue.hpp"
#include "oru/desktop/gtk/batch_losses.hpp"
#include "oru/desktop/gtk/batch_runner.hpp"
#include "oru/desktop/gtk/overlay_whereabouts.hpp"
#include "oru/desktop/gtk/page_process.hpp"
#include "oru/desktop/navigation.hpp"
#include "oru/desktop/x11/foreground.hpp"

namespace oru::desktop {
namespace {

auto log() { return base::logger("oru_desktop::overlay"); }

constexpr std::string_view overlay_page = "overlay.html";

class GtkOverlay final : public OverlayWindow, public std::enable_shared_from_this<GtkOverlay> {
public:
    GtkOverlay(Shell& shell, GtkOverlayHooks hooks) : shell_(shell), hooks_(std::move(hooks)) {
        scale_ = gtk_widget_get_scale_factor(GTK_WIDGET(shell.window()));
    }
    ~GtkOverlay() override { destroy(); }

    void create(std::array<std::int32_t, 2> logical_size, std::function<void(bool made)> made) override {
        on_main([logical_size, made = std::move(made)](GtkOverlay& self) {
            const bool ok = self.make(logical_size);
            made(ok);
        });
    }
    void close() override {
        on_main([](GtkOverlay& self) { self.destroy(); });
    }
    void place(const OverlayPlacement& placement) override {
        // A placement that may move the window or map it again is where the window is
        // from now on, until X has answered it (see `where`).
        std::uint64_t asked = 0;
        if (placement.shown && (placement.rect_changed || placement.click_through_changed)) {
            std::lock_guard lock(place_mutex_);
            asked = whereabouts_.ask(placement.rect);
        }
        on_main([placement, asked](GtkOverlay& self) { self.apply(placement, asked); });
    }
    void set_capture_visible(bool visible) override {
        on_main([visible](GtkOverlay& self) { self.apply_capture(visible); });
    }
    // X keeps answering where the window stood before it has carried out a placement
    // (a new window stands where it was made, at the screen's corner, until its first
    // placement is done; a window the window manager takes over stands still until it
    // has answered): that answer is late, not a move. So the place is the one last
    // asked for until a configure event tells that X has carried it out, and from then
    // on the place each configure event tells, which is where the window really is,
    // even on the very spot where it was made (see `OverlayWhereabouts`).
    std::optional<std::pair<OverlayRect, MonitorArea>> where() const override {
        if (xid_.load() == 0) return std::nullopt;
        std::optional<OverlayRect> rect;
        {
            std::lock_guard lock(place_mutex_);
            rect = whereabouts_.place();
        }
        std::lock_guard lock(questions_mutex_);
        if (!questions_open_) return std::nullopt;
        // Nothing asked nor told yet: the window stands where it was made.
        if (!rect) return questions_.window_place(xid_.load(), scale_.load());
        auto area = questions_.work_area_around(*rect, scale_.load());
        if (!area) return std::nullopt;
        return std::pair{*rect, *area};
    }
    std::optional<MonitorArea> main_monitor() const override {
        std::lock_guard lock(questions_mutex_);
        if (!questions_open_) return std::nullopt;
        if (auto main = questions_.window_place(main_xid_.load(), scale_.load())) return main->second;
        return std::nullopt;
    }
    std::optional<ForegroundInfo> foreground() const override {
        std::optional<ForegroundInfo> info;
        {
            std::lock_guard lock(questions_mutex_);
            if (questions_open_) info = questions_.foreground();
        }
        // X11 scales the whole display alike: the window's own scale is the monitor's.
        if (info) info->monitor.scale = scale_.load();
        return info;
    }
    void emit_to_overlay(std::string_view event, std::string json) override {
        // The load can finish before the page's module scripts have run: the batch
        // then waits for the runtime.
        on_main([batch = event_batch(event, json)](GtkOverlay& self) { self.run_batch(batch); });
    }
    void emit_to_main(std::string_view event, std::string json) override {
        if (!hooks_.emit_to_main) return;
        if (auto failed = hooks_.emit_to_main(event, std::move(json)))
            log()->warn("overlay: could not report its place: {}", *failed);
    }

    std::uint64_t window_id() const { return xid_.load(); }
    WebKitWebView* page() const { return view_; }

private:
    // Work for the main loop, always deferred (never run inside the caller, which may
    // hold the overlay record's lock), dropped when the window side is gone.
    template <class F>
    void on_main(F f) {
        auto* job = new std::function<void()>([weak = weak_from_this(), f = std::move(f)]() mutable {
            if (auto self = weak.lock()) f(*self);
        });
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                base::guarded("oru_desktop::overlay", [p] { (*static_cast<std::function<void()>*>(p))(); });
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    bool make(std::array<std::int32_t, 2> size) {
        if (window_) return true;
        if (GdkWindow* main = gtk_widget_get_window(GTK_WIDGET(shell_.window())); main && GDK_IS_X11_WINDOW(main))
            main_xid_ = GDK_WINDOW_XID(main);
        scale_ = gtk_widget_get_scale_factor(GTK_WIDGET(shell_.window()));

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(window_);
        // The program's own name: the main window's title tells the voice state, which
        // an overlay that never takes focus has no use for.
        gtk_window_set_title(win, "Vell");
        gtk_window_set_default_size(win, size[0], size[1]);
        gtk_window_set_decorated(win, FALSE);
        gtk_window_set_resizable(win, FALSE);
        gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_keep_above(win, TRUE);
        gtk_window_set_skip_taskbar_hint(win, TRUE);
        gtk_window_set_skip_pager_hint(win, TRUE);
        gtk_window_set_accept_focus(win, FALSE);
        gtk_window_set_focus_on_map(win, FALSE);
        // See-through where a compositor runs; elsewhere the page's own dark back.
        GdkScreen* screen = gtk_widget_get_screen(window_);
        GdkVisual* rgba = gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
        if (rgba) {
            gtk_widget_set_visual(window_, rgba);
            gtk_widget_set_app_paintable(window_, TRUE);
        }

        view_ = shell_.open_page_view("overlay", overlay_page);
        told_closed_ = false;
        process_ = PageProcess(overlay_page_area);
        const GdkRGBA clear{0, 0, 0, 0};
        const GdkRGBA dark{0.07, 0.07, 0.09, 1};
        webkit_web_view_set_background_color(view_, rgba ? &clear : &dark);
        // Nothing is dropped onto the overlay.
        gtk_drag_dest_unset(GTK_WIDGET(view_));
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                             base::guarded("oru_desktop::overlay", [&] {
                                 auto& self = *static_cast<GtkOverlay*>(p);
                                 if (event == WEBKIT_LOAD_STARTED) self.process_.load_started();
                                 if (event == WEBKIT_LOAD_FINISHED) self.page_loaded();
                             });
                         }),
                         this);
        g_signal_connect(view_, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer p) {
                             base::guarded("oru_desktop::overlay",
                                           [&] { static_cast<GtkOverlay*>(p)->page_process_ended(why); });
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        gtk_widget_realize(window_);
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk || !GDK_IS_X11_WINDOW(gdk)) {
            destroy();
            return false;
        }
        click_through_ = false;
        set_click_through(true);
        set_over_all(true);
        {
            std::lock_guard lock(place_mutex_);
            whereabouts_.reset();
        }
        gdk_window_add_filter(gdk, &GtkOverlay::on_x_event, this);
        {
            std::lock_guard lock(questions_mutex_);
            questions_open_ = true;
        }
        xid_ = GDK_WINDOW_XID(gdk);
        // The window follows the window in front while it is open.
        if (hooks_.foreground_changed) watcher_ = x11::ForegroundWatcher::start(hooks_.foreground_changed);
        return true;
    }

    // X11 has no setting that hides a window from every capture: this program's own
    // screen capture is the one that matters, and it leaves the window out.
    void apply_capture(bool visible) {
        const auto xid = xid_.load();
        if (xid == 0) {
            base::logger("oru_desktop::overlay::windows")->warn("overlay: the capture setting could not be applied");
            return;
        }
        media_engine::video::set_left_out_of_capture(xid, !visible);
        left_out_ = visible ? 0 : xid;
    }

    void destroy() {
        if (left_out_ != 0) media_engine::video::set_left_out_of_capture(left_out_, false);
        left_out_ = 0;
        // The watcher first: its thread asks the record, which asks this window.
        watcher_.reset();
        xid_ = 0;
        // Its connection to X goes with it: a question asked after it is closed gets
        // no answer and opens none.
        {
            std::lock_guard lock(questions_mutex_);
            questions_open_ = false;
            questions_.close();
        }
        loaded_ = false;
        waiting_.clear();
        // Nothing the view still says (its process ending as it goes) reaches this window,
        // and the batches still under way end with it, as no failure of the page.
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        if (batches_) {
            g_cancellable_cancel(batches_);
            g_clear_object(&batches_);
        }
        // The page's process ends with the window: left to notice by itself it lives on,
        // still writing to the log, past a program that ends just after. Only after the
        // batches are called off, whose scripts would otherwise fail with it and be told
        // as pages that did not take them.
        if (view_) webkit_web_view_terminate_web_process(view_);
        if (GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr)
            gdk_window_remove_filter(gdk, &GtkOverlay::on_x_event, this);
        {
            std::lock_guard lock(place_mutex_);
            whereabouts_.reset();
        }
        if (window_) gtk_widget_destroy(window_);
        window_ = nullptr;
        view_ = nullptr;
    }

    void apply(const OverlayPlacement& p, std::uint64_t asked) {
        if (!window_) return;
        const int scale = std::max(1, scale_.load());
        if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk && asked != 0) {
            // Every event X makes after it has taken the first request below carries at
            // least this number; the rectangle is the one the move below gives the window.
            const std::int32_t left = p.rect.left / scale * scale, top = p.rect.top / scale * scale;
            const OverlayRect gets{left, top, left + std::max(1, p.rect.width() / scale) * scale,
                                   top + std::max(1, p.rect.height() / scale) * scale};
            std::lock_guard lock(place_mutex_);
            whereabouts_.carried(asked, XNextRequest(GDK_WINDOW_XDISPLAY(gdk)), gets);
        }
        bool rect_changed = p.rect_changed;
        if (p.click_through_changed) {
            set_click_through(p.click_through);
            // Placed by hand, the window is the window manager's to move; else it lies
            // over every window, where it is put again below.
            if (p.click_through != over_all_) {
                gtk_widget_hide(window_);
                set_over_all(p.click_through);
                rect_changed = true;
            }
        }
        if (!p.shown) {
            gtk_widget_hide(window_);
            return;
        }
        // Shown again over the game: a page left after its process ended comes back.
        if (process_.shown_again()) load_page();
        if (rect_changed) {
            gtk_window_move(GTK_WINDOW(window_), p.rect.left / scale, p.rect.top / scale);
            gtk_window_resize(GTK_WINDOW(window_), std::max(1, p.rect.width() / scale),
                              std::max(1, p.rect.height() / scale));
        }
        if (!gtk_widget_get_visible(window_)) {
            gtk_widget_show(window_);
        } else if (!rect_changed) {
            // Another window came to the front: the overlay goes above it again, unmoved.
            if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
        }
    }

    // A window the window manager stacks (even one kept above) lies under a focused
    // full-screen window, the game the overlay is for: the window manager does not
    // stack an override-redirect window, which lies over every window it is raised
    // above. The window manager moves only a window it manages, as while it is placed
    // by hand. Only while the window is unmapped.
    void set_over_all(bool on) {
        GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
        if (!gdk) return;
        gdk_window_set_override_redirect(gdk, on ? TRUE : FALSE);
        over_all_ = on;
    }

    static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
        const auto* e = static_cast<const XEvent*>(xevent);
        if (e->type == ConfigureNotify) static_cast<GtkOverlay*>(self)->configured(e->xconfigure);
        return GDK_FILTER_CONTINUE;
    }

    // X tells where the window now is: from the window manager on the screen's terms,
    // from X itself on its parent's (the window manager's frame, once it has one).
    void configured(const XConfigureEvent& c) {
        if (c.window != c.event || c.window != xid_.load()) return;
        int x = c.x, y = c.y;
        if (!c.send_event && !c.override_redirect) {
            GdkDisplay* display = gdk_x11_lookup_xdisplay(c.display);
            if (display) gdk_x11_display_error_trap_push(display);
            ::Window child = 0;
            if (!XTranslateCoordinates(c.display, c.window, DefaultRootWindow(c.display), 0, 0, &x, &y, &child))
                x = c.x, y = c.y;
            if (display) gdk_x11_display_error_trap_pop_ignored(display);
        }
        std::lock_guard lock(place_mutex_);
        whereabouts_.told(OverlayRect{x, y, x + c.width, y + c.height}, c.serial, c.send_event != 0);
    }

    // An empty input shape lets every click through to the window below.
    void set_click_through(bool on) {
        if (on == click_through_) return;
        GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
        if (!gdk) return;
        if (on) {
            cairo_region_t* none = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, none, 0, 0);
            cairo_region_destroy(none);
        } else {
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
        // The display server holds the new shape before anyone is told: a click right
        // after must not still meet the old one.
        gdk_display_sync(gdk_window_get_display(gdk));
        click_through_ = on;
    }

    void run_batch(std::string batch) {
        if (!view_) {
            // Said once for as long as it stays closed: events come many times a second.
            if (!std::exchange(told_closed_, true))
                log()->warn("overlay: could not reach its window: {}", "the window is closed");
            return;
        }
        // A page left without a document has no one to hear them: they are not kept.
        if (process_.left()) return;
        if (!loaded_) {
            // Before the page has loaded, its events wait (a handful: state, speaking).
            if (waiting_.size() < 256) waiting_.push_back(std::move(batch));
            return;
        }
        // Its result is a number, as for the main page's events: no script value of the
        // page's is copied into this process for a batch, and a failure is told.
        if (!batches_) batches_ = g_cancellable_new();
        run_event_batch(view_, batch, {overlay_batch_lost}, batches_);
    }

    // The page's process ended: the page is loaded again (its events wait for it and
    // it asks for the overlay's state itself), or left until the overlay shows again.
    void page_process_ended(WebKitWebProcessTerminationReason why) {
        loaded_ = false;
        if (process_.ended(why) == PageProcess::Step::reload)
            load_page();
        else
            waiting_.clear();
    }

    // From its address: a process that ends during the first load leaves nothing to reload.
    void load_page() {
        if (!view_) return;
        const std::string uri = std::string(app_origin) + "/" + std::string(overlay_page);
        webkit_web_view_load_uri(view_, uri.c_str());
    }

    void page_loaded() {
        loaded_ = true;
        for (auto& batch : std::exchange(waiting_, {})) run_batch(std::move(batch));
    }

    Shell& shell_;
    GtkOverlayHooks hooks_;
    // Main loop only.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool told_closed_ = false;
    bool loaded_ = false;
    bool click_through_ = false;
    bool over_all_ = false;  // override-redirect: out of the window manager's stacking
    std::vector<std::string> waiting_;
    PageProcess process_{overlay_page_area};
    // Calls off the batches under way when the window goes.
    GCancellable* batches_ = nullptr;
    std::unique_ptr<x11::ForegroundWatcher> watcher_;
    // Any thread.
    std::atomic<std::uint64_t> xid_{0};
    std::uint64_t left_out_ = 0;  // the window while it is left out of captures
    std::atomic<std::uint64_t> main_xid_{0};
    std::atomic<int> scale_{1};
    // Where the window is (see `where`): the place last asked for while X has not yet
    // answered it, and the place X last told.
    mutable std::mutex place_mutex_;
    OverlayWhereabouts whereabouts_;
    // The questions to X about windows, asked on every placement (at every move of the
    // window in front): on one connection held while the window is open, one question
    // at a time.
    mutable std::mutex questions_mutex_;
    mutable x11::WindowQuestions questions_;
    bool questions_open_ = false;  // the window is open
};

}  // namespace

std::shared_ptr<OverlayWindow> make_gtk_overlay_window(Shell& shell, GtkOverlayHooks hooks) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return std::make_shared<GtkOverlay>(shell, std::move(hooks));
}

std::uint64_t gtk_overlay_window_id(const OverlayWindow& window) {
    const auto* gtk = dynamic_cast<const GtkOverlay*>(&window);
    return gtk ? gtk->window_id() : 0;
}

WebKitWebView* gtk_overlay_page(const OverlayWindow& window) {
    const auto* gtk = dynamic_cast<const GtkOverlay*>(&window);
    return gtk ? gtk->page() : nullptr;
}

}  // namespace oru::desktop
