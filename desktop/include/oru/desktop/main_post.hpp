#pragma once
// Calls posted to the GTK main loop from any thread. GTK belongs to the thread that
// runs the loop: a posted call never runs on the poster, even while nobody runs the
// loop (before it starts, after it ended), as a context that is free to take would
// let it.

#include <utility>

namespace oru::desktop {

namespace detail {
void post_to_main(void* work, void (*run)(void*), void (*drop)(void*));
}  // namespace detail

// Runs `work` on the main loop's thread: at once when called there while the loop
// runs (or after it ended, as nothing else runs there then), else queued on the
// default main context behind what waits there. `work` is destroyed on the thread
// that runs it, or wherever its waiting call is taken away.
template <class F>
void post_on_main_loop(F work) {
    detail::post_to_main(
        new F(std::move(work)), [](void* w) { (*static_cast<F*>(w))(); }, [](void* w) { delete static_cast<F*>(w); });
}

// On the main loop's thread once its loop has ended (a window's teardown): runs now
// every call still waiting to be posted there, so that what they hold is let go and
// whatever waits on them hears. Nothing is run while a loop runs elsewhere (it will
// run them itself). Answers the number of calls run.
int run_waiting_main_posts();

}  // namespace oru::desktop
