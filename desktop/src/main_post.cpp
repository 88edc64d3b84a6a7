#include "oru/desktop/main_post.hpp"

#include <glib.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace oru::desktop {

namespace {

struct Post {
    void* work;
    void (*run)(void*);
    void (*drop)(void*);
    GSource* source = nullptr;
    bool ran = false;  // on the loop's thread: a teardown inside the call runs it not again
    // A teardown's pass runs the call outside GLib's dispatch, which holds nothing for
    // it: while it runs, its source's end leaves the letting go to that pass.
    bool running_outside = false;
    bool released = false;
};

// The calls waiting in the context, so that a teardown can find them. A call is
// listed from before its source is attached until its source's destroy notify.
std::mutex waiting_mutex;
std::vector<Post*> waiting;

// The thread that runs the loop, once it has been seen running there; before that
// the process's first thread, where GTK starts unless a program says otherwise by
// running its loop elsewhere.
std::atomic<std::thread::id> loop_thread{};

bool on_loop_thread() {
    const auto seen = loop_thread.load();
    if (seen == std::thread::id{}) return ::gettid() == ::getpid();
    return seen == std::this_thread::get_id();
}

// Runs a call and lets go of it, also when it throws.
void run_and_drop(void* work, void (*run)(void*), void (*drop)(void*)) {
    struct Drop {
        void* work;
        void (*drop)(void*);
        ~Drop() { drop(work); }
    } dropped{work, drop};
    run(work);
}

gboolean dispatch(gpointer data) {
    loop_thread.store(std::this_thread::get_id());
    auto* post = static_cast<Post*>(data);
    if (!std::exchange(post->ran, true)) post->run(post->work);
    return G_SOURCE_REMOVE;
}

// The one road by which a queued call goes: run and done, taken away, or with the
// context.
void release(gpointer data) {
    auto* post = static_cast<Post*>(data);
    {
        std::lock_guard lock(waiting_mutex);
        std::erase(waiting, post);
    }
    if (post->running_outside) {
        post->released = true;
        return;
    }
    post->drop(post->work);
    delete post;
}

}  // namespace

namespace detail {

void post_to_main(void* work, void (*run)(void*), void (*drop)(void*)) {
    GMainContext* main = g_main_context_default();
    const auto here = std::this_thread::get_id();
    if (g_main_context_is_owner(main)) {
        loop_thread.store(here);
        run_and_drop(work, run, drop);
        return;
    }
    // The loop's thread after its loop ended: nothing else runs GTK code now.
    if (on_loop_thread() && g_main_context_acquire(main)) {
        struct Release {
            GMainContext* main;
            ~Release() { g_main_context_release(main); }
        } held{main};
        run_and_drop(work, run, drop);
        return;
    }
    auto* post = new Post{work, run, drop};
    GSource* source = g_idle_source_new();
    post->source = source;
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &dispatch, post, &release);
    {
        // Listed and attached at once: a teardown never finds a call not attached yet.
        std::lock_guard lock(waiting_mutex);
        waiting.push_back(post);
        g_source_attach(source, main);
    }
    g_source_unref(source);
}

}  // namespace detail

int run_waiting_main_posts() {
    GMainContext* main = g_main_context_default();
    // A loop running on another thread runs them itself.
    if (!g_main_context_acquire(main)) return 0;
    loop_thread.store(std::this_thread::get_id());
    // Each listed call stays until its source is destroyed, which only a dispatch
    // (this thread holds the context) or this pass does.
    std::vector<std::pair<GSource*, Post*>> calls;
    {
        std::lock_guard lock(waiting_mutex);
        for (Post* post : waiting) calls.emplace_back(g_source_ref(post->source), post);
    }
    int ran = 0;
    for (auto [source, post] : calls) {
        if (!g_source_is_destroyed(source)) {
            // Run here as the loop would have run it, then taken away. A call that
            // turns the context itself has its own source dispatched and destroyed
            // meanwhile: what it holds is let go only once it has returned.
            post->running_outside = true;
            (void)dispatch(post);
            ++ran;
            g_source_destroy(source);
            post->running_outside = false;
            if (post->released) {
                post->drop(post->work);
                delete post;
            }
        }
        g_source_unref(source);
    }
    g_main_context_release(main);
    return ran;
}

}  // namespace oru::desktop
