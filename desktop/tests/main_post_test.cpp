// Calls posted to the main loop from other threads, under an X server (xvfb-run).

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oru/desktop/gtk/tray.hpp"
#include "oru/desktop/gtk/window_commands.hpp"
#include "oru/desktop/main_post.hpp"

#include "main_loop_wait.hpp"

namespace fs = std::filesystem;
using namespace oru::desktop;
using namespace std::chrono_literals;

namespace {

using oru::test::wait_until;

struct MainPost : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X server"; }
    fs::path folder = fs::temp_directory_path() / ("oru-main-post-" + std::to_string(::getpid()));
    void TearDown() override {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        fs::remove_all(folder);
    }
};

// Nobody runs the loop (before it starts, after it ended), so the context is free
// to take: a call from another thread still waits for the loop's thread, in order.
TEST_F(MainPost, ACallFromAnotherThreadWhileNoLoopRunsWaitsForTheLoopsThreadInOrder) {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> ran;
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            post_on_main_loop([&, i] {
                std::lock_guard lock(mutex);
                ran.emplace_back(i, std::this_thread::get_id());
            });
    }).join();
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(ran.empty()) << "run on the thread that posted";
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return ran.size() == 3;
    }));
    const auto main = std::this_thread::get_id();
    EXPECT_EQ(ran, (std::vector<std::pair<int, std::thread::id>>{{0, main}, {1, main}, {2, main}}));

    // The loop's own thread, its loop not running: nothing else runs GTK code, so the
    // call runs at once.
    bool here = false;
    post_on_main_loop([&] { here = true; });
    EXPECT_TRUE(here);
}

// The tray's marks follow the voice state from the client's threads; GTK's menu
// items change on the main thread only.
TEST_F(MainPost, TrayMarksSetFromAnotherThreadChangeOnlyWhenTheMainLoopRuns) {
    auto tray = Tray::build({}, Locale::en, folder);
    ASSERT_TRUE(tray) << tray.error();
    auto* mute = GTK_CHECK_MENU_ITEM((*tray)->item("tray.mute"));
    std::thread([t = *tray] { t->set_checks({true, false}); }).join();
    EXPECT_FALSE(gtk_check_menu_item_get_active(mute)) << "the menu item was changed on the thread that posted";
    EXPECT_TRUE(wait_until([&] { return gtk_check_menu_item_get_active(mute) != FALSE; }));
}

// The loop's thread ends the window after its loop ended: what another thread posted
// meanwhile is run there, what it held is let go, and a thread waiting on its answer
// goes on. A loop running elsewhere is left to run it itself.
TEST_F(MainPost, ATeardownRunsWhatWaitsLetsGoOfItAndReleasesItsWaiter) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::promise<void> posted;
    std::promise<std::thread::id> answer;
    auto answered = answer.get_future();
    std::future_status waited = std::future_status::deferred;
    std::thread poster([&, held = std::move(held)]() mutable {
        post_on_main_loop([held = std::move(held), answer = std::move(answer)]() mutable {
            answer.set_value(std::this_thread::get_id());
        });
        posted.set_value();
        waited = answered.wait_for(10s);
    });
    posted.get_future().wait();

    // Held by another thread as a running loop holds it: not run from here.
    {
        std::promise<bool> taken;
        std::promise<void> done;
        std::thread loop([&] {
            const bool got = g_main_context_acquire(nullptr) != FALSE;
            taken.set_value(got);
            done.get_future().wait();
            if (got) g_main_context_release(nullptr);
        });
        const bool taken_there = taken.get_future().get();
        EXPECT_TRUE(taken_there);
        if (taken_there) {
            EXPECT_EQ(run_waiting_main_posts(), 0);
        }
        done.set_value();
        loop.join();
    }

    EXPECT_EQ(run_waiting_main_posts(), 1);
    poster.join();
    EXPECT_EQ(waited, std::future_status::ready);
    EXPECT_EQ(answered.get(), std::this_thread::get_id());
    EXPECT_TRUE(watch.expired()) << "what the call held was kept";
    EXPECT_EQ(run_waiting_main_posts(), 0);
}

// What a call run by the teardown reads once it has turned the context itself; kept
// outside the call, as a call let go while it runs could not read its own captures.
std::weak_ptr<int> turned_watch;
bool held_after_turn = false;

// A call the teardown runs that turns the default context itself, as a nested loop
// does, finds its own waiting source run and ended there: what it holds stays until it
// has returned, and it runs once.
TEST_F(MainPost, ACallTheTeardownRunsKeepsWhatItHoldsWhileItTurnsTheContext) {
    auto held = std::make_shared<int>(7);
    turned_watch = held;
    int runs = 0;
    std::thread([&, held = std::move(held)]() mutable {
        post_on_main_loop([held = std::move(held), runs = &runs] {
            ++*runs;
            while (g_main_context_iteration(nullptr, FALSE)) {}
            held_after_turn = !turned_watch.expired();
        });
    }).join();
    EXPECT_EQ(run_waiting_main_posts(), 1);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(held_after_turn) << "the call was let go while it ran";
    EXPECT_TRUE(turned_watch.expired()) << "what the call held was kept";
    EXPECT_EQ(run_waiting_main_posts(), 0);
}

// A change of full screen asked from another thread for a window destroyed before the
// teardown runs it is answered there at once: no window manager answers a destroyed
// window, and following it on the loop would hold the change and its reply for good.
TEST_F(MainPost, AFullScreenChangeForADestroyedWindowIsAnsweredByTheTeardown) {
    const auto commands = window_commands();
    const auto entry =
        std::ranges::find_if(commands, [](const WindowCommandEntry& e) { return e.name == "set_fullscreen"; });
    ASSERT_NE(entry, commands.end());
    ASSERT_NE(entry->deferred, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WindowCommandState state;
    state.window = GTK_WINDOW(window);
    int answers = 0;
    bool answered_null = false;
    std::thread([&] {
        entry->deferred(state, InvokeMessage{"set_fullscreen", *oru::json::Value::parse(R"({"enabled":true})")},
                        [&](std::expected<std::string, std::string> r) {
                            ++answers;
                            answered_null = r.has_value() && *r == "null";
                        });
    }).join();
    gtk_widget_destroy(window);
    EXPECT_EQ(run_waiting_main_posts(), 1);
    EXPECT_EQ(answers, 1) << "the change waits for a window manager that never answers";
    EXPECT_TRUE(answered_null);
}

}  // namespace
