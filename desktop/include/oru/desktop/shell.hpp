#pragma once
// The main window: a GTK window hosting the front end in a WebKitGTK web view,
// served from the embedded files on the program's own scheme, with the command
// handler, the events bridge and the navigation guard.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oru/client_core/client.hpp"
#include "oru/desktop/dispatcher.hpp"
#include "oru/desktop/event_queue.hpp"

namespace oru::desktop {

class Shell {
public:
    // Builds the window and its web view (not shown) and loads the main page.
    explicit Shell(client_core::ClientPtr client);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }
    EventQueue& queue() { return *queue_; }
    Dispatcher& dispatcher() { return *dispatcher_; }

    // Unminimizes, shows and focuses the main window.
    void show_main_window();
    // A deep link for the front end on "deeplink://open".
    void open_deep_link(const std::string& link);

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

    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<EventQueue> queue_;
    std::shared_ptr<Dispatcher> dispatcher_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_reply_ = 1;
    // Keeps the drain callback from outliving the shell.
    std::shared_ptr<Shell*> alive_;
};

}  // namespace oru::desktop
