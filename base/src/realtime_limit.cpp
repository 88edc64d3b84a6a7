#include "oru/base/realtime_limit.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace oru::base {

namespace {

// Written under `changing`; read by a signal handler and by a forked child, so the
// values are stored before the flag that says they hold. `inherited` is written once.
std::mutex changing;
rlimit inherited{RLIM_INFINITY, RLIM_INFINITY};
std::atomic<bool> inherited_known{false};
// Ours, read without the lock by the handler and the thread that renews it.
std::atomic<rlim_t> own_soft{RLIM_INFINITY}, own_hard{RLIM_INFINITY};
std::atomic<bool> imposed{false};
static_assert(std::atomic<rlim_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// Whether the limit's signal was blocked before the first block, once that is known.
std::atomic<bool> signal_mask_known{false};
std::atomic<bool> signal_blocked_before{false};

void set_inherited() {
    if (setrlimit(RLIMIT_RTTIME, &inherited) == 0) return;
    // Not allowed to raise the hard limit again: the soft one as far as it may go.
    rlimit now{};
    if (getrlimit(RLIMIT_RTTIME, &now) != 0) return;
    now.rlim_cur = inherited.rlim_cur < now.rlim_max ? inherited.rlim_cur : now.rlim_max;
    setrlimit(RLIMIT_RTTIME, &now);
}

}  // namespace

void impose_realtime_limit(rlim_t soft, rlim_t hard) {
    std::lock_guard lock(changing);
    rlimit now{RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(RLIMIT_RTTIME, &now);
    if (!inherited_known.load()) {
        inherited = now;
        inherited_known.store(true);
    }
    if (hard < now.rlim_max) now.rlim_max = hard;
    now.rlim_cur = soft < now.rlim_max ? soft : now.rlim_max;
    own_soft.store(now.rlim_cur);
    own_hard.store(now.rlim_max);
    // Flag first: a handler renewing at the same time then sets our limit, not the
    // inherited one, and this call's own setting comes after it either way.
    imposed.store(true);
    setrlimit(RLIMIT_RTTIME, &now);
}

bool lift_realtime_limit() {
    std::lock_guard lock(changing);
    if (!imposed.load()) return true;
    imposed.store(false);
    if (setrlimit(RLIMIT_RTTIME, &inherited) == 0) return true;
    // The hard limit was lowered and may not be raised again. The soft limit as far up
    // as it may go would be the hard one, where the kernel kills the process with no
    // signal first: ours stays, below it.
    imposed.store(true);
    const rlimit own{own_soft.load(), own_hard.load()};
    setrlimit(RLIMIT_RTTIME, &own);
    return false;
}

void renew_realtime_limit() {
    if (!imposed.load()) return;
    const rlimit limit{own_soft.load(), own_hard.load()};
    setrlimit(RLIMIT_RTTIME, &limit);
    // Lifted meanwhile: the lift may have come before this setting, which must not
    // outlive it. Only all of it: where the lift could not give it back, ours stays.
    if (!imposed.load()) setrlimit(RLIMIT_RTTIME, &inherited);
}

sigset_t realtime_limit_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGXCPU);
    return set;
}

void block_realtime_limit_signal() {
    const sigset_t set = realtime_limit_signal_set();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    bool known = false;
    if (signal_mask_known.compare_exchange_strong(known, true))
        signal_blocked_before.store(sigismember(&before, SIGXCPU) == 1);
}

void restore_inherited_realtime_limit() {
    if (inherited_known.load()) set_inherited();
    if (signal_mask_known.load() && !signal_blocked_before.load()) {
        const sigset_t set = realtime_limit_signal_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void set_inherited_limit_signal_mask(sigset_t& mask) {
    if (!signal_mask_known.load()) return;
    if (signal_blocked_before.load())
        sigaddset(&mask, SIGXCPU);
    else
        sigdelset(&mask, SIGXCPU);
}

}  // namespace oru::base
