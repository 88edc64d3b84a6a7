/*
 * Puts page timings on the caller's clock by adding each offset to the line's epoch origin and
 * subtracting the start.
 */
#include "shell_timings.hpp"

#include <cstdlib>
#include <sstream>

namespace shell_startup {

double epoch_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

std::map<std::string, double> parse_timings(std::string_view line, double start_epoch_ms) {
    std::map<std::string, double> out;
    // Negative until an origin is read; pairs ahead of it are dropped.
    double origin = -1;
    std::istringstream in{std::string(line)};
    std::string item;
    while (in >> item) {
        const auto eq = item.rfind('=');
        if (eq == std::string::npos) continue;
        // Text that is no number reads as 0.
        const double v = std::atof(item.c_str() + eq + 1);
        const std::string key = item.substr(0, eq);
        if (key == "origin") {
            origin = v;
            out[key] = v - start_epoch_ms;
        } else if (origin >= 0) {
            // Origin 5000, start 4800 and paint=30 give 230.
            out[key] = origin + v - start_epoch_ms;
        }
    }
    return out;
}

}  // namespace shell_startup
