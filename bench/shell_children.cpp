/*
 * Starts child processes with extra environment, ends them, and answers questions about them from
 * the log files they write. A Child from spawn carries the pid and, when captured, the read end of
 * its output until stop ends it. The log readers keep no state and reopen the file at each call,
 * so they can be polled while the child is still writing.
 */
#include "shell_children.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

namespace shell_startup {

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool capture) {
    int pipe_fds[2] = {-1, -1};
    if (capture && ::pipe(pipe_fds) != 0) std::exit(1);
    const int pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid(0, 0);
        // Added over the inherited environment, replacing variables of the same name.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        if (capture) ::dup2(pipe_fds[1], 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);  // not a terminal: the program logs to its file
        if (!capture) ::dup2(devnull, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Held open here, the write end would keep readers from seeing end of file once the child
    // exits.
    if (capture) ::close(pipe_fds[1]);
    return Child{pid, capture ? pipe_fds[0] : -1};
}

// The group is signalled for the child's own children, the pid for a child that has not reached
// setpgid yet. Blocks until the child has exited.
void stop(Child& c) {
    if (c.pid <= 0) return;
    ::kill(-c.pid, SIGTERM);
    ::kill(c.pid, SIGTERM);
    ::waitpid(c.pid, nullptr, 0);
    // A caller that closed the descriptor through a FILE sets out to -1 first, or it would be
    // closed twice.
    if (c.out >= 0) ::close(c.out);
    c.pid = -1;
}

bool file_has(const fs::path& file, std::string_view text) {
    // A log not created yet reads as empty, which gives false.
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

std::optional<double> logged_after(const fs::path& file, std::string_view text,
                                   std::chrono::system_clock::time_point start) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos) continue;
        std::tm tm{};
        int millis = 0;
        if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &millis) != 7)
            return std::nullopt;
        // tm counts years from 1900 and months from 0: year 2000 becomes 100, March becomes 2.
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        // timegm reads the fields as UTC; mktime would shift them by the local zone.
        const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(millis);
        return std::chrono::duration<double, std::milli>(at - start).count();
    }
    return std::nullopt;
}

std::string logged_text(const fs::path& file, std::string_view text) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (const auto at = line.find(text); at != std::string::npos) return line.substr(at + text.size());
    return {};
}

std::map<std::string, std::string> program_drawing_env() {
    std::error_code ec;
    // Without /dev/dri the iterator sets ec, the loop is skipped and CPU rendering is chosen.
    for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return {};
    return {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}};
}

std::map<std::string, std::string> home_env(const fs::path& home, const std::string& server) {
    return {{"HOME", home.string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"ORU_SERVER_URL", server}};
}

// Has to agree with the XDG_STATE_HOME that home_env sets.
fs::path program_log(const fs::path& home) { return home / "state" / "Oru" / "logs" / "oru.log"; }

}  // namespace shell_startup
