/*
 * Checks how key, mouse and wheel events turn into push-to-talk reports, key-bind payloads and
 * actions on viewer windows. Most tests hand events straight to dispatch_input_event on their own
 * thread, with recording callbacks or fake windows behind the hook, so each result can be read as
 * soon as the call returns. The others run real threads: the dispatcher draining a channel, the
 * delayed title restore, and the installed hook threads. Hook installation is state of the whole
 * process, so one test can leave hooks behind that the next has to stop first.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "log_capture.hpp"
#include "oru/desktop/input/input_hook.hpp"

using namespace oru::desktop;

namespace {

// Fills only the code that the named key is matched by: a virtual-key code goes in the second
// field, a scan code in the first together with its flag. The unused code stays 0.
KeyEvent key_event(std::string_view name, bool down) {
    const KeyCode k = key_code_for_name(name);
    return k.kind == KeyCode::virtual_key ? KeyEvent{0, k.code, false, down} : KeyEvent{k.code, 0, k.flag != 0, down};
}

// Records what the hook sends out instead of acting on it. The emit callback returns nullopt and
// keeps only the payload, so the event name is not checked by these tests.
struct Ptt : ::testing::Test {
    InputHook hook;
    std::vector<bool> reported;
    std::vector<std::string> emitted;
    void SetUp() override {
        hook.set_push_to_talk = [this](bool held) { reported.push_back(held); };
        hook.emit = [this](std::string_view, std::string payload) -> std::optional<std::string> {
            emitted.push_back(std::move(payload));
            return std::nullopt;
        };
    }
};

// Five events give two reports: the repeated press and the press of another key add nothing
// between the true and the false.
TEST_F(Ptt, KeyHeldOnceAndReleasedOnce) {
    set_ptt_key(hook, oru::client_core::PttBinding{"KeyV", "V"});
    dispatch_input_event(hook, key_event("KeyV", true));
    dispatch_input_event(hook, key_event("KeyV", true));  // auto-repeat
    dispatch_input_event(hook, key_event("KeyB", true));
    dispatch_input_event(hook, key_event("KeyV", false));
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST_F(Ptt, ExtraMouseButton) {
    set_ptt_key(hook, oru::client_core::PttBinding{"Mouse4", ""});
    // The first field tells the two extra buttons apart and the second is the press state, so
    // Mouse4 reacts only to the two events that begin with false.
    dispatch_input_event(hook, ExtraButtonEvent{true, true});  // the second button
    dispatch_input_event(hook, ExtraButtonEvent{false, true});
    dispatch_input_event(hook, ExtraButtonEvent{false, false});
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST_F(Ptt, ChangingTheBindingWhileHeldReleasesAtOnce) {
    set_ptt_key(hook, oru::client_core::PttBinding{"F13", ""});
    dispatch_input_event(hook, key_event("F13", true));
    // The false report has to come from this call. The release of F13 no longer matches the
    // binding, so without it push-to-talk would stay held.
    set_ptt_key(hook, oru::client_core::PttBinding{"KeyV", ""});
    dispatch_input_event(hook, key_event("F13", false));  // the old key's release changes nothing
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST_F(Ptt, KeyWithoutCodeNeverReacts) {
    set_ptt_key(hook, oru::client_core::PttBinding{"Pause", ""});
    // Both codes are 0 here. Comparing 0 with 0 must not count as a match, neither for this
    // binding nor after the binding is cleared below, or talk would start on a key nobody chose.
    dispatch_input_event(hook, KeyEvent{0, 0, false, true});  // an event without codes
    dispatch_input_event(hook, key_event("KeyA", true));
    set_ptt_key(hook, std::nullopt);
    dispatch_input_event(hook, KeyEvent{0, 0, false, true});
    EXPECT_TRUE(reported.empty());
}

TEST_F(Ptt, KeyBindsFireThroughTheDispatcherAlongsidePushToTalk) {
    set_ptt_key(hook, oru::client_core::PttBinding{"KeyV", ""});
    set_keybind_list(hook.binds, {{"deafen", "KeyV"}});
    auto channel = std::make_shared<InputChannel>();
    // The hook is a member of the fixture, so this pointer has a deleter that does nothing. The
    // dispatcher must therefore be joined before the test ends.
    auto shared = std::shared_ptr<InputHook>(&hook, [](InputHook*) {});
    std::thread dispatcher([&] { run_input_dispatcher(shared, channel); });
    channel->send(key_event("KeyV", true));
    channel->send(key_event("KeyV", false));
    channel->close();
    // Once joined, the thread that filled both vectors is gone, so they are read below without a
    // lock.
    dispatcher.join();  // ends once the channel is closed and drained
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    EXPECT_EQ(emitted,
              (std::vector<std::string>{R"({"action":"deafen","down":true})", R"({"action":"deafen","down":false})"}));
}

// Two viewer windows side by side: 1 at x 0-99, 2 at x 200-299; y 0-19 is their
// title bar (outside the client area). Window 2 is in front.
struct FakeViewers : ViewerInputWindows {
    std::vector<NativeWindow> open{1, 2};
    std::vector<std::string> calls;
    std::vector<NativeWindow> handles() override { return open; }
    std::optional<NativeWindow> foreground_viewer() override {
        // Window 2 counts as in front whenever the list is not empty, whichever handles are in it.
        return open.empty() ? std::nullopt : std::optional<NativeWindow>(2);
    }
    std::optional<Hit> at_point(std::span<const NativeWindow> hs, std::int32_t x, std::int32_t y) override {
        for (NativeWindow h : hs) {
            const std::int32_t left = h == 1 ? 0 : 200;
            // The second member of Hit says whether the point is in the client area: (50, 10)
            // gives window 1 with false, (50, 50) gives window 1 with true, and (150, 50) lies in
            // the gap and gives nothing.
            if (x >= left && x < left + 100 && y >= 0 && y < 100) return Hit{h, y >= 20};
        }
        return std::nullopt;
    }
    std::chrono::milliseconds double_click_time() override { return std::chrono::milliseconds(400); }
    void toggle_fullscreen(NativeWindow w) override { calls.push_back("toggle " + std::to_string(w)); }
    void leave_fullscreen(NativeWindow w) override { calls.push_back("leave " + std::to_string(w)); }
    void wheel_volume(NativeWindow w, float notches) override {
        calls.push_back("wheel " + std::to_string(w) + " " + std::to_string(notches));
    }
    void open_menu(NativeWindow w) override { calls.push_back("menu " + std::to_string(w)); }
};

struct Viewers : ::testing::Test {
    InputHook hook;
    std::shared_ptr<FakeViewers> viewers = std::make_shared<FakeViewers>();
    // Moves only when a test moves it, so double-click timing does not depend on how fast the test
    // runs.
    std::chrono::steady_clock::time_point clock{};
    void SetUp() override {
        hook.viewers = viewers;
        hook.now = [this] { return clock; };
    }
    void click(std::int32_t x, std::int32_t y, int after_ms = 100) {
        // The clock moves before the event is sent, so after_ms is the gap since the previous
        // click. The default of 100 is well inside the fake double-click time of 400.
        clock += std::chrono::milliseconds(after_ms);
        dispatch_input_event(hook, LeftDownEvent{x, y});
    }
};

TEST_F(Viewers, F11AndEscapeActOnTheViewerInFront) {
    const KeyEvent f11{0x57, 0x7A, false, true}, escape{0x01, 0x1B, false, true};
    dispatch_input_event(hook, f11);
    dispatch_input_event(hook, KeyEvent{0x57, 0x7A, false, false});  // releases do nothing
    dispatch_input_event(hook, escape);
    EXPECT_EQ(viewers->calls, (std::vector<std::string>{"toggle 2", "leave 2"}));
    viewers->open.clear();  // no viewer in front
    dispatch_input_event(hook, f11);
    EXPECT_EQ(viewers->calls.size(), 2u);
}

// A pair is used up once it toggles. If its second click also served as a first, the third click,
// at the same spot 100 ms later, would toggle again.
TEST_F(Viewers, TwoClicksCloseTogetherToggleFullScreenOnce) {
    click(50, 50);
    click(54, 46);  // within 4 pixels and the double-click time
    click(54, 46);  // a third click starts a new pair
    EXPECT_EQ(viewers->calls, (std::vector<std::string>{"toggle 1"}));
    click(59, 46);  // 5 pixels away: the new first click
    click(59, 46);
    EXPECT_EQ(viewers->calls, (std::vector<std::string>{"toggle 1", "toggle 1"}));
}

// A click that fails to pair becomes the first of a possible new pair. That is why the fifth click
// toggles: it follows the fourth by 10 ms at the same spot in the same viewer.
TEST_F(Viewers, ClicksThatAreNotADoubleClick) {
    click(50, 50);
    click(50, 50, 401);  // later than the double-click time
    click(250, 50, 10);  // in the other viewer
    click(50, 50, 10);
    EXPECT_TRUE(viewers->calls.empty());
    click(50, 50, 10);  // a pair after all that
    EXPECT_EQ(viewers->calls, (std::vector<std::string>{"toggle 1"}));
    // A click on the title bar, or outside every viewer, forgets the first click.
    click(50, 50);
    // If this click were ignored rather than forgetting the first, the next one would come 20 ms
    // after it at the same spot and toggle. The click at x 150 checks the same for a point outside
    // both windows.
    click(50, 10, 10);
    click(50, 50, 10);
    click(150, 50, 10);
    click(50, 50, 10);
    EXPECT_EQ(viewers->calls.size(), 1u);
}

TEST_F(Viewers, WheelAndRightClickInsideAViewerOnly) {
    // One notch is 120 units, so 120 arrives as 1.0 and -60 as -0.5. The viewer is chosen by the
    // pointer's position, not by which one is in front.
    dispatch_input_event(hook, WheelEvent{120, 250, 50});
    dispatch_input_event(hook, WheelEvent{-60, 50, 50});
    dispatch_input_event(hook, WheelEvent{120, 50, 10});   // title bar
    dispatch_input_event(hook, WheelEvent{120, 150, 50});  // no viewer
    dispatch_input_event(hook, RightUpEvent{60, 70});
    dispatch_input_event(hook, RightUpEvent{60, 5});
    EXPECT_EQ(viewers->calls, (std::vector<std::string>{"wheel 2 1.000000", "wheel 1 -0.500000", "menu 1"}));
}

TEST(ViewerTitles, OnlyTheLastChangePutsThePlainTitleBack) {
    auto title = std::make_shared<ViewerTitle>();
    title->title = "Ada’s stream — Vell";
    std::mutex mutex;
    std::condition_variable set;
    std::vector<std::string> titles;
    // Called from the restore threads as well as being read by the test, hence the mutex around
    // the list.
    auto set_title = [&](const std::string& t) {
        std::lock_guard lock(mutex);
        titles.push_back(t);
        set.notify_all();
    };
    // Three volume changes in a row, each starting its own restore.
    for (int i = 0; i < 3; ++i) {
        // Each restore carries the count of its own change, here 1, 2 and 3, and may set the title
        // only if that is still the current count when its delay is over.
        const std::uint64_t count = ++title->changes;
        ASSERT_TRUE(start_viewer_title_restore(set_title, title, count, std::chrono::milliseconds(30)));
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(set.wait_for(lock, std::chrono::seconds(5), [&] { return !titles.empty(); }));
    // The lock is released before the direct call because set_title takes the same mutex, which
    // one thread cannot lock twice.
    lock.unlock();
    // The two earlier restores find a newer change and leave the title alone.
    restore_viewer_title(set_title, title, 2, std::chrono::milliseconds(0));
    lock.lock();
    EXPECT_EQ(titles, std::vector<std::string>{"Ada’s stream — Vell"});
}

TEST(InputHooks, InstalledOncePerProcess) {
    LogCapture log("oru_desktop::input::windows");
    std::atomic<int> bodies{0};
    auto body = [&bodies](std::shared_ptr<InputChannel> channel, std::stop_token) {
        ++bodies;
        channel->send(KeyEvent{0x1E, 0, false, true});
        channel->close();
    };
    auto first = std::make_shared<InputChannel>();
    ASSERT_TRUE(install_input_hooks(first, body));
    EXPECT_TRUE(first->receive());  // the hook thread runs the body with the channel
    EXPECT_FALSE(install_input_hooks(std::make_shared<InputChannel>(), body));
    EXPECT_NE(log.text().find("input hooks already installed"), std::string::npos);
    // The one event was received above, so a closed channel has nothing left to give.
    EXPECT_FALSE(first->receive());  // closed by the one body that ran
    EXPECT_EQ(bodies.load(), 1);
}

TEST(InputHooks, TheirThreadsStopAndAreJoinedAtExit) {
    // Hooks still installed would make the installation below be refused, and this test's body
    // would never run.
    stop_input_threads();  // whatever an earlier test of this process installed
    std::atomic<bool> saw_stop{false};
    auto body = [&saw_stop](std::shared_ptr<InputChannel> channel, std::stop_token stop) {
        channel->send(KeyEvent{0x1E, 0, false, true});
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is never true, so only a stop request ends this wait. The body does not
        // close the channel either, so the dispatcher also has to be ended by the stop.
        wake.wait(lock, stop, [] { return false; });
        saw_stop = true;
    };
    std::atomic<int> emitted{0};
    auto hook = install_keybind_hook(
        {},
        [&emitted](std::string_view, std::string) -> std::optional<std::string> {
            ++emitted;
            return std::nullopt;
        },
        std::nullopt, body);
    // Run on another thread so that a stop that hangs shows up as a failed wait after 10 seconds.
    auto stopped = std::async(std::launch::async, [] { stop_input_threads(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "an input thread was left running";
    EXPECT_TRUE(saw_stop.load());
    // Neither thread holds the hook any more: nothing reaches it after the exit.
    EXPECT_EQ(hook.use_count(), 1);
    stop_input_threads();  // a second call finds nothing to stop
}

TEST(XKeycodes, KernelCodesBecomeSetOneScanCodes) {
    struct Case {
        std::uint32_t x_keycode;
        std::string_view name;
    };
    // X key codes are the kernel's input codes plus 8.
    const Case cases[] = {
        {9, "Escape"},        {38, "KeyA"},         {10, "Digit1"},        {95, "F11"},        {96, "F12"},
        {191, "F13"},         {202, "F24"},         {87, "Numpad1"},       {115, "End"},       {105, "ControlRight"},
        {37, "ControlLeft"},  {104, "NumpadEnter"}, {36, "Enter"},         {77, "NumLock"},    {133, "MetaLeft"},
        {135, "ContextMenu"}, {107, "PrintScreen"}, {94, "IntlBackslash"}, {113, "ArrowLeft"}, {108, "AltRight"},
    };
    for (const auto& c : cases) {
        const KeyEvent event = key_event_from_x_keycode(c.x_keycode, true);
        EXPECT_TRUE(key_matches(key_code_for_name(c.name), event)) << c.name;
        EXPECT_TRUE(event.down);
    }
    // End and Numpad1 share a scan code; each X key matches only its own name.
    EXPECT_FALSE(key_matches(key_code_for_name("Numpad1"), key_event_from_x_keycode(115, true)));
    // Keycode 3 is below the offset of 8, where an unsigned subtraction would wrap around. The
    // event made from it must not pass for a real key.
    EXPECT_FALSE(key_matches(key_code_for_name("KeyA"), key_event_from_x_keycode(3, false)));
}

}  // namespace
