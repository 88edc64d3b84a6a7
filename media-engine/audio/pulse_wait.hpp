#pragma once

// Bounded waits on a PulseAudio threaded main loop. A sound server that takes the
// connection and then stops answering must not hold the waiting thread for ever:
// every wait has a deadline, and a timer on the loop wakes the waiter when it passes.

#include <chrono>

#include <pulse/pulseaudio.h>

namespace oru::media_engine::audio {

// Wakes the thread waiting on the loop at a deadline, so that no wait outlasts its
// limit when the server stops answering. Made and ended under the loop lock.
class WakeAt {
public:
    WakeAt(pa_threaded_mainloop* loop, pa_context* context, std::chrono::steady_clock::time_point deadline)
        : api_(pa_threaded_mainloop_get_api(loop)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        const pa_usec_t usec = left.count() > 0 ? static_cast<pa_usec_t>(left.count()) : 0;
        event_ = pa_context_rttime_new(context, pa_rtclock_now() + usec, &WakeAt::fire, loop);
    }
    ~WakeAt() {
        if (event_ != nullptr) api_->time_free(event_);
    }
    WakeAt(const WakeAt&) = delete;
    WakeAt& operator=(const WakeAt&) = delete;

private:
    static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    pa_mainloop_api* api_;
    pa_time_event* event_ = nullptr;
};

// Waits for `op` until the deadline; the caller holds the loop lock. An operation
// given up is cancelled, so its callback never runs into the caller's finished frame.
// False when the operation could not be made or was given up.
inline bool wait_operation(pa_threaded_mainloop* loop, pa_context* context, pa_operation* op,
                           std::chrono::steady_clock::time_point deadline) {
    if (op == nullptr) return false;
    WakeAt wake(loop, context, deadline);
    bool done = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (std::chrono::steady_clock::now() >= deadline) {
            pa_operation_cancel(op);
            done = false;
            break;
        }
        pa_threaded_mainloop_wait(loop);
    }
    pa_operation_unref(op);
    return done;
}

}  // namespace oru::media_engine::audio
