/*
 * Emits a LauncherEntry Update signal on the session bus, so that a launcher or dock can show a
 * count on the app's icon; zero is sent with count-visible false.
 */
#include "oru/desktop/tray/launcher.hpp"

#include <gio/gio.h>

#include <string>

namespace oru::desktop {

bool update_launcher_count(std::uint32_t count) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    const std::string uri(launcher_entry_uri);
    const bool sent =
        g_dbus_connection_emit_signal(bus, nullptr, "/com/oru/Launcher", "com.canonical.Unity.LauncherEntry", "Update",
                                      g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
    // Emitting only queues the message; this waits until it is written out, before the reference
    // is dropped.
    g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
    return sent;
}

}  // namespace oru::desktop
