#pragma once
// What the tests' stand-in services on a private session bus share: one object under a
// well-known name, JSON lines on standard output, and commands as lines on standard
// input until it ends.

#include <gio/gio.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace oru_test {

// One line on standard output, at once: the tests read it while the service runs.
inline void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct BusService {
    const char* name;           // the well-known name to own
    const char* path;           // the object's path
    const char* introspection;  // its one interface
    const GDBusInterfaceVTable* vtable;
    void* data;  // handed to the vtable's calls
    // Each line of standard input, without its line end.
    std::function<void(std::string_view line)> on_line;
    // The connection, for the service's signals; set before anything else runs.
    GDBusConnection* bus = nullptr;
};

// Puts the object on the session bus, owns the name (printing {"ready":true} once it
// does) and runs until standard input ends or the name is taken: the exit status.
inline int serve(BusService& service) {
    GError* error = nullptr;
    service.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!service.bus) {
        std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(service.introspection, nullptr);
    if (!info || !g_dbus_connection_register_object(service.bus, service.path, info->interfaces[0], service.vtable,
                                                    service.data, nullptr, nullptr)) {
        std::fprintf(stderr, "the object at %s could not be registered\n", service.path);
        return 1;
    }
    struct Run {
        BusService* service;
        GMainLoop* loop;
        bool name_lost = false;
    } run{&service, g_main_loop_new(nullptr, FALSE)};
    g_bus_own_name_on_connection(
        service.bus, service.name, G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer) { print_line("{\"ready\":true}"); },
        +[](GDBusConnection*, const gchar* name, gpointer data) {
            auto& r = *static_cast<Run*>(data);
            std::fprintf(stderr, "the name %s is taken\n", name);
            r.name_lost = true;
            g_main_loop_quit(r.loop);
        },
        &run, nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(
        input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
            auto& r = *static_cast<Run*>(data);
            gchar* line = nullptr;
            gsize length = 0;
            const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
            if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
                g_main_loop_quit(r.loop);
                return G_SOURCE_REMOVE;
            }
            if (line) {
                std::string_view text(line, length);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
                if (r.service->on_line) r.service->on_line(text);
                g_free(line);
            }
            return G_SOURCE_CONTINUE;
        },
        &run);
    g_main_loop_run(run.loop);
    g_io_channel_unref(input);
    g_main_loop_unref(run.loop);
    g_dbus_node_info_unref(info);
    g_object_unref(service.bus);
    // A service that never had its name (or lost it) did not serve: the caller must not
    // take its end for a clean one.
    return run.name_lost ? 1 : 0;
}

}  // namespace oru_test
