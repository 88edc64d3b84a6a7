#include "oru/desktop/shell.hpp"

#include <atomic>
#include <charconv>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "oru/base/guard.hpp"
#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/desktop/main_post.hpp"
#include "oru/desktop/navigation.hpp"
#include "oru/desktop/page_timings.hpp"
#include "oru/desktop/heap.hpp"
#include "oru/json/writer.hpp"
#include "oru/desktop/gtk/batch_losses.hpp"
#include "oru/desktop/gtk/batch_runner.hpp"
#include "oru/desktop/gtk/popup_visual.hpp"
#include "oru/desktop/gtk/window_frame.hpp"
#include "oru/web/app_context.hpp"
#include "oru/web/commands.hpp"
#include "oru/web/serve.hpp"

namespace oru::desktop {

bool software_gl_only(const std::filesystem::path& dri_folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return false;
    return true;
}

void prefer_cpu_rasterizing_without_gpu() {
    if (software_gl_only("/dev/dri")) (void)::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

namespace {

constexpr std::string_view command_prefix = "/__command/";
// The main page's start-up marks: "/__mark/frame" (its first frame on screen) and
// "/__mark/shown" (its first message rows), each with the page's timings as its body;
// and "/__mark/color-scheme/<dark|light|system>" as its look changes.
constexpr std::string_view mark_prefix = "/__mark/";
constexpr std::string_view scheme_mark = "color-scheme/";

// Tells the shell the page's look (the root's computed color-scheme, which each theme
// sets) as it changes: the drop-down lists the web engine draws are the toolkit's
// windows, and would open in its light theme over a dark page. A page that follows the
// desktop says so instead: the engine reads the desktop's preference from the very
// settings the shell would change. The style sheets may still be on their way when
// the document is parsed (no look yet): the look is told once the page's appearance
// store writes the root's attributes, which the observer sees.
constexpr const char* color_scheme_script =
    "(() => { const root = document.documentElement; let told = null; "
    "const tell = () => { const words = getComputedStyle(root).colorScheme.split(/\\s+/); "
    "const scheme = root.hasAttribute('data-follow-system') ? 'system' "
    ": words.includes('dark') && !words.includes('light') ? 'dark' "
    ": words.includes('light') && !words.includes('dark') ? 'light' : null; "
    "if (!scheme || scheme === told) return; told = scheme; "
    "fetch('/__mark/color-scheme/' + scheme, {method: 'POST'}).catch(() => { told = null; }); }; "
    "new MutationObserver(tell).observe(root, {attributes: true}); tell(); })();";
// Tells the shell, once, that the page shows a video: the page's root carries
// `data-underlay` while any element shows one of the shell's videos through it.
constexpr std::string_view video_mark = "video";
constexpr const char* video_shown_script =
    "(() => { const root = document.documentElement; let told = false; "
    "const watch = new MutationObserver(() => tell()); "
    "const tell = () => { if (told || !('underlay' in root.dataset)) return; told = true; "
    "fetch('/__mark/video', {method: 'POST'}).then(() => watch.disconnect(), "
    "() => { told = false; setTimeout(tell, 1000); }); }; "
    "watch.observe(root, {attributes: true, attributeFilter: ['data-underlay']}); tell(); })();";
// The shell's own functions among the calls: "plugin:window|close".
constexpr std::string_view builtin_prefix = "plugin:";
// Marks a call whose body is its arguments' JSON text, as opposed to a raw body
// (an upload, which may well be a JSON file).
constexpr std::string_view json_arguments_header = "x-call-arguments";

// Answers from this size on are followed by a release of the heap's free pages: the
// answer's copies (the command's text, the response's bytes) come from the arenas,
// which keep their pages once freed.
constexpr std::size_t large_answer_bytes = std::size_t{1} << 20;

// The folder whose modules every web process loads (see desktop/page): the one beside
// the program (the build folder), else where installing puts it. Under a WebDriver
// test, the test module's folder beside the program, which holds both modules.
std::optional<std::filesystem::path> page_modules_folder(bool automation) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    for (const char* name : {automation ? "oru-test-page" : "oru-page", "oru-page"})
        if (std::filesystem::is_directory(self.parent_path() / name, error)) return self.parent_path() / name;
#if defined(ORU_INSTALLED_PAGE_DIR)
    return (self.parent_path() / ORU_INSTALLED_PAGE_DIR).lexically_normal();
#else
    return std::nullopt;
#endif
}

// A page open for hours: each message row drawn leaves the web engine's caches a
// little fuller (text widths, glyphs, style and layout caches, pictures no row shows
// any more), and the engine drops them only under memory pressure, whose mark it
// puts by default at a third of the machine's memory (up to 3 GiB), which a chat
// window never reaches. From about 100 MiB on, which every signed-in window holds,
// the engine is asked every few seconds to drop what it can rebuild; past the
// strict mark (half the limit, the engine's own default fraction; the engine takes
// fractions below 1 only) it also throws away its compiled scripts and collects in
// full. No process is ever ended for its size.
constexpr guint web_memory_limit_mib = 512;
constexpr double web_memory_conservative = 0.2;  // about 100 MiB
constexpr double web_memory_strict = 0.5;        // 256 MiB
constexpr double web_memory_poll_seconds = 10;

// The page's stored state (local storage, databases, cookies, the engine's caches)
// goes where the engine keeps it for this program, under the user's data and cache
// folders, unless `web_data` names a folder of its own for it.
WebKitWebContext* new_web_context(const std::filesystem::path& web_data) {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, web_memory_limit_mib);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, web_memory_strict);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, web_memory_conservative);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, web_memory_poll_seconds);
    WebKitWebsiteDataManager* data = nullptr;
    if (!web_data.empty())
        data = webkit_website_data_manager_new("base-data-directory", (web_data / "data").c_str(),
                                               "base-cache-directory", (web_data / "cache").c_str(), nullptr);
    auto* context =
        data ? WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure,
                                               "website-data-manager", data, nullptr))
             : WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    if (data) g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    return context;
}

// The page module's message asking its process for a release of its heap's free
// pages; its answer carries the process's anonymous memory before and after, in KiB.
constexpr const char* page_release_message = "oru:release-heap";

void on_page_heap_released(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!answer) {
        // A page without the module (a build without it) does not answer the message.
        base::logger("oru_desktop")->debug("the web process did not release its heap: {}", error->message);
        g_error_free(error);
        return;
    }
    GVariant* figures = webkit_user_message_get_parameters(answer);
    if (figures && g_variant_is_of_type(figures, G_VARIANT_TYPE("(xxxx)"))) {
        gint64 before = 0, after = 0, collect_us = 0, release_us = 0;
        g_variant_get(figures, "(xxxx)", &before, &after, &collect_us, &release_us);
        // Each focus change asks for one: only a release that gave back a MiB or more
        // is worth a line of the log at its usual level; the pauses tell what a full
        // collection of the page's script heap costs its main thread.
        base::logger("oru_desktop")
            ->log(before - after >= 1024 ? spdlog::level::info : spdlog::level::debug,
                  "the web process released its free heap: {} -> {} KiB anonymous; its main thread paused "
                  "{:.1f} ms collecting the script heap, {:.1f} ms giving back free pages",
                  before, after, collect_us / 1000.0, release_us / 1000.0);
    }
    g_object_unref(answer);
}

// The page module's own look collects the script heap in full once the web process's
// anonymous memory has grown by the step since the last full collection: a window the
// user keeps focused is never left, so no release is asked for it while the garbage
// of its use grows. The look's period, in seconds, and the step, in MiB.
constexpr guint32 page_look_seconds = 60;
constexpr guint32 page_collect_growth_mib = 32;
// Under a WebDriver test the look comes each second, so that a test sees it.
constexpr guint32 page_look_seconds_under_test = 1;
constexpr const char* page_collected_message = "oru:collected-heap";

gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), page_collected_message) != 0) return FALSE;
    GVariant* figures = webkit_user_message_get_parameters(message);
    if (figures && g_variant_is_of_type(figures, G_VARIANT_TYPE("(xxx)"))) {
        gint64 before = 0, after = 0, collect_us = 0;
        g_variant_get(figures, "(xxx)", &before, &after, &collect_us);
        base::logger("oru_desktop")
            ->info(
                "the web process collected its script heap as it grew: {} -> {} KiB anonymous; its main thread "
                "paused {:.1f} ms collecting the script heap",
                before, after, collect_us / 1000.0);
    }
    return TRUE;
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // Every response names its type among its headers too: workers do not load
    // under nosniff otherwise.
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) has_type = true;
        soup_message_headers_append(h, name.c_str(), value.c_str());
    }
    if (!has_type) soup_message_headers_append(h, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::string percent_decode(std::string_view text) {
    char* decoded = g_uri_unescape_string(std::string(text).c_str(), nullptr);
    if (!decoded) return {};
    std::string out(decoded);
    g_free(decoded);
    return out;
}

// Runs `work` with the shell on the main loop, if the shell still exists then.
void on_main_loop(std::weak_ptr<Shell*> shell, std::function<void(Shell&)> work) {
    post_on_main_loop([shell = std::move(shell), work = std::move(work)] {
        if (auto s = shell.lock(); s && *s) work(**s);
    });
}

class WindowHost final : public ShellHost {
public:
    WindowHost(std::weak_ptr<Shell*> shell, std::shared_ptr<EventQueue> queue, AutostartPlace autostart)
        : shell_(std::move(shell)), queue_(std::move(queue)), autostart_(std::move(autostart)) {}
    void show_main_window() override {
        on_main_loop(shell_, [](Shell& s) { s.show_main_window(); });
    }
    void emit(std::string channel, std::string payload_json) override {
        queue_->push_event(std::move(channel), std::move(payload_json));
    }
    AutostartPlace autostart_place() const override { return autostart_; }
    void refresh_texts() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = texts_changed_;
        }
        if (hook) hook();
    }
    bool self_update() const override { return self_update_; }
    void set_self_update(bool on) { self_update_ = on; }
    void set_texts_changed(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        texts_changed_ = std::move(hook);
    }

private:
    std::mutex mutex_;
    std::function<void()> texts_changed_;
    std::atomic<bool> self_update_{true};
    std::weak_ptr<Shell*> shell_;
    std::shared_ptr<EventQueue> queue_;
    AutostartPlace autostart_;
};

}  // namespace

bool automation_requested(std::span<const std::string> arguments) {
    if (arguments.empty()) return false;
    for (const auto& a : arguments.subspan(1))
        if (a == automation_flag) return true;
    return false;
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    // The session drives the one main web view; it never opens windows of its own.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                         return static_cast<Shell*>(shell)->view_;
                     }),
                     self);
    base::logger("oru_desktop")->warn("a WebDriver session took control of the window");
}

Shell::Shell(client_core::ClientPtr client, AutostartPlace autostart, bool automation,
             const std::filesystem::path& web_data, EventStart events)
    : alive_(std::make_shared<Shell*>(this)) {
    // Before any window: the page's tooltips and menus must reach the screen.
    (void)keep_popups_on_the_root_visual();
    std::weak_ptr<Shell*> weak = alive_;
    queue_ = std::make_shared<EventQueue>([weak] {
        // From any thread: one drain on the main loop.
        auto* holder = new std::weak_ptr<Shell*>(weak);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto* h = static_cast<std::weak_ptr<Shell*>*>(p);
                if (auto s = h->lock()) (*s)->drain();
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer p) { delete static_cast<std::weak_ptr<Shell*>*>(p); });
    });
    host_ = std::make_shared<WindowHost>(alive_, queue_, std::move(autostart));
    // The servers the client was moved to (a deployment setting, tests): the page
    // shows pictures and media from them, so its policy names them.
    if (client)
        for (const auto& [from, to] : client->config().server_moves) media_origins_.push_back(to);
    dispatcher_ = Dispatcher::start(
        CommandContext{std::move(client), host_, deep_links_, viewers_, std::make_shared<LaunchRestore>()}, queue_,
        events);

    const auto& app = web::app_context();
    context_ = new_web_context(web_data);
    // The web process sandbox goes on before any web process starts.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    // One page that stays open for hours: the engine's default, a web browser's cache,
    // keeps up to half of its capacity (hundreds of MiB on a machine with a few GiB)
    // for images and scripts no page shows any more, such as a message list scrolled
    // past; a document browser's keeps at most a quarter of a smaller capacity, and
    // its disk cache still holds pictures for the next start.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    if (automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
    }
    // The page module: it gives the web process's free memory back and collects the
    // script heap as the process grows, at the period and step given here (a look each
    // second under a test). Under a test only, the page may also force a full collection
    // (a memory measurement's means), from the test module beside the program.
    if (const auto modules = page_modules_folder(automation)) {
        webkit_web_context_set_web_extensions_directory(context_, modules->c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(
            context_, g_variant_new("(uu)", automation ? page_look_seconds_under_test : page_look_seconds,
                                    page_collect_growth_mib));
    }
    webkit_web_context_register_uri_scheme(context_, std::string(app_scheme).c_str(), &Shell::on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());

    auto* main_page = new PageView{this, "main", nullptr};
    WebKitUserContentManager* content = page_content(main_page);
    // Two animation frames after the document is parsed its first frame is on
    // screen: the start-up time a user sees, written to the log once.
    // Each mark carries the page's own timings (see page_timings_script), so that the
    // stretch from the window's start to the first frame and to the first messages
    // can be told apart: the web process, the files served, the scripts, the page's
    // own steps. They come as a POST like every call: no script value is made in
    // this process for them.
    const std::string painted_script = std::string(page_timings_script) +
                                       "requestAnimationFrame(() => requestAnimationFrame(() => "
                                       "fetch('/__mark/frame', {method: 'POST', body: oruTimings('frame')})"
                                       ".catch(() => {})));";
    WebKitUserScript* painted = webkit_user_script_new(painted_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, painted);
    webkit_user_script_unref(painted);
    // The same for the first message rows: how long a relaunch takes to show the
    // restored session's messages. The watch ends with them, or after a minute.
    WebKitUserScript* shown = webkit_user_script_new(
        "(() => { const seen = new MutationObserver(() => { if (!document.querySelector('.message-row')) return; "
        "seen.disconnect(); performance.mark('oru:row'); requestAnimationFrame(() => requestAnimationFrame(() => "
        "fetch('/__mark/shown', {method: 'POST', body: oruTimings('shown')}).catch(() => {}))); }); "
        "seen.observe(document, { childList: true, subtree: true }); setTimeout(() => seen.disconnect(), 60000); })();",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shown);
    webkit_user_script_unref(shown);
    WebKitUserScript* scheme = webkit_user_script_new(color_scheme_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, scheme);
    webkit_user_script_unref(scheme);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    main_page->view = view_;
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Without a GPU compositing runs on the software GL, whose driver grows the web
    // process's heap as long as the page draws (about 20 MiB in ten minutes of
    // arriving messages, where the engine's own drawing stays flat). So the engine
    // draws the page itself until the page first shows a video. The shell's video
    // shows through the page's see-through holes, which only composited drawing
    // keeps clean (the engine's own drawing leaves old pixels in a see-through area:
    // it paints over them without clearing), so from then on the page is composited.
    // The engine takes the change on the live page, keeping it as it is; it does
    // not leave composited drawing again once in it, so the change is made once.
    drawn_without_compositing_ = software_gl_only("/dev/dri");
    if (drawn_without_compositing_) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        WebKitUserScript* video = webkit_user_script_new(video_shown_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), video);
        webkit_user_script_unref(video);
    }
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Shell::on_create), this);

    const auto& win = app.main_window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(win.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), win.inner_size.width, win.inner_size.height);
    GdkGeometry geometry{};
    geometry.min_width = win.min_inner_size.width;
    geometry.min_height = win.min_inner_size.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (win.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // The page draws its own title bar; where a compositor runs the window may be
    // see-through where the page paints nothing.
    // The page is see-through where it paints nothing: inline video is painted on a
    // layer under it and shows through the page's holes; elsewhere the window's own
    // background (or, with a see-through frame, nothing) lies under the page.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    GdkRGBA background;
    if (!apply_window_frame(GTK_WINDOW(window_), win) &&
        gdk_rgba_parse(&background, std::string(win.background).c_str())) {
        // Until the web engine's first frame the window shows its own background:
        // the page's colour, not the toolkit theme's near-white flash.
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = fmt::format("window {{ background-color: {}; }}", win.background);
        if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    // A close the web view is asked for (by automation or the page) is the
    // window's own close: the program then ends in order, as from the title
    // bar, instead of leaving a window without its page to be killed later.
    g_signal_connect(view_, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }),
                     window_);
    GtkWidget* stack = gtk_overlay_new();
    video_layer_ = gtk_drawing_area_new();
    gtk_widget_set_name(video_layer_, "inline-video-layer");
    gtk_container_add(GTK_CONTAINER(stack), video_layer_);
    gtk_overlay_add_overlay(GTK_OVERLAY(stack), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), stack);
    gtk_widget_show_all(stack);
    // The page's title bar offers maximize or restore: it hears of each change of
    // the maximized state (not of full screen, focus and the other state bits,
    // which the button does not show).
    window_state_handler_ = g_signal_connect(window_, "window-state-event", G_CALLBACK(&Shell::on_window_state), this);
    // A window the user leaves is the moment its processes give back the heap they freed.
    focus_out_handler_ = g_signal_connect(window_, "focus-out-event", G_CALLBACK(&Shell::on_focus_out), this);
    configure_handler_ = g_signal_connect(window_, "configure-event", G_CALLBACK(&Shell::on_configure), this);
    // Once the page is composited, a part of the window uncovered by another one is
    // drawn again with all of the page. This costs one more draw per uncovering only:
    // the composited page's own frames (a video's too) already draw all of the window.
    draw_whole_after_partial(GTK_WINDOW(window_), &composited_for_video_);
    // The engine's tooltip keeps the text it had when the pointer came to rest, also
    // when a click changes what it describes ("Click to join" once joined): a press
    // puts it away, and it stays away until the pointer moves after the press (the
    // engine answers a move a moment later, so its answer to the move that came just
    // before the press is refused too); then the engine's next tooltip shows.
    static constexpr const char* pressed_key = "oru-tooltip-pressed";
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget* view, GdkEvent*, gpointer) -> gboolean {
                         g_object_set_data(G_OBJECT(view), pressed_key, GINT_TO_POINTER(1));
                         gtk_widget_set_has_tooltip(view, FALSE);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(+[](GtkWidget* view, GdkEvent*, gpointer) -> gboolean {
                         g_object_set_data(G_OBJECT(view), pressed_key, nullptr);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(
        view_, "notify::has-tooltip", G_CALLBACK(+[](GObject* view, GParamSpec*, gpointer) {
            if (g_object_get_data(view, pressed_key) != nullptr && gtk_widget_get_has_tooltip(GTK_WIDGET(view)))
                gtk_widget_set_has_tooltip(GTK_WIDGET(view), FALSE);
        }),
        nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(&on_page_message), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Shell::on_web_process_terminated), this);

    page_uri_ = fmt::format("{}/{}", app_origin, win.page);
    webkit_web_view_load_uri(view_, page_uri_.c_str());
}

gboolean Shell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    if (shell.page_loaded_ && (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0)
        shell.queue_->push_event("window://resized", "null");
    // Minimized or hidden: out of sight.
    constexpr auto out_of_sight = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;
    if ((event->changed_mask & event->new_window_state & out_of_sight) != 0) shell.release_heaps_when_idle();
    return FALSE;
}

gboolean Shell::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    static_cast<Shell*>(self)->track_window_place();
    return FALSE;
}

gboolean Shell::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
    static_cast<Shell*>(self)->release_heaps_when_idle();
    return FALSE;
}

void Shell::release_heaps_when_idle() {
    if (heap_release_source_ != 0) return;
    heap_release_source_ = g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer self) -> gboolean {
            auto& shell = *static_cast<Shell*>(self);
            shell.heap_release_source_ = 0;
            release_free_heap();
            // A page between documents has no module to hear it yet.
            if (shell.view_ && shell.page_committed_) {
                WebKitUserMessage* ask = webkit_user_message_new(page_release_message, nullptr);
                webkit_web_view_send_message_to_page(shell.view_, ask, nullptr, &on_page_heap_released, nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    // A new load starts a page without the runtime until it has finished.
    if (event == WEBKIT_LOAD_STARTED) {
        shell.page_loaded_ = false;
        shell.page_committed_ = false;
        shell.page_process_.load_started();
    }
    if (event == WEBKIT_LOAD_FINISHED) shell.page_loaded_ = true;
    // A load that fails before its document comes leaves the one shown: it takes them.
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
        shell.page_committed_ = true;
        shell.drain();
    }
}

// A page whose process ended: loaded again from its address (a process that ends
// during the first load leaves nothing to reload), its events waiting for the new
// document; or left (see PageProcess), its events dropped and its answers finished.
void Shell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason why, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    shell.page_loaded_ = false;
    shell.page_committed_ = false;
    base::guarded("oru_desktop::shell", [&] {
        if (shell.page_process_.ended(why) == PageProcess::Step::reload)
            webkit_web_view_load_uri(view, shell.page_uri_.c_str());
        else
            shell.drain();
    });
}

WebKitUserContentManager* Shell::page_content(PageView* from) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The caller's record lives as long as its view's content manager (see page_of).
    g_object_set_data_full(G_OBJECT(content), "oru-page", from, [](gpointer p) { delete static_cast<PageView*>(p); });
    // The page chooses the shell's runtime by this mark, set before its scripts run.
    WebKitUserScript* mark =
        webkit_user_script_new("window.__ORU_SHELL__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, mark);
    webkit_user_script_unref(mark);
    return content;
}

WebKitWebView* Shell::open_page_view(std::string label, std::string_view page) {
    auto* from = new PageView{this, std::move(label), nullptr};
    WebKitUserContentManager* content = page_content(from);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    from->view = view;
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Shell::on_create), this);
    const std::string uri = fmt::format("{}/{}", app_origin, page);
    webkit_web_view_load_uri(view, uri.c_str());
    return view;
}

Shell::~Shell() {
    alive_.reset();
    // The toolkit's settings are the process's: they go back to the user's own.
    if (popup_theme_) popup_theme_->follow(PageScheme::system);
    if (heap_release_source_ != 0) g_source_remove(heap_release_source_);
    for (auto& [id, p] : pending_) {
        GError* gone = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the window closed");
        webkit_uri_scheme_request_finish_error(p.request, gone);
        g_error_free(gone);
        g_object_unref(p.request);
    }
    if (window_) {
        // The window's teardown changes its state: nothing goes to a page that is going.
        if (window_state_handler_) g_signal_handler_disconnect(window_, window_state_handler_);
        if (focus_out_handler_) g_signal_handler_disconnect(window_, focus_out_handler_);
        if (configure_handler_) g_signal_handler_disconnect(window_, configure_handler_);
        g_signal_handlers_disconnect_by_data(view_, this);
        // Batches under way end with the window, as no failure of the page.
        g_cancellable_cancel(batches_);
        // The page's process ends here: left to notice the program's end by itself, it
        // can live on for seconds, still writing to the log the program left.
        webkit_web_view_terminate_web_process(view_);
        gtk_widget_destroy(window_);
    }
    if (context_) g_object_unref(context_);
    g_object_unref(batches_);
    // Calls posted from other threads that no loop will run now: run here, finding the
    // window gone, so that what they hold is let go.
    (void)run_waiting_main_posts();
}

void Shell::on_texts_changed(std::function<void()> hook) {
    static_cast<WindowHost&>(*host_).set_texts_changed(std::move(hook));
}

void Shell::set_self_update(bool on) { static_cast<WindowHost&>(*host_).set_self_update(on); }

namespace {

// The monitors' whole areas, in physical pixels.
std::vector<MonitorRect> monitors_of(GtkWidget* window) {
    std::vector<MonitorRect> monitors;
    GdkDisplay* display = gtk_widget_get_display(window);
    for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        const int s = gdk_monitor_get_scale_factor(m);
        monitors.push_back(
            {r.x * s, r.y * s, static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)});
    }
    return monitors;
}

// Moves and sizes the window to `place` (physical pixels).
void put_window_at(GtkWindow* window, const Place& place) {
    const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window)), 1);
    gtk_window_move(window, place.x / scale, place.y / scale);
    gtk_window_resize(window, static_cast<int>(place.width) / scale, static_cast<int>(place.height) / scale);
}

gboolean maximize_once_mapped(GtkWidget* window, GdkEvent*, gpointer) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(maximize_once_mapped), nullptr);
    g_idle_add(
        +[](gpointer data) -> gboolean {
            gtk_window_maximize(GTK_WINDOW(data));
            g_object_unref(data);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window));
    return FALSE;
}

GdkWindowState state_of(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

}  // namespace

void Shell::show_main_window() {
    started_hidden = false;
    if (page_process_.shown_again()) webkit_web_view_load_uri(view_, page_uri_.c_str());
    gtk_window_deiconify(GTK_WINDOW(window_));
    if (hidden_at_ && !gtk_widget_get_visible(window_)) {
        // A monitor unplugged (or a screen made smaller) while the window was hidden may
        // have taken its place away: then the window manager places it instead.
        // Also for a window hidden maximized: it is mapped maximized again, and this is
        // the place it is restored to.
        if (auto fitted = fit_place(*hidden_at_, monitors_of(window_))) put_window_at(GTK_WINDOW(window_), *fitted);
    }
    hidden_at_.reset();
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void Shell::track_window_place() {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk || !gtk_widget_get_visible(window_)) return;
    constexpr auto not_normal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED |
                                GDK_WINDOW_STATE_WITHDRAWN;
    if (gdk_window_get_state(gdk) & not_normal) return;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const int scale = gtk_widget_get_scale_factor(window_);
    if (w <= 0 || h <= 0 ||
        !plausible_size(static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)))
        return;
    std::lock_guard lock(place_mutex_);
    normal_place_ = Place{x * scale, y * scale, static_cast<std::uint32_t>(w * scale),
                          static_cast<std::uint32_t>(h * scale), false};
}

std::optional<Place> Shell::place_to_keep() {
    track_window_place();
    std::optional<Place> place;
    {
        std::lock_guard lock(place_mutex_);
        place = normal_place_;
    }
    if (place) {
        // A withdrawn window has lost its maximized state, which it gets back when shown:
        // hidden to the tray, it is kept as it was at the hide.
        place->maximized = hidden_at_ && !gtk_widget_get_visible(window_)
                               ? hidden_at_->maximized
                               : (state_of(window_) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    }
    return place;
}

void Shell::restore_place(const Place& kept) {
    auto fitted = fit_place(kept, monitors_of(window_));
    if (!fitted) return;
    put_window_at(GTK_WINDOW(window_), *fitted);
    {
        std::lock_guard lock(place_mutex_);
        normal_place_ = Place{fitted->x, fitted->y, fitted->width, fitted->height, false};
    }
    if (!kept.maximized) return;
    gtk_window_maximize(GTK_WINDOW(window_));
    // The window manager may take the state away again when the window's first size
    // request reaches it after the map (seen on a loaded machine): once the window is up,
    // it is asked again.
    if (!gtk_widget_get_mapped(window_))
        g_signal_connect(window_, "map-event", G_CALLBACK(maximize_once_mapped), nullptr);
}

void Shell::hide_main_window() {
    if (!gtk_widget_get_visible(window_)) return;
    // A maximized or full-screen window keeps its state over the hide, and its normal
    // place is the one it had last; a plain one is where it stands now.
    const auto state = state_of(window_);
    if (!(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) track_window_place();
    {
        std::lock_guard lock(place_mutex_);
        hidden_at_ = normal_place_;
    }
    if (hidden_at_) hidden_at_->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    gtk_widget_hide(window_);
}

DeepLinks::Intake Shell::handle_deep_link(std::string_view link) { return deep_links_->handle(link, *host_); }

std::size_t Shell::on_second_instance(const std::vector<std::string>& arguments) {
    show_main_window();
    std::span<const std::string> rest(arguments);
    if (!rest.empty()) rest = rest.subspan(1);
    const auto links = deep_link_arguments(rest);
    for (const auto& link : links) (void)handle_deep_link(link);
    return links.size();
}

gboolean Shell::on_drain(gpointer self) {
    return base::guarded("oru_desktop::shell", gboolean(G_SOURCE_REMOVE), [&]() -> gboolean {
        static_cast<Shell*>(self)->drain();
        return G_SOURCE_REMOVE;
    });
}

void Shell::drain() {
    // The items stay in the queue, in order, until the view holds the page's document
    // (its commit drains them).
    const bool left = page_process_.left();
    if (!page_committed_ && !left) return;
    for (auto& step : plan_drain(queue_->take_all())) {
        if (step.is_batch) {
            // A page left blank has no document to hear them: they are not kept.
            if (left) continue;
            run_event_batch(view_, step.batch, main_page_losses(step.channels), batches_);
            continue;
        }
        auto it = pending_.find(step.answer.reply_id);
        if (it == pending_.end()) continue;
        Pending p = it->second;
        pending_.erase(it);
        // A failure is a JSON error with a status other than 200.
        const bool bytes = step.answer.ok && p.bytes_reply;
        std::string body = std::move(step.answer.json);
        if (!bytes && body.empty()) body = "null";
        const bool large = body.size() >= large_answer_bytes;
        finish(p.request, step.answer.ok ? 200 : 400, bytes ? "application/octet-stream" : "application/json", {},
               std::move(body));
        g_object_unref(p.request);
        if (large) release_heaps_when_idle();
    }
}

std::optional<std::string> Shell::builtin(const PageView& from, const std::string& function, const json::Value& args,
                                          bool& ok) {
    ok = true;
    auto allowed = web::check_window_permission(web::app_context(), from.label, function);
    if (!allowed) {
        ok = false;
        std::string e;
        json::Writer w(e);
        w.string(allowed.error());
        return e;
    }
    GtkWidget* top = from.view ? gtk_widget_get_toplevel(GTK_WIDGET(from.view)) : nullptr;
    if (!top || !GTK_IS_WINDOW(top)) return std::nullopt;
    GtkWindow* win = GTK_WINDOW(top);
    if (function == "plugin:window|close") {
        gtk_window_close(win);
    } else if (function == "plugin:window|toggle_maximize") {
        if (gtk_window_is_maximized(win))
            gtk_window_unmaximize(win);
        else
            gtk_window_maximize(win);
    } else if (function == "plugin:window|is_maximized") {
        return gtk_window_is_maximized(win) ? "true" : "false";
    } else if (function == "plugin:window|set_title") {
        if (const json::Value* v = args.find("value"); v && v->is_string())
            gtk_window_set_title(win, v->as_string().c_str());
    } else if (function == "plugin:window|start_dragging") {
        (void)start_window_drag(win);
    } else if (function == "plugin:app|version") {
        std::string v;
        json::Writer w(v);
        w.string(web::app_context().version);
        return v;
    }
    return std::nullopt;
}

void Shell::on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    base::guarded("oru_desktop::shell", [&] {
        const std::string path =
            webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
        if (path.starts_with(command_prefix)) {
            static_cast<Shell*>(self_ptr)->take_scheme_call(
                request, percent_decode(std::string_view(path).substr(command_prefix.size())));
            return;
        }
        if (path.starts_with(mark_prefix)) {
            static_cast<Shell*>(self_ptr)->take_mark(request, std::string_view(path).substr(mark_prefix.size()));
            return;
        }
        auto served = web::serve_embedded_file(web::app_context(), path, static_cast<Shell*>(self_ptr)->media_origins_);
        if (!served) {
            finish(request, served.error() == web::ServeError::not_found ? 404 : 500, "text/plain; charset=utf-8", {},
                   "not found");
            return;
        }
        finish(request, 200, served->content_type, served->headers, std::move(served->body));
    });
}

namespace {

// A stream while it is read to its end.
struct StreamReading {
    GInputStream* stream;
    StreamRead done;
    // Read straight into this text (an upload is held once, not in a stream's
    // buffer and then in a copy of it); `filled` bytes of it are read.
    std::string data;
    std::size_t filled = 0;
    ~StreamReading() { g_object_unref(stream); }
};

constexpr std::size_t body_chunk = 256 * 1024;

// The request's declared length, when it has one worth reserving for.
std::optional<std::size_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        // A length is only a hint: a wrong one must not reserve absurd memory.
        return std::min<std::size_t>(n, std::size_t{1} << 30);
    }
    return std::nullopt;
}

// Hands the outcome over; what the reader holds goes after.
void read_done(std::unique_ptr<StreamReading> reading, std::expected<std::string, std::string> outcome) {
    base::guarded("oru_desktop::commands", [&] { reading->done(std::move(outcome)); });
}

void read_chunk(std::unique_ptr<StreamReading> reading) {
    try {
        reading->data.resize(reading->filled + body_chunk);
    } catch (const std::bad_alloc&) {
        return read_done(std::move(reading), std::unexpected(std::string("out of memory")));
    }
    StreamReading* r = reading.release();
    g_input_stream_read_async(
        r->stream, r->data.data() + r->filled, body_chunk, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
            std::unique_ptr<StreamReading> r(static_cast<StreamReading*>(p));
            GError* error = nullptr;
            const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
            if (n > 0) {
                r->filled += static_cast<std::size_t>(n);
                return read_chunk(std::move(r));
            }
            if (n < 0) {
                std::string why = error ? error->message : "unknown error";
                g_clear_error(&error);
                return read_done(std::move(r), std::unexpected(std::move(why)));
            }
            r->data.resize(r->filled);
            std::string body = std::move(r->data);
            read_done(std::move(r), std::move(body));
        },
        r);
}

}  // namespace

void read_stream_to_end(GInputStream* stream, std::optional<std::size_t> size_hint, StreamRead done) {
    auto reading = std::make_unique<StreamReading>(G_INPUT_STREAM(g_object_ref(stream)), std::move(done));
    // The declared length is only a hint: without room for it the body is read all the
    // same, growing as it comes (and answered as unreadable if memory runs out then).
    if (size_hint) {
        try {
            reading->data.reserve(*size_hint + body_chunk);
        } catch (const std::bad_alloc&) {
            // read as it comes
        }
    }
    read_chunk(std::move(reading));
}

namespace {

// Reads the request's body (none: empty), then hands it over on the main loop; a
// body that cannot be read is answered here, with the reason logged.
void read_request_body(WebKitURISchemeRequest* request, std::string_view what, std::optional<std::size_t> size_hint,
                       std::function<void(std::string)> deliver) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return deliver({});
    // Held until the body is read and handed over: the page waits for its answer.
    std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                 [](WebKitURISchemeRequest* r) { g_object_unref(r); });
    read_stream_to_end(
        body, size_hint,
        [held = std::move(held), what = std::string(what),
         deliver = std::move(deliver)](std::expected<std::string, std::string> read) {
            if (read) return deliver(std::move(*read));
            base::logger("oru_desktop::commands")->warn("reading the body of {} failed: {}", what, read.error());
            finish(held.get(), 400, "application/json", {}, "\"the request body could not be read\"");
        });
    g_object_unref(body);
}

}  // namespace

bool Shell::page_may_call_commands(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (may_call_commands(uri ? uri : "")) return true;
    base::logger("oru_desktop::commands")->warn("refused a command from a {} page", url_scheme(uri ? uri : ""));
    return false;
}

const Shell::PageView* Shell::calling_page(WebKitURISchemeRequest* request) {
    // Every page of the program calls through the scheme, as its window (its label).
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WebKitUserContentManager* content = view ? webkit_web_view_get_user_content_manager(view) : nullptr;
    const auto* from =
        content ? static_cast<const PageView*>(g_object_get_data(G_OBJECT(content), "oru-page")) : nullptr;
    if (!from || from->shell != this || !page_may_call_commands(view)) {
        finish(request, 403, "application/json", {}, "\"the shell answers only its own pages\"");
        return nullptr;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || g_ascii_strcasecmp(method, "POST") != 0) {
        finish(request, 405, "application/json", {}, "\"commands are called with POST\"");
        return nullptr;
    }
    return from;
}

void Shell::composite_for_video() {
    if (!drawn_without_compositing_ || std::exchange(composited_for_video_, true)) return;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    base::logger("oru_desktop")->info("the page shows a video: it is composited from now on");
}

void Shell::take_mark(WebKitURISchemeRequest* request, std::string_view mark) {
    const PageView* from = calling_page(request);
    if (!from) return;
    const bool frame = mark == "frame";
    const auto scheme =
        mark.starts_with(scheme_mark) ? page_scheme_named(mark.substr(scheme_mark.size())) : std::nullopt;
    if (from->label != "main" || (!frame && !scheme && mark != "shown" && mark != video_mark)) {
        finish(request, 404, "application/json", {}, "\"no such mark\"");
        return;
    }
    if (mark == video_mark) {
        composite_for_video();
        finish(request, 200, "application/json", {}, "null");
        return;
    }
    if (scheme) {
        base::logger("oru_desktop")->debug("the page's look: {}", mark.substr(scheme_mark.size()));
        if (!popup_theme_) popup_theme_.emplace(gtk_widget_get_settings(window_));
        popup_theme_->follow(*scheme);
        finish(request, 200, "application/json", {}, "null");
        return;
    }
    // Each is written once: the start-up a user sees, not a reload's.
    if (std::exchange(frame ? painted_logged_ : shown_logged_, true)) {
        finish(request, 200, "application/json", {}, "null");
        return;
    }
    // The moment is logged as the mark arrives; its timings once its body is read.
    base::logger("oru_desktop")
        ->info(frame ? "the page painted its first frame" : "the page showed its first messages");
    if (!frame) release_heaps_when_idle();
    read_request_body(request, frame ? "the first frame's mark" : "the first messages' mark", std::nullopt,
                      [request, frame](std::string timings) {
                          if (!timings.empty())
                              base::logger("oru_desktop")
                                  ->info("the page's timings at {}: {}",
                                         frame ? "its first frame" : "its first messages", timings);
                          finish(request, 200, "application/json", {}, "null");
                      });
}

void Shell::take_scheme_call(WebKitURISchemeRequest* request, std::string command) {
    const PageView* from = calling_page(request);
    if (!from) return;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::vector<std::pair<std::string, std::string>> headers;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, h);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value)) {
            gchar* lower = g_ascii_strdown(name, -1);
            headers.emplace_back(lower, value ? value : "");
            g_free(lower);
        }
    }
    const auto length = declared_length(headers);
    // The view is held while the body is read: a built-in acts on its window.
    std::shared_ptr<WebKitWebView> held(WEBKIT_WEB_VIEW(g_object_ref(view)),
                                        [](WebKitWebView* v) { g_object_unref(v); });
    read_request_body(request, command, length,
                      [shell = std::weak_ptr<Shell*>(alive_), request, command, label = from->label,
                       held = std::move(held), headers = std::move(headers)](std::string body) mutable {
                          if (auto s = shell.lock(); s && *s)
                              (*s)->dispatch_scheme_call(request, PageView{*s, label, held.get()}, std::move(command),
                                                         std::move(body), std::move(headers));
                          else
                              finish(request, 503, "application/json", {}, "\"the window is closing\"");
                      });
}

void Shell::dispatch_scheme_call(WebKitURISchemeRequest* request, const PageView& from, std::string command,
                                 std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    const web::CommandInfo* info = web::find_command(command);
    const auto send = [&](InvokeMessage call) {
        const std::uint64_t id = next_reply_++;
        g_object_ref(request);
        pending_.emplace(id, Pending{request, info && info->reply == "bytes"});
        dispatcher_->invoke(from.label, std::move(call), id);
    };
    const bool builtin_call = !info && command.starts_with(builtin_prefix);
    // A call the command table does not know is refused by name, whatever it sent.
    if (!info && !builtin_call) return send(InvokeMessage{std::move(command)});
    const bool json_call = std::ranges::any_of(
        headers, [](const auto& h) { return h.first == json_arguments_header && h.second == "json"; });
    // Any other call is a raw body with its headers (a command that reads named
    // arguments answers that it got bytes).
    if (!json_call) {
        if (builtin_call) {
            finish(request, 400, "application/json", {}, "\"malformed message to the shell\"");
            return;
        }
        return send(InvokeMessage{std::move(command), RawBody{std::move(body), std::move(headers)}});
    }
    // Its arguments as a JSON object (none: an empty body).
    const std::string_view text = body.empty() ? std::string_view("{}") : std::string_view(body);
    if (builtin_call) {
        auto args = json::Value::parse(text);
        if (!args || !args->is_object()) {
            finish(request, 400, "application/json", {}, "\"malformed message to the shell\"");
            return;
        }
        bool ok = true;
        auto value = builtin(from, command, *args, ok);
        finish(request, ok ? 200 : 400, "application/json", {}, value.value_or("null"));
        return;
    }
    auto args = json::Content::parse(text);
    if (!args || !args->is_map()) {
        finish(request, 400, "application/json", {}, "\"malformed message to the shell\"");
        return;
    }
    InvokeMessage call{std::move(command)};
    set_text_arguments(call, std::move(*args));
    send(std::move(call));
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    return base::guarded("oru_desktop::shell", gboolean(TRUE), [&]() -> gboolean {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!allow_navigation(uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    });
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    return base::guarded("oru_desktop::shell", static_cast<GtkWidget*>(nullptr), [&]() -> GtkWidget* {
        // Pages open no windows of their own; outside links go to the browser through
        // the front end's commands.
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        (void)allow_navigation(uri ? uri : "");
        return nullptr;
    });
}

}  // namespace oru::desktop
