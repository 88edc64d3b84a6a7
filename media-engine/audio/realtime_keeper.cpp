#include "realtime_keeper.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <future>
#include <thread>

#include "oru/base/log.hpp"
#include "oru/base/realtime_limit.hpp"
#include "oru/base/thread_name.hpp"

namespace oru::media_engine::audio::realtime {

namespace {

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
// is the one that overran (an audio thread pauses at every block). A few watches fit
// well inside the time between the soft limit and the hard one.
constexpr long kWatchNs = 20'000'000;
constexpr int kWatches = 3;
constexpr int kWatched = 128;

// An overrun: the real-time threads that run on without a pause go on at normal
// priority. Every thread blocks the signal, so that says nothing of whose it was; the
// watch decides. None seen after a few watches (it paused meanwhile, which restarts
// its count, or the signal was not an overrun's), none is put back: an audio thread
// that did not run on keeps its priority.
void put_back_overrun(pid_t keeper) {
    int put = 0, refused = 0;
    for (int watch_round = 0; watch_round < kWatches && put + refused == 0; ++watch_round) {
        Pace before[kWatched];
        int watched = 0;
        for_each_thread([&](pid_t thread_id) {
            if (thread_id != keeper && watched < kWatched && is_realtime_policy(sched_getscheduler(thread_id)))
                before[watched++] = pace_of(thread_id);
        });
        if (watched == 0) break;
        timespec watch{0, kWatchNs};
        while (nanosleep(&watch, &watch) != 0 && errno == EINTR) {}
        for (int i = 0; i < watched; ++i) {
            const Pace now = pace_of(before[i].thread_id);
            if (now.pauses == before[i].pauses && now.ran_ns >= before[i].ran_ns + kWatchNs / 2 &&
                is_realtime_policy(sched_getscheduler(now.thread_id))) {
                if (put_back(now.thread_id))
                    ++put;
                else
                    ++refused;
            }
        }
    }
    base::renew_realtime_limit();
    say("a real-time thread ran too long without a pause: ",
        limit_line(put, refused, "the one that ran on goes on at normal priority\n"));
}

// The keeper's thread and the process it runs in (a forked child has a copy of the
// parent's record and no keeper); 0 when none runs.
std::atomic<pid_t> keeper_thread{0};
std::atomic<pid_t> keeper_process{0};
std::atomic<bool> keeper_stopping{false};

// The keeper: a thread of ours, real-time above the threads it watches where the
// system allows, the one thread that waits for the limit's signal. Every other thread
// blocks it, so the kernel hands it to the keeper, which wakes and runs however busy
// the machine is, and not to an ordinary thread that may not run before the hard limit.
void keep_realtime_limit(std::promise<void> ready) {
    // Not under the name of the thread whose raise started it.
    base::name_this_thread("oru-rt-keeper");
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const sigset_t limit_signal = base::realtime_limit_signal_set();
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    keeper_thread = self;
    // Ready once it is real-time (or may not be): a raise that returned before would
    // leave an overrun meanwhile to a keeper that may not run in time.
    if (auto refused = raise_priority(self, kPriority + 1))
        base::logger("media_engine::audio::power")
            ->debug("the real-time limit's keeper stays at normal priority: {}", *refused);
    ready.set_value();
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&limit_signal, &info) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (keeper_stopping.load()) break;
        put_back_overrun(self);
    }
    // The limit is lifted: a signal of it still waiting is of no thread's overrun now,
    // and must not wake a later keeper.
    const timespec none{0, 0};
    while (sigtimedwait(&limit_signal, nullptr, &none) > 0) {}
}

std::thread* keeper = nullptr;

}  // namespace

bool is_realtime_policy(int policy) {
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

// The reset-on-fork flag stays: a process without the capability to change priorities
// (every user's, whose priority rtkit granted) may not clear it, and the change would be
// refused.
bool put_back(pid_t thread_id) {
    sched_param ordinary{};
    return sched_setscheduler(thread_id, SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary) == 0;
}

// From the status file's SigBlk line.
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

bool runs_now(pid_t thread_id) {
    char text[1024];
    const std::ptrdiff_t size = read_task_file(thread_id, "/stat", text, sizeof text);
    // "<id> (<name>) <state> ...": the name may hold a parenthesis, so the last one.
    const char* state = nullptr;
    for (std::ptrdiff_t i = 0; i < size; ++i)
        if (text[i] == ')') state = text + i;
    return state != nullptr && state + 2 < text + size && state[2] == 'R';
}

void say(const char* first, const char* second) {
    (void)!write(STDERR_FILENO, first, std::strlen(first));
    (void)!write(STDERR_FILENO, second, std::strlen(second));
}

const char* limit_line(int put, int refused, const char* whose) {
    if (refused > 0)
        return "going on at normal priority was refused, and the process ends at the hard limit if it runs on\n";
    if (put == 0) return "no real-time thread was found, so none was put back to normal priority\n";
    return whose;
}

pid_t running_keeper() {
    const pid_t thread = keeper_thread.load();
    return thread != 0 && keeper_process.load() == getpid() ? thread : 0;
}

bool keeper_is_realtime() {
    const pid_t thread = running_keeper();
    return thread != 0 && is_realtime_policy(sched_getscheduler(thread));
}

void start_keeper() {
    if (keeper_process.load() == getpid()) return;
    keeper_thread = 0;
    keeper_stopping = false;
    std::promise<void> ready;
    auto started = ready.get_future();
    keeper = new std::thread(keep_realtime_limit, std::move(ready));
    keeper_process = getpid();
    started.wait();
}

void stop_keeper() {
    if (keeper_process.load() != getpid()) return;
    const pid_t thread = keeper_thread.exchange(0);
    keeper_stopping = true;
    // Woken by a signal of its own, which the stop flag tells from an overrun's.
    if (thread != 0) syscall(SYS_tgkill, getpid(), thread, SIGXCPU);
    keeper->join();
    delete keeper;
    keeper = nullptr;
    keeper_process = 0;
}

}  // namespace oru::media_engine::audio::realtime
