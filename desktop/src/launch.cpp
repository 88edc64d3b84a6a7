#include "oru/desktop/launch.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "oru/base/realtime_limit.hpp"

namespace oru::desktop {

namespace {

// Runs in the child between fork and exec: the limit and its signal as before ours.
void start_with_inherited_limits(gpointer) { base::restore_inherited_realtime_limit(); }

// The handler GIO would pick for `uri`: by content type for a file, by scheme
// otherwise; null when none.
GAppInfo* default_handler(const std::string& uri) {
    gchar* scheme = g_uri_parse_scheme(uri.c_str());
    if (scheme == nullptr) return nullptr;
    GAppInfo* app = nullptr;
    if (g_ascii_strcasecmp(scheme, "file") == 0) {
        GFile* file = g_file_new_for_uri(uri.c_str());
        app = g_file_query_default_handler(file, nullptr, nullptr);
        g_object_unref(file);
    } else {
        app = g_app_info_get_default_for_uri_scheme(scheme);
    }
    g_free(scheme);
    return app;
}

}  // namespace

bool launch_default_for_uri(const std::string& uri, std::string& error) {
    GError* failure = nullptr;
    gboolean launched = FALSE;
    GAppInfo* app = default_handler(uri);
    if (app != nullptr && G_IS_DESKTOP_APP_INFO(app)) {
        GList uris{const_cast<gchar*>(uri.c_str()), nullptr, nullptr};
        launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), &uris, nullptr,
                                                             G_SPAWN_SEARCH_PATH, &start_with_inherited_limits, nullptr,
                                                             nullptr, nullptr, &failure);
    } else {
        // No application file of the desktop's (a sandbox's portal, another kind of
        // handler): what GIO does itself; such a handler is not started as our child.
        launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure);
    }
    if (app != nullptr) g_object_unref(app);
    if (!launched) error = failure != nullptr ? failure->message : "unknown";
    if (failure != nullptr) g_error_free(failure);
    return launched;
}

}  // namespace oru::desktop
