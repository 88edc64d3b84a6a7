// The wake watch: a GLib main context on its own thread with one bus connection and
// two signal subscriptions.

#include "oru/base/thread_name.hpp"
#include "oru/desktop/system_wake.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "oru/base/log.hpp"

namespace oru::desktop {

namespace {

auto log() { return base::logger("desktop::system_wake"); }

constexpr const char* login_manager = "org.freedesktop.login1";
constexpr const char* network_manager = "org.freedesktop.NetworkManager";

}  // namespace

bool network_state_is_connected(std::uint32_t state) {
    // 50 connected (local only), 60 connected (site), 70 connected (global).
    return state >= 50 && state <= 70;
}

struct SystemWakeWatch::Inner {
    OnWake on_wake;
    std::string bus_address;
    GMainContext* context = nullptr;
    std::atomic<bool> stopping = false;
    std::mutex mutex;
    std::condition_variable changed;
    enum class Phase { starting, listening, failed, stopped } phase = Phase::starting;
    std::jthread thread;

    void set_phase(Phase p) {
        std::lock_guard lock(mutex);
        phase = p;
        changed.notify_all();
    }

    static void on_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer data) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = FALSE;
        g_variant_get(params, "(b)", &sleeping);
        if (sleeping) return;
        log()->info("the system resumed from sleep");
        static_cast<Inner*>(data)->on_wake("resume");
    }

    static void on_network(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                           gpointer data) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return;
        guint32 state = 0;
        g_variant_get(params, "(u)", &state);
        if (!network_state_is_connected(state)) return;
        log()->info("the network is connected again (state {})", state);
        static_cast<Inner*>(data)->on_wake("network");
    }

    void run() {
        oru::base::name_this_thread("wake-watch");
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = nullptr;
        if (bus_address.empty()) {
            bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        } else {
            bus = g_dbus_connection_new_for_address_sync(
                bus_address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        }
        if (!bus) {
            log()->info("no system bus, so no wake-ups after sleep or network changes: {}",
                        error ? error->message : "unknown error");
            if (error) g_error_free(error);
            g_main_context_pop_thread_default(context);
            set_phase(Phase::failed);
            return;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // The sender is matched too: only the services themselves may wake us.
        const guint sleep_id = g_dbus_connection_signal_subscribe(
            bus, login_manager, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Inner::on_sleep, this, nullptr);
        const guint network_id = g_dbus_connection_signal_subscribe(
            bus, network_manager, network_manager, "StateChanged", "/org/freedesktop/NetworkManager", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Inner::on_network, this, nullptr);
        // A round trip to the bus: the match rules above are in place once it returns.
        GVariant* id =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (id) g_variant_unref(id);
        {
            std::lock_guard lock(mutex);
            if (phase == Phase::starting) phase = Phase::listening;
            changed.notify_all();
        }
        while (!stopping.load()) g_main_context_iteration(context, TRUE);
        g_dbus_connection_signal_unsubscribe(bus, sleep_id);
        g_dbus_connection_signal_unsubscribe(bus, network_id);
        g_object_unref(bus);
        // Runs what the unsubscriptions left queued, so nothing refers to us after this.
        while (g_main_context_iteration(context, FALSE)) {}
        g_main_context_pop_thread_default(context);
    }
};

SystemWakeWatch::SystemWakeWatch(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

std::unique_ptr<SystemWakeWatch> SystemWakeWatch::start(OnWake on_wake, std::string bus_address) {
    // The types the watch's bus connection first makes are made here, on the
    // starting thread. Made first on the watch's thread, one of them can deadlock
    // with a class another thread initialises at the same time that needs it: the
    // type system holds its class lock while a type is added an interface, and the
    // web engine's context class, initialised on the main thread as the window
    // opens, waits for GTask, which the watch thread holds half made.
    for (GType type : {G_TYPE_TASK, G_TYPE_CANCELLABLE, G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_MESSAGE,
                       G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET_CONNECTION, G_TYPE_SOCKET, G_TYPE_SOCKET_ADDRESS,
                       G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_INET_ADDRESS, G_TYPE_UNIX_SOCKET_ADDRESS,
                       G_TYPE_UNIX_CONNECTION, G_TYPE_UNIX_FD_LIST, G_TYPE_CREDENTIALS})
        g_type_ensure(type);
    auto inner = std::make_shared<Inner>();
    inner->on_wake = std::move(on_wake);
    inner->bus_address = std::move(bus_address);
    inner->context = g_main_context_new();
    inner->thread = std::jthread([raw = inner.get()] { raw->run(); });
    return std::unique_ptr<SystemWakeWatch>(new SystemWakeWatch(std::move(inner)));
}

SystemWakeWatch::~SystemWakeWatch() {
    // The flag is read before every iteration and the wake-up ends a blocked one, so
    // the thread stops whether or not it has got to its loop yet.
    inner_->stopping = true;
    g_main_context_wakeup(inner_->context);
    if (inner_->thread.joinable()) inner_->thread.join();
    g_main_context_unref(inner_->context);
}

bool SystemWakeWatch::wait_listening(std::chrono::milliseconds limit) {
    std::unique_lock lock(inner_->mutex);
    inner_->changed.wait_for(lock, limit, [&] { return inner_->phase != Inner::Phase::starting; });
    return inner_->phase == Inner::Phase::listening;
}

}  // namespace oru::desktop
