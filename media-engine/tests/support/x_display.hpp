#pragma once

// A private X server for capture tests: Xvfb on a display it picks itself (so parallel
// runs never meet), with the root window filled with a known colour.

#include <X11/Xlib.h>
// Xlib's macros would otherwise rename words of the code that includes this.
#undef None
#undef Status
#undef Bool
#undef True
#undef False
#undef Success
#undef Always

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace oru::testing {

class XDisplay {
public:
    // None when Xvfb cannot be started or names no display within ten seconds.
    static std::optional<XDisplay> start(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return std::nullopt;
        const std::string fd = std::to_string(fds[1]);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd,    "-screen", "0",
                                         screen, "-nolisten",  "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // The server's own output goes nowhere: a test that dies before its destructor
        // leaves the server running, and one holding the test's output open would keep
        // the test runner waiting for the end of it forever.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            return std::nullopt;
        }
        XDisplay display;
        display.pid_ = pid;
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // Xvfb writes its display number and a newline once it accepts clients.
        while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char buffer[16];
            const auto n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) return std::nullopt;
        display.name_ = ":" + number.substr(0, number.find('\n'));
        return display;
    }

    XDisplay(XDisplay&& other) noexcept : pid_(other.pid_), name_(std::move(other.name_)) { other.pid_ = 0; }
    ~XDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    const std::string& name() const { return name_; }

    // Fills the root window with one colour (0xRRGGBB).
    bool fill(std::uint32_t rgb) const {
        Display* d = XOpenDisplay(name_.c_str());
        if (d == nullptr) return false;
        const Window root = DefaultRootWindow(d);
        XSetWindowBackground(d, root, rgb);
        XClearWindow(d, root);
        XSync(d, 0);
        XCloseDisplay(d);
        return true;
    }

    // Moves the pointer to (x, y) of the root window.
    bool warp_pointer(int x, int y) const {
        Display* d = XOpenDisplay(name_.c_str());
        if (d == nullptr) return false;
        XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
        XSync(d, 0);
        XCloseDisplay(d);
        return true;
    }

private:
    XDisplay() = default;
    pid_t pid_ = 0;
    std::string name_;
};

}  // namespace oru::testing
