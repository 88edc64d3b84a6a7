// The tray menu, the work area and the window effects under an X server (xvfb-run).

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oru/desktop/autostart.hpp"
#include "oru/desktop/gtk/tray.hpp"
#include "oru/desktop/gtk/window_fx.hpp"

#include "log_capture.hpp"
#include "main_loop_wait.hpp"
#include "status_notifier_watcher.hpp"
#include "xembed_tray.hpp"

namespace fs = std::filesystem;
using namespace oru::desktop;

// The icon search path as GTK hands it out, but copied into an array that ends where
// an unreadable page begins: code that reads past the list's NULL end faults at once,
// not only when the memory after it happens to hold zeroes. (Every caller in this
// program gets such a copy; g_strfreev below knows them and frees them.)
namespace guarded_search_path {
std::mutex lock;
std::map<gchar**, std::pair<void*, std::size_t>> handed_out;  // array -> its mapping
// Every list handed to the tray library (the caller's object names it).
std::vector<std::vector<std::string>> lists;
}  // namespace guarded_search_path

extern "C" void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar*** path, gint* n_elements) {
    using Real = void (*)(GtkIconTheme*, gchar***, gint*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "gtk_icon_theme_get_search_path"));
    gchar** got = nullptr;
    gint count = 0;
    real(theme, &got, &count);
    if (!path) {
        g_strfreev(got);
        if (n_elements) *n_elements = count;
        return;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = (static_cast<std::size_t>(count) + 1) * sizeof(gchar*);
    const std::size_t span = (bytes + page - 1) / page * page + page;
    auto* area = static_cast<char*>(::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED) std::abort();
    ::mprotect(area + span - page, page, PROT_NONE);
    auto** copy = reinterpret_cast<gchar**>(area + span - page - bytes);
    std::memcpy(copy, got, bytes);
    g_free(got);  // the strings now belong to the copy
    std::lock_guard hold(guarded_search_path::lock);
    guarded_search_path::handed_out[copy] = {area, span};
    Dl_info caller{};
    if (::dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
        std::strstr(caller.dli_fname, "appindicator"))
        guarded_search_path::lists.emplace_back(copy, copy + count);
    *path = copy;
    if (n_elements) *n_elements = count;
}

extern "C" void g_strfreev(gchar** array) {
    using Real = void (*)(gchar**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "g_strfreev"));
    std::pair<void*, std::size_t> mapping{};
    {
        std::lock_guard hold(guarded_search_path::lock);
        auto it = guarded_search_path::handed_out.find(array);
        if (it == guarded_search_path::handed_out.end()) return real(array);
        mapping = it->second;
        guarded_search_path::handed_out.erase(it);
    }
    for (gchar** p = array; *p; ++p) g_free(*p);
    ::munmap(mapping.first, mapping.second);
}

// The indicator library asks for the session bus with g_bus_get and follows the
// watcher's name on its own. When the watcher's name is seen before the bus has been
// handed over (a watcher already on the bus, a busy machine), the library makes its
// proxy for the watcher without a connection and never registers the icon. A delay
// (`delay_ms`, while it is set) on the hand-over to the library makes that happen every
// time.
namespace late_library_bus {
std::atomic<int> delay_ms{0};
struct Pending {
    GAsyncReadyCallback done;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
};
}  // namespace late_library_bus

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "g_bus_get"));
    Dl_info caller{};
    const bool library = ::dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
                         std::strstr(caller.dli_fname, "appindicator");
    if (!library || late_library_bus::delay_ms.load() == 0) return real(type, cancellable, done, data);
    real(
        type, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
            auto* pending = static_cast<late_library_bus::Pending*>(p);
            pending->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
            pending->result = G_ASYNC_RESULT(g_object_ref(result));
            g_timeout_add(
                static_cast<guint>(late_library_bus::delay_ms.load()),
                +[](gpointer p) -> gboolean {
                    std::unique_ptr<late_library_bus::Pending> pending(static_cast<late_library_bus::Pending*>(p));
                    pending->done(pending->source, pending->result, pending->data);
                    g_object_unref(pending->result);
                    if (pending->source) g_object_unref(pending->source);
                    return G_SOURCE_REMOVE;
                },
                pending);
        },
        new late_library_bus::Pending{done, data});
}

// Blocks of one size (`size`, while it is set) on pages of their own, made unreadable
// when they are deleted and never handed out again: a use of such an object after its
// end faults at once, rather than when its memory happens to have been reused.
namespace guarded_blocks {
std::atomic<std::size_t> size{0};
// (Recursive: the map's own nodes come and go through the same new and delete.)
std::recursive_mutex lock;
std::map<void*, std::size_t> live;  // block -> the length of its pages

void* take(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = (bytes + page - 1) / page * page;
    void* area = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    std::lock_guard hold(lock);
    live[area] = span;
    return area;
}

bool give_back(void* block) {
    std::size_t span = 0;
    {
        std::lock_guard hold(lock);
        auto it = live.find(block);
        if (it == live.end()) return false;
        span = it->second;
        live.erase(it);
    }
    ::mprotect(block, span, PROT_NONE);
    return true;
}
}  // namespace guarded_blocks

// Under AddressSanitizer its own allocator already holds freed blocks back and reports
// their use; replacing the plain forms alone would also pair its nothrow new with our
// delete, a mismatch it stops on.
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t bytes) {
    if (bytes != 0 && bytes == guarded_blocks::size.load()) return guarded_blocks::take(bytes);
    if (void* block = std::malloc(bytes ? bytes : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    if (block && guarded_blocks::give_back(block)) return;
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
#endif

namespace {

using oru::test::wait_until;

// Whether the indicator of a tray still has its objects on our session bus
// connection. An ended tray's indicator lets them go only once the calls it has under
// way are answered: ended while its watcher goes at the same moment, it may stay half
// connected for good, holding the paths, and no later tray's indicator is ever seen by
// a host. (Trying to register at a path answers locally, with nothing sent on the bus.)
bool indicator_still_exported(GDBusConnection* bus) {
    static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierItem'/><interface name='com.canonical.dbusmenu'/></node>",
        nullptr);
    static const GDBusInterfaceVTable none{};
    const std::pair<const char*, GDBusInterfaceInfo*> objects[] = {
        {"/org/ayatana/NotificationItem/oru", node->interfaces[0]},
        {"/org/ayatana/NotificationItem/oru/Menu", node->interfaces[1]}};
    for (const auto& [path, interface] : objects) {
        const guint id = g_dbus_connection_register_object(bus, path, interface, &none, nullptr, nullptr, nullptr);
        if (!id) return true;
        g_dbus_connection_unregister_object(bus, id);
    }
    return false;
}

struct Gtk : ::testing::Test {
    // The session bus connection lives as long as the process, as it does in the
    // program, which talks on it for more than the tray.
    static inline GDBusConnection* session = nullptr;
    // How many times the indicator library made its proxy for the watcher without a
    // connection (its registration then never happens; see late_library_bus). An
    // indicator that met this keeps its objects on the bus for the process's life.
    static inline std::atomic<int> lost_registrations{0};
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X server";
        if (!session) session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_TRUE(session) << "needs a session bus";
        g_log_set_handler(
            "GLib-GIO", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
                if (message && std::strstr(message, "g_dbus_proxy_new") && std::strstr(message, "G_IS_DBUS_CONNECTION"))
                    ++lost_registrations;
                g_log_default_handler(domain, level, message, nullptr);
            },
            nullptr);
    }
    fs::path folder = fs::temp_directory_path() / ("oru-tray-" + std::to_string(::getpid()));
    // How long a tray built here waits for the watcher to answer its icon's registration:
    // shorter than the program's, so that a registration the library lost is made again
    // well within the waits of the tests.
    std::chrono::milliseconds registration_wait = std::chrono::milliseconds(1000);
    void TearDown() override { fs::remove_all(folder); }
    // A tray whose end waits (running the loop) until its indicator has left the bus,
    // so that a watcher a test ends next still answers the indicator's last calls.
    [[nodiscard]] std::expected<std::shared_ptr<Tray>, std::string> build_tray(Tray::Actions actions,
                                                                               const fs::path& icons) {
        if (indicator_still_exported(session))
            return std::unexpected(std::string("the indicator of an ended tray is still on the bus"));
        const int lost_before = lost_registrations.load();
        auto built = Tray::build(std::move(actions), Locale::en, icons, registration_wait);
        if (!built) return built;
        Tray* tray = built->get();
        return std::shared_ptr<Tray>(tray, [held = std::move(*built), lost_before](Tray*) mutable {
            held.reset();
            // (The library's own fault, which the tray makes up for while it lives.)
            if (lost_registrations.load() != lost_before) return;
            EXPECT_TRUE(wait_until([] { return !indicator_still_exported(session); }, std::chrono::seconds(5)))
                << "the indicator of the ended tray stayed on the bus";
        });
    }
    [[nodiscard]] std::expected<std::shared_ptr<Tray>, std::string> build_tray(Tray::Actions actions = {}) {
        return build_tray(std::move(actions), folder);
    }
    // What a tray built by counted_tray told: the window shown, the icon gone.
    struct Told {
        int shown = 0, gone = 0;
    } told;
    [[nodiscard]] std::expected<std::shared_ptr<Tray>, std::string> counted_tray() {
        Tray::Actions actions;
        actions.show_main_window = [this] { ++told.shown; };
        actions.icon_gone = [this] { ++told.gone; };
        return build_tray(std::move(actions));
    }
};

TEST_F(Gtk, TrayMenuItemsRunTheirActions) {
    int shown = 0, quits = 0;
    std::vector<std::pair<std::string, bool>> toggles;
    std::thread::id named_on;
    Tray::Actions actions{[&] { ++shown; },
                          [&] { ++quits; },
                          [&](bool on) { toggles.emplace_back("mute", on); },
                          [&](bool on) { toggles.emplace_back("deafen", on); },
                          [&](oru::model::Snowflake id) -> std::optional<std::string> {
                              named_on = std::this_thread::get_id();
                              if (id.value == 7) return "  Lounge ";
                              return std::nullopt;
                          },
                          {}};
    auto tray = build_tray(actions);
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_TRUE(fs::exists(folder / "oru-tray-32.png"));
    EXPECT_STREQ(gtk_menu_item_get_label((*tray)->item("tray.show")), "Open Vell");
    EXPECT_STREQ(gtk_menu_item_get_label((*tray)->item("tray.deafen")), "Turn sound off");
    EXPECT_EQ((*tray)->item("tray.other"), nullptr);
    EXPECT_TRUE((*tray)->close_to_tray());  // on by default

    gtk_menu_item_activate((*tray)->item("tray.show"));
    gtk_menu_item_activate((*tray)->item("tray.quit"));
    gtk_menu_item_activate((*tray)->item("tray.mute"));  // the click toggles the mark first
    gtk_menu_item_activate((*tray)->item("tray.mute"));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(toggles, (std::vector<std::pair<std::string, bool>>{{"mute", true}, {"mute", false}}));

    // The client's voice state sets the marks, from another thread, without
    // running the menu's handlers.
    std::thread([t = *tray] { t->set_checks({false, true}); }).join();
    auto* deafen = GTK_CHECK_MENU_ITEM((*tray)->item("tray.deafen"));
    ASSERT_TRUE(wait_until([&] { return gtk_check_menu_item_get_active(deafen); }));
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM((*tray)->item("tray.mute"))));
    EXPECT_EQ(toggles.size(), 2u);

    // The tooltip follows the voice channel, its renames and the language.
    EXPECT_EQ((*tray)->tooltip(), "Vell");
    oru::model::VoiceStatus voice;
    voice.state = oru::model::VoiceConnectionState::connected;
    voice.channel_id = oru::model::Snowflake{7};
    voice.self_mute = true;
    std::thread([t = *tray, voice] { t->voice_changed(voice); }).join();
    ASSERT_TRUE(wait_until([&] { return (*tray)->tooltip() == "Vell \u2014 In voice: Lounge \u00B7 Mic off"; }))
        << (*tray)->tooltip();
    // The name was asked for on the thread that reported the voice state, never on
    // the main loop, which must not wait on the client's store.
    EXPECT_NE(named_on, std::this_thread::get_id());
    EXPECT_NE(named_on, std::thread::id{});
    (*tray)->channel_renamed(oru::model::Snowflake{8}, "Elsewhere");  // not the user's channel
    (*tray)->channel_renamed(oru::model::Snowflake{7}, "Quiet room");
    ASSERT_TRUE(wait_until([&] { return (*tray)->tooltip() == "Vell \u2014 In voice: Quiet room \u00B7 Mic off"; }))
        << (*tray)->tooltip();

    (*tray)->apply_locale(Locale::de);
    ASSERT_TRUE(wait_until(
        [&] { return std::string_view(gtk_menu_item_get_label((*tray)->item("tray.quit"))) == "Vell beenden"; }));
    EXPECT_EQ((*tray)->tooltip(), "Vell \u2014 Im Sprachkanal: Quiet room \u00B7 Mikro aus");
}

// The width of a PNG the tray wrote, or 0.
int png_width(const fs::path& path) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (!pixbuf) return 0;
    const int width = gdk_pixbuf_get_width(pixbuf);
    g_object_unref(pixbuf);
    return width;
}

// The launcher counts a dock receives on the session bus.
struct LauncherCounts {
    std::vector<std::int64_t> counts;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    guint id = 0;
    LauncherCounts() {
        if (!bus) return;
        id = g_dbus_connection_signal_subscribe(
            bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer self) {
                const gchar* uri = nullptr;
                GVariant* props = nullptr;
                g_variant_get(params, "(&s@a{sv})", &uri, &props);
                gint64 count = -1;
                gboolean visible = FALSE;
                g_variant_lookup(props, "count", "x", &count);
                g_variant_lookup(props, "count-visible", "b", &visible);
                if (std::string_view(uri) == "application://oru-vell-handler.desktop")
                    static_cast<LauncherCounts*>(self)->counts.push_back(visible ? count : -count - 1);
                g_variant_unref(props);
            },
            this, nullptr);
    }
    ~LauncherCounts() {
        if (bus) {
            g_dbus_connection_signal_unsubscribe(bus, id);
            g_object_unref(bus);
        }
    }
};

// Attention counts put a badge on the tray icon and a count on the launcher entry;
// the main window gaining focus sets the launcher's count again; a scale change
// draws the icons again.
TEST_F(Gtk, TrayFollowsAttentionAndTheMainWindowsFocusAndScale) {
    LauncherCounts launcher;
    ASSERT_NE(launcher.bus, nullptr) << "run under dbus-run-session";
    auto tray = build_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    t.follow_main_window(GTK_WINDOW(window));
    EXPECT_EQ(t.icon_name(), "oru-tray-32");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    // From another thread, as the command does.
    std::thread([t = *tray] { t->attention({2, 1, 0, 4}); }).join();
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32-badge-3"; })) << t.icon_name();
    EXPECT_EQ(png_width(folder / "oru-tray-32-badge-3.png"), 32);
    EXPECT_EQ(t.tooltip(), "Vell \u2014 3 notifications");
    ASSERT_TRUE(wait_until([&] { return launcher.counts == std::vector<std::int64_t>{3}; }));

    // The user brings the main window up: the picture stays, the launcher hears the count again.
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(wait_until([&] { return launcher.counts == std::vector<std::int64_t>{3, 3}; }));
    EXPECT_EQ(t.icon_name(), "oru-tray-32-badge-3");

    // Unread messages alone: a dot, no launcher count.
    t.attention({0, 0, 0, 4});
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32-dot"; })) << t.icon_name();
    EXPECT_EQ(t.tooltip(), "Vell \u2014 Unread messages");
    ASSERT_TRUE(wait_until([&] { return launcher.counts.size() == 3; }));
    EXPECT_EQ(launcher.counts.back(), -1);

    // A larger scale draws bigger icons; the window's own scale change brings
    // them back to its scale (1 on this screen).
    t.attention({2, 2, 0, 4});
    t.scale_changed(2);
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-64-badge-4"; })) << t.icon_name();
    EXPECT_EQ(png_width(folder / "oru-tray-64-badge-4.png"), 64);
    g_object_notify(G_OBJECT(window), "scale-factor");
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32-badge-4"; })) << t.icon_name();

    // The tray outlives the window without touching it.
    gtk_widget_destroy(window);
    t.attention({0, 0, 0, 0});
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32"; })) << t.icon_name();
}

// Messages that pile up while the main loop is busy are taken together and followed by
// one apply pass: the icon is written once, for the last look, and the launcher hears
// one count.
TEST_F(Gtk, ABurstOfTrayMessagesEndsInOneApplyPassWithTheLastLook) {
    LauncherCounts launcher;
    ASSERT_NE(launcher.bus, nullptr) << "run under dbus-run-session";
    auto tray = build_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    const auto written = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    };
    ASSERT_EQ(written(), std::vector<std::string>{"oru-tray-32.png"});

    // The loop does not run on this thread until all three are posted.
    std::thread([t = *tray] {
        for (std::uint32_t n : {1u, 2u, 3u}) t->attention({n, 0, 0, 0});
    }).join();
    ASSERT_TRUE(wait_until([&] { return !launcher.counts.empty() && launcher.counts.back() == 3; })) << t.icon_name();
    EXPECT_EQ(t.icon_name(), "oru-tray-32-badge-3");
    EXPECT_EQ(t.tooltip(), "Vell \u2014 3 notifications");
    EXPECT_EQ(launcher.counts, std::vector<std::int64_t>{3});
    EXPECT_EQ(written(), (std::vector<std::string>{"oru-tray-32-badge-3.png", "oru-tray-32.png"}));

    // A message after that pass is taken by a call of its own.
    t.attention({0, 0, 0, 4});
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32-dot"; })) << t.icon_name();
    EXPECT_EQ(t.tooltip(), "Vell \u2014 Unread messages");
}

// While notifications wait, the main window's icon (what the taskbar shows for it)
// is the logo with their count, "9+" above nine; unread messages alone or no
// attention leave the window without an icon of its own, removed once.
TEST_F(Gtk, TheMainWindowsIconCarriesTheNotificationCount) {
    auto tray = build_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    int icon_sets = 0;
    g_signal_connect(window, "notify::icon",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) { ++*static_cast<int*>(n); }), &icon_sets);
    t.follow_main_window(GTK_WINDOW(window));
    const auto icon = [&] { return gtk_window_get_icon(GTK_WINDOW(window)); };
    const auto pixels = [](GdkPixbuf* p) {
        const guchar* at = gdk_pixbuf_read_pixels(p);
        return std::vector<std::uint8_t>(at, at + gdk_pixbuf_get_byte_length(p));
    };

    t.attention({12, 0, 0, 0});
    ASSERT_TRUE(wait_until([&] { return icon() != nullptr; }));
    GdkPixbuf* shown = icon();
    ASSERT_EQ(gdk_pixbuf_get_width(shown), 64);
    ASSERT_EQ(gdk_pixbuf_get_rowstride(shown), 64 * 4);
    // Twelve shows as "9+", not as a digit.
    EXPECT_EQ(pixels(shown), paint_taskbar_icon(10, 32));
    EXPECT_NE(pixels(shown), paint_taskbar_icon(9, 32));
    // The badge is a red disc in the lower right quarter, over the logo.
    const auto logo = paint_tray_icon(IconKey::of(BadgeKind::none, 0, IconState::idle), 64);
    const auto got = pixels(shown);
    const auto px = [&](const std::vector<std::uint8_t>& v, int x, int y) { return &v[(y * 64 + x) * 4]; };
    int red = 0;
    for (int y = 32; y < 64; ++y)
        for (int x = 32; x < 64; ++x) red += px(got, x, y)[0] > 180 && px(got, x, y)[1] < 110 && px(got, x, y)[2] < 110;
    EXPECT_GT(red, 32 * 32 / 3);                                             // most of the disc, around its text
    EXPECT_TRUE(std::equal(px(got, 0, 0), px(got, 0, 32), px(logo, 0, 0)));  // the top half is the logo
    const int after_count = icon_sets;

    // The same count again touches nothing; the window coming into focus sets it again.
    t.attention({12, 0, 0, 0});
    t.attention({10, 0, 0, 0});
    ASSERT_TRUE(wait_until([&] { return t.tooltip() == "Vell \u2014 10 notifications"; }));
    EXPECT_EQ(icon_sets, after_count);
    t.main_window_focused();
    ASSERT_TRUE(wait_until([&] { return icon_sets == after_count + 1; }));
    EXPECT_EQ(pixels(icon()), paint_taskbar_icon(10, 32));

    // Unread messages alone: no badge on the window.
    t.attention({0, 0, 0, 4});
    ASSERT_TRUE(wait_until([&] { return icon() == nullptr; }));
    const int removed = icon_sets;
    t.attention({0, 0, 0, 0});
    ASSERT_TRUE(wait_until([&] { return t.tooltip() == "Vell"; }));
    t.main_window_focused();
    t.attention({0, 0, 0, 0});
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32"; }));
    EXPECT_EQ(icon_sets, removed);
    EXPECT_EQ(icon(), nullptr);

    // A larger scale gives a larger badge.
    t.attention({3, 0, 0, 0});
    t.scale_changed(2);
    ASSERT_TRUE(wait_until([&] { return icon() && gdk_pixbuf_get_width(icon()) == 128; }));
    EXPECT_EQ(pixels(icon()), paint_taskbar_icon(3, 64));
    gtk_widget_destroy(window);
}

// The user's own speaking shows at once and stays a moment after it stops;
// someone else's speaking changes nothing.
TEST_F(Gtk, TheOwnSpeakingShowsOnTheIconWithAHold) {
    Tray::Actions actions;
    actions.own_user_id = [] { return std::optional(oru::model::Snowflake{5}); };
    auto tray = build_tray(std::move(actions));
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    oru::model::VoiceStatus voice;
    voice.state = oru::model::VoiceConnectionState::connected;
    voice.channel_id = oru::model::Snowflake{9};
    t.voice_changed(voice);
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32-voice"; })) << t.icon_name();
    t.speaking(oru::model::Snowflake{6}, true);
    t.speaking(oru::model::Snowflake{5}, true);
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32-speaking"; })) << t.icon_name();
    const auto stopped = std::chrono::steady_clock::now();
    t.speaking(oru::model::Snowflake{5}, false);
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32-voice"; })) << t.icon_name();
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, TrayLookState::speaking_hold);
    voice.self_mute = true;
    t.voice_changed(voice);
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32-muted"; })) << t.icon_name();
}

// With no status notifier host on the bus (none is on this test's) the indicator
// falls back, and whatever of it looks for the tray's folder in the icon theme's
// search path finds it there and reads nothing past the list's end; the folder is
// added no second time.
TEST_F(Gtk, TheFallbackIconFindsItsFolderInTheSearchPath) {
    const fs::path fresh = folder / "fallback";  // a folder no tray of this program has used
    const auto seen_with_folder = [&] {
        std::lock_guard hold(guarded_search_path::lock);
        return std::count_if(guarded_search_path::lists.begin(), guarded_search_path::lists.end(),
                             [&](const auto& list) { return std::ranges::count(list, fresh.string()) > 0; });
    };
    const auto handed = [] {
        std::lock_guard hold(guarded_search_path::lock);
        return static_cast<long>(guarded_search_path::lists.size());
    };
    const auto before = seen_with_folder();
    const auto handed_before = handed();
    auto tray = build_tray({}, fresh);
    ASSERT_TRUE(tray) << tray.error();
    // Time for the library to fall back (a read of its past the list would have
    // ended the program): every list it was handed since held the folder. (The
    // library makes no icon of its own, so it may be handed none: the count below
    // then holds the check.)
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(seen_with_folder() - before, handed() - handed_before);
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
    const std::vector<std::string> list(path, path + count);
    g_strfreev(path);
    EXPECT_EQ(std::ranges::count(list, fresh.string()), 1);
}

// A status notifier watcher on the session bus, with a host registered or not: the
// one thing a desktop's panel offers that lets the tray's icon be shown. One that is slow
// to answer says what its properties are only `answer_after` after it was asked.
class StatusNotifierHost {
public:
    explicit StatusNotifierHost(bool host = true, std::chrono::milliseconds answer_after = {})
        : host_(host), answer_after_(answer_after) {
        info_ = g_dbus_node_info_new_for_xml(oru_test::watcher_introspection, nullptr);
        // A connection of its own, as a panel is a program of its own: its name then
        // never belongs to the tray's own connection, and its end takes the name and
        // the object off the bus at once, as a panel's exit does.
        if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        if (!info_ || !bus_) return;
        static constexpr auto on_call =
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                GVariant* args, GDBusMethodInvocation* call, gpointer self) {
                auto* watcher = static_cast<StatusNotifierHost*>(self);
                if (std::string_view(interface) == "org.freedesktop.DBus.Properties")
                    return watcher->answer_late(method, args, call);
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* item = nullptr;
                    g_variant_get(args, "(&s)", &item);
                    watcher->items_.emplace_back(item);
                    watcher->senders_.emplace_back(g_dbus_method_invocation_get_sender(call));
                    if (watcher->hold_registrations_) return watcher->held_.push_back(call);
                }
                g_dbus_method_invocation_return_value(call, nullptr);
            };
        static const GDBusInterfaceVTable vtable{
            on_call,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                gpointer self) -> GVariant* {
                auto* watcher = static_cast<StatusNotifierHost*>(self);
                return oru_test::watcher_property(property, watcher->host_, watcher->items_, error);
            },
            nullptr,
            {}};
        // Without a property reader of its own, the properties' calls come to `on_call`.
        static const GDBusInterfaceVTable slow{on_call, nullptr, nullptr, {}};
        const GDBusInterfaceVTable& chosen = answer_after_.count() > 0 ? slow : vtable;
        object_ = g_dbus_connection_register_object(bus_, oru_test::watcher_path, info_->interfaces[0], &chosen, this,
                                                    nullptr, nullptr);
        name_ = g_bus_own_name_on_connection(
            bus_, oru_test::watcher_name, G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierHost*>(self)->owned_ = 1; },
            +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierHost*>(self)->owned_ = -1; },
            this, nullptr);
    }
    ~StatusNotifierHost() {
        // (Dropped unanswered: the bus tells the caller that no answer comes once the
        // connection is closed.)
        for (GDBusMethodInvocation* call : held_) g_object_unref(call);
        if (name_) g_bus_unown_name(name_);
        if (object_) g_dbus_connection_unregister_object(bus_, object_);
        if (bus_) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        if (bus_) g_object_unref(bus_);
        if (info_) g_dbus_node_info_unref(info_);
    }
    StatusNotifierHost(const StatusNotifierHost&) = delete;
    StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;
    // Waits until the bus gave the name (true) or refused it (false).
    bool up() {
        return wait_until([&] { return owned_ != 0; }) && owned_ == 1;
    }
    const std::vector<std::string>& items() const { return items_; }
    // Who registered each item, by its unique bus name.
    const std::vector<std::string>& senders() const { return senders_; }
    // A call from the panel's connection, as its host makes it; the answer, or null
    // once `bound` passed or the call failed (with the error's text in `failed`).
    GVariant* call(const std::string& to, const std::string& path, const char* interface, const char* method,
                   GVariant* args, const char* reply_type, std::string& failed) {
        struct Answer {
            GVariant* value = nullptr;
            std::string error;
            bool done = false;
        };
        auto answer = std::make_shared<Answer>();
        g_dbus_connection_call(
            bus_, to.c_str(), path.c_str(), interface, method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr,
            +[](GObject* bus, GAsyncResult* result, gpointer p) {
                std::unique_ptr<std::shared_ptr<Answer>> held(static_cast<std::shared_ptr<Answer>*>(p));
                GError* error = nullptr;
                (*held)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
                if (error) {
                    (*held)->error = error->message;
                    g_error_free(error);
                }
                (*held)->done = true;
            },
            new std::shared_ptr<Answer>(answer));
        if (!wait_until([&] { return answer->done; })) {
            failed = "no answer";
            return nullptr;
        }
        failed = answer->error;
        return answer->value;
    }
    // From now on an item's registration is taken (it counts among the items) but
    // never answered, as by a panel that hangs or ends before it answers.
    void hold_registrations() { hold_registrations_ = true; }
    // The panel's host comes or goes; the watcher says so with its signal alone.
    void set_host(bool on) {
        host_ = on;
        g_dbus_connection_emit_signal(bus_, nullptr, oru_test::watcher_path, oru_test::watcher_name,
                                      on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                      nullptr);
    }

private:
    // A property's value (Get) or all of them (GetAll), `answer_after_` from now.
    void answer_late(std::string_view method, GVariant* args, GDBusMethodInvocation* call) {
        GVariant* answer = nullptr;
        if (method == "Get") {
            const gchar* property = nullptr;
            g_variant_get(args, "(&s&s)", nullptr, &property);
            GError* error = nullptr;
            GVariant* value = oru_test::watcher_property(property, host_, items_, &error);
            if (!value) return g_dbus_method_invocation_take_error(call, error);
            answer = g_variant_new("(v)", value);
        } else {
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
            for (const char* name :
                 {"IsStatusNotifierHostRegistered", "ProtocolVersion", "RegisteredStatusNotifierItems"})
                g_variant_builder_add(&all, "{sv}", name, oru_test::watcher_property(name, host_, items_, nullptr));
            answer = g_variant_new("(a{sv})", &all);
        }
        struct Late {
            GDBusMethodInvocation* call;
            GVariant* answer;
        };
        g_timeout_add(
            static_cast<guint>(answer_after_.count()),
            +[](gpointer p) -> gboolean {
                std::unique_ptr<Late> late(static_cast<Late*>(p));
                g_dbus_method_invocation_return_value(late->call, late->answer);
                return G_SOURCE_REMOVE;
            },
            new Late{call, answer});
    }

    bool host_;
    std::chrono::milliseconds answer_after_;
    GDBusNodeInfo* info_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    guint name_ = 0;
    int owned_ = 0;
    std::vector<std::string> items_;
    std::vector<std::string> senders_;
    bool hold_registrations_ = false;
    std::vector<GDBusMethodInvocation*> held_;
};

// Closing the main window hides it only while the icon is on screen to bring it
// back: without a host it starts the shutdown, as with close-to-tray off.
TEST_F(Gtk, TheCloseHidesTheWindowOnlyWhileAHostShowsTheIcon) {
    {
        auto tray = build_tray();
        ASSERT_TRUE(tray) << tray.error();
        // Give the library its time to look for a host and fall back to an icon of
        // its own, which no XEmbed tray takes either.
        wait_until([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_TRUE((*tray)->close_to_tray());
        EXPECT_FALSE((*tray)->icon_shown());
        EXPECT_FALSE((*tray)->close_hides_window());
    }
    StatusNotifierHost host;
    ASSERT_TRUE(host.up());
    auto tray = build_tray();
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(wait_until([&] { return (*tray)->icon_shown(); })) << "the host never showed the icon";
    EXPECT_TRUE(wait_until([&] { return !host.items().empty(); })) << "the icon never registered";
    EXPECT_TRUE((*tray)->close_hides_window());
    (*tray)->set_close_to_tray(false);
    EXPECT_FALSE((*tray)->close_hides_window());
}

// A menu item as a panel reads it from the menu's layout.
struct PanelMenuItem {
    std::int32_t id = 0;
    std::string label, toggle_type;
    std::int32_t toggle_state = -1;
};

// The visible items of a menu layout "(u(ia{sv}av))", in their order; separators left out.
std::vector<PanelMenuItem> panel_menu_items(GVariant* layout) {
    std::vector<PanelMenuItem> items;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        PanelMenuItem item;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &item.id);
        props = g_variant_get_child_value(child, 1);
        const gchar* text = nullptr;
        gboolean visible = TRUE;
        g_variant_lookup(props, "visible", "b", &visible);
        if (g_variant_lookup(props, "type", "&s", &text) && std::string_view(text) == "separator") visible = FALSE;
        if (g_variant_lookup(props, "label", "&s", &text)) item.label = text;
        if (g_variant_lookup(props, "toggle-type", "&s", &text)) item.toggle_type = text;
        g_variant_lookup(props, "toggle-state", "i", &item.toggle_state);
        if (visible) items.push_back(std::move(item));
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return items;
}

// What a panel shows of the icon, read over the bus from the item at the path it
// registered, and the menu that item names: the icon, its folder and its title, the
// menu's texts and marks, and a click on an item that runs its action.
TEST_F(Gtk, APanelReadsTheIconAndItsMenuAtThePathItRegistered) {
    StatusNotifierHost host;
    ASSERT_TRUE(host.up());
    int shown = 0;
    std::vector<bool> mutes;
    Tray::Actions actions;
    actions.show_main_window = [&] { ++shown; };
    actions.mute = [&](bool on) { mutes.push_back(on); };
    auto tray = build_tray(actions);
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(wait_until([&] { return !host.items().empty(); })) << "the icon never registered";
    // An item names itself by its bus name or, as here, by its path on the bus
    // connection that registered it.
    std::string to = host.items()[0], path = "/StatusNotifierItem";
    if (to.starts_with('/')) {
        path = to;
        to = host.senders()[0];
    }
    std::string failed;
    GVariant* all = host.call(to, path, "org.freedesktop.DBus.Properties", "GetAll",
                              g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})", failed);
    ASSERT_TRUE(all) << "the item at " << to << " " << path << ": " << failed;
    GVariant* props = g_variant_get_child_value(all, 0);
    const auto text = [&](const char* name) {
        const gchar* value = nullptr;
        return g_variant_lookup(props, name, "&s", &value) ? std::string(value) : std::string("(none)");
    };
    EXPECT_EQ(text("Id"), "oru");
    EXPECT_EQ(text("Category"), "Communications");
    EXPECT_EQ(text("Status"), "Active");
    EXPECT_EQ(text("IconName"), (*tray)->icon_name());
    EXPECT_EQ(text("IconThemePath"), folder.string());
    EXPECT_TRUE(fs::exists(folder / ((*tray)->icon_name() + ".png"))) << "no picture of the icon's name";
    EXPECT_EQ(text("Title"), "Vell");
    const gchar* menu = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu)) << "the item names no menu";
    const std::string menu_path = menu;
    g_variant_unref(props);
    g_variant_unref(all);

    const auto read_menu = [&] {
        std::string why;
        GVariant* layout =
            host.call(to, menu_path, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", why);
        EXPECT_TRUE(layout) << "the menu at " << menu_path << ": " << why;
        if (!layout) return std::vector<PanelMenuItem>{};
        auto items = panel_menu_items(layout);
        g_variant_unref(layout);
        return items;
    };
    auto items = read_menu();
    const auto texts = tray_texts(Locale::en);
    std::vector<std::string> labels;
    for (const auto& item : items) labels.push_back(item.label);
    ASSERT_EQ(labels, (std::vector<std::string>{std::string(texts.show), std::string(texts.mute),
                                                std::string(texts.deafen), std::string(texts.quit)}));
    EXPECT_EQ(items[1].toggle_type, "checkmark");
    EXPECT_EQ(items[1].toggle_state, 0);

    // The client's voice state marks the menu the panel shows.
    (*tray)->set_checks({true, false});
    EXPECT_TRUE(wait_until([&] {
        const auto now = read_menu();
        return now.size() == 4 && now[1].toggle_state == 1 && now[2].toggle_state == 0;
    })) << "the panel's menu never showed mute on";

    // The panel's click on an item runs its action.
    const auto click = [&](std::int32_t id) {
        std::string why;
        GVariant* done = host.call(to, menu_path, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()", why);
        EXPECT_TRUE(done) << why;
        if (done) g_variant_unref(done);
    };
    click(items[0].id);
    EXPECT_TRUE(wait_until([&] { return shown == 1; })) << "the click on the show item ran nothing";
    click(items[1].id);
    EXPECT_TRUE(wait_until([&] { return mutes == std::vector<bool>{false}; }))
        << "the click on the marked mute item did not turn it off";
}

// A watcher takes the icon whether or not a host shows it: only its word that a
// host is registered counts, followed as hosts come and go. The icon going away
// is told once per going, so that a hidden window can be shown again.
TEST_F(Gtk, OnlyAWatcherWithAHostShowsTheIconAndItsGoingIsTold) {
    StatusNotifierHost watcher(false);
    ASSERT_TRUE(watcher.up());
    int gone = 0;
    Tray::Actions actions;
    actions.icon_gone = [&] { ++gone; };
    auto tray = build_tray(std::move(actions));
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); })) << "the icon never registered";
    // time for the library to count itself connected and for the watcher's answer
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE((*tray)->icon_shown()) << "a watcher with no host counted as showing the icon";
    EXPECT_FALSE((*tray)->close_hides_window());

    watcher.set_host(true);
    ASSERT_TRUE(wait_until([&] { return (*tray)->icon_shown(); })) << "the host's coming was not followed";
    EXPECT_TRUE((*tray)->close_hides_window());
    EXPECT_EQ(gone, 0);

    watcher.set_host(false);
    ASSERT_TRUE(wait_until([&] { return gone > 0; })) << "the icon's going was not told";
    EXPECT_FALSE((*tray)->icon_shown());
    EXPECT_FALSE((*tray)->close_hides_window());

    watcher.set_host(true);
    ASSERT_TRUE(wait_until([&] { return (*tray)->icon_shown(); }));
    wait_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(gone, 1) << "only a going is told";
}

// The watcher itself ending (a panel that ended with its watcher) takes the icon
// away as well.
TEST_F(Gtk, TheWatchersEndIsTheIconsGoing) {
    int gone = 0;
    Tray::Actions actions;
    actions.icon_gone = [&] { ++gone; };
    auto watcher = std::make_unique<StatusNotifierHost>();
    ASSERT_TRUE(watcher->up());
    auto tray = build_tray(std::move(actions));
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(wait_until([&] { return (*tray)->icon_shown(); })) << "the host never showed the icon";
    watcher.reset();
    ASSERT_TRUE(wait_until([&] { return gone == 1; })) << "the watcher's end was not told as the icon's going";
    EXPECT_FALSE((*tray)->close_hides_window());
}

// Where no status notifier watcher is on the bus (none is on this test's), an XEmbed
// tray docks the icon, also one that comes after the program (a panel started later in
// the same login): the icon is then on screen, so a close hides the window and a hidden
// start waits for nothing more; the menu comes up on the icon and opens the window; and
// the tray's end is the icon's going, told so that a hidden window can come back.
TEST_F(Gtk, AnXEmbedTrayShowsTheIconItsMenuOpensTheWindowAndItsEndIsTheIconsGoing) {
    int unseen = 0;
    auto tray = counted_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    const int& shown = told.shown;
    const int& gone = told.gone;
    constexpr auto within = std::chrono::seconds(2);
    t.when_unseen_after(within, [&] { ++unseen; });
    const auto asked = std::chrono::steady_clock::now();
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(t.icon_shown()) << "shown with no tray at all";

    auto panel = std::make_unique<XEmbedTray>();
    ASSERT_TRUE(panel->up()) << "the tray selection could not be had";
    ASSERT_TRUE(wait_until([&] { return panel->docked() == 1 && t.icon_shown(); })) << "the icon was never docked";
    EXPECT_TRUE(t.close_hides_window());

    // The right button opens the tray's own menu; its first item opens the window.
    GtkWidget* menu = gtk_widget_get_parent(GTK_WIDGET(t.item("tray.show")));
    ASSERT_TRUE(panel->click(3));
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(menu); })) << "no menu came up";
    GtkWidget* open = GTK_WIDGET(t.item("tray.show"));
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(open)), "Open Vell");
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(open); }));
    GtkAllocation at;
    gtk_widget_get_allocation(open, &at);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(open), &x, &y);
    ASSERT_TRUE(XEmbedTray::click_at(x + at.x + at.width / 2, y + at.y + at.height / 2, 1));
    EXPECT_TRUE(wait_until([&] { return shown == 1; })) << "the menu's item did not open the window";
    EXPECT_TRUE(wait_until([&] { return !gtk_widget_get_mapped(menu); }));

    wait_until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         within - (std::chrono::steady_clock::now() - asked)) +
                                         std::chrono::milliseconds(300));
    EXPECT_EQ(unseen, 0) << "told unseen although a tray came in time";

    panel.reset();
    EXPECT_TRUE(wait_until([&] { return gone == 1; })) << "the tray's end was not told as the icon's going";
    EXPECT_FALSE(t.icon_shown());
    EXPECT_FALSE(t.close_hides_window());
    EXPECT_EQ(shown, 1);
}

// The warnings and critical lines the toolkit writes while it lives (a failed check
// in a widget call is one).
class ToolkitComplaints {
public:
    ToolkitComplaints() {
        for (const char* domain : domains)
            ids_.push_back(g_log_set_handler(
                domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                +[](const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
                    static_cast<ToolkitComplaints*>(self)->lines.push_back(std::string(domain ? domain : "") + ": " +
                                                                           message);
                },
                this));
    }
    ~ToolkitComplaints() {
        for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(domains[i], ids_[i]);
    }
    ToolkitComplaints(const ToolkitComplaints&) = delete;
    ToolkitComplaints& operator=(const ToolkitComplaints&) = delete;
    std::vector<std::string> lines;

private:
    static constexpr const char* domains[] = {"Gtk", "Gdk", "GLib-GObject", "GLib", "libayatana-appindicator"};
    std::vector<guint> ids_;
};

// On an XEmbed tray the icon answers the buttons as on any tray: a left click shows
// the main window (on its release), the right button opens the menu, the middle one
// does nothing, and none of them makes the toolkit complain. A tray that ended and
// one that came in its place docks the icon again, which answers the same way.
TEST_F(Gtk, TheIconInAnXEmbedTrayAnswersEachButtonAndATrayThatComesBackDocksItAgain) {
    auto tray = counted_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    const int& shown = told.shown;
    const int& gone = told.gone;
    GtkWidget* menu = gtk_widget_get_parent(GTK_WIDGET(t.item("tray.show")));
    ToolkitComplaints complaints;
    const auto settle = [] { wait_until([] { return false; }, std::chrono::milliseconds(300)); };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the first tray" : "a tray in place of one that ended");
        auto panel = std::make_unique<XEmbedTray>();
        ASSERT_TRUE(panel->up()) << "the tray selection could not be had";
        ASSERT_TRUE(wait_until([&] { return panel->docked() == 1 && t.icon_shown(); })) << "the icon was not docked";
        const int shown_before = shown;

        ASSERT_TRUE(panel->click(2));
        settle();
        EXPECT_EQ(shown, shown_before) << "a middle click showed the window";
        EXPECT_FALSE(gtk_widget_get_mapped(menu)) << "a middle click opened the menu";

        ASSERT_TRUE(panel->click(1));
        EXPECT_TRUE(wait_until([&] { return shown == shown_before + 1; })) << "a left click did not show the window";
        settle();
        EXPECT_EQ(shown, shown_before + 1) << "a left click did not show the window exactly once";
        EXPECT_FALSE(gtk_widget_get_mapped(menu)) << "a left click opened the menu";

        ASSERT_TRUE(panel->click(3));
        EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(menu); })) << "a right click opened no menu";
        EXPECT_EQ(shown, shown_before + 1) << "a right click showed the window";
        gtk_menu_popdown(GTK_MENU(menu));
        ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_mapped(menu); }));

        panel.reset();
        EXPECT_TRUE(wait_until([&] { return gone == round + 1; })) << "the tray's end was not told";
        EXPECT_FALSE(t.icon_shown());
    }
    EXPECT_EQ(shown, 2);
    EXPECT_TRUE(complaints.lines.empty()) << complaints.lines.front();
}

// While a status notifier host shows the icon, no second one waits for an XEmbed
// tray; the host's end brings that one back, which a tray then docks.
TEST_F(Gtk, WhileAHostShowsTheIconNoneDocksInAnXEmbedTrayAndItsEndBringsThatOneBack) {
    auto tray = build_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    // Time for the library to find no host and fall back.
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    auto host = std::make_unique<StatusNotifierHost>();
    ASSERT_TRUE(host->up());
    ASSERT_TRUE(wait_until([&] { return !host->items().empty() && t.icon_shown(); })) << "the host never showed it";

    // (A tray of this process must not hold an icon that ends: the toolkit cannot
    // take its own icon out of its own socket. It comes only after the host.)
    XEmbedTray panel;
    ASSERT_TRUE(panel.up()) << "the tray selection could not be had";
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(panel.docked(), 0) << "a second icon docked beside the host's";

    host.reset();
    EXPECT_TRUE(wait_until([&] { return panel.docked() == 1 && t.icon_shown(); }))
        << "the icon did not come back to the XEmbed tray";
}

// A second tray takes the selection while the first still holds the icon, and then
// the first ends: the selection's owner does not change at that end, yet the icon's
// leaving is told (a hidden window comes back) and the icon docks in the tray that is
// left, where it answers as before.
TEST_F(Gtk, TheEndOfATrayThatLostTheSelectionMovesTheIconToTheOneThatHoldsIt) {
    auto tray = counted_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    ToolkitComplaints complaints;
    auto first = std::make_unique<XEmbedTray>();
    ASSERT_TRUE(first->up()) << "the tray selection could not be had";
    ASSERT_TRUE(wait_until([&] { return first->docked() == 1 && t.icon_shown(); })) << "the icon was not docked";
    XEmbedTray second;
    ASSERT_TRUE(second.up()) << "the second tray could not take the selection";
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(first->docked(), 1) << "the icon did not stay in the first tray";
    EXPECT_EQ(told.gone, 0);

    first.reset();
    ASSERT_TRUE(wait_until([&] { return second.docked() == 1 && t.icon_shown(); }))
        << "the icon never docked in the tray that holds the selection";
    EXPECT_EQ(told.gone, 1) << "the icon's leaving with the first tray was not told once";
    ASSERT_TRUE(second.click(1));
    EXPECT_TRUE(wait_until([&] { return told.shown == 1; })) << "the icon in the second tray did not answer";
    EXPECT_TRUE(complaints.lines.empty()) << complaints.lines.front();
}

// A watcher with no host registered shows nothing, so the icon stays for an XEmbed
// tray, which docks it: it is then on screen and a close hides the window.
TEST_F(Gtk, AWatcherWithoutAHostLeavesTheIconToAnXEmbedTray) {
    StatusNotifierHost watcher(false);
    ASSERT_TRUE(watcher.up());
    auto tray = counted_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); })) << "the icon never registered";
    // time for the library to count itself connected and for the watcher's answer
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    XEmbedTray panel;
    ASSERT_TRUE(panel.up()) << "the tray selection could not be had";
    EXPECT_TRUE(wait_until([&] { return panel.docked() == 1 && t.icon_shown(); }))
        << "no icon anywhere: a watcher without a host and an XEmbed tray";
    EXPECT_TRUE(t.close_hides_window());
    EXPECT_EQ(told.gone, 0);
}

// A host that comes while the icon sits in an XEmbed tray takes over from it: the
// icon there goes only once the library is connected and the watcher has said that a
// host shows the indicator, so no moment without an icon is told (which would show a
// hidden window), whichever of the two lands first, also from a watcher slow to answer
// (the library then asks for its fallback again, which the XEmbed tray goes on
// showing). (Taking the icon out of a socket of its own process makes the toolkit
// complain; a tray is another program, so complaints are not counted here.)
TEST_F(Gtk, AHostComingWhileTheIconIsDockedTakesOverWithoutTellingAGoing) {
    using ms = std::chrono::milliseconds;
    for (const ms answer_after : {ms(0), ms(1000)}) {
        SCOPED_TRACE(answer_after.count() ? "a watcher slow to answer" : "a watcher that answers at once");
        told = {};
        auto tray = counted_tray();
        ASSERT_TRUE(tray) << tray.error();
        auto& t = **tray;
        XEmbedTray panel;
        ASSERT_TRUE(panel.up()) << "the tray selection could not be had";
        ASSERT_TRUE(wait_until([&] { return panel.docked() == 1 && t.icon_shown(); })) << "the icon was not docked";

        StatusNotifierHost host(true, answer_after);
        ASSERT_TRUE(host.up());
        ASSERT_TRUE(wait_until([&] { return !host.items().empty(); })) << "the icon never registered";
        if (answer_after.count() == 0) {
            EXPECT_TRUE(wait_until([&] { return t.own_icon() == nullptr; }, std::chrono::seconds(4)))
                << "the XEmbed tray's icon stayed beside the host's";
        }
        // past the watcher's answer
        wait_until([] { return false; }, answer_after + ms(500));
        EXPECT_TRUE(t.icon_shown());
        EXPECT_EQ(told.gone, 0) << "the icon was told gone while the host was coming";
    }
}

// A panel whose host comes and goes while its watcher stays (a panel restarting its
// host), beside an XEmbed tray: each time the host is there our icon leaves the XEmbed
// tray (no second icon beside the host's) with no going told, and each time it leaves
// our icon docks there again.
TEST_F(Gtk, AHostThatComesAndLeavesAgainMovesTheIconBetweenItAndAnXEmbedTray) {
    StatusNotifierHost watcher(false);
    ASSERT_TRUE(watcher.up());
    auto tray = counted_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    XEmbedTray panel;
    ASSERT_TRUE(panel.up()) << "the tray selection could not be had";
    ASSERT_TRUE(wait_until([&] { return !watcher.items().empty() && panel.docked() == 1 && t.icon_shown(); }))
        << "docked=" << panel.docked();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int gone_before = told.gone;
        watcher.set_host(true);
        EXPECT_TRUE(wait_until([&] { return t.own_icon() == nullptr && panel.docked() == 0; }))
            << "our icon stayed in the XEmbed tray beside the host's: docked=" << panel.docked();
        EXPECT_TRUE(t.icon_shown());
        EXPECT_EQ(told.gone, gone_before) << "the host's coming was told as a going";

        watcher.set_host(false);
        EXPECT_TRUE(wait_until([&] { return t.own_icon() != nullptr && panel.docked() == 1 && t.icon_shown(); }))
            << "the icon did not come back to the XEmbed tray: docked=" << panel.docked();
        EXPECT_TRUE(t.close_hides_window());
    }
}

// A panel that ends with the icon's registration unanswered (it hung, or ended with
// the call on its way) never showed the icon: an icon docked in an XEmbed tray stays
// there while the registration waits and after the panel's end, with no going told;
// and without one docked yet, the watcher's leaving makes the icon an XEmbed tray that
// comes later docks.
TEST_F(Gtk, AWatcherThatEndsWithTheRegistrationUnansweredLeavesTheIconToAnXEmbedTray) {
    for (const bool docked_first : {true, false}) {
        SCOPED_TRACE(docked_first ? "docked before the watcher came" : "an XEmbed tray after the watcher's end");
        told = {};
        auto tray = counted_tray();
        ASSERT_TRUE(tray) << tray.error();
        auto& t = **tray;
        std::optional<XEmbedTray> panel;
        if (docked_first) {
            panel.emplace();
            ASSERT_TRUE(panel->up()) << "the tray selection could not be had";
            ASSERT_TRUE(wait_until([&] { return panel->docked() == 1 && t.icon_shown(); })) << "not docked";
        }
        auto watcher = std::make_unique<StatusNotifierHost>();
        watcher->hold_registrations();
        ASSERT_TRUE(watcher->up());
        ASSERT_TRUE(wait_until([&] { return !watcher->items().empty(); })) << "the icon never asked to be registered";
        // time for the watcher's word that a host is registered
        wait_until([] { return false; }, std::chrono::milliseconds(500));
        if (docked_first) {
            EXPECT_TRUE(t.own_icon() != nullptr && panel->docked() == 1 && t.icon_shown())
                << "the icon left the XEmbed tray for a host that never took it: docked=" << panel->docked();
        } else {
            EXPECT_FALSE(t.icon_shown()) << "counted as shown by a host that never answered";
        }

        watcher.reset();
        if (!docked_first) {
            panel.emplace();
            ASSERT_TRUE(panel->up()) << "the tray selection could not be had";
        }
        EXPECT_TRUE(wait_until([&] { return t.own_icon() != nullptr && panel->docked() == 1 && t.icon_shown(); }))
            << "the watcher's end did not leave the icon to the XEmbed tray: docked=" << panel->docked();
        wait_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_TRUE(t.icon_shown());
        EXPECT_TRUE(t.close_hides_window());
        EXPECT_EQ(told.gone, 0) << "an icon no host ever showed was told gone";
    }
}

// A panel restarts its watcher, and the new one hangs on the registration: the icon the
// first one showed is no longer on screen, so with no XEmbed tray it does not count as
// shown and a close must not hide the window (nothing could bring it back).
TEST_F(Gtk, AWatcherThatAnsweredEndsAndANewOneNeverAnswersLeavesTheIconUnshown) {
    told = {};
    auto tray = counted_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    auto first = std::make_unique<StatusNotifierHost>();
    ASSERT_TRUE(first->up());
    ASSERT_TRUE(wait_until([&] { return t.icon_shown(); }, std::chrono::seconds(4)))
        << "the first host never showed it";
    EXPECT_TRUE(t.close_hides_window());
    first.reset();
    ASSERT_TRUE(wait_until([&] { return told.gone == 1; })) << "the first watcher's end was not the icon's going";
    auto second = std::make_unique<StatusNotifierHost>();
    second->hold_registrations();
    ASSERT_TRUE(second->up());
    ASSERT_TRUE(wait_until([&] { return !second->items().empty(); }, std::chrono::seconds(5)))
        << "the icon never asked the new watcher to register it";
    // Every loop turn for a while: the unanswered registration must never count.
    int shown_turns = 0, hiding_turns = 0;
    wait_until(
        [&] {
            if (t.icon_shown()) ++shown_turns;
            if (t.close_hides_window()) ++hiding_turns;
            return false;
        },
        std::chrono::milliseconds(1200));
    EXPECT_EQ(shown_turns, 0) << "counted as shown by a watcher that never answered";
    EXPECT_EQ(hiding_turns, 0) << "a close would hide the window with no icon to bring it back";
}

// A watcher that is on the bus before the tray (a panel that was there first) can see
// the indicator library miss the icon's registration altogether: the tray never hears
// that the watcher took the icon. Once its wait has passed it says so in one warning
// and registers the icon itself; the watcher's answer shows the icon, and a close
// hides the window.
TEST_F(Gtk, AnIconRegistrationTheLibraryMissedIsMadeByTheTrayWithOneWarning) {
    using ms = std::chrono::milliseconds;
    registration_wait = ms(800);
    LogCapture log("oru_desktop::tray");
    StatusNotifierHost watcher;
    ASSERT_TRUE(watcher.up());
    // (For every indicator made in this test: the library asks for its bus only after
    // the tray is built.)
    const struct LateBus {
        LateBus() { late_library_bus::delay_ms = 300; }
        ~LateBus() { late_library_bus::delay_ms = 0; }
    } late_bus;
    const int lost_before = lost_registrations.load();
    told = {};
    auto tray = counted_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    const auto built = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); }, ms(5000))) << "the icon was never registered";
    EXPECT_GE(std::chrono::steady_clock::now() - built, registration_wait) << "registered before the wait ended";
    EXPECT_NE(lost_registrations.load(), lost_before) << "the library did not miss its registration";
    EXPECT_TRUE(wait_until([&] { return t.icon_shown(); }, ms(3000))) << "the registration the tray made never counted";
    EXPECT_TRUE(t.close_hides_window());
    // Past a second wait: nothing more is registered or said.
    wait_until([] { return false; }, registration_wait + ms(300));
    EXPECT_EQ(watcher.items().size(), 1u);
    EXPECT_TRUE(t.icon_shown());
    const std::string lines = log.text();
    const std::string warning = "the status notifier watcher did not answer the icon's registration";
    const auto first = lines.find(warning);
    EXPECT_NE(first, std::string::npos) << lines;
    EXPECT_EQ(lines.find(warning, first + 1), std::string::npos) << "said more than once: " << lines;
    EXPECT_EQ(told.gone, 0);
}

// A watcher that never answers a registration, the library's or the tray's own: past
// the wait the tray says so once and offers its icon to an XEmbed tray, which shows it.
TEST_F(Gtk, AWatcherThatNeverAnswersTheRegistrationLeavesTheIconToAnXEmbedTrayWithOneWarning) {
    using ms = std::chrono::milliseconds;
    registration_wait = ms(800);
    LogCapture log("oru_desktop::tray");
    // (The tray ends after the watcher: its indicator leaves the bus only once its calls
    // are answered, and the watcher's end answers the held ones.)
    std::shared_ptr<Tray> ends_last;
    auto watcher = std::make_unique<StatusNotifierHost>();
    watcher->hold_registrations();
    ASSERT_TRUE(watcher->up());
    told = {};
    auto tray = counted_tray();
    ASSERT_TRUE(tray) << tray.error();
    ends_last = *tray;
    auto& t = **tray;
    const auto built = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return t.own_icon() != nullptr; }, ms(5000))) << "no icon offered to an XEmbed tray";
    EXPECT_GE(std::chrono::steady_clock::now() - built, registration_wait) << "offered before the wait ended";
    EXPECT_FALSE(t.icon_shown()) << "counted as shown with its registration unanswered";
    EXPECT_TRUE(wait_until([&] { return !watcher->items().empty(); })) << "the icon was never registered";
    XEmbedTray panel;
    ASSERT_TRUE(panel.up()) << "the tray selection could not be had";
    EXPECT_TRUE(wait_until([&] { return panel.docked() == 1 && t.icon_shown(); }))
        << "the XEmbed tray did not show the icon: docked=" << panel.docked();
    EXPECT_TRUE(t.close_hides_window());
    wait_until([] { return false; }, registration_wait + ms(300));
    const std::string lines = log.text();
    const std::string warning = "the status notifier watcher did not answer the icon's registration";
    const auto first = lines.find(warning);
    EXPECT_NE(first, std::string::npos) << lines;
    EXPECT_EQ(lines.find(warning, first + 1), std::string::npos) << "said more than once: " << lines;
    EXPECT_EQ(told.gone, 0);
}

// A tray that ends while its check of a reparented icon is still to run leaves
// nothing behind that reaches it: neither that check nor a later window of ours put
// back on the root window calls into the ended tray (which would be a use after free).
TEST_F(Gtk, ATrayThatEndedWithItsIconCheckPendingIsNotReachedAfterwards) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        told = {};
        // The tray gets pages of its own, unreadable from its end on, so that anything
        // reaching it afterwards faults at once.
        guarded_blocks::size = sizeof(Tray);
        auto tray = counted_tray();
        guarded_blocks::size = 0;
        ASSERT_TRUE(tray) << tray.error();
        auto panel = std::make_unique<XEmbedTray>();
        ASSERT_TRUE(panel->up()) << "the tray selection could not be had";
        ASSERT_TRUE(wait_until([&] { return panel->docked() == 1 && (*tray)->icon_shown(); }));
        // A source always ready at the default priority keeps idle checks from running
        // while the XEmbed tray ends and hands our icon back to the root window.
        const guint starve = g_idle_add_full(
            G_PRIORITY_DEFAULT, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        panel.reset();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
        const Told at_end = told;
        tray->reset();
        g_source_remove(starve);
        wait_until([] { return false; }, std::chrono::milliseconds(300));

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(window);
        wait_until([] { return false; }, std::chrono::milliseconds(100));
        gdk_window_reparent(gtk_widget_get_window(window), gdk_get_default_root_window(), 5, 5);
        gdk_display_flush(gdk_display_get_default());
        wait_until([] { return false; }, std::chrono::milliseconds(200));
        gtk_widget_destroy(window);
        EXPECT_EQ(told.gone, at_end.gone) << "the ended tray still told";
        EXPECT_EQ(told.shown, at_end.shown);
    }
}

// The icon offered to XEmbed trays carries the picture and the tooltip of the look,
// as they change and back.
TEST_F(Gtk, TheIconForAnXEmbedTrayFollowsThePictureAndTheTooltip) {
    auto tray = build_tray();
    ASSERT_TRUE(tray) << tray.error();
    auto& t = **tray;
    ASSERT_TRUE(wait_until([&] { return t.own_icon() != nullptr; })) << "no icon for an XEmbed tray";
    // A picture's rows, without the padding a row may carry.
    const auto rows = [](GdkPixbuf* picture) {
        std::vector<std::uint8_t> bytes;
        if (!picture) return bytes;
        const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
        const int stride = gdk_pixbuf_get_rowstride(picture);
        const guint8* pixels = gdk_pixbuf_read_pixels(picture);
        for (int y = 0; y < height; ++y)
            bytes.insert(bytes.end(), pixels + y * stride,
                         pixels + y * stride + width * gdk_pixbuf_get_n_channels(picture));
        return bytes;
    };
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const auto shown = [&] { return rows(gtk_status_icon_get_pixbuf(t.own_icon())); };
    const auto tooltip = [&] {
        gchar* text = gtk_status_icon_get_tooltip_text(t.own_icon());
        std::string got = text ? text : "";
        g_free(text);
        return got;
    };
    G_GNUC_END_IGNORE_DEPRECATIONS
    // What the indicator is given for the same look.
    const auto painted = [&](const std::string& name) {
        GdkPixbuf* file = gdk_pixbuf_new_from_file((folder / (name + ".png")).c_str(), nullptr);
        auto bytes = rows(file);
        if (file) g_object_unref(file);
        return bytes;
    };
    const auto plain = shown();
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain, painted("oru-tray-32"));
    EXPECT_EQ(tooltip(), "Vell");

    t.attention({2, 1, 0, 4});
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32-badge-3"; })) << t.icon_name();
    EXPECT_EQ(tooltip(), "Vell \u2014 3 notifications");
    EXPECT_NE(shown(), plain);
    EXPECT_EQ(shown(), painted("oru-tray-32-badge-3"));

    t.attention({0, 0, 0, 0});
    ASSERT_TRUE(wait_until([&] { return t.icon_name() == "oru-tray-32"; })) << t.icon_name();
    EXPECT_EQ(tooltip(), "Vell");
    EXPECT_EQ(shown(), plain);
}

// A tray that ended leaves no icon behind: an XEmbed tray coming after it docks
// nothing, and its end makes the toolkit complain of nothing.
TEST_F(Gtk, ATrayThatEndedLeavesNoIconForATrayThatComesAfter) {
    ToolkitComplaints complaints;
    {
        auto tray = build_tray();
        ASSERT_TRUE(tray) << tray.error();
        ASSERT_TRUE(wait_until([&] { return (*tray)->own_icon() != nullptr; })) << "no icon for an XEmbed tray";
    }
    auto panel = std::make_unique<XEmbedTray>();
    ASSERT_TRUE(panel->up()) << "the tray selection could not be had";
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(panel->docked(), 0) << "the icon of an ended tray docked";
    panel.reset();
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(complaints.lines.empty()) << complaints.lines.front();
}

// A watcher that is slow to say whether a host shows icons: until it has said so the
// icon does not count as shown. Its word within the wait keeps the wait quiet; after it
// the wait has told (a hidden window came back), and from its word on a close hides
// the window. (A case per process: an indicator that met the library's start-up race
// stays on the bus, and no second one could be made beside it.)
struct LateWatcherCase {
    const char* name;  // the case's test name
    const char* what;
    std::chrono::milliseconds answer_after, within;
    int unseen;
};
void PrintTo(const LateWatcherCase& c, std::ostream* out) { *out << c.what; }
struct GtkLateWatcher : Gtk, ::testing::WithParamInterface<LateWatcherCase> {};

TEST_P(GtkLateWatcher, AWatcherThatAnswersLateShowsTheIconOnlyFromItsAnswerOn) {
    using ms = std::chrono::milliseconds;
    const auto [name, what, answer_after, within, told] = GetParam();
    SCOPED_TRACE(what);
    StatusNotifierHost watcher(true, answer_after);
    ASSERT_TRUE(watcher.up());
    int unseen = 0;
    auto tray = build_tray();
    ASSERT_TRUE(tray) << tray.error();
    (*tray)->when_unseen_after(within, [&] { ++unseen; });
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return (*tray)->icon_shown(); })) << "the host never showed the icon";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, answer_after) << "shown before the watcher said so";
    wait_until([] { return false; }, within + ms(300));
    EXPECT_EQ(unseen, told);
    EXPECT_TRUE((*tray)->close_hides_window());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GtkLateWatcher,
    ::testing::Values(LateWatcherCase{"WithinTheWait", "answered within the wait", std::chrono::milliseconds(400),
                                      std::chrono::milliseconds(2500), 0},
                      LateWatcherCase{"AfterTheWait", "answered after the wait", std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds(300), 1}),
    [](const ::testing::TestParamInfo<LateWatcherCase>& info) { return info.param.name; });

// A wait for the icon to show: told once when no tray shows it by the end of the wait,
// not when a host shows it, and never once the tray has ended.
TEST_F(Gtk, AWaitForTheIconIsToldOnlyWhenNoTrayShowedItInTime) {
    constexpr auto within = std::chrono::milliseconds(300);
    int unseen = 0;
    {
        auto tray = build_tray();
        ASSERT_TRUE(tray) << tray.error();
        (*tray)->when_unseen_after(within, [&] { ++unseen; });
        EXPECT_TRUE(wait_until([&] { return unseen > 0; }, std::chrono::seconds(5))) << "no tray, and nothing told";
        wait_until([] { return false; }, within * 2);
        EXPECT_EQ(unseen, 1);
        // Gone before its end, the tray tells nothing.
        (*tray)->when_unseen_after(within, [&] { ++unseen; });
    }
    wait_until([] { return false; }, within * 2);
    EXPECT_EQ(unseen, 1) << "told after the tray ended";
    StatusNotifierHost host;
    ASSERT_TRUE(host.up());
    auto tray = build_tray();
    ASSERT_TRUE(tray) << tray.error();
    // (long enough for the watcher's answer on a busy machine)
    constexpr auto host_within = std::chrono::seconds(2);
    (*tray)->when_unseen_after(host_within, [&] { ++unseen; });
    ASSERT_TRUE(wait_until([&] { return (*tray)->icon_shown(); })) << "the host never showed the icon";
    wait_until([] { return false; }, host_within + within);
    EXPECT_EQ(unseen, 1) << "told although a host showed the icon";
}

// Asked again before the older wait ended, only the newer wait counts: the older one's
// word is never told, and the newer one's comes at its own end, sooner or later.
TEST_F(Gtk, ANewerWaitForTheIconReplacesTheOlderOne) {
    using ms = std::chrono::milliseconds;
    const std::pair<ms, ms> cases[] = {{ms(300), ms(900)}, {ms(900), ms(300)}};
    for (const auto& [older, newer] : cases) {
        SCOPED_TRACE(older < newer ? "a longer newer wait" : "a shorter newer wait");
        auto tray = build_tray();
        ASSERT_TRUE(tray) << tray.error();
        std::vector<std::string> told;
        std::chrono::steady_clock::duration told_after{};
        (*tray)->when_unseen_after(older, [&] { told.push_back("older"); });
        const auto asked = std::chrono::steady_clock::now();
        (*tray)->when_unseen_after(newer, [&] {
            told.push_back("newer");
            told_after = std::chrono::steady_clock::now() - asked;
        });
        ASSERT_TRUE(wait_until([&] { return !told.empty(); }, std::chrono::seconds(5)));
        EXPECT_EQ(told, std::vector<std::string>{"newer"});
        EXPECT_GE(told_after, newer) << "told at the older wait's end";
        wait_until([] { return false; }, std::max(older, newer) - std::min(older, newer) + ms(300));
        EXPECT_EQ(told, std::vector<std::string>{"newer"});
    }
}

// A start that kept the main window hidden shows it when no tray showed the icon in
// time, and only then: not once a shutdown has begun, not a second time when something
// else revealed it meanwhile (the user may have hidden or minimized it since), and
// nothing of the window is reached once it has ended.
TEST_F(Gtk, AHiddenStartShowsTheWindowWhenNoTrayShowedTheIconUnlessSomethingElseDecided) {
    constexpr auto within = std::chrono::milliseconds(300);
    struct Start {
        std::shared_ptr<std::atomic<bool>> started_hidden = std::make_shared<std::atomic<bool>>(true);
        bool shutting_down = false;
        int shows = 0;
        std::chrono::steady_clock::time_point shown_at{};
        void show() {
            ++shows;
            shown_at = std::chrono::steady_clock::now();
        }
    };
    struct Case {
        const char* what;
        std::function<void(Start&)> meanwhile;
        int shows;
    };
    const Case cases[] = {
        {"no tray, nothing else", [](Start&) {}, 1},
        {"a shutdown has begun", [](Start& s) { s.shutting_down = true; }, 0},
        {"a notification's click revealed it",
         [](Start& s) { (void)reveal_hidden_main_window(*s.started_hidden, [&s] { s.show(); }); }, 1},
        {"the window has ended", [](Start& s) { s.started_hidden.reset(); }, 0},
    };
    // No watcher is on this test's bus: no tray shows the icon.
    auto tray = build_tray();
    ASSERT_TRUE(tray) << tray.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start start;
        std::atomic<bool>& mark = *start.started_hidden;
        const auto asked = std::chrono::steady_clock::now();
        reveal_hidden_start_when_unseen(
            **tray, within, start.started_hidden, mark, [&] { return start.shutting_down; }, [&] { start.show(); });
        c.meanwhile(start);
        const int before = start.shows;
        wait_until([] { return false; }, within * 2);
        EXPECT_EQ(start.shows, c.shows);
        if (start.started_hidden) {
            EXPECT_EQ(start.started_hidden->load(), c.shows == 0);
        }
        if (before == 0 && start.shows == 1) {
            EXPECT_GE(start.shown_at - asked, within) << "shown before the wait ended";
        }
    }
}

TEST_F(Gtk, WorkAreaOfTheMainWindowsMonitor) {
    EXPECT_EQ(main_window_work_area(nullptr), std::nullopt);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Not yet on screen: the primary monitor's.
    auto before = main_window_work_area(GTK_WINDOW(window));
    ASSERT_TRUE(before);
    gtk_widget_show(window);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window); }));
    auto area = main_window_work_area(GTK_WINDOW(window));
    ASSERT_TRUE(area);
    // The virtual screen of this test is 800 by 600 with no panels.
    EXPECT_EQ(*area, (WorkArea{0, 0, 800, 600, 1.0}));
    EXPECT_EQ(*before, *area);
    EXPECT_EQ(fill_monitor_placement(GTK_WINDOW(window)), std::nullopt);
    minimize_animated(GTK_WINDOW(window));
    gtk_widget_destroy(window);
}

// The environment variables a test changes, put back as they were.
struct SavedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    explicit SavedEnv(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~SavedEnv() {
        for (const auto& [n, v] : saved) {
            if (v)
                ::setenv(n.c_str(), v->c_str(), 1);
            else
                ::unsetenv(n.c_str());
        }
    }
};

TEST(TrayIconFolder, TheUsersOwnAndNeverAFixedNameInTheSharedFolder) {
    SavedEnv env({"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"});
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(tray_icon_folder(), fs::path("/run/user/4242/oru-tray"));
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", "/home/u/.cache", 1);
    EXPECT_EQ(tray_icon_folder(), fs::path("/home/u/.cache/Oru/tray"));
    // Nothing of the user's own: a fresh private folder each time, which another user
    // cannot have made beforehand under a name they could guess.
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("HOME");
    const fs::path a = tray_icon_folder(), b = tray_icon_folder();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_NE(a, fs::temp_directory_path() / ("oru-tray-" + std::to_string(::getuid())));
    struct stat st {};
    ASSERT_EQ(::lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    fs::remove_all(a);
    fs::remove_all(b);
}

TEST(TrayIconSize, ClampedBetween16And64) {
    const std::pair<std::int32_t, std::uint32_t> cases[] = {{24, 24}, {12, 16}, {80, 64}, {-1, 16}, {16, 16}, {64, 64}};
    for (const auto& [metric, size] : cases) EXPECT_EQ(clamp_tray_icon_size(metric), size) << metric;
}

}  // namespace
