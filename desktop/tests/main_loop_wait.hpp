#pragma once
// Test helpers for code that answers on the default main loop: waiting for a
// condition while the loop runs (bounded), and pictures as PNG bytes.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace oru::test {

// Runs the default main context until `done` holds; false when the time ran out.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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
