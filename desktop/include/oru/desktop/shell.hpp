#pragma once
// The main window: a GTK window hosting the front end in a WebKitGTK web view,
// served from the embedded files on the program's own scheme, with the command
// handler, the events bridge and the navigation guard.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oru/client_core/client_ptr.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/deep_link.hpp"
#include "oru/desktop/dispatcher.hpp"
#include "oru/desktop/event_queue.hpp"
#include "oru/desktop/gtk/page_process.hpp"
#include "oru/desktop/gtk/popup_theme.hpp"
#include "oru/desktop/placement.hpp"
#include "oru/desktop/viewers.hpp"

namespace oru::desktop {

// The test-only command-line flag that lets a WebDriver drive the main window.
inline constexpr std::string_view automation_flag = "--test-automation";
// True when the command line (program path first) carries `automation_flag`.
[[nodiscard]] bool automation_requested(std::span<const std::string> arguments);

// Whether the machine offers the web engine only a software GL: no render node in
// `dri_folder` (normally "/dev/dri").
[[nodiscard]] bool software_gl_only(const std::filesystem::path& dri_folder);
// Without a GPU the web engine's GL rasterizer on the software GL held the page's
// first frame back for seconds at times; it then rasterizes on the CPU instead (as
// fast there, also once the page is composited). Call before any thread starts: it
// sets the web engine's environment. A choice already in the environment stays.
void prefer_cpu_rasterizing_without_gpu();

// Reads `stream` to its end on the main loop, in chunks, into one text (a request's
// body, which may be an upload of many MiB, is held once; `size_hint` is the length
// it is expected to have). Then `done` runs once, on the main loop, with the text or
// the read's error.
using StreamRead = std::function<void(std::expected<std::string, std::string>)>;
void read_stream_to_end(GInputStream* stream, std::optional<std::size_t> size_hint, StreamRead done);

class Shell {
public:
    // Builds the window and its web view (not shown) and loads the main page.
    // `autostart` is where the autostart commands find the user's choice. With
    // `automation`, a WebDriver session may take over the main web view (tests only).
    // The page's stored state lives where the web engine keeps it for the program
    // (under the user's data and cache folders), or in `web_data` when one is given:
    // a test's own folder, so that nothing an earlier test stored reaches it.
    // `events` says whether the client's events reach the page at once or once the
    // program's surfaces listen (see EventStart).
    Shell(client_core::ClientPtr client, AutostartPlace autostart, bool automation = false,
          const std::filesystem::path& web_data = {}, EventStart events = EventStart::at_once);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }
    // The layer under the page where inline video is painted.
    GtkWidget* video_layer() const { return video_layer_; }
    EventQueue& queue() { return *queue_; }
    Dispatcher& dispatcher() { return *dispatcher_; }

    // Unminimizes, shows and focuses the main window; clears `started_hidden`. A window
    // hidden by `hide_main_window` comes back where it was.
    void show_main_window();
    // Hides the main window (close to the tray), keeping where it stands: the toolkit
    // places a window anew by its position rule each time it is shown again.
    void hide_main_window();
    // Notes the main window's place and size (physical pixels) while it is shown and
    // neither maximized, full screen nor minimized: its normal place, which the
    // window manager forgets once a maximized window is withdrawn. On every move and
    // resize.
    void track_window_place();
    // The place to keep for the next start: the normal place (tracked once more now),
    // with whether the window is maximized now (hidden to the tray: when it was hidden);
    // none before any normal place was seen or restored.
    [[nodiscard]] std::optional<Place> place_to_keep();
    // Puts the main window at a kept place (physical pixels), clamped to the monitor it
    // lies on, and maximizes it when it was; a place on no monitor is left alone.
    void restore_place(const Place& kept);
    // Takes a link given on a command line or by the desktop: see DeepLinks.
    DeepLinks::Intake handle_deep_link(std::string_view link);
    // A later start handed over its command line (program path first): the main
    // window comes forward and each of its deep links is taken. The number of links.
    std::size_t on_second_instance(const std::vector<std::string>& arguments);

    // The window's services for the commands, usable from any thread.
    const std::shared_ptr<ShellHost>& host() const { return host_; }
    const std::shared_ptr<DeepLinks>& deep_links() const { return deep_links_; }
    // The stream viewer windows the window's commands close.
    const std::shared_ptr<Viewers>& viewers() const { return viewers_; }

    // Runs when the interface language changed (the tray's texts follow); from
    // the thread that changed it.
    void on_texts_changed(std::function<void()> hook);
    // What the capabilities report of the program's own updates.
    void set_self_update(bool on);

    // A second page of the program's own (the overlay) in a view of its own, on the
    // main view's web context: its commands are dispatched as the window `label`
    // (which allows only that window's commands) and its built-in window functions
    // act on the toplevel it is put in. Not shown; the caller places it in a window.
    WebKitWebView* open_page_view(std::string label, std::string_view page);

    // Set while an autostart keeps the main window out of sight.
    std::atomic<bool> started_hidden{false};

private:
    // Who calls the shell: the shell, the window label and the view.
    struct PageView {
        Shell* shell;
        std::string label;
        WebKitWebView* view;
    };

    static gboolean on_drain(gpointer self);
    static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason why, gpointer self);

    void drain();
    // Queues, once the main loop is idle, a release of the free pages the C heap keeps
    // in its arenas: this process's and the main page's web process's (which collects
    // its page's script heap first). Requests in a row share one release.
    void release_heaps_when_idle();
    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    std::optional<std::string> builtin(const PageView& from, const std::string& function, const json::Value& args,
                                       bool& ok);
    WebKitUserContentManager* page_content(PageView* from);

    // The page making a call through the scheme, or nullptr once the call is refused
    // (not one of this shell's pages, or not a POST).
    const PageView* calling_page(WebKitURISchemeRequest* request);
    // A call through the scheme: its body read, then dispatched.
    void take_scheme_call(WebKitURISchemeRequest* request, std::string command);
    // The main page's start-up marks, logged, and its light or dark look, which the
    // toolkit's pop-ups follow.
    void take_mark(WebKitURISchemeRequest* request, std::string_view mark);
    // Composites the main page from now on, where it was drawn without compositing.
    void composite_for_video();
    // Commands are answered only while the view shows the program's own page.
    static bool page_may_call_commands(WebKitWebView* view);
    void dispatch_scheme_call(WebKitURISchemeRequest* request, const PageView& from, std::string command,
                              std::string body, std::vector<std::pair<std::string, std::string>> headers);

    // A call waiting for its answer.
    struct Pending {
        WebKitURISchemeRequest* request;
        bool bytes_reply;
    };

    GtkWidget* window_ = nullptr;
    // The main window's last normal place (see track_window_place), physical pixels,
    // never maximized. Kept for the next start and for a show after a hide.
    std::mutex place_mutex_;
    std::optional<Place> normal_place_;
    // Where the main window stood (or, maximized or full screen, would stand once
    // restored) when it was hidden, physical pixels, and whether it was maximized then.
    std::optional<Place> hidden_at_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* video_layer_ = nullptr;
    std::shared_ptr<EventQueue> queue_;
    std::shared_ptr<ShellHost> host_;
    std::shared_ptr<DeepLinks> deep_links_ = std::make_shared<DeepLinks>();
    std::shared_ptr<Viewers> viewers_ = std::make_shared<Viewers>();
    std::shared_ptr<Dispatcher> dispatcher_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_reply_ = 1;
    // Server origins the page's policy admits pictures and media from.
    std::vector<std::string> media_origins_;
    // Whether the main page has loaded: window events sent before its runtime
    // exists would only raise script errors there (it reads the state itself).
    bool page_loaded_ = false;
    // Whether the view holds the main page's document: until then a script runs in
    // the document before it (the empty one a new view starts with) and is lost with
    // it, so the queue's items wait in the queue.
    bool page_committed_ = false;
    gulong window_state_handler_ = 0;
    // The main page's address.
    std::string page_uri_;
    gulong focus_out_handler_ = 0;
    gulong configure_handler_ = 0;
    // The queued release of the heaps' free pages (0 when none is).
    guint heap_release_source_ = 0;
    // Whether the page is loaded again when its process ends, or left (its events
    // are dropped then instead of waiting for a document).
    PageProcess page_process_{main_page_area};
    // Calls off the event batches under way when the window goes.
    GCancellable* batches_ = g_cancellable_new();
    // Whether the main page's start-up marks were logged.
    bool painted_logged_ = false;
    bool shown_logged_ = false;
    // Whether the main page is drawn by the engine itself until it first shows a
    // video (the machine has no GPU), and whether it has shown one since.
    bool drawn_without_compositing_ = false;
    bool composited_for_video_ = false;
    // The toolkit's theme for the web engine's own pop-ups (a drop-down list's menu).
    std::optional<PopupTheme> popup_theme_;
    // Keeps the drain callback from outliving the shell.
    std::shared_ptr<Shell*> alive_;
};

}  // namespace oru::desktop
