#pragma once
// What a desktop's panel offers a tray icon on the session bus, for the tests' own
// status notifier watchers: the watcher's interface and its answers to the properties
// a tray reads.

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

namespace oru_test {

inline constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
inline constexpr const char* watcher_path = "/StatusNotifierWatcher";

inline constexpr const char* watcher_introspection =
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

// A watcher's property: whether a host shows the items, and the items registered.
inline GVariant* watcher_property(std::string_view name, bool host, const std::vector<std::string>& items,
                                  GError** error) {
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    if (name == "RegisteredStatusNotifierItems") {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& item : items) g_variant_builder_add(&list, "s", item.c_str());
        return g_variant_builder_end(&list);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", std::string(name).c_str());
    return nullptr;
}

}  // namespace oru_test
