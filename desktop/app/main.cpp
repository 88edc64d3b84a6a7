// oru: the desktop program. Starts logging, the one client of the process and the
// main window; a later start hands its command line to the running one and ends.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/desktop/deep_link.hpp"
#include "oru/desktop/log_files.hpp"
#include "oru/desktop/shell.hpp"
#include "oru/desktop/single_instance.hpp"
#include "oru/web/app_context.hpp"

namespace asio = boost::asio;
namespace cc = oru::client_core;
namespace desk = oru::desktop;

namespace {

// Overrides the service address the front end was built with (development, tests).
constexpr const char* server_variable = "ORU_SERVER_URL";

std::atomic<bool> shutting_down{false};

struct App {
    desk::Shell* shell = nullptr;
    cc::ClientPtr client;
    std::optional<desk::PrimaryInstance> primary;
    guint handover_watch = 0;
};

void request_shutdown(App& app) {
    if (shutting_down.exchange(true)) return;
    // The client gets at most 3 seconds to stop; the loop ends either way.
    g_timeout_add_seconds(3, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    asio::co_spawn(
        app.client->executor(),
        [client = app.client]() -> asio::awaitable<void> {
            co_await client->shutdown();
            g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
        },
        asio::detached);
}

gboolean on_handover(gint, GIOCondition, gpointer data) {
    auto& app = *static_cast<App*>(data);
    auto args = app.primary->accept_handover();
    if (!args) return G_SOURCE_CONTINUE;
    std::vector<std::string> rest(args->empty() ? args->begin() : args->begin() + 1, args->end());
    auto links = desk::deep_link_arguments(rest);
    oru::base::logger("oru_desktop::instance")->info("a second start handed over {} deep link(s)", links.size());
    app.shell->show_main_window();
    for (const auto& link : links) app.shell->open_deep_link(link);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    const auto& context = oru::web::app_context();
    std::vector<std::string> arguments(argv, argv + argc);
    App app;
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
        if (!primary) oru::base::logger("oru_desktop")->warn("single instance: {}", primary.error());
        else app.primary.emplace(std::move(**primary));
    }
    auto log = oru::base::logger("oru_desktop");

    auto made = cc::client_config_new("Oru");
    if (!made) {
        std::fprintf(stderr, "no config directory for Oru: %s\n", oru::model::client_error_text(made.error()).c_str());
        return 1;
    }
    cc::ClientConfig config = std::move(*made);
    config.user_agent = cc::user_agent_for("Oru", context.version);
    if (const char* server = std::getenv(server_variable); server && *server) {
        config.server_moves.emplace_back(ORU_DEFAULT_SERVER, server);
    }


    gtk_init(&argc, &argv);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    cc::ClientHooks hooks;
    hooks.start_gateway = &cc::gateway::start_gateway;
    auto client = cc::Client::create(std::move(config), io.get_executor(), std::move(hooks));
    if (!client) {
        std::fprintf(stderr, "failed to create the Oru client: %s\n", oru::model::client_error_text(client.error()).c_str());
        return 1;
    }
    app.client = *client;
    std::thread runtime([&] { io.run(); });

    {
        desk::Shell shell(app.client);
        app.shell = &shell;
        g_signal_connect(shell.window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             request_shutdown(*static_cast<App*>(data));
                             return TRUE;
                         }),
                         &app);
        if (app.primary)
            app.handover_watch = g_unix_fd_add(app.primary->listen_fd(), G_IO_IN, &on_handover, &app);
        std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        for (const auto& link : desk::deep_link_arguments(rest)) shell.open_deep_link(link);
        shell.show_main_window();
        log->info("started");
        gtk_main();
        if (app.handover_watch) g_source_remove(app.handover_watch);
        app.shell = nullptr;
    }
    work.reset();
    io.stop();
    runtime.join();
    return 0;
}
