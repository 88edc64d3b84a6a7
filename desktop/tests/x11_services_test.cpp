// The X11 platform services against a real (virtual) X server: raw input injected
// through XTest reaches the input channel, and it resets the idle time.

#include <gtest/gtest.h>

// (before the X11 headers, whose macros these do not survive)
#include "log_capture.hpp"
#include "oru/desktop/x11/foreground.hpp"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <thread>

#include "oru/desktop/x11/idle.hpp"
#include "oru/desktop/x11/input.hpp"

using namespace oru::desktop;
using namespace std::chrono_literals;

namespace {

struct Display_ {
    Display* d = XOpenDisplay(nullptr);
    ~Display_() {
        if (d) XCloseDisplay(d);
    }
};

TEST(X11Input, RawKeysAndExtraButtonsReachTheChannel) {
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "needs an X server (run under xvfb-run)";
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(x.d, &ev, &err, &major, &minor));
    auto channel = std::make_shared<InputChannel>();
    std::jthread hook([channel](std::stop_token stop) { x11::run_input_hook(channel, stop); });
    // The hook selects its events on its own connection; inject until the first
    // one arrives so the test does not depend on when the selection took effect.
    const oru::desktop::KeyCode v = key_code_for_name("KeyV");
    std::atomic<bool> seen{false};
    std::jthread injector([&](std::stop_token stop) {
        Display_ y;
        const unsigned keycode = XKeysymToKeycode(y.d, 'v');
        while (!stop.stop_requested() && !seen) {
            XTestFakeKeyEvent(y.d, keycode, True, 0);
            XTestFakeKeyEvent(y.d, keycode, False, 0);
            XTestFakeButtonEvent(y.d, 9, True, 0);
            XTestFakeButtonEvent(y.d, 9, False, 0);
            // The viewer gestures carry where the pointer is.
            XTestFakeMotionEvent(y.d, -1, 123, 45, 0);
            for (unsigned b : {1u, 3u, 4u}) {
                XTestFakeButtonEvent(y.d, b, True, 0);
                XTestFakeButtonEvent(y.d, b, False, 0);
            }
            XFlush(y.d);
            std::this_thread::sleep_for(50ms);
        }
    });
    bool key_down = false, key_up = false, button = false, left = false, right = false, wheel = false;
    auto at_point = [](std::int32_t x, std::int32_t y) { return x == 123 && y == 45; };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(key_down && key_up && button && left && right && wheel) && std::chrono::steady_clock::now() < deadline) {
        auto event = channel->receive();
        ASSERT_TRUE(event);
        if (auto* k = std::get_if<KeyEvent>(&*event); k && key_matches(v, *k)) (k->down ? key_down : key_up) = true;
        if (auto* b = std::get_if<ExtraButtonEvent>(&*event); b && b->second && b->down) button = true;
        if (auto* l = std::get_if<LeftDownEvent>(&*event); l && at_point(l->x, l->y)) left = true;
        if (auto* r = std::get_if<RightUpEvent>(&*event); r && at_point(r->x, r->y)) right = true;
        if (auto* w = std::get_if<WheelEvent>(&*event); w && w->delta == 120 && at_point(w->x, w->y)) wheel = true;
    }
    seen = true;
    EXPECT_TRUE(key_down);
    EXPECT_TRUE(key_up);
    EXPECT_TRUE(button);
    EXPECT_TRUE(left);
    EXPECT_TRUE(right);
    EXPECT_TRUE(wheel);
    hook.request_stop();
    hook.join();
}

// The times a thread of this process went to sleep and was woken so far.
long thread_wakes(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:")) return std::atol(line.c_str() + 24);
    return -1;
}

// With no input anywhere the hook's thread sleeps until there is some or it is
// asked to stop, which it then does at once.
TEST(X11Input, TheHookSleepsWithoutInputAndStopsWhenAsked) {
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "needs an X server (run under xvfb-run)";
    auto channel = std::make_shared<InputChannel>();
    std::atomic<pid_t> thread{0};
    std::jthread hook([channel, &thread](std::stop_token stop) {
        thread = ::gettid();
        x11::run_input_hook(channel, stop);
    });
    // Past its start: an event it passes on shows it waits on its connection.
    std::atomic<bool> seen{false};
    std::jthread injector([&](std::stop_token stop) {
        Display_ y;
        const unsigned keycode = XKeysymToKeycode(y.d, 'v');
        while (!stop.stop_requested() && !seen) {
            XTestFakeKeyEvent(y.d, keycode, True, 0);
            XTestFakeKeyEvent(y.d, keycode, False, 0);
            XFlush(y.d);
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(channel->receive());
    seen = true;
    injector.join();
    std::this_thread::sleep_for(300ms);  // the last injected keys are read
    const long before = thread_wakes(thread);
    std::this_thread::sleep_for(1s);
    const long after = thread_wakes(thread);
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, 1) << "woke with nothing to do";
    const auto asked = std::chrono::steady_clock::now();
    hook.request_stop();
    hook.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
}

// A signal meant for another part of the program (a child's end, a timer) lands on
// whichever thread does not block it: the hook goes on waiting for input.
TEST(X11Input, ASignalOnItsThreadDoesNotEndTheHook) {
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "needs an X server (run under xvfb-run)";
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
    auto channel = std::make_shared<InputChannel>();
    std::atomic<pid_t> thread{0};
    std::jthread hook([channel, &thread](std::stop_token stop) {
        thread = ::gettid();
        x11::run_input_hook(channel, stop);
    });
    // Presses `key` until the hook passes it on (false when 5 s pass first).
    auto passes_on = [&](char key) {
        std::atomic<bool> seen{false};
        std::jthread injector([&](std::stop_token stop) {
            Display_ y;
            const unsigned keycode = XKeysymToKeycode(y.d, key);
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!stop.stop_requested() && !seen && std::chrono::steady_clock::now() < deadline) {
                XTestFakeKeyEvent(y.d, keycode, True, 0);
                XTestFakeKeyEvent(y.d, keycode, False, 0);
                XFlush(y.d);
                std::this_thread::sleep_for(20ms);
            }
            if (!seen) channel->close();  // the receive below ends instead of waiting
        });
        const oru::desktop::KeyCode code = key_code_for_name(key == 'v' ? "KeyV" : "KeyW");
        while (auto event = channel->receive()) {
            if (auto* k = std::get_if<KeyEvent>(&*event); k && key_matches(code, *k)) {
                seen = true;
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(passes_on('v'));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), thread.load(), SIGUSR1), 0);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(passes_on('w'));
    hook.request_stop();
    hook.join();
    sigaction(SIGUSR1, &before, nullptr);
}

TEST(X11Idle, InputResetsTheIdleTime) {
    auto idle = x11::IdleTime::open();
    ASSERT_NE(idle, nullptr) << "needs an X server with the screensaver extension";
    Display_ x;
    std::this_thread::sleep_for(300ms);  // let some idle time build up
    auto before = idle->since_last_input();
    ASSERT_TRUE(before);
    EXPECT_GE(*before, 200ms);
    XTestFakeRelativeMotionEvent(x.d, 5, 5, 0);
    XSync(x.d, False);
    const auto after = idle->since_last_input();
    ASSERT_TRUE(after);
    EXPECT_LT(*after, *before);
}

}  // namespace

// Without a display to watch, the overlay's watcher says so and is not started.
TEST(X11Foreground, AWatcherWithoutADisplayIsReportedAndNotStarted) {
    LogCapture log("oru_desktop::overlay::windows");
    const std::string before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", ":4999", 1);  // no server there
    auto watcher = oru::desktop::x11::ForegroundWatcher::start([] {});
    setenv("DISPLAY", before.c_str(), 1);
    EXPECT_EQ(watcher, nullptr);
    EXPECT_EQ(log.text(), "overlay: the foreground hook could not be installed\n");
}
