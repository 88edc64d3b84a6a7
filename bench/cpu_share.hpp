#pragma once
// The process's CPU time over a stretch of wall time, as a share of one core (1.0 is one
// core busy throughout), for the benches that set two ways of doing the same work side by
// side in one process.

#include <sys/resource.h>

#include <chrono>

namespace oru::bench {

// User and system time of every thread of the process, in seconds.
[[nodiscard]] inline double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `body` and answers the CPU time spent meanwhile per second of wall time.
template <typename F>
[[nodiscard]] double cpu_share_of(F&& body) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (process_cpu_seconds() - cpu0) / wall;
}

}  // namespace oru::bench
