/*
 * Opens one GTK window holding a WebKit view, loads either a built-in page or a given address, and
 * prints two marks to stdout. "asked" is printed from C++ just before the load starts. "painted"
 * comes from a script injected into the page, which posts its timings back through a message
 * handler that the content manager passes to the callback here. The handler and script are
 * attached to the content manager before the view is built around it, so they are in place for the
 * first load.
 */
#include "shell_bare.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "oru/desktop/page_timings.hpp"
#include "shell_timings.hpp"

namespace shell_startup {

int run_bare(bool no_compositing, BarePage page, const char* uri) {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_new();
    // Has to come before the context starts any web process, so it is set before the view exists.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    // The same mark as the program's: two frames after the document is parsed.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The line carries the page's timings, as the program logs its own.
    g_signal_connect(content, "script-message-received::oruPainted",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                         // The string is newly allocated for the caller, hence the g_free below.
                         char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                         std::printf("painted %s\n", text);
                         // Stdout is block-buffered when piped, so without the flush a reader
                         // would not see the line while the window stays open.
                         std::fflush(stdout);
                         g_free(text);
                     }),
                     nullptr);
    // The name must match the signal's detail above and the messageHandlers entry that the script
    // posts to.
    webkit_user_content_manager_register_script_message_handler(content, "oruPainted");
    // The first animation callback runs before its frame is drawn; the nested one runs a frame
    // later, and only then are the timings taken.
    const std::string painted_script = std::string(oru::desktop::page_timings_script) +
                                       "requestAnimationFrame(() => requestAnimationFrame(() => "
                                       "window.webkit.messageHandlers.oruPainted.postMessage(oruTimings('frame'))));";
    // Top frame only, so an iframe in a page given by `uri` sends no mark of its own. The two null
    // lists leave the script unrestricted by address.
    WebKitUserScript* painted = webkit_user_script_new(painted_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, painted);
    // Both properties can be set only at construction, so they are passed here.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    if (no_compositing)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Stays in use for BarePage::empty. In the list page, 60 rows plus 140 Returns make 200; the
    // next Return drops the oldest row.
    const char* html = "<!doctype html><html><body></body></html>";
    if (page == BarePage::field)
        // Return empties the field, as the composer's send does
        html =
            "<!doctype html><html><body><textarea autofocus style=\"position:fixed;inset:0\" "
            "onkeydown=\"if (event.key === 'Enter') { event.preventDefault(); this.value = ''; }\">"
            "</textarea></body></html>";
    else if (page == BarePage::list)
        html =
            "<!doctype html><html><body style=\"margin:0;font:15px sans-serif;background:#1f2430;color:#e5e7eb\">"
            "<div id=\"log\" style=\"position:fixed;top:0;left:0;right:0;bottom:96px;overflow-y:auto\"></div>"
            "<textarea autofocus style=\"position:fixed;left:0;right:0;bottom:0;height:96px;box-sizing:border-box\" "
            "onkeydown=\"if (event.key === 'Enter') { event.preventDefault(); add(this.value); this.value = ''; }\">"
            "</textarea><script>"
            "function add(text) { const row = document.createElement('div');"
            " row.style.cssText = 'display:flex;gap:12px;padding:8px 16px';"
            " row.innerHTML = '<span style=\"width:40px;height:40px;border-radius:50%;background:#3b82f6;flex:none\">"
            "</span><div><b>Someone</b> <time>' + new Date().toLocaleTimeString() + '</time><p style=\"margin:4px 0 "
            "0\"></p></div>';"
            " row.querySelector('p').textContent = text; log.append(row);"
            " while (log.children.length > 200) log.firstChild.remove(); log.scrollTop = log.scrollHeight; }"
            "for (let i = 0; i < 60; i++) add('a line of the history, number ' + i);"
            "</script></body></html>";
    else if (page == BarePage::text)
        html =
            "<!doctype html><html><body style=\"margin:0;height:100vh;display:grid;place-items:center;"
            "background:#111827;color:#f3f4f6;font:600 28px sans-serif\">Sign in to continue</body></html>";
    // When the page was asked for, as the program logs its start-up done.
    std::printf("asked %.1f\n", epoch_ms(std::chrono::system_clock::now()));
    // "painted" cannot overtake this line, because its callback needs the main loop, which starts
    // below.
    std::fflush(stdout);
    // An address wins over `page`, whose markup is then unused.
    if (uri)
        webkit_web_view_load_uri(view, uri);
    else
        webkit_web_view_load_html(view, html, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

}  // namespace shell_startup
