#pragma once
// The anonymous memory this process holds, in KiB (-1 where it cannot be read): what
// a release of the heap's free pages shows in.

#include <cstdlib>
#include <fstream>
#include <string>

namespace oru::desktop::page {

inline long anonymous_kib() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Anonymous:")) return std::atol(line.c_str() + 10);
    return -1;
}

}  // namespace oru::desktop::page
