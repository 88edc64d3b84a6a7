/*
 * Lets a thread sleep until another wakes it or a time limit passes, on a futex word that is 0
 * when idle, 1 when a wake is pending and 2 while a thread is parked.
 */
#include "oru/media_engine/audio/wake.hpp"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace oru::media_engine::audio {

namespace {

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void WakeSignal::wake() {
    // Only a parked thread costs a system call; otherwise the 1 left here makes the next park
    // return at once.
    if (state_.exchange(1, std::memory_order_acq_rel) == 2) futex_wake(&state_);
}

void WakeSignal::park(std::chrono::milliseconds timeout) {
    std::uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
        state_.store(0, std::memory_order_release);  // a wake came first: consume it
        return;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    // The kernel sleeps only if the word is still 2, so a wake that comes just before this call is
    // not lost.
    futex_wait(&state_, 2, &ts);
    state_.store(0, std::memory_order_release);
}

}  // namespace oru::media_engine::audio
