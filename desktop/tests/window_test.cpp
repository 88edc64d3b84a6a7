// The window under an X server (xvfb-run): the page paints, its tooltips reach the
// screen, a command's events reach the page before its answer, and outside
// navigations are refused.

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include <gio/gunixinputstream.h>

#include "oru/web/app_context.hpp"

#include "popup_pixels.hpp"
#include "x_click.hpp"
#include "x_screen.hpp"

#include "window_fixture.hpp"

// From <gdk/gdkx.h>, whose X11 names clash with the fixture's.
extern "C" gboolean gdk_x11_screen_supports_net_wm_hint(GdkScreen* screen, GdkAtom property);

using namespace window_test;

namespace {

// Each run of these tests starts with a page storage of its own: the web view keeps its
// local storage under the user's data folder, where a run found what an earlier run
// left (the guild navigation chosen, open tabs, the last channels) and its page opened
// otherwise than a first sign-in's. Set before anything asks GLib for that folder.
const bool own_data_folder = [] {
    static std::string folder = (std::filesystem::temp_directory_path() / "oru-window-tests-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return false;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return true;
}();

// Keeps the text of every log line.
class LinesSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LinesSink(std::vector<std::string>& lines) : lines_(lines) {}

protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
        lines_.emplace_back(m.payload.data(), m.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string>& lines_;
};

TEST_F(Window, PagePaints) {
    // The front end draws its sign-in form; wait for it, its fonts and its entrance
    // animation before taking the picture (a half-faded form has few colours).
    ASSERT_TRUE(wait_until([&] {
        return eval(
                   "document.querySelectorAll('input').length > 0 && document.fonts.status === 'loaded' && "
                   "document.getAnimations().every((a) => a.playState !== 'running')") == "true";
    }));
    // Not blank: many distinct colours (a blank or single-colour page has one or two).
    // On a busy machine the compositor may hand over a frame drawn before the form's
    // last paint, so the picture is taken again until it shows the page, within a bound.
    std::size_t seen = 0;
    const bool painted = wait_until([&] {
        cairo_surface_t* surface = snapshot();
        if (surface == nullptr) return false;
        if (const char* out = std::getenv("ORU_SCREENSHOT")) cairo_surface_write_to_png(surface, out);
        cairo_surface_flush(surface);
        const int w = cairo_image_surface_get_width(surface);
        const int h = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* px = cairo_image_surface_get_data(surface);
        std::set<std::uint32_t> colours;
        if (w > 100 && h > 100)
            for (int y = 0; y < h; y += 3)
                for (int x = 0; x < w; x += 3)
                    colours.insert(*reinterpret_cast<const std::uint32_t*>(px + y * stride + x * 4));
        cairo_surface_destroy(surface);
        seen = colours.size();
        return seen > 50u;
    });
    EXPECT_TRUE(painted) << "distinct colours in the last picture: " << seen;
}

TEST_F(Window, TheWindowsOwnBackgroundIsThePagesColour) {
    // What shows before the web engine's first frame: the page's colour, not the theme's.
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(shell_->window()));
    GdkRGBA* drawn = nullptr;
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &drawn, nullptr);
    ASSERT_NE(drawn, nullptr);
    GdkRGBA page;
    ASSERT_TRUE(gdk_rgba_parse(&page, std::string(oru::web::app_context().main_window.background).c_str()));
    EXPECT_TRUE(gdk_rgba_equal(drawn, &page)) << gdk_rgba_to_string(drawn);
    gdk_rgba_free(drawn);
}

TEST_F(Window, ATooltipLyingOverTheWindowIsOnTheScreen) {
    using namespace oru::test;
    // A button with a title in the page: its tooltip lies wholly over the window,
    // where tooltips stayed black boxes when the server kept them off the screen.
    ASSERT_TRUE(wait_until([&] { return eval("document.querySelectorAll('input').length > 0") == "true"; }));
    const std::string centre = eval(
        "const b = document.createElement('button'); b.textContent = 'probe'; b.title = 'Click to join';"
        "Object.assign(b.style, {position: 'fixed', left: '300px', top: '200px', width: '120px', height: '40px',"
        "  zIndex: '2147483647'});"
        "document.body.append(b); const r = b.getBoundingClientRect();"
        "`${Math.round(r.left + r.width / 2)},${Math.round(r.top + r.height / 2)}`");
    int cx = 0, cy = 0;
    ASSERT_EQ(std::sscanf(centre.c_str(), "%d,%d", &cx, &cy), 2) << centre;
    GtkWidget* window = GTK_WIDGET(shell_->window());
    int vx = 0, vy = 0, ox = 0, oy = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(shell_->view()), window, 0, 0, &vx, &vy));
    GdkWindow* under = gtk_widget_get_window(window);
    gdk_window_get_origin(under, &ox, &oy);
    GdkPixbuf* before = screen_picture(ox, oy, gdk_window_get_width(under), gdk_window_get_height(under));
    ASSERT_NE(before, nullptr);
    // Onto the button and a little across it, as a hand moves the pointer there.
    ASSERT_TRUE(move_pointer_to(ox + vx + cx - 20, oy + vy + cy));
    ASSERT_TRUE(wait_until([&] { return eval("document.querySelector('button[title]:hover') !== null") == "true"; }));
    ASSERT_TRUE(move_pointer_to(ox + vx + cx, oy + vy + cy));
    ASSERT_TRUE(wait_until([] { return mapped_popup() != nullptr; }, std::chrono::seconds(10))) << "no tooltip showed";
    GtkWindow* tip = mapped_popup();
    ASSERT_TRUE(popup_lies_over(tip, window));
    // The server shows a window on its parent's visual as it is drawn: without a
    // compositor the tooltip is on the root window's.
    EXPECT_TRUE(gdk_screen_is_composited(gtk_widget_get_screen(window)) ||
                on_the_root_visual(gtk_widget_get_window(GTK_WIDGET(tip))));
    const auto seen = popup_on_screen(tip, before, ox, oy, [](const std::function<bool()>& done) {
        return wait_until(done, std::chrono::seconds(5));
    });
    g_object_unref(before);
    EXPECT_LT(seen.marked_before, 0.005) << "the tooltip lies over more than a plain stretch";
    EXPECT_GT(seen.marked, 0.01) << "no text on the screen where the tooltip lies";
}

namespace {

// Where the display server has the window's frame, and its size.
std::pair<int, int> frame_origin(GdkWindow* gdk) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gdk, &r);
    return {r.x, r.y};
}

std::pair<int, int> frame_size(GdkWindow* gdk) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gdk, &r);
    return {r.width, r.height};
}

// Where the window stays: the same place for a while (the window manager places a
// window it maps again in a few steps).
std::pair<int, int> settled_origin(GdkWindow* gdk) {
    auto last = frame_origin(gdk);
    int same = 0;
    for (int i = 0; i < 60 && same < 6; ++i) {
        (void)wait_until([] { return false; }, std::chrono::milliseconds(50));
        const auto now = frame_origin(gdk);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

bool window_manager_maximizes() {
    return gdk_x11_screen_supports_net_wm_hint(gdk_screen_get_default(),
                                               gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
}

}  // namespace

// Hidden to the tray and shown again, the window stands where the user left it, not
// where the toolkit's rule for a new window (the screen's centre) would put it, also
// after a round of maximizing.
TEST_F(Window, AWindowShownAgainAfterAHideIsWhereItWas) {
    if (!window_manager_maximizes()) GTEST_SKIP() << "needs a window manager that maximizes";
    GtkWindow* window = shell_->window();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    ASSERT_NE(gdk, nullptr);
    // Moved and sized as the user does it: through the window manager, not the toolkit.
    const std::pair left_at{40, 30};
    gdk_window_move_resize(gdk, left_at.first, left_at.second, 900, 600);
    ASSERT_TRUE(wait_until([&] { return frame_origin(gdk) == left_at; }));
    ASSERT_EQ(settled_origin(gdk), left_at);
    const auto maximized = [gdk] { return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0; };
    gtk_window_maximize(window);
    ASSERT_TRUE(wait_until(maximized));
    gtk_window_unmaximize(window);
    ASSERT_TRUE(wait_until([&] { return !maximized(); }));
    ASSERT_EQ(settled_origin(gdk), left_at);
    for (int round = 1; round <= 2; ++round) {
        shell_->hide_main_window();
        ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        shell_->show_main_window();
        ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        EXPECT_EQ(settled_origin(gdk), left_at) << "shown again (" << round << ")";
    }
}

// Hidden while maximized or in full screen, the window comes back so, and once
// restored it stands at the place and size it had before: the window manager forgets
// them when the window is withdrawn.
TEST_F(Window, AWindowHiddenMaximizedOrFullScreenIsRestoredToItsPlace) {
    if (!window_manager_maximizes()) GTEST_SKIP() << "needs a window manager that maximizes";
    GtkWindow* window = shell_->window();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    ASSERT_NE(gdk, nullptr);
    struct Case {
        const char* what;
        GdkWindowState bit;
        void (*enter)(GtkWindow*);
        void (*leave)(GtkWindow*);
        std::pair<int, int> left_at;
        std::pair<int, int> size;
    };
    const Case cases[] = {
        {"maximized", GDK_WINDOW_STATE_MAXIMIZED, gtk_window_maximize, gtk_window_unmaximize, {110, 70}, {820, 560}},
        {"full screen",
         GDK_WINDOW_STATE_FULLSCREEN,
         gtk_window_fullscreen,
         gtk_window_unfullscreen,
         {150, 90},
         {760, 520}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gdk_window_move_resize(gdk, c.left_at.first, c.left_at.second, c.size.first, c.size.second);
        ASSERT_TRUE(wait_until([&] { return frame_origin(gdk) == c.left_at; }));
        ASSERT_EQ(settled_origin(gdk), c.left_at);
        const auto size = frame_size(gdk);
        const auto in_state = [&] { return (gdk_window_get_state(gdk) & c.bit) != 0; };
        c.enter(window);
        ASSERT_TRUE(wait_until(in_state));
        (void)settled_origin(gdk);
        shell_->hide_main_window();
        ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        shell_->show_main_window();
        ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        ASSERT_TRUE(wait_until(in_state)) << "shown again, no longer so";
        (void)settled_origin(gdk);
        c.leave(window);
        ASSERT_TRUE(wait_until([&] { return !in_state(); }));
        EXPECT_EQ(settled_origin(gdk), c.left_at);
        EXPECT_EQ(frame_size(gdk), size);
    }
}

// A kept place is put back as it was left: the window stands there, maximized when it
// was, and once hidden to the tray, shown and restored it stands there again; that place
// is what is kept for the next start. A place on no monitor is not put back.
TEST_F(Window, AKeptPlaceIsPutBackAndKeptAcrossAHide) {
    if (!window_manager_maximizes()) GTEST_SKIP() << "needs a window manager that maximizes";
    GtkWindow* window = shell_->window();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    ASSERT_NE(gdk, nullptr);
    const auto maximized = [gdk] { return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0; };
    const oru::desktop::Place kept{70, 50, 1000, 700, true};
    // As at a start: put back before the window is shown.
    gtk_widget_hide(GTK_WIDGET(window));
    ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    shell_->restore_place(kept);
    shell_->show_main_window();
    ASSERT_TRUE(wait_until(maximized));
    (void)settled_origin(gdk);
    EXPECT_EQ(shell_->place_to_keep(), kept);

    shell_->hide_main_window();
    ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    // The window manager takes the state away from the withdrawn window; quitting from
    // the tray now still keeps it maximized for the next start.
    (void)wait_until([&] { return !maximized(); }, std::chrono::seconds(2));
    EXPECT_EQ(shell_->place_to_keep(), kept) << "hidden to the tray maximized";
    shell_->show_main_window();
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    ASSERT_TRUE(wait_until(maximized)) << "shown again, no longer maximized";
    (void)settled_origin(gdk);
    gtk_window_unmaximize(window);
    ASSERT_TRUE(wait_until([&] { return !maximized(); }));
    EXPECT_EQ(settled_origin(gdk), (std::pair{kept.x, kept.y}));
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    EXPECT_EQ(std::pair(w, h), (std::pair{1000, 700}));
    ASSERT_TRUE(wait_until([&] { return shell_->place_to_keep() == oru::desktop::Place{70, 50, 1000, 700, false}; }));

    // Off every monitor (the screen is 1400x900): the window stays where it is.
    shell_->restore_place({3000, 2000, 800, 600, true});
    (void)settled_origin(gdk);
    EXPECT_FALSE(maximized());
    EXPECT_EQ(frame_origin(gdk), (std::pair{kept.x, kept.y}));
    EXPECT_EQ(shell_->place_to_keep(), (oru::desktop::Place{70, 50, 1000, 700, false}));

    // Hidden while not maximized, it is kept so.
    shell_->hide_main_window();
    ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    EXPECT_EQ(shell_->place_to_keep(), (oru::desktop::Place{70, 50, 1000, 700, false}));
}

TEST_F(Window, NoWebDriverMayTakeTheWindowWithoutTheTestFlag) {
    EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(shell_->view()));
    EXPECT_FALSE(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(shell_->view())));
}

// Images scrolled out of the message list stay in the engine's memory cache up to
// its bound for dead resources: the browser-sized default keeps the most of them.
TEST_F(Window, TheWebContextKeepsADocumentBrowsersCache) {
    EXPECT_EQ(webkit_web_context_get_cache_model(webkit_web_view_get_context(shell_->view())),
              WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
}

TEST(SoftwareGl, OnlyARenderNodeMeansAGpu) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("oru-dri-" + std::to_string(::getpid()));
    struct Case {
        const char* what;
        std::vector<const char*> nodes;  // empty files made in the folder; null: no folder
        bool software;
    };
    const Case cases[] = {
        {"no folder", {nullptr}, true},
        {"an empty folder", {}, true},
        {"a display card only", {"card0"}, true},
        {"a render node", {"card0", "renderD128"}, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        if (c.nodes.empty() || c.nodes.front() != nullptr) {
            fs::create_directories(root);
            for (const char* n : c.nodes) std::ofstream(root / n).put('\0');
        }
        EXPECT_EQ(oru::desktop::software_gl_only(root), c.software) << c.what;
    }
    fs::remove_all(root);
}

TEST(AutomationFlag, OnlyTheExactFlagAfterTheProgramPathCounts) {
    using V = std::vector<std::string>;
    const std::pair<V, bool> cases[] = {
        {{"oru"}, false},
        {{"oru", "--test-automation"}, true},
        {{"oru", "vell://invite/x", "--test-automation"}, true},
        {{"--test-automation"}, false},
        {{"oru", "--test-automation=1"}, false},
        {{"oru", "--TEST-AUTOMATION"}, false},
        {{}, false},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(oru::desktop::automation_requested(args), expected) << (args.empty() ? "" : args.back());
}

TEST_F(Window, CommandEventsArriveBeforeItsAnswer) {
    // Signing out publishes connection and snapshot events, then answers.
    oru::model::User user;
    user.username = "ada";
    on_strand([&] { client_->begin_session("http://127.0.0.1:9", "token", user); });
    eval(R"(
        window.__seen = [];
        const deliver = window.__oruEvents;
        window.__oruEvents = (batch) => {
            for (const [channel, payload] of batch) window.__seen.push(channel + ':' + (payload && payload.type));
            deliver(batch);
        };
        window.__post({kind: 'invoke', command: 'logout', args: {}})
            .then(r => window.__seen.push('answer:' + r.ok));
        'sent';
    )");
    ASSERT_TRUE(wait_until([&] { return eval("window.__seen.some(s => s.startsWith('answer'))") == "true"; }));
    const std::string seen = eval("window.__seen.join(',')");
    const auto answer = seen.find("answer:");
    const auto connection = seen.find("client://event:connection");
    ASSERT_NE(connection, std::string::npos) << seen;
    EXPECT_LT(connection, answer) << seen;
}

TEST_F(Window, UnknownAndRefusedCommandsAnswerAnErrorNamingThem) {
    eval(R"(
        window.__err = null;
        window.__post({kind: 'invoke', command: 'no_such_command', args: {}})
            .then(r => window.__err = JSON.stringify(r));
        'sent';
    )");
    ASSERT_TRUE(wait_until([&] { return eval("window.__err !== null") == "true"; }));
    const std::string reply = eval("window.__err");
    EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << reply;
    EXPECT_NE(reply.find("command no_such_command not found"), std::string::npos) << reply;

    // Through the scheme: a refusal is a JSON error with a status other than 200.
    struct Case {
        const char* command;
        const char* method;
        const char* body;  // a raw body, or marked as the arguments' JSON text
        bool json;
        const char* starts;
        const char* says;
    };
    const char* const bytes = "new Uint8Array([1, 2])";
    const Case cases[] = {
        // The body reads its headers: none given.
        {"upload_attachment", "POST", bytes, false, "400 application/json", "upload: x-channel-id"},
        {"create_emoji", "POST", bytes, false, "400 application/json", "emoji: x-guild-id"},
        {"no_such_command", "POST", bytes, false, "400 application/json", "command no_such_command not found"},
        // A command that reads JSON arguments refuses a raw body; a built-in function
        // takes none.
        {"cancel_upload", "POST", bytes, false, "400 application/json", "the IPC call used a bytes payload"},
        {"plugin:window|set_title", "POST", bytes, false, "400 application/json", "malformed message to the shell"},
        // Arguments that are no JSON object are refused; a raw-body command given
        // arguments says it expected a raw body.
        {"cancel_upload", "POST", "'[1, 2]'", true, "400 application/json", "malformed message to the shell"},
        {"plugin:window|set_title", "POST", "'{\"value\"'", true, "400 application/json",
         "malformed message to the shell"},
        {"upload_attachment", "POST", "'{}'", true, "400 application/json", "expected a raw body"},
        // Unmarked, a body that happens to be JSON text (an upload of a JSON file) is
        // still a raw body: the command reads its headers, not the text as arguments.
        {"upload_attachment", "POST", "'{\"x-channel-id\": \"1\"}'", false, "400 application/json",
         "upload: x-channel-id"},
        {"create_emoji", "POST", "'{}'", false, "400 application/json", "emoji: x-guild-id"},
        {"upload_attachment", "GET", nullptr, false, "405 application/json", "commands are called with POST"},
    };
    for (const auto& c : cases) {
        const std::string init = std::string("{method: '") + c.method + "'" +
                                 (c.body ? std::string(", body: ") + c.body : std::string()) +
                                 (c.json ? ", headers: {'x-call-arguments': 'json'}" : "") + "}";
        eval(std::string(R"(
            window.__raw = null;
            fetch('/__command/)") +
             c.command + "', " + init + R"()
                .then(async r => window.__raw = r.status + ' ' + r.headers.get('Content-Type') + ' ' + await r.text());
            'sent';
        )");
        ASSERT_TRUE(wait_until([&] { return eval("window.__raw !== null") == "true"; })) << c.command;
        const std::string raw = eval("window.__raw");
        EXPECT_EQ(raw.rfind(c.starts, 0), 0u) << raw;
        EXPECT_NE(raw.find(c.says), std::string::npos) << raw;
    }
}

// A large answer reaches the page whole: an unknown command's answer names it.
TEST_F(Window, ALargeAnswerReachesThePageWhole) {
    const std::size_t name_bytes = (std::size_t{1} << 20) + 1000;
    eval("window.__big = null; window.__post({kind: 'invoke', command: 'y'.repeat(" + std::to_string(name_bytes) +
         "), args: {}}).then(r => window.__big = r.ok + ' ' + r.error.length + ' ' + "
         "(r.error.match(/y+/) || [''])[0].length); 'sent';");
    ASSERT_TRUE(wait_until([&] { return eval("window.__big !== null") == "true"; }));
    const std::string seen = eval("window.__big");
    // "command y… not found"
    EXPECT_EQ(seen, "false " + std::to_string(name_bytes + 18) + " " + std::to_string(name_bytes));
}

// A body is read whole across the window's read chunks, and a read that fails says
// why, once.
TEST(StreamRead, ABodyIsReadWholeOrItsFailureSaysWhy) {
    const std::string big = [] {
        std::string s(600001, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
        return s;
    }();
    struct Case {
        const char* what;
        std::function<GInputStream*()> stream;
        std::optional<std::size_t> hint;
        std::optional<std::string> body;  // none: the read fails
    };
    const auto memory = [](const std::string& text) {
        return [text] {
            GBytes* bytes = g_bytes_new(text.data(), text.size());
            GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
            return s;
        };
    };
    const Case cases[] = {
        {"larger than a chunk, not a multiple of it", memory(big), std::nullopt, big},
        {"a length given short of the body", memory(big), std::size_t{10}, big},
        {"empty", memory(""), std::size_t{0}, std::string()},
        // A directory cannot be read as a stream of bytes.
        {"unreadable", [] { return g_unix_input_stream_new(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), TRUE); },
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int calls = 0;
        std::expected<std::string, std::string> got = std::unexpected(std::string("not answered"));
        GInputStream* stream = c.stream();
        oru::desktop::read_stream_to_end(stream, c.hint, [&](std::expected<std::string, std::string> read) {
            ++calls;
            got = std::move(read);
        });
        g_object_unref(stream);
        ASSERT_TRUE(wait_until([&] { return calls > 0; }, std::chrono::seconds(10)));
        if (c.body) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_TRUE(*got == *c.body) << got->size() << " bytes of " << c.body->size();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_NE(got.error().find("directory"), std::string::npos) << got.error();
        }
        // No second answer follows.
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(Window, OutsideNavigationIsRefused) {
    // Every refusal is logged with the target's scheme only.
    std::vector<std::string> refusals;
    auto sink = std::make_shared<LinesSink>(refusals);
    auto log = oru::base::logger("oru_desktop::navigation");
    log->sinks().push_back(sink);
    std::vector<std::string> committed;
    g_signal_connect(shell_->view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
                         if (e == WEBKIT_LOAD_COMMITTED)
                             static_cast<std::vector<std::string>*>(p)->emplace_back(webkit_web_view_get_uri(v));
                     }),
                     &committed);
    eval("window.__marker = 1; 'ok'");
    struct Case {
        const char* target;
        const char* logged;
    };
    const Case cases[] = {{"https://example.org/?token=secret", "refused to show a https page in the window"},
                          {"file:///etc/passwd", "refused to show a file page in the window"},
                          {"oru://elsewhere/", "refused to show a oru page in the window"}};
    for (const auto& c : cases) {
        const std::size_t before = refusals.size();
        webkit_web_view_load_uri(shell_->view(), c.target);
        ASSERT_TRUE(wait_until([&] { return refusals.size() > before; })) << c.target;
        EXPECT_EQ(refusals.back(), c.logged);
    }
    // A page's own attempt to leave is refused as well; the page stays as it was.
    const std::size_t before = refusals.size();
    eval("location.href = 'https://example.org/'; 'ok'");
    ASSERT_TRUE(wait_until([&] { return refusals.size() > before; }));
    EXPECT_EQ(eval("String(window.__marker)"), "1");
    EXPECT_TRUE(committed.empty()) << committed.front();
    log->sinks().pop_back();
}

TEST_F(Window, ASecondStartsLinkReachesTheReadyPageOnce) {
    eval(R"(
        window.__links = [];
        const deliver = window.__oruEvents;
        window.__oruEvents = (batch) => {
            for (const [channel, payload] of batch)
                if (channel === 'deeplink://open') window.__links.push(JSON.stringify(payload));
            deliver(batch);
        };
        window.__taken = 'waiting';
        window.__post({kind: 'invoke', command: 'take_pending_deep_link', args: {}})
            .then(r => { window.__taken = r.ok + ':' + JSON.stringify(r.value); });
        'sent';
    )");
    ASSERT_TRUE(wait_until([&] { return eval("window.__taken") != "waiting"; }));
    EXPECT_EQ(eval("window.__taken"), "true:null");
    // The link comes through the desktop's event and on the command line: twice in a moment.
    const std::vector<std::string> later = {"/usr/bin/oru", "--flag", "VELL://dm/5?message=6"};
    EXPECT_EQ(shell_->on_second_instance(later), 1u);
    EXPECT_EQ(shell_->on_second_instance(later), 1u);
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__links.length)") == "1"; }));
    // Nothing more arrives after the first: drain whatever is queued, then look again.
    eval("'flush'");
    EXPECT_EQ(eval("window.__links.join('|')"), R"({"kind":"dm","channelId":"5","messageId":"6"})");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell_->window())));
}

}  // namespace
