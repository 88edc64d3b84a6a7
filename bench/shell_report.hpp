#pragma once
// How the runs' figures are printed: the spread of a point over the runs, and a
// relaunch's steps by the page's own timings beside the bare window's.

#include <map>
#include <string>
#include <vector>

namespace shell_startup {

void print_spread(const char* what, std::vector<double> v);

double median(std::vector<double> v);

void print_steps(const std::vector<std::map<std::string, double>>& ours,
                 const std::vector<std::map<std::string, double>>& bare);

}  // namespace shell_startup
