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

#include <string>
#include <string_view>
#include <vector>

#include "bus_service.hpp"
#include "status_notifier_watcher.hpp"

namespace {

using oru_test::print_line;
using oru_test::watcher_name;
using oru_test::watcher_path;

struct Watcher {
    bool host = true;
    std::vector<std::string> items;
};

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
        g_dbus_connection_emit_signal(bus, nullptr, watcher_path, watcher_name, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", item.c_str()), nullptr);
        print_line("{\"item\":\"" + json_safe(item) + "\"}");
    }
    g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                 gpointer data) {
    const auto& watcher = *static_cast<Watcher*>(data);
    return oru_test::watcher_property(property, watcher.host, watcher.items, error);
}

void set_host(GDBusConnection* bus, Watcher& watcher, bool on) {
    watcher.host = on;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(on));
    g_dbus_connection_emit_signal(bus, nullptr, watcher_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", watcher_name, &changed, nullptr), nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, watcher_path, watcher_name,
                                  on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                  nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    print_line(on ? "{\"host\":true}" : "{\"host\":false}");
}

}  // namespace

int main() {
    Watcher watcher;
    static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    oru_test::BusService service{.name = watcher_name,
                                 .path = watcher_path,
                                 .introspection = oru_test::watcher_introspection,
                                 .vtable = &vtable,
                                 .data = &watcher,
                                 .on_line = [&](std::string_view line) {
                                     if (line == "host off" || line == "host on")
                                         set_host(service.bus, watcher, line == "host on");
                                 }};
    return oru_test::serve(service);
}
