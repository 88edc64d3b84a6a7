// The overlay's page and window beside the main one: its calls, its closing with calls
// under way, its roster over another window, its batches and its process ending.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oru/desktop/gtk/overlay_window.hpp"
#include "oru/desktop/overlay.hpp"
#include "oru/desktop/overlay_commands.hpp"
#include "oru/desktop/x11/foreground.hpp"
#include "oru/codec/shell/replies.hpp"
#include "oru/json/document.hpp"

#include "log_capture.hpp"
#include "x_click.hpp"
#include "x_screen.hpp"
#include "x_window_manager.hpp"

#include "window_fixture.hpp"

using namespace window_test;

// From <gdk/gdkx.h>, whose X11 names clash with the fixture's.
extern "C" gboolean gdk_x11_screen_supports_net_wm_hint(GdkScreen* screen, GdkAtom property);
extern "C" GdkWindow* gdk_x11_window_lookup_for_display(GdkDisplay* display, unsigned long window);

namespace {
// The X connections this test program opens, counted as they open, and those open
// now (defined here, these come before Xlib's for every caller in the program).
std::atomic<int> x_connections_opened{0};
std::atomic<int> x_connections_open{0};
}  // namespace

extern "C" struct _XDisplay* XOpenDisplay(const char* name) {
    using Real = struct _XDisplay* (*)(const char*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XOpenDisplay"));
    ++x_connections_opened;
    auto* d = real(name);
    if (d) ++x_connections_open;
    return d;
}

extern "C" int XCloseDisplay(struct _XDisplay* d) {
    using Real = int (*)(struct _XDisplay*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XCloseDisplay"));
    --x_connections_open;
    return real(d);
}

namespace {

// The overlay's page calls as the overlay window: what that window may call runs,
// the rest is refused naming the window, and the main page is held to its own list.
TEST_F(Window, AnOverlayPageCallsAsTheOverlayWindow) {
    ShellCommandsCleared cleared;
    oru::desktop::register_shell_command(
        "set_overlay_placing",
        [](const oru::desktop::InvokeMessage&) -> std::expected<std::string, std::string> { return "\"placing\""; });
    OverlayPage overlay;
    open_overlay_page(overlay);
    struct Case {
        bool from_overlay;
        const char* message;
        const char* answer;
    };
    const Case cases[] = {
        {true, "{kind: 'invoke', command: 'set_overlay_placing', args: {placing: true}}",
         R"({"ok":true,"value":"placing"})"},
        {true, "{kind: 'invoke', command: 'send_message', args: {}}",
         R"({"ok":false,"error":"command send_message is not allowed in the overlay window"})"},
        {false, "{kind: 'invoke', command: 'overlay_state', args: {}}",
         R"({"ok":false,"error":"command overlay_state is not allowed in the main window"})"},
        {true, "{kind: 'builtin', function: 'plugin:event|listen', args: {}}", R"({"ok":true,"value":null})"},
        {true, "{kind: 'builtin', function: 'plugin:window|set_title', args: {value: 'taken'}}",
         R"({"ok":false,"error":"Command plugin:window|set_title not allowed by ACL"})"},
        {true, "{kind: 'builtin', function: 'plugin:app|version', args: {}}",
         R"({"ok":false,"error":"Command plugin:app|version not allowed by ACL"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.message, c.from_overlay ? overlay.view : nullptr), c.answer) << c.message;
    // The refused title never reached the overlay's window.
    const char* title = gtk_window_get_title(GTK_WINDOW(overlay.window));
    EXPECT_NE(title ? std::string(title) : std::string(), "taken");
    gtk_widget_destroy(overlay.window);
}

// The overlay closes while a call of its page is out, and while the body of another
// is still being read: the shell lets go of the page (its view ends), answers none of
// them into it, and goes on answering the main page.
TEST_F(Window, AnOverlayClosedWithCallsUnderWayLeavesNothingBehind) {
    ShellCommandsCleared cleared;
    std::mutex held_mutex;
    std::vector<oru::desktop::ShellReply> held;
    oru::desktop::register_deferred_shell_command(
        "set_overlay_placing", [&](const oru::desktop::InvokeMessage&, oru::desktop::ShellReply reply) {
            std::lock_guard lock(held_mutex);
            held.push_back(std::move(reply));
        });
    const auto calls_held = [&] {
        std::lock_guard lock(held_mutex);
        return held.size();
    };
    struct Case {
        const char* what;
        // Started in the overlay's page, which sets window.__sent once the call is in
        // the shell's hands.
        const char* script;
        bool call_is_out;  // the call waits in the command's body (else: its body is read)
    };
    const Case cases[] = {
        {"a call out",
         "window.__sent = true; window.__post({kind: 'invoke', command: 'set_overlay_placing', "
         "args: {placing: true}}).then(r => { window.__late = r; }); 'sent'",
         true},
        // Tens of MiB take many turns of the main loop to read, in the window's chunks.
        // A call made after it has its answer once the shell has taken both (the page's
        // requests reach the shell in order).
        {"a body being read",
         "window.__sent = false; fetch('/__command/' + encodeURIComponent('plugin:window|start_dragging'), "
         "{method: 'POST', headers: {'x-call-arguments': 'json'}, body: JSON.stringify({pad: 'x'.repeat(48 << 20)})})"
         ".then(r => { window.__late = r.status; }); "
         "window.__post({kind: 'builtin', function: 'plugin:event|listen', args: {}})"
         ".then(() => { window.__sent = true; }); 'sent'",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OverlayPage overlay;
        open_overlay_page(overlay);
        const std::size_t before = calls_held();
        ASSERT_EQ(eval(c.script, overlay.view), "sent");
        ASSERT_TRUE(wait_until([&] { return eval("String(window.__sent)", overlay.view) == "true"; }));
        if (c.call_is_out) {
            ASSERT_TRUE(wait_until([&] { return calls_held() > before; }));
        }
        gtk_widget_destroy(overlay.window);
        // Nothing keeps the closed page: not the call waiting for its answer, not the
        // body's read once it ends.
        EXPECT_TRUE(wait_until([&] { return overlay.finalized; }, std::chrono::seconds(10)));
        // The command answers after its page is gone.
        std::vector<oru::desktop::ShellReply> replies;
        {
            std::lock_guard lock(held_mutex);
            replies = std::move(held);
            held.clear();
        }
        for (auto& reply : replies) reply(std::string("null"));
        // The shell still answers the main page, after that late answer.
        EXPECT_EQ(call("{kind: 'invoke', command: 'no_such_command', args: {}}"),
                  R"({"ok":false,"error":"command no_such_command not found"})");
        EXPECT_TRUE(overlay.finalized);
    }
}

TEST_F(Window, TheOverlayShowsTheSpeakingRosterOverAnotherWindowAndLetsClicksThrough) {
    namespace desk = oru::desktop;
    namespace m = oru::model;
    // Another application's window under where the overlay goes (top left).
    GtkWidget* below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(below), FALSE);
    gtk_window_move(GTK_WINDOW(below), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(below), 600, 600);
    gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
    int presses_below = 0;
    g_signal_connect(below, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         ++*static_cast<int*>(p);
                         return TRUE;
                     }),
                     &presses_below);
    gtk_widget_show(below);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(below); }));

    desk::Overlay overlay;
    std::vector<std::pair<std::string, std::string>> to_main;
    std::mutex to_main_mutex;
    desk::GtkOverlayHooks hooks;
    hooks.emit_to_main = [&](std::string_view event, std::string json) -> std::optional<std::string> {
        std::lock_guard lock(to_main_mutex);
        to_main.emplace_back(std::string(event), std::move(json));
        return std::nullopt;
    };
    hooks.foreground_changed = [&overlay] { overlay.foreground_changed(); };
    auto window = desk::make_gtk_overlay_window(*shell_, std::move(hooks));
    ASSERT_NE(window, nullptr);
    overlay.attach(window);

    desk::OverlayConfig config;
    config.enabled = true;
    config.show_when = m::ShowWhen::always;
    overlay.apply_overlay_config(config);
    overlay.set_overlay_roster_state(*oru::json::Value::parse(
        R"([{"id":"1","name":"Ada","initials":"A","fill":"#3B6FD9","avatar":null,"muted":false,"deaf":false},)"
        R"({"id":"2","name":"Bora","initials":"B","fill":"#C2410C","avatar":null,"muted":true,"deaf":false}])"));
    EXPECT_FALSE(overlay.window_open());  // enabled, but not in voice
    m::VoiceStatus voice;
    voice.state = m::VoiceConnectionState::connected;
    voice.channel_id = m::Snowflake{5};
    gtk_window_set_title(shell_->window(), "Vell — In voice: General");
    overlay.voice_update(voice);

    // The window opens over the other one and its page lists both people. It is named
    // for the program, whatever the main window's title says of the voice state.
    ASSERT_TRUE(wait_until([&] { return overlay.window_open() && desk::gtk_overlay_window_id(*window) != 0; }));
    {
        // The overlay is the program's one utility window.
        std::vector<std::string> titles;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l != nullptr; l = l->next) {
            auto* top = GTK_WINDOW(l->data);
            if (top == shell_->window() || gtk_window_get_type_hint(top) != GDK_WINDOW_TYPE_HINT_UTILITY) continue;
            const char* title = gtk_window_get_title(top);
            titles.emplace_back(title ? title : "(none)");
        }
        g_list_free(toplevels);
        EXPECT_EQ(titles, std::vector<std::string>{"Vell"})
            << "the main window is titled " << gtk_window_get_title(shell_->window());
    }
    WebKitWebView* page = desk::gtk_overlay_page(*window);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(wait_until([&] { return eval("document.querySelectorAll('li').length", page) == "2"; }));
    const auto where = window->where();
    ASSERT_TRUE(where);
    // Small, 12 logical pixels in, in X's pixels at the window's scale.
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(shell_->window()));
    EXPECT_EQ(where->first.left, 12 * s);
    EXPECT_EQ(where->first.top, 12 * s);
    EXPECT_EQ(where->first.width(), 220 * s);
    EXPECT_EQ(where->first.height(), 350 * s);
    // Who speaks gets the ring.
    const std::string ring = "getComputedStyle(document.querySelector('li .avatar')).boxShadow !== 'none'";
    EXPECT_EQ(eval(ring, page), "false");
    overlay.send_overlay_speaking(m::Snowflake{1}, true);
    EXPECT_TRUE(wait_until([&] { return eval(ring, page) == "true"; }));
    if (const char* out = std::getenv("ORU_OVERLAY_SCREENSHOT")) {
        if (cairo_surface_t* shot = snapshot(page)) {
            cairo_surface_write_to_png(shot, out);
            cairo_surface_destroy(shot);
        }
    }

    // A click on the overlay reaches the window below it.
    const int cx = where->first.left + 40, cy = where->first.top + 30;
    ASSERT_TRUE(click_at(cx, cy));
    EXPECT_TRUE(wait_until([&] { return presses_below == 1; }));

    // While the user places it, the overlay takes the mouse itself; done placing, the
    // main page hears where it now stands.
    overlay.report_overlay_place(true);
    ASSERT_TRUE(wait_until([&] { return eval("!!document.querySelector('.hint')", page) == "true"; }));
    ASSERT_TRUE(click_at(cx, cy));
    ASSERT_TRUE(wait_until(
        [&] { return eval("document.querySelector('.root').classList.contains('placing')", page) == "true"; }));
    // Let the press settle: a press that went below would have arrived by the time the page answers again.
    EXPECT_EQ(eval("1", page), "1");
    EXPECT_EQ(presses_below, 1);
    overlay.report_overlay_place(false);
    {
        std::lock_guard lock(to_main_mutex);
        ASSERT_EQ(to_main.size(), 1u);
        EXPECT_EQ(to_main[0].first, "overlay://placed");
    }
    ASSERT_TRUE(wait_until([&] { return eval("!!document.querySelector('.hint')", page) == "false"; }));
    ASSERT_TRUE(click_at(cx, cy));
    EXPECT_TRUE(wait_until([&] { return presses_below == 2; }));

    // Leaving voice closes it.
    voice.state = m::VoiceConnectionState::idle;
    voice.channel_id.reset();
    overlay.voice_update(voice);
    EXPECT_TRUE(wait_until([&] { return !overlay.window_open() && desk::gtk_overlay_window_id(*window) == 0; }));
    gtk_widget_destroy(below);
}

// A game in full screen in front: the overlay lies over it, although a window manager
// stacks a focused full-screen window above every window it keeps above.
TEST_F(Window, TheOverlayLiesOverAFullScreenWindowInFront) {
    namespace desk = oru::desktop;
    namespace m = oru::model;
    if (!gdk_x11_screen_supports_net_wm_hint(gdk_screen_get_default(),
                                             gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN")))
        GTEST_SKIP() << "needs a window manager that carries full screen out";
    GtkWidget* game = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_app_paintable(game, TRUE);
    g_signal_connect(game, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                         cairo_set_source_rgb(cr, 0, 1, 0);
                         cairo_paint(cr);
                         return TRUE;
                     }),
                     nullptr);
    gtk_window_fullscreen(GTK_WINDOW(game));
    gtk_widget_show(game);
    gtk_window_present(GTK_WINDOW(game));
    ASSERT_TRUE(wait_until([&] {
        GdkWindow* gdk = gtk_widget_get_window(game);
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) &&
               gtk_window_is_active(GTK_WINDOW(game));
    }));
    // What the screen shows at a point: the game's green, or not.
    const auto green_at = [](int x, int y) {
        GdkPixbuf* shot = screen_picture(x, y, 1, 1);
        if (!shot) return false;
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        const bool green = px[0] < 40 && px[1] > 200 && px[2] < 40;
        g_object_unref(shot);
        return green;
    };
    ASSERT_TRUE(wait_until([&] { return green_at(100, 100); }));

    desk::Overlay overlay;
    desk::GtkOverlayHooks hooks;
    hooks.emit_to_main = [](std::string_view, std::string) -> std::optional<std::string> { return std::nullopt; };
    hooks.foreground_changed = [&overlay] { overlay.foreground_changed(); };
    auto window = desk::make_gtk_overlay_window(*shell_, std::move(hooks));
    ASSERT_NE(window, nullptr);
    overlay.attach(window);
    desk::OverlayConfig config;
    config.enabled = true;
    // (the game is a window of this process, which the full-screen rule leaves out)
    config.show_when = m::ShowWhen::always;
    overlay.apply_overlay_config(config);
    m::VoiceStatus voice;
    voice.state = m::VoiceConnectionState::connected;
    voice.channel_id = m::Snowflake{5};
    overlay.voice_update(voice);
    ASSERT_TRUE(wait_until([&] { return overlay.window_open() && desk::gtk_overlay_window_id(*window) != 0; }));
    std::optional<std::pair<desk::OverlayRect, desk::MonitorArea>> where;
    ASSERT_TRUE(wait_until([&] { return (where = window->where()).has_value(); }));
    const int x = where->first.left + where->first.width() / 2, y = where->first.top + where->first.height() / 2;
    EXPECT_TRUE(wait_until([&] { return !green_at(x, y); })) << "the game covers the overlay";
    EXPECT_FALSE(wait_until([&] { return green_at(x, y); }, std::chrono::seconds(1)))
        << "the game came over the overlay";

    voice.state = m::VoiceConnectionState::idle;
    voice.channel_id.reset();
    overlay.voice_update(voice);
    EXPECT_TRUE(wait_until([&] { return !overlay.window_open() && desk::gtk_overlay_window_id(*window) == 0; }));
    gtk_widget_destroy(game);
}

// The overlay in voice, placed by hand right after its window is made: X still has the
// new window where it was made (the screen's corner) until its first placement is
// carried out, and a window manager answers late again when it takes the window over
// for the drag.
class OverlayPlacedByHand : public Window {
protected:
    // Returns as soon as the window is made, before its first placement is carried out.
    void open() {
        oru::desktop::GtkOverlayHooks hooks;
        hooks.emit_to_main = [this](std::string_view event, std::string json) -> std::optional<std::string> {
            std::lock_guard lock(to_main_mutex_);
            to_main_.push_back(std::string(event) + " " + json);
            return std::nullopt;
        };
        // The window in front followed as in the program: it places the overlay again
        // while X may still be late.
        hooks.foreground_changed = [this] { overlay_.foreground_changed(); };
        window_ = oru::desktop::make_gtk_overlay_window(*shell_, std::move(hooks));
        ASSERT_NE(window_, nullptr);
        overlay_.attach(window_);
        oru::desktop::OverlayConfig config;
        config.enabled = true;
        config.show_when = oru::model::ShowWhen::always;
        overlay_.apply_overlay_config(config);
        voice_.state = oru::model::VoiceConnectionState::connected;
        voice_.channel_id = oru::model::Snowflake{5};
        overlay_.voice_update(voice_);
        ASSERT_TRUE(wait_until([&] { return overlay_.window_open(); }));
        xid_ = oru::desktop::gtk_overlay_window_id(*window_);
        ASSERT_NE(xid_, 0u);
    }
    void TearDown() override {
        if (window_) close();
        Window::TearDown();
    }
    void close() {
        voice_.state = oru::model::VoiceConnectionState::idle;
        voice_.channel_id.reset();
        overlay_.voice_update(voice_);
        EXPECT_TRUE(wait_until([&] { return oru::desktop::gtk_overlay_window_id(*window_) == 0; }));
    }
    // The scale of the overlay's window: its sizes and margins in X's pixels are so
    // many times the logical ones.
    int scale() const {
        GdkWindow* gdk = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid_);
        return gdk ? gdk_window_get_scale_factor(gdk) : 1;
    }
    // The top-left corner `margin` logical pixels in from the work area's.
    std::pair<int, int> in_from(int left, int top, int margin = 12) const {
        return {left + margin * scale(), top + margin * scale()};
    }
    // Where X has the window's top-left corner now, asked on a connection of the test's.
    std::optional<std::pair<int, int>> x_has() const {
        auto place = questions_.window_place(xid_, 1);
        if (!place) return std::nullopt;
        return std::pair{place->first.left, place->first.top};
    }
    // The event that tells the main page the place at this corner on the screen's work
    // area, for a small overlay.
    std::string placed_at(std::pair<int, int> corner) const {
        const int w = 220 * scale(), h = 350 * scale();
        const oru::desktop::OverlayRect rect{corner.first, corner.second, corner.first + w, corner.second + h};
        const auto area = questions_.work_area_around(rect, 1);
        if (!area) return "no work area";
        const auto& work = area->work;
        return "overlay://placed " +
               oru::json::to_text(oru::model::OverlayPlaced{double(corner.first - work.left) / (work.width() - w),
                                                            double(corner.second - work.top) / (work.height() - h)});
    }
    std::vector<std::string> to_main() {
        std::lock_guard lock(to_main_mutex_);
        return to_main_;
    }
    // Placing starts, the overlay is placed again meanwhile and placing ends, all while
    // X still has the window where it was made: the place told to the main page, and
    // the one the window goes to and keeps, are `shown`.
    void place_by_hand_before_x_has_answered(std::pair<int, int> shown) {
        overlay_.report_overlay_place(true);
        overlay_.foreground_changed();
        overlay_.report_overlay_place(false);
        EXPECT_EQ(to_main(), std::vector<std::string>{placed_at(shown)});
        EXPECT_TRUE(wait_until([&] { return x_has() == shown; })) << "the overlay went elsewhere";
        EXPECT_FALSE(wait_until([&] { return x_has() != shown; }, std::chrono::milliseconds(500)))
            << "the overlay moved away from the place shown";
    }

    mutable oru::desktop::x11::WindowQuestions questions_;
    oru::desktop::Overlay overlay_;
    std::shared_ptr<oru::desktop::OverlayWindow> window_;
    oru::model::VoiceStatus voice_;
    std::uint64_t xid_ = 0;
    std::mutex to_main_mutex_;
    std::vector<std::string> to_main_;
};

// Placed again and ended while X still reports the corner: that answer is late, and the
// overlay keeps the place it was shown at.
TEST_F(OverlayPlacedByHand, EndedBeforeXHasAnsweredKeepsThePlaceShown) {
    open();
    if (HasFatalFailure()) return;
    const auto made_at = x_has();
    ASSERT_TRUE(made_at);
    ASSERT_NE(*made_at, in_from(0, 0)) << "X has already carried the first placement out";
    place_by_hand_before_x_has_answered(in_from(0, 0));
}

// The same on two monitors, the overlay shown on the right one (the main window's and
// the one in front) while X still has it at the screen's corner on the left one: the
// place kept is the one shown, on the right monitor, in its fractions.
TEST_F(OverlayPlacedByHand, EndedBeforeXHasAnsweredKeepsTheMonitorItWasShownOn) {
    SideBySideMonitors monitors(700);
    if (!monitors.made()) GTEST_SKIP() << "the X server lists no monitors";
    GtkWindow* main = shell_->window();
    // (the window's own place is in logical pixels, the monitors' in X's)
    const int main_scale = gtk_widget_get_scale_factor(GTK_WIDGET(main));
    gtk_window_move(main, 800 / main_scale, 100 / main_scale);
    gtk_window_present(main);
    ASSERT_TRUE(wait_until([&] {
        int x = 0, y = 0;
        gtk_window_get_position(main, &x, &y);
        const auto front = questions_.foreground();
        return x * main_scale >= 700 && (!front || front->monitor.work.left == 700);
    })) << "the main window did not reach the right monitor";
    open();
    if (HasFatalFailure()) return;
    const auto main_monitor = window_->main_monitor();
    ASSERT_TRUE(main_monitor);
    ASSERT_EQ(main_monitor->work.left, 700);
    const auto shown = in_from(700, 0);
    const auto made_at = x_has();
    ASSERT_TRUE(made_at);
    ASSERT_LT(made_at->first, 700) << "X has already carried the first placement out";
    place_by_hand_before_x_has_answered(shown);
    // The margin of the right monitor's free pixels across (480 at scale 1), and of
    // those down (550).
    const int s = scale();
    EXPECT_EQ(placed_at(shown), "overlay://placed " + oru::json::to_text(oru::model::OverlayPlaced{
                                                          12.0 * s / (700 - 220 * s), 12.0 * s / (900 - 350 * s)}));
}

// A drag that ends on the very spot where the window was made, a moment after it
// opened, is a move there: kept, and the overlay stays there.
TEST_F(OverlayPlacedByHand, ADragOntoTheSpotItWasMadeAtIsKept) {
    if (!window_manager_moves_windows()) GTEST_SKIP() << "needs a window manager that moves windows";
    open();
    if (HasFatalFailure()) return;
    const auto made_at = x_has();
    ASSERT_TRUE(made_at);
    ASSERT_NE(*made_at, in_from(0, 0)) << "X has already carried the first placement out";
    overlay_.report_overlay_place(true);
    // The window manager takes it over for the drag, at the place shown.
    ASSERT_TRUE(wait_until([&] { return managed_by_window_manager(xid_) && x_has() == in_from(0, 0); }));
    ASSERT_TRUE(move_as_a_hand_would(xid_, made_at->first, made_at->second));
    ASSERT_TRUE(wait_until([&] {
        const auto where = window_->where();
        return x_has() == made_at && where && std::pair{where->first.left, where->first.top} == *made_at;
    })) << "the window manager did not move it";
    overlay_.report_overlay_place(false);
    EXPECT_EQ(to_main(), std::vector<std::string>{placed_at(*made_at)});
    EXPECT_FALSE(wait_until([&] { return x_has() != made_at; }, std::chrono::milliseconds(500)))
        << "the overlay moved away from where it was dragged";
}

// The overlay asks X where the windows are at every placement, so at every move of
// the window in front: on one connection held between the questions, not a new one
// for each.
TEST_F(OverlayPlacedByHand, TheOverlayAsksXOnOneHeldConnection) {
    open();
    if (HasFatalFailure()) return;
    // (the first questions may open the held connection)
    ASSERT_TRUE(wait_until([&] { return window_->where() && window_->main_monitor(); }));
    (void)window_->foreground();
    const int before = x_connections_opened;
    for (int i = 0; i < 10; ++i) {
        overlay_.foreground_changed();
        EXPECT_TRUE(window_->where());
        EXPECT_TRUE(window_->main_monitor());
        (void)window_->foreground();
    }
    // Placing asks where the window is, too.
    overlay_.report_overlay_place(true);
    overlay_.foreground_changed();
    overlay_.report_overlay_place(false);
    EXPECT_EQ(x_connections_opened - before, 0) << "a connection opened per question";
}

// The held connection lives as long as the window: it closes with it, a question asked
// meanwhile opens none, and the window opened again asks on a new one.
TEST_F(OverlayPlacedByHand, ItsConnectionToXClosesWithTheWindow) {
    const int before = x_connections_open;
    open();
    if (HasFatalFailure()) return;
    // (with no window manager, none names a window in front)
    ASSERT_TRUE(wait_until([&] { return window_->where() && window_->main_monitor(); }));
    (void)window_->foreground();
    EXPECT_GT(x_connections_open, before);
    close();
    EXPECT_TRUE(wait_until([&] { return x_connections_open == before; }))
        << x_connections_open - before << " connection(s) outlived the window";
    EXPECT_FALSE(window_->main_monitor());
    EXPECT_FALSE(window_->foreground());
    EXPECT_EQ(x_connections_open, before) << "a question opened a connection for a closed window";

    voice_.state = oru::model::VoiceConnectionState::connected;
    voice_.channel_id = oru::model::Snowflake{5};
    overlay_.voice_update(voice_);
    ASSERT_TRUE(wait_until([&] { return oru::desktop::gtk_overlay_window_id(*window_) != 0; }));
    EXPECT_TRUE(wait_until([&] { return window_->where() && window_->main_monitor(); }));
}

// The overlay opened as the program opens it, in voice, with two people in its roster;
// its page is loaded and lists them.
class WindowOverlay : public Window {
protected:
    void SetUp() override {
        Window::SetUp();
        if (HasFatalFailure()) return;
        main_pages_ = page_processes();
        oru::desktop::GtkOverlayHooks hooks;
        hooks.emit_to_main = [](std::string_view, std::string) -> std::optional<std::string> { return std::nullopt; };
        window_ = oru::desktop::make_gtk_overlay_window(*shell_, std::move(hooks));
        ASSERT_NE(window_, nullptr);
        overlay_.attach(window_);
        // Its page reads the overlay's state through them as it starts.
        oru::desktop::register_overlay_commands(overlay_);
        config_.enabled = true;
        config_.show_when = oru::model::ShowWhen::always;
        overlay_.apply_overlay_config(config_);
        overlay_.set_overlay_roster_state(*oru::json::Value::parse(
            R"([{"id":"1","name":"Ada","initials":"A","fill":"#3B6FD9","avatar":null,"muted":false,"deaf":false},)"
            R"({"id":"2","name":"Bora","initials":"B","fill":"#C2410C","avatar":null,"muted":false,"deaf":false}])"));
        voice_.state = oru::model::VoiceConnectionState::connected;
        voice_.channel_id = oru::model::Snowflake{5};
        overlay_.voice_update(voice_);
        ASSERT_TRUE(wait_until([&] { return overlay_.window_open() && oru::desktop::gtk_overlay_page(*window_); }));
        page_ = oru::desktop::gtk_overlay_page(*window_);
        ASSERT_TRUE(wait_until([&] { return eval("document.querySelectorAll('li').length", page_) == "2"; }));
    }
    void TearDown() override {
        voice_.state = oru::model::VoiceConnectionState::idle;
        voice_.channel_id.reset();
        overlay_.voice_update(voice_);
        EXPECT_TRUE(wait_until([&] { return oru::desktop::gtk_overlay_window_id(*window_) == 0; }));
        Window::TearDown();
        oru::desktop::clear_shell_commands();
    }
    // The overlay page's process: the one the main page's are not.
    std::vector<pid_t> overlay_pages() {
        auto all = page_processes();
        std::erase_if(all, [&](pid_t pid) { return std::ranges::find(main_pages_, pid) != main_pages_.end(); });
        return all;
    }
    std::string speaking_ring(int person) {
        return eval("String(getComputedStyle(document.querySelectorAll('li .avatar')[" + std::to_string(person) +
                        "]).boxShadow !== 'none')",
                    page_);
    }

    // The lines telling that a batch did not reach the overlay's page (a closed window
    // is told in the same words, with its own reason, and is not one of them).
    std::vector<std::string> page_losses() const {
        std::vector<std::string> out;
        std::istringstream in(log_.text());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("overlay: could not reach its window: ") && !line.ends_with("the window is closed"))
                out.push_back(line);
        return out;
    }

    LogCapture log_{"oru_desktop::overlay"};
    oru::desktop::Overlay overlay_;
    std::shared_ptr<oru::desktop::OverlayWindow> window_;
    oru::desktop::OverlayConfig config_;
    oru::model::VoiceStatus voice_;
    WebKitWebView* page_ = nullptr;
    std::vector<pid_t> main_pages_;
};

// A batch the overlay's page does not take is lost to it: said in the log as any
// failure to reach the overlay's window, with the page's error, once per batch.
TEST_F(WindowOverlay, ABatchThePageDoesNotTakeIsLogged) {
    const std::string failed = "overlay: could not reach its window: Error: refused by the test\n";
    EXPECT_EQ(log_.text().find(failed), std::string::npos) << log_.text();
    eval("window.__oruEvents = () => { throw new Error('refused by the test'); }; 'ok'", page_);
    overlay_.send_overlay_speaking(oru::model::Snowflake{1}, true);
    ASSERT_TRUE(wait_until([&] { return log_.text().find(failed) != std::string::npos; })) << log_.text();
    const std::string all = log_.text();
    EXPECT_EQ(all.find(failed), all.rfind(failed)) << all;
}

// A batch still under way when the overlay closes (its page busy in the handler) ends
// with the window: no failure of the page is logged for it, and its answer, told after
// the window has gone, reaches nothing of the window's.
TEST_F(WindowOverlay, ABatchUnderWayWhenTheOverlayClosesEndsWithoutAWord) {
    std::atomic<bool> busy = false;
    oru::desktop::register_shell_command("set_overlay_placing", [&](const oru::desktop::InvokeMessage&) {
        busy = true;
        return std::expected<std::string, std::string>("null");
    });
    ASSERT_EQ(eval(slow_event_handler("set_overlay_placing", 3000), page_), "ok");
    bool finalized = false;
    watch_finalized(page_, finalized);
    overlay_.send_overlay_speaking(oru::model::Snowflake{1}, true);
    ASSERT_TRUE(wait_until([&] { return busy.load(); })) << "the batch never reached the page";
    voice_.state = oru::model::VoiceConnectionState::idle;
    voice_.channel_id.reset();
    overlay_.voice_update(voice_);
    ASSERT_TRUE(wait_until([&] { return oru::desktop::gtk_overlay_window_id(*window_) == 0; }));
    page_ = nullptr;
    ASSERT_TRUE(wait_until([&] { return finalized; })) << "the overlay's view is still held";
    EXPECT_EQ(page_losses(), std::vector<std::string>{}) << log_.text();
}

// The overlay's page process ends as the overlay closes, as the main page's does with
// its window: left to notice by itself, it lived on, still writing to the log. The
// batch under way when it closes still ends without a word (its own test above).
TEST_F(WindowOverlay, ItsPageProcessEndsWhenTheOverlayCloses) {
    const auto pids = overlay_pages();
    ASSERT_EQ(pids.size(), 1u) << "the overlay's page process is not told apart";
    const auto running = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    };
    ASSERT_TRUE(running(pids.front()));
    voice_.state = oru::model::VoiceConnectionState::idle;
    voice_.channel_id.reset();
    overlay_.voice_update(voice_);
    ASSERT_TRUE(wait_until([&] { return oru::desktop::gtk_overlay_window_id(*window_) == 0; }));
    page_ = nullptr;
    // Looked at with the main loop standing still, as at the program's end, where the
    // overlay closes just before the loop stops: no later turn of it ends the process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (running(pids.front()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(pids.front())) << "the overlay's page process " << pids.front() << " outlived its close";
    // The main page is not the one ended.
    for (const pid_t pid : main_pages_) EXPECT_TRUE(running(pid)) << "a main page process " << pid << " ended";
    EXPECT_EQ(eval("1 + 1"), "2");
}

// The overlay's page whose process crashes is loaded again and shows the roster again
// (it asks for the overlay's state itself) and hears its events; one that crashes
// again soon after is left until the game shows the overlay again. The main page
// goes on untouched.
TEST_F(WindowOverlay, APageWhoseProcessCrashesComesBackOnceAndWhenShownAgain) {
    const std::string again = "overlay: the page's process ended (it crashed): loading the page again";
    const std::string not_again = "overlay: the page's process ended again (it crashed): it is not loaded again";
    const std::string shown = "overlay: the window is shown again: loading the page again";
    const auto crash_overlay = [&] {
        const auto pids = overlay_pages();
        ASSERT_EQ(pids.size(), 1u) << "the overlay's page process is not told apart";
        ::kill(pids.front(), SIGKILL);
    };
    const auto page_back = [&] {
        return wait_until([&] {
            return eval(
                       "String(typeof window.__before === 'undefined' && "
                       "document.querySelectorAll('li').length === 2)",
                       page_) == "true";
        });
    };
    eval("window.__main = 1; 'ok'");
    eval("window.__before = 1; 'ok'", page_);
    crash_overlay();
    ASSERT_TRUE(wait_until([&] { return log_.text().find(again) != std::string::npos; })) << log_.text();
    ASSERT_TRUE(page_back()) << "the overlay's page did not come back";
    overlay_.send_overlay_speaking(oru::model::Snowflake{1}, true);
    EXPECT_TRUE(wait_until([&] { return speaking_ring(0) == "true"; }));
    EXPECT_EQ(eval("String(window.__main)"), "1") << "the main page was loaded again";

    eval("window.__before = 1; 'ok'", page_);
    crash_overlay();
    ASSERT_TRUE(wait_until([&] { return log_.text().find(not_again) != std::string::npos; })) << log_.text();
    // Left blank, it is not loaded again by the overlay's events (run on the main loop:
    // given a second, none starts a load).
    int loads = 0;
    const gulong counting =
        g_signal_connect(page_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer n) {
                             if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(n);
                         }),
                         &loads);
    overlay_.send_overlay_speaking(oru::model::Snowflake{2}, true);
    EXPECT_FALSE(wait_until([&] { return loads > 0; }, std::chrono::seconds(1))) << "a left page was loaded again";
    g_signal_handler_disconnect(page_, counting);
    EXPECT_EQ(eval("String(window.__main)"), "1");
    EXPECT_EQ(log_.text().find(shown), std::string::npos);
    // Hidden (nothing full-screen in front) and shown again: loaded again, with the
    // state it missed.
    config_.show_when = oru::model::ShowWhen::fullscreen;
    overlay_.apply_overlay_config(config_);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(page_));
    ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_visible(top); }));
    config_.show_when = oru::model::ShowWhen::always;
    overlay_.apply_overlay_config(config_);
    ASSERT_TRUE(wait_until([&] { return log_.text().find(shown) != std::string::npos; })) << log_.text();
    ASSERT_TRUE(page_back()) << "the overlay's page did not come back when shown";
    EXPECT_TRUE(wait_until([&] { return speaking_ring(1) == "true"; }));
    const std::string all = log_.text();
    EXPECT_EQ(all.find(again), all.rfind(again)) << all;
    EXPECT_EQ(page_losses(), std::vector<std::string>{}) << all;
}

}  // namespace
