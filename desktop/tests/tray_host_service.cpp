// oru-test-tray: what a desktop's panel offers a tray icon, for the window tests on a
// private session bus. It owns org.kde.StatusNotifierWatcher, takes the items that
// register, and says a host shows them. It prints one JSON line per event:
//   {"ready":true}              once it owns the name
//   {"item":"NAME"}             an item registered (its bus name, or name and path)
//   {"host":true|false}         after a line on its standard input changed the host
// A line "host off" on its standard input is the panel's host going away (the watcher
// stays, as one left behind by a panel that ended); "host on" brings it back. It ends
// with its standard input.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* object_path = "/StatusNotifierWatcher";
constexpr const char* interface_name = "org.kde.StatusNotifierWatcher";

constexpr const char* introspection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "<signal name='StatusNotifierHostUnregistered'/>"
    "</interface></node>";

struct Watcher {
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    bool host = true;
    std::vector<std::string> items;
};

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Item names are bus names and object paths: nothing that JSON must escape but a
// quote or a backslash, which are left out.
std::string json_safe(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) out += c;
    return out;
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* args,
             GDBusMethodInvocation* call, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const gchar* given = nullptr;
        g_variant_get(args, "(&s)", &given);
        // An item may name itself by its object path alone: it is then the caller's.
        std::string item = given && given[0] == '/' ? std::string(sender) + given : std::string(given ? given : "");
        watcher.items.push_back(item);
        g_dbus_connection_emit_signal(bus, nullptr, object_path, interface_name, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", item.c_str()), nullptr);
        print_line("{\"item\":\"" + json_safe(item) + "\"}");
    }
    g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                 gpointer data) {
    const auto& watcher = *static_cast<Watcher*>(data);
    const std::string_view name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(watcher.host);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    if (name == "RegisteredStatusNotifierItems") {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const auto& item : watcher.items) g_variant_builder_add(&items, "s", item.c_str());
        return g_variant_builder_end(&items);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

void set_host(Watcher& watcher, bool on) {
    watcher.host = on;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(on));
    g_dbus_connection_emit_signal(watcher.bus, nullptr, object_path, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", g_variant_new("(sa{sv}as)", interface_name, &changed, nullptr),
                                  nullptr);
    g_dbus_connection_emit_signal(watcher.bus, nullptr, object_path, interface_name,
                                  on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                  nullptr);
    g_dbus_connection_flush_sync(watcher.bus, nullptr, nullptr);
    print_line(on ? "{\"host\":true}" : "{\"host\":false}");
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_main_loop_quit(watcher.loop);
        return G_SOURCE_REMOVE;
    }
    if (line) {
        std::string_view text(line, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text == "host off")
            set_host(watcher, false);
        else if (text == "host on")
            set_host(watcher, true);
        g_free(line);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    Watcher watcher;
    GError* error = nullptr;
    watcher.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!watcher.bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    if (!g_dbus_connection_register_object(watcher.bus, object_path, info->interfaces[0], &vtable, &watcher, nullptr,
                                           nullptr)) {
        std::fprintf(stderr, "the watcher's object could not be registered\n");
        return 1;
    }
    watcher.loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        watcher.bus, interface_name, G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer) { print_line("{\"ready\":true}"); },
        +[](GDBusConnection*, const gchar*, gpointer loop) {
            std::fprintf(stderr, "the watcher's name is taken\n");
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
        },
        watcher.loop, nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &watcher);
    g_main_loop_run(watcher.loop);
    g_io_channel_unref(input);
    g_main_loop_unref(watcher.loop);
    g_dbus_node_info_unref(info);
    g_object_unref(watcher.bus);
    return 0;
}
