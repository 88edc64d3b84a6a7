// The size the inline video view draws over follows the main window: its size as the
// window is set up, every resize, and a change of scale that leaves the logical size
// as it was.

#include "oru/desktop/gtk/inline_size.hpp"
#include "oru/desktop/gtk/window_commands.hpp"
#include "oru/desktop/gtk/window_fx.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/value.hpp"

#include "window_fixture.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

// After the test headers: Xlib's macros would rename their names.
#include <gdk/gdkx.h>

using namespace window_test;

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// The window's logical size times its scale, as the X server has it.
Size physical_size(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    const auto scale = static_cast<std::uint32_t>(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    return {static_cast<std::uint32_t>(gdk_window_get_width(surface)) * scale,
            static_cast<std::uint32_t>(gdk_window_get_height(surface)) * scale};
}

std::string text(Size s) { return std::to_string(s.first) + "x" + std::to_string(s.second); }

// A window manager that carries full screen out is running on the display.
bool full_screen_is_carried_out() {
    return gdk_x11_screen_supports_net_wm_hint(gdk_screen_get_default(),
                                               gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
}

// Hands `enabled` to the window's full-screen command; `answered` runs with its answer.
void ask_fullscreen(const oru::desktop::WindowCommandState& state, bool enabled, std::function<void()> answered) {
    const oru::desktop::WindowCommandEntry* fullscreen = nullptr;
    for (const auto& entry : oru::desktop::window_commands())
        if (entry.name == "set_fullscreen") fullscreen = &entry;
    ASSERT_TRUE(fullscreen && fullscreen->deferred);
    fullscreen->deferred(state,
                         oru::desktop::InvokeMessage{
                             "set_fullscreen",
                             oru::json::Value::parse(enabled ? R"({"enabled":true})" : R"({"enabled":false})").value()},
                         [answered = std::move(answered)](std::expected<std::string, std::string>) { answered(); });
}

class InlineSize : public window_test::Window {
protected:
    void TearDown() override {
        // Every later case of this program meets the display's usual scale.
        if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
            gdk_x11_display_set_window_scale(gdk_display_get_default(), 1);
        window_test::Window::TearDown();
    }
};

TEST_F(InlineSize, TheStoredSizeFollowsTheMainWindowsResizesAndScale) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs an X display";
    GtkWindow* window = shell_->window();
    const auto view = shell_->viewers()->inline_view();
    // A size of its own first, so that the set-up's store is seen.
    view->set_size(1, 1);
    oru::desktop::follow_main_window_size(window, view);
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    EXPECT_EQ(text(view->size()), text({static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}))
        << "the size stored at set-up";

    gtk_window_resize(window, 1000, 700);
    EXPECT_TRUE(wait_until([&] {
        return view->size() == Size{1000, 700};
    })) << "after a resize: "
        << text(view->size());

    gdk_x11_display_set_window_scale(gdk_display_get_default(), 2);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_scale_factor(GTK_WIDGET(window)) == 2; }));
    EXPECT_TRUE(wait_until([&] {
        return view->size() == Size{2000, 1400};
    })) << "after the scale became 2: "
        << text(view->size()) << ", the window " << text(physical_size(window));

    gtk_window_resize(window, 960, 640);
    EXPECT_TRUE(wait_until([&] {
        return view->size() == Size{1920, 1280};
    })) << "after a resize at scale 2: "
        << text(view->size());

    gdk_x11_display_set_window_scale(gdk_display_get_default(), 1);
    EXPECT_TRUE(wait_until([&] {
        return view->size() == Size{960, 640};
    })) << "after the scale went back to 1: "
        << text(view->size()) << ", the window " << text(physical_size(window));
}

// With no window manager to carry full screen out (as with one that answers after the
// command's bound), the command tells the inline view the size from before; the
// stretched viewport then takes the size the window comes to when it comes. A window
// manager that carries full screen out tells the whole screen's size in time, and
// keeps the window from the later resize this case stands in for: the case needs a
// display with no window manager.
TEST_F(InlineSize, TheFullScreenViewportTakesTheWindowsSizeThatArrivesAfterTheCommand) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs an X display";
    if (full_screen_is_carried_out()) GTEST_SKIP() << "needs a display with no window manager";
    using oru::desktop::InlineRect;
    using oru::desktop::InlineViewport;
    GtkWindow* window = shell_->window();
    const auto view = std::make_shared<oru::desktop::InlineView>();
    oru::desktop::follow_main_window_size(window, view);
    gtk_window_resize(window, 1000, 700);
    ASSERT_TRUE(wait_until([&] { return view->size() == Size{1000, 700}; })) << text(view->size());
    const oru::desktop::VideoKey key{oru::model::Snowflake{8}, true};
    view->set_viewports({{key, {10, 10, 200, 100}, {10, 10, 200, 100}}});
    const auto viewports = [&] { return view->with_shared([](oru::desktop::InlineShared& s) { return s.viewports; }); };
    const auto over = [&](std::uint32_t w, std::uint32_t h) {
        return std::vector<InlineViewport>{{key, InlineRect{0, 0, w, h}, InlineRect{0, 0, w, h}}};
    };

    oru::desktop::WindowCommandState state;
    state.window = window;
    state.set_inline_area = oru::desktop::inline_area_hook(view);
    bool answered = false;
    ask_fullscreen(state, true, [&] { answered = true; });
    ASSERT_TRUE(wait_until([&] { return answered; }, std::chrono::seconds(10)));
    ASSERT_EQ(viewports(), over(1000, 700)) << "told the size the window had";

    // The window manager's late answer, as the window's configure brings it.
    gtk_window_resize(window, 1200, 800);
    EXPECT_TRUE(wait_until([&] { return viewports() == over(1200, 800); }))
        << "the viewport stayed at " << viewports().front().rect.width << "x" << viewports().front().rect.height;
}

// Full screen entered and left at once (a double click on the tile's button, a stream
// that ends just after the enter): the window ends as the last request asked, out of
// full screen, the answers come in the order asked, and the page's own viewports,
// sent on the leave's answer, stay as the page sent them. Holds with or without a
// window manager; under one that answers a while after the request the leave is
// asked while the window still reads the state from before the enter.
TEST_F(InlineSize, FullScreenEnteredAndLeftAtOnceEndsLeftWithTheAnswersInOrder) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs an X display";
    using oru::desktop::InlineViewport;
    GtkWindow* window = shell_->window();
    const auto view = std::make_shared<oru::desktop::InlineView>();
    oru::desktop::follow_main_window_size(window, view);
    gtk_window_resize(window, 1000, 700);
    ASSERT_TRUE(wait_until([&] { return view->size() == Size{1000, 700}; })) << text(view->size());
    const oru::desktop::VideoKey key{oru::model::Snowflake{8}, true};
    const std::vector<InlineViewport> tile{{key, {10, 10, 200, 100}, {10, 10, 200, 100}}};
    view->set_viewports(tile);
    const auto viewports = [&] { return view->with_shared([](oru::desktop::InlineShared& s) { return s.viewports; }); };

    oru::desktop::WindowCommandState state;
    state.window = window;
    state.set_inline_area = oru::desktop::inline_area_hook(view);
    std::vector<std::string> answers;
    ask_fullscreen(state, true, [&] { answers.push_back("enter"); });
    ask_fullscreen(state, false, [&] {
        answers.push_back("leave");
        // The page lays its tiles out again once it is told it left full screen.
        view->set_viewports(tile);
    });
    ASSERT_TRUE(wait_until([&] { return answers.size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(answers, (std::vector<std::string>{"enter", "leave"}));
    // Whatever the window manager still had to carry out has come by now.
    (void)wait_until([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_FALSE(oru::desktop::window_is_fullscreen(window)) << "the window stayed in full screen";
    const auto now = viewports();
    ASSERT_EQ(now.size(), 1U);
    EXPECT_EQ(now, tile) << "the viewport is " << now.front().rect.width << "x" << now.front().rect.height;
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    EXPECT_EQ(text(view->size()), text({static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}))
        << "the size stored is the window's";
}

// The window manager beside this program (started by the same shell as it), or 0.
pid_t window_manager_pid() {
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (line.substr(open + 1, close - open - 1) == "openbox" && parent == getppid()) found = pid;
    }
    closedir(proc);
    return found;
}

// A window manager slower than the command's bound: the enter answers at its bound
// before the window changed, and the leave asked with it must still reach the window
// manager, though the window still reads "not full screen".
TEST_F(InlineSize, FullScreenEnteredAndLeftUnderAWindowManagerSlowerThanTheBoundEndsLeft) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs an X display";
    if (!full_screen_is_carried_out()) GTEST_SKIP() << "needs a window manager";
    const pid_t wm = window_manager_pid();
    if (wm == 0) GTEST_SKIP() << "needs the window manager started beside this program";
    GtkWindow* window = shell_->window();
    gtk_window_resize(window, 1000, 700);
    (void)wait_until([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_FALSE(oru::desktop::window_is_fullscreen(window));

    oru::desktop::WindowCommandState state;
    state.window = window;
    std::vector<std::string> answers;
    ASSERT_EQ(kill(wm, SIGSTOP), 0);
    ask_fullscreen(state, true, [&] { answers.push_back("enter"); });
    ask_fullscreen(state, false, [&] { answers.push_back("leave"); });
    (void)wait_until([] { return false; }, std::chrono::milliseconds(2500));
    ASSERT_EQ(kill(wm, SIGCONT), 0);
    ASSERT_TRUE(wait_until([&] { return answers.size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(answers, (std::vector<std::string>{"enter", "leave"}));
    // The window manager carries out what it was asked while stopped.
    (void)wait_until([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_FALSE(oru::desktop::window_is_fullscreen(window)) << "the window stayed in full screen";
}

// The window manager beside this program stopped for as long as it lives, so that
// what it is asked waits; none to stop is fine.
struct StoppedWindowManager {
    pid_t pid;
    explicit StoppedWindowManager(pid_t wm) : pid(wm > 0 && kill(wm, SIGSTOP) == 0 ? wm : 0) {}
    ~StoppedWindowManager() { resume(); }
    void resume() {
        if (pid > 0) kill(std::exchange(pid, 0), SIGCONT);
    }
};

bool window_is_maximized(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

// A window manager slower than the command's bound carries an enter from a maximized
// window out after the enter has answered. An enter asked again after that finds the
// window already unmaximized for full screen; it keeps what the first one found, so
// the leave maximizes the window again, as it was before full screen.
TEST_F(InlineSize, AnEnterAskedAgainAfterAnUnansweredOneLeavesTheWindowMaximizedAsBefore) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs an X display";
    if (!full_screen_is_carried_out()) GTEST_SKIP() << "needs a window manager";
    const pid_t wm = window_manager_pid();
    if (wm == 0) GTEST_SKIP() << "needs the window manager started beside this program";
    GtkWindow* window = shell_->window();
    gtk_window_maximize(window);
    ASSERT_TRUE(wait_until([&] { return window_is_maximized(window); })) << "the window manager did not maximize";

    oru::desktop::WindowCommandState state;
    state.window = window;
    std::vector<std::string> answers;
    {
        StoppedWindowManager stopped(wm);
        ASSERT_NE(stopped.pid, 0);
        ask_fullscreen(state, true, [&] { answers.push_back("enter"); });
        ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }, std::chrono::seconds(10)));
        ASSERT_FALSE(oru::desktop::window_is_fullscreen(window)) << "answered by the window manager, not the bound";
    }
    ASSERT_TRUE(wait_until([&] { return oru::desktop::window_is_fullscreen(window) && !window_is_maximized(window); }))
        << "the window manager did not carry the first enter out";
    ask_fullscreen(state, true, [&] { answers.push_back("enter"); });
    ask_fullscreen(state, false, [&] { answers.push_back("leave"); });
    ASSERT_TRUE(wait_until([&] { return answers.size() == 3; }, std::chrono::seconds(10)));
    EXPECT_TRUE(wait_until([&] { return !oru::desktop::window_is_fullscreen(window) && window_is_maximized(window); }))
        << "left full screen " << (oru::desktop::window_is_fullscreen(window) ? "not at all" : "unmaximized");
    gtk_window_unmaximize(window);
    (void)wait_until([&] { return !window_is_maximized(window); });
}

// A leave the window manager answers only after the change's bound still ends what the
// full screen remembered: a window the user unmaximizes after it comes back from the
// next full screen as they left it, not maximized as it was before the first.
TEST_F(InlineSize, ALeaveAnsweredLateForgetsTheMaximizedWindowItCameFrom) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs an X display";
    if (!full_screen_is_carried_out()) GTEST_SKIP() << "needs a window manager";
    const pid_t wm = window_manager_pid();
    if (wm == 0) GTEST_SKIP() << "needs the window manager started beside this program";
    GtkWindow* window = shell_->window();
    gtk_window_maximize(window);
    ASSERT_TRUE(wait_until([&] { return window_is_maximized(window); })) << "the window manager did not maximize";

    oru::desktop::WindowCommandState state;
    state.window = window;
    std::vector<std::string> answers;
    ask_fullscreen(state, true, [&] { answers.push_back("enter"); });
    ASSERT_TRUE(wait_until([&] { return answers.size() == 1 && oru::desktop::window_is_fullscreen(window); }));
    {
        StoppedWindowManager stopped(wm);
        ASSERT_NE(stopped.pid, 0);
        ask_fullscreen(state, false, [&] { answers.push_back("leave"); });
        ASSERT_TRUE(wait_until([&] { return answers.size() == 2; }, std::chrono::seconds(10)));
        ASSERT_TRUE(oru::desktop::window_is_fullscreen(window)) << "answered by the window manager, not the bound";
    }
    ASSERT_TRUE(wait_until([&] { return !oru::desktop::window_is_fullscreen(window) && window_is_maximized(window); }))
        << "the window manager did not carry the leave out";
    // The user makes the window normal, then goes to full screen and back.
    gtk_window_unmaximize(window);
    ASSERT_TRUE(wait_until([&] { return !window_is_maximized(window); }));
    ask_fullscreen(state, true, [&] { answers.push_back("enter"); });
    ASSERT_TRUE(wait_until([&] { return answers.size() == 3 && oru::desktop::window_is_fullscreen(window); }));
    ask_fullscreen(state, false, [&] { answers.push_back("leave"); });
    ASSERT_TRUE(wait_until([&] { return answers.size() == 4 && !oru::desktop::window_is_fullscreen(window); }));
    // Time for a maximize the leave would wrongly ask for to be carried out.
    (void)wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(window_is_maximized(window)) << "the normal window came back maximized";
    gtk_window_unmaximize(window);
    (void)wait_until([&] { return !window_is_maximized(window); });
}

// A window destroyed while its change is under way tells the inline view nothing: the
// size GTK still gives it is no window's. A window manager beside this program is held
// until then, or it would carry the change out before the window goes.
TEST_F(InlineSize, AWindowDestroyedDuringItsFullScreenChangeTellsTheViewNothing) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs an X display";
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref(window);
    gtk_window_resize(window, 600, 400);
    gtk_widget_show(GTK_WIDGET(window));
    (void)wait_until([] { return false; }, std::chrono::milliseconds(300));
    StoppedWindowManager stopped(full_screen_is_carried_out() ? window_manager_pid() : 0);

    oru::desktop::WindowCommandState state;
    state.window = window;
    std::vector<std::string> told;
    state.set_inline_area = [&](bool fullscreen, std::uint32_t w, std::uint32_t h) {
        told.push_back((fullscreen ? "F" : "L") + text({w, h}));
    };
    bool answered = false;
    ask_fullscreen(state, true, [&] { answered = true; });
    ask_fullscreen(state, false, [] {});
    (void)wait_until([] { return false; }, std::chrono::milliseconds(40));
    gtk_widget_destroy(GTK_WIDGET(window));
    EXPECT_TRUE(wait_until([&] { return answered; }, std::chrono::seconds(10)));
    stopped.resume();
    (void)wait_until([] { return false; }, std::chrono::milliseconds(300));
    for (const auto& t : told) EXPECT_NE(t, "F200x200") << "told a destroyed window's size";
    g_object_unref(window);
}

// A window that cannot say its size leaves the view at 1280 by 800.
TEST(InlineSizeWithoutWindow, NoWindowGivesTheDefaultSize) {
    const auto view = std::make_shared<oru::desktop::InlineView>();
    view->set_size(1, 1);
    oru::desktop::follow_main_window_size(nullptr, view);
    EXPECT_EQ(text(view->size()), "1280x800");
}

}  // namespace
