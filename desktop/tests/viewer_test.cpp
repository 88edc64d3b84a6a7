// Stream viewer windows under a virtual X server: the stream's picture is on screen
// in the window, a second open for the same user gives the same window, and closing
// (by the registry or by the user) leaves nothing behind.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "log_capture.hpp"
#include "main_loop_wait.hpp"
#include "oru/base/background_threads.hpp"
#include "oru/desktop/viewer/in_view.hpp"
#include "oru/desktop/viewer/stream_window_host.hpp"
#include "oru/desktop/viewer/viewer_windows.hpp"
#include "oru/desktop/x11/foreground.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/watched_video.hpp"

// Last: X11's headers define words such as None as macros.
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// What the program asks the X server on connections of its own (not the toolkit's):
// the connections it opens and the window properties it reads. Defined here, these
// come before Xlib's for every caller in this test program.
namespace {
std::atomic<int> x_connections_opened{0};
std::atomic<int> x_properties_read{0};
}  // namespace

extern "C" Display* XOpenDisplay(const char* name) {
    static const auto real = reinterpret_cast<Display* (*)(const char*)>(dlsym(RTLD_NEXT, "XOpenDisplay"));
    ++x_connections_opened;
    return real(name);
}

extern "C" int XGetWindowProperty(Display* d, Window w, Atom property, long offset, long length, Bool remove, Atom type,
                                  Atom* actual_type, int* actual_format, unsigned long* items, unsigned long* after,
                                  unsigned char** data) {
    using Real = int (*)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
                         unsigned char**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XGetWindowProperty"));
    GdkDisplay* toolkit = gdk_display_get_default();
    if (toolkit == nullptr || d != gdk_x11_display_get_xdisplay(toolkit)) ++x_properties_read;
    return real(d, w, property, offset, length, remove, type, actual_type, actual_format, items, after, data);
}

using namespace oru::desktop;
namespace mv = oru::media_engine::video;
namespace wb = oru::webrtc_binding;
using oru::test::wait_until;
using namespace std::chrono_literals;

namespace {

// Frames of one colour (Y, U, V) into a view at 30 a second while it lives.
class Producer {
public:
    Producer(std::shared_ptr<mv::VideoView> view, std::uint8_t y, std::uint8_t u, std::uint8_t v,
             std::int32_t width = 320, std::int32_t height = 180) {
        thread_ = std::thread([this, view = std::move(view), y, u, v, width, height] {
            const auto start = mv::Clock::now();
            while (!stop_) {
                auto picture = wb::I420Buffer::create(width, height);
                std::fill_n(picture->data(0), picture->stride(0) * picture->rows(0), y);
                std::fill_n(picture->data(1), picture->stride(1) * picture->rows(1), u);
                std::fill_n(picture->data(2), picture->stride(2) * picture->rows(2), v);
                const auto now = mv::Clock::now();
                view->push({picture, std::chrono::duration_cast<std::chrono::microseconds>(now - start).count(), now});
                std::this_thread::sleep_for(33ms);  // a 30 fps source's pace
            }
        });
    }
    ~Producer() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The colour on screen at (px, py) of the widget's window; the centre by default.
std::optional<std::array<int, 3>> centre_colour(GtkWidget* widget, int px = -1, int py = -1) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    const int w = gdk_window_get_width(window), h = gdk_window_get_height(window);
    if (px < 0) px = w / 2;
    if (py < 0) py = h / 2;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + px, y + py, 1, 1);
    if (shot == nullptr) return std::nullopt;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    std::array<int, 3> rgb{p[0], p[1], p[2]};
    g_object_unref(shot);
    return rgb;
}

bool is_red(const std::optional<std::array<int, 3>>& c) { return c && (*c)[0] > 200 && (*c)[1] < 60 && (*c)[2] < 60; }
bool is_green(const std::optional<std::array<int, 3>>& c) { return c && (*c)[0] < 60 && (*c)[1] > 200 && (*c)[2] < 60; }

// Whether a thread of this process has the name.
bool thread_named(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

class ViewerWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        oru::media_bridge::install_video_conversions();
        gtk_init(nullptr, nullptr);
    }
};

}  // namespace

TEST_F(ViewerWindowTest, TheStreamIsOnScreenAndASecondOpenGivesTheSameWindow) {
    LogCapture log("desktop::viewer");
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    auto view = std::make_shared<mv::VideoView>();
    Producer red(view, 81, 90, 240);
    GtkWidget* window = viewers.open(7, "Alice's screen", view).value_or(nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_widget_get_name(window), "viewer-7");
    ASSERT_TRUE(wait_until([&] { return viewers.shown(7) >= 5; }));
    std::optional<std::array<int, 3>> colour;
    EXPECT_TRUE(wait_until([&] {
        colour = centre_colour(window);
        return colour && (*colour)[0] > 200 && (*colour)[1] < 60 && (*colour)[2] < 60;
    })) << "the viewer's centre is not red";

    // Opening again, even with a new view, only brings the one window forward: it
    // keeps its stream.
    auto other = std::make_shared<mv::VideoView>();
    Producer green(other, 145, 54, 34);
    auto again = viewers.open(7, "Alice's screen", other).value_or(nullptr);
    EXPECT_EQ(again, window);
    EXPECT_FALSE(wait_until([&] { return is_green(centre_colour(window)); }, 600ms)) << "the window took the new view";
    EXPECT_TRUE(is_red(centre_colour(window)));
    EXPECT_EQ(viewers.count(), 1u);
    EXPECT_EQ(registry->open_count(), 1u);

    // The registry's close (a sign-out) closes it.
    registry->close_all();
    EXPECT_FALSE(viewers.is_open(7));
    EXPECT_EQ(viewers.count(), 0u);
    // One window, opened and closed once, named by its member.
    EXPECT_EQ(log.text(), "viewer: opened for 7\nviewer: closed for 7\n");
}

TEST_F(ViewerWindowTest, AWindowTheUserClosesLeavesTheListAndTheRegistry) {
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    auto view = std::make_shared<mv::VideoView>();
    GtkWidget* window = viewers.open(9, "Bob's screen", view).value_or(nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(registry->open_count(), 1u);
    gtk_widget_destroy(window);
    EXPECT_FALSE(viewers.is_open(9));
    EXPECT_EQ(registry->open_count(), 0u);
    EXPECT_FALSE(viewers.close(9));
    // Frames pushed after the close wake nobody and are held by the view alone.
    view->push({wb::I420Buffer::create(4, 4), 1, mv::Clock::now()});
    EXPECT_EQ(view->take().size(), 1u);
}

TEST_F(ViewerWindowTest, TheCameraInsetSitsInItsCornerSwapsAndGoes) {
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    EXPECT_FALSE(viewers.show_camera(5, oru::model::ViewerCamera{oru::model::Corner::bottomRight, 0.25, false}, {}));

    auto stream = std::make_shared<mv::VideoView>();
    auto camera = std::make_shared<mv::VideoView>();
    Producer red(stream, 81, 90, 240);
    Producer green(camera, 145, 54, 34, 320, 240);
    GtkWidget* window = viewers.open(5, "Cem's screen", stream).value_or(nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return is_red(centre_colour(window)); }));

    int lookups = 0;
    auto lookup = [&]() -> std::shared_ptr<mv::VideoView> {
        ++lookups;
        return camera;
    };
    const oru::model::ViewerCamera corner{oru::model::Corner::bottomRight, 0.25, false};
    ASSERT_TRUE(viewers.show_camera(5, corner, lookup));
    EXPECT_EQ(viewers.inset(5), (ViewerInset{1, 0.25, oru::model::Corner::bottomRight, false}));
    GdkWindow* gdk = gtk_widget_get_window(window);
    const auto w = static_cast<std::uint32_t>(gdk_window_get_width(gdk));
    const auto h = static_cast<std::uint32_t>(gdk_window_get_height(gdk));
    const auto place = place_inset(w, h, 320.0 / 180, 320.0 / 240, *viewers.inset(5));
    const int ix = place.x + static_cast<int>(place.width) / 2, iy = place.y + static_cast<int>(place.height) / 2;
    EXPECT_TRUE(wait_until([&] { return is_green(centre_colour(window, ix, iy)); })) << "no camera in the corner";
    EXPECT_TRUE(is_red(centre_colour(window))) << "the stream left the large picture";
    // The camera is looked up again at most twice a second, not on every turn: the
    // window runs its turns for 1.2 s here. That it is looked up again at all is waited
    // for apart, so a loaded machine that turns the loop late fails neither.
    const int before = lookups;
    EXPECT_FALSE(wait_until([] { return false; }, 1200ms));
    EXPECT_LE(lookups - before, 3);
    EXPECT_TRUE(wait_until([&] { return lookups > before; }, 5s)) << "the camera was never looked up again";

    // Swapped, the camera takes the large picture and the stream the corner.
    ASSERT_TRUE(viewers.show_camera(5, oru::model::ViewerCamera{oru::model::Corner::bottomRight, 0.25, true}, lookup));
    EXPECT_TRUE(wait_until([&] { return is_green(centre_colour(window)); })) << "the camera is not the large picture";

    // No camera: the stream alone again, also where the inset was.
    ASSERT_TRUE(viewers.show_camera(5, std::nullopt, {}));
    EXPECT_FALSE(viewers.inset(5));
    EXPECT_TRUE(wait_until([&] { return is_red(centre_colour(window)) && !is_green(centre_colour(window, ix, iy)); }));
    viewers.close(5);
    EXPECT_FALSE(viewers.show_camera(5, corner, lookup));
}

TEST_F(ViewerWindowTest, TheMenuAndTheWheelChangeTheStreamVolumeAndShowItInTheTitle) {
    set_current_ui_language(Locale::en);
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    EXPECT_FALSE(viewers.choose(4, "viewer-mute"));
    GtkWidget* window = viewers.open(4, "Ada's stream", std::make_shared<mv::VideoView>()).value_or(nullptr);
    ASSERT_NE(window, nullptr);
    float stored = 1.0F;
    std::vector<float> told;
    ASSERT_TRUE(viewers.set_controls(4, {[&] { return stored; },
                                         [&](float v) {
                                             stored = v;
                                             told.push_back(v);
                                         }}));
    auto title = [&] { return std::string(gtk_window_get_title(GTK_WINDOW(window))); };

    ASSERT_TRUE(viewers.choose(4, "viewer-level:150"));
    EXPECT_FLOAT_EQ(stored, 1.5F);
    EXPECT_EQ(title(), "Ada's stream \u00b7 Volume 150%");
    ASSERT_TRUE(viewers.wheel(4, 3));
    EXPECT_FLOAT_EQ(stored, 1.65F);
    // Mute, then unmute back to the last volume above 0.
    ASSERT_TRUE(viewers.choose(4, "viewer-mute"));
    EXPECT_FLOAT_EQ(stored, 0.0F);
    EXPECT_EQ(title(), "Ada's stream \u00b7 Volume 0%");
    ASSERT_TRUE(viewers.choose(4, "viewer-mute"));
    EXPECT_FLOAT_EQ(stored, 1.65F);
    // Items that do nothing change nothing.
    ASSERT_TRUE(viewers.choose(4, "viewer-level:-50"));
    ASSERT_TRUE(viewers.choose(4, "viewer-label"));
    EXPECT_EQ(told.size(), 4u);
    // The plain title comes back after the last change's time is over.
    EXPECT_TRUE(wait_until([&] { return title() == "Ada's stream"; }, 5s)) << title();

    // Close, as the close box does.
    ASSERT_TRUE(viewers.choose(4, "viewer-close"));
    EXPECT_TRUE(wait_until([&] { return !viewers.is_open(4); }));
    EXPECT_EQ(registry->open_count(), 0u);
}

TEST_F(ViewerWindowTest, TheUserClosingTheWindowEndsTheWatchAndTheProgramClosingItDoesNot) {
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    int ended = 0;
    GtkWidget* window = viewers.open(3, "Eda's stream", std::make_shared<mv::VideoView>()).value_or(nullptr);
    ASSERT_TRUE(viewers.set_controls(3, {nullptr, nullptr, [&] { ++ended; }}));
    gtk_widget_destroy(window);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(viewers.is_open(3));

    (void)viewers.open(3, "Eda's stream", std::make_shared<mv::VideoView>());
    ASSERT_TRUE(viewers.set_controls(3, {nullptr, nullptr, [&] { ++ended; }}));
    ASSERT_TRUE(viewers.close(3));  // stop_watching, leaving voice: the watch is ended elsewhere
    registry->close_all();
    EXPECT_EQ(ended, 1);
}

// The rule a window is seen by: hidden or minimized is not; nothing in front, itself,
// the desktop, a panel or a window of this program in front is; another program's
// window in front hides it from half of it covered on. What cannot be read counts as
// seen.
TEST(WindowInView, ByTheWindowAndTheOneInFront) {
    const ScreenRect viewer{0, 0, 100, 100};
    auto front = [](ScreenRect r, bool shell = false, bool own = false) {
        return std::optional<FrontSight>(FrontSight{2, shell, own, r});
    };
    struct Case {
        const char* name;
        WindowSight window;
        std::optional<FrontSight> front;
        bool in_view;
    };
    const Case cases[] = {
        {"no handle", {0, false, viewer}, front(viewer), true},
        {"hidden or minimized", {1, false, viewer}, std::nullopt, false},
        {"nothing in front", {1, true, viewer}, std::nullopt, true},
        {"itself in front", {1, true, viewer}, FrontSight{1, false, false, viewer}, true},
        {"the desktop or a panel", {1, true, viewer}, front(viewer, true), true},
        {"a window of this program", {1, true, viewer}, front(viewer, false, true), true},
        {"half covered", {1, true, viewer}, front({0, 50, 100, 200}), false},
        {"all covered", {1, true, viewer}, front({-10, -10, 200, 200}), false},
        {"49 % covered", {1, true, viewer}, front({0, 51, 100, 100}), true},
        {"beside it", {1, true, viewer}, front({100, 0, 200, 100}), true},
        {"its place unknown", {1, true, std::nullopt}, front(viewer), true},
        {"the front's place unknown", {1, true, viewer}, FrontSight{2, false, false, std::nullopt}, true},
        {"no area", {1, true, ScreenRect{0, 0, 0, 100}}, front(viewer), true},
    };
    for (const auto& c : cases) EXPECT_EQ(window_in_view(c.window, c.front), c.in_view) << c.name;
}

// A viewer window counts as seen while it shows and not once it is hidden.
TEST_F(ViewerWindowTest, AWindowIsInViewWhileItShows) {
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    EXPECT_FALSE(viewers.any_in_view()) << "no window";
    GtkWidget* window = viewers.open(5, "Carol's screen", std::make_shared<mv::VideoView>()).value_or(nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window); }));
    EXPECT_TRUE(viewers.any_in_view());
    EXPECT_TRUE(gtk_window_in_view(window));
    gtk_widget_hide(window);
    EXPECT_FALSE(viewers.any_in_view());
    EXPECT_TRUE(viewers.close(5));
}

// The check asks on one connection held between questions: it is asked several
// times a second while the page wants the answers.
TEST_F(ViewerWindowTest, TheInViewCheckHoldsOneConnection) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window); }));
    EXPECT_TRUE(gtk_window_in_view(window));
    const int before = x_connections_opened;
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(gtk_window_in_view(window));
    EXPECT_EQ(x_connections_opened - before, 0) << "a connection opened per question";
    gtk_widget_destroy(window);
}

// The X server drops the held connection (a client killed by another): the check
// survives, opens a new one once, and answers as before.
TEST_F(ViewerWindowTest, TheInViewCheckOpensAgainAfterItsConnectionIsLost) {
    oru::desktop::x11::WindowQuestions questions;
    auto* held = static_cast<Display*>(questions.connection());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(questions.connection(), held) << "not held";
    // (a window made on it names it for the kill)
    const Window mark = XCreateSimpleWindow(held, DefaultRootWindow(held), 0, 0, 1, 1, 0, 0, 0);
    XSync(held, False);
    Display* other = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XKillClient(other, mark);
    XSync(other, False);
    // The loss shows at the next question, which then has no answer to give.
    (void)questions.foreground();
    const int before = x_connections_opened;
    auto* again = static_cast<Display*>(questions.connection());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(x_connections_opened - before, 1);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window); }));
    EXPECT_TRUE(questions.window_place(gdk_x11_window_get_xid(gtk_widget_get_window(window)), 1.0).has_value());
    EXPECT_EQ(questions.connection(), again);
    gtk_widget_destroy(window);
}

// The host asks the X server nothing while no one asks it whether its windows are
// in view; an ask has it look (the next answer is of now) and keep looking while
// asks come, and it stops once they stop.
TEST_F(ViewerWindowTest, TheHostLooksOnlyWhileTheAnswersAreAskedFor) {
    GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(main_window);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(main_window); }));
    auto registry = std::make_shared<Viewers>();
    auto host = make_gtk_stream_window_host(registry, main_window, nullptr, 300ms);
    (void)wait_until([] { return false; }, 300ms);  // its first look, at start
    int before = x_properties_read;
    (void)wait_until([] { return false; }, 1000ms);
    EXPECT_EQ(x_properties_read - before, 0) << "looked while nothing asked";

    (void)host->main_in_view();
    EXPECT_TRUE(wait_until([&] { return host->main_in_view(); })) << "the shown main window";
    before = x_properties_read;
    for (int i = 0; i < 4; ++i) {
        (void)wait_until([] { return false; }, 200ms);
        (void)host->main_in_view();
    }
    EXPECT_GT(x_properties_read - before, 0) << "did not look while asked";
    // The main window goes: the answer follows while asks come.
    gtk_widget_hide(main_window);
    EXPECT_TRUE(wait_until([&] { return !host->main_in_view(); }));

    (void)wait_until([] { return false; }, 600ms);  // the asks stopped
    before = x_properties_read;
    (void)wait_until([] { return false; }, 1000ms);
    EXPECT_EQ(x_properties_read - before, 0) << "kept looking once the asks stopped";
    host.reset();
    EXPECT_TRUE(wait_until([] { return !g_main_context_pending(nullptr); }));
    gtk_widget_destroy(main_window);
}

// The first ask after a quiet spell is of the main window as it is now, whether a
// command's thread asks while the loop runs or the main context asks itself.
TEST_F(ViewerWindowTest, TheFirstAskAfterAQuietSpellSeesTheMainWindowAsItIsNow) {
    GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(main_window);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(main_window); }));
    auto registry = std::make_shared<Viewers>();
    auto host = make_gtk_stream_window_host(registry, main_window, nullptr, 300ms);
    const auto from_a_command = [&] {
        auto answer = std::async(std::launch::async, [&] { return host->main_in_view(); });
        EXPECT_TRUE(wait_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
        return answer.get();
    };
    const auto quiet = [] { (void)wait_until([] { return false; }, 700ms); };
    quiet();  // its first look, at start, saw the window shown
    gtk_widget_hide(main_window);
    quiet();
    EXPECT_FALSE(from_a_command()) << "the answer of before it was hidden";
    quiet();  // the asks stopped
    gtk_widget_show(main_window);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(main_window); }));
    quiet();
    EXPECT_TRUE(host->main_in_view()) << "asked on the main context: the answer of before it was shown";
    host.reset();
    EXPECT_TRUE(wait_until([] { return !g_main_context_pending(nullptr); }));
    gtk_widget_destroy(main_window);
}

// A viewer window's answer follows it as it shows, asked for or not: the first ask
// in a while is of the window as it is now.
TEST_F(ViewerWindowTest, AnOpenViewersAnswerIsUpToDateAtTheFirstAsk) {
    auto registry = std::make_shared<Viewers>();
    GtkWidget* made = nullptr;
    auto host = make_gtk_stream_window_host(
        registry, nullptr,
        [&] {
            made = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            return made;
        },
        100ms);
    auto source = mv::local_video(std::make_shared<mv::VideoView>());
    ASSERT_TRUE(host->open(4, source, "Eve's screen", {}, nullptr));
    ASSERT_TRUE(wait_until([&] { return host->any_in_view(); }));
    (void)wait_until([] { return false; }, 300ms);  // no more asks
    gtk_widget_hide(made);
    (void)wait_until([] { return false; }, 600ms);
    EXPECT_FALSE(host->any_in_view()) << "the answer of before it was hidden";
    EXPECT_TRUE(host->close(4));
    host.reset();
    EXPECT_TRUE(wait_until([] { return !g_main_context_pending(nullptr); }));
}

// Under a window manager: a minimized viewer is out of view, and in view again once
// restored. (Without one nothing minimizes: the test has nothing to look at.)
TEST_F(ViewerWindowTest, AMinimizedWindowIsOutOfViewUntilRestored) {
    // (the window manager may still be starting beside the test)
    if (!wait_until(
            [] { return gdk_x11_screen_get_window_manager_name(gdk_screen_get_default()) != std::string("unknown"); },
            3s))
        GTEST_SKIP() << "no window manager";
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    GtkWidget* window = viewers.open(6, "Dan's screen", std::make_shared<mv::VideoView>()).value_or(nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return viewers.any_in_view(); })) << "the window never showed";
    gtk_window_iconify(GTK_WINDOW(window));
    EXPECT_TRUE(wait_until([&] { return !viewers.any_in_view(); })) << "minimized, it still counts as seen";
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
    EXPECT_TRUE(wait_until([&] { return viewers.any_in_view(); })) << "restored, it does not count as seen";
    EXPECT_TRUE(viewers.close(6));
}

// The renderer draws on the display GTK opened, whatever DISPLAY names now (a test
// or a launcher may point it at another screen), at the window's start size.
TEST_F(ViewerWindowTest, TheRendererDrawsOnGtksOwnDisplayAtTheStartSize) {
    LogCapture viewer("desktop::viewer");
    LogCapture render("media_engine::video::render");
    const std::string before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", ":4999", 1);  // no server there
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    auto view = std::make_shared<mv::VideoView>();
    Producer red(view, 81, 90, 240);
    GtkWidget* window = viewers.open(8, "Fay's screen", view).value_or(nullptr);
    setenv("DISPLAY", before.c_str(), 1);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(wait_until([&] { return is_red(centre_colour(window)); })) << "the viewer's centre is not red";
    EXPECT_EQ(viewer.text().find("renderer failed"), std::string::npos) << viewer.text();
    EXPECT_NE(render.text().find("stream viewer: "), std::string::npos) << render.text();
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    EXPECT_TRUE(viewers.close(8));
}

// The host's callers run on the program's runtime thread: they get their answer
// soon even while the window loop runs nothing, and the loop catches up after.
TEST_F(ViewerWindowTest, TheHostAnswersSoonWhileTheWindowLoopIsBusy) {
    auto registry = std::make_shared<Viewers>();
    auto host = make_gtk_stream_window_host(registry);
    auto view = std::make_shared<mv::VideoView>();
    auto source = mv::local_video(view);
    struct Answers {
        std::expected<void, std::string> raise_closed, opened, raise_open;
        bool open = false, camera = false, in_view = true, main_in_view = true, closed = false, reopen = false;
        std::chrono::steady_clock::duration took{}, asks_took{};
    } a;
    // The main thread holds the loop and runs nothing while this thread asks.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    std::thread caller([&] {
        const auto start = std::chrono::steady_clock::now();
        a.raise_closed = host->open(2, nullptr, {}, {}, nullptr);
        a.opened = host->open(2, source, "Gil's screen", {}, nullptr);
        a.open = host->is_open(2);
        a.raise_open = host->open(2, nullptr, {}, {}, nullptr);
        a.camera = host->show_camera(2, std::nullopt, nullptr);
        const auto asking = std::chrono::steady_clock::now();
        a.in_view = host->any_in_view();
        a.main_in_view = host->main_in_view();
        a.asks_took = std::chrono::steady_clock::now() - asking;
        a.took = std::chrono::steady_clock::now() - start;
    });
    caller.join();
    g_main_context_release(nullptr);
    EXPECT_LT(a.took, 500ms);
    // The first asks wait for a look the loop cannot give, but only so long.
    EXPECT_LT(a.asks_took, stream_window_look_wait + 100ms);
    ASSERT_FALSE(a.raise_closed);
    EXPECT_EQ(a.raise_closed.error(), "viewer window: not open");
    EXPECT_TRUE(a.opened) << a.opened.error();
    EXPECT_TRUE(a.open);
    EXPECT_TRUE(a.raise_open);
    EXPECT_TRUE(a.camera);
    EXPECT_FALSE(a.in_view) << "nothing has shown yet";
    EXPECT_FALSE(a.main_in_view) << "there is no main window";
    EXPECT_EQ(registry->open_count(), 0u) << "the window is made on the main loop";

    // The loop runs what was asked, in order, and tells what it sees.
    EXPECT_TRUE(wait_until([&] { return registry->open_count() == 1 && host->any_in_view(); }));
    EXPECT_TRUE(host->is_open(2));
    std::thread([&] {
        a.closed = host->close(2);
        a.reopen = host->is_open(2);
    }).join();
    EXPECT_TRUE(a.closed);
    EXPECT_FALSE(a.reopen);
    EXPECT_TRUE(wait_until([&] { return registry->open_count() == 0 && !host->any_in_view(); }));
    EXPECT_FALSE(host->close(2)) << "closed twice";
    // Released, the watch's window closes by itself.
    ASSERT_TRUE(host->open(2, source, "Gil's screen", {}, nullptr));
    EXPECT_TRUE(wait_until([&] { return registry->open_count() == 1; }));
    source.reset();
    EXPECT_TRUE(wait_until([&] { return registry->open_count() == 0 && !host->is_open(2); }));
    host.reset();
    EXPECT_TRUE(wait_until([] { return !g_main_context_pending(nullptr); }));
}

// The window loop tells the opener how its open went: a window made or come forward,
// and a window that cannot be made, which leaves nothing open or registered (the
// opener then lets go of the picture it handed over and answers the page).
TEST_F(ViewerWindowTest, TheOpenerIsToldOnceTheWindowIsMadeOrCouldNotBe) {
    struct Case {
        const char* what;
        bool makes;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"a window made", true, std::nullopt},
        {"a window that cannot be made", false, "viewer window: the window could not be made"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto registry = std::make_shared<Viewers>();
        auto host = make_gtk_stream_window_host(registry, nullptr, [makes = c.makes]() -> GtkWidget* {
            return makes ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : nullptr;
        });
        auto source = mv::local_video(std::make_shared<mv::VideoView>());
        std::vector<std::expected<void, std::string>> told;
        auto tell = [&](std::expected<void, std::string> made) { told.push_back(std::move(made)); };
        std::expected<void, std::string> asked;
        // Asked from another thread, as the commands do: the answer comes at once.
        std::thread([&] { asked = host->open(3, source, "Hal's screen", {}, tell); }).join();
        ASSERT_TRUE(asked) << asked.error();
        EXPECT_TRUE(told.empty()) << "told before the window loop ran";
        ASSERT_TRUE(wait_until([&] { return !told.empty(); }));
        ASSERT_EQ(told.size(), 1u);
        if (c.failure) {
            ASSERT_FALSE(told[0]);
            EXPECT_EQ(told[0].error(), *c.failure);
            EXPECT_TRUE(wait_until([&] { return !host->is_open(3); })) << "a window never made counts as open";
            EXPECT_EQ(registry->open_count(), 0u);
            continue;
        }
        EXPECT_TRUE(told[0]) << told[0].error();
        EXPECT_EQ(registry->open_count(), 1u);
        // Brought forward, and asked to come forward once it is gone.
        std::thread([&] { asked = host->open(3, nullptr, {}, {}, tell); }).join();
        ASSERT_TRUE(asked);
        ASSERT_TRUE(wait_until([&] { return told.size() == 2; }));
        EXPECT_TRUE(told[1]);
        std::thread([&] {
            (void)host->close(3);
            ASSERT_FALSE(host->open(3, nullptr, {}, {}, tell));
        }).join();
        EXPECT_TRUE(wait_until([&] { return registry->open_count() == 0; }));
        EXPECT_EQ(told.size(), 2u) << "an open refused at once is not told again";
    }
}

// A render thread the system will not give is the open's failure, told in the
// viewer's words, and never an exception thrown out to the GTK main loop.
TEST(ViewerRenderLoop, AThreadThatCannotStartIsTheOpensFailure) {
    auto shared = std::make_shared<oru::desktop::ViewerLoopShared>();
    bool asked = false;
    auto started =
        oru::desktop::ViewerRenderLoop::start(7, ":0", 1, shared, [&](std::move_only_function<void()>) -> std::thread {
            asked = true;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
        });
    EXPECT_TRUE(asked);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "viewer thread: no thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

// Until the stream's first picture the window shows its own colour, drawn by the GPU or
// not, and keeps showing it while no picture comes, a camera's in its corner included;
// the first picture then takes its place.
TEST_F(ViewerWindowTest, BeforeItsFirstPictureTheWindowShowsItsColour) {
    LogCapture log("desktop::viewer");
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    auto view = std::make_shared<mv::VideoView>();
    GtkWidget* window = viewers.open(2, "Jo's screen", view).value_or(nullptr);
    ASSERT_NE(window, nullptr);
    SCOPED_TRACE(log.text().find("renderer failed") == std::string::npos ? "drawn by the GPU" : "drawn with cairo");
    const std::array<int, 3> background{11, 18, 32};
    std::optional<std::array<int, 3>> colour;
    EXPECT_TRUE(wait_until([&] {
        colour = centre_colour(window);
        return colour == background;
    })) << "the centre is "
        << (colour
                ? std::to_string((*colour)[0]) + " " + std::to_string((*colour)[1]) + " " + std::to_string((*colour)[2])
                : "unread");
    (void)wait_until([] { return false; }, 300ms);  // its turns run without a picture
    EXPECT_EQ(centre_colour(window), background);
    EXPECT_EQ(centre_colour(window, 3, 3), background) << "a corner";

    auto camera = std::make_shared<mv::VideoView>();
    Producer green(camera, 145, 54, 34, 320, 240);
    ASSERT_TRUE(viewers.show_camera(2, oru::model::ViewerCamera{oru::model::Corner::bottomRight, 0.25, false},
                                    [&] { return camera; }));
    (void)wait_until([] { return false; }, 800ms);  // the camera's frames come, the stream's do not
    EXPECT_EQ(centre_colour(window), background) << "a camera picture alone replaced the window's colour";
    GdkWindow* gdk = gtk_widget_get_window(window);
    const auto place =
        place_inset(static_cast<std::uint32_t>(gdk_window_get_width(gdk)),
                    static_cast<std::uint32_t>(gdk_window_get_height(gdk)), 16.0 / 9, 4.0 / 3, *viewers.inset(2));
    EXPECT_EQ(centre_colour(window, place.x + static_cast<int>(place.width) / 2,
                            place.y + static_cast<int>(place.height) / 2),
              background)
        << "where the camera's corner would be";

    Producer red(view, 81, 90, 240);
    EXPECT_TRUE(wait_until([&] { return is_red(centre_colour(window)); })) << "the first picture did not show";
    EXPECT_TRUE(viewers.close(2));
}

// The program's close of a window never waits for its drawing: the window leaves the
// screen at once, and a closer thread waits for the render thread's end before the
// window is destroyed (the renderer draws on its X window). The program's end joins
// that thread.
TEST_F(ViewerWindowTest, AClosedWindowLeavesAtOnceAndGoesOnceItsDrawingHasStopped) {
    LogCapture log("desktop::viewer");
    auto registry = std::make_shared<Viewers>();
    ViewerWindows viewers(registry);
    GtkWidget* window = viewers.open(5, "Ivo's screen", std::make_shared<mv::VideoView>()).value_or(nullptr);
    ASSERT_NE(window, nullptr);
    if (log.text().find("renderer failed") != std::string::npos) {
        EXPECT_TRUE(viewers.close(5));
        GTEST_SKIP() << "no render thread here: " << log.text();
    }
    bool destroyed = false;
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }), &destroyed);
    // The render thread is held inside one of its turns: its camera lookup waits.
    std::atomic<bool> holding{false}, released{false};
    auto lookup = [&]() -> std::shared_ptr<mv::VideoView> {
        holding = true;
        while (!released) std::this_thread::sleep_for(1ms);
        return nullptr;
    };
    ASSERT_TRUE(viewers.show_camera(5, oru::model::ViewerCamera{oru::model::Corner::bottomRight, 0.25, false}, lookup));
    ASSERT_TRUE(wait_until([&] { return holding.load(); }));
    // Let go after a while in any case: a close that waits fails here instead of hanging.
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !released; ++i) std::this_thread::sleep_for(10ms);
        released = true;
    });

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(viewers.close(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the close waited for the render thread";
    EXPECT_FALSE(viewers.is_open(5));
    EXPECT_EQ(registry->open_count(), 0u);
    EXPECT_FALSE(gtk_widget_get_visible(window)) << "still on screen";
    // The closer names itself once it runs (names are cut at 15 bytes).
    EXPECT_TRUE(wait_until([] { return thread_named("oru-viewer-clos"); }));
    (void)wait_until([] { return false; }, 200ms);  // the main loop runs on meanwhile
    EXPECT_FALSE(destroyed) << "destroyed while its render thread may still draw on it";
    EXPECT_TRUE(thread_named("oru-viewer-5"));

    // The program's end waits for the closer, which has waited for the render thread.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        released = true;
    });
    oru::base::join_background_threads();
    EXPECT_FALSE(thread_named("oru-viewer-5")) << "the render thread outlived the program's end";
    EXPECT_FALSE(thread_named("oru-viewer-clos"));
    EXPECT_TRUE(wait_until([&] { return destroyed; })) << "the window never went";
    releaser.join();
    watchdog.join();
    EXPECT_NE(log.text().find("viewer: closed for 5\n"), std::string::npos) << log.text();
}

// The window reaches the program from before it shows: closed by the user in the
// window loop's very next turn, before its opener can hear that it opened, it still
// ends the watch of the stream. The program's own close does not.
TEST_F(ViewerWindowTest, AWindowTheUserClosesAsSoonAsItShowsEndsTheWatch) {
    auto registry = std::make_shared<Viewers>();
    GtkWidget* made = nullptr;
    auto host = make_gtk_stream_window_host(registry, nullptr, [&] {
        made = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        return made;
    });
    auto source = mv::local_video(std::make_shared<mv::VideoView>());
    int ended = 0;
    StreamWindowHost::ViewerAccess access;
    access.closed = [&] { ++ended; };
    bool told = false;
    ASSERT_TRUE(host->open(3, source, "Kai's screen", access, [&](std::expected<void, std::string> opened) {
        told = true;
        ASSERT_TRUE(opened) << opened.error();
        gtk_window_close(GTK_WINDOW(made));  // as the close box does
    }));
    ASSERT_TRUE(wait_until([&] { return told; }));
    EXPECT_TRUE(wait_until([&] { return ended == 1 && !host->is_open(3) && registry->open_count() == 0; }))
        << "ended " << ended;

    ASSERT_TRUE(host->open(3, source, "Kai's screen", access, nullptr));
    ASSERT_TRUE(wait_until([&] { return registry->open_count() == 1; }));
    EXPECT_TRUE(host->close(3));
    EXPECT_TRUE(wait_until([&] { return registry->open_count() == 0; }));
    EXPECT_EQ(ended, 1) << "the program's close ended the watch";
    host.reset();
    EXPECT_TRUE(wait_until([] { return !g_main_context_pending(nullptr); }));
}

// The user's close is known at once, before the watch ends: an open asked for right
// after it makes a new window rather than bringing the gone one forward.
TEST_F(ViewerWindowTest, AWindowTheUserClosedIsKnownClosedAtOnce) {
    auto registry = std::make_shared<Viewers>();
    GtkWidget* made = nullptr;
    auto host = make_gtk_stream_window_host(registry, nullptr, [&] {
        made = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        return made;
    });
    auto source = mv::local_video(std::make_shared<mv::VideoView>());
    std::optional<bool> open_when_ended;
    StreamWindowHost::ViewerAccess access;
    access.closed = [&] { open_when_ended = host->is_open(4); };
    ASSERT_TRUE(host->open(4, source, "Lee's screen", access, nullptr));
    ASSERT_TRUE(wait_until([&] { return registry->open_count() == 1 && host->is_open(4); }));
    gtk_window_close(GTK_WINDOW(made));  // as the close box does
    ASSERT_TRUE(wait_until([&] { return open_when_ended.has_value(); }));
    EXPECT_FALSE(*open_when_ended) << "the watch ended while the window was still listed open";
    EXPECT_FALSE(host->is_open(4));
    auto raised = host->open(4, nullptr, {}, {}, nullptr);
    ASSERT_FALSE(raised);
    EXPECT_EQ(raised.error(), "viewer window: not open");

    // Without access of its own the close is known at once as well.
    ASSERT_TRUE(host->open(4, source, "Lee's screen", {}, nullptr));
    ASSERT_TRUE(wait_until([&] { return registry->open_count() == 1 && host->is_open(4); }));
    gtk_window_close(GTK_WINDOW(made));
    ASSERT_TRUE(wait_until([&] { return registry->open_count() == 0; }));
    EXPECT_FALSE(host->is_open(4));
    host.reset();
    EXPECT_TRUE(wait_until([] { return !g_main_context_pending(nullptr); }));
}
