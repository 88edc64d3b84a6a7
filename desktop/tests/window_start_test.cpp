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
