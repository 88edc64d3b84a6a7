#pragma once
// The processes the bench starts (the program, the bare window, the chat service):
// started with their environment, waited for, stopped, and read by their logs.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell_startup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
    int pid = -1;
    int out = -1;  // its standard output, when captured
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool capture);

void stop(Child& c);

bool file_has(const fs::path& file, std::string_view text);

// Waits (at most `limit`) until `done` holds, checking every few milliseconds.
template <class F>
bool wait_for(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// When the log line holding `text` was written (its leading UTC time, to the
// millisecond), as milliseconds after `start`; nothing before the line is there.
std::optional<double> logged_after(const fs::path& file, std::string_view text,
                                   std::chrono::system_clock::time_point start);

// What follows `text` on the first log line holding it ("" when none).
std::string logged_text(const fs::path& file, std::string_view text);

// What the program sets for its web engine before it starts, where it finds no GPU
// (no render node): the compositor stays on, on the software GL, and pages are
// rasterized on the CPU. The bare window given the same draws the way it does.
std::map<std::string, std::string> program_drawing_env();

// A run's home has its own cache folder, named, as a user's is found: the web
// process keeps the GL shaders it compiled there (its sandbox lets it reach the cache
// folder's shader cache), and the GL library finds that folder by XDG_CACHE_HOME or
// else by the account's home in the password database, not by HOME. Without it every
// launch compiled them all again on the software GL (150-250 ms of the first frame
// here), which a user's relaunch does not.
std::map<std::string, std::string> home_env(const fs::path& home, const std::string& server);

// The program's log in a run's home (its state folder's logs folder).
fs::path program_log(const fs::path& home);

}  // namespace shell_startup
