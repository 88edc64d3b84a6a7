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
constexpr guint own_check_seconds = 60;
// Below this much free memory in the arenas a release has little to give back.
constexpr std::size_t own_release_bytes = std::size_t{4} << 20;

using oru::desktop::page::anonymous_kib;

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
    webkit_user_message_send_reply(
        message, webkit_user_message_new(
                     release_message, g_variant_new("(xxxx)", before, after, collected - start, released - collected)));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(&on_message), nullptr);
}

gboolean on_own_check(gpointer) {
    // (mallinfo2 counts pages already given back as free too: a heap that keeps much
    // free memory is walked each minute, which costs about a millisecond.)
    if (mallinfo2().fordblks >= own_release_bytes) release();
    return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    (void)mallopt(M_ARENA_MAX, oru::desktop::heap_arenas);
    g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
    g_timeout_add_seconds_full(G_PRIORITY_LOW, own_check_seconds, &on_own_check, nullptr, nullptr);
}
