#pragma once
// What a window costs idle and over a stretch of use: a line typed and sent every
// 3 s, in one channel or along the road of a channel left while reading further up,
// the bare window beside it.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shell_processes.hpp"
#include "shell_screen.hpp"

namespace shell_startup {

// Idle cost and memory over use.
struct Idle {
    IdleCost focused, unfocused;
    std::vector<double> pss;  // MiB: at the start of use, then after each minute
    // The anonymous part of the same: the file pages' share of the PSS falls and rises
    // as other programs map the same libraries, so growth shows here.
    std::vector<double> anon;
    int sent = 0;
    // Of the lines typed, those the chat service stored (the program's only; -1 when
    // not counted): fewer than typed means the use went elsewhere (a missed click, the
    // focus taken), and the figures are of an idle window.
    int arrived = -1;
    // By process at the start and at the end of use: which process grows, and with what.
    std::string first_breakdown, last_breakdown;
    // The road of a channel left while reading further up (the program's use with
    // --road, the default): the bare window with a field beside it, typed into line
    // for line, sampled at the same moments; and the messages posted into the channel
    // left while it was away (-1 when the posts could not be made).
    std::vector<double> beside_pss, beside_anon;
    int posted_away = -1;
    // Each channel switch of the road, from the quick switcher's Return to the messages
    // column settled on the screen (ms).
    std::vector<double> switch_ms;
    // The page's main thread paused by the collections of its script heap (ms), as the
    // program logged them over the run (idle, then the use): those that gave back a MiB
    // or more (the window left, after large work). An earlier build logs none.
    std::vector<double> collect_ms;
    // Every process of the window's tree at the start of use and after each minute:
    // which of them grows, minute by minute, over a long run.
    std::vector<std::vector<ProcessMemory>> by_minute;
};

// The bare window with a text field: idle, then the same use as the program's (the
// field empties on Return): what the web engine's own editing and drawing keep.
Idle idle_bare(const std::string& self, shell_screen::Screen& screen, const std::map<std::string, std::string>& env,
               int minutes, bool list);

// A part of the road alone, to tell which part of the use makes a process grow:
// `arrivals`, another device posts a line every 3 s into the open channel and
// nothing is typed into the program; `keys`, the lines are typed into the composer
// and erased unsent; `switches`, nothing is typed or posted, and the wheel and the
// channel switches of the road come one round after another. The bare window
// beside it is typed into as on the whole road.
enum class RoadPart { whole, arrivals, keys, switches };

// The relaunched program: idle with its channel open (the composer has the focus
// in an open channel), then `minutes` of use: a line typed and sent every 3 s, and
// with `road` the road of a channel left while reading further up (road_use).
Idle idle_program(const std::string& program, const std::filesystem::path& home, const std::string& server,
                  const std::filesystem::path& server_database, shell_screen::Screen& screen, int minutes, bool road,
                  const std::string& self, const std::map<std::string, std::string>& bare_env,
                  RoadPart part = RoadPart::whole);

}  // namespace shell_startup
