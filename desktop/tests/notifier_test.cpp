// The notifier against a notification service of our own on a private session bus
// (the test runs under dbus-run-session):
// what reaches the service, in order, and what is replaced and removed by group.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oru/desktop/notifier.hpp"

using namespace oru::desktop;

namespace {

constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification service that records every call as a line of text.
struct FakeService {
    std::mutex mutex;
    std::condition_variable named;
    bool has_name = false;
    std::vector<std::string> calls;
    std::uint32_t next_id = 1;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    explicit FakeService(const std::string& address) {
        thread = std::thread([this, address] {
            context = g_main_context_new();
            g_main_context_push_thread_default(context);
            loop = g_main_loop_new(context, FALSE);
            GError* error = nullptr;
            GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeService::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            const guint owner = g_bus_own_name_on_connection(
                bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, gpointer self) {
                    auto* s = static_cast<FakeService*>(self);
                    std::lock_guard lock(s->mutex);
                    s->has_name = true;
                    s->named.notify_all();
                },
                nullptr, this, nullptr);
            g_main_loop_run(loop);
            // Leave the bus for good, so later calls fail at once instead of waiting.
            g_bus_unown_name(owner);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            g_object_unref(bus);
            g_main_context_pop_thread_default(context);
        });
        std::unique_lock lock(mutex);
        named.wait_for(lock, std::chrono::seconds(10), [&] { return has_name; });
    }
    ~FakeService() {
        g_main_loop_quit(loop);
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* s = static_cast<FakeService*>(self);
        std::lock_guard lock(s->mutex);
        const std::string name = method;
        if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "oru", "1", "1.2"));
        } else if (name == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                          nullptr);
            const std::uint32_t id = replaces ? replaces : s->next_id++;
            s->calls.push_back("notify " + std::to_string(id) + " " + summary + " / " + body);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else if (name == "CloseNotification") {
            guint32 id;
            g_variant_get(params, "(u)", &id);
            s->calls.push_back("close " + std::to_string(id));
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

oru::client_core::DesktopNotification note(std::string group, std::string title, std::string body) {
    oru::client_core::DesktopNotification n;
    n.group = std::move(group);
    n.title = std::move(title);
    n.body = std::move(body);
    return n;
}

TEST(Notifier, ShowsReplacesAndRemovesByGroupInOrder) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr) << "run under dbus-run-session";
    {
        FakeService service(address);
        ASSERT_TRUE(service.has_name);
        auto notifier = Notifier::init("Oru tests");
        notifier->show(note("42", "Ada", "hello"));
        notifier->show(note("7", "Bob", "hi"));
        notifier->show(note("42", "Ada", "second"));  // replaces the first of its group
        notifier->remove_group("42");
        notifier->remove_group("99");  // nothing shown for it: nothing to do
        notifier->flush();
        EXPECT_EQ(service.seen(), (std::vector<std::string>{"notify 1 Ada / hello", "notify 2 Bob / hi",
                                                            "notify 1 Ada / second", "close 1"}));
        notifier->show(note("42", "Ada", "third"));  // a new notification after removal
        notifier->flush();
        EXPECT_EQ(service.seen().back(), "notify 3 Ada / third");
    }
}

// Runs after the service above has left the bus.
TEST(Notifier, WithoutAServiceNothingFailsOrHangs) {
    {
        auto notifier = Notifier::init("Oru tests");
        notifier->show(note("1", "t", "b"));
        notifier->remove_group("1");
        notifier->flush();  // returns: failures stay inside the worker
    }
}

}  // namespace
