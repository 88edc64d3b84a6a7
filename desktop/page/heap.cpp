// Loaded into the web process of every window (from the folder beside the program,
// see Shell): gives the system back the free pages the C library's heap keeps inside
// its arenas. The engine's own allocators give back their pages by themselves; the
// C heap (fonts, images, the network's and the compositor's buffers) keeps every page
// it once used, so an hour of use leaves the process tens of MiB of memory it holds
// for nothing. The shell asks for a release when the window goes out of sight or
// loses the focus and after large work (the start-up, a large answer); the answer
// names the process's anonymous memory before and after. Between those, the process
// looks once a minute, at low priority, and releases when its arenas hold enough
// free memory to be worth the walk.
//
// A window the user keeps focused for an hour is never left, so no release is asked
// for while the garbage of its use grows (by tens of MiB a minute): the minute's
// look also collects the script heap in full once the process's anonymous memory has
// grown by a set step since the last full collection, and tells the shell, which logs
// the collection and its pause. The step and the look's period come from the shell.
//
// A release the shell asks for first collects the page's script heap in full: the
// engine's collector leaves the garbage of a stretch of use (rows built and dropped
// while a channel scrolls, answers read once) for later, and the engine heaps holding
// it grow by tens of MiB over minutes of use. The collection frees it, with the DOM
// nodes and strings only it held, before the C heap's free pages are given back.
//
// It also bounds the heap to two arenas, as the program bounds its own (see
// oru/desktop/heap.hpp): the engine runs a few dozen threads here (its compositor,
// painting, collector, network and media threads), and glibc gave nearly every one an
// arena of its own (25), each keeping the memory it freed. glibc fixes its limit only
// once a process has made more than eight arenas, and this module is loaded before
// that: the bound holds for every arena made after it (7 to 12 are left).

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <malloc.h>

#include <algorithm>

#include "anonymous_memory.hpp"
#include "oru/desktop/heap.hpp"

// A full, synchronous collection, exported by the engine's library though not in its
// public headers (its public JSGarbageCollect only hints that one may be due).
extern "C" JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef);

namespace {

// The shell's message; its answer is named alike and carries the anonymous memory
// before and after, in KiB, and the main thread's pause: the collection's and the
// giving back's, in microseconds.
constexpr const char* release_message = "oru:release-heap";
// The message telling the shell of a collection the minute's look made on its own:
// the anonymous memory before and after, in KiB, and the collection's pause, in
// microseconds.
constexpr const char* collected_message = "oru:collected-heap";
// Below this much free memory in the arenas a release has little to give back.
constexpr std::size_t own_release_bytes = std::size_t{4} << 20;

using oru::desktop::page::anonymous_kib;

// The page whose script heap the look collects (the process's last; cleared when it
// goes), and the anonymous memory after the last full collection, in KiB.
WebKitWebPage* own_page = nullptr;
long collected_at_kib = -1;
long collect_growth_kib = 0;

void release() { (void)malloc_trim(0); }

void collect_script_heap(WebKitWebPage* page) {
    // The frame's script context is reached only through calls the web engine marks
    // deprecated; no other way to it exists in a page module.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context) JSSynchronousGarbageCollectForDebugging(context);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), release_message) != 0) return FALSE;
    const gint64 before = anonymous_kib();
    const gint64 start = g_get_monotonic_time();
    collect_script_heap(page);
    const gint64 collected = g_get_monotonic_time();
    release();
    const gint64 released = g_get_monotonic_time();
    const gint64 after = anonymous_kib();
    collected_at_kib = after;
    webkit_user_message_send_reply(
        message, webkit_user_message_new(
                     release_message, g_variant_new("(xxxx)", before, after, collected - start, released - collected)));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(&on_message), nullptr);
    if (own_page) g_object_remove_weak_pointer(G_OBJECT(own_page), reinterpret_cast<gpointer*>(&own_page));
    own_page = page;
    g_object_add_weak_pointer(G_OBJECT(own_page), reinterpret_cast<gpointer*>(&own_page));
}

// A full collection once the garbage may have grown by the step: true when one ran.
bool collect_when_grown() {
    if (!own_page || collect_growth_kib <= 0) return false;
    const long before = anonymous_kib();
    if (before < 0) return false;
    // The first look sets the mark: the start-up's memory is not growth.
    if (collected_at_kib < 0) {
        collected_at_kib = before;
        return false;
    }
    // The engine gives the pages a collection freed back over the next seconds: the
    // mark follows the memory down, so that growth counts from what stayed.
    collected_at_kib = std::min(collected_at_kib, before);
    if (before - collected_at_kib < collect_growth_kib) return false;
    const gint64 start = g_get_monotonic_time();
    collect_script_heap(own_page);
    const gint64 collected = g_get_monotonic_time();
    release();
    const long after = anonymous_kib();
    // What stays after the collection is live: the next step counts from there.
    collected_at_kib = after;
    webkit_web_page_send_message_to_view(
        own_page,
        webkit_user_message_new(collected_message,
                                g_variant_new("(xxx)", gint64{before}, gint64{after}, collected - start)),
        nullptr, nullptr, nullptr);
    return true;
}

// The C heap's free pages are looked at once a minute whatever the look's period (a
// test's looks come each second, and a block a test frees must stay until it asks).
guint trim_every_looks = 1;
guint looks_since_trim = 0;

gboolean on_own_check(gpointer) {
    if (collect_when_grown()) {
        looks_since_trim = 0;
        return G_SOURCE_CONTINUE;
    }
    if (++looks_since_trim < trim_every_looks) return G_SOURCE_CONTINUE;
    looks_since_trim = 0;
    // (mallinfo2 counts pages already given back as free too: a heap that keeps much
    // free memory is walked each minute, which costs about a millisecond.)
    if (mallinfo2().fordblks >= own_release_bytes) release();
    return G_SOURCE_CONTINUE;
}

}  // namespace

// The shell's settings for the look: its period in seconds and the growth, in MiB,
// that asks for a full collection (0: none). Without them (an older shell), a minute
// and no collection.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* settings) {
    guint32 check_seconds = 60, growth_mib = 0;
    if (settings && g_variant_is_of_type(settings, G_VARIANT_TYPE("(uu)")))
        g_variant_get(settings, "(uu)", &check_seconds, &growth_mib);
    collect_growth_kib = static_cast<long>(growth_mib) * 1024;
    if (check_seconds == 0) check_seconds = 60;
    trim_every_looks = std::max<guint>(1, 60 / check_seconds);
    (void)mallopt(M_ARENA_MAX, oru::desktop::heap_arenas);
    g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
    g_timeout_add_seconds_full(G_PRIORITY_LOW, check_seconds, &on_own_check, nullptr, nullptr);
}
