// Programs the client starts while a call's real-time limit is in force (the client
// itself after an update, a link's browser, a file's or folder's application) start
// with the limit the client had before: inherited without the client's handler, the
// limit's soft bound would kill a real-time thread of theirs. They get back the
// limit's signal as the client had it too: the client blocks it in every thread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "oru/base/realtime_limit.hpp"
#include "oru/desktop/launch.hpp"
#include "oru/desktop/updater/updater.hpp"
#include "../../base/tests/realtime_limit_line.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

rlimit limit_now() {
    rlimit now{};
    getrlimit(RLIMIT_RTTIME, &now);
    return now;
}

// A call's soft bound, the hard one left: a hard bound once lowered is raised again
// only with a capability a container's root may lack.
constexpr rlim_t call_soft_limit = 100000;

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// Exit codes of the children below.
constexpr int limit_not_in_force = 2, limit_not_renewed = 3, exec_failed_silently = 4, signal_not_blocked_again = 5;

bool limit_signal_blocked() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGXCPU) == 1;
}

// Whether this program began with the limit's signal blocked, noted before any other
// initialization (the engine's blocks it) runs.
bool blocked_at_start = false;
__attribute__((constructor(101))) void note_limit_signal_mask_at_start() { blocked_at_start = limit_signal_blocked(); }

// Whether a /proc/<pid>/status text says the limit's signal is blocked; nullopt when
// it holds no mask.
std::optional<bool> limit_signal_blocked_in(const std::string& status) {
    const auto at = status.find("\nSigBlk:");
    if (at == std::string::npos) return std::nullopt;
    return ((std::stoull(status.substr(at + 8), nullptr, 16) >> (SIGXCPU - 1)) & 1U) != 0;
}

// As a call leaves the client: its limit in force and its signal blocked.
void as_in_a_call() {
    oru::base::block_realtime_limit_signal();
    oru::base::impose_realtime_limit(call_soft_limit, RLIM_INFINITY);
}

TEST(ChildLimits, TheRestartAfterAnUpdateStartsWithTheLimitFromBefore) {
    const rlimit before = limit_now();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        as_in_a_call();
        if (limit_now().rlim_cur != call_soft_limit) _exit(limit_not_in_force);
        // An exec that fails leaves the client running its call, under its limit.
        if (oru::desktop::restart_program("/nonexistent/oru", {"oru"}).empty()) _exit(exec_failed_silently);
        if (limit_now().rlim_cur != call_soft_limit) _exit(limit_not_renewed);
        if (!limit_signal_blocked()) _exit(signal_not_blocked_again);
        dup2(out[1], STDOUT_FILENO);
        (void)oru::desktop::restart_program("/bin/cat", {"cat", "/proc/self/limits", "/proc/self/status"});
        _exit(99);
    }
    close(out[1]);
    const std::string text = read_all(out[0]);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_NE(WEXITSTATUS(status), limit_not_in_force);
    ASSERT_NE(WEXITSTATUS(status), exec_failed_silently) << "a failed restart gave no reason";
    EXPECT_NE(WEXITSTATUS(status), limit_not_renewed) << "after a failed restart the call's limit was gone";
    EXPECT_NE(WEXITSTATUS(status), signal_not_blocked_again) << "after a failed restart the limit's signal was taken";
    ASSERT_EQ(WEXITSTATUS(status), 0) << text;
    const auto started_with = oru::test::realtime_limit_line(text);
    ASSERT_TRUE(started_with.has_value()) << text;
    EXPECT_EQ(started_with->rlim_cur, before.rlim_cur) << text;
    EXPECT_EQ(started_with->rlim_max, before.rlim_max) << text;
    EXPECT_EQ(limit_signal_blocked_in(text), blocked_at_start) << text;
}

// A desktop of its own: one application, the default for a link scheme and for
// folders, that writes the limits it started with to a file.
struct ProbeDesktop {
    fs::path root;
    fs::path written;
    ProbeDesktop() {
        char name[] = "/tmp/oru-child-limits-XXXXXX";
        root = ::mkdtemp(name);
        written = root / "limits";
        fs::create_directories(root / "data/applications");
        fs::create_directories(root / "config");
        const fs::path probe = root / "probe.sh";
        std::ofstream(probe) << "#!/bin/sh\ncat /proc/self/limits /proc/self/status > '" << written.string()
                             << ".part' && mv '" << written.string() << ".part' '" << written.string() << "'\n";
        fs::permissions(probe, fs::perms::owner_all);
        std::ofstream(root / "data/applications/oru-limit-probe.desktop")
            << "[Desktop Entry]\nType=Application\nName=Limit probe\nExec=" << probe.string()
            << " %u\nMimeType=x-scheme-handler/x-oru-probe;inode/directory;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/x-oru-probe=oru-limit-probe.desktop\n"
               "inode/directory=oru-limit-probe.desktop\n";
        fs::create_directories(root / "folder");
    }
    ~ProbeDesktop() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // In the child, before GIO reads anything.
    void use() const {
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
    }
};

TEST(ChildLimits, ALinkOrAFolderOpensInAProgramWithTheLimitFromBefore) {
    const rlimit before = limit_now();
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "a link");
        ProbeDesktop desktop;
        const std::string uri = folder ? "file://" + (desktop.root / "folder").string() : "x-oru-probe:hello";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            desktop.use();
            as_in_a_call();
            if (limit_now().rlim_cur != call_soft_limit) _exit(limit_not_in_force);
            std::string why;
            if (!oru::desktop::launch_default_for_uri(uri, why)) {
                std::fprintf(stderr, "not started: %s\n", why.c_str());
                _exit(1);
            }
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!fs::exists(desktop.written) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        ASSERT_NE(WEXITSTATUS(status), limit_not_in_force);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the default application was not started";
        std::ifstream in(desktop.written);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto started_with = oru::test::realtime_limit_line(text);
        ASSERT_TRUE(started_with.has_value()) << "the application wrote no limits: " << text;
        EXPECT_EQ(started_with->rlim_cur, before.rlim_cur) << text;
        EXPECT_EQ(started_with->rlim_max, before.rlim_max) << text;
        EXPECT_EQ(limit_signal_blocked_in(text), blocked_at_start) << text;
    }
}

}  // namespace
