/*
 * Finds the real-time timeout entry in limits text and turns its soft and hard columns into an
 * rlimit, or returns nullopt when the entry or a column is absent.
 */
#pragma once

#include <sys/resource.h>

#include <optional>
#include <sstream>
#include <string>

namespace oru::test {

// The two numbers of a /proc/<pid>/limits real-time line, as limits.
inline std::optional<rlimit> realtime_limit_line(const std::string& text) {
    const auto at = text.find("Max realtime timeout");
    if (at == std::string::npos) return std::nullopt;
    // 20 is the length of the label, so reading starts at the soft column.
    std::istringstream line(text.substr(at + 20));
    std::string soft, hard;
    if (!(line >> soft >> hard)) return std::nullopt;
    const auto value = [](const std::string& v) { return v == "unlimited" ? RLIM_INFINITY : std::stoull(v); };
    return rlimit{value(soft), value(hard)};
}

}  // namespace oru::test
