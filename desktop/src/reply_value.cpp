#include "oru/desktop/reply_value.hpp"

#include <glib.h>

#include <utility>

#include "oru/desktop/heap.hpp"

namespace oru::desktop {

JSCValue* reply_value(JSCContext* message_context, const std::string& json) {
    if (json.size() < own_context_reply_bytes) return jsc_value_new_from_json(message_context, json.c_str());
    // A value holds its context and a context its own machine: both end with the value.
    JSCContext* own = jsc_context_new();
    JSCValue* value = jsc_value_new_from_json(own, json.c_str());
    g_object_unref(own);
    return value;
}

void release_heap_after_large_reply() {
    // On the main loop only, as the answers are.
    static bool queued = false;
    if (std::exchange(queued, true)) return;
    g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer) -> gboolean {
            queued = false;
            release_free_heap();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

}  // namespace oru::desktop
