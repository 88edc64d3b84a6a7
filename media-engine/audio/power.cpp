#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <dbus/dbus.h>

#include "oru/base/log.hpp"
#include "oru/base/realtime_limit.hpp"
#include "oru/media_engine/audio/engine.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"
#include "realtime_keeper.hpp"

namespace oru::media_engine::audio {

// Linux has no process power throttling and no global timer resolution to request:
// its timers are already fine-grained. Nothing is raised, so nothing is given back.
bool opt_out_power_throttling() {
    base::logger("media_engine::audio::power")
        ->debug("power throttling and timer resolution need no request on this system");
    return false;
}

void end_timer_resolution() {}

namespace realtime {

namespace {

// A process allowed real-time scheduling (a real-time limit, as an audio group's
// limits give, or the capability) takes it itself, without a round trip to rtkit: the
// thread is then never preempted in mid-block by ordinary work. Threads it starts
// later begin ordinary.
bool make_realtime_directly(long thread_id, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(static_cast<pid_t>(thread_id), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

// The real-time limit: CPU time a real-time thread may run without blocking. At the
// hard limit (the bound rtkit asks for) the kernel kills the whole process; at the soft
// one it sends SIGXCPU, and the thread that overran goes on at normal priority, so that
// an overrun (a long block on a loaded machine, a spin on a lock whose holder it keeps
// from running) costs that thread its priority and never costs the client. A direct
// raise needs no limit, but keeps the soft one as the same guard (a real-time thread
// that spins for good would take its core from everything else) and leaves the hard one
// as it was: lowered, it could not be raised again without the capability to override
// limits, and every process started later would inherit it.
constexpr rlim_t kRealtimeSoftLimitUs = 100000;
constexpr rlim_t kRealtimeHardLimitUs = 200000;

// The limit is in force only while a thread made real-time here still is: a process
// started meanwhile inherits it (the web view's helpers, which make threads of their
// own real-time, are started by posix_spawn, which can give no limit back) without the
// handler that makes it harmless.
std::mutex holds_mutex;
int holds = 0;
// The threads whose raise was granted and not yet ended, once per raise: an end that
// matches none (a second one, or of a thread never raised) must not release another
// thread's hold.
std::vector<long> raised;

void hold_realtime_limit() {
    std::lock_guard lock(holds_mutex);
    if (holds++ == 0) base::impose_realtime_limit(kRealtimeSoftLimitUs, RLIM_INFINITY);
}

// The limit holds for every real-time thread of the process, not only the ones made
// here: the web view's engine makes some of its own threads real-time (its message
// threads), and one that overruns ends the client at the hard limit as surely as an
// audio thread would. So the threads put back are found by their scheduling, not by a
// list of our own.
//
// Every thread blocks the signal from the program's start, and the keeper waits for
// it; this handler runs only in a thread that other code let take it (the kernel
// hands the signal to the thread that overran when that one takes it, and otherwise
// to any thread that does: a real-time audio thread asleep as readily as an ordinary
// one). So the signal says nothing sure of whose it is, and goes on to the keeper,
// which watches which real-time thread runs on without a pause and puts back that one
// alone.
//
// Without a keeper at real-time priority (it could not be raised, and might not run
// in time), the taker decides at once. A real-time taker goes on at normal priority:
// the kernel hands the signal to the thread that overran first, when it takes it. So
// does every other real-time thread that is running or ready to run, as the overrun
// may be one that blocks the signal, which cannot take its own (left to the kernel's
// next signal, it would wait for a thread that a real-time thread spinning on its
// core may keep from running past the hard limit); one asleep is not running on, and
// keeps its priority. An ordinary taker puts back every such running thread.
//
// Only system calls: it may interrupt anything.
void on_realtime_limit(int) {
    const int saved = errno;
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    const pid_t keeper = running_keeper();
    const bool whose_known = is_realtime_policy(sched_getscheduler(0));
    if (keeper != 0 && is_realtime_policy(sched_getscheduler(keeper))) {
        bool any = false;
        for_each_thread([&](pid_t thread_id) {
            any = any || (thread_id != keeper && is_realtime_policy(sched_getscheduler(thread_id)));
        });
        if (any) {
            syscall(SYS_tgkill, getpid(), keeper, SIGXCPU);
            errno = saved;
            return;
        }
    }
    int put = 0, refused = 0;
    for_each_thread([&](pid_t thread_id) {
        if (thread_id == keeper || !is_realtime_policy(sched_getscheduler(thread_id))) return;
        if (thread_id != self && !runs_now(thread_id)) return;
        if (put_back(thread_id))
            ++put;
        else
            ++refused;
    });
    // The kernel moves the soft limit a second on each time it signals, past the hard
    // one: put back, the next overrun of a thread made real-time later is signalled too.
    base::renew_realtime_limit();
    say("a real-time thread ran too long without a pause: ",
        limit_line(put, refused,
                   whose_known ? "it goes on at normal priority\n"
                               : "which one is not known, so every real-time thread running goes on at normal "
                                 "priority\n"));
    errno = saved;
}

void handle_realtime_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = on_realtime_limit;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGXCPU, &action, nullptr);
    });
}

// Lets the limit's signal reach the calling thread, or blocks it again.
void set_limit_signal_taken(bool taken) {
    const sigset_t limit_signal = base::realtime_limit_signal_set();
    pthread_sigmask(taken ? SIG_UNBLOCK : SIG_BLOCK, &limit_signal, nullptr);
}

// Before any thread of the program: every thread made later, ours or a library's,
// inherits the block, and the keeper alone takes the signal. A shared library may start
// a thread from its own constructor, before any constructor of ours runs (the web
// view's memory allocator does), so the block comes from the program's
// pre-initialisation, which runs before every library's constructors; the constructor
// below covers a program that has no such entry (one loaded as a shared object).
void block_limit_signal_before_libraries(int, char**, char**) { base::block_realtime_limit_signal(); }
[[gnu::section(".preinit_array"),
  gnu::used]] void (*block_limit_signal_early)(int, char**, char**) = &block_limit_signal_before_libraries;
[[maybe_unused]] const bool limit_signal_blocked_from_start = [] {
    base::block_realtime_limit_signal();
    return true;
}();

using SpawnCall = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);

// Makes `attributes` (initialized) ask what `given` asks, with the starting thread's
// mask but the limit's signal as the process had it before any of ours.
int spawn_attributes_with_inherited_mask(const posix_spawnattr_t* given, posix_spawnattr_t& attributes) {
    short flags = 0;
    if (given != nullptr) {
        sigset_t defaults;
        pid_t group = 0;
        int policy = 0;
        sched_param param{};
        if (const int failed = posix_spawnattr_getflags(given, &flags); failed != 0) return failed;
        if (posix_spawnattr_getsigdefault(given, &defaults) != 0 ||
            posix_spawnattr_setsigdefault(&attributes, &defaults) != 0 ||
            posix_spawnattr_getpgroup(given, &group) != 0 || posix_spawnattr_setpgroup(&attributes, group) != 0 ||
            posix_spawnattr_getschedpolicy(given, &policy) != 0 ||
            posix_spawnattr_setschedpolicy(&attributes, policy) != 0 ||
            posix_spawnattr_getschedparam(given, &param) != 0 ||
            posix_spawnattr_setschedparam(&attributes, &param) != 0)
            return EINVAL;
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    base::set_inherited_limit_signal_mask(mask);
    if (const int failed = posix_spawnattr_setsigmask(&attributes, &mask); failed != 0) return failed;
    return posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
}

int spawn_with_inherited_mask(SpawnCall next, pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                              const posix_spawnattr_t* given, char* const argv[], char* const envp[]) {
    if (next == nullptr) return ENOSYS;
    short flags = 0;
    // A caller that gives the mask itself has chosen it.
    if (given != nullptr && posix_spawnattr_getflags(given, &flags) == 0 && (flags & POSIX_SPAWN_SETSIGMASK) != 0)
        return next(pid, path, actions, given, argv, envp);
    posix_spawnattr_t attributes;
    if (const int failed = posix_spawnattr_init(&attributes); failed != 0) return failed;
    int result = spawn_attributes_with_inherited_mask(given, attributes);
    if (result == 0) result = next(pid, path, actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    return result;
}

void keep_limit_for_raised_thread(long thread_id) {
    std::lock_guard lock(holds_mutex);
    raised.push_back(thread_id);
    if (holds > 0) start_keeper();
}

// Under `holds_mutex`.
void release_hold() {
    if (holds == 0 || --holds > 0) return;
    // Where a raise through rtkit lowered the hard limit for good, the limit stays in
    // force, and so does the keeper: a real-time thread of other code that overruns
    // between calls is put back instead of ending the client at the hard limit.
    if (base::lift_realtime_limit()) stop_keeper();
}

void release_realtime_limit() {
    std::lock_guard lock(holds_mutex);
    release_hold();
}

}  // namespace

std::optional<std::string> raise_priority(long thread_id, int priority) {
    if (make_realtime_directly(thread_id, priority)) return std::nullopt;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (bus == nullptr) {
        std::string text = error.message != nullptr ? error.message : "no system bus";
        dbus_error_free(&error);
        return text;
    }
    // rtkit grants nothing to a process whose hard limit is above its bound. Once
    // lowered, only a process with the capability to override limits gets it back, so
    // not before there is a bus to ask on.
    base::impose_realtime_limit(kRealtimeSoftLimitUs, kRealtimeHardLimitUs);
    dbus_connection_set_exit_on_disconnect(bus, false);
    std::optional<std::string> result;
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                     "org.freedesktop.RealtimeKit1", "MakeThreadRealtime");
    dbus_uint64_t tid = static_cast<dbus_uint64_t>(thread_id);
    dbus_uint32_t asked = static_cast<dbus_uint32_t>(priority);
    dbus_message_append_args(call, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &asked, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 1000, &error);
    if (reply == nullptr) {
        result = error.message != nullptr ? error.message : "rtkit did not answer";
        dbus_error_free(&error);
    } else {
        dbus_message_unref(reply);
    }
    dbus_message_unref(call);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return result;
}

}  // namespace realtime

std::optional<std::string> raise_realtime_priority() { return raise_realtime_priority_of(syscall(SYS_gettid)); }

std::optional<std::string> raise_realtime_priority_of(long thread_id) {
    using namespace realtime;
    // A real-time thread that runs on without a pause must not take a core for good;
    // rtkit also grants nothing without the hard limit.
    handle_realtime_limit();
    // Every thread blocks the limit's signal and the keeper takes it, so a thread need
    // not take it to be raised; only one that is not there is refused.
    const bool calling_thread = thread_id == syscall(SYS_gettid);
    if (!calling_thread && limit_signal_of(static_cast<pid_t>(thread_id)) == LimitSignal::no_thread)
        return "no such thread in this process";
    hold_realtime_limit();
    auto result = raise_priority(thread_id);
    if (result) {
        release_realtime_limit();
        return result;
    }
    keep_limit_for_raised_thread(thread_id);
    // A keeper at normal priority may not run before the hard limit while a real-time
    // thread spins on its processor: the thread raised here then takes its own overrun's
    // signal, which the kernel hands to the thread that overran first.
    if (calling_thread && !keeper_is_realtime()) set_limit_signal_taken(true);
    return result;
}

void settle_realtime_limit_signal() {
    using namespace realtime;
    const long self = syscall(SYS_gettid);
    std::lock_guard lock(holds_mutex);
    const bool held = std::find(raised.begin(), raised.end(), self) != raised.end();
    set_limit_signal_taken(held && !keeper_is_realtime());
}

void end_realtime_priority() {
    end_realtime_priority_of(syscall(SYS_gettid));
    // Ordinary again, the thread leaves the signal to the keeper as every other does.
    realtime::set_limit_signal_taken(false);
}

void end_realtime_priority_of(long thread_id) {
    using namespace realtime;
    std::lock_guard lock(holds_mutex);
    // Ended already, or never raised here: not ours to change, and no hold to give up.
    const auto at = std::find(raised.begin(), raised.end(), thread_id);
    if (at == raised.end()) return;
    raised.erase(at);
    // Back to normal priority before its hold goes, as the limit may go with it. Already
    // put back by the limit's handler, or gone: nothing to change.
    if (is_realtime_policy(sched_getscheduler(static_cast<pid_t>(thread_id)))) put_back(static_cast<pid_t>(thread_id));
    release_hold();
}

}  // namespace oru::media_engine::audio

// A library that starts a program by posix_spawn (the web view's engine starts its page
// and network processes so, through GLib) runs none of its code in the child: the child
// gets the starting thread's mask, which holds our block of the limit's signal. Those
// helpers make threads of their own real-time and take the signal with a handler of
// their own, which cannot run while it is blocked, so an overrun there would end the
// helper at the hard limit instead of putting its thread back. So a program started so
// gets the signal as this process had it, as the programs we start ourselves do; the
// calling thread keeps its block. These definitions in the program come before the C
// library's in every lookup, and hand on to it.
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    static const auto next =
        reinterpret_cast<oru::media_engine::audio::realtime::SpawnCall>(dlsym(RTLD_NEXT, "posix_spawn"));
    return oru::media_engine::audio::realtime::spawn_with_inherited_mask(next, pid, path, actions, attributes, argv,
                                                                         envp);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    static const auto next =
        reinterpret_cast<oru::media_engine::audio::realtime::SpawnCall>(dlsym(RTLD_NEXT, "posix_spawnp"));
    return oru::media_engine::audio::realtime::spawn_with_inherited_mask(next, pid, file, actions, attributes, argv,
                                                                         envp);
}
