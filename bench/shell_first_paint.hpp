#pragma once
// How fast a window shows its first frame and what its processes hold then: the
// bare window and the program, by their own marks and by what reaches the screen,
// and the signed-in program beside the bare window, both running.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "shell_processes.hpp"
#include "shell_screen.hpp"

namespace shell_startup {

struct Figures {
    double paint_ms = 0;
    double pss_mib = 0;
    double signed_in_pss_mib = -1;
    // exec to the program's own start-up done (its window shown and its page asked
    // for), by its log; -1 when not logged
    double started_ms = -1;
    // exec to the restored session holding its guild (a relaunch), or -1
    double ready_ms = -1;
    // exec to the page showing that session's first messages, or -1
    double shown_ms = -1;
    // exec to the window's first non-blank frame on the screen, and (a relaunch)
    // to the first message row on the screen; -1 when not seen
    double screen_paint_ms = -1;
    double screen_row_ms = -1;
    // exec to the window's first frame with anything drawn in its title bar or its
    // middle (a relaunch's first frame holds only the title bar), or -1
    double screen_any_ms = -1;
    // PSS by process: the bare window's at its first paint, the program's signed in
    std::string breakdown;
    // The page's timings, each as milliseconds from exec: at its first frame and (a
    // relaunch) at its first messages
    std::map<std::string, double> at_frame, at_shown;
    // exec to the page being asked for (the bare window's own line; the program's is its start-up done)
    double asked_ms = -1;
};

// When a window's first frame with content was painted by its page's engine (its
// first contentful paint) and when it reached the screen, in ms from exec (-1 where
// not seen).
struct MarkOnScreen {
    double paint_ms = -1, screen_ms = -1;
};

// The program relaunched with the stored session and the bare window drawn the same
// way, both running at once, each measured after the same seconds idle from its own
// ready point (the program: its first messages shown; the bare window: its first
// paint). While both run, the engine's shared library pages split between them
// alike, and other web engine processes on the machine dilute both the same way, so
// the difference holds from run to run.
struct SideBySide {
    WindowPss program, bare;
    // Their file pages by process and file (KiB), read just after the PSS.
    std::map<std::string, long> program_files, bare_files;
};

Figures measure_bare(const std::string& self, bool no_compositing, const std::map<std::string, std::string>& env = {});

// The bare window with a line of text, drawn as the program draws: when its first
// frame reaches the screen, by the same watch as the program's, and when its engine
// painted it.
MarkOnScreen measure_bare_on_screen(const std::string& self, shell_screen::Screen& screen,
                                    const std::map<std::string, std::string>& env);

Figures measure_program(const std::string& program, const std::filesystem::path& home, const std::string& server,
                        bool signed_in, shell_screen::Screen* screen);

std::optional<SideBySide> measure_side_by_side(const std::string& program, const std::filesystem::path& home,
                                               const std::string& server, const std::string& self,
                                               const std::map<std::string, std::string>& bare_env, int idle_seconds);

}  // namespace shell_startup
