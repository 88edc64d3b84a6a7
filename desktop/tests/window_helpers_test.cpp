// The web engine's helper processes (the page's and the network's), which the engine
// starts itself, get the real-time limit's signal as the program had it at its start,
// while every thread of the program keeps it blocked: the helpers make threads of their
// own real-time and take the signal with a handler of their own, which cannot run
// while it is blocked.

#include <sched.h>

#include "window_fixture.hpp"

using namespace window_test;

namespace {

// Whether the limit's signal was blocked when this program started, before the engine
// blocked it for every thread. The engine blocks it from the program's
// pre-initialisation; this entry comes before the engine's there, as this file's
// object comes before the engine's library on the link line.
bool limit_signal_blocked_at_program_start = false;
void note_helpers_limit_signal_at_start(int, char**, char**) {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    limit_signal_blocked_at_program_start = sigismember(&now, SIGXCPU) == 1;
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*note_helpers_limit_signal_early)(int, char**, char**) = &note_helpers_limit_signal_at_start;

struct ThreadSeen {
    pid_t id = 0;
    std::string name;
    bool limit_signal_blocked = false;
    bool realtime = false;
};

// The threads of process `pid` still there as they are read.
std::vector<ThreadSeen> threads_of(pid_t pid) {
    std::vector<ThreadSeen> seen;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        ThreadSeen thread;
        thread.id = std::stoi(entry.path().filename().string());
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, thread.name);
        std::ifstream status_file(entry.path() / "status");
        std::stringstream status;
        status << status_file.rdbuf();
        const std::string text = status.str();
        const auto at = text.find("\nSigBlk:");
        if (at == std::string::npos) continue;  // ended meanwhile
        thread.limit_signal_blocked = ((std::stoull(text.substr(at + 8), nullptr, 16) >> (SIGXCPU - 1)) & 1U) != 0;
        const int policy = sched_getscheduler(thread.id);
        if (policy < 0) continue;
        thread.realtime = (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO || (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR;
        seen.push_back(std::move(thread));
    }
    return seen;
}

TEST_F(Window, TheEnginesHelperProcessesTakeTheLimitsSignalAsTheProgramStartedWhileOursBlockIt) {
    const bool expected = limit_signal_blocked_at_program_start;
    std::vector<pid_t> pages, networks;
    ASSERT_TRUE(wait_until([&] {
        pages = page_processes();
        networks = page_processes("WebKitNetworkPr");
        return !pages.empty() && !networks.empty();
    })) << pages.size()
        << " page processes, " << networks.size() << " network processes";
    struct Helper {
        const char* what;
        std::vector<pid_t> pids;
    };
    for (const auto& helper : {Helper{"page", pages}, Helper{"network", networks}}) {
        for (const pid_t pid : helper.pids) {
            SCOPED_TRACE(std::string(helper.what) + " process " + std::to_string(pid));
            const auto threads = threads_of(pid);
            ASSERT_FALSE(threads.empty());
            bool main_seen = false;
            for (const auto& thread : threads) {
                // Its main thread starts every other with its mask; a real-time thread is
                // the one whose overrun the signal must reach. (Others, the engine's and
                // its libraries' workers, block every signal of their own accord.)
                if (thread.id != pid && !thread.realtime) continue;
                main_seen = main_seen || thread.id == pid;
                EXPECT_EQ(thread.limit_signal_blocked, expected)
                    << thread.name << " (" << thread.id << (thread.realtime ? ", real-time)" : ")");
            }
            EXPECT_TRUE(main_seen);
        }
    }
    // The program itself keeps the signal blocked in every thread: the keeper alone
    // waits for it.
    for (const auto& thread : threads_of(::getpid()))
        EXPECT_TRUE(thread.limit_signal_blocked) << thread.name << " (" << thread.id << ")";
}

}  // namespace
