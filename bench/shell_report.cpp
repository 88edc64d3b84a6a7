/*
 * Turns the timings of several runs into lines on standard output. Each run is a map from a
 * point's name to milliseconds, and a point that a run lacks becomes -1, so that a step's vector
 * keeps one entry per run. print_steps has step_of build such a vector for each step and hands it
 * to print_spread, which drops the -1 entries and tells from their number how many runs saw the
 * step. Nothing is kept between calls except the fixed table of steps.
 */
#include "shell_report.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "spread.hpp"

namespace shell_startup {

namespace {

// Rounds to whole milliseconds: 12.6 gives "13".
std::string fmt_ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", ms);
    return text;
}

// A point of each run's timings, -1 where a run lacks it. Derived points: "files by
// frame" (the last file fetched before the page's first frame), "entry script" (the
// page's entry module fetched), "files" (the last file fetched before the timings).
std::vector<double> step_of(const std::vector<std::map<std::string, double>>& runs, const std::string& key) {
    std::vector<double> out;
    for (const auto& t : runs) {
        double v = -1;
        // A time stored under the key itself wins; the derived points are worked out only when
        // there is none.
        if (const auto it = t.find(key); it != t.end()) {
            v = it->second;
        } else if (key == "files by frame" || key == "entry script" || key == "files") {
            const auto frame = t.find("oru:frame");
            // With file:main-a.js:end at 120, file:b.css:end at 180 and oru:frame at 150, "entry
            // script" and "files by frame" both give 120 and "files" gives 180.
            for (const auto& [k, x] : t) {
                if (!k.starts_with("file:") || !k.ends_with(":end")) continue;
                if (key == "entry script" && !k.starts_with("file:main-")) continue;
                // Without a frame mark no file can be placed before it, so the run keeps its -1.
                if (key == "files by frame" && (frame == t.end() || x > frame->second)) continue;
                v = std::max(v, x);
            }
        }
        out.push_back(v);
    }
    return out;
}

// Uses the same test as "files by frame" above: a file that ends exactly at the frame counts, and
// a run without a frame mark gives 0.
int files_by_frame(const std::map<std::string, double>& t) {
    const auto frame = t.find("oru:frame");
    int n = 0;
    for (const auto& [k, x] : t)
        if (k.starts_with("file:") && k.ends_with(":end") && frame != t.end() && x <= frame->second) ++n;
    return n;
}

}  // namespace

void print_spread(const char* what, std::vector<double> v) {
    // Taken before the -1 entries go: {40, -1, 60} is then reported as seen in 2 of 3 runs.
    const std::size_t runs = v.size();
    std::erase_if(v, [](double x) { return x < 0; });  // not seen in that run
    // Has to be read before v is moved into the Spread below.
    const std::size_t seen = v.size();
    const oru::bench::Spread s{std::move(v)};
    if (s.empty())
        std::printf("  %-52s not seen\n", what);
    else if (seen < runs)
        std::printf("  %-52s min %5.0f  median %5.0f  max %5.0f ms (seen in %zu of %zu runs)\n", what, s.low(),
                    s.median(), s.high(), seen, runs);
    else
        std::printf("  %-52s min %5.0f  median %5.0f  max %5.0f ms\n", what, s.low(), s.median(), s.high());
}

// Unlike print_spread this keeps negative entries, so a caller whose -1 means "not seen" has to
// drop them first.
double median(std::vector<double> v) { return oru::bench::Spread{std::move(v)}.median(); }

void print_steps(const std::vector<std::map<std::string, double>>& ours,
                 const std::vector<std::map<std::string, double>>& bare) {
    // The table's order is the order of printing, whatever the times are. A key is looked up in
    // the run's map or derived by step_of; "asked" and "screen:row" are not marks of the page but
    // are added to the map by the caller.
    static const std::pair<const char*, const char*> steps[] = {
        {"asked", "start-up done: the page asked for"},
        {"origin", "the web process starts the navigation"},
        {"request", "the document asked of the scheme"},
        {"document", "the document served"},
        {"entry script", "the entry script fetched"},
        {"oru:entry", "the entry script runs"},
        {"oru:restore", "the session asked of the main process"},
        {"oru:code", "the first screen's code fetched and run"},
        {"oru:mounted", "the first screen mounted"},
        {"files by frame", "the last file fetched before the first frame"},
        {"first-contentful-paint", "the engine's first contentful paint"},
        {"oru:frame", "the page's first frame (two frames after parse, content or not)"},
        {"oru:restored", "the session answered"},
        {"oru:snapshot", "the state answered"},
        {"oru:main", "the main window's code fetched and run"},
        {"oru:ready", "the state applied, the main window chosen"},
        {"oru:messages-asked", "the first channel's messages asked for"},
        {"oru:messages", "those messages answered"},
        {"oru:layout", "the main layout's first render starts"},
        {"oru:side", "  its side panel"},
        {"oru:pane", "  the message pane (its rows)"},
        {"oru:composer", "  the composer"},
        {"oru:layout-mounted", "the main layout mounted"},
        {"oru:row", "the first message row in the document"},
        {"oru:shown", "that row's frame (two frames after)"},
        {"screen:row", "that row on the screen"},
    };
    for (const auto& [key, label] : steps) {
        auto v = step_of(ours, key);
        // A step that no run saw gets no line at all, rather than a "not seen".
        if (std::none_of(v.begin(), v.end(), [](double x) { return x >= 0; })) continue;
        auto b = step_of(bare, key);
        // The bare window may lack the step in every run; b is then empty, and the label goes
        // without its bracket instead of taking a median of nothing.
        std::erase_if(b, [](double x) { return x < 0; });
        const std::string what = std::string(label) + (b.empty() ? "" : " [bare " + fmt_ms(median(b)) + "]");
        print_spread(what.c_str(), v);
    }
    // The page's other marks (its steps inside the main window's first render), by
    // their median time.
    std::map<std::string, bool> named;
    // Keeps the marks already printed from coming up again among the others.
    for (const auto& [key, label] : steps) named[key] = true;
    std::vector<std::pair<double, std::string>> others;
    for (const auto& t : ours)
        for (const auto& [k, x] : t)
            if (k.starts_with("oru:") && !named.contains(k) &&
                std::none_of(others.begin(), others.end(), [&](const auto& o) { return o.second == k; })) {
                // The median here serves only to order the marks, so it is taken over the runs
                // that have this one.
                auto v = step_of(ours, k);
                std::erase_if(v, [](double y) { return y < 0; });
                others.emplace_back(median(v), k);
            }
    // Pairs compare by median first and by name on a tie.
    std::sort(others.begin(), others.end());
    // Fetched again with the -1 entries left in, which print_spread needs to say how many runs saw
    // the mark.
    for (const auto& [at, k] : others) print_spread(("  " + k).c_str(), step_of(ours, k));
    // (an engine that keeps no resource timings for the page's own scheme reports no files)
    std::vector<double> counts;
    // Every run adds a count, 0 included, so the line below is printed only when the median run
    // did fetch files before its frame.
    for (const auto& t : ours) counts.push_back(files_by_frame(t));
    if (median(counts) > 0) std::printf("  files fetched before the first frame: median %.0f\n", median(counts));
}

}  // namespace shell_startup
