#pragma once
// Test helpers for code that answers on the default main loop: waiting for a
// condition while the loop runs (bounded), and pictures as PNG bytes.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <string>

namespace oru::test {

// Runs the default main context until `done` holds; false when the time ran out.
// The bound is one for every test: a page's process can take seconds to start on a
// busy machine, and a test that passes never waits for it. A test that waits for
// something not to happen gives its own, short bound.
inline constexpr std::chrono::milliseconds wait_bound = std::chrono::seconds(20);
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = wait_bound) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The loop sleeps until it has something to run; a tick wakes it to look again at
    // what another thread changes (a runtime's answer, a child process's line).
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

// The picture encoded as PNG; the picture is released.
inline std::string png_bytes(GdkPixbuf* picture) {
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr);
    g_object_unref(picture);
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

}  // namespace oru::test
