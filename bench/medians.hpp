#pragma once
// A console reporter that also keeps the median of each benchmark's repetitions, for
// a summary printed after the runs.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace oru::bench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;  // "function/args" -> items per second

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) medians[run.run_name.function_name + "/" + run.run_name.args] = it->second;
        }
    }
};

}  // namespace oru::bench
