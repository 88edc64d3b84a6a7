#pragma once
// The page timings a window prints or logs, as milliseconds after the exec that
// started it.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace shell_startup {

double epoch_ms(std::chrono::system_clock::time_point at);

// "origin=<epoch ms> name=<ms after it> ..." as each point's milliseconds after
// `start` (the exec); the origin itself under "origin".
std::map<std::string, double> parse_timings(std::string_view line, double start_epoch_ms);

}  // namespace shell_startup
