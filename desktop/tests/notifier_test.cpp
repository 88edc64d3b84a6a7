// The notifier against a notification service of our own on a private session bus
// (the test runs under dbus-run-session):
// what reaches the service, in order, and what is replaced and removed by group.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gio/gio.h>
#include <fmt/format.h>
#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "log_capture.hpp"
#include "main_loop_wait.hpp"
#include "oru/base/background_threads.hpp"
#include "notifications_interface.hpp"
#include "oru/desktop/notifier.hpp"
#include "oru/desktop/notify/pictures.hpp"

using namespace oru::desktop;

namespace {

using oru_test::introspection;

// The desktop's settings live in memory for this process: the tests change them and
// never touch the user's own. Set before anything asks for them.
const bool settings_in_memory = [] { return ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0; }();

// A notification service that records every call as a line of text.
struct FakeService {
    std::mutex mutex;
    std::condition_variable named;
    bool has_name = false;
    std::vector<std::string> calls;
    std::vector<std::string> hints;  // per Notify: "entry|sound|image" of the last call
    std::vector<std::string> icons;  // per Notify: its program icon
    std::vector<std::string> caps{"body"};
    bool refuse = false;  // Notify and CloseNotification answer with an error
    bool hold = false;    // Notify is kept unanswered until `answer_held`
    // A Notify that replaces a notification finds it closed just before (it expired):
    // the service tells of the close, then shows the replacement under a new id.
    bool closes_before_replacing = false;
    // ...and shows the replacement under the id it was asked to replace, as the
    // notification protocol has a service answer a replacing call.
    bool keeps_replaced_id = false;
    // A replacement goes away as soon as it is shown: its close follows the answer.
    bool closes_right_after_answer = false;
    // ...and so does a new notification.
    bool closes_new_right_after_answer = false;
    // A replacement under the same id finds the replaced one closed just before (it
    // expired): the service tells of the close, then answers.
    bool closes_replaced_just_before_answer = false;
    // The library starts afresh once the service has gone (see the destructor); false
    // leaves it as a real service's restart does.
    bool resets_library = true;
    std::vector<std::uint32_t> held_ids;  // the ids the held calls are to be answered with
    std::vector<GDBusMethodInvocation*> held;
    std::uint32_t next_id = 1;
    GDBusConnection* bus_ = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    guint owner = 0;  // the service's thread's alone
    std::thread thread;

    explicit FakeService(const std::string& address, std::vector<std::string> capabilities = {"body"})
        : caps(std::move(capabilities)) {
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
            bus_ = bus;
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeService::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            owner = g_bus_own_name_on_connection(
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
            if (owner != 0) g_bus_unown_name(owner);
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
        // The library's connection to the service learns of a new service only through
        // the main loop, which these tests do not always run: the next notifier starts afresh.
        if (resets_library) notify_uninit();
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* s = static_cast<FakeService*>(self);
        std::lock_guard lock(s->mutex);
        const std::string name = method;
        if (name == "GetCapabilities") {
            std::vector<const gchar*> list;
            for (const auto& c : s->caps) list.push_back(c.c_str());
            list.push_back(nullptr);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", list.data()));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "oru", "1", "1.2"));
        } else if (s->hold && name == "Notify") {
            s->calls.push_back("held Notify");
            s->held.push_back(invocation);
            guint32 replaces = 0;
            g_variant_get_child(params, 1, "u", &replaces);
            if (s->closes_before_replacing && replaces) {
                s->calls.push_back("closed " + std::to_string(replaces));
                g_dbus_connection_emit_signal(s->bus_, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "NotificationClosed",
                                              g_variant_new("(uu)", replaces, 1u), nullptr);
                s->held_ids.push_back(s->keeps_replaced_id ? replaces : s->next_id++);
            } else {
                s->held_ids.push_back(replaces ? replaces : s->next_id++);
            }
        } else if (s->refuse && (name == "Notify" || name == "CloseNotification")) {
            s->calls.push_back("refused " + name);
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "busy");
        } else if (name == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariant* hints = nullptr;
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, &hints,
                          nullptr);
            auto hint = [&](const char* key) -> std::string {
                GVariant* v = g_variant_lookup_value(hints, key, nullptr);
                if (!v) return "-";
                std::string text = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)
                                       ? (g_variant_get_boolean(v) ? "true" : "false")
                                       : g_variant_get_string(v, nullptr);
                g_variant_unref(v);
                return text;
            };
            s->hints.push_back(hint("desktop-entry") + "|" + hint("suppress-sound") + "|" + hint("image-path"));
            s->icons.push_back(icon);
            g_variant_unref(hints);
            const std::uint32_t id = replaces ? replaces : s->next_id++;
            s->calls.push_back("notify " + std::to_string(id) + " " + summary + " / " + body);
            if (s->closes_replaced_just_before_answer && replaces)
                g_dbus_connection_emit_signal(s->bus_, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "NotificationClosed",
                                              g_variant_new("(uu)", replaces, 1u), nullptr);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
            if ((s->closes_right_after_answer && replaces) || (s->closes_new_right_after_answer && !replaces))
                g_dbus_connection_emit_signal(s->bus_, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "NotificationClosed",
                                              g_variant_new("(uu)", id, 1u), nullptr);
        } else if (name == "CloseNotification") {
            guint32 id;
            g_variant_get(params, "(u)", &id);
            s->calls.push_back("close " + std::to_string(id));
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
    void set_hold(bool on) {
        std::lock_guard lock(mutex);
        hold = on;
    }
    // Answers the held calls, late, with an error.
    void answer_held() {
        std::lock_guard lock(mutex);
        for (auto* invocation : held)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "late");
        held.clear();
        held_ids.clear();
    }
    // Answers the held calls, as shown.
    void show_held() {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < held.size(); ++i) {
            calls.push_back("notify " + std::to_string(held_ids[i]));
            g_dbus_method_invocation_return_value(held[i], g_variant_new("(u)", held_ids[i]));
        }
        held.clear();
        held_ids.clear();
    }
    void set_refuse(bool on) {
        std::lock_guard lock(mutex);
        refuse = on;
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<std::string> seen_hints() {
        std::lock_guard lock(mutex);
        return hints;
    }
    std::vector<std::string> seen_icons() {
        std::lock_guard lock(mutex);
        return icons;
    }
    // Gives up the service's name (another service may take it) and stays on the bus,
    // where it can still answer the calls it holds.
    void leave_name() {
        std::promise<void> left;
        struct Leave {
            FakeService* service;
            std::promise<void>* left;
        } leave{this, &left};
        g_main_context_invoke(
            context,
            +[](gpointer data) -> gboolean {
                auto* l = static_cast<Leave*>(data);
                g_bus_unown_name(std::exchange(l->service->owner, 0));
                // The release is on the bus before whatever the service sends next.
                g_dbus_connection_flush_sync(l->service->bus_, nullptr, nullptr);
                l->left->set_value();
                return G_SOURCE_REMOVE;
            },
            &leave);
        left.get_future().wait();
    }
    // What the desktop does when the user clicks a notification or it goes away.
    void emit(const char* signal, GVariant* args) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      signal, args, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }
};

oru::client_core::DesktopNotification note(std::string group, std::string title, std::string body) {
    oru::client_core::DesktopNotification n;
    n.group = std::move(group);
    n.title = std::move(title);
    n.body = std::move(body);
    return n;
}

// Shows "t / body" in each of groups 0 to count - 1 and waits for the worker. One by
// one: each is waited for before the next, so that each answer is read apart.
void show_groups(Notifier& notifier, int count, const std::string& body, bool one_by_one = false) {
    for (int i = 0; i < count; ++i) {
        notifier.show(note(std::to_string(i), "t", body));
        if (one_by_one) notifier.flush();
    }
    notifier.flush();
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

using oru::test::wait_until;

const char* bus_address() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_NE(address, nullptr) << "run under dbus-run-session";
    return address;
}

// An image of one colour, encoded as PNG.
std::string png_image(int width, int height, std::uint32_t rgba = 0x3080c0ff) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(p, rgba);
    return oru::test::png_bytes(p);
}

struct TempFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("oru-notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    TempFolder() { std::filesystem::remove_all(path); }
    ~TempFolder() { std::filesystem::remove_all(path); }
    static inline int counter = 0;
};

// Records the links that clicks open.
struct Clicks {
    std::mutex m;
    std::vector<std::string> opened;
    NotifierHooks hooks() {
        NotifierHooks h;
        h.activated = [this](std::optional<std::string> link) {
            std::lock_guard lock(m);
            opened.push_back(link.value_or("(none)"));
        };
        return h;
    }
    std::vector<std::string> get() {
        std::lock_guard lock(m);
        return opened;
    }
};

TEST(Notifier, AClickOpensTheNotificationsLinkOnlyWhereTheServiceOffersActions) {
    FakeService service(bus_address(), {"body", "actions"});
    ASSERT_TRUE(service.has_name);
    Clicks clicks;
    auto notifier = Notifier::init("Oru tests", clicks.hooks());
    auto with_link = note("42", "Ada", "hello");
    with_link.deep_link = "vell://channel/1/42?message=7";
    notifier->show(with_link);
    notifier->show(note("friends", "Friend request", "Bob"));
    notifier->flush();
    service.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));
    service.emit("ActionInvoked", g_variant_new("(us)", 2u, "default"));
    EXPECT_TRUE(wait_until([&] { return clicks.get().size() == 2; }));
    EXPECT_EQ(clicks.get(), (std::vector<std::string>{"vell://channel/1/42?message=7", "(none)"}));
}

TEST(Notifier, NotificationsTheDesktopClosedLeaveTheGroupTable) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    auto notifier = Notifier::init("Oru tests");
    show_groups(*notifier, 50, "b");
    // A replacement the desktop closes leaves the table as well, once it has settled.
    for (int i = 0; i < 50; i += 2) notifier->show(note(std::to_string(i), "t", "newer"));
    notifier->flush();
    ASSERT_EQ(notifier->groups_shown(), 50u);
    for (std::uint32_t id = 1; id <= 50; ++id) service.emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
    EXPECT_TRUE(wait_until([&] { return notifier->groups_shown() == 0; }));
    // A group shown again after its notification went away is a new notification.
    notifier->show(note("3", "t", "again"));
    notifier->flush();
    EXPECT_EQ(service.seen().back(), "notify 51 t / again");
}

// A replacement the service closes right after showing it (the close follows its
// answer on the bus, whenever the program hands it on) is gone: its group leaves the
// table, and the group's next notification is a new one, not one replacing an id that
// no longer exists.
TEST(Notifier, AReplacementClosedRightAfterItsAnswerLeavesTheGroupTable) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    auto notifier = Notifier::init("Oru tests");
    constexpr int groups = 50;
    show_groups(*notifier, groups, "first");
    {
        std::lock_guard lock(service.mutex);
        service.closes_right_after_answer = true;
    }
    show_groups(*notifier, groups, "second", true);
    EXPECT_TRUE(wait_until([&] { return notifier->groups_shown() == 0; }, std::chrono::seconds(5)))
        << notifier->groups_shown() << " of " << groups << " replacements kept";
    notifier->show(note("0", "t", "third"));
    notifier->flush();
    EXPECT_EQ(service.seen().back(), fmt::format("notify {} t / third", groups + 1));
}

// The desktop closes a group's notification (it expired) just as a newer one of the
// group replaces it, and tells of the close while the replacement is being shown: the
// close is of the old notification, and the new one stays in the table, where a
// removal and a click find it, whether the service gives the replacement a new id or
// the one it replaced.
TEST(Notifier, TheCloseOfANotificationJustReplacedLeavesItsReplacementInTheTable) {
    struct Case {
        bool same_id;
        bool told_while_held;  // the close is handed on before the answer arrives, or after
    };
    for (const auto [same_id, told_while_held] :
         {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
        SCOPED_TRACE(fmt::format("{}, the close handed on {} the answer",
                                 same_id ? "the replacement keeps the id" : "the replacement gets a new id",
                                 told_while_held ? "before" : "after"));
        FakeService service(bus_address(), {"body", "actions"});
        ASSERT_TRUE(service.has_name);
        Clicks clicks;
        auto notifier = Notifier::init("Oru tests", clicks.hooks());
        notifier->show(note("42", "Ada", "hello"));
        notifier->flush();
        {
            std::lock_guard lock(service.mutex);
            service.closes_before_replacing = true;
            service.keeps_replaced_id = same_id;
        }
        service.set_hold(true);
        auto second = note("42", "Ada", "second");
        second.deep_link = "vell://channel/1/42?message=8";
        notifier->show(second);
        // The close reaches the program while the replacement's answer is still on its
        // way; it is handed on at once, or only once the main loop runs again after the
        // answer. For the latter the loop must not run before the answer, not even
        // while waiting for the held call.
        if (told_while_held) {
            ASSERT_TRUE(wait_until([&] { return service.seen().size() == 3; }));
            (void)wait_until([] { return false; }, std::chrono::milliseconds(300));
        } else {
            const auto deadline = std::chrono::steady_clock::now() + oru::test::wait_bound;
            while (service.seen().size() < 3 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_EQ(service.seen().size(), 3u);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        service.set_hold(false);
        service.show_held();
        notifier->flush();
        // What the service still had to tell of the close has been told.
        (void)wait_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(notifier->groups_shown(), 1u);
        const std::string shown_id = same_id ? "1" : "2";
        // A click on what is on screen opens the replacement's link.
        service.emit("ActionInvoked", g_variant_new("(us)", same_id ? 1u : 2u, "default"));
        EXPECT_TRUE(wait_until([&] { return !clicks.get().empty(); }, std::chrono::seconds(3)));
        EXPECT_EQ(clicks.get(), (std::vector<std::string>{"vell://channel/1/42?message=8"}));
        notifier->remove_group("42");
        notifier->flush();
        EXPECT_EQ(service.seen(), (std::vector<std::string>{"notify 1 Ada / hello", "held Notify", "closed 1",
                                                            "notify " + shown_id, "close " + shown_id}));
    }
}

// Another program's connection to the bus.
GDBusConnection* another_peer() {
    return g_dbus_connection_new_for_address_sync(
        bus_address(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// A service that offers actions, a notifier whose clicks are recorded, and group 42
// on screen as id 1 ("Ada / A").
struct Group42Shown {
    FakeService service{bus_address(), {"body", "actions"}};
    Clicks clicks;
    std::shared_ptr<Notifier> notifier = Notifier::init("Oru tests", clicks.hooks());
    Group42Shown() {
        notifier->show(note("42", "Ada", "A"));
        notifier->flush();
    }
};

// Group 42's first notification (id 1) is replaced under the same id by one linking to
// `link`, and the service closes the first just before answering; the close is still
// to be handed on by the main loop, which has not run since.
void replace_with_the_close_handed_on_late(FakeService& service, Notifier& notifier, const std::string& link) {
    {
        std::lock_guard lock(service.mutex);
        service.closes_before_replacing = true;
        service.keeps_replaced_id = true;
        service.hold = true;
    }
    auto second = note("42", "Ada", "B");
    second.deep_link = link;
    notifier.show(second);
    const auto deadline = std::chrono::steady_clock::now() + oru::test::wait_bound;
    while (service.seen().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(service.seen(), (std::vector<std::string>{"notify 1 Ada / A", "held Notify", "closed 1"}));
    {
        std::lock_guard lock(service.mutex);
        service.closes_before_replacing = false;
        service.hold = false;
    }
    service.show_held();
    notifier.flush();
}

// The late close is handed on, and the group is removed or shown again before the main
// loop runs once more: what goes out is for the id on screen, not for none.
TEST(Notifier, ARemovalOrShowJustAfterALateCloseUsesTheIdOnScreen) {
    for (const bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "removed" : "shown again");
        Group42Shown shown;
        ASSERT_TRUE(shown.service.has_name);
        auto& [service, clicks, notifier] = shown;
        replace_with_the_close_handed_on_late(service, *notifier, "vell://b");
        // One turn of the loop: the close (and the mark) reach the worker, and nothing
        // queued behind them runs.
        (void)g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        notifier->flush();
        if (remove) {
            notifier->remove_group("42");
            notifier->flush();
            EXPECT_EQ(service.seen().back(), "close 1");
            EXPECT_EQ(notifier->groups_shown(), 0u);
        } else {
            auto third = note("42", "Ada", "C");
            third.deep_link = "vell://c";
            notifier->show(third);
            notifier->flush();
            EXPECT_EQ(service.seen().back(), "notify 1 Ada / C");
            EXPECT_EQ(notifier->groups_shown(), 1u);
            service.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));
            EXPECT_TRUE(wait_until([&] { return !clicks.get().empty(); }, std::chrono::seconds(3)));
            EXPECT_EQ(clicks.get(), std::vector<std::string>{"vell://c"});
        }
    }
}

// The library tells of one close per notification object. After it told of the close
// of a replaced notification, the desktop's later close of what the group shows (the
// replacement, or a replacement of it) still takes the group out of the table, and the
// group's next notification is a new one.
TEST(Notifier, AKeptReplacementTheDesktopClosesLaterLeavesTheGroupTable) {
    for (const bool replaced_again : {false, true}) {
        SCOPED_TRACE(replaced_again ? "replaced again before the close" : "closed as it is");
        Group42Shown shown;
        ASSERT_TRUE(shown.service.has_name);
        auto& [service, clicks, notifier] = shown;
        replace_with_the_close_handed_on_late(service, *notifier, "vell://b");
        std::string link = "vell://b";
        if (replaced_again) {
            auto third = note("42", "Ada", "C");
            third.deep_link = link = "vell://c";
            notifier->show(third);
            notifier->flush();
            EXPECT_EQ(service.seen().back(), "notify 1 Ada / C");
        }
        // The late close and the marks are handed on; the group stays.
        (void)wait_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(notifier->groups_shown(), 1u);
        service.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));
        EXPECT_TRUE(wait_until([&] { return !clicks.get().empty(); }, std::chrono::seconds(3)));
        EXPECT_EQ(clicks.get(), std::vector<std::string>{link});
        // Another peer on the bus cannot speak for the service.
        {
            GDBusConnection* other = another_peer();
            ASSERT_NE(other, nullptr);
            g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "NotificationClosed",
                                          g_variant_new("(uu)", 1u, 2u), nullptr);
            g_dbus_connection_flush_sync(other, nullptr, nullptr);
            (void)wait_until([] { return false; }, std::chrono::milliseconds(200));
            EXPECT_EQ(notifier->groups_shown(), 1u) << "a close from another peer was taken";
            g_object_unref(other);
        }
        service.emit("NotificationClosed", g_variant_new("(uu)", 1u, 2u));
        EXPECT_TRUE(wait_until([&] { return notifier->groups_shown() == 0; }, std::chrono::seconds(3)));
        notifier->show(note("42", "Ada", "D"));
        notifier->flush();
        EXPECT_EQ(service.seen().back(), "notify 2 Ada / D");
    }
}

// Another program shows a notification ("Other / theirs"); false when it could not.
bool another_programs_notification() {
    GDBusConnection* other = another_peer();
    if (!other) return false;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const gchar* no_actions[] = {nullptr};
    GVariant* answer =
        g_dbus_connection_call_sync(other, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "Notify",
                                    g_variant_new("(susss^as@a{sv}i)", "other", 0u, "", "Other", "theirs", no_actions,
                                                  g_variant_builder_end(&hints), -1),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(other);
    if (!answer) return false;
    g_variant_unref(answer);
    return true;
}

// The desktop's notification service restarts while group 42 is on screen as id 1. The
// new service hands out ids from 1 again, and another program's notification is given
// id 1: nothing of ours replaces it, closes it or answers its click.
TEST(Notifier, AfterTheServiceRestartsNothingOfOursTakesOverAnotherProgramsId) {
    auto first = std::make_unique<FakeService>(bus_address(), std::vector<std::string>{"body", "actions"});
    ASSERT_TRUE(first->has_name);
    first->resets_library = false;
    Clicks clicks;
    auto notifier = Notifier::init("Oru tests", clicks.hooks());
    auto ours = note("42", "Ada", "A");
    ours.deep_link = "vell://ours";
    notifier->show(ours);
    notifier->flush();
    ASSERT_EQ(first->seen(), std::vector<std::string>{"notify 1 Ada / A"});
    first.reset();
    FakeService second(bus_address(), {"body", "actions"});
    ASSERT_TRUE(second.has_name);
    EXPECT_TRUE(wait_until([&] { return notifier->groups_shown() == 0; }, std::chrono::seconds(3)));

    ASSERT_TRUE(another_programs_notification());
    // The user clicks the other program's notification.
    second.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));

    auto again = note("42", "Ada", "B");
    again.deep_link = "vell://b";
    notifier->show(again);
    notifier->flush();
    EXPECT_EQ(second.seen(), (std::vector<std::string>{"notify 1 Other / theirs", "notify 2 Ada / B"}));
    // Handed on after the first click: once it is in, the first one is known to have opened nothing.
    second.emit("ActionInvoked", g_variant_new("(us)", 2u, "default"));
    EXPECT_TRUE(wait_until([&] { return !clicks.get().empty(); }, std::chrono::seconds(3)));
    EXPECT_EQ(clicks.get(), std::vector<std::string>{"vell://b"});
    notifier->remove_group("42");
    notifier->flush();
    EXPECT_EQ(second.seen().back(), "close 2");
}

// The service hands its name to another one just as it takes the program's first
// notification: the new owner is there before the answer comes back. The id it answered
// with is the old service's, so the group leaves the table, and its next notification
// replaces nothing of the new service's (whose own id 1 is another program's).
TEST(Notifier, AServiceThatChangesHandsAsItTakesTheFirstNotificationLeavesNoIdOfItBehind) {
    auto first = std::make_unique<FakeService>(bus_address());
    ASSERT_TRUE(first->has_name);
    first->resets_library = false;
    auto notifier = Notifier::init("Oru tests");
    first->set_hold(true);
    notifier->show(note("42", "Ada", "A"));
    const auto deadline = std::chrono::steady_clock::now() + oru::test::wait_bound;
    while (first->seen().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(first->seen(), std::vector<std::string>{"held Notify"});
    first->leave_name();
    FakeService second(bus_address());
    ASSERT_TRUE(second.has_name);
    first->show_held();
    notifier->flush();
    EXPECT_TRUE(wait_until([&] { return notifier->groups_shown() == 0; }, std::chrono::seconds(3)))
        << "the old service's id is kept";

    ASSERT_TRUE(another_programs_notification());
    notifier->show(note("42", "Ada", "B"));
    notifier->flush();
    EXPECT_EQ(second.seen(), (std::vector<std::string>{"notify 1 Other / theirs", "notify 2 Ada / B"}));
}

// Another part of the program sends Notify calls of its own on the same connection while
// replacements are shown; the service closes each replaced notification just before
// answering its replacement. Only our own call's answer settles a replacement, so every
// replacement stays in the table and its removal closes it.
TEST(Notifier, ANotifyOfSomeoneElseOnTheConnectionSettlesNoReplacement) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    auto notifier = Notifier::init("Oru tests");
    constexpr int groups = 100;
    show_groups(*notifier, groups, "first");
    {
        std::lock_guard lock(service.mutex);
        service.closes_replaced_just_before_answer = true;
    }
    std::atomic<bool> stop{false};
    std::thread elsewhere([&] {
        GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        while (!stop) {
            GVariantBuilder hints;
            g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
            const gchar* no_actions[] = {nullptr};
            g_dbus_connection_call(
                shared, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications", "Notify",
                g_variant_new("(susss^as@a{sv}i)", "else", 0u, "", "Else", "x", no_actions,
                              g_variant_builder_end(&hints), -1),
                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                // Waited for: a call without a callback asks for no answer.
                +[](GObject* source, GAsyncResult* result, gpointer) {
                    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                    if (answer) g_variant_unref(answer);
                },
                nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        g_object_unref(shared);
    });
    show_groups(*notifier, groups, "second", true);
    stop = true;
    elsewhere.join();
    // Every close and mark is handed on.
    (void)wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(notifier->groups_shown(), static_cast<std::size_t>(groups));
    const auto before = service.seen().size();
    for (int i = 0; i < groups; ++i) notifier->remove_group(std::to_string(i));
    notifier->flush();
    const auto after = service.seen();
    std::size_t closes = 0;
    for (auto k = before; k < after.size(); ++k) closes += after[k].rfind("close ", 0) == 0;
    EXPECT_EQ(closes, static_cast<std::size_t>(groups));
}

// The default main context run by a thread of its own, as the program runs its main loop.
struct LoopThread {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread thread{[this] { g_main_loop_run(loop); }};
    LoopThread() = default;
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    ~LoopThread() {
        g_main_loop_quit(loop);
        thread.join();
        g_main_loop_unref(loop);
    }
};

// A new notification the service closes right after answering: its close can be handed
// on before the library knows the id it answered with, and the library then tells of
// nothing. It still leaves the table, and the group's next notification is a new one.
TEST(Notifier, ANewNotificationClosedRightAfterItsAnswerLeavesTheGroupTable) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    auto notifier = Notifier::init("Oru tests");
    LoopThread loop;
    // One notification stays on screen throughout.
    notifier->show(note("first", "t", "stays"));
    notifier->flush();
    {
        std::lock_guard lock(service.mutex);
        service.closes_new_right_after_answer = true;
    }
    constexpr int groups = 200;
    show_groups(*notifier, groups, "first", true);
    // The loop belongs to its thread: the test only looks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (notifier->groups_shown() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(notifier->groups_shown(), 1u);
    notifier->show(note("7", "t", "again"));
    notifier->flush();
    EXPECT_EQ(service.seen().back(), fmt::format("notify {} t / again", groups + 2));
}

// The notification objects made while it lives, each with a reference of its own: the
// library's class is made to hand them on as they are made.
struct MadeNotifications {
    static inline std::mutex mutex;
    static inline std::vector<NotifyNotification*> made;
    static inline void (*made_before)(GObject*) = nullptr;
    GObjectClass* type = G_OBJECT_CLASS(g_type_class_ref(NOTIFY_TYPE_NOTIFICATION));
    MadeNotifications() {
        made_before = type->constructed;
        type->constructed = +[](GObject* object) {
            if (made_before) made_before(object);
            std::lock_guard lock(mutex);
            made.push_back(NOTIFY_NOTIFICATION(g_object_ref(object)));
        };
    }
    MadeNotifications(const MadeNotifications&) = delete;
    MadeNotifications& operator=(const MadeNotifications&) = delete;
    ~MadeNotifications() {
        type->constructed = made_before;
        std::lock_guard lock(mutex);
        for (auto* note : made) g_object_unref(note);
        made.clear();
        g_type_class_unref(type);
    }
    std::vector<NotifyNotification*> get() {
        std::lock_guard lock(mutex);
        return made;
    }
};

// The worker's first read of a notification's id after this is armed waits, with the
// main context free to run, until the library has told of the object's close and forgot
// the id: the close comes in between the answer and the worker's read of it. Other
// threads read the id as it is.
struct IdReadAfterTheClose {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<bool> reached{false};
    static inline std::atomic<bool> done{false};
    static inline std::thread::id test_thread;
    static inline void (*get_before)(GObject*, guint, GValue*, GParamSpec*) = nullptr;
    GObjectClass* type = G_OBJECT_CLASS(g_type_class_ref(NOTIFY_TYPE_NOTIFICATION));
    IdReadAfterTheClose() {
        test_thread = std::this_thread::get_id();
        get_before = type->get_property;
        type->get_property = +[](GObject* object, guint prop, GValue* value, GParamSpec* pspec) {
            if (std::string_view(pspec->name) == "id" && std::this_thread::get_id() != test_thread &&
                armed.exchange(false)) {
                reached = true;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                for (;;) {
                    GValue now = G_VALUE_INIT;
                    g_value_init(&now, G_TYPE_INT);
                    get_before(object, prop, &now, pspec);
                    const bool forgotten = g_value_get_int(&now) == 0;
                    g_value_unset(&now);
                    if (forgotten || std::chrono::steady_clock::now() > deadline) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                get_before(object, prop, value, pspec);
                done = true;
                return;
            }
            get_before(object, prop, value, pspec);
        };
    }
    IdReadAfterTheClose(const IdReadAfterTheClose&) = delete;
    IdReadAfterTheClose& operator=(const IdReadAfterTheClose&) = delete;
    ~IdReadAfterTheClose() {
        type->get_property = get_before;
        g_type_class_unref(type);
    }
};

// Shows "first" (which stays) and then "42", which the service closes right after
// answering; the main context stays still until the answer is in and the worker has read
// its id, so that the library knows the id when it tells of the close.
void show_one_closed_before_its_id_is_read(FakeService& service, Notifier& notifier) {
    notifier.show(note("first", "t", "stays"));
    notifier.flush();
    {
        std::lock_guard lock(service.mutex);
        service.closes_new_right_after_answer = true;
    }
    IdReadAfterTheClose::reached = false;
    IdReadAfterTheClose::done = false;
    IdReadAfterTheClose::armed = true;
    notifier.show(note("42", "t", "goes"));
    const auto deadline = std::chrono::steady_clock::now() + oru::test::wait_bound;
    while (!IdReadAfterTheClose::reached && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(IdReadAfterTheClose::reached);
    ASSERT_TRUE(wait_until([] { return IdReadAfterTheClose::done.load(); }));
    notifier.flush();
}

// A new notification the service closes right after answering, told by the library (and
// its id forgotten) before the worker reads the id from the answer: the worker holds it
// under no id, and the library's word of the close still takes it out of the table.
TEST(Notifier, ANewNotificationWhoseCloseWasToldBeforeItsIdWasReadLeavesTheGroupTable) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    IdReadAfterTheClose reads;
    auto notifier = Notifier::init("Oru tests");
    show_one_closed_before_its_id_is_read(service, *notifier);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_until([&] { return notifier->groups_shown() == 1; }, std::chrono::seconds(3)))
        << "the closed notification is still in the table";
    notifier->show(note("42", "t", "again"));
    notifier->flush();
    EXPECT_EQ(service.seen().back(), "notify 3 t / again");
}

// The library forgets the id when it tells of a close, once its handlers have run. When
// the worker takes in a late close of a replaced notification while the library is still
// telling of it, the id is there to read and is forgotten only afterwards: a removal
// before the put-back comes round still closes the id on screen.
TEST(Notifier, ARemovalRightAfterALateCloseTheWorkerTookInWhileItWasToldClosesTheIdOnScreen) {
    FakeService service(bus_address(), {"body", "actions"});
    ASSERT_TRUE(service.has_name);
    MadeNotifications made;
    auto notifier = Notifier::init("Oru tests");
    notifier->show(note("42", "Ada", "A"));
    notifier->flush();
    ASSERT_EQ(made.get().size(), 1u);
    // Told after the notifier's own handler, and held until the worker has taken the close in.
    struct Telling {
        Notifier* notifier;
        bool taken_in = false;
    } telling{notifier.get()};
    g_signal_connect(made.get()[0], "closed", G_CALLBACK(+[](NotifyNotification*, gpointer data) {
                         auto* t = static_cast<Telling*>(data);
                         t->notifier->flush();
                         t->taken_in = true;
                     }),
                     &telling);
    replace_with_the_close_handed_on_late(service, *notifier, "vell://b");
    // The loop runs until the close is told; the put-back it queued has not run yet.
    const bool told = wait_until([&] { return telling.taken_in; });
    g_signal_handlers_disconnect_by_data(made.get()[0], &telling);
    ASSERT_TRUE(told);
    notifier->remove_group("42");
    notifier->flush();
    EXPECT_EQ(service.seen().back(), "close 1");
    EXPECT_EQ(notifier->groups_shown(), 0u);
}

// The library tells of a close on the main context through a bare pointer to the
// notification: the worker's last reference must be dropped there too, or the object can
// be freed in the middle of that telling.
TEST(Notifier, ANotificationTheWorkerLetsGoOfIsFreedOnTheMainContext) {
    FakeService service(bus_address(), {"body", "actions"});
    ASSERT_TRUE(service.has_name);
    MadeNotifications made;
    auto notifier = Notifier::init("Oru tests");
    notifier->show(note("42", "Ada", "A"));
    notifier->flush();
    ASSERT_EQ(made.get().size(), 1u);
    struct Freed {
        std::atomic<bool> done{false};
        std::thread::id on;
    } freed;
    auto* shown = made.get()[0];
    g_object_weak_ref(
        G_OBJECT(shown),
        +[](gpointer data, GObject*) {
            auto* f = static_cast<Freed*>(data);
            f->on = std::this_thread::get_id();
            f->done = true;
        },
        &freed);
    {
        // The notifier's reference is the last one from here.
        std::lock_guard lock(MadeNotifications::mutex);
        std::erase(MadeNotifications::made, shown);
    }
    g_object_unref(shown);
    notifier->remove_group("42");
    notifier->flush();
    ASSERT_TRUE(wait_until([&] { return freed.done.load(); }));
    EXPECT_EQ(freed.on, std::this_thread::get_id()) << "the worker freed the notification off the main context";
    EXPECT_EQ(service.seen().back(), "close 1");
}

// Counts the notification objects made while it lives as they are freed, and those
// freed by a thread that did not hold the default main context as it freed them; and
// the closes the library told of them.
struct FreedNotifications {
    static inline std::atomic<int> freed{0};
    static inline std::atomic<int> freed_elsewhere{0};
    static inline std::atomic<int> closes_told{0};  // by the library, on the main context
    static inline void (*made_before)(GObject*) = nullptr;
    GObjectClass* type = G_OBJECT_CLASS(g_type_class_ref(NOTIFY_TYPE_NOTIFICATION));
    FreedNotifications() {
        freed = 0;
        freed_elsewhere = 0;
        closes_told = 0;
        made_before = type->constructed;
        type->constructed = +[](GObject* object) {
            if (made_before) made_before(object);
            g_signal_connect(object, "closed", G_CALLBACK(+[](NotifyNotification*) { ++closes_told; }), nullptr);
            g_object_weak_ref(
                object,
                +[](gpointer, GObject*) {
                    if (!g_main_context_is_owner(g_main_context_default())) ++freed_elsewhere;
                    ++freed;
                },
                nullptr);
        };
    }
    FreedNotifications(const FreedNotifications&) = delete;
    FreedNotifications& operator=(const FreedNotifications&) = delete;
    ~FreedNotifications() {
        type->constructed = made_before;
        g_type_class_unref(type);
    }
};

// Runs the default main context until what is queued there now has run.
void run_what_waits_on_the_main_context() {
    bool ran = false;
    g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer p) -> gboolean {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &ran, nullptr);
    (void)wait_until([&] { return ran; });
}

// The other places the worker lets go of a notification hand it to the main context as
// the removal does: the desktop closing it, the service refusing it, the service
// changing hands, and the notifier's end with it still on screen. In each the worker's
// reference is the last one.
TEST(Notifier, EveryNotificationTheWorkerLetsGoOfIsFreedOnTheMainContext) {
    struct Case {
        const char* what;
        // Lets go of `freed` notifications, the notifier's end included.
        std::function<void()> run;
        int freed;
    };
    const Case cases[] = {
        {"the desktop closes one",
         [] {
             FakeService service(bus_address());
             ASSERT_TRUE(service.has_name);
             auto notifier = Notifier::init("Oru tests");
             notifier->show(note("42", "Ada", "A"));
             notifier->flush();
             // The worker waits on another notification's answer while the close is told,
             // so that it takes the close in only once the library has let go of the object.
             service.set_hold(true);
             notifier->show(note("7", "Bob", "B"));
             ASSERT_TRUE(wait_until([&] { return service.seen().size() == 2; }));
             service.emit("NotificationClosed", g_variant_new("(uu)", 1u, 2u));
             ASSERT_TRUE(wait_until([] { return FreedNotifications::closes_told == 1; }));
             // (the notifier's own watch of the service's closes, queued with the library's)
             run_what_waits_on_the_main_context();
             service.set_hold(false);
             service.show_held();
             notifier->flush();
             EXPECT_TRUE(wait_until([&] { return FreedNotifications::freed == 1; }));
             EXPECT_EQ(notifier->groups_shown(), 1u);
         },
         2},  // (and the other one at the end)
        {"the library tells of a close the worker holds under no id",
         [] {
             // The notifier's own watch of the closes finds no id to match here: only the
             // library's word takes the notification out.
             FakeService service(bus_address());
             ASSERT_TRUE(service.has_name);
             IdReadAfterTheClose reads;
             auto notifier = Notifier::init("Oru tests");
             show_one_closed_before_its_id_is_read(service, *notifier);
             if (::testing::Test::HasFatalFailure()) return;
             EXPECT_TRUE(wait_until([&] { return FreedNotifications::freed == 1; }));
             EXPECT_EQ(notifier->groups_shown(), 1u);
         },
         2},
        {"the service refuses one",
         [] {
             FakeService service(bus_address());
             ASSERT_TRUE(service.has_name);
             auto notifier = Notifier::init("Oru tests");
             service.set_refuse(true);
             notifier->show(note("42", "Ada", "A"));
             notifier->flush();
             EXPECT_TRUE(wait_until([&] { return FreedNotifications::freed == 1; }));
         },
         1},
        {"the service changes hands",
         [] {
             auto first = std::make_unique<FakeService>(bus_address());
             ASSERT_TRUE(first->has_name);
             first->resets_library = false;
             auto notifier = Notifier::init("Oru tests");
             show_groups(*notifier, 3, "b");
             first.reset();
             FakeService second(bus_address());
             ASSERT_TRUE(second.has_name);
             EXPECT_TRUE(wait_until([&] { return FreedNotifications::freed == 3; }));
             EXPECT_EQ(notifier->groups_shown(), 0u);
         },
         3},
        {"the notifier ends with them on screen",
         [] {
             FakeService service(bus_address());
             ASSERT_TRUE(service.has_name);
             auto notifier = Notifier::init("Oru tests");
             show_groups(*notifier, 2, "b");
             notifier.reset();
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreedNotifications freed;
        c.run();
        EXPECT_EQ(FreedNotifications::freed, c.freed);
        EXPECT_EQ(FreedNotifications::freed_elsewhere, 0) << "the worker freed a notification off the main context";
    }
}

TEST(Notifier, TextIsEscapedForServicesThatReadMarkupAndEveryNotificationIsSilent) {
    struct Case {
        std::vector<std::string> caps;
        std::string shown;
    };
    // Control characters in the body (a line feed, an escape sequence, a bell, a C1 code)
    // become spaces for either kind of service.
    for (const auto& c :
         {Case{{"body"}, "notify 1 <b>A&B</b> / x <i>&amp;</i> y  [31m z "},
          Case{{"body", "body-markup"}, "notify 1 <b>A&B</b> / x &lt;i&gt;&amp;amp;&lt;/i&gt; y  [31m z "}}) {
        FakeService service(bus_address(), c.caps);
        ASSERT_TRUE(service.has_name);
        auto notifier = Notifier::init("Oru tests");
        notifier->show(note("1", "<b>A&B</b>", "x <i>&amp;</i>\ny\x07\x1b[31m\u009bz\x7f"));
        notifier->flush();
        ASSERT_EQ(service.seen().size(), 1u);
        EXPECT_EQ(service.seen()[0], c.shown);
        EXPECT_EQ(service.seen_hints()[0], "oru-vell-handler|true|-");
    }
}

// The title is plain text to every service: its markup characters stay as written,
// its control characters become spaces (C0, DEL and C1 alike).
TEST(Notifier, ATitlesControlCharactersBecomeSpaces) {
    for (const auto& caps : {std::vector<std::string>{"body"}, std::vector<std::string>{"body", "body-markup"}}) {
        FakeService service(bus_address(), caps);
        ASSERT_TRUE(service.has_name);
        auto notifier = Notifier::init("Oru tests");
        notifier->show(note("1",
                            "A<b>\nB\tC\x7f"
                            "D\u0085E&",
                            "x"));
        notifier->flush();
        ASSERT_EQ(service.seen().size(), 1u);
        EXPECT_EQ(service.seen()[0], "notify 1 A<b> B C D E& / x") << caps.size();
    }
}

TEST(NotificationGroupKey, TheFirst64CharactersNeverCutInsideOne) {
    const std::string a64(64, 'a');
    const std::string c64 = [] {
        std::string out;
        for (int i = 0; i < 64; ++i) out += "\u00e7";
        return out;
    }();
    const std::pair<std::string, std::string> cases[] = {
        {"42", "42"},
        {a64, a64},
        {a64 + "bcdefg", a64},
        {c64 + "\u00e7\u00e7", c64},            // two bytes each: 128 bytes kept
        {"x" + c64, "x" + c64.substr(0, 126)},  // the 64th character is the 63rd cedilla
        {std::string(63, 'a') + "\U0001F600z", std::string(63, 'a') + "\U0001F600"},
        {"", ""},
    };
    for (const auto& [group, key] : cases) EXPECT_EQ(oru::desktop::notification_group_key(group), key) << group;
}

// Two groups alike in their first 64 characters stand for one notification: the
// second replaces the first, and removing either closes it.
TEST(Notifier, GroupsAlikeInTheirFirst64CharactersReplaceEachOther) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    auto notifier = Notifier::init("Oru tests");
    const std::string stem(64, 'g');
    notifier->show(note(stem + "-one", "Ada", "first"));
    notifier->show(note(stem + "-two", "Ada", "second"));
    notifier->show(note(std::string(63, 'g'), "Bob", "other"));
    notifier->flush();
    EXPECT_EQ(notifier->groups_shown(), 2u);
    notifier->remove_group(stem + "-three");
    notifier->flush();
    EXPECT_EQ(service.seen(), (std::vector<std::string>{"notify 1 Ada / first", "notify 1 Ada / second",
                                                        "notify 2 Bob / other", "close 1"}));
    EXPECT_EQ(notifier->groups_shown(), 1u);
}

TEST(Notifier, TextsWrittenInTurkishAreShownInTheInterfaceLanguage) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    NotifierHooks hooks;
    hooks.language = [] { return Locale::de; };
    auto notifier = Notifier::init("Oru tests", hooks);
    auto n = note("5", "Ada", "Yeni mesaj");
    n.kind = oru::model::NotificationKind::message;
    notifier->show(n);
    notifier->flush();
    EXPECT_EQ(service.seen().at(0), "notify 1 Ada / Neue Nachricht");
}

TEST(Notifier, TheAuthorsPictureIsShownWhenItIsReadyInTime) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    TempFolder folder;
    auto pictures = std::make_shared<PictureCache>(folder.path);
    std::mutex m;
    std::vector<std::function<void(std::optional<std::string>)>> late;  // replies held back
    int fetches = 0;
    NotifierHooks hooks;
    hooks.pictures = pictures;
    hooks.fetch = [&](std::string path, std::function<void(std::optional<std::string>)> reply) {
        std::lock_guard lock(m);
        ++fetches;
        if (path.ends_with("00000000000000aa"))
            reply(png_image(300, 200));
        else if (path.ends_with("00000000000000bb"))
            late.push_back(std::move(reply));
        else
            reply(std::string("not an image"));
    };
    auto notifier = Notifier::init("Oru tests", hooks);
    auto a = note("1", "Ada", "hello");
    a.author_avatar = "/v1/media/avatars/9/00000000000000aa";
    notifier->show(a);
    notifier->flush();
    const auto kept = folder.path / "00000000000000aa.png";
    EXPECT_EQ(service.seen_hints().at(0), "oru-vell-handler|true|" + kept.string());
    GdkPixbuf* drawn = gdk_pixbuf_new_from_file(kept.c_str(), nullptr);
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(drawn), 96);
    EXPECT_EQ(gdk_pixbuf_get_height(drawn), 96);
    g_object_unref(drawn);
    EXPECT_EQ(std::filesystem::status(folder.path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // Kept: the next notification of that author fetches nothing.
    notifier->show(a);
    // A picture that is not ready within the wait: shown without it.
    auto b = note("2", "Bob", "hi");
    b.author_avatar = "/v1/media/avatars/9/00000000000000bb";
    const auto before = std::chrono::steady_clock::now();
    notifier->show(b);
    notifier->flush();
    EXPECT_GE(std::chrono::steady_clock::now() - before, picture_wait);
    {
        // The slow download ends (fetches run one at a time: the next waits for it).
        std::lock_guard lock(m);
        for (auto& reply : late) reply(std::nullopt);
        late.clear();
    }
    // An image that cannot be drawn: never fetched again in this run.
    auto c = note("3", "Cem", "hey");
    c.author_avatar = "/v1/media/avatars/9/00000000000000cc";
    notifier->show(c);
    notifier->flush();
    auto hints = service.seen_hints();
    ASSERT_EQ(hints.size(), 4u);
    EXPECT_EQ(hints[1], "oru-vell-handler|true|" + kept.string());
    EXPECT_EQ(hints[2], "oru-vell-handler|true|-");
    EXPECT_EQ(hints[3], "oru-vell-handler|true|-");
    notifier->show(c);
    notifier->flush();
    std::lock_guard lock(m);
    EXPECT_EQ(fetches, 3);
}

TEST(Notifier, ABurstFromOneAuthorDownloadsThePictureOnce) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    TempFolder folder;
    std::mutex m;
    std::vector<std::function<void(std::optional<std::string>)>> held;
    NotifierHooks hooks;
    hooks.pictures = std::make_shared<PictureCache>(folder.path);
    hooks.fetch = [&](std::string, std::function<void(std::optional<std::string>)> reply) {
        std::lock_guard lock(m);
        held.push_back(std::move(reply));
    };
    auto notifier = Notifier::init("Oru tests", hooks);
    for (const char* group : {"1", "2", "3"}) {
        auto n = note(group, "Ada", "hello");
        n.author_avatar = "/v1/media/avatars/9/00000000000000aa";
        notifier->show(n);
    }
    // The first download is under way while the other two wait for their turn.
    std::function<void(std::optional<std::string>)> first;
    ASSERT_TRUE(oru::test::wait_until([&] {
        std::lock_guard lock(m);
        if (held.empty()) return false;
        first = std::move(held.front());
        return true;
    }));
    first(png_image(40, 40));
    notifier->flush();
    const auto kept = "oru-vell-handler|true|" + (folder.path / "00000000000000aa.png").string();
    EXPECT_EQ(service.seen_hints(), (std::vector<std::string>{kept, kept, kept}));
    std::lock_guard lock(m);
    EXPECT_EQ(held.size(), 1u);  // only the first was ever asked for
}

// The program joins the threads that draw pictures before it ends: a download that
// answers after the notifier has gone is drawn and kept by the time the join returns,
// instead of running on into the program's end.
TEST(Notifier, APictureAnsweredAfterTheNotifierEndedIsKeptByTheTimeTheProgramJoinsItsThreads) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    TempFolder folder;
    std::mutex m;
    std::function<void(std::optional<std::string>)> held;
    NotifierHooks hooks;
    hooks.pictures = std::make_shared<PictureCache>(folder.path);
    hooks.fetch = [&](std::string, std::function<void(std::optional<std::string>)> reply) {
        std::lock_guard lock(m);
        held = std::move(reply);
    };
    auto notifier = Notifier::init("Oru tests", hooks);
    auto a = note("1", "Ada", "hello");
    a.author_avatar = "/v1/media/avatars/9/00000000000000aa";
    notifier->show(a);
    notifier->flush();  // shown without the picture once the wait has passed
    notifier.reset();
    std::function<void(std::optional<std::string>)> reply;
    {
        std::lock_guard lock(m);
        reply = std::move(held);
    }
    ASSERT_TRUE(reply);
    // Large enough that drawing it takes a while.
    reply(png_image(3000, 3000));
    oru::base::join_background_threads();
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path / "00000000000000aa.png"));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder.path)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"00000000000000aa.png"});
}

TEST(Notifier, AFailedShowIsAWarningAndAFailedRemovalADebugLine) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    LogCapture log("oru_desktop::notifications", LogCapture::Form::level_and_message);
    const auto level = log.log->level();
    log.log->set_level(spdlog::level::debug);
    auto notifier = Notifier::init("Oru tests");
    notifier->show(note("1", "Ada", "hello"));
    notifier->flush();
    service.set_refuse(true);
    notifier->show(note("2", "Bob", "hi"));
    notifier->remove_group("1");
    notifier->flush();
    log.log->set_level(level);
    EXPECT_EQ(service.seen(),
              (std::vector<std::string>{"notify 1 Ada / hello", "refused Notify", "refused CloseNotification"}));
    const auto text = log.text();
    EXPECT_NE(text.find("warning toast failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("debug removing toasts failed: "), std::string::npos) << text;
}

// A caller that asks learns what became of its notification: nothing when the
// service took it, the service's error when it refused, and an error too when no
// service runs at all (the test notification must not claim success then).
TEST(Notifier, TheOutcomeOfANotificationIsToldToTheCallerThatAsks) {
    std::mutex mutex;
    std::vector<std::optional<std::string>> outcomes;
    auto record = [&](std::optional<std::string> error) {
        std::lock_guard lock(mutex);
        outcomes.push_back(std::move(error));
    };
    {
        FakeService service(bus_address());
        ASSERT_TRUE(service.has_name);
        auto notifier = Notifier::init("Oru tests");
        notifier->show(note("test", "Vell", "works"), record);
        notifier->flush();
        service.set_refuse(true);
        notifier->show(note("test", "Vell", "refused"), record);
        notifier->flush();
    }
    {
        // The service is gone from the bus.
        auto notifier = Notifier::init("Oru tests");
        notifier->show(note("test", "Vell", "nobody"), record);
        notifier->flush();
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0], std::nullopt);
    ASSERT_TRUE(outcomes[1].has_value());
    EXPECT_FALSE(outcomes[1]->empty());
    ASSERT_TRUE(outcomes[2].has_value());
    EXPECT_NE(outcomes[2]->find("org.freedesktop.Notifications"), std::string::npos) << *outcomes[2];
}

// An event loop run by a thread of its own, as the program's runtime is.
struct RunningLoop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    std::thread::id id() const { return thread.get_id(); }
    ~RunningLoop() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// The wait for an outcome has a bound of its own: a service that never answers
// ends it with an error saying it timed out, long before D-Bus's own 25 s, and the
// late answer is not told again; a prompt answer comes through as it is, and an
// outcome dropped unanswered still ends in the error at the bound.
TEST(Notifier, AnOutcomeWaitedForWithABoundIsToldOnceWithinIt) {
    using namespace std::chrono_literals;
    constexpr auto bound = 400ms;
    struct Case {
        const char* name;
        bool hold;
        bool drop;  // the outcome is thrown away uncalled instead of handed to the notifier
        bool timed_out;
    };
    for (const Case c : {Case{"never answered", true, false, true}, Case{"answered", false, false, false},
                         Case{"dropped", false, true, true}}) {
        SCOPED_TRACE(c.name);
        FakeService service(bus_address());
        ASSERT_TRUE(service.has_name);
        service.set_hold(c.hold);
        std::mutex mutex;
        std::condition_variable told;
        std::vector<std::optional<std::string>> outcomes;
        std::vector<std::thread::id> callers;
        auto record = [&](std::optional<std::string> error) {
            std::lock_guard lock(mutex);
            outcomes.push_back(std::move(error));
            callers.push_back(std::this_thread::get_id());
            told.notify_all();
        };
        RunningLoop loop;
        const auto start = std::chrono::steady_clock::now();
        {
            auto notifier = Notifier::init("Oru tests");
            auto outcome = outcome_within(loop.io.get_executor(), bound, record);
            if (c.drop)
                outcome = nullptr;
            else
                notifier->show(note("test", "Vell", "works"), std::move(outcome));
            {
                std::unique_lock lock(mutex);
                told.wait_for(lock, 10s, [&] { return !outcomes.empty(); });
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            // the late answer lets the worker go on, and the notifier end
            service.answer_held();
            notifier->flush();
            if (c.timed_out) {
                EXPECT_GE(waited, bound);
                EXPECT_LT(waited, 5s);
            }
        }
        // long enough for a second call from the deadline to have come
        std::this_thread::sleep_for(bound + 200ms);
        std::lock_guard lock(mutex);
        ASSERT_EQ(outcomes.size(), 1u);
        if (c.timed_out) {
            ASSERT_TRUE(outcomes[0].has_value());
            EXPECT_EQ(*outcomes[0], "timed out: no answer from the notification service in 400 ms");
            EXPECT_EQ(callers[0], loop.id()) << "the bound is the loop's timer";
        } else {
            EXPECT_EQ(outcomes[0], std::nullopt);
        }
        if (c.hold) {
            EXPECT_EQ(service.seen(), std::vector<std::string>{"held Notify"});
        }
    }
}

// What a bound outcome holds goes with its loop and its notifier: an answer before the
// bound lets the bound go at once (the loop is left with nothing to run), and a loop
// that ends before the bound (the program quits just after the click) lets the outcome
// go uncalled; the service's late answer and the bound then reach nothing.
TEST(Notifier, ABoundOutcomeEndsWithItsLoopAndNothingAnswersAfterwards) {
    using namespace std::chrono_literals;
    std::atomic<int> calls{0};
    const auto counted = [&calls](std::optional<std::string>) { ++calls; };
    {
        // Answered within the bound: the loop runs out of work once the notifier has
        // told, long before the bound.
        FakeService service(bus_address());
        ASSERT_TRUE(service.has_name);
        boost::asio::io_context io;
        auto notifier = Notifier::init("Oru tests");
        notifier->show(note("test", "Vell", "works"), outcome_within(io.get_executor(), 10s, counted));
        notifier->flush();
        EXPECT_EQ(calls.load(), 1);
        const auto start = std::chrono::steady_clock::now();
        std::thread runner([&] { io.run(); });
        runner.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the bound was still waiting after the answer";
        notifier.reset();
        EXPECT_EQ(calls.load(), 1);
    }
    calls = 0;
    {
        // The loop ends while the service holds the notification.
        FakeService service(bus_address());
        ASSERT_TRUE(service.has_name);
        service.set_hold(true);
        std::weak_ptr<int> held;
        auto notifier = Notifier::init("Oru tests");
        {
            std::optional<RunningLoop> loop(std::in_place);
            auto kept = std::make_shared<int>(0);
            held = kept;
            auto outcome =
                outcome_within(loop->io.get_executor(), 300ms, [&calls, kept](std::optional<std::string>) { ++calls; });
            kept.reset();
            notifier->show(note("test", "Vell", "quit"), std::move(outcome));
            for (int i = 0; i < 500 && service.seen().empty(); ++i) std::this_thread::sleep_for(2ms);
            ASSERT_EQ(service.seen(), std::vector<std::string>{"held Notify"});
            loop.reset();
        }
        EXPECT_TRUE(held.expired()) << "the outcome outlived its loop";
        service.answer_held();
        notifier->flush();
        notifier.reset();
        std::this_thread::sleep_for(500ms);  // past the bound: a call from it would have come
        EXPECT_EQ(calls.load(), 0);
    }
}

// The program's icon is kept as a file for the service: written when missing or not
// the icon, left alone when it is, and every notification names it.
TEST(Notifier, TheProgramsIconIsKeptOnceAndShownWithEveryNotification) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    ASSERT_TRUE(settings_in_memory);
    TempFolder folder;
    const auto icon = folder.path / "Oru" / "notification-icon.png";
    auto written = write_notification_icon(folder.path / "Oru");
    ASSERT_EQ(written, icon);
    GdkPixbuf* drawn = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(drawn), 128);
    EXPECT_EQ(gdk_pixbuf_get_height(drawn), 128);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(drawn));
    g_object_unref(drawn);
    const auto kept_at = std::filesystem::last_write_time(icon);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(write_notification_icon(folder.path / "Oru"), icon);
    EXPECT_EQ(std::filesystem::last_write_time(icon), kept_at) << "the icon in place was written again";
    {
        std::ofstream stale(icon, std::ios::trunc);
        stale << "an older icon";
    }
    NotifierHooks hooks;
    hooks.icon_folder = folder.path / "Oru";
    auto notifier = Notifier::init("Oru tests", hooks);
    notifier->show(note("1", "Ada", "hello"));
    notifier->show(note("1", "Ada", "again"));
    notifier->flush();
    EXPECT_EQ(service.seen_icons(), (std::vector<std::string>{icon.string(), icon.string()}));
    std::ifstream in(icon, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              notification_icon_png())
        << "a file that is not the icon is replaced";

    // A folder that cannot be made: notifications without an icon.
    TempFolder blocked;
    std::filesystem::create_directories(blocked.path);
    std::ofstream(blocked.path / "Oru") << "a file where the folder would be";
    EXPECT_FALSE(write_notification_icon(blocked.path / "Oru"));
}

// The GLib criticals logged while it lives, on any thread.
struct Criticals {
    std::atomic<int> count{0};
    guint handler = g_log_set_handler(
        "GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        +[](const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++static_cast<Criticals*>(data)->count; },
        this);
    Criticals() = default;
    Criticals(const Criticals&) = delete;
    Criticals& operator=(const Criticals&) = delete;
    ~Criticals() { g_log_remove_handler("GLib", handler); }
};

// A kept picture or the program's icon under a folder whose name is not UTF-8 (the
// folders follow the environment): the notification goes without it, quietly.
TEST(Notifier, APictureOrIconWhosePathIsNotUtf8IsLeftOut) {
    for (const bool picture : {true, false}) {
        SCOPED_TRACE(picture ? "picture" : "icon");
        FakeService service(bus_address());
        ASSERT_TRUE(service.has_name);
        TempFolder base;
        const std::filesystem::path folder = base.path / std::string("bad\xff\xfe");
        std::filesystem::create_directories(folder);
        NotifierHooks hooks;
        auto n = note("1", "Ada", "hello");
        if (picture) {
            std::ofstream(folder / "00000000000000aa.png", std::ios::binary) << png_image(96, 96);
            hooks.pictures = std::make_shared<PictureCache>(folder);
            hooks.fetch = [](std::string, std::function<void(std::optional<std::string>)> reply) {
                reply(std::nullopt);
            };
            n.author_avatar = "/v1/media/avatars/9/00000000000000aa";
        } else {
            hooks.icon_folder = folder;
        }
        Criticals criticals;
        auto notifier = Notifier::init("Oru tests", hooks);
        std::optional<std::string> outcome = "unset";
        notifier->show(n, [&](std::optional<std::string> e) { outcome = std::move(e); });
        notifier->flush();
        EXPECT_EQ(outcome, std::nullopt);
        EXPECT_EQ(service.seen(), std::vector<std::string>{"notify 1 Ada / hello"});
        EXPECT_EQ(service.seen_hints(), std::vector<std::string>{"oru-vell-handler|true|-"});
        EXPECT_EQ(service.seen_icons(), std::vector<std::string>{""});
        EXPECT_EQ(criticals.count, 0);
    }
}

// Turned off in the desktop's settings (by the program's desktop entry): the
// notification is still handed over, no picture is downloaded for it, and the log
// says so once.
TEST(Notifier, NotificationsTurnedOffInTheSettingsFetchNoPictureAndAreToldOnce) {
    FakeService service(bus_address());
    ASSERT_TRUE(service.has_name);
    ASSERT_TRUE(settings_in_memory);
    EXPECT_TRUE(notifications_enabled("oru-vell-handler"));
    {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications.application", TRUE)
                   : nullptr;
        if (schema == nullptr) GTEST_SKIP() << "the desktop's notification settings are not installed";
        GSettings* settings =
            g_settings_new_full(schema, nullptr, "/org/gnome/desktop/notifications/application/oru-vell-handler/");
        ASSERT_TRUE(g_settings_set_boolean(settings, "enable", FALSE));
        g_object_unref(settings);
        g_settings_schema_unref(schema);
    }
    EXPECT_FALSE(notifications_enabled("oru-vell-handler"));
    EXPECT_FALSE(notifications_enabled("Oru.Vell_Handler")) << "named as the desktop names it";
    EXPECT_TRUE(notifications_enabled("another-program"));

    LogCapture log("oru_desktop::notifications");
    TempFolder folder;
    int fetches = 0;
    NotifierHooks hooks;
    hooks.pictures = std::make_shared<PictureCache>(folder.path);
    hooks.fetch = [&](std::string, std::function<void(std::optional<std::string>)> reply) {
        ++fetches;
        reply(std::nullopt);
    };
    auto notifier = Notifier::init("Oru tests", hooks);
    auto a = note("1", "Ada", "hello");
    a.author_avatar = "/v1/media/avatars/9/00000000000000aa";
    notifier->show(a);
    notifier->show(a);
    notifier->flush();
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(service.seen().size(), 2u) << "the desktop decides what a turned-off program shows";
    const auto text = log.text();
    const std::string told = "Desktop notifications are turned off for Vell (enable=false)";
    ASSERT_NE(text.find(told), std::string::npos) << text;
    EXPECT_EQ(text.find(told, text.find(told) + 1), std::string::npos) << "told twice: " << text;

    GSettingsSchema* schema = g_settings_schema_source_lookup(g_settings_schema_source_get_default(),
                                                              "org.gnome.desktop.notifications.application", TRUE);
    GSettings* settings =
        g_settings_new_full(schema, nullptr, "/org/gnome/desktop/notifications/application/oru-vell-handler/");
    g_settings_reset(settings, "enable");
    g_object_unref(settings);
    g_settings_schema_unref(schema);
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

// A notifier started while no service is there, and a service that comes afterwards
// and takes one notification.
struct ServiceAfterTheStart : ::testing::Test {
    std::shared_ptr<Notifier> notifier = Notifier::init("Oru tests");
    std::unique_ptr<FakeService> service;
    void SetUp() override {
        // The watch's first word (no service) waits on the main context meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        service = std::make_unique<FakeService>(bus_address());
        ASSERT_TRUE(service->has_name);
        service->resets_library = false;
        notifier->show(note("42", "t", "a"));
        notifier->flush();
        ASSERT_EQ(notifier->groups_shown(), 1u);
    }
};

// That first "no service" is not the service changing hands: the notification is kept;
// a real change after it is still seen.
TEST_F(ServiceAfterTheStart, IsNotTakenForAChange) {
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(notifier->groups_shown(), 1u) << "the first 'no service' was taken for a change";
    service.reset();
    FakeService second(bus_address());
    ASSERT_TRUE(second.has_name);
    EXPECT_TRUE(wait_until([&] { return notifier->groups_shown() == 0; }, std::chrono::seconds(3)))
        << "the restart was not seen";
}

// The service hands its name to another before the main context has read the first
// word: the change is still seen.
TEST_F(ServiceAfterTheStart, HandingItsNameOnBeforeTheFirstWordIsReadIsStillSeen) {
    service->leave_name();
    FakeService second(bus_address());
    ASSERT_TRUE(second.has_name);
    EXPECT_TRUE(wait_until([&] { return notifier->groups_shown() == 0; }, std::chrono::seconds(3)))
        << "the change was hidden";
}

}  // namespace
