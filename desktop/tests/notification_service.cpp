// oru-test-notifications: a desktop notification service for the window tests, run on
// a private session bus. It owns org.freedesktop.Notifications, offers actions, and
// prints one JSON line per call it gets:
//   {"ready":true}                             once it owns the name
//   {"notify":ID,"app":..,"summary":..,"body":..,"actions":[..],"entry":..,"silent":B,"image":..}
//   {"close":ID}
// A line "invoke ID ACTION" on its standard input does what a click does: the
// action is invoked and the notification closes. It ends with its standard input.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "bus_service.hpp"
#include "notifications_interface.hpp"

namespace {

using oru_test::introspection;
using oru_test::print_line;

// Answers the notification calls of a program under test and plays the user's part on request.
// BusService ties the two inputs together: method calls from the bus go to on_call, and lines from
// standard input go to on_line, which sends signals back. Both report what happened as JSON lines
// for the test to read. The only state is the next id, owned by main and reached through the data
// pointer; notifications themselves are not remembered, so ids in close and invoke requests are
// not checked.
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface_name = "org.freedesktop.Notifications";

struct Service {
    // Starts at 1 because 0 in a Notify call means that nothing is replaced.
    guint32 next_id = 1;
};

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    // Backslash, u, four digits and the terminator take seven bytes.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Gives a hint as a ready JSON value: a bare true or false, a quoted string, or null when the hint
// is missing or of another type. The lookup returns a reference of its own, dropped before
// returning.
std::string hint_text(GVariant* hints, const char* key) {
    GVariant* v = g_variant_lookup_value(hints, key, nullptr);
    if (!v) return "null";
    std::string text;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
        text = g_variant_get_boolean(v) ? "true" : "false";
    else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
        text = quoted(g_variant_get_string(v, nullptr));
    else
        text = "null";
    g_variant_unref(v);
    return text;
}

void on_call(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto* service = static_cast<Service*>(data);
    const std::string_view name = method;
    if (name == "GetCapabilities") {
        const gchar* caps[] = {"body", "actions", "body-markup", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "oru-test-notifications", "oru", "1", "1.2"));
    } else if (name == "Notify") {
        const gchar *app, *icon, *summary, *body;
        guint32 replaces = 0;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        // The "&" strings point into params and must not be freed, while the "@" values are new
        // references that are released below. The expiry time is skipped with the null.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      nullptr);
        // A replacement keeps its id and uses up no new one: after ids 1 and 2, replacing 1
        // answers 1 and the next new notification gets 3.
        const guint32 id = replaces ? replaces : service->next_id++;
        std::string list = "[";
        gsize count = 0;
        const gchar** items = g_variant_get_strv(actions, &count);
        for (gsize i = 0; i < count; ++i) list += (i ? "," : "") + quoted(items[i]);
        list += "]";
        // Only the array is freed; its strings belong to the actions variant, which therefore has
        // to live until the list is built.
        g_free(items);
        print_line(
            "{\"notify\":" + std::to_string(id) + ",\"app\":" + quoted(app) + ",\"summary\":" + quoted(summary) +
            ",\"body\":" + quoted(body) + ",\"actions\":" + list + ",\"entry\":" + hint_text(hints, "desktop-entry") +
            ",\"silent\":" + hint_text(hints, "suppress-sound") + ",\"image\":" + hint_text(hints, "image-path") + "}");
        g_variant_unref(actions);
        g_variant_unref(hints);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(params, "(u)", &id);
        print_line("{\"close\":" + std::to_string(id) + "}");
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Sent to no single receiver, so every listener on the bus can hear it, and only after the
        // call itself was answered.
        g_dbus_connection_emit_signal(bus, nullptr, object_path, interface_name, "NotificationClosed",
                                      g_variant_new("(uu)", id, 3u), nullptr);
    } else {
        // An unknown method is answered as well, as the caller would otherwise wait until its call
        // times out.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// "invoke ID ACTION": the user clicked; the notification then goes away.
void on_line(GDBusConnection* bus, std::string_view line) {
    guint32 id = 0;
    char action[128] = {};
    // The view need not end in a null, hence the copy. The width 127 leaves room for the
    // terminator, and an action ends at the first space. "invoke 3 default" gives 3 and "default";
    // a line without both parts is ignored.
    if (std::sscanf(std::string(line).c_str(), "invoke %u %127s", &id, action) != 2) return;
    g_dbus_connection_emit_signal(bus, nullptr, object_path, interface_name, "ActionInvoked",
                                  g_variant_new("(us)", id, action), nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, object_path, interface_name, "NotificationClosed",
                                  g_variant_new("(uu)", id, 2u), nullptr);
    // Flushed before the line is printed, so a test that reads it knows both signals have been
    // sent.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    print_line("{\"invoked\":" + std::to_string(id) + "}");
}

}  // namespace

int main() {
    Service state;
    // The two nulls are the property handlers; the interface has no properties.
    static const GDBusInterfaceVTable vtable = {&on_call, nullptr, nullptr, {}};
    // The line handler refers to the very object being built, which works because it reads the bus
    // only when a line arrives. The state and this object both live in main until serve returns.
    oru_test::BusService service{.name = interface_name,
                                 .path = object_path,
                                 .introspection = introspection,
                                 .vtable = &vtable,
                                 .data = &state,
                                 .on_line = [&](std::string_view line) { on_line(service.bus, line); }};
    return oru_test::serve(service);
}
