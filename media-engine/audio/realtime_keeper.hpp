#pragma once

// The real-time limit's keeper and the scans of this process's threads it and the
// limit's handler share. Every function here that the handler calls uses only system
// calls: it may interrupt anything.

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace oru::media_engine::audio::realtime {

// The priority asked for, the same as through rtkit: above ordinary threads, below
// the sound server's own. The keeper asks for one more.
constexpr int kPriority = 10;

// Real-time priority for `thread_id`, taken directly where allowed, otherwise asked of
// rtkit; the error text when refused.
std::optional<std::string> raise_priority(long thread_id, int priority = kPriority);

bool is_realtime_policy(int policy);

// `thread_id` to normal priority; whether the system let it be.
bool put_back(pid_t thread_id);

enum class LimitSignal { blocked, taken, no_thread };

// Whether a thread of this process blocks the limit's signal, from its status file.
LimitSignal limit_signal_of(pid_t thread_id);

// Whether a thread of this process is running or ready to (not asleep), from its stat
// file.
bool runs_now(pid_t thread_id);

// Two pieces of text to standard error.
void say(const char* first, const char* second);

// The line that ends an overrun's report: `whose` unless none was put back or a put
// back was refused.
const char* limit_line(int put, int refused, const char* whose);

// Calls `each` with every thread of this process, from /proc/self/task.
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

// The keeper's thread in this process, 0 when none runs (a forked child has none until
// it starts its own).
pid_t running_keeper();

// Whether the keeper runs here at real-time priority, so that a signal handed to it is
// taken in time.
bool keeper_is_realtime();

// Starts the keeper unless it runs here; from its return the keeper takes the limit's
// signal. Stops it, where it runs here. Called under one lock.
void start_keeper();
void stop_keeper();

}  // namespace oru::media_engine::audio::realtime
