// What a view of the program's page does when its web process ends, and what each
// area's log says of it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "oru/desktop/gtk/page_process.hpp"

using namespace oru::desktop;
using namespace std::chrono_literals;

namespace {

constexpr auto crashed = WEBKIT_WEB_PROCESS_CRASHED;
constexpr auto memory = WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
constexpr auto by_program = WEBKIT_WEB_PROCESS_TERMINATED_BY_API;

TEST(PageProcess, EachEndInTurn) {
    using Step = PageProcess::Step;
    struct End {
        WebKitWebProcessTerminationReason why;
        std::chrono::seconds at;
        Step step;
        const char* logged;  // "" when nothing is
    };
    struct Case {
        const char* what;
        std::vector<End> ends;
    };
    const char* reloading = "the page's process ended (it crashed): loading the page again\n";
    const Case cases[] = {
        {"a crash, and another one soon after",
         {{crashed, 0s, Step::reload, reloading},
          {crashed, 29s, Step::leave, "the page's process ended again (it crashed): it is not loaded again\n"}}},
        {"ends 30 s apart are each loaded again",
         {{crashed, 0s, Step::reload, reloading},
          {crashed, 30s, Step::reload, reloading},
          {memory, 45s, Step::leave,
           "the page's process ended again (it used more memory than it may): it is not "
           "loaded again\n"}}},
        {"for its memory",
         {{memory, 0s, Step::reload,
           "the page's process ended (it used more memory than it may): loading the page again\n"}}},
        // The program ending it starts no reload, and counts for none.
        {"ended by the program", {{by_program, 0s, Step::leave, ""}, {crashed, 5s, Step::reload, reloading}}},
    };
    const auto start = PageProcess::Clock::time_point{} + 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageProcess process(main_page_area);
        for (const auto& e : c.ends) {
            LogCapture log("oru_desktop");
            EXPECT_EQ(process.ended(e.why, start + e.at), e.step) << e.at.count();
            EXPECT_EQ(process.left(), e.step == Step::leave);
            EXPECT_EQ(log.text(), e.logged) << e.at.count();
        }
    }
}

// A page left is loaded again once its view is shown again (once), or by any load;
// its process may then end once more before it is left.
TEST(PageProcess, ALeftPageComesBackWhenShownAgain) {
    const auto t = PageProcess::Clock::time_point{} + 1h;
    PageProcess process(main_page_area);
    EXPECT_FALSE(process.shown_again()) << "a page that was never left";
    ASSERT_EQ(process.ended(crashed, t), PageProcess::Step::reload);
    EXPECT_FALSE(process.shown_again()) << "a page being loaded again";
    ASSERT_EQ(process.ended(crashed, t + 1s), PageProcess::Step::leave);
    {
        LogCapture log("oru_desktop");
        EXPECT_TRUE(process.shown_again());
        EXPECT_EQ(log.text(), "the window is shown again: loading the page again\n");
    }
    EXPECT_FALSE(process.left());
    EXPECT_FALSE(process.shown_again());
    EXPECT_EQ(process.ended(crashed, t + 2s), PageProcess::Step::reload);
    ASSERT_EQ(process.ended(crashed, t + 3s), PageProcess::Step::leave);
    process.load_started();
    EXPECT_FALSE(process.left());
    EXPECT_FALSE(process.shown_again());
}

// The overlay's lines go to its own area and say that they are the overlay's.
TEST(PageProcess, TheOverlaysLinesNameIt) {
    const auto t = PageProcess::Clock::time_point{} + 1h;
    LogCapture main_log("oru_desktop");
    LogCapture log("oru_desktop::overlay");
    PageProcess process(overlay_page_area);
    ASSERT_EQ(process.ended(crashed, t), PageProcess::Step::reload);
    ASSERT_EQ(process.ended(crashed, t + 1s), PageProcess::Step::leave);
    ASSERT_TRUE(process.shown_again());
    EXPECT_EQ(log.text(),
              "overlay: the page's process ended (it crashed): loading the page again\n"
              "overlay: the page's process ended again (it crashed): it is not loaded again\n"
              "overlay: the window is shown again: loading the page again\n");
    EXPECT_EQ(main_log.text(), "");
}

}  // namespace
