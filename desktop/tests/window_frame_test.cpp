// The main window's frame under a real window manager (openbox on a virtual X
// server): no second title bar when the page draws its own; and the window in front
// as the window manager announces it; the window commands for full screen and
// for attention.

#include <gtest/gtest.h>

// Before the X11 headers, whose macros clash with the JSON ones.
#include "oru/desktop/x11/foreground.hpp"
#include "oru/desktop/gtk/window_commands.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/json/value.hpp"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "main_loop_wait.hpp"
#include "two_monitors.hpp"
#include "oru/desktop/gtk/window_frame.hpp"

using namespace oru::desktop;

namespace {

using oru::test::wait_until;

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The extents (left, right, top, bottom) the window manager set for its frame.
std::optional<std::array<long, 4>> frame_extents(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return std::nullopt;
    Atom atom = XInternAtom(xdisplay(), "_NET_FRAME_EXTENTS", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(xdisplay(), GDK_WINDOW_XID(gdk), atom, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success ||
        !data || count != 4) {
        if (data) XFree(data);
        return std::nullopt;
    }
    const long* v = reinterpret_cast<const long*>(data);
    std::array<long, 4> out{v[0], v[1], v[2], v[3]};
    XFree(data);
    return out;
}

bool window_manager_running() {
    Atom check = XInternAtom(xdisplay(), "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(xdisplay(), DefaultRootWindow(xdisplay()), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                       &after, &data);
    const bool found = data && count == 1;
    if (data) XFree(data);
    return found;
}

oru::web::WindowConfig config_with(bool decorations) {
    auto config = oru::web::app_context().main_window;
    config.decorations = decorations;
    return config;
}

class Frame : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        // The window manager is started beside this program: wait for it to own the screen.
        ASSERT_TRUE(wait_until([] {
            XSync(xdisplay(), False);
            return window_manager_running();
        }));
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
    }
    GtkWidget* open(const oru::web::WindowConfig& config) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
        apply_window_frame(GTK_WINDOW(window_), config);
        gtk_widget_show_all(window_);
        EXPECT_TRUE(wait_until([&] { return frame_extents(window_).has_value(); }));
        return window_;
    }
    GtkWidget* window_ = nullptr;
};

TEST_F(Frame, TheSystemDrawsATitleBarOnlyWhereTheContextAsksForOne) {
    // The application's own main window settings: the page draws the title bar.
    ASSERT_FALSE(oru::web::app_context().main_window.decorations);
    struct Case {
        bool decorations;
        bool title_bar;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.decorations);
        GtkWidget* w = open(config_with(c.decorations));
        auto extents = frame_extents(w);
        ASSERT_TRUE(extents);
        EXPECT_EQ((*extents)[2] > 0, c.title_bar) << "top extent " << (*extents)[2];
        if (!c.title_bar) {
            EXPECT_EQ(*extents, (std::array<long, 4>{0, 0, 0, 0}));
        }
        gtk_widget_destroy(w);
        window_ = nullptr;
    }
}

// The window's top left corner on the screen.
std::pair<int, int> root_origin(GtkWidget* window) {
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(xdisplay(), GDK_WINDOW_XID(gtk_widget_get_window(window)), DefaultRootWindow(xdisplay()), 0,
                          0, &x, &y, &child);
    return {x, y};
}

// Moves an undecorated window and waits until its corner stands there.
bool moved_to(GtkWidget* window, std::pair<int, int> place) {
    gtk_window_move(GTK_WINDOW(window), place.first, place.second);
    return wait_until([&] {
        XSync(xdisplay(), False);
        return root_origin(window) == place;
    });
}

TEST_F(Frame, ThePagesDragAreaMovesTheWindowThroughTheWindowManager) {
    GtkWidget* w = open(config_with(false));
    const std::pair<int, int> start{60, 50};
    ASSERT_TRUE(moved_to(w, start));
    // The user presses in the page's drag area; the page asks the shell to drag.
    Display* hand = XOpenDisplay(nullptr);
    ASSERT_NE(hand, nullptr);
    XTestFakeMotionEvent(hand, -1, start.first + 50, start.second + 20, CurrentTime);
    // As in the program, the drag starts once the window has seen the press.
    bool pressed = false;
    gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(w, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         *static_cast<bool*>(p) = true;
                         return FALSE;
                     }),
                     &pressed);
    XTestFakeButtonEvent(hand, 1, True, CurrentTime);
    XSync(hand, False);
    ASSERT_TRUE(wait_until([&] { return pressed; }));
    ASSERT_TRUE(start_window_drag(GTK_WINDOW(w)));
    gdk_display_flush(gdk_display_get_default());
    // Once the window manager has taken the pointer, the window follows the hand;
    // the hand keeps moving until it does (the manager reads the request when it can).
    const int to_x = start.first + 50 + 120, to_y = start.second + 20 + 80;
    int jitter = 0;
    EXPECT_TRUE(wait_until([&] {
        XTestFakeMotionEvent(hand, -1, to_x + (jitter ^= 1), to_y, CurrentTime);
        XSync(hand, False);
        XSync(xdisplay(), False);
        return root_origin(w) != start;
    }));
    XTestFakeMotionEvent(hand, -1, to_x, to_y, CurrentTime);
    XTestFakeButtonEvent(hand, 1, False, CurrentTime);
    XSync(hand, False);
    XCloseDisplay(hand);
    EXPECT_TRUE(wait_until([&] {
        XSync(xdisplay(), False);
        return root_origin(w) == std::pair<int, int>{start.first + 120, start.second + 80};
    })) << "the window is at "
        << root_origin(w).first << "," << root_origin(w).second;
}

TEST_F(Frame, ADragAskedForAfterAQuickClickStartsNoMoveAndTheNextClickArrives) {
    GtkWidget* w = open(config_with(false));
    const std::pair<int, int> start{60, 50};
    ASSERT_TRUE(moved_to(w, start));
    // Releases: the window manager's click-to-focus may hand the window a press twice.
    int releases = 0;
    gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(w, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         ++*static_cast<int*>(p);
                         return FALSE;
                     }),
                     &releases);
    Display* hand = XOpenDisplay(nullptr);
    ASSERT_NE(hand, nullptr);
    auto click = [&] {
        XTestFakeMotionEvent(hand, -1, start.first + 50, start.second + 20, CurrentTime);
        XTestFakeButtonEvent(hand, 1, True, CurrentTime);
        XTestFakeButtonEvent(hand, 1, False, CurrentTime);
        XSync(hand, False);
    };
    // The page's request arrives after the button is already up.
    click();
    ASSERT_TRUE(wait_until([&] { return releases > 0; }));
    EXPECT_FALSE(start_window_drag(GTK_WINDOW(w)));
    gdk_display_flush(gdk_display_get_default());
    // Nothing holds the pointer: the next click is the window's own.
    const int before = releases;
    click();
    EXPECT_TRUE(wait_until([&] { return releases > before; }));
    XCloseDisplay(hand);
    XSync(xdisplay(), False);
    EXPECT_EQ(root_origin(w), start);
}

// The window's draws since the last reset: those that covered all of it, and the others.
struct Draws {
    int whole = 0;
    int partial = 0;
};

void count_draws(GtkWidget* window, Draws* draws) {
    g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer p) -> gboolean {
                         auto* d = static_cast<Draws*>(p);
                         cairo_rectangle_list_t* parts = cairo_copy_clip_rectangle_list(cr);
                         double covered = 0;
                         for (int i = 0; i < parts->num_rectangles; ++i)
                             covered += parts->rectangles[i].width * parts->rectangles[i].height;
                         cairo_rectangle_list_destroy(parts);
                         const double all = double(gtk_widget_get_allocated_width(widget)) *
                                            double(gtk_widget_get_allocated_height(widget));
                         ++(covered < all ? d->partial : d->whole);
                         return FALSE;
                     }),
                     draws);
}

TEST_F(Frame, APartUncoveredByAnotherWindowIsDrawnWholeOnlyWhileAskedFor) {
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked);
        GtkWidget* w = open(config_with(false));
        ASSERT_TRUE(moved_to(w, {0, 0}));
        Draws draws;
        count_draws(w, &draws);
        bool whole_only = asked;
        draw_whole_after_partial(GTK_WINDOW(w), &whole_only);
        gtk_widget_queue_draw(w);
        ASSERT_TRUE(wait_until([&] { return draws.whole > 0; }));
        // Another window over a part of it, then gone: the part is uncovered.
        GtkWidget* over = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(over), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(over), 150, 100);
        gtk_widget_show_all(over);
        ASSERT_TRUE(moved_to(over, {100, 80}));
        wait_until([] { return false; }, std::chrono::milliseconds(300));
        draws = {};
        gtk_widget_destroy(over);
        ASSERT_TRUE(wait_until([&] { return draws.partial > 0; })) << "the uncovered part was not drawn";
        wait_until([&] { return draws.whole > 0; }, std::chrono::milliseconds(asked ? 5000 : 1000));
        EXPECT_EQ(draws.whole > 0, asked) << draws.partial << " partial draws";
        gtk_widget_destroy(w);
        window_ = nullptr;
    }
}

TEST_F(Frame, WithoutACompositorTheWindowStaysOpaque) {
    auto config = config_with(false);
    ASSERT_TRUE(config.transparent);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The virtual X server runs no compositor.
    EXPECT_FALSE(apply_window_frame(GTK_WINDOW(window_), config));
    EXPECT_NE(gtk_widget_get_visual(window_), gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)));
}

}  // namespace

namespace {

TEST_F(Frame, TheWindowInFrontAndItsChangesAreSeen) {
    oru::desktop::x11::WindowQuestions questions;
    std::atomic<int> changes{0};
    auto watcher = oru::desktop::x11::ForegroundWatcher::start([&] { ++changes; }, std::chrono::milliseconds(50));
    ASSERT_NE(watcher, nullptr);
    GtkWidget* w = open(config_with(true));
    gtk_window_present(GTK_WINDOW(w));
    // The window manager makes it the active window: ours, not full screen.
    std::optional<ForegroundInfo> info;
    ASSERT_TRUE(wait_until([&] {
        info = questions.foreground();
        return info && info->window == GDK_WINDOW_XID(gtk_widget_get_window(w));
    }));
    EXPECT_TRUE(info->own_process);
    EXPECT_FALSE(info->shell_window);
    EXPECT_FALSE(info->full_screen);
    EXPECT_GT(info->monitor.work.width(), 0);
    EXPECT_TRUE(wait_until([&] { return changes.load() > 0; }));
    // Full screen: seen through the window manager's state, and reported.
    const int before = changes.load();
    gtk_window_fullscreen(GTK_WINDOW(w));
    EXPECT_TRUE(wait_until([&] {
        info = questions.foreground();
        return info && info->full_screen;
    }));
    EXPECT_TRUE(wait_until([&] { return changes.load() > before; }));
}

// When the watcher calls: at once and once more after the settle time for a new
// window in front, at once only for each move of it, never for a new title.
TEST_F(Frame, TheWatcherPlacesAtOnceForMovesAndAgainLaterOnlyForANewWindowInFront) {
    oru::desktop::x11::WindowQuestions questions;
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const milliseconds settle(600);
    std::mutex mutex;
    std::vector<Clock::time_point> calls;
    auto taken = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    };
    auto count = [&] {
        std::lock_guard lock(mutex);
        return calls.size();
    };
    // Runs the main loop for a while, as a test that waits for nothing to happen.
    auto run_for = [](milliseconds span) { (void)wait_until([] { return false; }, span); };
    GtkWidget* w = open(config_with(false));
    const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(w));
    gtk_window_present(GTK_WINDOW(w));
    ASSERT_TRUE(wait_until([&] {
        auto info = questions.foreground();
        return info && info->window == xid;
    }));
    auto watcher = oru::desktop::x11::ForegroundWatcher::start(
        [&] {
            std::lock_guard lock(mutex);
            calls.push_back(Clock::now());
        },
        settle);
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(moved_to(w, {40, 40}));
    run_for(settle + milliseconds(400));
    (void)taken();

    // A new title: its place is as it was.
    gtk_window_set_title(GTK_WINDOW(w), "another title");
    gdk_display_sync(gdk_display_get_default());
    run_for(settle + milliseconds(300));
    EXPECT_EQ(taken().size(), 0u) << "calls after a new title";

    // A burst of moves: each one placed at once, and nothing once they end.
    for (int i = 1; i <= 4; ++i) {
        const auto before = count();
        ASSERT_TRUE(moved_to(w, {40 + 15 * i, 40}));
        ASSERT_TRUE(wait_until([&] { return count() > before; }, milliseconds(2000))) << "no call for move " << i;
    }
    const auto last_move = Clock::now();
    run_for(settle + milliseconds(400));
    const auto after_moves = taken();
    ASSERT_FALSE(after_moves.empty());
    for (const auto& t : after_moves)
        EXPECT_LT(t - last_move, settle / 2)
            << "a call came " << std::chrono::duration_cast<milliseconds>(t - last_move).count()
            << " ms after the last move";

    // Another window in front: a call at once and one more a settle time later.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 200, 150);
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    const auto other_xid = GDK_WINDOW_XID(gtk_widget_get_window(other));
    EXPECT_TRUE(wait_until([&] {
        auto info = questions.foreground();
        return info && info->window == other_xid;
    }));
    run_for(settle + milliseconds(400));
    const auto after_switch = taken();
    gtk_widget_destroy(other);
    ASSERT_GE(after_switch.size(), 2u);
    EXPECT_GE(after_switch.back() - after_switch.front(), settle - milliseconds(50));
}

TEST_F(Frame, TheWindowInFrontIsSeenOnItsOwnMonitor) {
    oru::desktop::x11::WindowQuestions questions;
    TwoMonitors monitors(xdisplay(), 400, 800, 600);
    if (!monitors.made) GTEST_SKIP() << "the X server lists no monitors";
    const OverlayRect right{400, 0, 800, 600};
    GtkWidget* w = open(config_with(true));
    gtk_window_move(GTK_WINDOW(w), 450, 50);
    gtk_window_present(GTK_WINDOW(w));
    std::optional<ForegroundInfo> info;
    ASSERT_TRUE(wait_until([&] {
        info = questions.foreground();
        return info && info->window == GDK_WINDOW_XID(gtk_widget_get_window(w)) && info->monitor.work == right;
    })) << (info ? info->monitor.work.left : -1);
    EXPECT_FALSE(info->full_screen);
    auto place = questions.window_place(GDK_WINDOW_XID(gtk_widget_get_window(w)), 1.0);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->second.work, right);
    gtk_widget_destroy(w);
    window_ = nullptr;

    // A borderless window that covers that one monitor counts as full screen there.
    GtkWidget* cover = open(config_with(false));
    gtk_window_move(GTK_WINDOW(cover), 400, 0);
    gtk_window_resize(GTK_WINDOW(cover), 400, 600);
    gtk_window_present(GTK_WINDOW(cover));
    EXPECT_TRUE(wait_until([&] {
        info = questions.foreground();
        return info && info->window == GDK_WINDOW_XID(gtk_widget_get_window(cover)) && info->full_screen;
    }));
    EXPECT_EQ(info->monitor.work, right);

    // Minimised while the window manager still names it active (as some do until
    // another window takes the focus): still the one in front, on the monitor it lay
    // on, but no longer full screen.
    const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(cover));
    gtk_window_iconify(GTK_WINDOW(cover));
    ASSERT_TRUE(wait_until(
        [&] { return (gdk_window_get_state(gtk_widget_get_window(cover)) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
    // This window manager gives the focus away on minimising: the test names the
    // window active again (and again, should the window manager's move come later).
    const Atom active = XInternAtom(xdisplay(), "_NET_ACTIVE_WINDOW", False);
    ASSERT_TRUE(wait_until([&] {
        XChangeProperty(xdisplay(), DefaultRootWindow(xdisplay()), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&xid), 1);
        XSync(xdisplay(), False);
        info = questions.foreground();
        return info && info->window == xid;
    }));
    EXPECT_EQ(info->monitor.work, right);
    EXPECT_FALSE(info->full_screen);
    EXPECT_TRUE(info->minimised);
}

}  // namespace

namespace {

constexpr auto window_manager_bound = std::chrono::seconds(30);

GdkWindowState state_of(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

// Runs one of the window's commands off the main loop, as the dispatcher does, while
// the main loop runs; its answer.
[[nodiscard]] std::expected<std::string, std::string> run_window_command(const WindowCommandState& state,
                                                                         std::string_view name, std::string_view args) {
    const WindowCommandEntry* found = nullptr;
    for (const auto& entry : window_commands())
        if (entry.name == name) found = &entry;
    if (!found) return std::unexpected("no such window command");
    InvokeMessage call{std::string(name), oru::json::Value::parse(args).value()};
    std::optional<std::expected<std::string, std::string>> answer;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        if (found->deferred) {
            // Answered from the main loop, which this thread's wait below keeps running.
            found->deferred(state, call, [&](std::expected<std::string, std::string> reply) {
                answer = std::move(reply);
                done = true;
            });
            return;
        }
        answer = found->body(state, call);
        done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); }, window_manager_bound)) << name;
    runner.join();
    return *answer;
}

struct InlineArea {
    bool fullscreen;
    std::uint32_t width, height;
};

TEST_F(Frame, FullScreenFromAMaximizedWindowEndsMaximizedAndFromANormalOneEndsNormal) {
    GtkWidget* w = open(config_with(false));
    WindowCommandState state;
    state.window = GTK_WINDOW(w);
    std::vector<InlineArea> areas;
    state.set_inline_area = [&](bool fullscreen, std::uint32_t width, std::uint32_t height) {
        areas.push_back({fullscreen, width, height});
    };
    const auto has = [&](GdkWindowState bits) { return (state_of(w) & bits) == bits; };

    gtk_window_maximize(GTK_WINDOW(w));
    ASSERT_TRUE(wait_until([&] { return has(GDK_WINDOW_STATE_MAXIMIZED); }, window_manager_bound));
    ASSERT_EQ(run_window_command(state, "set_fullscreen", R"({"enabled":true})"), "null");
    ASSERT_TRUE(wait_until([&] { return has(GDK_WINDOW_STATE_FULLSCREEN); }, window_manager_bound));
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_TRUE(areas[0].fullscreen);
    EXPECT_GT(areas[0].width, 0u);
    // Already in full screen: the window is left as it is (it still ends maximized
    // below); the inline view is told its size again.
    EXPECT_EQ(run_window_command(state, "set_fullscreen", R"({"enabled":true})"), "null");
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_TRUE(areas[1].fullscreen);
    EXPECT_EQ(std::tie(areas[1].width, areas[1].height), std::tie(areas[0].width, areas[0].height));

    ASSERT_EQ(run_window_command(state, "set_fullscreen", R"({"enabled":false})"), "null");
    EXPECT_TRUE(wait_until([&] { return !has(GDK_WINDOW_STATE_FULLSCREEN) && has(GDK_WINDOW_STATE_MAXIMIZED); },
                           window_manager_bound));
    ASSERT_EQ(areas.size(), 3u);
    EXPECT_FALSE(areas[2].fullscreen);
    // Restored afterwards, the window has the normal size it had before.
    gtk_window_unmaximize(GTK_WINDOW(w));
    EXPECT_TRUE(wait_until(
        [&] {
            int width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(w), &width, &height);
            return !has(GDK_WINDOW_STATE_MAXIMIZED) && width == 400 && height == 300;
        },
        window_manager_bound));

    // From a normal window, leaving full screen maximizes nothing.
    ASSERT_EQ(run_window_command(state, "set_fullscreen", R"({"enabled":true})"), "null");
    ASSERT_TRUE(wait_until([&] { return has(GDK_WINDOW_STATE_FULLSCREEN); }, window_manager_bound));
    ASSERT_EQ(run_window_command(state, "set_fullscreen", R"({"enabled":false})"), "null");
    ASSERT_TRUE(wait_until([&] { return !has(GDK_WINDOW_STATE_FULLSCREEN); }, window_manager_bound));
    // (the window manager would have said so by the next round trip)
    XSync(xdisplay(), False);
    EXPECT_FALSE(wait_until([&] { return has(GDK_WINDOW_STATE_MAXIMIZED); }, std::chrono::milliseconds(500)));
    // Not in full screen: leaving again changes nothing but tells the size again.
    const auto seen = areas.size();
    EXPECT_EQ(run_window_command(state, "set_fullscreen", R"({"enabled":false})"), "null");
    ASSERT_EQ(areas.size(), seen + 1);
    EXPECT_FALSE(areas.back().fullscreen);

    // The argument is read before anything happens.
    auto wrong = run_window_command(state, "set_fullscreen", R"({"enabled":"yes"})");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("enabled"), std::string::npos) << wrong.error();
    EXPECT_FALSE(has(GDK_WINDOW_STATE_FULLSCREEN));
}

// The program's own hook: entering full screen leaves the inline view one viewport, the
// largest, over the whole window.
TEST_F(Frame, FullScreenStretchesTheLargestInlineViewportOverTheWindow) {
    GtkWidget* w = open(config_with(false));
    auto view = std::make_shared<InlineView>();
    WindowCommandState state;
    state.window = GTK_WINDOW(w);
    state.set_inline_area = inline_area_hook(view);
    const VideoKey small{oru::model::Snowflake{7}, false}, large{oru::model::Snowflake{8}, true};
    view->set_viewports({{small, {0, 0, 100, 80}, {0, 0, 100, 80}}, {large, {120, 0, 200, 100}, {120, 0, 200, 100}}});

    ASSERT_EQ(run_window_command(state, "set_fullscreen", R"({"enabled":true})"), "null");
    const auto viewports = view->with_shared([](InlineShared& s) { return s.viewports; });
    ASSERT_EQ(viewports.size(), 1u);
    EXPECT_EQ(viewports[0].key, large);
    EXPECT_EQ(viewports[0].rect.x, 0);
    EXPECT_EQ(viewports[0].rect.y, 0);
    // The size the window has in full screen (the screen's), not the one it had when
    // full screen was asked for: the command answers once the window manager has.
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(w)),
                             &screen);
    const auto scale = static_cast<std::uint32_t>(gtk_widget_get_scale_factor(w));
    EXPECT_EQ(viewports[0].rect.width, static_cast<std::uint32_t>(screen.width) * scale) << "not the window's size";
    EXPECT_EQ(viewports[0].rect.height, static_cast<std::uint32_t>(screen.height) * scale) << "not the window's size";
    EXPECT_EQ(viewports[0].clip, viewports[0].rect);
    ASSERT_EQ(run_window_command(state, "set_fullscreen", R"({"enabled":false})"), "null");
}

TEST_F(Frame, AttentionBringsAMinimizedWindowBackMarkedUntilItHasTheFocus) {
    GtkWidget* w = open(config_with(true));
    WindowCommandState state;
    state.window = GTK_WINDOW(w);
    std::vector<bool> marks;
    g_signal_connect(w, "notify::urgency-hint", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer p) {
                         static_cast<std::vector<bool>*>(p)->push_back(gtk_window_get_urgency_hint(GTK_WINDOW(o)));
                     }),
                     &marks);
    gtk_window_iconify(GTK_WINDOW(w));
    // Minimized, and the focus gone with it (on a busy machine the focus-out comes a
    // moment after the state change).
    ASSERT_TRUE(wait_until(
        [&] { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0 && !gtk_window_is_active(GTK_WINDOW(w)); },
        window_manager_bound));

    ASSERT_EQ(run_window_command(state, "request_attention", "{}"), "null");
    EXPECT_TRUE(wait_until(
        [&] {
            return !(state_of(w) & GDK_WINDOW_STATE_ICONIFIED) && gtk_widget_get_visible(w) &&
                   gtk_window_is_active(GTK_WINDOW(w));
        },
        window_manager_bound));
    // Marked while it was away, the mark gone once it has the focus.
    EXPECT_TRUE(wait_until([&] { return !gtk_window_get_urgency_hint(GTK_WINDOW(w)); }, window_manager_bound));
    EXPECT_EQ(marks, (std::vector<bool>{true, false}));

    // A hidden window (kept hidden by an autostart) is shown.
    gtk_widget_hide(w);
    ASSERT_EQ(run_window_command(state, "request_attention", "{}"), "null");
    EXPECT_TRUE(wait_until([&] { return gtk_widget_get_visible(w) && gtk_window_is_active(GTK_WINDOW(w)); },
                           window_manager_bound));
}

}  // namespace
