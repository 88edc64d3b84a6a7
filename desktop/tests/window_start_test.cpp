// The log as the window starts (its first frame, its first messages, with the page's
// timings), and the events sent before the page is there.

#include <algorithm>

#include "window_fixture.hpp"

using namespace window_test;

namespace {

TEST_F(WindowStartLog, TheFirstFrameIsLoggedOnceWithThePagesTimings) {
    const std::string timings = "the page's timings at its first frame: origin=";
    ASSERT_TRUE(wait_until([&] { return count(timings) > 0; }));
    EXPECT_EQ(count("the page painted its first frame"), 1);
    const auto all = lines();
    const auto line =
        std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(timings); });
    EXPECT_NE(line->find(" oru:frame="), std::string::npos) << *line;
    // The page marking again (as a reload of it would) is no second start-up of the
    // window: the mark is answered and not logged.
    ASSERT_EQ(post_mark("frame", "origin=1"), "200");
    EXPECT_EQ(count("the page painted its first frame"), 1);
    EXPECT_EQ(count(timings), 1);
}

// The program's first events (the updater's status) are sent as the window opens,
// before the view holds the page's document and before its runtime has started:
// they wait for the page instead of failing in the document before it.
class WindowEarlyEvents : public WindowStartLog {
protected:
    void before_load() override {
        shell_->queue().push_event("update://status", R"({"state":"upToDate","startup":false})");
    }
};

// A batch run in any document but the program's page (the blank one the view holds
// before its first load commits) fails and is logged: none may be.
TEST_F(WindowEarlyEvents, EventsSentBeforeThePageIsThereReachIt) {
    ASSERT_TRUE(wait_until([&] { return count("the page painted its first frame") > 0; }));
    // and one more, once the runtime is in place
    shell_->queue().push_event("update://status", R"({"state":"upToDate","startup":false})");
    eval("'flush'");
    const auto all = lines();
    for (const auto& l : all) EXPECT_FALSE(main_batch_lost(l)) << l;
}

// The first messages' mark is taken once, as the first frame's; marks are the main
// window's alone, and only the two it makes.
TEST_F(WindowStartLog, TheFirstMessagesAreLoggedOnceAndMarksComeFromTheMainPageOnly) {
    const auto mark = [&](const std::string& name, WebKitWebView* view) { return post_mark(name, "origin=2", view); };
    const std::string shown = "the page showed its first messages";
    const std::string shown_timings = "the page's timings at its first messages: origin=2";
    ASSERT_TRUE(wait_until([&] { return count("the page's timings at its first frame") > 0; }));
    EXPECT_EQ(mark("shown", nullptr), "200");
    ASSERT_TRUE(wait_until([&] { return count(shown_timings) > 0; }));
    EXPECT_EQ(mark("shown", nullptr), "200");
    EXPECT_EQ(mark("elsewhere", nullptr), "404");
    OverlayPage overlay;
    open_overlay_page(overlay);
    EXPECT_EQ(mark("frame", overlay.view), "404");
    EXPECT_EQ(mark("shown", overlay.view), "404");
    gtk_widget_destroy(overlay.window);
    EXPECT_EQ(count(shown), 1);
    EXPECT_EQ(count(shown_timings), 1);
    EXPECT_EQ(count("the page painted its first frame"), 1);
}

}  // namespace

namespace {

// The toolkit's settings as a desktop whose theme is dark by name leaves them.
class WindowPopupTheme : public WindowStartLog {
protected:
    using Look = std::pair<std::string, bool>;  // theme name, dark preferred
    void before_load() override { desktop_settings({"Adwaita-dark", false}); }
    static void desktop_settings(const Look& look) {
        g_object_set(gtk_settings_get_default(), "gtk-theme-name", look.first.c_str(),
                     "gtk-application-prefer-dark-theme", look.second ? TRUE : FALSE, nullptr);
    }
    void SetUp() override {
        // The page's looks as the window takes them are logged at debug level.
        level_ = oru::base::logger("oru_desktop")->level();
        oru::base::logger("oru_desktop")->set_level(spdlog::level::debug);
        WindowStartLog::SetUp();
    }
    void TearDown() override {
        WindowStartLog::TearDown();
        oru::base::logger("oru_desktop")->set_level(level_);
        gtk_settings_reset_property(gtk_settings_get_default(), "gtk-theme-name");
        gtk_settings_reset_property(gtk_settings_get_default(), "gtk-application-prefer-dark-theme");
    }
    static Look toolkit() {
        gchar* name = nullptr;
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        Look look{name ? name : "", dark != FALSE};
        g_free(name);
        return look;
    }
    // The window opened again over this stored appearance, as the program starts
    // after the user chose it, on a desktop whose settings are `desktop`. (A new
    // window rather than a reload: a reload of the page now and then never finishes
    // its load under this fixture, with or without the watch of its look. The record
    // is stored by the new page itself before its first script: one stored by the
    // window before is not always seen yet by the next one's storage.)
    void restart_with(const std::string& appearance, const Look& desktop = {"Adwaita-dark", false}) {
        close_shell();
        desktop_settings(desktop);
        shell_ = make_shell(false);
        const std::string store = "localStorage.setItem('oru.appearance', '" + appearance + "');";
        WebKitUserScript* script =
            webkit_user_script_new(store.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(shell_->view()), script);
        webkit_user_script_unref(script);
        shell_->show_main_window();
        ASSERT_TRUE(wait_until([&] { return eval("typeof window.__oruEvents") == "function"; }));
    }
    spdlog::level::level_enum level_ = spdlog::level::info;
};

TEST_F(WindowPopupTheme, TheToolkitsPopupsFollowThePagesLookBothWays) {
    // A dark page: the theme dark by name stays, and dark is preferred.
    restart_with(R"({"theme":"gece"})");
    ASSERT_TRUE(wait_until([&] { return toolkit() == Look{"Adwaita-dark", true}; })) << toolkit().first;
    restart_with(R"({"theme":"gunduz"})");
    ASSERT_TRUE(wait_until([&] { return toolkit() == Look{"Adwaita", false}; })) << toolkit().first;
    restart_with(R"({"theme":"lacivert"})");
    ASSERT_TRUE(wait_until([&] { return toolkit() == Look{"Adwaita-dark", true}; })) << toolkit().first;

    // Only the main page's own look counts.
    OverlayPage overlay;
    open_overlay_page(overlay);
    EXPECT_EQ(post_mark("color-scheme/light", "", overlay.view), "404");
    gtk_widget_destroy(overlay.window);
    EXPECT_EQ(post_mark("color-scheme/sepia", ""), "404");
    EXPECT_EQ(post_mark("color-scheme", ""), "404");
    EXPECT_EQ(toolkit(), (Look{"Adwaita-dark", true}));

    // The settings are the process's: the window going gives them back (to the
    // toolkit's default here, this X server's desktop having none).
    restart_with(R"({"theme":"gece"})");
    ASSERT_TRUE(wait_until([&] { return toolkit() == Look{"Adwaita-dark", true}; })) << toolkit().first;
    close_shell();
    EXPECT_EQ(toolkit(), (Look{"Adwaita", false}));
}

TEST_F(WindowPopupTheme, APageThatFollowsTheDesktopLeavesTheDesktopsSettingsAsTheyAre) {
    // The engine tells the page the desktop's preference from these very settings:
    // a page following it that set them would only follow itself.
    struct Case {
        Look desktop;
        const char* page_theme;
    };
    long told = 0;
    for (const Case& c : {Case{{"Adwaita-dark", false}, "gece"}, Case{{"Adwaita", false}, "gunduz"}}) {
        restart_with(R"({"theme":"gunduz","followSystem":true})", c.desktop);
        ASSERT_TRUE(wait_until([&] { return eval("document.documentElement.dataset.theme") == c.page_theme; }))
            << c.desktop.first;
        ASSERT_TRUE(wait_until([&] { return count("the page's look: system") == told + 1; })) << c.desktop.first;
        EXPECT_EQ(toolkit(), c.desktop);
        ++told;
    }
}

}  // namespace

namespace {

// The page's stored state is its folder's: a later window over the same folder finds
// what the page stored (as the program does at its next start), and one over another
// folder finds nothing of it, though both live in this one process.
TEST_F(Window, APageFindsWhatItStoredInItsOwnFolderOnlyAtItsNextStart) {
    const auto open = [&](std::unique_ptr<Shell> shell) {
        close_shell();
        shell_ = std::move(shell);
        shell_->show_main_window();
        return wait_until([&] { return eval("typeof window.__oruEvents") == "function"; });
    };
    const std::string read = "String(localStorage.getItem('oru.test-probe'))";
    ASSERT_EQ(eval(read), "null");
    eval("localStorage.setItem('oru.test-probe', 'stored'); 'ok'");

    ASSERT_TRUE(open(make_shell(false)));
    EXPECT_EQ(eval(read), "stored");

    const fs::path other = data_ / "other-web";
    ASSERT_TRUE(open(std::make_unique<Shell>(client_, oru::desktop::AutostartPlace{}, false, other)));
    EXPECT_EQ(eval(read), "null");
    EXPECT_TRUE(fs::is_directory(other / "cache")) << "the engine keeps its caches elsewhere";
}

}  // namespace
