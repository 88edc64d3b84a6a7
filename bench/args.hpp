#pragma once
// A bench's command line: `--name value` options and `--name` switches, anywhere
// and in any order. A value that is not a number ends the bench with a message:
// a run made with a default the caller did not ask for would measure something
// else than what it says.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oru::bench {

class Args {
public:
    Args(int argc, char** argv) : words_(argv + std::min(argc, 1), argv + argc) {}

    [[nodiscard]] bool has(std::string_view name) const {
        for (const auto& w : words_)
            if (w == name) return true;
        return false;
    }

    // The word after `name`, when there is one.
    [[nodiscard]] std::optional<std::string> text(std::string_view name) const {
        for (std::size_t i = 0; i + 1 < words_.size(); ++i)
            if (words_[i] == name) return words_[i + 1];
        return std::nullopt;
    }

    // The number after `name`, or `fallback` when the option is not given, at least `low`.
    [[nodiscard]] double number(std::string_view name, double fallback, double low = 0) const {
        const auto given = text(name);
        if (!given) return fallback;
        char* end = nullptr;
        const double value = std::strtod(given->c_str(), &end);
        if (given->empty() || *end != '\0') {
            std::fprintf(stderr, "%.*s wants a number, not \"%s\"\n", static_cast<int>(name.size()), name.data(),
                         given->c_str());
            std::exit(2);
        }
        return value < low ? low : value;
    }
    [[nodiscard]] int count(std::string_view name, int fallback, int low = 1) const {
        return static_cast<int>(number(name, fallback, low));
    }

private:
    std::vector<std::string> words_;
};

}  // namespace oru::bench
