#pragma once
// The notifier's side on the session bus, beside its worker: the notifications the
// worker lets go of, and the replacement whose answer the connection's own thread
// watches for. Internal to the notifier.

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oru/desktop/notifier.hpp"

namespace oru::desktop {

// The library tells of a notification's close on the main context, in a handler that
// holds the object by a bare pointer. Let go of on the worker, the last reference could
// free the object while that handler runs (a crash seen when reading a conversation took
// its toast away): the worker hands its objects to the main context to drop.
struct Notifier::Releases {
    std::mutex mutex;
    std::vector<NotifyNotification*> notes;
    bool queued = false;

    void drop_all() {
        std::vector<NotifyNotification*> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(notes);
            queued = false;
        }
        for (auto* note : taken) g_object_unref(note);
    }
};

struct Notifier::AwaitedAnswer {
    std::mutex mutex;
    std::weak_ptr<Notifier> notifier;
    std::uint64_t entry = 0;  // the serial of the group's entry, 0 while none is awaited
    std::uint32_t call = 0;   // the bus serial of its Notify call, once sent
    bool settled = false;     // the mark went up as the answer arrived
    // What only our call carries: anyone else on the shared connection may be sending
    // a Notify of their own meanwhile.
    std::uint32_t replaces = 0;
    std::string app;

    bool is_ours(GDBusMessage* message) const {
        GVariant* body = g_dbus_message_get_body(message);
        if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) return false;
        const gchar* app_name = nullptr;
        guint32 replaces_id = 0;
        g_variant_get_child(body, 0, "&s", &app_name);
        g_variant_get_child(body, 1, "u", &replaces_id);
        return replaces_id == replaces && app == app_name;
    }
};

}  // namespace oru::desktop
