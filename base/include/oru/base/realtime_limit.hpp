#pragma once

#include <signal.h>

#include <sys/resource.h>

namespace oru::base {

// The process's real-time limit (the CPU time a real-time thread may run without
// blocking) belongs to the threads it guards, not to the processes started meanwhile:
// limits pass across fork and exec while the signal handler that makes the soft limit
// harmless does not, so a real-time thread of such a process would be killed by it.
// So the limit is in force only while it is wanted, and every process this one starts
// gets back the limit the process had before the first one was set.
//
// A hard limit once lowered can be raised again only with the capability to override
// resource limits. Without it the process keeps ours, whose soft limit lies below that
// hard one (a soft limit at the hard one would be a kill with no signal first), and a
// program it starts gets the soft limit it had, up to the hard one now in force.

// Sets the process's real-time limit to `soft`, and its hard limit to `hard` where that
// is lower than the one in force (RLIM_INFINITY leaves it). The first call notes the
// limit it replaces.
void impose_realtime_limit(rlim_t soft, rlim_t hard);
// Gives the process back the limit it had before the first `impose_realtime_limit`;
// false when it may not (its hard limit was lowered meanwhile): ours is then still in
// force, and so must be what makes an overrun harmless.
[[nodiscard]] bool lift_realtime_limit();
// Puts our limit back where it is in force (after the kernel moved its soft bound on).
// Only system calls and lock-free atomics: a signal handler uses it.
void renew_realtime_limit();

// The limit's signal (SIGXCPU) is sent to the process, and the kernel hands it to any
// thread that does not block it: an ordinary thread that may not run before the hard
// limit (on the overrunner's processor, never), whose handler then comes too late. So
// it is blocked in every thread from the program's start, and one thread alone waits
// for it. Blocks it in the calling thread; the first call notes whether it was blocked
// before. Called before any thread exists, every thread made later inherits the block.
void block_realtime_limit_signal();

// The set holding the limit's signal alone, for masks and waits.
sigset_t realtime_limit_signal_set();

// The limit, and the limit's signal's mask, the process had before any of ours, for a
// process about to run another program: a child between fork and exec, or this one
// just before an exec in place. Only system calls: safe after a fork in a threaded
// process.
void restore_inherited_realtime_limit();

// The limit's signal in `mask` as the process had it before any of ours, where that is
// known: the mask for a program started by a call that runs none of our code between
// its fork and exec (posix_spawn), given the starting thread's mask.
void set_inherited_limit_signal_mask(sigset_t& mask);

}  // namespace oru::base
