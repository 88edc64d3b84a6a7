// The wake watch on a private bus (the test runs under its own session bus), with the
// test standing in for the login manager and the network manager.

#include "oru/desktop/system_wake.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace desk = oru::desktop;
using namespace std::chrono_literals;

namespace {

struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> wakes;

    void add(std::string_view why) {
        std::lock_guard lock(mutex);
        wakes.emplace_back(why);
        changed.notify_all();
    }
    // Waits (bounded) until `why` has come `times` times; every wake-up by then.
    std::vector<std::string> wait_for(const std::string& why, long times = 1) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return std::count(wakes.begin(), wakes.end(), why) >= times; });
        return wakes;
    }
};

// A connection of its own on the test's bus, owning `name` when one is given.
struct Peer {
    GDBusConnection* bus = nullptr;

    explicit Peer(const char* name = nullptr) {
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) ADD_FAILURE() << error->message;
        if (bus && name) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, &error);
            if (!reply) ADD_FAILURE() << error->message;
            guint32 result = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            EXPECT_EQ(result, 1u) << "could not own " << name;
        }
    }
    ~Peer() {
        if (bus) g_object_unref(bus);
    }
    static std::string address() {
        const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return a ? a : "";
    }
    void emit(const char* path, const char* interface, const char* member, GVariant* args) {
        GError* error = nullptr;
        if (!g_dbus_connection_emit_signal(bus, nullptr, path, interface, member, args, &error))
            ADD_FAILURE() << error->message;
        // A round trip: the bus has handled what this connection sent before it returns.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        GVariant* id =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (id) g_variant_unref(id);
    }
    void sleep_signal(bool sleeping) {
        emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
             g_variant_new("(b)", sleeping));
    }
    void network_state(guint32 state) {
        emit("/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "StateChanged",
             g_variant_new("(u)", state));
    }
};

TEST(SystemWake, ResumeAndReconnectWakeAndNothingElseDoes) {
    ASSERT_FALSE(Peer::address().empty()) << "run under a session bus of its own";
    Seen seen;
    auto watch = desk::SystemWakeWatch::start([&](std::string_view why) { seen.add(why); }, Peer::address());
    ASSERT_TRUE(watch->wait_listening(20s));

    Peer login("org.freedesktop.login1");
    Peer network("org.freedesktop.NetworkManager");
    Peer stranger;

    // Signals reach the watch in the order the bus handled them, so when the expected
    // wake-up has come, anything wrongly let through before it is there too.
    stranger.sleep_signal(false);  // the right signal from the wrong sender
    network.network_state(20);     // disconnected
    network.network_state(70);     // connected again
    EXPECT_EQ(seen.wait_for("network"), std::vector<std::string>{"network"});

    stranger.network_state(70);
    login.sleep_signal(true);   // going to sleep: nothing yet
    login.sleep_signal(false);  // resumed
    EXPECT_EQ(seen.wait_for("resume"), (std::vector<std::string>{"network", "resume"}));
}

TEST(SystemWake, NetworkStatesThatMeanConnectivity) {
    struct Case {
        std::uint32_t state;
        bool connected;
    } cases[] = {{0, false}, {10, false}, {20, false}, {30, false}, {40, false},
                 {50, true}, {60, true},  {70, true},  {71, false}};
    for (const auto& c : cases) EXPECT_EQ(desk::network_state_is_connected(c.state), c.connected) << c.state;
}

TEST(SystemWake, WithoutItsBusTheWatchTellsNothingAndStops) {
    auto watch = desk::SystemWakeWatch::start([](std::string_view) { ADD_FAILURE() << "woken without a bus"; },
                                              "unix:path=/nonexistent/oru-no-bus");
    EXPECT_FALSE(watch->wait_listening(20s));
    watch.reset();  // must not hang
}

}  // namespace
