#include "oru/desktop/gtk/window_commands.hpp"

#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "oru/base/guard.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/desktop/autostart.hpp"
#include "oru/desktop/gtk/tray.hpp"
#include "oru/desktop/gtk/window_fx.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/shell.hpp"
#include "oru/desktop/shell_commands.hpp"
#include "oru/desktop/updater/updater.hpp"
#include "oru/desktop/updates.hpp"
#include "oru/json/document.hpp"

namespace oru::desktop {

namespace {

using Answer = std::expected<std::string, std::string>;

const std::string null_reply = "null";

// Runs `show` on the main loop, where the window lives.
void on_main_loop(GtkWindow* window, GSourceFunc show) { g_main_context_invoke(nullptr, show, window); }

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
        state.window, +[](gpointer w) -> gboolean {
            base::guarded("oru_desktop::window", [w] { minimize_animated(GTK_WINDOW(w)); });
            return G_SOURCE_REMOVE;
        });
    return null_reply;
}

// Runs `work` on the main loop, then answers null through `reply`. A task the loop
// drops (the program ending) drops the reply unanswered.
void on_main_loop_then(std::function<void()> work, ShellReply reply) {
    struct Task {
        std::function<void()> work;
        ShellReply reply;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
            auto* t = static_cast<Task*>(p);
            base::guarded("oru_desktop::window", [t] { t->work(); });
            t->reply(null_reply);
            return G_SOURCE_REMOVE;
        },
        new Task{std::move(work), std::move(reply)}, +[](gpointer p) { delete static_cast<Task*>(p); });
}

Answer request_attention(const WindowCommandState& state, const InvokeMessage&) {
    on_main_loop(
        state.window, +[](gpointer w) -> gboolean {
            base::guarded("oru_desktop::window", [w] { request_window_attention(GTK_WINDOW(w)); });
            return G_SOURCE_REMOVE;
        });
    return null_reply;
}

void set_fullscreen(const WindowCommandState& state, const InvokeMessage& call, ShellReply reply) {
    auto enabled = bool_argument(call, "enabled");
    if (!enabled) return reply(std::unexpected(enabled.error()));
    if (!state.window) return reply(null_reply);
    on_main_loop_then(
        [window = state.window, inline_area = state.set_inline_area, enabled = *enabled] {
            if (window_is_fullscreen(window) == enabled) return;
            set_window_fullscreen(window, enabled);
            // In full screen the inline video view fills the window.
            if (!inline_area) return;
            int w = 0, h = 0;
            gtk_window_get_size(window, &w, &h);
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
            if (w > 0 && h > 0)
                inline_area(enabled, static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale));
        },
        std::move(reply));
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
                window, +[](gpointer w) -> gboolean {
                    base::guarded("oru_desktop::window", [w] { gtk_widget_show(GTK_WIDGET(w)); });
                    return G_SOURCE_REMOVE;
                });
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
