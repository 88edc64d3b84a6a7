#pragma once
// The main window: a GTK window hosting the front end in a WebKitGTK web view,
// served from the embedded files on the program's own scheme, with the command
// handler, the events bridge and the navigation guard.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oru/client_core/client.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/deep_link.hpp"
#include "oru/desktop/dispatcher.hpp"
#include "oru/desktop/event_queue.hpp"

namespace oru::desktop {

class Shell {
public:
    // Builds the window and its web view (not shown) and loads the main page.
    // `autostart` is where the autostart commands find the user's choice.
    Shell(client_core::ClientPtr client, AutostartPlace autostart);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }
    EventQueue& queue() { return *queue_; }
    Dispatcher& dispatcher() { return *dispatcher_; }

    // Unminimizes, shows and focuses the main window; clears `started_hidden`.
    void show_main_window();
    // Takes a link given on a command line or by the desktop: see DeepLinks.
    DeepLinks::Intake handle_deep_link(std::string_view link);
    // A later start handed over its command line (program path first): the main
    // window comes forward and each of its deep links is taken. The number of links.
    std::size_t on_second_instance(const std::vector<std::string>& arguments);

    // The window's services for the commands, usable from any thread.
    const std::shared_ptr<ShellHost>& host() const { return host_; }
    const std::shared_ptr<DeepLinks>& deep_links() const { return deep_links_; }

    // Runs when the interface language changed (the tray's texts follow); from
    // the thread that changed it.
    void on_texts_changed(std::function<void()> hook);

    // Set while an autostart keeps the main window out of sight.
    std::atomic<bool> started_hidden{false};

private:
    static gboolean on_drain(gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);

    void drain();
    void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& json);
    std::optional<std::string> builtin(const std::string& function, const json::Value& args, bool& ok);

    // A call through the scheme: its body read, then dispatched.
    void take_scheme_call(WebKitURISchemeRequest* request, std::string command);
    void dispatch_scheme_call(WebKitURISchemeRequest* request, std::string command, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers);

    // A call waiting for its answer: a message handler's reply, or a scheme request.
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        WebKitURISchemeRequest* request;
        bool bytes_reply;
    };

    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<EventQueue> queue_;
    std::shared_ptr<ShellHost> host_;
    std::shared_ptr<DeepLinks> deep_links_ = std::make_shared<DeepLinks>();
    std::shared_ptr<Dispatcher> dispatcher_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_reply_ = 1;
    // Keeps the drain callback from outliving the shell.
    std::shared_ptr<Shell*> alive_;
};

}  // namespace oru::desktop
