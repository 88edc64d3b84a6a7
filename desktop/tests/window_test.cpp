// The window under an X server (xvfb-run): the page paints, a command's events
// reach the page before its answer, and outside navigations are refused.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>

#include <gio/gunixinputstream.h>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/client_core/client.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/base/log.hpp"
#include "oru/desktop/gtk/overlay_window.hpp"
#include "oru/desktop/overlay.hpp"
#include "oru/desktop/overlay_commands.hpp"
#include "oru/desktop/shell.hpp"
#include "oru/desktop/shell_commands.hpp"
#include "oru/json/document.hpp"
#include "oru/web/app_context.hpp"

#include "held_heap.hpp"
#include "log_capture.hpp"
#include "popup_pixels.hpp"
#include "x_click.hpp"
#include "x_screen.hpp"

#include <spdlog/sinks/base_sink.h>
#include <set>

namespace fs = std::filesystem;
namespace cc = oru::client_core;
using oru::desktop::Shell;

namespace {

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

// Runs the main loop until `done` holds or the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        data_ = fs::temp_directory_path() / ("oru-window-" + std::to_string(::getpid()));
        fs::remove_all(data_);
        auto config = cc::client_config_in("Oru", data_, credentials_);
        adjust(config);
        cc::ClientHooks hooks;
        hooks.start_gateway = &cc::gateway::start_gateway;
        auto client = cc::Client::create(std::move(config), io_.get_executor(), std::move(hooks));
        ASSERT_TRUE(client.has_value());
        client_ = *client;
        runtime_ = std::thread([this] { io_.run(); });
        shell_ = std::make_unique<Shell>(client_, oru::desktop::AutostartPlace{}, automation());
        before_load();
        shell_->show_main_window();
        g_signal_connect(shell_->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                             if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                         }),
                         &loaded_);
        // A page that stops answering because its process ended says why.
        ended_handler_ = g_signal_connect(
            shell_->view(), "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer) {
                ADD_FAILURE() << "the page's process ended: "
                              << (why == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                                  : why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                                    : "ended by the shell");
            }),
            nullptr);
        ASSERT_TRUE(wait_until([&] { return loaded_; }));
        // The page's scripts are modules: wait until its runtime is in place.
        ASSERT_TRUE(wait_until([&] { return eval("typeof window.__oruEvents") == "function"; }));
    }

    // A fixture's changes to the client's configuration.
    virtual void adjust(cc::ClientConfig&) {}
    // What a fixture does once the window has started loading its page.
    virtual void before_load() {}
    // Whether the shell is built as under a WebDriver test (--test-automation).
    virtual bool automation() const { return false; }

    // Runs `f` on the client's strand and waits for its answer: the client's parts are
    // reached there only, and nothing the strand runs waits on this main loop.
    template <class F>
    auto on_strand(F f) {
        return boost::asio::post(client_->executor(), boost::asio::use_future(std::move(f))).get();
    }
    std::optional<oru::model::SessionInfo> session_info() {
        return on_strand([this] { return client_->session_info(); });
    }

    void TearDown() override {
        shell_.reset();
        // The client ends as the program ends it, before its runtime stops: work it
        // still has on its blocking threads (the page's read of the stored session at
        // boot) answers on the runtime, which must still be there to take the answer.
        if (client_) {
            auto ended = boost::asio::co_spawn(client_->executor(), client_->shutdown(), boost::asio::use_future);
            EXPECT_TRUE(
                wait_until([&] { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        }
        work_.reset();
        io_.stop();
        if (runtime_.joinable()) runtime_.join();
        // The handle's last copy goes after the runtime: its end reaches the client's parts.
        client_.reset();
        fs::remove_all(data_);
    }

    // A picture of what the view shows, or nullptr.
    cairo_surface_t* snapshot(WebKitWebView* view = nullptr) {
        struct Shot {
            bool done = false;
            cairo_surface_t* surface = nullptr;
        } shot;
        webkit_web_view_get_snapshot(
            view ? view : shell_->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* r, gpointer p) {
                auto* out = static_cast<Shot*>(p);
                out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), r, nullptr);
                out->done = true;
            },
            &shot);
        EXPECT_TRUE(wait_until([&] { return shot.done; }));
        return shot.surface;
    }

    // The script's value as text (in the main page, or in `view`). A script may call the
    // shell as the page's runtime does with window.__post({kind, command | function,
    // args}), which answers {ok, value} or {ok, error}.
    std::string eval(const std::string& script, WebKitWebView* view = nullptr) {
        struct Result {
            bool done = false;
            std::string text;
        } result;
        const std::string run = R"(window.__post = m => fetch('/__command/' +
                encodeURIComponent(m.kind === 'builtin' ? m.function : m.command),
                {method: 'POST', headers: {'Content-Type': 'application/json', 'x-call-arguments': 'json'},
                 body: JSON.stringify(m.args ?? {})})
            .then(async r => { const t = await r.text(); const v = t ? JSON.parse(t) : null;
                               return r.ok ? {ok: true, value: v} : {ok: false, error: v}; });
)" + script;
        webkit_web_view_evaluate_javascript(
            view ? view : shell_->view(), run.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* r, gpointer p) {
                auto* out = static_cast<Result*>(p);
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), r, &error);
                if (v) {
                    char* s = jsc_value_to_string(v);
                    out->text = s ? s : "";
                    g_free(s);
                    g_object_unref(v);
                } else {
                    out->text = std::string("error: ") + (error ? error->message : "?");
                    g_clear_error(&error);
                }
                out->done = true;
            },
            &result);
        EXPECT_TRUE(wait_until([&] { return result.done; }));
        return result.text;
    }

    // A call made as the page makes it (see window.__post), waited for: its answer as
    // JSON text, {"ok":true,"value":...} or {"ok":false,"error":...}.
    std::string call(const std::string& message, WebKitWebView* view = nullptr) {
        eval("window.__answer = undefined; window.__post(" + message +
                 ").then(r => window.__answer = JSON.stringify(r)); 'sent'",
             view);
        EXPECT_TRUE(wait_until([&] { return eval("window.__answer !== undefined", view) == "true"; })) << message;
        return eval("String(window.__answer)", view);
    }

    // The overlay's page in a window of its own, as the overlay opens it, loaded.
    struct OverlayPage {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        bool finalized = false;  // the view's last reference went
    };
    void open_overlay_page(OverlayPage& page) {
        page.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        page.view = shell_->open_page_view("overlay", "overlay.html");
        // (Data set on an object is let go when it is finalized; its weak references are
        // told already at its dispose, which destroying its window does whatever holds it.)
        g_object_set_data_full(G_OBJECT(page.view), "oru-test-finalized", &page.finalized,
                               [](gpointer p) { *static_cast<bool*>(p) = true; });
        bool loaded = false;
        const gulong handler =
            g_signal_connect(page.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                 if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                             }),
                             &loaded);
        gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(page.view));
        gtk_widget_show_all(page.window);
        ASSERT_TRUE(wait_until([&] { return loaded; }));
        g_signal_handler_disconnect(page.view, handler);
        ASSERT_TRUE(wait_until([&] { return eval("typeof window.__oruEvents", page.view) == "function"; }));
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::thread runtime_;
    fs::path data_;
    cc::ClientPtr client_;
    std::unique_ptr<Shell> shell_;
    std::shared_ptr<cc::MemoryCredentialStore> credentials_ = std::make_shared<cc::MemoryCredentialStore>();
    bool loaded_ = false;
    // The handler that fails a test whose page's process ends.
    gulong ended_handler_ = 0;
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

TEST_F(Window, ThePageCannotForceACollectionNorReadItsHeapWithoutTheTestFlag) {
    EXPECT_EQ(eval("typeof window.__oruCollectGarbage"), "undefined");
    EXPECT_EQ(eval("typeof window.__oruScriptHeap"), "undefined");
    EXPECT_EQ(eval("typeof window.__oruCHeap"), "undefined");
}

class WindowUnderAutomation : public Window {
protected:
    bool automation() const override { return true; }
};

TEST_F(WindowUnderAutomation, ThePageForcesAFullCollectionOfItsScriptHeap) {
    // Objects held strongly until the very script that drops them asks for the
    // collection and then looks: the engine's own collector has no moment between
    // the drop and the look (nothing there allocates, so nothing there can start
    // one), so only the forced collection can have taken them. They are made in an
    // earlier script, as weak references keep their target alive to the end of the
    // script that made them.
    ASSERT_EQ(eval("window.__oruHeld = []; window.__oruWeak = []; "
                   "for (let i = 0; i < 64; i++) { const o = { payload: new Array(256).fill(i) }; "
                   "window.__oruHeld.push(o); window.__oruWeak.push(new WeakRef(o)); } "
                   "'made'"),
              "made");
    const std::string gone = eval(
        "(() => { const held = window.__oruHeld, weak = window.__oruWeak; "
        "for (let i = 0; i < held.length; i++) held[i] = undefined; "
        "window.__oruCollectGarbage(); "
        "let gone = 0; for (let i = 0; i < weak.length; i++) if (weak[i].deref() === undefined) gone++; "
        "return String(gone); })()");
    // The collector scans the stack conservatively: a stale copy of a pointer may
    // keep one or two of them.
    ASSERT_FALSE(gone.empty());
    ASSERT_EQ(gone.find_first_not_of("0123456789"), std::string::npos) << gone;
    EXPECT_GE(std::stoi(gone), 56) << gone << " of 64 collected";
}

TEST_F(WindowUnderAutomation, ThePageReadsItsScriptHeapsLiveObjectsByClass) {
    // What the page holds is counted: 5000 maps kept add 5000 to the class's count.
    const auto maps = [&] {
        return eval(
            "(() => { const h = window.__oruScriptHeap(); "
            "return h.heapCapacity > 0 ? String(h.objectTypeCounts.Map ?? 0) : 'empty'; })()");
    };
    const auto is_count = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    const std::string before = maps();
    ASSERT_TRUE(is_count(before)) << before;
    ASSERT_EQ(eval("window.__oruKept = Array.from({ length: 5000 }, () => new Map()); 'kept'"), "kept");
    const std::string after = maps();
    ASSERT_TRUE(is_count(after)) << after;
    EXPECT_GE(std::stol(after) - std::stol(before), 5000) << before << " -> " << after;
}

TEST_F(WindowUnderAutomation, ThePageReadsWhatTheCLibrarysHeapHandsOut) {
    // A canvas drawn in software keeps its pixels in the C library's heap: one of
    // 2000 x 2000 kept adds its 16 MB to what the heap hands out. (The process's
    // other threads allocate and free meanwhile: the bound leaves them room.)
    const auto in_use = [&] {
        return eval(
            "(() => { const h = window.__oruCHeap(); "
            "return h.arena > 0 && h.free >= 0 ? String(h.inUse) : 'empty'; })()");
    };
    const auto is_count = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    const std::string before = in_use();
    ASSERT_TRUE(is_count(before)) << before;
    ASSERT_EQ(eval("(() => { const c = document.createElement('canvas'); c.width = c.height = 2000; "
                   "const g = c.getContext('2d'); g.fillStyle = '#c00'; g.fillRect(0, 0, 2000, 2000); "
                   "window.__oruCanvas = c; return g.getImageData(1999, 1999, 1, 1).data.join(); })()"),
              "204,0,0,255");
    const std::string after = in_use();
    ASSERT_TRUE(is_count(after)) << after;
    EXPECT_GE(std::stoll(after) - std::stoll(before), 12'000'000) << before << " -> " << after;
}

// The log as the window starts: the start-up bench reads the main page's first frame
// there, with the page's own timings.
class WindowStartLog : public Window {
protected:
    void SetUp() override {
        log_->sinks().push_back(sink_);
        Window::SetUp();
    }
    void TearDown() override {
        Window::TearDown();
        log_->sinks().pop_back();
    }
    std::vector<std::string> lines() { return sink_->lines(); }
    // How many lines logged so far begin with `text`.
    long count(std::string_view text) {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(text); });
    }
    // The page (the main one by default) posts a start-up mark: the answer's status.
    std::string post_mark(const std::string& name, const std::string& body, WebKitWebView* view = nullptr) {
        eval("window.__settled = 'no'; fetch('/__mark/" + name + "', {method: 'POST', body: '" + body +
                 "'}).then((r) => { window.__settled = String(r.status); }); 'ok'",
             view);
        std::string status;
        EXPECT_TRUE(wait_until([&] { return (status = eval("String(window.__settled)", view)) != "no"; })) << name;
        return status;
    }

private:
    // Lines logged from any thread, read on this one.
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(this->mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& m) override {
            lines_.emplace_back(m.payload.data(), m.payload.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    std::shared_ptr<spdlog::logger> log_ = oru::base::logger("oru_desktop");
};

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
    for (const auto& l : all) EXPECT_FALSE(l.starts_with("events did not reach the page")) << l;
}

// The web engine's page processes under this one (the sandbox starts them through
// a process of its own).
std::vector<pid_t> page_processes() {
    std::vector<pid_t> found;
    const auto parent_of = [](pid_t pid) -> pid_t {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    };
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command != "WebKitWebProces") continue;
        const pid_t pid = std::stoi(name);
        for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
            if (p == ::getpid()) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

// A page whose process crashes is loaded again and hears the program's events in its
// new document; one that crashes again soon after is not loaded over and over.
TEST_F(WindowStartLog, APageWhoseProcessCrashesIsLoadedAgainOnce) {
    g_signal_handler_disconnect(shell_->view(), ended_handler_);
    const std::string again = "the page's process ended (it crashed): loading the page again";
    const std::string not_again = "the page's process ended again (it crashed): it is not loaded again";
    // Killed, the process has ended as a crash ends it.
    auto crash_page = [&] {
        const auto pids = page_processes();
        ASSERT_FALSE(pids.empty()) << "no page process found";
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
    };
    // The batches the new document is handed before its runtime is there.
    WebKitUserScript* keep = webkit_user_script_new("window.__oruEarly = []; window.__kept = window.__oruEarly;",
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(shell_->view()), keep);
    webkit_user_script_unref(keep);
    eval("window.__before = 1; 'ok'");
    crash_page();
    ASSERT_TRUE(wait_until([&] { return count(again) > 0; }));
    // Sent while the page's process is gone: it waits for the new document.
    shell_->queue().push_event("test://meanwhile", "null");
    ASSERT_TRUE(wait_until([&] {
        return eval("typeof window.__oruEvents === 'function' && typeof window.__before") == "undefined";
    })) << "the page was not loaded again";
    EXPECT_EQ(eval("JSON.stringify((window.__kept || []).flat().map((e) => e[0]))"), R"(["test://meanwhile"])");
    // Events reach the new document's runtime and none is lost to the old one's end.
    eval(R"(
        window.__seen = [];
        const deliver = window.__oruEvents;
        window.__oruEvents = (batch) => { for (const [c] of batch) window.__seen.push(c); deliver(batch); };
        'ok';
    )");
    shell_->queue().push_event("test://after", "null");
    EXPECT_TRUE(wait_until([&] { return eval("window.__seen.includes('test://after')") == "true"; }));
    crash_page();
    ASSERT_TRUE(wait_until([&] { return count(not_again) > 0; }));
    EXPECT_EQ(count(again), 1);
    // The page left blank, the program's events are not kept for it without end.
    for (int i = 0; i < 3; ++i) shell_->queue().push_event("test://left", "null");
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(shell_->queue().take_all().empty()) << "events are kept for a page that is not there";
    // Shown again (from the tray, a second start), the window loads its page again.
    shell_->show_main_window();
    ASSERT_TRUE(wait_until([&] { return count("the window is shown again: loading the page again") > 0; }));
    EXPECT_TRUE(wait_until([&] { return eval("typeof window.__oruEvents") == "function"; }))
        << "the page did not come back";
    EXPECT_EQ(eval("location.protocol"), "oru:");
    for (const auto& l : lines()) EXPECT_FALSE(l.starts_with("events did not reach the page")) << l;
}

// A page whose process ends while its first load is under way (nothing committed, so
// nothing to reload) is loaded again from its address.
class WindowFirstLoadCrash : public WindowStartLog {
protected:
    void before_load() override {
        g_signal_connect(shell_->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                             auto* f = static_cast<WindowFirstLoadCrash*>(p);
                             if (e == WEBKIT_LOAD_STARTED) f->started_ = true;
                             if (e == WEBKIT_LOAD_COMMITTED) f->committed_ = true;
                         }),
                         this);
        ASSERT_TRUE(wait_until([&] { return started_ && !page_processes().empty(); }));
        killed_before_commit_ = !committed_;
        for (pid_t pid : page_processes()) ::kill(pid, SIGKILL);
        ASSERT_TRUE(wait_until([&] { return count("the page's process ended") > 0; }));
    }
    bool started_ = false;
    bool committed_ = false;
    bool killed_before_commit_ = false;
};

TEST_F(WindowFirstLoadCrash, ThePageIsLoadedFromItsAddress) {
    if (!killed_before_commit_) GTEST_SKIP() << "the first load committed before its process could be ended";
    EXPECT_EQ(eval("location.protocol"), "oru:");
    EXPECT_EQ(count("the page's process ended (it crashed): loading the page again"), 1);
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

// The start-up's work done (the first messages shown), the heap gives back the pages
// its arenas keep for what the start freed: a block freed inside an arena (once a
// large block of its own was freed, glibc takes blocks up to that size from the
// arena) no longer stays with the process.
TEST_F(WindowStartLog, TheHeapGivesBackItsFreePagesOnceTheFirstMessagesAreShown) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the heap is not glibc's";
#endif
    ASSERT_TRUE(wait_until([&] { return count("the page's timings at its first frame") > 0; }));
    const oru::desktop::test::HeldFreedBlock block;
    if (!block.kept()) GTEST_SKIP() << "the freed block's pages were not kept: the case shows nothing";
    EXPECT_EQ(post_mark("shown", "origin=3"), "200");
    const bool released = wait_until([&] { return block.given_back(); }, std::chrono::seconds(5));
    EXPECT_TRUE(released) << "held " << block.held() << " KiB, now " << oru::desktop::test::anonymous_kib() << " KiB";
}

// The web process's account of a release of its heap's free pages, logged as the
// page module answers: its anonymous memory before and after, in KiB.
struct PageRelease {
    long before = -1;
    long after = -1;
};
// Hides the window and reads the web process's answer to the release that asks for,
// or nothing when none comes.
std::optional<PageRelease> release_on_hide(GtkWidget* window, const std::function<std::vector<std::string>()>& lines) {
    const std::string_view head = "the web process released its free heap: ";
    const auto answers = [&] {
        std::vector<std::string> found;
        for (auto& l : lines())
            if (l.starts_with(head)) found.push_back(std::move(l));
        return found;
    };
    const auto earlier = answers().size();
    gtk_widget_hide(window);
    std::vector<std::string> now;
    if (!wait_until([&] { return (now = answers()).size() > earlier; })) return std::nullopt;
    PageRelease r;
    if (std::sscanf(now.back().c_str() + head.size(), "%ld -> %ld KiB", &r.before, &r.after) != 2) return std::nullopt;
    return r;
}

// Hidden, the window has its web process give back the free pages its C heap keeps;
// the process answers with its memory before and after.
TEST_F(WindowStartLog, AHiddenWindowsWebProcessReleasesItsFreeHeap) {
    // A release that gives back little is logged below the usual level.
    const auto logger = oru::base::logger("oru_desktop");
    const auto level = logger->level();
    logger->set_level(spdlog::level::debug);
    struct Restore {
        std::shared_ptr<spdlog::logger> logger;
        spdlog::level::level_enum level;
        ~Restore() { logger->set_level(level); }
    } restore{logger, level};
    const auto release = release_on_hide(GTK_WIDGET(shell_->window()), [&] { return lines(); });
    ASSERT_TRUE(release.has_value()) << "the page module did not answer";
    EXPECT_GT(release->before, 0);
    EXPECT_GT(release->after, 0);
}

class WindowStartLogUnderAutomation : public WindowStartLog {
protected:
    bool automation() const override { return true; }
};

// Under a WebDriver test both page modules load: the test module leaves the web
// process's heap a freed 24 MiB block whose pages it keeps, and hiding the window
// gives them back.
TEST_F(WindowStartLogUnderAutomation, AFreedBlockInTheWebProcessIsGivenBackWhenTheWindowIsHidden) {
    const std::string kept = eval("String(window.__oruHoldFreedBlock())");
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(kept.find_first_not_of("-0123456789"), std::string::npos) << kept;
    if (std::stol(kept) < 20 * 1024) GTEST_SKIP() << "the freed block's pages were not kept (" << kept << " KiB)";
    const auto release = release_on_hide(GTK_WIDGET(shell_->window()), [&] { return lines(); });
    ASSERT_TRUE(release.has_value()) << "the page module did not answer";
    // The page goes on working meanwhile and may take part of the 24 MiB block again
    // (15.7 and 16.6 MiB came back on loaded machines; without a release nothing does):
    // half of it back is the release.
    EXPECT_GE(release->before - release->after, 12 * 1024)
        << "kept " << kept << " KiB; " << release->before << " -> " << release->after << " KiB";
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

// Forgets the shell commands a test registered, however it ends.
struct ShellCommandsCleared {
    ~ShellCommandsCleared() { oru::desktop::clear_shell_commands(); }
};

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

// A call the page made before its process ended is answered after the page was
// loaded again, and after it was left: the answer goes nowhere (its document is
// gone), never into the new document, whose own calls get their own answers.
TEST_F(WindowStartLog, AnswersOwedToAnEndedPageReachNoOtherDocument) {
    g_signal_handler_disconnect(shell_->view(), ended_handler_);
    ShellCommandsCleared cleared;
    // The test's calls carry a tag and wait for the test; the page's own are answered.
    std::mutex held_mutex;
    std::map<std::string, oru::desktop::ShellReply> held;
    oru::desktop::register_deferred_shell_command(
        "get_update_status", [&](const oru::desktop::InvokeMessage& call, oru::desktop::ShellReply reply) {
            const auto* args = std::get_if<oru::json::Value>(&call.payload);
            const auto* tag = args ? args->find("tag") : nullptr;
            if (!tag || !tag->is_string()) return reply(std::string(R"({"state":"upToDate","startup":false})"));
            std::lock_guard lock(held_mutex);
            held.emplace(tag->as_string(), std::move(reply));
        });
    const auto answer = [&](const std::string& tag) {
        oru::desktop::ShellReply reply;
        {
            std::lock_guard lock(held_mutex);
            reply = std::move(held.at(tag));
        }
        reply("\"" + tag + "\"");
    };
    // The page calls; its answer lands in window.__held.
    const auto start_call = [&](const std::string& tag) {
        ASSERT_EQ(eval("window.__before = 1; window.__held = undefined; "
                       "window.__post({kind: 'invoke', command: 'get_update_status', args: {tag: '" +
                       tag + "'}}).then(r => { window.__held = JSON.stringify(r); }); 'sent'"),
                  "sent");
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(held_mutex);
            return held.contains(tag);
        }));
    };
    const auto crash_page = [] {
        const auto pids = page_processes();
        ASSERT_FALSE(pids.empty()) << "no page process found";
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
    };
    const auto new_document = [&] {
        return wait_until(
            [&] { return eval("typeof window.__oruEvents === 'function' && typeof window.__before") == "undefined"; });
    };
    const std::string unknown = "{kind: 'invoke', command: 'no_such_command', args: {}}";
    const std::string unknown_answer = R"({"ok":false,"error":"command no_such_command not found"})";

    start_call("ended");
    crash_page();
    ASSERT_TRUE(wait_until([&] { return count("the page's process ended (it crashed)") > 0; }));
    ASSERT_TRUE(new_document()) << "the page was not loaded again";
    start_call("new");
    answer("ended");
    // Answers are taken in order: once a later call is answered, the owed one was.
    EXPECT_EQ(call(unknown), unknown_answer);
    EXPECT_EQ(eval("String(window.__held)"), "undefined") << "the ended page's answer reached the new document";
    answer("new");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__held)") != "undefined"; }));
    EXPECT_EQ(eval("window.__held"), R"({"ok":true,"value":"new"})");

    // Ended again soon after, the page is left with a call out; its answer comes while
    // no document is there, and the page shown again is answered as before.
    start_call("left");
    crash_page();
    ASSERT_TRUE(wait_until([&] { return count("the page's process ended again (it crashed)") > 0; }));
    answer("left");
    shell_->show_main_window();
    ASSERT_TRUE(new_document()) << "the page did not come back";
    EXPECT_EQ(call(unknown), unknown_answer);
    start_call("shown again");
    answer("shown again");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__held)") != "undefined"; }));
    EXPECT_EQ(eval("window.__held"), R"({"ok":true,"value":"shown again"})");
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

}  // namespace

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

namespace {

// The stand-in chat service with its demo account, on a free port.
class ChatServer {
public:
    ChatServer() {
        dir_ = fs::temp_directory_path() / ("oru-window-server-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string data = dir_.string();
            ::execl(ORU_CHAT_SERVER, ORU_CHAT_SERVER, "--test-mode", "--seed-demo", "--listen", "127.0.0.1:0", "--data",
                    data.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* lines = ::fdopen(out[0], "r");
        char line[512];
        while (lines && std::fgets(line, sizeof line, lines)) {
            std::string_view text(line);
            constexpr std::string_view mark = "listening on ";
            if (auto at = text.find(mark); at != std::string_view::npos) {
                url_ = std::string(text.substr(at + mark.size()));
                while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
                break;
            }
        }
        if (lines) std::fclose(lines);
    }
    ~ChatServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    const std::string& url() const { return url_; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::string url_;
};

class SignIn : public Window {
protected:
    void SetUp() override {
        ASSERT_FALSE(server_.url().empty()) << "the chat server did not start";
        Window::SetUp();
    }
    // The page signs in to the service it was built for; this client reaches it here.
    void adjust(cc::ClientConfig& config) override {
        config.server_moves.emplace_back(ORU_DEFAULT_SERVER, server_.url());
    }
    // Fills the page's sign-in form with the demo account and waits for its guild.
    void sign_in_from_page();

    ChatServer server_;
};

TEST_F(SignIn, TheDemoAccountSignsInFromThePageAndSeesItsGuild) {
    sign_in_from_page();
    // The client core holds the session the page started.
    const auto info = session_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->user.username, "demo");
}

TEST_F(SignIn, AFileAttachedInTheComposerIsUploadedAndShownInItsMessage) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] {
        return eval("String(!!document.querySelector('.composer input[type=file]'))") == "true";
    })) << eval("document.body.innerText.slice(0, 400)");
    // The page picks the file as a user would; its bytes go through the scheme.
    EXPECT_EQ(eval(R"((() => {
        const input = document.querySelector('.composer input[type=file]');
        const files = new DataTransfer();
        // Larger than the chunks the window reads a body in, and not a multiple of them.
        const bytes = new Uint8Array(600001).map((_, i) => i % 251);
        files.items.add(new File([bytes], 'report 1.bin', {type: 'application/octet-stream'}));
        input.files = files.files;
        input.dispatchEvent(new Event('change', {bubbles: true}));
        return 'picked';
    })())"),
              "picked");
    // Enter sends once the upload is done; the tray of pending files then empties.
    ASSERT_TRUE(wait_until([&] {
        return eval(R"((() => {
            if (document.querySelector('.composer .tile.failed')) return 'failed';
            if (!document.querySelector('.composer .tray')) return 'sent';
            document.querySelector('.composer textarea').dispatchEvent(
                new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
            return 'waiting';
        })())") == "sent";
    })) << eval("document.querySelector('.composer').innerText");
    ASSERT_TRUE(wait_until([&] {
        return eval("String(document.querySelector('.list-wrap').innerText.includes('report 1.bin'))") == "true";
    })) << eval("document.querySelector('.list-wrap').innerText.slice(-400)");
    // The service got every byte (600001 bytes read as 585.9 KB).
    EXPECT_EQ(eval("String(document.querySelector('.list-wrap').innerText.includes('585.9 KB'))"), "true")
        << eval("document.querySelector('.list-wrap').innerText.slice(-400)");
    if (const char* out = std::getenv("ORU_SCREENSHOT_UPLOAD")) {
        if (cairo_surface_t* shot = snapshot()) {
            cairo_surface_write_to_png(shot, out);
            cairo_surface_destroy(shot);
        }
    }
}

TEST_F(SignIn, AMembersRoleIsTakenAndTheyAreBannedFromTheirCard) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    const std::string sam = "document.querySelector('.members .member button.open[aria-label*=\"Sam\"]')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + sam + ")") == "true"; }))
        << eval("document.body.innerText.slice(0, 400)");
    // Sam's name wears the colour of their role until it is taken from them in their card.
    const std::string moderators = "String(" + sam + ".querySelector('.name').style.color === 'rgb(59, 165, 92)')";
    ASSERT_EQ(eval(moderators), "true") << eval(sam + ".querySelector('.name').style.color");
    eval(sam + ".click(); 'ok'");
    const std::string roles = "document.querySelector('.card[role=dialog] button svg.lucide-shield')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + roles + ")") == "true"; }))
        << eval("String(document.querySelector('.card[role=dialog]')?.innerText)");
    eval(roles + ".closest('button').click(); 'ok'");
    const std::string role_box =
        "[...document.querySelectorAll('.card[role=dialog] label.check.role')].find(l => "
        "l.innerText.includes('Moderators'))";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + role_box + ")") == "true"; }));
    EXPECT_EQ(eval("String(" + role_box + ".querySelector('input').checked)"), "true");
    eval(role_box + ".querySelector('input').click(); 'ok'");
    // The colour goes once the service tells the change.
    ASSERT_TRUE(wait_until([&] { return eval(moderators) == "false"; }))
        << eval(sam + ".querySelector('.name').style.color");
    // The card's ban item (found by its icon: the page may speak any language).
    const std::string ban = "document.querySelector('.card[role=dialog] button.danger svg.lucide-ban')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + ban + ")") == "true"; }))
        << eval("String(document.querySelector('.card[role=dialog]')?.innerText)");
    eval(ban + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return eval("String(!!document.querySelector('.q-field input'))") == "true"; }))
        << "no ban dialog";
    EXPECT_EQ(eval(R"((() => {
        const input = document.querySelector('.q-field input');
        input.value = 'spam';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('button.btn.danger[data-autofocus]').click();
        return 'sent';
    })())"),
              "sent");
    // The service took the ban: the member leaves the list once it says so.
    ASSERT_TRUE(wait_until([&] { return eval("String(!" + sam + ")") == "true"; }))
        << eval("document.querySelector('.members').innerText")
        << eval("document.querySelector('.toasts')?.innerText ?? ''");
}

TEST_F(SignIn, AVoteClickedInAPollReachesTheService) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    // The poll is posted through the page's own bridge; the vote is clicked.
    eval(R"((async () => {
        const call = (command, args) => window.__post({kind: 'invoke', command, args})
            .then(r => { if (!r.ok) throw new Error(JSON.stringify(r.error)); return r.value; });
        const snapshot = await call('get_snapshot', {});
        const guild = snapshot.guilds.find(g => g.guild.name === 'Oru Demo');
        const channel = guild.channels.find(c => c.name === 'general').id;
        window.__channel = channel;
        await call('send_draft', {channelId: channel, draft: {content: '', poll: {question: 'Tea or coffee?', answers: [{text: 'Tea'}, {text: 'Coffee'}]}}});
        window.__posted = true;
    })().catch(e => { window.__posted = String(e); }), 'started')");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__posted)") == "true"; }))
        << eval("String(window.__posted)");
    const std::string coffee =
        "[...document.querySelectorAll('.poll button.answer')].find(b => b.querySelector('.text')?.innerText === "
        "'Coffee')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + coffee + " && !" + coffee + ".disabled)") == "true"; }))
        << eval("document.querySelector('.list-wrap')?.innerText.slice(-400) ?? ''");
    eval(coffee + ".click(); 'ok'");
    // The service counts the demo account among the answer's voters.
    eval(R"((async () => {
        const call = (command, args) => window.__post({kind: 'invoke', command, args})
            .then(r => { if (!r.ok) throw new Error(JSON.stringify(r.error)); return r.value; });
        window.__voters = null;
        for (let i = 0; i < 100; i++) {
            const page = await call('list_messages', {channelId: window.__channel, limit: 10});
            const poll = page.find(m => m.poll && m.poll.question === 'Tea or coffee?');
            const voters = await call('poll_voters', {channelId: window.__channel, messageId: poll.id, answerId: 2});
            if (voters.length) { window.__voters = voters.map(u => u.username).join(','); return; }
            await new Promise(r => setTimeout(r, 100));
        }
        window.__voters = 'none';
    })().catch(e => { window.__voters = String(e); }), 'started')");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__voters !== null)") == "true"; }));
    EXPECT_EQ(eval("String(window.__voters)"), "demo");
}

TEST_F(SignIn, AChannelIsRenamedFromItsMenu) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    const auto row = [](const std::string& name) {
        return "[...document.querySelectorAll('[data-channel]')].find(e => e.querySelector('.name')?.innerText === '" +
               name + "')";
    };
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + row("random") + ")") == "true"; }))
        << eval("document.body.innerText.slice(0, 400)");
    eval(row("random") +
         ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 100, clientY: "
         "200})); 'ok'");
    const std::string edit = "document.querySelector('[role=menu] button.menu-item svg.lucide-pencil')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + edit + ")") == "true"; })) << "no channel menu";
    eval(edit + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] {
        return eval("String(!!document.querySelector('#channel-form input.input'))") == "true";
    })) << "no channel dialog";
    EXPECT_EQ(eval(R"((() => {
        const input = document.querySelector('#channel-form input.input');
        input.value = 'lounge';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        return 'typed';
    })())"),
              "typed");
    ASSERT_TRUE(wait_until([&] {
        return eval("String(!document.querySelector('button.btn.primary[form=channel-form]').disabled)") == "true";
    }));
    eval("document.querySelector('button.btn.primary[form=channel-form]').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + row("lounge") + " && !" + row("random") + ")") == "true"; }))
        << eval("String(document.querySelector('.toasts')?.innerText)");
    // The service kept the new name: the guild as the service lists it has it.
    EXPECT_TRUE(wait_until([&] {
        return eval(R"((() => {
            if (window.__asking) return 'waiting';
            if ((window.__names ?? '').split(',').includes('lounge')) return 'renamed';
            window.__asking = true;
            const call = (command, args) => window.__post({kind: 'invoke', command, args});
            call('get_snapshot', {}).then(r => {
                const guild = r.value.guilds.find(g => g.guild.name === 'Oru Demo');
                return call('refresh_guild', {guildId: guild.guild.id});
            }).then(r => {
                window.__names = r.ok ? r.value.channels.map(c => c.name).join(',') : JSON.stringify(r.error);
                window.__asking = false;
            });
            return 'asked';
        })())") == "renamed";
    })) << eval("String(window.__names)");
}

TEST_F(SignIn, AReactionIsRemovedFromItsChipsList) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    // A reaction on Sam's welcome, put there through the page's bridge.
    eval(R"((async () => {
        const call = (command, args) => window.__post({kind: 'invoke', command, args})
            .then(r => { if (!r.ok) throw new Error(JSON.stringify(r.error)); return r.value; });
        const snapshot = await call('get_snapshot', {});
        const guild = snapshot.guilds.find(g => g.guild.name === 'Oru Demo');
        const channel = guild.channels.find(c => c.name === 'general').id;
        const page = await call('list_messages', {channelId: channel, limit: 10});
        const welcome = page.find(m => m.content.startsWith('Welcome'));
        window.__target = {channelId: channel, messageId: welcome.id, emoji: '👍'};
        await call('react', window.__target);
        window.__reacted = true;
    })().catch(e => { window.__reacted = String(e); }), 'started')");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__reacted)") == "true"; }))
        << eval("String(window.__reacted)");
    const std::string chip = "document.querySelector('.reactions button.chip:not(.add)')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + chip + ")") == "true"; }));
    // The moderator's list of who reacted, opened from the chip's context menu.
    eval(chip +
         ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 300, clientY: "
         "300})); 'ok'");
    const std::string remove = "document.querySelector('.manage button.m-remove')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!!" + remove + ")") == "true"; })) << "no list of who reacted";
    eval(remove + ".click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return eval("String(!" + chip + ")") == "true"; }));
    // The service has nobody left under the reaction (asked again until the removal,
    // which may still be on its way, has landed).
    EXPECT_TRUE(wait_until([&] {
        return eval(R"((() => {
            if (window.__asking) return 'waiting';
            if (window.__who === '[]') return 'empty';
            window.__asking = true;
            window.__post({kind: 'invoke', command: 'reaction_users', args: window.__target})
                .then(r => { window.__who = JSON.stringify(r.ok ? r.value : r.error); window.__asking = false; });
            return 'asked';
        })())") == "empty";
    })) << eval("String(window.__who)");
}

TEST_F(SignIn, TheAccountIsDeletedOnceItsGuildIsGone) {
    sign_in_from_page();
    const auto set_input = [](const std::string& element, const std::string& value) {
        return "(() => { const e = " + element + "; e.value = '" + value +
               "'; e.dispatchEvent(new Event('input', { bubbles: true })); return 'typed'; })()";
    };
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    const auto enabled = [&](const std::string& element) {
        return eval("String(!!(" + element + ") && !(" + element + ").disabled)") == "true";
    };
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('[data-action=settings]')"); }))
        << "no settings button";
    eval("document.querySelector('[data-action=settings]').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('[data-page=account]')"); })) << "no settings";
    eval("document.querySelector('[data-page=account]').click(); 'ok'");
    const std::string open_delete = "document.querySelector('[data-action=delete-account]')";
    ASSERT_TRUE(wait_until([&] { return present(open_delete); }));
    eval(open_delete + ".click(); 'ok'");
    // The owner is sent to delete their guild first; its dialog wants the name and the password.
    const std::string delete_guild = "document.querySelector('.owned .guild button.btn.danger')";
    ASSERT_TRUE(wait_until([&] { return present(delete_guild); })) << "the owned guild is not named";
    eval(delete_guild + ".click(); 'ok'");
    const std::string guild_dialog =
        "[...document.querySelectorAll('.dialog')].find(d => d.querySelector('input[autocomplete=off]'))";
    ASSERT_TRUE(wait_until([&] { return present(guild_dialog); })) << "no guild deletion dialog";
    EXPECT_EQ(eval(set_input(guild_dialog + ".querySelector('input[autocomplete=off]')", "Oru Demo")), "typed");
    EXPECT_EQ(eval(set_input(guild_dialog + ".querySelector('input[type=password]')", "oru-demo-password")), "typed");
    const std::string guild_confirm = guild_dialog + ".querySelector('button.btn.danger')";
    ASSERT_TRUE(wait_until([&] { return enabled(guild_confirm); }));
    eval(guild_confirm + ".click(); 'ok'");
    ASSERT_TRUE(wait_until([&] {
        return !present("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]')");
    })) << eval("String(document.querySelector('.toasts')?.innerText)");
    // Now the account itself goes: the password, the confirmation, and the page signs out.
    ASSERT_TRUE(wait_until([&] { return present(open_delete); }));
    eval(open_delete + ".click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return enabled("document.getElementById('del-password')"); }))
        << "the password stays locked";
    EXPECT_EQ(eval(set_input("document.getElementById('del-password')", "oru-demo-password")), "typed");
    const std::string confirm = "document.querySelector('[data-action=confirm-delete]')";
    ASSERT_TRUE(wait_until([&] { return enabled(confirm); }));
    eval(confirm + ".click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return present("document.getElementById('handle')"); }))
        << eval("document.body.innerText.slice(0, 400)");
    EXPECT_FALSE(session_info());
}

TEST_F(SignIn, AWebhookIsMadeInTheChannelsIntegrationsAndShowsItsAddressOnce) {
    sign_in_from_page();
    eval("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').click(); 'ok'");
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    const std::string general =
        "[...document.querySelectorAll('[data-channel]')].find(e => e.querySelector('.name')?.innerText === 'general')";
    ASSERT_TRUE(wait_until([&] { return present(general); })) << eval("document.body.innerText.slice(0, 400)");
    eval(general +
         ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 100, clientY: "
         "200})); 'ok'");
    const std::string item = "document.querySelector('[role=menu] button.menu-item svg.lucide-webhook')";
    ASSERT_TRUE(wait_until([&] { return present(item); })) << "no integrations item";
    eval(item + ".closest('button').click(); 'ok'");
    const std::string create = "document.querySelector('.hooks button.btn.primary svg.lucide-plus')";
    ASSERT_TRUE(wait_until([&] {
        return eval("String(!!(" + create + ") && !" + create + ".closest('button').disabled)") == "true";
    })) << eval("String(document.querySelector('.hooks')?.innerText)");
    eval(create + ".closest('button').click(); 'ok'");
    // The new webhook's address is offered once, hidden until revealed.
    const std::string reveal = "document.querySelector('[data-fresh-url] button svg.lucide-eye')";
    ASSERT_TRUE(wait_until([&] { return present(reveal); }))
        << eval("String(document.querySelector('.hooks')?.innerText)");
    eval(reveal + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return !present(reveal); }));
    const std::string url = eval("document.querySelector('[data-fresh-url] code').innerText");
    const std::string prefix = server_.url() + "/v1/webhooks/";
    EXPECT_EQ(url.substr(0, prefix.size()), prefix) << url;
    // The service lists it under the channel.
    eval(R"((async () => {
        const call = (command, args) => window.__post({kind: 'invoke', command, args})
            .then(r => { if (!r.ok) throw new Error(JSON.stringify(r.error)); return r.value; });
        const snapshot = await call('get_snapshot', {});
        const guild = snapshot.guilds.find(g => g.guild.name === 'Oru Demo');
        const hooks = await call('list_webhooks', {channelId: guild.channels.find(c => c.name === 'general').id});
        window.__hooks = hooks.map(h => h.id).join(',');
    })().catch(e => { window.__hooks = String(e); }), 'asked')");
    ASSERT_TRUE(wait_until([&] { return eval("String(typeof window.__hooks === 'string')") == "true"; }));
    const std::string ids = eval("window.__hooks");
    ASSERT_FALSE(ids.empty());
    EXPECT_NE(url.find("/v1/webhooks/" + ids + "/"), std::string::npos) << url << " vs " << ids;
}

TEST_F(SignIn, ACustomEmojiIsUploadedInTheGuildsSettings) {
    sign_in_from_page();
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    const std::string icon = "document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]')";
    ASSERT_TRUE(wait_until([&] { return present(icon); }));
    eval(icon +
         ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 40, clientY: 80})); "
         "'ok'");
    const std::string settings = "document.querySelector('[role=menu] button.menu-item svg.lucide-settings')";
    ASSERT_TRUE(wait_until([&] { return present(settings); })) << "no guild menu";
    eval(settings + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('[data-page=emoji]')"); }))
        << "no guild settings";
    eval("document.querySelector('[data-page=emoji]').click(); 'ok'");
    const std::string upload = "document.querySelector('[data-setting=emojiUpload]')";
    ASSERT_TRUE(wait_until([&] { return present(upload); }));
    // A one-pixel PNG picked as a user would, then named.
    EXPECT_EQ(eval(R"((() => {
        const box = document.querySelector('[data-setting=emojiUpload]');
        const png = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='), c => c.charCodeAt(0));
        const files = new DataTransfer();
        files.items.add(new File([png], 'party.png', {type: 'image/png'}));
        const input = box.querySelector('input[type=file]');
        input.files = files.files;
        input.dispatchEvent(new Event('change', {bubbles: true}));
        const name = box.querySelector('input.input');
        name.value = 'party';
        name.dispatchEvent(new Event('input', {bubbles: true}));
        return 'picked';
    })())"),
              "picked");
    const std::string button = upload + ".querySelector('button.btn.primary')";
    ASSERT_TRUE(wait_until([&] { return eval("String(!" + button + ".disabled)") == "true"; }))
        << eval(upload + ".innerText");
    eval(button + ".click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('li.adm-item[data-emoji=party]')"); }))
        << eval(upload + ".innerText");
    // The service has it among the guild's emoji.
    eval(R"((async () => {
        const call = (command, args) => window.__post({kind: 'invoke', command, args})
            .then(r => { if (!r.ok) throw new Error(JSON.stringify(r.error)); return r.value; });
        const snapshot = await call('get_snapshot', {});
        const guild = snapshot.guilds.find(g => g.guild.name === 'Oru Demo');
        const fresh = await call('refresh_guild', {guildId: guild.guild.id});
        window.__emoji = (fresh.emojis ?? []).map(e => e.name).join(',');
    })().catch(e => { window.__emoji = String(e); }), 'asked')");
    ASSERT_TRUE(wait_until([&] { return eval("String(typeof window.__emoji === 'string')") == "true"; }));
    EXPECT_EQ(eval("window.__emoji"), "party");
}

TEST_F(SignIn, ARoleIsCreatedAndNamedInTheGuildsSettings) {
    sign_in_from_page();
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    // A new user is asked how to move between guilds a moment after signing in: a
    // modal question, which takes the focus from the name typed below. Answered first.
    const std::string later =
        "[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent.trim() === 'Not now')";
    ASSERT_TRUE(wait_until([&] { return present(later); })) << "no question of the first run";
    eval(later + ".click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return !present("document.querySelector('[role=dialog]')"); }));
    ASSERT_TRUE(
        wait_until([&] { return present("document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]')"); }));
    eval(
        "document.querySelector('nav.row button[aria-label*=\"Oru Demo\"]').dispatchEvent(new "
        "MouseEvent('contextmenu', "
        "{bubbles: true, cancelable: true, clientX: 40, clientY: 80})); 'ok'");
    const std::string settings = "document.querySelector('[role=menu] button.menu-item svg.lucide-settings')";
    ASSERT_TRUE(wait_until([&] { return present(settings); })) << "no guild menu";
    eval(settings + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('[data-page=roles]')"); }))
        << "no guild settings";
    eval("document.querySelector('[data-page=roles]').click(); 'ok'");
    const std::string create = "document.querySelector('button.btn.primary.sm svg.lucide-plus')";
    ASSERT_TRUE(wait_until([&] { return present(create); }));
    const std::string count = "String(document.querySelectorAll('button[data-role]').length)";
    ASSERT_TRUE(wait_until([&] { return eval(count) != "0"; }));
    const std::string before = eval(count);
    eval(create + ".closest('button').click(); 'ok'");
    ASSERT_TRUE(wait_until([&] { return eval(count) != before; })) << eval(count);
    // The new role is selected once its creation is answered (its event may come first):
    // its name field takes the focus; the name is typed and saved when the field is left.
    const std::string name = "document.querySelector('input.input[maxlength=\"100\"]:not([disabled])')";
    // What the page shows when a step does not come: the focus, the field, the roles.
    const std::string seen =
        R"((() => { const a = document.activeElement; const f = )" + name +
        R"(; return 'focus: ' + (a ? a.tagName + '.' + a.className + ' ' + JSON.stringify(a.textContent.slice(0, 40)) : 'none') + '; field: ' +
        (f ? JSON.stringify(f.value) : 'none') + '; roles: ' +
        [...document.querySelectorAll('button[data-role]')].map(b => b.dataset.role +
            (b.getAttribute('aria-current') ? '*' : '')).join(',') + '; toasts: ' +
        [...document.querySelectorAll('.toast .text')].map(t => t.textContent).join(' | '); })())";
    ASSERT_TRUE(wait_until([&] { return present(name + " && document.activeElement === " + name); })) << eval(seen);
    eval(
        "(() => { const e = " + name +
        "; e.value = 'Helpers'; e.dispatchEvent(new Event('input', {bubbles: true})); "
        "e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); e.blur(); return 'typed'; })()");
    ASSERT_TRUE(wait_until([&] { return present("document.querySelector('button[data-role=\"Helpers\"]')"); }))
        << eval(seen);
    // The service keeps it.
    EXPECT_TRUE(wait_until([&] {
        return eval(R"((() => {
            if (window.__asking) return 'waiting';
            if ((window.__roles ?? '').split(',').includes('Helpers')) return 'kept';
            window.__asking = true;
            const call = (command, args) => window.__post({kind: 'invoke', command, args});
            call('get_snapshot', {}).then(r => {
                const guild = r.value.guilds.find(g => g.guild.name === 'Oru Demo');
                return call('refresh_guild', {guildId: guild.guild.id});
            }).then(r => {
                window.__roles = r.ok ? r.value.roles.map(x => x.name).join(',') : JSON.stringify(r.error);
                window.__asking = false;
            });
            return 'asked';
        })())") == "kept";
    })) << eval("String(window.__roles)");
}

TEST_F(SignIn, APublicGuildIsListedInTheDirectory) {
    sign_in_from_page();
    const auto present = [&](const std::string& element) { return eval("String(!!(" + element + "))") == "true"; };
    // The guild is opened to the directory through the page's bridge.
    eval(R"((async () => {
        const call = (command, args) => window.__post({kind: 'invoke', command, args})
            .then(r => { if (!r.ok) throw new Error(JSON.stringify(r.error)); return r.value; });
        const snapshot = await call('get_snapshot', {});
        const guild = snapshot.guilds.find(g => g.guild.name === 'Oru Demo');
        window.__guild = guild.guild.id;
        await call('set_guild_access', {guildId: guild.guild.id, access: 'public', description: 'Board games', category: 'gaming', locale: null});
        window.__opened = true;
    })().catch(e => { window.__opened = String(e); }), 'started')");
    ASSERT_TRUE(wait_until([&] { return eval("String(window.__opened)") == "true"; }))
        << eval("String(window.__opened)");
    // Home, then the directory page, which lists it with its description. The page
    // may still open the channel it restores after a first click (a slow machine
    // signs in before that): home is asked for again each second until it shows.
    const std::string discover = "document.querySelector('button.page svg.lucide-compass')";
    auto last_click = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(wait_until([&] {
        if (present(discover)) return true;
        if (std::chrono::steady_clock::now() - last_click > std::chrono::seconds(1)) {
            eval("document.querySelector('nav.row button.item')?.click(); 'ok'");
            last_click = std::chrono::steady_clock::now();
        }
        return false;
    })) << eval("document.body.innerText.slice(0, 400)");
    eval(discover + ".closest('button').click(); 'ok'");
    const std::string card = "document.querySelector('article.dcard[data-guild=\"' + window.__guild + '\"]')";
    ASSERT_TRUE(wait_until([&] { return present(card); })) << eval("document.body.innerText.slice(0, 600)");
    EXPECT_NE(eval(card + ".innerText").find("Board games"), std::string::npos) << eval(card + ".innerText");
}

TEST_F(SignIn, WithoutAKeyringTheSignInHoldsAndTheUserIsToldOnce) {
    credentials_->fail_with("Cannot autolaunch D-Bus without X11 $DISPLAY");
    sign_in_from_page();
    const std::string keyring = "no keyring is available";
    ASSERT_TRUE(wait_until([&] {
        return eval("String(document.querySelector('.toasts').innerText.includes('" + keyring + "'))") == "true";
    })) << eval("document.querySelector('.toasts').innerText");
    EXPECT_EQ(eval("String(document.querySelectorAll('.toast.error').length)"), "0")
        << eval("document.querySelector('.toasts').innerText");
    ASSERT_TRUE(session_info());  // signed in all the same
}

void SignIn::sign_in_from_page() {
    ASSERT_TRUE(wait_until([&] { return eval("String(!!document.getElementById('handle'))") == "true"; }))
        << "no sign-in form";
    EXPECT_EQ(eval(R"((() => {
        const put = (id, v) => {
            const e = document.getElementById(id);
            e.value = v;
            e.dispatchEvent(new Event('input', { bubbles: true }));
        };
        put('handle', 'demo');
        put('password', 'oru-demo-password');
        document.querySelector('form.form button[type=submit]').click();
        return 'sent';
    })())"),
              "sent");
    ASSERT_TRUE(wait_until([&] { return eval("String(document.body.innerHTML.includes('Oru Demo'))") == "true"; }))
        << eval("document.body.innerText.slice(0, 400)");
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
    EXPECT_EQ(where->first.left, 12);
    EXPECT_EQ(where->first.top, 12);
    EXPECT_EQ(where->first.width(), 220);
    EXPECT_EQ(where->first.height(), 350);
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

    LogCapture log_{"oru_desktop::overlay"};
    oru::desktop::Overlay overlay_;
    std::shared_ptr<oru::desktop::OverlayWindow> window_;
    oru::desktop::OverlayConfig config_;
    oru::model::VoiceStatus voice_;
    WebKitWebView* page_ = nullptr;
    std::vector<pid_t> main_pages_;
};

// A batch the overlay's page does not take is lost to it: said in the log, once per batch.
TEST_F(WindowOverlay, ABatchThePageDoesNotTakeIsLogged) {
    const std::string failed = "overlay: events did not reach the page: ";
    EXPECT_EQ(log_.str().find(failed), std::string::npos) << log_.str();
    eval("window.__oruEvents = () => { throw new Error('refused by the test'); }; 'ok'", page_);
    overlay_.send_overlay_speaking(oru::model::Snowflake{1}, true);
    ASSERT_TRUE(wait_until([&] { return log_.str().find(failed) != std::string::npos; })) << log_.str();
    EXPECT_NE(log_.str().find("refused by the test"), std::string::npos) << log_.str();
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
    ASSERT_TRUE(wait_until([&] { return log_.str().find(again) != std::string::npos; })) << log_.str();
    ASSERT_TRUE(page_back()) << "the overlay's page did not come back";
    overlay_.send_overlay_speaking(oru::model::Snowflake{1}, true);
    EXPECT_TRUE(wait_until([&] { return speaking_ring(0) == "true"; }));
    EXPECT_EQ(eval("String(window.__main)"), "1") << "the main page was loaded again";

    eval("window.__before = 1; 'ok'", page_);
    crash_overlay();
    ASSERT_TRUE(wait_until([&] { return log_.str().find(not_again) != std::string::npos; })) << log_.str();
    // Left blank, it is not loaded again by the overlay's events.
    overlay_.send_overlay_speaking(oru::model::Snowflake{2}, true);
    EXPECT_EQ(eval("String(window.__main)"), "1");
    EXPECT_EQ(log_.str().find(shown), std::string::npos);
    // Hidden (nothing full-screen in front) and shown again: loaded again, with the
    // state it missed.
    config_.show_when = oru::model::ShowWhen::fullscreen;
    overlay_.apply_overlay_config(config_);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(page_));
    ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_visible(top); }));
    config_.show_when = oru::model::ShowWhen::always;
    overlay_.apply_overlay_config(config_);
    ASSERT_TRUE(wait_until([&] { return log_.str().find(shown) != std::string::npos; })) << log_.str();
    ASSERT_TRUE(page_back()) << "the overlay's page did not come back when shown";
    EXPECT_TRUE(wait_until([&] { return speaking_ring(1) == "true"; }));
    const std::string all = log_.str();
    EXPECT_EQ(all.find(again), all.rfind(again)) << all;
    EXPECT_EQ(all.find("events did not reach the page"), std::string::npos) << all;
}

}  // namespace
