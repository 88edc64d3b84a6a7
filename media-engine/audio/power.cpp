#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <dbus/dbus.h>

#include "oru/base/log.hpp"
#include "oru/base/realtime_limit.hpp"
#include "oru/base/thread_name.hpp"
#include "oru/media_engine/audio/engine.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"

namespace oru::media_engine::audio {

// Linux has no process power throttling and no global timer resolution to request:
// its timers are already fine-grained. Nothing is raised, so nothing is given back.
bool opt_out_power_throttling() {
    base::logger("media_engine::audio::power")
        ->debug("power throttling and timer resolution need no request on this system");
    return false;
}

void end_timer_resolution() {}

std::optional<std::string> raise_realtime_priority() { return raise_realtime_priority_of(syscall(SYS_gettid)); }

namespace {

// The priority asked for, the same as through rtkit: above ordinary threads, below
// the sound server's own.
constexpr int kRealtimePriority = 10;

// A process allowed real-time scheduling (a real-time limit, as an audio group's
// limits give, or the capability) takes it itself, without a round trip to rtkit: the
// thread is then never preempted in mid-block by ordinary work. Threads it starts
// later begin ordinary.
bool make_realtime_directly(long thread_id, int priority = kRealtimePriority) {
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
// own real-time, are started by a library that gives them nothing back) without the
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

// "/proc/self/task/<thread_id><suffix>" into `path` (64 bytes). Only plain stores: the
// handler uses it.
void task_path(char* path, pid_t thread_id, const char* suffix) {
    static constexpr char prefix[] = "/proc/self/task/";
    std::size_t at = 0;
    for (const char* c = prefix; *c != '\0'; ++c) path[at++] = *c;
    char digits[12];
    int n = 0;
    for (auto v = static_cast<unsigned>(thread_id); v != 0 && n < 11; v /= 10) digits[n++] = char('0' + v % 10);
    while (n > 0) path[at++] = digits[--n];
    for (const char* c = suffix; *c != '\0' && at < 63; ++c) path[at++] = *c;
    path[at] = '\0';
}

// A thread's file `suffix` into `text` (`capacity` bytes, ended by a zero byte); its size,
// or -1 when the thread is gone. Only system calls: the handler and the keeper use it.
std::ptrdiff_t read_task_file(pid_t thread_id, const char* suffix, char* text, std::size_t capacity) {
    char path[64];
    task_path(path, thread_id, suffix);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t size = 0;
    for (ssize_t got = 1; got > 0 && size < capacity - 1; size += static_cast<std::size_t>(got)) {
        got = read(fd, text + size, capacity - 1 - size);
        if (got < 0) got = 0;
    }
    close(fd);
    text[size] = '\0';
    return static_cast<std::ptrdiff_t>(size);
}

enum class LimitSignal { blocked, taken, no_thread };

// Whether a thread of this process blocks the limit's signal, from its status file's
// SigBlk line. Only system calls: the handler uses it.
LimitSignal limit_signal_of(pid_t thread_id) {
    char text[4096];
    const std::ptrdiff_t read_size = read_task_file(thread_id, "/status", text, sizeof text);
    if (read_size < 0) return LimitSignal::no_thread;
    const auto size = static_cast<std::size_t>(read_size);
    static constexpr char key[] = "\nSigBlk:";
    const char* line = nullptr;
    for (std::size_t i = 0; line == nullptr && i + sizeof key - 1 <= size; ++i)
        if (std::memcmp(text + i, key, sizeof key - 1) == 0) line = text + i + sizeof key - 1;
    if (line == nullptr) return LimitSignal::no_thread;
    while (*line == ' ' || *line == '\t') ++line;
    unsigned long long mask = 0;
    for (; (*line >= '0' && *line <= '9') || (*line >= 'a' && *line <= 'f'); ++line)
        mask = mask * 16 + static_cast<unsigned>(*line <= '9' ? *line - '0' : *line - 'a' + 10);
    return (mask >> (SIGXCPU - 1)) & 1U ? LimitSignal::blocked : LimitSignal::taken;
}

bool is_realtime_policy(int policy) {
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

// Calls `each` with every thread of this process, from /proc/self/task. Only system
// calls: the handler uses it.
template <class Each>
void for_each_thread(Each each) {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char entries[4096];
    for (long got; (got = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0;) {
        // A directory entry: inode (8 bytes), offset (8), its length (2), type (1), name.
        for (long at = 0; at + 19 < got;) {
            unsigned short length = 0;
            std::memcpy(&length, entries + at + 16, sizeof length);
            if (length == 0) break;
            pid_t thread_id = 0;
            const char* name = entries + at + 19;
            for (; *name >= '0' && *name <= '9'; ++name) thread_id = thread_id * 10 + (*name - '0');
            if (*name == '\0' && thread_id > 0) each(thread_id);
            at += length;
        }
    }
    close(fd);
}

// `thread_id` to normal priority; whether the system let it be. The reset-on-fork flag
// stays: a process without the capability to change priorities (every user's, whose
// priority rtkit granted) may not clear it, and the change would be refused.
bool put_back(pid_t thread_id) {
    sched_param ordinary{};
    return sched_setscheduler(thread_id, SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary) == 0;
}

void say(const char* first, const char* second) {
    (void)!write(STDERR_FILENO, first, std::strlen(first));
    (void)!write(STDERR_FILENO, second, std::strlen(second));
}

// The thread that takes the signal of an overrun no real-time thread took itself (see
// `keep_realtime_limit`), and the process it runs in (a forked child has none until
// it raises a thread itself); 0 when none runs.
std::atomic<pid_t> keeper_thread{0};
std::atomic<pid_t> keeper_process{0};

pid_t running_keeper() {
    const pid_t keeper = keeper_thread.load();
    return keeper != 0 && keeper_process.load() == getpid() ? keeper : 0;
}

const char* limit_line(int put, int refused, const char* whose) {
    if (refused > 0)
        return "going on at normal priority was refused, and the process ends at the hard limit if it runs on\n";
    if (put == 0) return "no real-time thread was found, so none was put back to normal priority\n";
    return whose;
}

// The limit holds for every real-time thread of the process, not only the ones made
// here: the web view's engine makes some of its own threads real-time (its message
// threads), and one that overruns ends the client at the hard limit as surely as an
// audio thread would. So the threads put back are found by their scheduling, not by a
// list of our own.
//
// The kernel hands the signal to the thread that overran whenever that thread does
// not block it, and otherwise to any thread that does not: a real-time audio thread
// asleep as readily as an ordinary one. So the signal says nothing sure of whose it
// is, and goes to the keeper, which watches which real-time thread runs on without a
// pause and puts back that one alone.
//
// Without a keeper at real-time priority (it could not be raised, and might not run
// in time), the taker decides at once: a real-time taker takes it for its own overrun,
// or for the overrun of one that blocks the signal, which cannot take its own, and goes
// on at normal priority with every real-time thread that blocks the signal (left to the
// kernel's next signal, such an overrun would wait for a thread that is ordinary by
// then, which a real-time thread spinning on its core may keep from running past the
// hard limit); an ordinary taker puts back every real-time thread.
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
        if (whose_known && thread_id != self && limit_signal_of(thread_id) != LimitSignal::blocked) return;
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
                               : "which one is not known, so every real-time thread goes on at normal priority\n"));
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

// Lets the limit's signal reach the calling thread; its mask before into `before`
// when given.
void unblock_limit_signal(sigset_t* before) {
    sigset_t limit_signal;
    sigemptyset(&limit_signal);
    sigaddset(&limit_signal, SIGXCPU);
    pthread_sigmask(SIG_UNBLOCK, &limit_signal, before);
}

// Real-time priority taken directly where allowed, otherwise asked of rtkit.
std::optional<std::string> raise_priority(long thread_id, int priority = kRealtimePriority) {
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

// The number after `key` in a thread's file `suffix` (0 when not found); only plain
// reads into a buffer of its own: the keeper must not wait for a lock the overrunning
// thread may hold.
unsigned long long task_number(pid_t thread_id, const char* suffix, const char* key) {
    char text[2048];
    const std::ptrdiff_t read_size = read_task_file(thread_id, suffix, text, sizeof text);
    if (read_size < 0) return 0;
    const auto size = static_cast<std::size_t>(read_size);
    const char* at = text;
    if (*key != '\0') {
        const std::size_t length = std::strlen(key);
        at = nullptr;
        for (std::size_t i = 0; at == nullptr && i + length <= size; ++i)
            if (std::memcmp(text + i, key, length) == 0) at = text + i + length;
        if (at == nullptr) return 0;
    }
    while (*at == ' ' || *at == '\t') ++at;
    unsigned long long value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) value = value * 10 + static_cast<unsigned>(*at - '0');
    return value;
}

// A real-time thread's pauses (its voluntary switches) and the CPU time it ran.
struct Pace {
    pid_t thread_id = 0;
    unsigned long long pauses = 0;
    unsigned long long ran_ns = 0;
};

Pace pace_of(pid_t thread_id) {
    return Pace{thread_id, task_number(thread_id, "/status", "\nvoluntary_ctxt_switches:"),
                task_number(thread_id, "/schedstat", "")};
}

// How long the keeper watches; a thread that ran at least half of it without one pause
// is the one that overran (an audio thread pauses at every block). Well inside the
// time between the soft limit and the hard one.
constexpr long kWatchNs = 20'000'000;
constexpr int kWatched = 128;

// An overrun whose signal no real-time thread took: the real-time threads that run on
// without a pause go on at normal priority. None seen (it paused meanwhile, or more ran
// than are watched), the ones that block the signal do, as they could not take it.
void put_back_overrun(pid_t keeper) {
    Pace before[kWatched];
    int watched = 0;
    for_each_thread([&](pid_t thread_id) {
        if (thread_id != keeper && watched < kWatched && is_realtime_policy(sched_getscheduler(thread_id)))
            before[watched++] = pace_of(thread_id);
    });
    timespec watch{0, kWatchNs};
    while (nanosleep(&watch, &watch) != 0 && errno == EINTR) {}
    int put = 0, refused = 0;
    const auto put_back_counted = [&](pid_t thread_id) {
        if (put_back(thread_id))
            ++put;
        else
            ++refused;
    };
    for (int i = 0; i < watched; ++i) {
        const Pace now = pace_of(before[i].thread_id);
        if (now.pauses == before[i].pauses && now.ran_ns >= before[i].ran_ns + kWatchNs / 2 &&
            is_realtime_policy(sched_getscheduler(now.thread_id)))
            put_back_counted(now.thread_id);
    }
    const bool seen = put + refused > 0;
    if (!seen)
        for_each_thread([&](pid_t thread_id) {
            if (thread_id != keeper && is_realtime_policy(sched_getscheduler(thread_id)) &&
                limit_signal_of(thread_id) == LimitSignal::blocked)
                put_back_counted(thread_id);
        });
    base::renew_realtime_limit();
    say("a real-time thread ran too long without a pause: ",
        limit_line(put, refused,
                   seen ? "the one that ran on goes on at normal priority\n"
                        : "which one is not known, so every real-time thread that blocks the signal goes on at "
                          "normal priority\n"));
}

// The keeper: a thread of ours, real-time above the threads it watches where the
// system allows, that takes the signal when the thread that overran blocks it. Such a
// signal waits for any thread that takes it, and an ordinary one may not run before
// the hard limit (on the overrunner's only processor, never); the keeper is woken by it
// whichever thread the kernel picked, and runs.
void keep_realtime_limit(int stop, std::promise<void> ready) {
    // Not under the name of the thread whose raise started it.
    base::name_this_thread("oru-rt-keeper");
    sigset_t all, limit_signal;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    sigemptyset(&limit_signal);
    sigaddset(&limit_signal, SIGXCPU);
    const int signals = signalfd(-1, &limit_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    if (signals < 0) {
        ready.set_value();
        return;
    }
    keeper_thread = self;
    // Ready once it is real-time (or may not be): a raise that returned before would
    // leave an overrun meanwhile to a keeper that may not run in time.
    if (auto refused = raise_priority(self, kRealtimePriority + 1))
        base::logger("media_engine::audio::power")
            ->debug("the real-time limit's keeper stays at normal priority: {}", *refused);
    ready.set_value();
    for (;;) {
        pollfd waits[2]{{signals, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR) break;
        if (waits[1].revents != 0) break;
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) put_back_overrun(self);
    }
    close(signals);
}

// The keeper runs while the limit is in force: started with the first granted raise,
// ended with the last thread's priority, so that no thread of ours is left between
// calls (unless the limit cannot be lifted, see `release_hold`). A forked child has a
// copy of the parent's record and no keeper: the copy is left alone.
std::thread* keeper = nullptr;
int keeper_stop = -1;

// Under `holds_mutex`; from its return a signal is handed to the keeper.
void start_keeper() {
    if (keeper_process.load() == getpid()) return;
    keeper_thread = 0;
    keeper_stop = eventfd(0, EFD_CLOEXEC);
    if (keeper_stop < 0) return;
    std::promise<void> ready;
    auto started = ready.get_future();
    keeper = new std::thread(keep_realtime_limit, keeper_stop, std::move(ready));
    keeper_process = getpid();
    started.wait();
}

// Under `holds_mutex`.
void stop_keeper() {
    if (keeper_process.load() != getpid()) return;
    keeper_thread = 0;
    const std::uint64_t one = 1;
    (void)!write(keeper_stop, &one, sizeof one);
    keeper->join();
    delete keeper;
    keeper = nullptr;
    close(keeper_stop);
    keeper_stop = -1;
    keeper_process = 0;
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

std::optional<std::string> raise_realtime_priority_of(long thread_id) {
    // A real-time thread that runs on without a pause must not take a core for good;
    // rtkit also grants nothing without the hard limit.
    handle_realtime_limit();
    // The thread must take the limit's signal itself: blocked, the signal goes to
    // whichever other thread the kernel finds, which cannot tell whose overrun it was (and
    // on a loaded machine may not run before the hard limit); blocked in every thread,
    // the process ends at the hard limit. Library threads start with every signal
    // blocked, so the calling thread unblocks it; another thread must have done so.
    const bool calling_thread = thread_id == syscall(SYS_gettid);
    sigset_t before;
    if (calling_thread)
        unblock_limit_signal(&before);
    else if (const LimitSignal signal = limit_signal_of(static_cast<pid_t>(thread_id)); signal != LimitSignal::taken)
        return signal == LimitSignal::blocked ? "the thread blocks the real-time limit's signal"
                                              : "no such thread in this process";
    hold_realtime_limit();
    auto result = raise_priority(thread_id);
    if (result) {
        release_realtime_limit();
        if (calling_thread) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    } else {
        keep_limit_for_raised_thread(thread_id);
    }
    return result;
}

void end_realtime_priority() { end_realtime_priority_of(syscall(SYS_gettid)); }

void end_realtime_priority_of(long thread_id) {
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

void take_realtime_limit_signal() { unblock_limit_signal(nullptr); }

}  // namespace oru::media_engine::audio
