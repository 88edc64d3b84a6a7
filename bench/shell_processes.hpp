#pragma once
// What a process tree holds and costs, read from /proc: its memory (PSS, by kind
// and by process) and its CPU time and wake-ups over a stretch of idle.

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shell_startup {

// The PSS of a window's own processes (MiB): its main process and the web engine's
// web and network processes below it, not the sandbox's helpers.
struct WindowPss {
    double all = 0, anon = 0, files = 0, shared = 0;
    std::string by_process;
};

struct IdleCost {
    double tree = -1;   // percent of a core, all processes
    double main = -1;   // the same, the main process alone
    double wakes = -1;  // the main process's threads' wake-ups per second
};

// The PSS of the tree in MiB, or with "Pss_Anon:" its anonymous part alone.
double tree_pss_mib(int root, std::string_view field = "Pss:");

WindowPss window_pss(int root);

// What the tree, and its main process alone, use over `seconds`. A thread that ends
// meanwhile takes its wake-ups with it; one that starts counts all of its own.
IdleCost idle_cost(int root, int seconds);

// One process's PSS and its anonymous part (MiB), named by its command; a second
// process of the same name is told apart by "#2", "#3" in the order of the tree.
struct ProcessMemory {
    std::string name;
    int pid = 0;
    double pss = 0, anon = 0;
    // The C heap's anonymous pages (MiB): the main heap and the allocator's thread
    // arenas. A library that mallocs from threads of its own grows these alone.
    double c_heap = 0;
};

// Every process of the tree, in the tree's order (the root first).
std::vector<ProcessMemory> process_memory(int root);

// The anonymous KiB of the C heap in `smaps` (the text of /proc/<pid>/smaps): the
// "[heap]" mapping and each thread arena of the allocator, told by its shape (an
// unnamed writable mapping at a 64 MiB boundary, with its unused rest reserved
// behind it, 64 MiB in all).
long c_heap_kib(std::istream& smaps);

// One line per process of the tree: its name and PSS split into anonymous memory,
// mapped files and shared memory (MiB).
std::string tree_breakdown(int root);

// The files a process maps that hold the most of its PSS (MiB): what its "files"
// figure above is made of (its own binary, the engine's libraries, fonts).
std::string file_mappings(int pid, std::size_t top);

// The file pages of a window's own processes (as window_pss counts them), in KiB by
// process name and file: a mapping's PSS less its anonymous (copied-on-write) pages.
// The main process's own binary is named "the main program" for both windows alike.
std::map<std::string, long> window_file_kib(int root);

// The files that make the difference in file pages between two windows' processes,
// largest first (MiB, with each side's figure).
std::string file_difference(const std::map<std::string, long>& ours, const std::map<std::string, long>& theirs,
                            std::size_t top);

// WebKit processes outside the tree: pages of the engine's libraries shared with
// them count only in part towards our PSS, so the figure drops while they run.
int other_webkit_processes(int root);

}  // namespace shell_startup
