#pragma once
// A console reporter that also keeps the median of each benchmark's repetitions, for
// a summary printed after the runs, and a run of them interleaved.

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

// Runs the benchmarks with the repetitions of each interleaved at random with the
// others', so that all see the same load of a shared machine (a flag given on the
// command line wins).
inline void run_interleaved(int argc, char** argv, MedianReporter& reporter) {
    std::string interleaved = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleaved.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks(&reporter);
}

}  // namespace oru::bench
