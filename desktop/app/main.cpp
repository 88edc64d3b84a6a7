// oru: the desktop program. Starts logging, the one client of the process and the
// main window; a later start hands its command line to the running one and ends.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "oru/base/background_threads.hpp"
#include "oru/base/guard.hpp"
#include "oru/base/log.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/json/document.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/store.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/desktop/audio_engine.hpp"
#include "oru/desktop/autostart.hpp"
#include "oru/desktop/bridge_effects.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/gtk/tray.hpp"
#include "oru/desktop/gtk/window_commands.hpp"
#include "oru/desktop/gtk/window_fx.hpp"
#include "oru/desktop/heap.hpp"
#include "oru/desktop/idle.hpp"
#include "oru/desktop/input/input_hook.hpp"
#include "oru/desktop/main_post.hpp"
#include "oru/client_core/notifications.hpp"
#include "oru/desktop/notifier.hpp"
#include "oru/desktop/notify/fetch.hpp"
#include "oru/desktop/notify/route.hpp"
#include "oru/desktop/overlay.hpp"
#include "oru/desktop/overlay_commands.hpp"
#include "oru/desktop/gtk/overlay_window.hpp"
#include "oru/desktop/shell_commands.hpp"
#include "oru/desktop/shutdown.hpp"
#include "oru/desktop/updates.hpp"
#include "oru/desktop/updater/updater.hpp"
#include "oru/desktop/voice_controls.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/desktop/x11/idle.hpp"
#include "oru/desktop/x11/input.hpp"
#include "oru/desktop/deep_link.hpp"
#include "oru/desktop/placement.hpp"
#include "oru/desktop/scheme_handler.hpp"
#include "oru/desktop/locale.hpp"
#include "oru/desktop/log_files.hpp"
#include "oru/desktop/setup.hpp"
#include "oru/desktop/shell.hpp"
#include "oru/desktop/single_instance.hpp"
#include "oru/desktop/gtk/inline_size.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/viewer/inline_tiles.hpp"
#include "oru/desktop/viewer/stream_window_host.hpp"
#include "oru/web/app_context.hpp"

namespace asio = boost::asio;
namespace cc = oru::client_core;
namespace desk = oru::desktop;

namespace {

// Overrides the service address the front end was built with (development, tests).
constexpr const char* server_variable = "ORU_SERVER_URL";
// How long a hidden start waits for a tray to show the icon before it shows the window
// instead. The tray gives the panel's watcher 5 s to say whether a host shows icons, so
// a slow watcher has answered by then; the rest is for a panel that the same login
// starts just after the program. A tray that comes later still finds the window shown,
// which the user can close to it.
constexpr std::chrono::seconds hidden_start_grace{10};

struct App {
    desk::Shell* shell = nullptr;
    std::optional<std::filesystem::path> place_path;
    cc::ClientPtr client;
    std::optional<desk::PrimaryInstance> primary;
    guint handover_watch = 0;
    std::shared_ptr<desk::Shutdown> shutdown;
    std::shared_ptr<desk::Tray> tray;
    bool start_hidden = false;
};

// Runs `work` on the main loop, always queued behind what already waits there (never
// at once, even on the main thread), so works run in the order they were posted.
void post_to_main_loop(std::function<void()> work) {
    using Work = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
            oru::base::guarded("oru_desktop::notifications", [p] { (*static_cast<Work*>(p))(); });
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), +[](gpointer p) { delete static_cast<Work*>(p); });
}

// The main window as the notification gate sees it; on the main loop.
desk::MainWindowView main_window_view(GtkWindow* window) {
    GtkWidget* w = GTK_WIDGET(window);
    GdkWindow* gdk = gtk_widget_get_window(w);
    return {gtk_widget_get_visible(w) != FALSE, gtk_window_is_active(window) != FALSE,
            gdk ? std::optional<bool>((gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) : std::nullopt};
}

// Writes the window's place for the next start: its last normal place, as the shell
// tracks it, and whether it is maximized now.
void save_window_place(App& app) {
    if (!app.shell || !app.place_path) return;
    auto place = app.shell->place_to_keep();
    if (!place) return;
    if (auto saved = desk::save_place(*app.place_path, *place); !saved)
        oru::base::logger("oru_desktop::window_place")->warn("saving the window place failed: {}", saved.error());
}

void restore_window_place(App& app) {
    if (!app.place_path) return;
    if (auto stored = desk::load_place(*app.place_path)) app.shell->restore_place(*stored);
}

void request_shutdown(App& app) {
    if (app.shutdown) app.shutdown->request();
}

gboolean on_handover(gint, GIOCondition, gpointer data) {
    oru::base::guarded("oru_desktop::instance", [data] {
        auto& app = *static_cast<App*>(data);
        auto args = app.primary->accept_handover();
        if (!args) return;
        const std::size_t links = app.shell->on_second_instance(*args);
        oru::base::logger("oru_desktop::instance")->info("a second start handed over {} deep link(s)", links);
    });
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the library threads of a call would each keep an arena of freed memory.
    desk::bound_heap_arenas();
    desk::prefer_cpu_rasterizing_without_gpu();
    std::vector<std::string> arguments(argv, argv + argc);
    // Before the App: the client the App holds uses the runtime until it ends.
    asio::io_context io;
    App app;
    if (auto data = cc::config_dir_for("Oru")) app.place_path = desk::window_place_path(*data);
    {
        // Before the log files: a later start must not rotate away the log the
        // running instance is writing; it logs to standard error.
        auto data = cc::config_dir_for("Oru");
        auto key = desk::instance_key(desk::runtime_folder(), data ? *data : std::filesystem::path("."));
        auto primary = desk::become_primary(key);
        if (primary && !*primary) {
            oru::base::init_logging();
            if (!desk::hand_over(key, arguments, std::chrono::seconds(10)))
                oru::base::logger("oru_desktop")->warn("the running instance did not take the command line in time");
            return 0;
        }
        desk::start_logging();
        if (!primary)
            oru::base::logger("oru_desktop")->warn("single instance: {}", primary.error());
        else
            app.primary.emplace(std::move(**primary));
    }
    auto log = oru::base::logger("oru_desktop");

    // The application context (windows, embedded files, ...) is built on a thread
    // with a large stack, and start-up waits for it.
    const oru::web::AppContext* built = nullptr;
    std::string build_error;
    if (auto ran = desk::run_with_stack(desk::context_stack_bytes,
                                        [&] {
                                            try {
                                                built = &oru::web::app_context();
                                            } catch (const std::exception& e) {
                                                build_error = e.what();
                                            }
                                        });
        !ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        return 1;
    }
    if (!built) {
        std::fprintf(stderr, "building the application context failed: %s\n", build_error.c_str());
        return 101;
    }
    const auto& context = *built;

    auto made = cc::client_config_new("Oru");
    if (!made) {
        std::fprintf(stderr, "no config directory for Vell: %s\n", oru::model::client_error_text(made.error()).c_str());
        return 1;
    }
    cc::ClientConfig config = std::move(*made);
    config.user_agent = cc::user_agent_for("Oru", context.version);
    {
        auto data = cc::config_dir_for("Oru");
        const auto languages = desk::system_languages();
        config.locale = std::string(
            desk::locale_code(desk::detect_ui_locale(data ? std::optional(*data) : std::nullopt, languages)));
    }
    if (const char* server = std::getenv(server_variable); server && *server) {
        config.server_moves.emplace_back(ORU_DEFAULT_SERVER, server);
    }

    gtk_init(&argc, &argv);

    auto work = asio::make_work_guard(io);
    // The WebRTC runtime behind the audio engine, made on the engine's first start.
    oru::media_bridge::install_webrtc_runtime();
    // Screen shares capture and viewers convert through the library.
    oru::media_bridge::install_capture();
    oru::media_bridge::install_video_conversions();
    cc::ClientHooks hooks;
    hooks.start_gateway = &cc::gateway::start_gateway;
    desk::install_voice_stack(hooks);
    auto client = cc::Client::create(std::move(config), io.get_executor(), std::move(hooks));
    if (!client) {
        std::fprintf(stderr, "failed to create the Vell client: %s\n",
                     oru::model::client_error_text(client.error()).c_str());
        return 1;
    }
    app.client = *client;
    std::thread runtime([&] { io.run(); });
    int exit_status = 0;

    // Where the autostart choice and the desktop entry live.
    desk::AutostartPlace autostart;
    {
        std::error_code ec;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
        autostart.program = ec ? std::filesystem::path(arguments[0]) : program;
        if (auto folder = cc::config_dir_for(context.identifier)) autostart.choice_path = *folder / "autostart.json";
        if (auto folder = cc::config_dir_for("autostart")) autostart.entry_path = *folder / "oru.desktop";
    }
    {
        // The client's events wait for the events bridge's step below: what the session
        // restore publishes meanwhile must reach the tray, the notifier and the viewers
        // as well as the page.
        desk::Shell shell(app.client, autostart, desk::automation_requested(arguments), {},
                          desk::EventStart::with_observer);
        app.shell = &shell;
        // Lives as long as the window: what the tray, which outlives it, may still run
        // holds it weakly.
        const auto window_alive = std::make_shared<const int>(0);
        // The stored session comes back while the page loads (its first call comes
        // through the main loop, which runs later).
        desk::start_launch_restore(shell.dispatcher().context());

        // Threads that outlive the window (input, commands) reach the page through this.
        auto page = std::make_shared<std::atomic<desk::Shell*>>(&shell);
        auto emit_to_page = [page](std::string_view event, std::string payload) -> std::optional<std::string> {
            desk::Shell* s = page->load();
            if (!s) return std::string("the window is closed");
            s->queue().push_event(std::string(event), std::move(payload));
            return std::nullopt;
        };

        // One orderly shutdown, whatever asks for it.
        desk::Overlay overlay;
        auto updates = std::make_shared<desk::Updates>(
            [emit_to_page](std::string json) { return emit_to_page("update://status", std::move(json)); });
        // The program's own updates, checked with the key this build carries.
        // The updater's hook only looks at the shutdown, whose steps hold the updater:
        // a strong reference back would keep both, and the client the steps hold,
        // alive past the program's end.
        auto shutdown_holder = std::make_shared<std::weak_ptr<desk::Shutdown>>();
        // Whether the user is in a voice session, as the client's voice events say.
        auto in_voice = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<desk::Updater> updater;
        {
            desk::UpdaterConfig u;
            const char* moved = std::getenv(server_variable);
            u.server = moved && *moved ? moved : ORU_DEFAULT_SERVER;
            while (u.server.ends_with('/')) u.server.pop_back();
            u.current_version = std::string(context.version);
            u.public_key = std::string(context.updater.public_key);
            u.program = autostart.program;
            if (auto folder = cc::config_dir_for(context.identifier)) u.data_dir = *folder;
            // A copy the system's package manager installed is updated by it alone.
            u.package_managed =
                u.program.string().starts_with("/usr/") || ::access(u.program.parent_path().c_str(), W_OK) != 0;
            desk::UpdaterHooks hooks;
            hooks.voice_active = [in_voice] { return in_voice->load(); };
            hooks.shutdown = [shutdown_holder]() -> boost::asio::awaitable<void> {
                if (auto s = shutdown_holder->lock()) co_await s->shutdown_task();
            };
            hooks.restart = [arguments](const std::filesystem::path& program) {
                const auto why = desk::restart_program(program, arguments);
                oru::base::logger("oru_desktop::updater")->error("starting the program again failed: {}", why);
                return false;
            };
            // The orderly end, on the main loop as every other request of it.
            hooks.exit = [shutdown_holder] {
                desk::post_on_main_loop([shutdown_holder] {
                    if (auto s = shutdown_holder->lock()) s->request();
                });
            };
            updater =
                std::make_shared<desk::Updater>(updates, app.client->http_client(), std::move(u), std::move(hooks));
            shell.set_self_update(updater->self_update_on());
        }
        desk::Shutdown::Steps steps;
        steps.save_window_place = [&app] { save_window_place(app); };
        steps.stop_updates = [updater] { updater->stop(); };
        steps.update_waiting = [updater] { return updater->pending(); };
        steps.install_pending_update = [updater](std::shared_ptr<desk::Shutdown>) {
            return updater->install_pending(false);
        };
        shell.viewers()->set_host(desk::make_gtk_stream_window_host(shell.viewers(), GTK_WIDGET(shell.window())));
        shell.viewers()->inline_view()->set_renderer_starter(desk::gtk_inline_renderer_starter(
            shell.video_layer(), [emit_to_page](const std::string& event, const std::string& payload) {
                (void)emit_to_page(event, payload);  // a closed window hears nothing
            }));
        steps.close_viewers = [viewers = shell.viewers()] { viewers->close_all(); };
        steps.hide_inline_view = [viewers = shell.viewers()] { viewers->inline_view()->hide(); };
        steps.close_overlay = [&overlay] { overlay.switch_off_and_close(); };
        steps.stop_client = [client = app.client] { return client->shutdown(); };
        steps.exit = [] {
            g_idle_add(
                [](gpointer) -> gboolean {
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        };
        app.shutdown = desk::Shutdown::create(app.client->executor(), std::move(steps));
        *shutdown_holder = app.shutdown;

        // The overlay's commands over its record, and its window where X11 runs.
        desk::register_overlay_commands(overlay);
        {
            desk::GtkOverlayHooks hooks;
            hooks.emit_to_main = emit_to_page;
            hooks.foreground_changed = [&overlay] { overlay.foreground_changed(); };
            if (auto window = desk::make_gtk_overlay_window(shell, std::move(hooks))) overlay.attach(std::move(window));
        }
        // The window's own commands, over the state it holds.
        auto window_state = std::make_shared<desk::WindowCommandState>();
        window_state->updates = updates;
        window_state->updater = updater;
        window_state->executor = app.client->executor();
        window_state->window = shell.window();
        window_state->page = page;
        window_state->set_inline_area = desk::inline_area_hook(shell.viewers()->inline_view());
        desk::register_window_commands(window_state);
        g_signal_connect(shell.window(), "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             oru::base::guarded("oru_desktop::window", [data] {
                                 auto& a = *static_cast<App*>(data);
                                 if (a.shutdown->shutting_down()) return;
                                 save_window_place(a);
                                 // Close-to-tray keeps the program running in the tray, where
                                 // there is a tray to show its icon.
                                 if (a.tray && a.tray->close_hides_window())
                                     a.shell->hide_main_window();
                                 else
                                     request_shutdown(a);
                             });
                             return TRUE;
                         }),
                         &app);
        // The session's end asks the program to exit: the same orderly shutdown.
        for (int sig : {SIGTERM, SIGINT}) {
            g_unix_signal_add(
                sig,
                +[](gpointer data) -> gboolean {
                    oru::base::guarded("oru_desktop", [data] { request_shutdown(*static_cast<App*>(data)); });
                    return G_SOURCE_CONTINUE;
                },
                &app);
        }

        // The setup hook: each step complete before the next; the window stays
        // unshown until the last step decides (a hidden autostart must not flash it).
        using Done = std::expected<void, std::string>;
        std::shared_ptr<desk::Notifier> notifier;
        std::shared_ptr<desk::InputHook> input;
        std::jthread idle_watcher;
        const desk::SetupStep setup[] = {
            // The deep-link state lives in the shell, empty until a link arrives.
            {"deep links", [] { return Done{}; }},
            {"notifications",
             [&] {
                 desk::NotifierHooks hooks;
                 hooks.pictures = std::make_shared<desk::PictureCache>(desk::notification_picture_folder());
                 hooks.icon_folder = desk::notification_icon_folder();
                 hooks.fetch = [client = app.client](std::string path,
                                                     std::function<void(std::optional<std::string>)> reply) {
                     desk::fetch_notification_picture(client, std::move(path), std::move(reply));
                 };
                 // A click: the main window comes forward and opens the notification's place.
                 hooks.activated = [&shell](std::optional<std::string> link) {
                     shell.show_main_window();
                     if (link) (void)shell.handle_deep_link(*link);
                 };
                 notifier = desk::Notifier::init("Vell", std::move(hooks));
                 // Shows that notifications work (the texts follow the interface language).
                 // It answers once the desktop's notification service has: a test that
                 // showed nothing (no service, a refusal) is the command's error, so the
                 // settings never claim a notification that never appeared.
                 desk::register_deferred_shell_command("test_notification", [notifier, client = app.client](
                                                                                const desk::InvokeMessage&,
                                                                                desk::ShellReply reply) {
                     // A service that never answers would hold the answer for
                     // D-Bus's own timeout; the wait has a bound of its own.
                     notifier->show(cc::test_notification_payload(client->notification_settings(),
                                                                  cc::notification_language(client->config().locale)),
                                    desk::outcome_within(client->executor(), desk::test_notification_wait,
                                                         [reply = std::move(reply)](std::optional<std::string> error) {
                                                             if (!error) return reply("null");
                                                             reply(std::unexpected(desk::argument_rejection(
                                                                 "the notification could not be shown: " + *error)));
                                                         }));
                 });
                 return Done{};
             }},
            {"deep-link intake",
             [&] {
                 if (app.primary)
                     app.handover_watch = g_unix_fd_add(app.primary->listen_fd(), G_IO_IN, &on_handover, &app);
                 // Links of the scheme opened anywhere on the desktop come to this program.
                 if (auto config_home = cc::config_dir_for("autostart")) {
                     const char* data_home = std::getenv("XDG_DATA_HOME");
                     const char* home = std::getenv("HOME");
                     std::optional<std::filesystem::path> applications;
                     if (data_home && *data_home == '/')
                         applications = std::filesystem::path(data_home) / "applications";
                     else if (home && *home)
                         applications = std::filesystem::path(home) / ".local/share/applications";
                     if (applications) {
                         if (auto done = desk::register_scheme_handler(
                                 *applications, config_home->parent_path() / "mimeapps.list", autostart.program);
                             !done)
                             log->warn("deep links: registering the link handler failed: {}", done.error());
                     }
                 }
                 // Links this start was given wait for the front end to ask for them.
                 std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
                 for (const auto& link : desk::deep_link_arguments(rest)) (void)shell.handle_deep_link(link);
                 return Done{};
             }},
            {"tray",
             [&]() -> Done {
                 auto channel_name = [client = app.client](oru::model::Snowflake id) {
                     return client->with_store([&](cc::Store& s) -> std::optional<std::string> {
                         const auto* channel = s.find_channel(id);
                         if (!channel) return std::nullopt;
                         return channel->name;
                     });
                 };
                 auto tray =
                     desk::Tray::build({[&shell] { shell.show_main_window(); }, [&app] { request_shutdown(app); },
                                        desk::self_flag_action(app.client, cc::SelfFlag::mute),
                                        desk::self_flag_action(app.client, cc::SelfFlag::deaf), channel_name,
                                        [client = app.client] { return client->my_user_id(); },
                                        // With the icon gone, a window closed to the tray (or
                                        // started hidden) could not be brought back: it shows.
                                        [&app, &shell] {
                                            if (app.shutdown && app.shutdown->shutting_down()) return;
                                            if (!gtk_widget_get_visible(GTK_WIDGET(shell.window())))
                                                shell.show_main_window();
                                        }},
                                       desk::current_ui_language(), desk::tray_icon_folder());
                 if (!tray) return std::unexpected(tray.error());
                 app.tray = *tray;
                 // A language the user chooses reaches the tray's menu and tooltip.
                 shell.on_texts_changed([tray = app.tray] { tray->apply_locale(desk::current_ui_language()); });
                 // The main window's focus and scale reach the tray worker.
                 app.tray->follow_main_window(shell.window());
                 window_state->tray.store(app.tray);
                 return {};
             }},
            {"window placement",
             [&] {
                 restore_window_place(app);
                 return Done{};
             }},
            {"inline view",
             [&] {
                 // The view draws over the size the window will open with, and follows
                 // the window's size from then on.
                 desk::follow_main_window_size(shell.window(), shell.viewers()->inline_view());
                 return Done{};
             }},
            {"minimize watch",
             [&] {
                 desk::subclass_for_minimize(shell.window());
                 return Done{};
             }},
            {"events bridge",
             [&] {
                 // The events bridge keeps the shell's own surfaces in step before the page.
                 desk::BridgeSurfaces surfaces;
                 surfaces.overlay = &overlay;
                 surfaces.set_tray_checks = [tray = app.tray](desk::TrayChecks c) { tray->set_checks(c); };
                 surfaces.tray_voice = [tray = app.tray, in_voice](const oru::model::VoiceStatus& v) {
                     in_voice->store(v.state != oru::model::VoiceConnectionState::idle);
                     tray->voice_changed(v);
                 };
                 surfaces.tray_speaking = [tray = app.tray](oru::model::Snowflake user, bool speaking) {
                     tray->speaking(user, speaking);
                 };
                 surfaces.rename_channel = [tray = app.tray](oru::model::Snowflake id, std::string name) {
                     tray->channel_renamed(id, std::move(name));
                 };
                 desk::connect_viewer_surfaces(surfaces, shell.viewers(),
                                               [client = app.client] { return client->my_user_id(); });
                 // Shown only while the user is away from the main window, which is
                 // asked on the main loop; a read channel's removal follows the same
                 // road so that it comes after the notification it should take away.
                 desk::route_notifications(
                     surfaces, {post_to_main_loop,
                                [window = shell.window()]() -> std::optional<desk::MainWindowView> {
                                    return main_window_view(window);
                                },
                                [notifier](const cc::DesktopNotification& n) { notifier->show(n); },
                                [notifier](std::string group) { notifier->remove_group(std::move(group)); }});
                 shell.dispatcher().set_event_observer(
                     [surfaces](const cc::ClientEvent& e) { desk::apply_event_side_effects(e, surfaces); });
                 return Done{};
             }},
            {"input hooks",
             [&] {
                 // Push-to-talk and key bindings from every application.
                 input = desk::install_keybind_hook(desk::push_to_talk_reporter(app.client), emit_to_page,
                                                    app.client->ptt_binding(), &desk::x11::run_input_hook);
                 desk::register_input_commands(input, app.client);
                 return Done{};
             }},
            {"idle watcher",
             [&] {
                 if (auto idle = desk::x11::IdleTime::open()) {
                     idle_watcher = desk::start_idle_watcher([idle] { return idle->since_last_input(); },
                                                             [weak = std::weak_ptr<cc::Client>(app.client)](bool v) {
                                                                 if (auto client = weak.lock()) client->set_idle(v);
                                                             });
                 } else {
                     oru::base::logger("oru_desktop::idle")
                         ->warn("idle monitor unavailable: {}", "no X screensaver extension");
                 }
                 return Done{};
             }},
            {"update check",
             [&] {
                 updater->start(app.client->executor());
                 return Done{};
             }},
            {"autostart entry",
             [&] {
                 // The stored choice decides the desktop entry, and a start through it
                 // may keep the window hidden.
                 if (autostart.choice_path && autostart.entry_path) {
                     // A failure to change the entry is logged; it decides nothing here.
                     (void)desk::sync_autostart(*autostart.choice_path, *autostart.entry_path, autostart.program);
                     app.start_hidden = desk::keeps_main_window_hidden(*autostart.choice_path, arguments);
                 }
                 return Done{};
             }},
            {"visibility",
             [&] {
                 if (!app.start_hidden) {
                     shell.show_main_window();
                     return Done{};
                 }
                 shell.started_hidden = true;
                 // Hidden, the window is reached through the tray icon alone: on a desktop
                 // where no tray shows it, the program would run on unseen for good.
                 desk::reveal_hidden_start_when_unseen(
                     *app.tray, hidden_start_grace, window_alive, shell.started_hidden,
                     [&app] { return app.shutdown && app.shutdown->shutting_down(); },
                     [&shell] { shell.show_main_window(); });
                 return Done{};
             }},
        };
        if (auto done = desk::run_setup(setup); !done) {
            // (Standard error, or the log file when it is not a terminal.)
            log->error("failed to start the Vell desktop shell: {}", done.error());
            exit_status = 1;
        } else {
            log->info("started");
            gtk_main();
        }
        // The end, in the order the parts depend on each other: nothing that runs
        // later may reach what ends first.
        if (app.handover_watch) g_source_remove(app.handover_watch);
        // The events bridge's observer reaches the overlay, the tray, the notifier
        // and this window; the shell's command bodies hold the tray and the updater.
        shell.dispatcher().set_event_observer({});
        desk::clear_shell_commands();
        desk::stop_input_threads();
        idle_watcher = {};
        // The viewer windows' host registers its windows in the shell's list, which
        // holds the host: let go of it here, or each keeps the other past the end.
        shell.viewers()->set_host(nullptr);
        page->store(nullptr);
        app.shell = nullptr;
    }
    work.reset();
    io.stop();
    runtime.join();
    // The closed viewer windows' render threads end (their closers are background
    // threads) before the client goes: a camera lookup of theirs may hold it for a
    // moment, and the client must not end on one of them.
    oru::base::join_background_threads();
    // The client ends before the runtime it was made on.
    app.tray.reset();
    app.shutdown.reset();
    app.client.reset();
    client->reset();
    // Sound effects still playing, a viewer title waiting to be put back.
    oru::base::join_background_threads();
    // What the runtime's and the input threads posted to the main loop after it ended
    // runs now, so that what those calls hold is let go before the process ends.
    desk::run_waiting_main_posts();
    // Last: what the parts' ends logged is counted too.
    oru::base::shutdown_logging();
    return exit_status;
}
