#pragma once
// What the test process holds in memory, for tests that bound what a flood makes a
// reader keep.

#include <fstream>
#include <sstream>
#include <string>

namespace oru::test {

// The process's resident memory in MiB: its peak since the last reset ("VmHWM") or now
// ("VmRSS"); -1 when the kernel does not say, and in a sanitizer build, where the
// sanitizer's shadow and its quarantine of freed blocks are resident beside what the
// program holds.
inline double resident_mib(const std::string& field) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)field;
    return -1;
#endif
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) {
            std::istringstream in(line.substr(field.size() + 1));
            double kib = -1;
            in >> kib;
            return kib / 1024;
        }
    return -1;
}

// Starts counting the peak again from what the process holds now.
inline void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace oru::test
