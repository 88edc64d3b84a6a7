#pragma once
// The figures of a handful of rounds of one measurement: their median, with the
// lowest and the highest beside it. The benches alternate the rounds of their own
// code and of its reference, so that both see the same load of the shared machine,
// and compare the medians.

#include <algorithm>
#include <vector>

namespace oru::bench {

struct Spread {
    std::vector<double> rounds;

    [[nodiscard]] bool empty() const { return rounds.empty(); }
    [[nodiscard]] double median() const {
        if (rounds.empty()) return 0;
        auto sorted = rounds;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t mid = sorted.size() / 2;
        return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
    }
    [[nodiscard]] double low() const { return rounds.empty() ? 0 : *std::min_element(rounds.begin(), rounds.end()); }
    [[nodiscard]] double high() const { return rounds.empty() ? 0 : *std::max_element(rounds.begin(), rounds.end()); }
};

}  // namespace oru::bench
