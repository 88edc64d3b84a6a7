/*
 * Measures a running program from /proc: the memory, CPU time and wake-ups of a process and its
 * descendants. Most entry points take a root pid, list its tree afresh with process_tree, then
 * read each process's stat, smaps_rollup or smaps; nothing is cached between calls. Processes may
 * end between the listing and the reading, so the readers of single processes turn a file that is
 * gone into zeros or empty results. The kernel's KiB figures are summed as integers and mostly
 * turned into MiB at the end.
 */
#include "shell_processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace shell_startup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The CPU seconds of one process so far, and by thread the times it went to sleep
// and was woken (voluntary switches): what the process costs when nothing happens.
struct ProcessCost {
    double cpu = 0;
    std::map<std::string, long> wakes;  // by thread id
};

// Every process below `root`, `root` included.
std::vector<int> process_tree(int root) {
    // One pass over /proc groups all pids by parent; the tree is then read out of that map,
    // parents before their children.
    std::map<int, std::vector<int>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // The process may have ended since the directory was listed.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself hold spaces or ')', so only the
        // last ')' ends it: "42 (a) b) S 7" leaves "S 7", state and parent.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<int> out{root};
    // The list grows while it is walked, hence an index, which push_back cannot invalidate. With
    // 10 the parent of 11 and 12, and 11 of 13, it becomes 10, 11, 12, 13.
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int c : children[out[i]]) out.push_back(c);
    return out;
}

// Ticks per second, the unit of the times in stat: at 100, 250 ticks are 2.5 seconds.
const double clock_tick = double(::sysconf(_SC_CLK_TCK));

// The clock ticks a process has used so far, in user and kernel mode (0 for one
// that is gone).
long cpu_ticks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    for (int i = 0; i < 11 && rest >> field; ++i) {}
    // The fields after these two, the times of children already waited for, are left out.
    rest >> utime >> stime;
    return utime + stime;
}

// The CPU time all processes of the tree have used so far, in seconds.
double tree_cpu_seconds(int root) {
    long ticks = 0;
    for (int pid : process_tree(root)) ticks += cpu_ticks(pid);
    return ticks / clock_tick;
}

ProcessCost process_cost(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessCost out;
    out.cpu = cpu_ticks(pid) / clock_tick;
    std::string line;
    std::error_code ignored;
    // With the error code, a process that is gone gives an empty walk and no wakes instead of an
    // exception.
    for (const auto& task : fs::directory_iterator(dir + "/task", ignored)) {
        std::ifstream status(task.path() / "status");
        // The match is on the start of the line, so "nonvoluntary_ctxt_switches:" does not count;
        // the number begins after the 24 characters of the label.
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:"))
                out.wakes[task.path().filename().string()] = std::atol(line.c_str() + 24);
    }
    return out;
}

// The kernel cuts comm to 15 characters, so names compared with this result must be cut the same
// way.
std::string process_name(int pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

// A process's PSS by kind in KiB, by the rollup's names ("Pss", "Pss_Anon", ...).
std::map<std::string, long> pss_kib(int pid) {
    // The rollup holds the kernel's sums over all mappings. If it cannot be read the map stays
    // empty, which process_memory takes as a process that is gone.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::map<std::string, long> kib;
    std::string line;
    while (std::getline(rollup, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && line.starts_with("Pss"))
            kib[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
    }
    return kib;
}

// A process's line of a breakdown, after `indent`: its PSS split into anonymous
// memory, mapped files and shared memory (MiB).
std::string pss_row(const char* indent, const std::string& name, std::map<std::string, long>& kib) {
    // The map is not const because [] adds a missing kind as 0, so an empty map still gives a full
    // row.
    char row[160];
    std::snprintf(row, sizeof row, "%s%-22s %7.1f MiB (anonymous %6.1f, files %6.1f, shared %5.1f)\n", indent,
                  name.c_str(), kib["Pss"] / 1024.0, kib["Pss_Anon"] / 1024.0, kib["Pss_File"] / 1024.0,
                  kib["Pss_Shmem"] / 1024.0);
    return row;
}

}  // namespace

// `field` must include its colon: the number is parsed right after it, and atol would give 0 if it
// met the colon first. PSS divides a shared page among the processes mapping it, so adding up the
// tree does not count that page several times.
double tree_pss_mib(int root, std::string_view field) {
    long kib = 0;
    for (int pid : process_tree(root)) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line))
            if (line.starts_with(field)) kib += std::atol(line.c_str() + field.size());
    }
    return kib / 1024.0;
}

WindowPss window_pss(int root) {
    WindowPss out;
    for (int pid : process_tree(root)) {
        const std::string name = process_name(pid);
        // Both names are in comm's 15-character form. Other descendants are left out of the sums,
        // but their own children are still looked at, since process_tree has already flattened the
        // tree.
        if (pid != root && name != "WebKitWebProces" && name != "WebKitNetworkPr") continue;
        auto kib = pss_kib(pid);
        out.all += kib["Pss"] / 1024.0;
        out.anon += kib["Pss_Anon"] / 1024.0;
        out.files += kib["Pss_File"] / 1024.0;
        out.shared += kib["Pss_Shmem"] / 1024.0;
        out.by_process += pss_row("    ", name, kib);
    }
    return out;
}

// Blocks for the whole interval. The percentages are of one core: 0.5 CPU seconds in 10 seconds is
// 5, and a tree busy on several cores can pass 100.
IdleCost idle_cost(int root, int seconds) {
    const double before = tree_cpu_seconds(root);
    const ProcessCost main_before = process_cost(root);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Measured, not taken from `seconds`, because a sleep can overrun.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcessCost main_after = process_cost(root);
    long wakes = 0;
    // The counters run from each thread's start, so a thread born during the interval counts from
    // 0: one going from 40 to 65 and a new one at 5 make 30 wakes. Threads that ended meanwhile
    // drop out.
    for (const auto& [thread, count] : main_after.wakes) {
        const auto was = main_before.wakes.find(thread);
        wakes += count - (was == main_before.wakes.end() ? 0 : was->second);
    }
    return IdleCost{100.0 * (tree_cpu_seconds(root) - before) / wall, 100.0 * (main_after.cpu - main_before.cpu) / wall,
                    double(wakes) / wall};
}

std::vector<ProcessMemory> process_memory(int root) {
    std::vector<ProcessMemory> out;
    std::map<std::string, int> seen;
    for (int pid : process_tree(root)) {
        auto kib = pss_kib(pid);
        if (kib.empty()) continue;  // gone meanwhile
        std::string name = process_name(pid);
        // The first process of a name keeps it plain, the next become "name#2", "name#3", in tree
        // order.
        if (const int n = ++seen[name]; n > 1) name += "#" + std::to_string(n);
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
        out.push_back(
            {std::move(name), pid, kib["Pss"] / 1024.0, kib["Pss_Anon"] / 1024.0, c_heap_kib(smaps) / 1024.0});
    }
    return out;
}

// Adds up the touched pages of the C allocator: the [heap] mapping and the further arenas, which
// have no name in smaps and are known by their shape alone. Large blocks that the allocator maps
// one by one do not fit that shape and are not counted.
long c_heap_kib(std::istream& smaps) {
    // An arena is as large as the allocator ever lets one grow.
    constexpr unsigned long arena_size = 64ul << 20;
    struct Mapping {
        unsigned long start = 0, end = 0;
        std::string perms, path;
        long anon = 0;
    };
    // All mappings are collected first, because judging an arena needs the mapping after it.
    std::vector<Mapping> maps;
    std::string line;
    while (std::getline(smaps, line)) {
        // Figures follow the header of their mapping, so this one belongs to the last mapping
        // stored.
        if (line.starts_with("Anonymous:")) {
            if (!maps.empty()) maps.back().anon = std::atol(line.c_str() + 10);
            continue;
        }
        // Headers start with a hex address, but so, by their first letter, do figures such as
        // "FilePmdMapped:"; the dash check below sorts those out.
        if (line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0]))) continue;
        const auto dash = line.find('-');
        if (dash == std::string::npos || dash >= line.find(' ')) continue;  // a figure such as "Rss:"
        std::istringstream fields(line);
        std::string range, offset, device, inode;
        Mapping m;
        fields >> range >> m.perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, m.path);
        m.start = std::stoul(range.substr(0, dash), nullptr, 16);
        m.end = std::stoul(range.substr(dash + 1), nullptr, 16);
        maps.push_back(std::move(m));
    }
    long kib = 0;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const auto& m = maps[i];
        if (m.path == "[heap]") {
            kib += m.anon;
            continue;
        }
        // An arena starts on a multiple of its size. Its used part is rw-p and the rest is
        // reserved as ---p: 7f0000000000-7f0000021000 followed by a reserve up to 7f0004000000
        // makes exactly 64 MiB.
        if (!m.path.empty() || m.perms != "rw-p" || m.start % arena_size != 0) continue;
        unsigned long end = m.end;
        if (i + 1 < maps.size() && maps[i + 1].start == end && maps[i + 1].perms == "---p" && maps[i + 1].path.empty())
            end = maps[i + 1].end;
        // A fully grown arena has no reserve and passes by its own end. Only its anonymous pages
        // are added, not the 64 MiB of address space.
        if (end - m.start == arena_size) kib += m.anon;
    }
    return kib;
}

// Covers every process of the tree, unlike window_pss; one that ended after the listing shows as a
// row of zeros.
std::string tree_breakdown(int root) {
    std::string out;
    for (int pid : process_tree(root)) {
        auto kib = pss_kib(pid);
        out += pss_row("  ", process_name(pid), kib);
    }
    return out;
}

namespace {

// The file a line of /proc/<pid>/smaps opens a mapping of ("start-end perms offset dev
// inode   path": the path is what follows the inode; empty for anonymous memory), or
// nothing when the line is one of the mapping's figures.
std::optional<std::string> smaps_mapping(const std::string& line) {
    if (line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0])) || line.find('-') >= line.find(' '))
        return std::nullopt;
    std::istringstream head(line);
    std::string range, perms, offset, dev, inode, path;
    head >> range >> perms >> offset >> dev >> inode;
    std::getline(head, path);
    // For a path of nothing but spaces the search gives npos, and erase then clears the string.
    path.erase(0, path.find_first_not_of(' '));
    // Inode 0 means no file behind the mapping, so names such as [heap] and [stack] count as
    // anonymous.
    if (inode == "0") path.clear();
    return path;
}

}  // namespace

std::string file_mappings(int pid, std::size_t top) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> kib;
    std::string line, path;
    while (std::getline(smaps, line)) {
        if (auto mapping = smaps_mapping(line)) {
            path = std::move(*mapping);
        } else if (!path.empty() && line.starts_with("Pss:")) {
            // A file is usually mapped in several pieces (code, constants, data), which add up
            // under one path. Pages the process has changed privately are included here;
            // add_file_kib takes them off.
            kib[path] += std::atol(line.c_str() + 4);
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [p, k] : kib) sorted.emplace_back(k, p);
    // Sorting through reverse iterators puts the largest first.
    std::sort(sorted.rbegin(), sorted.rend());
    std::string out;
    for (std::size_t i = 0; i < sorted.size() && i < top; ++i) {
        char row[512];
        std::snprintf(row, sizeof row, "      %6.1f MiB %s\n", sorted[i].first / 1024.0, sorted[i].second.c_str());
        out += row;
    }
    return out;
}

namespace {

// A process's file pages by file (KiB): each mapping's PSS less its anonymous pages.
void add_file_kib(int pid, const std::string& process, const std::string& own_binary,
                  std::map<std::string, long>& kib) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, path;
    long pss = 0;
    // A mapping's figures come after its header, so its sum is complete only at the next header or
    // the end of the file.
    const auto flush = [&] {
        // The difference can fall below zero: a 4 KiB anonymous page shared by two processes adds
        // 2 to Pss but 4 to Anonymous. The fixed label lets two windows with different executables
        // meet under one key in file_difference.
        if (!path.empty()) kib[process + " " + (path == own_binary ? "the main program" : path)] += std::max(0L, pss);
        pss = 0;
    };
    while (std::getline(smaps, line)) {
        if (auto mapping = smaps_mapping(line)) {
            flush();
            path = std::move(*mapping);
        } else if (line.starts_with("Pss:")) {
            pss += std::atol(line.c_str() + 4);
        } else if (line.starts_with("Anonymous:")) {
            pss -= std::atol(line.c_str() + 10);
        }
    }
    // No header follows the last mapping.
    flush();
}

}  // namespace

std::map<std::string, long> window_file_kib(int root) {
    std::map<std::string, long> kib;
    std::error_code error;
    // If the link cannot be read, `own` is empty and no file gets the main program's label.
    const std::string own = fs::read_symlink("/proc/" + std::to_string(root) + "/exe", error).string();
    for (int pid : process_tree(root)) {
        const std::string name = process_name(pid);
        if (pid != root && name != "WebKitWebProces" && name != "WebKitNetworkPr") continue;
        // Role names, not pids, keep the keys comparable between two windows; several web
        // processes add up under "web".
        add_file_kib(pid, pid == root ? "main" : name == "WebKitWebProces" ? "web" : "network", own, kib);
    }
    return kib;
}

std::string file_difference(const std::map<std::string, long>& ours, const std::map<std::string, long>& theirs,
                            std::size_t top) {
    // A file that only one side maps keeps 0 for the other and so counts in full.
    std::map<std::string, std::pair<long, long>> both;
    for (const auto& [file, k] : ours) both[file].first = k;
    for (const auto& [file, k] : theirs) both[file].second = k;
    std::vector<std::pair<long, std::string>> sorted;
    long total = 0;
    for (const auto& [file, k] : both) {
        sorted.emplace_back(k.first - k.second, file);
        total += k.first - k.second;
    }
    // Ordered by size whatever the sign, so a large saving ranks with a large excess.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return std::labs(a.first) > std::labs(b.first); });
    std::string out;
    char row[640];
    std::snprintf(row, sizeof row, "      %+7.1f MiB in all\n", total / 1024.0);
    out += row;
    long shown = 0;
    for (std::size_t i = 0; i < sorted.size() && i < top; ++i) {
        const auto& k = both[sorted[i].second];
        shown += sorted[i].first;
        std::snprintf(row, sizeof row, "      %+7.1f MiB (%6.1f - %6.1f) %s\n", sorted[i].first / 1024.0,
                      k.first / 1024.0, k.second / 1024.0, sorted[i].second.c_str());
        out += row;
    }
    // The rows and this remainder add up to the first line: a total of 5120 KiB with rows of +4096
    // and -1024 leaves +2.0 MiB.
    std::snprintf(row, sizeof row, "      %+7.1f MiB in the other files\n", (total - shown) / 1024.0);
    out += row;
    return out;
}

int other_webkit_processes(int root) {
    const auto ours = process_tree(root);
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        // A process that has just ended gives an empty name and is not counted.
        if (comm.starts_with("WebKit") && std::find(ours.begin(), ours.end(), std::stoi(name)) == ours.end()) ++n;
    }
    return n;
}

}  // namespace shell_startup
