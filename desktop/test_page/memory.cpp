// Loaded into the web process only when the program runs under a WebDriver test
// (--test-automation): gives the page `__oruCollectGarbage()`, a full, synchronous
// collection of its script heap, so that a memory measurement can tell garbage the
// collector has not taken yet from what is still held, and `__oruScriptHeap()`, the
// engine's account of that heap (its size, capacity, memory outside it, and its
// live objects by class), and `__oruCHeap()`, the C library's account of its own
// heap (what its arenas hold from the system, its blocks mapped on their own, and
// how much of it is in use, and how many arenas it has made), to tell the web process's C heap from the engine's
// own allocators in its memory map, and `__oruHoldFreedBlock()`, which leaves the C
// heap a freed block whose pages it keeps (what a release of its free pages has to
// give back), answering how many KiB the process kept for it. The window's own API
// has none of them.

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../page/anonymous_memory.hpp"
#include "oru/desktop/heap.hpp"

// Exported by the engine's library for its own tools; not in its public headers.
extern "C" JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef);
extern "C" JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef);

namespace {

JSValueRef collect(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
    JSSynchronousGarbageCollectForDebugging(ctx);
    return JSValueMakeUndefined(ctx);
}

JSValueRef script_heap(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
    return JSGetMemoryUsageStatistics(ctx);
}

void set_number(JSContextRef ctx, JSObjectRef object, const char* name, double value) {
    JSStringRef key = JSStringCreateWithUTF8CString(name);
    JSObjectSetProperty(ctx, object, key, JSValueMakeNumber(ctx, value), kJSPropertyAttributeNone, nullptr);
    JSStringRelease(key);
}

// In bytes, summed over every arena: `arena`, what the arenas have from the
// system (the main heap and the threads' arenas); `mapped`, the large blocks
// mapped one by one; `inUse`, what is handed out of both; `free`, what the
// arenas hold unused; and `arenas`, how many arenas it has made.
JSValueRef c_heap(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
    const struct mallinfo2 info = mallinfo2();
    JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
    set_number(ctx, out, "arena", static_cast<double>(info.arena));
    set_number(ctx, out, "mapped", static_cast<double>(info.hblkhd));
    set_number(ctx, out, "inUse", static_cast<double>(info.uordblks + info.hblkhd));
    set_number(ctx, out, "free", static_cast<double>(info.fordblks));
    set_number(ctx, out, "arenas", static_cast<double>(oru::desktop::heap_arena_count()));
    return out;
}

using oru::desktop::page::anonymous_kib;

// Once a large block mapped on its own has been freed, glibc takes blocks up to its
// size from the arena, and their pages stay with the process when they are freed too.
JSValueRef hold_freed_block(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
    constexpr std::size_t size = std::size_t{24} << 20;
    void* first = std::malloc(size);
    if (!first) return JSValueMakeNumber(ctx, 0);
    std::memset(first, 1, size);
    std::free(first);
    const long start = anonymous_kib();
    void* again = std::malloc(size);
    if (!again) return JSValueMakeNumber(ctx, 0);
    std::memset(again, 1, size);
    // Keeps the freed block off the top of the arena, which is trimmed by itself; held
    // for the process's life (64 bytes).
    static void* after = nullptr;
    if (!after) after = std::malloc(64);
    std::free(again);
    return JSValueMakeNumber(ctx, static_cast<double>(anonymous_kib() - start));
}

void define(JSGlobalContextRef ctx, const char* name, JSObjectCallAsFunctionCallback call) {
    JSStringRef key = JSStringCreateWithUTF8CString(name);
    JSObjectRef function = JSObjectMakeFunctionWithCallback(ctx, key, call);
    JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), key, function, kJSPropertyAttributeDontEnum, nullptr);
    JSStringRelease(key);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef ctx = webkit_frame_get_javascript_context_for_script_world(frame, world);
    G_GNUC_END_IGNORE_DEPRECATIONS
    define(ctx, "__oruCollectGarbage", &collect);
    define(ctx, "__oruScriptHeap", &script_heap);
    define(ctx, "__oruCHeap", &c_heap);
    define(ctx, "__oruHoldFreedBlock", &hold_freed_block);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(&on_window_object_cleared),
                     nullptr);
}
