// The share picker's X11 side against a private X server, with this test as the
// window manager: which windows the capturer leaves out are offered, what is told of
// a source, and bringing a minimized window back before its capture.

#include <gtest/gtest.h>

// (before the X11 headers, whose macros the share's names do not survive)
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/share.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "oru/base/x11_quiet_errors.hpp"
#include "support/x_display_suite.hpp"

using namespace oru::media_engine::video;
using namespace std::chrono_literals;

namespace {

class ShareSourcesX : public oru::testing::XDisplaySuite<ShareSourcesX, 640, 480> {
protected:
    void SetUp() override {
        XDisplaySuite::SetUp();
        if (IsSkipped()) return;
        oru::media_bridge::install_capture();
        oru::media_bridge::install_video_conversions();
        x_ = XOpenDisplay(display_->name().c_str());
        ASSERT_NE(x_, nullptr);
        // The names a window manager brings with it: the window capturer asks for them.
        for (const char* name : {"_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE", "WM_STATE"})
            (void)XInternAtom(x_, name, 0);
        XSync(x_, 0);
    }
    void TearDown() override {
        if (x_ != nullptr) XCloseDisplay(x_);
    }

    struct Managed {
        const char* title;
        bool minimized = true;
        long pid = static_cast<long>(::getpid()) + 1;  // another program's by default
        bool skip_taskbar = false;
        const char* wm_class = nullptr;  // "instance\0class"
        std::size_t wm_class_size = 0;
    };
    // A window as a window manager keeps it, listed in the root's client list.
    Window manage(const Managed& m) {
        const Window w = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 120, 80, 0, 0, 0x808080);
        const Atom utf8 = XInternAtom(x_, "UTF8_STRING", 0);
        XChangeProperty(x_, w, XInternAtom(x_, "_NET_WM_NAME", 0), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(m.title), static_cast<int>(std::strlen(m.title)));
        XChangeProperty(x_, w, XInternAtom(x_, "_NET_WM_PID", 0), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&m.pid), 1);
        if (m.wm_class)
            XChangeProperty(x_, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(m.wm_class), static_cast<int>(m.wm_class_size));
        set_state(w, m.minimized, m.skip_taskbar);
        if (!m.minimized) XMapWindow(x_, w);
        clients_.push_back(w);
        XChangeProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_CLIENT_LIST", 0), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(clients_.data()),
                        static_cast<int>(clients_.size()));
        XSync(x_, 0);
        return w;
    }
    void set_state(Window w, bool minimized, bool skip_taskbar = false) {
        const Atom wm_state = XInternAtom(x_, "WM_STATE", 0);
        const long state[2] = {minimized ? 3 : 1, 0};  // IconicState, NormalState
        XChangeProperty(x_, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state),
                        2);
        std::vector<long> net;
        if (minimized) net.push_back(static_cast<long>(XInternAtom(x_, "_NET_WM_STATE_HIDDEN", 0)));
        if (skip_taskbar) net.push_back(static_cast<long>(XInternAtom(x_, "_NET_WM_STATE_SKIP_TASKBAR", 0)));
        XChangeProperty(x_, w, XInternAtom(x_, "_NET_WM_STATE", 0), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(net.data()), static_cast<int>(net.size()));
        XSync(x_, 0);
    }

    // What a window manager waits for before it restores a window: the window asked
    // to be mapped (or the test ending).
    static void wait_until_asked_to_map(Display* d, Window w, const std::atomic<bool>& stop) {
        while (!stop) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, w, &a) != 0 && a.map_state != IsUnmapped) return;
            std::this_thread::sleep_for(5ms);
        }
    }

    Display* x_ = nullptr;
    std::vector<Window> clients_;
};

}  // namespace

TEST_F(ShareSourcesX, TheMinimizedWindowsOfOtherProgramsAreOfferedOnceWithTheirDetails) {
    static constexpr char editor_class[] = "editor\0Text Editor";
    const Window editor =
        manage({.title = "  Notes  ", .wm_class = editor_class, .wm_class_size = sizeof editor_class});
    const Window blank = manage({.title = "   "});
    const Window own = manage({.title = "Mine", .pid = static_cast<long>(::getpid())});
    const Window panel = manage({.title = "Panel", .skip_taskbar = true});
    const Window shown = manage({.title = "Shown", .minimized = false});
    XStoreName(x_, shown, "Shown");  // the capturer lists it by this title
    XSync(x_, 0);

    const auto minimized = left_out_share_windows();
    ASSERT_EQ(minimized.size(), 1u);
    EXPECT_EQ(minimized[0], (CaptureSource{"  Notes  ", editor, ShareSourceKind::Window})) << "the title as it is";
    for (auto w : {blank, own, panel, shown})
        EXPECT_TRUE(std::none_of(minimized.begin(), minimized.end(), [&](const auto& s) { return s.id == w; }));

    // After every screen and the capturer's windows, once.
    const auto listed = list_share_windows();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front().kind, ShareSourceKind::Screen);
    EXPECT_EQ(listed.back().id, editor);
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [&](const auto& s) { return s.id == editor; }), 1);

    // A window: its application (its class, else its program's name) and its state.
    const auto notes = source_details(ShareSourceKind::Window, editor);
    EXPECT_EQ(notes.app, "Text Editor");
    EXPECT_TRUE(notes.minimized);
    EXPECT_FALSE(notes.width);
    const auto mine = source_details(ShareSourceKind::Window, own);
    EXPECT_EQ(mine.app, std::string(program_invocation_short_name));
    EXPECT_FALSE(source_details(ShareSourceKind::Window, shown).minimized);
    const auto gone = source_details(ShareSourceKind::Window, 0x7ffffff);
    EXPECT_FALSE(gone.app);
    EXPECT_FALSE(gone.minimized);

    // A screen: its size and that it is the primary one.
    const auto screen = source_details(ShareSourceKind::Screen, listed.front().id);
    EXPECT_EQ(screen.width, 640u);
    EXPECT_EQ(screen.height, 480u);
    EXPECT_TRUE(screen.primary);
    EXPECT_FALSE(source_details(ShareSourceKind::Screen, 12345).width) << "no such screen";
}

TEST_F(ShareSourcesX, AWindowIsListedByItsCurrentTitleNotTheOlderPropertyItStoppedUpdating) {
    // A program whose title left Latin-1 keeps its older title property as it last
    // could write it; the newer UTF-8 one is what its title bar shows.
    const Window chat = manage({.title = "Bahar Evi - Seste: Genel - Mikrofon açık", .minimized = false});
    XStoreName(x_, chat, "Bahar Evi - #general");
    const Window plain = manage({.title = "", .minimized = false});
    XDeleteProperty(x_, plain, XInternAtom(x_, "_NET_WM_NAME", 0));
    XStoreName(x_, plain, "Terminal");
    const Window minimized = manage({.title = "Notlar: başlık"});
    // Minimized windows named only by the older property, in each type it may be stored as.
    const auto only_older = [&](const char* type, std::string_view bytes) {
        const Window w = manage({.title = ""});
        XDeleteProperty(x_, w, XInternAtom(x_, "_NET_WM_NAME", 0));
        XChangeProperty(x_, w, XA_WM_NAME, XInternAtom(x_, type, 0), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        return w;
    };
    const Window latin1 = only_older("STRING", "Caf\xe9");
    const Window utf8 = only_older("UTF8_STRING", "Çalışma ğ");
    XSync(x_, 0);

    const auto listed = list_share_windows();
    const auto title_of = [&](Window w) -> std::optional<std::string> {
        const auto it = std::find_if(listed.begin(), listed.end(),
                                     [&](const auto& s) { return s.kind == ShareSourceKind::Window && s.id == w; });
        if (it == listed.end()) return std::nullopt;
        return it->label;
    };
    EXPECT_EQ(title_of(chat), "Bahar Evi - Seste: Genel - Mikrofon açık");
    EXPECT_EQ(title_of(plain), "Terminal") << "a window with only the older property keeps it";
    EXPECT_EQ(title_of(minimized), "Notlar: başlık");
    EXPECT_EQ(title_of(latin1), "Café") << "a Latin-1 title is offered in UTF-8";
    EXPECT_EQ(title_of(utf8), "Çalışma ğ") << "an older title stored as UTF-8 is read as it is";
}

// A program may name its window only by the UTF-8 title: the capturer, which lists
// windows by the older title, leaves it out, yet it is offered and can be shared.
TEST_F(ShareSourcesX, AShownWindowWithOnlyTheUtf8TitleIsOfferedAndCanBeShared) {
    const Window only_new = manage({.title = "Sadece yeni başlık", .minimized = false});
    const Window untitled = manage({.title = "  ", .minimized = false});
    const Window panel = manage({.title = "Panel", .minimized = false, .skip_taskbar = true});
    const Window own = manage({.title = "Mine", .minimized = false, .pid = static_cast<long>(::getpid())});
    const Window empty_older = manage({.title = "Boş eski başlık", .minimized = false});
    XStoreName(x_, empty_older, "");  // an older title with nothing in it lists nothing either
    XSync(x_, 0);

    const auto listed = list_share_windows();
    const auto count = [&](Window w) {
        return std::count_if(listed.begin(), listed.end(),
                             [&](const auto& s) { return s.kind == ShareSourceKind::Window && s.id == w; });
    };
    ASSERT_EQ(count(only_new), 1);
    const auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& s) { return s.id == only_new; });
    EXPECT_EQ(it->label, "Sadece yeni başlık");
    for (auto w : {untitled, panel, own}) EXPECT_EQ(count(w), 0) << w;
    EXPECT_EQ(count(empty_older), 1) << "a window whose older title is empty is offered once";
    EXPECT_TRUE(capturable_unlisted_window(only_new));
    XStoreName(x_, untitled, "Now listed");
    XSync(x_, 0);
    EXPECT_FALSE(capturable_unlisted_window(untitled)) << "the capturer lists a window with the older title";

    auto options = std::make_shared<SharedCaptureOptions>();
    auto capture = ShareCapture::start({*it, false, options, {}});
    auto started = capture->wait_started(10s);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, (std::pair<std::uint32_t, std::uint32_t>{120, 80}));
    capture->stop();
}

TEST_F(ShareSourcesX, AMinimizedWindowIsBroughtBackBeforeItIsCaptured) {
    const Window w = manage({.title = "Notes"});
    // This test's window manager restores a window once it is asked to map it.
    std::atomic<bool> stop{false};
    std::thread manager([&] {
        Display* d = XOpenDisplay(display_->name().c_str());
        wait_until_asked_to_map(d, w, stop);
        const Atom wm_state = XInternAtom(d, "WM_STATE", 0);
        const long normal[2] = {1, 0};
        XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(normal),
                        2);
        XDeleteProperty(d, w, XInternAtom(d, "_NET_WM_STATE", 0));
        XSync(d, 0);
        XCloseDisplay(d);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(restore_minimized_window(w));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "it waited although the window came back";
    stop = true;
    manager.join();
    EXPECT_FALSE(source_details(ShareSourceKind::Window, w).minimized);
    // Not minimized: nothing to do.
    EXPECT_FALSE(restore_minimized_window(w));
    // One that stays minimized is given its time, and still counts as restored.
    const Window stuck = manage({.title = "Stuck"});
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(restore_minimized_window(stuck, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
}

TEST(LeaveOutOfPicture, AreasArePaintedBlackInACopyCutToThePicture) {
    // 4 × 2 pixels of 0x11 with 4 bytes of padding a row.
    std::vector<std::uint8_t> pixels(20 * 2, 0x11);
    const oru::webrtc_binding::DesktopFrame frame{4, 2, 20, pixels.data(), pixels.size()};
    EXPECT_FALSE(leave_out_of_picture(frame, {}));
    EXPECT_FALSE(leave_out_of_picture(frame, {{4, 0, 2, 2}, {-3, 0, 3, 2}})) << "nothing of them inside";
    auto out = leave_out_of_picture(frame, {{3, 1, 10, 10}, {-1, -1, 2, 2}});
    ASSERT_TRUE(out);
    auto pixel = [&](int x, int y) {
        const auto* p = out->data() + y * 20 + x * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    const std::array<int, 4> black{0, 0, 0, 255}, kept{0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(pixel(0, 0), black);
    EXPECT_EQ(pixel(1, 0), kept);
    EXPECT_EQ(pixel(3, 1), black);
    EXPECT_EQ(pixel(2, 1), kept);
    EXPECT_EQ((*out)[16], 0x11) << "the padding is left alone";
    EXPECT_EQ(pixels[0], 0x11) << "the captured picture itself is not touched";
    const oru::webrtc_binding::DesktopFrame short_frame{4, 2, 20, pixels.data(), 30};
    EXPECT_FALSE(leave_out_of_picture(short_frame, {{0, 0, 4, 2}}));
}

// A window of this program that asked to be left out is black in the screen's share
// while it asks, and seen again once it no longer does.
TEST_F(ShareSourcesX, AWindowLeftOutOfCaptureIsBlackInTheScreensShare) {
    ASSERT_TRUE(display_->fill(0xff0000));
    XSetWindowAttributes plain{};
    plain.override_redirect = 1;
    plain.background_pixel = 0xffffff;
    const Window w = XCreateWindow(x_, DefaultRootWindow(x_), 220, 140, 200, 200, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &plain);
    XMapRaised(x_, w);
    XSync(x_, 0);
    set_left_out_of_capture(w, true);
    const auto screens = list_share_windows();
    ASSERT_FALSE(screens.empty());
    auto options = std::make_shared<SharedCaptureOptions>();
    options->options.fps = 30;
    options->options.resolution = ShareResolutionCap::source;
    auto capture = ShareCapture::start({screens.front(), false, options, {}});
    ASSERT_TRUE(capture->wait_started(10s));
    std::mutex mutex;
    int centre = -1, edge = -1;
    capture->set_sink([&](const VideoFrame& f) {
        const auto& b = *f.buffer;
        std::lock_guard lock(mutex);
        centre = b.data(0)[static_cast<std::size_t>(240) * b.stride(0) + 320];
        edge = b.data(0)[static_cast<std::size_t>(20) * b.stride(0) + 20];
    });
    auto becomes = [&](int want_centre) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex);
                if (std::abs(centre - want_centre) <= 3 && std::abs(edge - 81) <= 3) return true;
            }
            std::this_thread::sleep_for(10ms);  // polling frames delivered on the capture thread, bounded
        }
        return false;
    };
    EXPECT_TRUE(becomes(16)) << "the window shows: " << centre;  // black in limited range; red around it
    set_left_out_of_capture(w, false);
    EXPECT_TRUE(becomes(235)) << "the window is still left out: " << centre;  // white
    capture->stop();
    EXPECT_TRUE(windows_left_out_of_capture().empty());
    XDestroyWindow(x_, w);
    XSync(x_, 0);
}

// A window manager that lists a restored window only some time after it is back: the
// share looks for it again for up to a second instead of calling it gone.
TEST_F(ShareSourcesX, ARestoredWindowListedLateIsStillCaptured) {
    const Window w = manage({.title = "Slow"});
    XStoreName(x_, w, "Slow");  // the capturer's list reads this title
    XSync(x_, 0);
    std::atomic<bool> stop{false};
    std::thread manager([&] {
        Display* d = XOpenDisplay(display_->name().c_str());
        wait_until_asked_to_map(d, w, stop);
        // No longer minimized at once, a normal window of the list only later.
        const Atom wm_state = XInternAtom(d, "WM_STATE", 0);
        const long withdrawn[2] = {0, 0}, normal[2] = {1, 0};
        XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(withdrawn), 2);
        XDeleteProperty(d, w, XInternAtom(d, "_NET_WM_STATE", 0));
        XSync(d, 0);
        for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(10ms);  // the manager's own delay
        XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(normal),
                        2);
        XSync(d, 0);
        XCloseDisplay(d);
    });
    auto options = std::make_shared<SharedCaptureOptions>();
    auto capture = ShareCapture::start({CaptureSource{"Slow", w, ShareSourceKind::Window}, false, options, {}});
    auto started = capture->wait_started(10s);
    stop = true;
    manager.join();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, (std::pair<std::uint32_t, std::uint32_t>{120, 80}));
}

// Minimizing the shared window keeps the share (the capturer no longer lists it, but it
// is still a window); closing it ends the share.
TEST_F(ShareSourcesX, AMinimizedSharedWindowIsStillSharedAndAClosedOneEndsTheShare) {
    const Window w = manage({.title = "Shared", .minimized = false});
    XStoreName(x_, w, "Shared");
    XSync(x_, 0);
    auto options = std::make_shared<SharedCaptureOptions>();
    ShareCapture::Start start{CaptureSource{"Shared", w, ShareSourceKind::Window}, false, options, {}};
    start.window_check = 50ms;
    auto capture = ShareCapture::start(std::move(start));
    auto started = capture->wait_started(10s);
    ASSERT_TRUE(started) << started.error();

    XUnmapWindow(x_, w);
    set_state(w, true);
    std::this_thread::sleep_for(600ms);  // a dozen closed-window checks
    EXPECT_FALSE(capture->ended()) << "minimizing the shared window ended the share";

    XDestroyWindow(x_, w);
    XSync(x_, 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!capture->ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(capture->ended()) << "the closed window did not end the share";
    capture->stop();
}

// A switch whose requester stopped waiting (and told its caller it failed) is not
// carried out later: the share stays on its source, whether the switch was still
// queued or already under way. At one pass a second the capture takes a switch at
// its next pass and sees the new source's first picture a pass later, so a bound
// below a second always runs out first.
TEST_F(ShareSourcesX, ASwitchItsRequesterGaveUpOnLeavesTheShareOnItsSource) {
    const Window w = manage({.title = "Other", .minimized = false});
    XStoreName(x_, w, "Other");  // the capturer's list reads this title
    XSync(x_, 0);
    const CaptureSource other{"Other", w, ShareSourceKind::Window};
    const std::pair<std::uint32_t, std::uint32_t> screen_size{640, 480};
    std::optional<CaptureSource> screen;
    for (const auto& s : list_share_windows())
        if (s.kind == ShareSourceKind::Screen) screen = s;
    ASSERT_TRUE(screen);
    auto options = std::make_shared<SharedCaptureOptions>();
    options->options.fps = 1;
    auto capture = ShareCapture::start({*screen, false, options, {}});
    auto started = capture->wait_started(10s);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(*started, screen_size);
    // 0 ms: withdrawn while queued; 900 ms: mostly taken and under way.
    for (const auto bound : {0ms, 900ms}) {
        SCOPED_TRACE(bound.count());
        auto switched = capture->switch_source(other, false, bound);
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error(), "the switch did not finish in time");
        // Two passes and more: a switch still carried out would show by now.
        const auto until = std::chrono::steady_clock::now() + 2500ms;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_EQ(capture->source_size(), screen_size) << "the given-up switch was carried out";
            std::this_thread::sleep_for(20ms);  // sampling what the capture thread captures, bounded
        }
        EXPECT_FALSE(capture->ended());
    }
    // The window itself can be switched to: the given-up switches were not refused by it.
    auto again = capture->switch_source(other, false, 10s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, screen_size);
    capture->stop();
}

// Whether the shared window is still there is asked without touching the process's
// X error handler: another thread's (the toolkit's) stays in place throughout.
TEST_F(ShareSourcesX, AWindowsBeingThereIsAskedWithoutTheProcesssErrorHandler) {
    static std::atomic<int> handled{0};
    const auto counting = +[](Display*, XErrorEvent*) -> int {
        ++handled;
        return 0;
    };
    auto* before = XSetErrorHandler(counting);
    const Window w = manage({.title = "There", .minimized = true});
    EXPECT_TRUE(window_exists(w)) << "a minimized window is still a window";
    XDestroyWindow(x_, w);
    XSync(x_, 0);
    EXPECT_FALSE(window_exists(w));
    EXPECT_FALSE(window_exists(0));
    EXPECT_EQ(XSetErrorHandler(before), counting) << "the process's handler was replaced";
    EXPECT_EQ(handled.load(), 0);
}

// Connections of our own that ask about windows which may be gone drop their errors
// while they are quiet, from any number of threads at once; every other connection's
// errors still reach the process's handler, which nothing swaps meanwhile.
TEST_F(ShareSourcesX, QuietConnectionsDropTheirErrorsAndOthersStillReachTheProcesssHandler) {
    static std::atomic<int> handled{0};
    const auto counting = +[](Display*, XErrorEvent*) -> int {
        ++handled;
        return 0;
    };
    // The toolkit's, in the program, set before the first quiet connection is made: in
    // a process where another test made one already, the order cannot be had.
    if (XErrorHandler previous = XSetErrorHandler(counting); previous == &oru::base::x11::detail::route_error) {
        XSetErrorHandler(previous);
        GTEST_SKIP() << "a quiet connection was made earlier in this process: run this test alone, as ctest does";
    }
    const Window gone = manage({.title = "Gone", .minimized = false});
    XDestroyWindow(x_, gone);
    XSync(x_, 0);
    const auto ask = [&](Display* d) {
        XWindowAttributes a{};
        return XGetWindowAttributes(d, gone, &a) != 0;
    };

    std::atomic<bool> stop{false};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i)
        askers.emplace_back([&] {
            Display* d = XOpenDisplay(display_->name().c_str());
            while (!stop) {
                oru::base::x11::QuietErrors quiet(d);
                EXPECT_FALSE(ask(d));
            }
            XCloseDisplay(d);
        });
    Display* loud = XOpenDisplay(display_->name().c_str());
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(ask(loud));
        XSync(loud, 0);
    }
    stop = true;
    for (auto& t : askers) t.join();
    XCloseDisplay(loud);
    EXPECT_EQ(handled.load(), 50) << "the other connection's errors went elsewhere, or the quiet ones' came in";
}
