#include "service_watch.hpp"

#include <string>
#include <utility>

#include "oru/base/guard.hpp"
#include "oru/base/log.hpp"

namespace oru::desktop {

void Notifier::release(void* notification) {
    auto* note = static_cast<NotifyNotification*>(notification);
    {
        std::lock_guard lock(releases_->mutex);
        releases_->notes.push_back(note);
        if (std::exchange(releases_->queued, true)) return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<Releases>*>(data))->drop_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Releases>(releases_),
        +[](gpointer data) { delete static_cast<std::shared_ptr<Releases>*>(data); });
}

void Notifier::settle(const std::weak_ptr<Notifier>& notifier, std::uint64_t serial) {
    // The service's signals reach the notification objects through the default main
    // context, each queued there as it arrives. A close the service told before it
    // answered the replacement is therefore queued before this mark, at the same
    // priority, and is handed to the worker before the mark comes back to it. Put up
    // as the answer arrives (see `watch_closes`), the mark is also ahead of every
    // close told after the answer: those are of the replacement itself.
    struct Mark {
        std::weak_ptr<Notifier> notifier;
        std::uint64_t serial;
    };
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
            base::guarded("oru_desktop::notifications", [data] {
                auto* mark = static_cast<Mark*>(data);
                if (auto self = mark->notifier.lock()) {
                    Message m;
                    m.kind = Kind::settled;
                    m.serial = mark->serial;
                    self->push(std::move(m));
                }
            });
            return G_SOURCE_REMOVE;
        },
        new Mark{notifier, serial}, +[](gpointer data) { delete static_cast<Mark*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void Notifier::watch_closes(bool at_start) {
    // On the connection the library uses. Only the service's own signals count: the name
    // is resolved to its owner.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        base::logger("oru_desktop::notifications")
            ->debug("watching closed notifications failed: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        return;
    }
    closes_bus_ = bus;
    closes_watch_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications", "NotificationClosed",
        "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
            base::guarded("oru_desktop::notifications", [&] {
                if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(uu)"))) return;
                auto self = static_cast<std::weak_ptr<Notifier>*>(data)->lock();
                if (!self) return;
                guint32 id = 0;
                guint32 reason = 0;
                g_variant_get(args, "(uu)", &id, &reason);
                Message gone;
                gone.kind = Kind::closed_on_bus;
                gone.id = id;
                self->push(std::move(gone));
            });
        },
        new std::weak_ptr<Notifier>(*self_),
        +[](gpointer data) { delete static_cast<std::weak_ptr<Notifier>*>(data); });
    // A service that restarts hands out its ids afresh, so the ids in the table would
    // name other programs' notifications: replacing, closing or taking the clicks of
    // them. When the name's owner goes or changes, the table is forgotten. A service
    // appearing where none was is not a change: a notification shown meanwhile started
    // it, and is its own. Nor is the first word of a watch begun at the start that no
    // service is there: nothing was shown yet. A watch begun only after a notification
    // was taken (the bus could not be had at the start) counts a first "no service" as
    // the service gone, and takes the first owner it sees for the one that took it.
    struct Owner {
        std::weak_ptr<Notifier> notifier;
        std::string name;  // the unique name of the service's owner, empty while none
        bool known;        // what was shown so far went to `name` (or to no one yet)
    };
    static const auto changed = [](Owner& owner) {
        if (auto self = owner.notifier.lock()) {
            Message m;
            m.kind = Kind::service_changed;
            self->push(std::move(m));
        }
    };
    owner_watch_ = g_bus_watch_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* name_owner, gpointer data) {
            base::guarded("oru_desktop::notifications", [&] {
                auto& owner = *static_cast<Owner*>(data);
                if (!owner.name.empty() && owner.name != name_owner) changed(owner);
                owner.name = name_owner;
                owner.known = true;
            });
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            base::guarded("oru_desktop::notifications", [&] {
                auto& owner = *static_cast<Owner*>(data);
                if (!owner.name.empty() || !owner.known) changed(owner);
                owner.name.clear();
                owner.known = true;
            });
        },
        new Owner{*self_, {}, at_start}, +[](gpointer data) { delete static_cast<Owner*>(data); });
    // The connection reads its messages in the order the service sent them, on a thread
    // of its own, and queues each signal on the main context as it reads it. The mark
    // for a replacement goes up there as its answer is read, between the closes sent
    // before the answer and those sent after; from the worker, once it has the answer,
    // the mark would come after closes that were sent later.
    awaited_ = std::make_shared<AwaitedAnswer>();
    awaited_->notifier = *self_;
    answers_filter_ = g_dbus_connection_add_filter(
        bus,
        +[](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            auto& awaited = **static_cast<std::shared_ptr<AwaitedAnswer>*>(data);
            std::lock_guard lock(awaited.mutex);
            if (awaited.entry == 0 || awaited.settled) return message;
            const auto type = g_dbus_message_get_message_type(message);
            if (!incoming) {
                if (awaited.call == 0 && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                    g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Notifications") == 0 &&
                    g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 && awaited.is_ours(message))
                    awaited.call = g_dbus_message_get_serial(message);
            } else if (awaited.call != 0 && type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
                       g_dbus_message_get_reply_serial(message) == awaited.call) {
                settle(awaited.notifier, awaited.entry);
                awaited.settled = true;
            }
            return message;
        },
        new std::shared_ptr<AwaitedAnswer>(awaited_),
        +[](gpointer data) { delete static_cast<std::shared_ptr<AwaitedAnswer>*>(data); });
}

void Notifier::unwatch_closes() {
    if (owner_watch_ != 0) g_bus_unwatch_name(owner_watch_);
    if (closes_watch_ != 0) g_dbus_connection_signal_unsubscribe(closes_bus_, closes_watch_);
    if (answers_filter_ != 0) g_dbus_connection_remove_filter(closes_bus_, answers_filter_);
    if (closes_bus_) g_object_unref(closes_bus_);
}

}  // namespace oru::desktop
