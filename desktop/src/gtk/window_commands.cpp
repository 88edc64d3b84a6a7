#include "oru/desktop/gtk/window_commands.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "oru/base/guard.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/desktop/autostart.hpp"
#include "oru/desktop/gtk/tray.hpp"
#include "oru/desktop/gtk/window_fx.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/main_post.hpp"
#include "oru/desktop/shell.hpp"
#include "oru/desktop/shell_commands.hpp"
#include "oru/desktop/updater/updater.hpp"
#include "oru/desktop/updates.hpp"
#include "oru/json/document.hpp"

namespace oru::desktop {

namespace {

using Answer = std::expected<std::string, std::string>;

const std::string null_reply = "null";

// Runs `change` on the main loop, where the window lives; the window is held until
// then.
void on_main_loop(GtkWindow* window, void (*change)(GtkWindow*)) {
    if (window == nullptr) return;
    struct Held {
        GtkWindow* window;
        explicit Held(GtkWindow* w) : window(GTK_WINDOW(g_object_ref(w))) {}
        Held(Held&& other) noexcept : window(std::exchange(other.window, nullptr)) {}
        Held(const Held&) = delete;
        ~Held() {
            if (window) g_object_unref(window);
        }
    };
    post_on_main_loop(
        [held = Held(window), change] { base::guarded("oru_desktop::window", [&] { change(held.window); }); });
}

Answer get_update_status(const WindowCommandState& state, const InvokeMessage&) {
    return json::to_text(state.updates->status());
}

Answer check_for_updates(const WindowCommandState& state, const InvokeMessage&) {
    if (state.updater) boost::asio::co_spawn(state.executor, state.updater->check(), boost::asio::detached);
    return null_reply;
}

Answer install_update(const WindowCommandState& state, const InvokeMessage&) {
    if (state.updater)
        boost::asio::co_spawn(state.executor, state.updater->install_pending(true), boost::asio::detached);
    return null_reply;
}

Answer defer_update(const WindowCommandState& state, const InvokeMessage&) {
    if (state.updater) state.updater->defer();
    return null_reply;
}

Answer minimize_window(const WindowCommandState& state, const InvokeMessage&) {
    on_main_loop(
        state.window, +[](GtkWindow* w) { minimize_animated(w); });
    return null_reply;
}

Answer request_attention(const WindowCommandState& state, const InvokeMessage&) {
    on_main_loop(
        state.window, +[](GtkWindow* w) { request_window_attention(w); });
    return null_reply;
}

// A destroyed window leaves GTK's list of top-level windows, though a reference keeps
// the object.
bool is_toplevel_window(GtkWindow* window) {
    GList* all = gtk_window_list_toplevels();
    const bool listed = g_list_find(all, window) != nullptr;
    g_list_free(all);
    return listed;
}

// Marks a window whose last full-screen change ended before the window manager
// answered, with the state that change asked for (1 normal, 2 full screen). Kept on
// the window itself, so it goes with it.
constexpr const char* fullscreen_unsettled = "oru-fullscreen-unsettled";
constexpr const char* fullscreen_late_watch = "oru-fullscreen-late-watch";

struct FullscreenChange;
std::map<GtkWindow*, std::deque<std::unique_ptr<FullscreenChange>>>& fullscreen_queues();

// The window manager's late answer to a change that ended unanswered settles the
// window again: the next change reads its state, and a leave carried out forgets the
// maximized window it came from (kept, it would maximize a window the user has since
// unmaximized at the next leave). A change under way settles it itself.
gboolean on_late_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    auto* window = GTK_WINDOW(widget);
    const auto asked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), fullscreen_unsettled));
    if (asked == 0 || fullscreen_queues().contains(window)) return FALSE;
    const bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (fullscreen != (asked == 2)) return FALSE;
    g_object_set_data(G_OBJECT(window), fullscreen_unsettled, nullptr);
    if (!fullscreen) forget_maximized_before_fullscreen();
    return FALSE;
}

void set_state_unsettled(GtkWindow* window, bool unsettled, bool asked_fullscreen) {
    g_object_set_data(G_OBJECT(window), fullscreen_unsettled,
                      unsettled ? GINT_TO_POINTER(asked_fullscreen ? 2 : 1) : nullptr);
    if (unsettled && !g_object_get_data(G_OBJECT(window), fullscreen_late_watch)) {
        g_object_set_data(G_OBJECT(window), fullscreen_late_watch, GINT_TO_POINTER(1));
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_late_window_state), nullptr);
    }
}

bool state_unsettled(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), fullscreen_unsettled) != nullptr; }

// A change of full screen as the window manager carries it out: it answers a while
// after the request, with the state first or the new size first. The inline view is
// told the window's size once the state is reached and the size has followed (or has
// stayed for a moment: a window that filled the screen already), at most after a
// bound, so that a window manager that never answers leaves no command waiting.
struct FullscreenChange {
    GtkWindow* window;  // held
    std::function<void(bool, std::uint32_t, std::uint32_t)> inline_area;
    bool enabled;
    ShellReply reply;
    int width_before = 0, height_before = 0;
    // Set when the change starts: one that waited behind another still gets its whole
    // bound.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> reached;

    static constexpr auto bound = std::chrono::seconds(2);
    static constexpr auto settle = std::chrono::milliseconds(300);

    ~FullscreenChange() { g_object_unref(window); }
    // True once the change is done and told.
    bool step() {
        const auto now = std::chrono::steady_clock::now();
        // Destroyed while under way: GTK's size for it is no window's, so the view
        // is not told.
        if (!is_toplevel_window(window)) {
            reply(null_reply);
            return true;
        }
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        if (window_is_fullscreen(window) == enabled && !reached) reached = now;
        const bool resized = w != width_before || h != height_before;
        if (now - started < bound && (!reached || (!resized && now - *reached < settle))) return false;
        // Ended by its bound with the window manager still to answer: the window's
        // state says nothing yet about what it will be.
        set_state_unsettled(window, !reached, enabled);
        if (reached && !enabled) forget_maximized_before_fullscreen();
        tell();
        return true;
    }
    // In full screen the inline video view fills the window: it is told the size the
    // window has now, and the command answers.
    void tell() {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        if (inline_area && w > 0 && h > 0)
            inline_area(enabled, static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale));
        reply(null_reply);
    }
};

// The full-screen changes of each window, in the order asked, the first one under
// way. A change starts only once the one before it has been answered (its state
// reached, or its bound passed): the window manager's answer to an enter comes a
// while after it, so a leave compared with the window's state before then would
// count as done, be dropped, and the enter would win and answer last. Main loop
// only; every change holds its window, so no pointer here is reused while listed.
std::map<GtkWindow*, std::deque<std::unique_ptr<FullscreenChange>>>& fullscreen_queues() {
    static std::map<GtkWindow*, std::deque<std::unique_ptr<FullscreenChange>>> queues;
    return queues;
}

void start_next_fullscreen_change(GtkWindow* window);

// The change at the head of its window's queue is done: it leaves, and the next one
// starts.
void finish_fullscreen_change(GtkWindow* window) {
    auto& queues = fullscreen_queues();
    auto it = queues.find(window);
    if (it == queues.end() || it->second.empty()) return;
    // Popped before it is destroyed: its end drops the window's reference.
    auto done = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
        queues.erase(it);
        return;
    }
    start_next_fullscreen_change(window);
}

void start_next_fullscreen_change(GtkWindow* window) {
    auto& queues = fullscreen_queues();
    for (;;) {
        auto it = queues.find(window);
        if (it == queues.end() || it->second.empty()) return;
        FullscreenChange* c = it->second.front().get();
        bool done = true;
        if (!is_toplevel_window(c->window)) {
            c->reply(null_reply);
        } else {
            base::guarded("oru_desktop::window", [&] {
                // Asked for the state it is in: nothing to change (a second request
                // would forget whether the window was maximized before), its size is
                // told. Unless the change before it is still to be carried out: then
                // the state read is the old one, and this request must follow it.
                const bool unsettled = state_unsettled(c->window);
                if (!unsettled && window_is_fullscreen(c->window) == c->enabled) {
                    c->tell();
                    return;
                }
                c->started = std::chrono::steady_clock::now();
                gtk_window_get_size(c->window, &c->width_before, &c->height_before);
                set_window_fullscreen(c->window, c->enabled, unsettled);
                done = c->step();
            });
        }
        if (!done) break;
        auto finished = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) {
            queues.erase(it);
            return;
        }
    }
    // Followed on the main loop until the window manager has answered.
    g_timeout_add(
        20,
        +[](gpointer w) -> gboolean {
            auto* window = static_cast<GtkWindow*>(w);
            auto& queues = fullscreen_queues();
            auto it = queues.find(window);
            if (it == queues.end() || it->second.empty()) return G_SOURCE_REMOVE;
            bool finished = true;
            base::guarded("oru_desktop::window", [&] { finished = it->second.front()->step(); });
            if (!finished) return G_SOURCE_CONTINUE;
            finish_fullscreen_change(window);
            return G_SOURCE_REMOVE;
        },
        window);
}

void set_fullscreen(const WindowCommandState& state, const InvokeMessage& call, ShellReply reply) {
    auto enabled = bool_argument(call, "enabled");
    if (!enabled) return reply(std::unexpected(enabled.error()));
    if (!state.window) return reply(null_reply);
    g_object_ref(state.window);
    // Not handed to a timeout until it starts: a call that runs after the window was
    // destroyed (a teardown runs what still waits) answers at once, where no window
    // manager answers and a timeout would only hold the change.
    auto change = std::unique_ptr<FullscreenChange>(
        new FullscreenChange{state.window, state.set_inline_area, *enabled, std::move(reply)});
    post_on_main_loop([c = std::move(change)]() mutable {
        GtkWindow* window = c->window;
        auto& queue = fullscreen_queues()[window];
        queue.push_back(std::move(c));
        if (queue.size() == 1) start_next_fullscreen_change(window);
    });
}

Answer set_attention(const WindowCommandState& state, const InvokeMessage& call) {
    auto counts = record_argument<model::Attention>(call, "attention");
    if (!counts) return std::unexpected(counts.error());
    if (auto tray = state.tray.load()) tray->attention(*counts);
    return null_reply;
}

Answer set_close_to_tray(const WindowCommandState& state, const InvokeMessage& call) {
    auto enabled = bool_argument(call, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto tray = state.tray.load();
    if (!tray) return std::unexpected(argument_rejection("the tray is not available"));
    tray->set_close_to_tray(*enabled);
    // Without close-to-tray a window kept hidden by an autostart comes back.
    if (Shell* s = state.page ? state.page->load() : nullptr; s && !*enabled)
        (void)reveal_hidden_main_window(s->started_hidden, [window = s->window()] {
            on_main_loop(
                window, +[](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
        });
    return null_reply;
}

constexpr WindowCommandEntry entries[] = {
    {"check_for_updates", &check_for_updates},
    {"defer_update", &defer_update},
    {"get_update_status", &get_update_status},
    {"install_update", &install_update},
    {"minimize_window", &minimize_window},
    {"request_attention", &request_attention},
    {"set_attention", &set_attention},
    {"set_close_to_tray", &set_close_to_tray},
    {"set_fullscreen", nullptr, &set_fullscreen},
};

}  // namespace

std::span<const WindowCommandEntry> window_commands() { return entries; }

std::function<void(bool, std::uint32_t, std::uint32_t)> inline_area_hook(std::shared_ptr<InlineView> view) {
    return [view = std::move(view)](bool fullscreen, std::uint32_t width, std::uint32_t height) {
        view->set_fullscreen(fullscreen, width, height);
    };
}

void register_window_commands(const std::shared_ptr<WindowCommandState>& state) {
    for (const auto& entry : entries) {
        if (entry.deferred)
            register_deferred_shell_command(
                std::string(entry.name), [state, body = entry.deferred](const InvokeMessage& call, ShellReply reply) {
                    body(*state, call, std::move(reply));
                });
        else
            register_shell_command(std::string(entry.name), [state, body = entry.body](const InvokeMessage& call) {
                return body(*state, call);
            });
    }
}

}  // namespace oru::desktop
