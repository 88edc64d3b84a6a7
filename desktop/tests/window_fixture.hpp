#pragma once
// The main window under an X server (xvfb-run), as the window tests build it: the
// shell over a client on its own runtime, its page loaded and its runtime in place,
// and the helpers they share.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/desktop/shell.hpp"
#include "oru/desktop/shell_commands.hpp"

#include "main_loop_wait.hpp"

namespace window_test {

namespace fs = std::filesystem;
namespace cc = oru::client_core;
using oru::desktop::Shell;

using oru::test::wait_until;

// A script that makes the page's handler of event batches slow: taking a batch, the
// page calls `command` and waits for its answer (a call the program sees while the
// handler runs, so a test knows a batch is under way; its failure is no matter), then
// stays in the handler for `ms`.
inline std::string slow_event_handler(const std::string& command, int ms) {
    return "window.__oruEvents = () => { const x = new XMLHttpRequest(); x.open('POST', '/__command/" + command +
           "', false); x.setRequestHeader('Content-Type', 'application/json'); "
           "x.setRequestHeader('x-call-arguments', 'json'); try { x.send('{}'); } catch {} const end = Date.now() + " +
           std::to_string(ms) + "; while (Date.now() < end) {} }; 'ok'";
}

// Set once the object's last reference went: a view under a script call is held by
// that call until its answer has been told, so its end tells that no answer is left.
inline void watch_finalized(gpointer object, bool& finalized) {
    g_object_set_data_full(G_OBJECT(object), "oru-test-finalized", &finalized,
                           [](gpointer p) { *static_cast<bool*>(p) = true; });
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
        shell_ = make_shell(automation());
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

    // A shell over this test's client whose page keeps its stored state (local storage,
    // databases, cookies, the engine's caches) in this test's folder: a later shell of
    // the same test finds it, as the program does at its next start, and no other
    // test, nor another run of these tests, does.
    std::unique_ptr<Shell> make_shell(bool automation) {
        return std::make_unique<Shell>(client_, oru::desktop::AutostartPlace{}, automation, data_ / "web");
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

    // The shell ends, and with it the page's process, which it ends itself: no fault of
    // the page.
    void close_shell() {
        if (shell_ && g_signal_handler_is_connected(shell_->view(), ended_handler_))
            g_signal_handler_disconnect(shell_->view(), ended_handler_);
        shell_.reset();
    }

    void TearDown() override {
        close_shell();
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
        // The web engine's network process may still be closing the page's stored
        // state in the folder as the shell goes: whatever it writes last goes too.
        std::error_code ec;
        EXPECT_TRUE(wait_until([&] { return fs::remove_all(data_, ec), !fs::exists(data_); })) << ec.message();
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
        watch_finalized(page.view, page.finalized);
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

// The log as the window starts: the start-up bench reads the main page's first frame
// there, with the page's own timings.
class WindowStartLog : public Window {
protected:
    void SetUp() override {
        for (auto& l : logs_) l->sinks().push_back(sink_);
        // The updater's lost status is told at debug level.
        updater_level_ = logs_.back()->level();
        logs_.back()->set_level(spdlog::level::debug);
        Window::SetUp();
    }
    void TearDown() override {
        Window::TearDown();
        logs_.back()->set_level(updater_level_);
        for (auto& l : logs_) l->sinks().pop_back();
    }
    // The window's lines and those telling of the events on their way to its page.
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
    // The window's logger and those a lost batch of the main page is told under (the
    // updater's last).
    std::vector<std::shared_ptr<spdlog::logger>> logs_{
        oru::base::logger("oru_desktop"),          oru::base::logger("oru_desktop::events"),
        oru::base::logger("oru_desktop::input"),   oru::base::logger("oru_desktop::notifications"),
        oru::base::logger("oru_desktop::overlay"), oru::base::logger("oru_desktop::updater")};
    spdlog::level::level_enum updater_level_ = spdlog::level::info;
};

// Whether a line tells that a batch of events did not reach the main page.
inline bool main_batch_lost(std::string_view line) {
    for (std::string_view text : {"forwarding a client event failed: ", "emitting a deep link failed: ",
                                  "update status event failed: ", "keybinds: could not reach the UI: ",
                                  "overlay: could not report its place: ", "events did not reach the page: "})
        if (line.starts_with(text)) return true;
    return false;
}

// The web engine's processes under this one named `command` (as /proc shows it, cut
// to 15 bytes): its page processes by default (the sandbox starts them through a
// process of its own).
inline std::vector<pid_t> page_processes(std::string_view command_name = "WebKitWebProces") {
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
        if (command != command_name) continue;
        const pid_t pid = std::stoi(name);
        for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
            if (p == ::getpid()) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

// Forgets the shell commands a test registered, however it ends.
struct ShellCommandsCleared {
    ~ShellCommandsCleared() { oru::desktop::clear_shell_commands(); }
};

}  // namespace window_test
