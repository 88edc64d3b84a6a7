// shell_startup: how fast the desktop program shows its first frame and how much
// memory all its processes (main, web, network) hold, next to a bare WebKitGTK
// window showing an empty page, measured in the same run.
//
// Needs an X server and a keyring for the signed-in run:
//   dbus-run-session -- sh client-core/tests/with_keyring.sh xvfb-run -a build/bench/shell_startup [runs] [--before
//   <earlier oru>] [--use-minutes N] [--bare-use-minutes N] [--bare-list-use] [--plain-use]
//   [--road-part arrivals|keys|switches] [--program <oru>] [--signed-in-only]
// `shell_startup --bare-uri <address>` opens only the bare window, on that page, and
// says when it painted (to measure a page of one's own the same way).
//
// Figures: exec to first painted frame (median of the runs) and the proportional
// set size (PSS) of the process tree at that moment; for the program also the
// time from exec until a stored session is ready again and until the page shows
// its first messages (both from the times in the program's log), and the PSS after
// the demo account's session is ready with its guild (the session was stored by
// signing in once through oru-cli). The signed-in memory is compared with the bare
// window running at the same time, each measured the same seconds after its ready
// point, over the same processes (main, web, network) and by PSS for both, so that
// pages shared with other web engine processes count alike in both.
//
// What reaches the screen is timed by polling the window's pixels: the page's first
// frame (the first time the window is not blank) and, on a relaunch, the first
// message row (text in the row just above the composer); min/median/max over the
// runs. Then the idle cost (CPU of all the program's processes, and of its main
// process alone with its threads' wake-ups, over 30 s with the composer focused and
// with the window unfocused) and the PSS over a stretch of use (a message typed and
// sent every 3 s; 10 minutes unless --use-minutes says otherwise), each beside the
// bare window (a focused text field in an empty page, typed into the same way;
// Return empties it). The use travels the road of a channel left while reading
// further up (scrolled up, left for another channel while another device posts into
// it, come back to and scrolled down), with the bare window running beside it and
// typed into line for line; --plain-use keeps one channel open instead, the composer
// focused throughout, and measures the bare window's use before it (none with
// --bare-use-minutes 0); --road-part travels one part of the road alone (messages
// arriving into the open channel, typing left unsent, or the wheel and the channel
// switches), to tell which of them a growth comes with. Either use samples every
// process of the window's tree after each minute, printed as it comes and at the end
// as a table by process; the road's channel switches are timed from the quick
// switcher's Return to the messages column settled on the screen.
//
// The memory over a long call (voice, cameras, a share watched) needs a second
// participant and the page driven through WebDriver: web/tests/window/call-memory.mjs
// measures it, beside a bare window started from this program (--bare-field).

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell_bare.hpp"
#include "shell_children.hpp"
#include "shell_first_paint.hpp"
#include "shell_report.hpp"
#include "shell_screen.hpp"
#include "shell_use.hpp"
#include "spread.hpp"

using namespace shell_startup;

namespace {

// The signed-in memory of each build beside the bare window drawn the same way.
void print_side_by_side(const std::vector<std::pair<std::string, std::string>>& programs,
                        std::vector<std::vector<SideBySide>>& side, int side_idle_seconds) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
        auto& runs_of = side[p];
        if (runs_of.empty()) continue;
        // The bare window given the program's drawing settings is the reference.
        std::printf(
            "%s signed in beside the bare window drawn the same way, both running, each idle %d s after its ready "
            "point;\n  PSS of the main, web and network processes, median of %zu runs (lowest-highest), MiB:\n",
            programs[p].first.c_str(), side_idle_seconds, runs_of.size());
        std::printf("  %-30s %22s %22s %22s %22s\n", "", "all", "anonymous", "files", "shared");
        const auto row = [&](const char* name, auto value) {
            oru::bench::Spread v[4];
            for (const auto& r : runs_of) {
                const auto [all, anon, files, shared] = value(r);
                v[0].rounds.push_back(all);
                v[1].rounds.push_back(anon);
                v[2].rounds.push_back(files);
                v[3].rounds.push_back(shared);
            }
            std::printf("  %-30s", name);
            for (const auto& x : v) std::printf(" %8.1f (%5.1f-%5.1f)", x.median(), x.low(), x.high());
            std::printf("\n");
        };
        using Four = std::array<double, 4>;
        row(programs[p].first.c_str(), [](const SideBySide& r) {
            return Four{r.program.all, r.program.anon, r.program.files, r.program.shared};
        });
        row("bare window", [](const SideBySide& r) {
            return Four{r.bare.all, r.bare.anon, r.bare.files, r.bare.shared};
        });
        row("difference", [](const SideBySide& r) {
            return Four{r.program.all - r.bare.all, r.program.anon - r.bare.anon, r.program.files - r.bare.files,
                        r.program.shared - r.bare.shared};
        });
        std::sort(runs_of.begin(), runs_of.end(), [](const SideBySide& a, const SideBySide& b) {
            return a.program.all - a.bare.all < b.program.all - b.bare.all;
        });
        const auto& mid = runs_of[runs_of.size() / 2];
        std::printf("  by process (the median run): %s\n%s  bare window:\n%s", programs[p].first.c_str(),
                    mid.program.by_process.c_str(), mid.bare.by_process.c_str());
        std::printf("  file pages, the files that differ most (the median run; %s - bare window, by process):\n%s",
                    programs[p].first.c_str(), file_difference(mid.program_files, mid.bare_files, 16).c_str());
    }
}

// Every process of the tree at chosen minutes of the use (PSS / anonymous MiB): a
// process that keeps growing after the first minutes shows in its own row.
void print_by_minute(const Idle& i) {
    if (i.by_minute.empty()) return;
    const int last = static_cast<int>(i.by_minute.size()) - 1;
    std::vector<int> minutes;
    for (int m : {0, 5, 10, 20, 30, 45, 60})
        if (m < last) minutes.push_back(m);
    minutes.push_back(last);
    // The rows: each process in the order it first shows (one started late has none before).
    std::vector<std::string> names;
    for (const auto& sample : i.by_minute)
        for (const auto& p : sample)
            if (std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);
    // One row a process, one column a minute; `cell` writes what a sample of it holds.
    const auto table = [&](const char* title, auto cell) {
        std::printf("  %s:\n  %-20s", title, "minute");
        for (int m : minutes) std::printf(" %13d", m);
        std::printf("\n");
        for (const auto& name : names) {
            std::printf("  %-20s", name.c_str());
            for (int m : minutes) {
                const auto& sample = i.by_minute[m];
                const auto p =
                    std::find_if(sample.begin(), sample.end(), [&](const auto& q) { return q.name == name; });
                if (p == sample.end())
                    std::printf(" %13s", "-");
                else
                    cell(*p);
            }
            std::printf("\n");
        }
    };
    table("by process, PSS / anonymous MiB at the minute of use",
          [](const auto& p) { std::printf(" %6.1f/%6.1f", p.pss, p.anon); });
    // Of the anonymous memory, the C heap: what grows there was malloc'd (by the
    // engine, or by a library beneath it such as the GL driver), not the script heap.
    table("by process, the C heap (main heap and thread arenas, anonymous MiB)",
          [](const auto& p) { std::printf(" %13.1f", p.c_heap); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--bare") return run_bare(false);
    if (argc > 1 && std::string_view(argv[1]) == "--bare-no-compositing") return run_bare(true);
    if (argc > 1 && std::string_view(argv[1]) == "--bare-field") return run_bare(false, BarePage::field);
    if (argc > 1 && std::string_view(argv[1]) == "--bare-list") return run_bare(false, BarePage::list);
    if (argc > 1 && std::string_view(argv[1]) == "--bare-text") return run_bare(false, BarePage::text);
    if (argc > 2 && std::string_view(argv[1]) == "--bare-uri") return run_bare(false, BarePage::empty, argv[2]);
    if (!std::getenv("DISPLAY")) {
        std::fputs("shell_startup needs an X server (run it under xvfb-run)\n", stderr);
        return 2;
    }
    // [runs] [--before <an earlier build of the program>] [--use-minutes N]
    // [--bare-use-minutes N] [--bare-list-use]: with --before, both builds are measured in the same
    // run, round by round, so that both see the same load on the machine. The bare
    // window's stretch of use is as long as the program's unless said otherwise (a
    // long run of a build whose bare window was measured as long in another run).
    int runs = 5;
    int use_minutes = 10;
    int bare_use_minutes = -1;
    bool bare_list = false;  // the bare window's use adds each line to a list (--bare-list-use)
    // The program's use travels the road of a channel left while reading further up,
    // the bare window beside it; --plain-use keeps one channel open, as runs before did.
    bool road = true;
    // --road-part arrivals|keys|switches: one part of the road alone (see RoadPart).
    RoadPart part = RoadPart::whole;
    // The program measured (--program: a copy of a build kept apart while this folder builds on).
    std::string program = ORU_PROGRAM;
    // --signed-in-only: the signed-in memory beside the bare window alone, without the
    // start times, the idle cost and the stretch of use (a memory change's quick check).
    bool signed_in_only = false;
    std::vector<std::pair<std::string, std::string>> programs;  // name, path
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a == "--before" && i + 1 < argc)
            programs.emplace_back("earlier build", argv[++i]);
        else if (a == "--use-minutes" && i + 1 < argc)
            use_minutes = std::max(0, std::atoi(argv[++i]));
        else if (a == "--bare-use-minutes" && i + 1 < argc)
            bare_use_minutes = std::max(0, std::atoi(argv[++i]));
        else if (a == "--bare-list-use")
            bare_list = true;
        else if (a == "--road-part" && i + 1 < argc) {
            const std::string_view v(argv[++i]);
            part = v == "arrivals"   ? RoadPart::arrivals
                   : v == "keys"     ? RoadPart::keys
                   : v == "switches" ? RoadPart::switches
                                     : RoadPart::whole;
        } else if (a == "--plain-use")
            road = false;
        else if (a == "--program" && i + 1 < argc)
            program = argv[++i];
        else if (a == "--signed-in-only")
            signed_in_only = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    programs.emplace_back(programs.empty() ? "oru" : "this build", program);
    // The road's use has its bare window beside it: the one before it is idle only.
    const int bare_minutes = bare_use_minutes >= 0 ? bare_use_minutes : road ? 0 : use_minutes;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const auto screen = shell_screen::Screen::open();
    if (!screen) std::fputs("the X display cannot be read: no screen times\n", stderr);
    const fs::path root = fs::temp_directory_path() / ("oru-shell-startup-" + std::to_string(::getpid()));
    fs::create_directories(root / "server");
    // The bare windows share one cache folder of their own, for the same reason as a
    // run's home (home_env): from their second start on they start as a user's does.
    (void)::setenv("XDG_CACHE_HOME", (root / "bare-cache").c_str(), 1);

    // The stand-in chat service with its demo account.
    Child server = spawn({ORU_CHAT_SERVER, "--test-mode", "--seed-demo", "--listen", "127.0.0.1:0", "--data",
                          (root / "server").string()},
                         {}, true);
    std::string url;
    {
        FILE* out = ::fdopen(server.out, "r");
        char line[512];
        while (out && std::fgets(line, sizeof line, out)) {
            std::string_view text(line);
            if (auto at = text.find("listening on "); at != std::string_view::npos) {
                url = std::string(text.substr(at + 13));
                while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
                break;
            }
        }
        server.out = -1;  // stays open with the stream; closed at exit
    }
    if (url.empty()) {
        std::fputs("the chat server did not start\n", stderr);
        return 1;
    }

    struct Results {
        std::vector<double> paint_ms, paint_pss, ready_ms, shown_ms;
        std::vector<double> screen_paint_ms, relaunch_paint_ms, screen_row_ms;
        // a relaunch's first frame with anything in it on the screen, and its time
        // after the engine's first contentful paint
        std::vector<double> relaunch_any_ms, relaunch_paint_to_screen_ms;
        // a relaunch's steps by the program's log: its start-up done, the page's first frame
        std::vector<double> relaunch_started_ms, relaunch_page_paint_ms;
        // the page's timings of each relaunch at its first messages, from exec
        std::vector<std::map<std::string, double>> relaunch_timings;
        Idle idle;
        std::vector<std::pair<double, std::string>> signed_in;  // PSS, breakdown
    };
    std::vector<Results> results(programs.size());
    std::vector<double> bare_ms, bare_pss, flat_ms, flat_pss, same_ms, same_pss, bare_screen_ms;
    std::vector<double> bare_paint_to_screen_ms;              // the bare window's first contentful paint to the screen
    std::vector<std::pair<double, std::string>> same_split;   // PSS, by process
    std::vector<std::map<std::string, double>> same_timings;  // the bare window's, drawn as oru draws
    const auto drawing_env = program_drawing_env();
    // One start of each, not counted: the first start of all compiles the GL shaders
    // into the shared cache folders that every later start (and a user's) finds full;
    // counted, that would land on the first run of the first build alone. Its times
    // are printed apart, as the cost of a first start on a machine.
    const Figures cold_bare = measure_bare(self, false, drawing_env);
    std::vector<double> cold_program_ms;
    for (std::size_t p = 0; p < programs.size() && !signed_in_only; ++p)
        cold_program_ms.push_back(
            measure_program(programs[p].second, root / ("fresh-cold-" + std::to_string(p)), url, false, screen.get())
                .paint_ms);
    for (int i = 0; i < runs && !signed_in_only; ++i) {
        const Figures b = measure_bare(self, false);
        bare_ms.push_back(b.paint_ms);
        bare_pss.push_back(b.pss_mib);
        const Figures f = measure_bare(self, true);
        flat_ms.push_back(f.paint_ms);
        flat_pss.push_back(f.pss_mib);
        const Figures same = measure_bare(self, false, drawing_env);
        same_ms.push_back(same.paint_ms);
        same_pss.push_back(same.pss_mib);
        same_split.emplace_back(same.pss_mib, same.breakdown);
        same_timings.push_back(same.at_frame);
        if (same.asked_ms >= 0) same_timings.back()["asked"] = same.asked_ms;
        if (screen) {
            const MarkOnScreen seen = measure_bare_on_screen(self, *screen, drawing_env);
            bare_screen_ms.push_back(seen.screen_ms);
            bare_paint_to_screen_ms.push_back(seen.paint_ms >= 0 && seen.screen_ms >= 0 ? seen.screen_ms - seen.paint_ms
                                                                                        : -1);
        }
        for (std::size_t p = 0; p < programs.size(); ++p) {
            const fs::path home = root / ("fresh-" + std::to_string(p) + "-" + std::to_string(i));
            const Figures o = measure_program(programs[p].second, home, url, false, screen.get());
            results[p].paint_ms.push_back(o.paint_ms);
            results[p].screen_paint_ms.push_back(o.screen_paint_ms);
            results[p].paint_pss.push_back(o.pss_mib);
        }
    }

    // Signed in: the session stored once through oru-cli, then the program restores it.
    const fs::path home = root / "signed-in";
    fs::create_directories(home / "config" / "Oru");
    bool stored = false;
    {
        // oru-cli reads its commands on standard input: the sign-in comes from a file.
        const std::string script = "{\"id\":1,\"command\":\"login\",\"args\":{\"serverUrl\":\"" + url +
                                   "\",\"username\":\"demo\",\"password\":\"oru-demo-password\"}}\n";
        const fs::path input = root / "login.jsonl";
        std::ofstream(input) << script;
        std::string command = std::string(ORU_CLI) + " --data '" + (home / "config" / "Oru").string() +
                              "' --credentials system < '" + input.string() + "' > '" + (root / "login.out").string() +
                              "' 2>/dev/null";
        stored = std::system(command.c_str()) == 0 && file_has(root / "login.out", "\"ok\":{");
        if (!stored) {
            std::fputs("signing the demo account in through oru-cli failed (is a keyring running?)\n", stderr);
        } else {
            // A first launch of each build, not counted, as a user's relaunch follows
            // earlier starts: the caches it fills (the compiled GL shaders) serve the
            // measured ones alike, not the first build's first run alone.
            for (std::size_t p = 0; p < programs.size(); ++p)
                (void)measure_program(programs[p].second, home, url, true, screen.get());
            // One sample swings with when the page's collector last ran: the median of the runs.
            for (int i = 0; i < runs && !signed_in_only; ++i)
                for (std::size_t p = 0; p < programs.size(); ++p) {
                    Figures f = measure_program(programs[p].second, home, url, true, screen.get());
                    results[p].relaunch_paint_ms.push_back(f.screen_paint_ms);
                    results[p].relaunch_any_ms.push_back(f.screen_any_ms);
                    {
                        // (the engine reports the paint once shown: the later timings have it)
                        const auto& t = f.at_shown.contains("first-contentful-paint") ? f.at_shown : f.at_frame;
                        const auto fcp = t.find("first-contentful-paint");
                        results[p].relaunch_paint_to_screen_ms.push_back(
                            fcp != t.end() && f.screen_any_ms >= 0 ? f.screen_any_ms - fcp->second : -1);
                    }
                    results[p].screen_row_ms.push_back(f.screen_row_ms);
                    results[p].relaunch_started_ms.push_back(f.started_ms);
                    results[p].relaunch_page_paint_ms.push_back(f.paint_ms);
                    auto timings = f.at_shown.empty() ? f.at_frame : f.at_shown;
                    if (f.started_ms >= 0) timings["asked"] = f.started_ms;
                    if (f.screen_row_ms >= 0) timings["screen:row"] = f.screen_row_ms;
                    results[p].relaunch_timings.push_back(std::move(timings));
                    if (f.ready_ms >= 0) results[p].ready_ms.push_back(f.ready_ms);
                    if (f.shown_ms >= 0) results[p].shown_ms.push_back(f.shown_ms);
                    if (f.signed_in_pss_mib >= 0)
                        results[p].signed_in.emplace_back(f.signed_in_pss_mib, std::move(f.breakdown));
                }
        }
    }
    // Signed-in memory beside the bare window, both running, the same seconds idle.
    constexpr int side_idle_seconds = 10;
    std::vector<std::vector<SideBySide>> side(programs.size());
    if (stored)
        for (int i = 0; i < runs; ++i)
            for (std::size_t p = 0; p < programs.size(); ++p)
                if (auto m = measure_side_by_side(programs[p].second, home, url, self, drawing_env, side_idle_seconds))
                    side[p].push_back(std::move(*m));
    // Idle and in use, once each: the bare window first, then each build.
    Idle bare_idle;
    if (screen && !signed_in_only) {
        bare_idle = idle_bare(self, *screen, drawing_env, bare_minutes, bare_list);
        if (stored)
            for (std::size_t p = 0; p < programs.size(); ++p)
                results[p].idle = idle_program(programs[p].second, home, url, root / "server" / "chat.sqlite3", *screen,
                                               use_minutes, road, self, drawing_env, part);
    }
    stop(server);
    fs::remove_all(root);
    if (signed_in_only) {
        print_side_by_side(programs, side, side_idle_seconds);
        return stored ? 0 : 1;
    }

    std::printf("runs: %d (medians)\n", runs);
    std::printf("%-34s %10s %14s\n", "", "first paint", "PSS at paint");
    std::printf("%-34s %8.0f ms %10.1f MiB\n", "bare WebKitGTK window, empty page", median(bare_ms), median(bare_pss));
    std::printf("%-34s %8.0f ms %10.1f MiB\n", "  the same, no accel. compositing", median(flat_ms), median(flat_pss));
    std::printf("%-34s %8.0f ms %10.1f MiB\n", "  the same, drawn as oru draws", median(same_ms), median(same_pss));
    std::printf("  first start of all, shader caches empty (not counted): bare drawn as oru draws %.0f ms",
                cold_bare.paint_ms);
    for (std::size_t p = 0; p < programs.size(); ++p)
        std::printf("; %s %.0f ms", programs[p].first.c_str(), cold_program_ms[p]);
    std::printf("\n");
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Results& r = results[p];
        const std::string label = programs[p].first + ", fresh data folder";
        std::printf("%-34s %8.0f ms %10.1f MiB\n", label.c_str(), median(r.paint_ms), median(r.paint_pss));
        std::printf("  first paint ratio by the pages' own marks (to bare): %.2f; to bare drawn the same way: %.2f\n",
                    median(r.paint_ms) / std::max(1.0, median(bare_ms)),
                    median(r.paint_ms) / std::max(1.0, median(same_ms)));
    }
    std::printf("on the screen (exec to the window showing it):\n");
    print_spread("bare window drawn as oru draws, a line of text", bare_screen_ms);
    print_spread("  its first contentful paint to the screen (ms)", bare_paint_to_screen_ms);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Results& r = results[p];
        const std::string who = programs[p].first;
        print_spread((who + ", fresh: first frame").c_str(), r.screen_paint_ms);
        std::vector<double> seen = r.screen_paint_ms, bare_seen = bare_screen_ms;
        std::erase_if(seen, [](double x) { return x < 0; });
        std::erase_if(bare_seen, [](double x) { return x < 0; });
        if (!seen.empty() && !bare_seen.empty())
            std::printf("    fresh first frame on the screen, ratio to the bare window's: %.2f\n",
                        median(seen) / std::max(1.0, median(bare_seen)));
        print_spread((who + ", relaunch: first frame, title bar or more").c_str(), r.relaunch_any_ms);
        print_spread("  its first contentful paint to the screen (ms)", r.relaunch_paint_to_screen_ms);
        print_spread((who + ", relaunch: first frame, the middle drawn").c_str(), r.relaunch_paint_ms);
        print_spread((who + ", relaunch: first message row").c_str(), r.screen_row_ms);
    }
    // Where a relaunch's time goes: its steps in the order they come, each from
    // exec, so that the gap before a step is what that step waited on.
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Results& r = results[p];
        if (r.screen_row_ms.empty()) continue;
        std::printf("%s relaunched, its steps from exec (the program's log, then the screen):\n",
                    programs[p].first.c_str());
        print_spread("  start-up done (window shown, page asked for)", r.relaunch_started_ms);
        print_spread("  stored session ready with its guild", r.ready_ms);
        // Two frames after the document is parsed: on a loaded machine the first screen's
        // code may not have run by then, and the frame holds only the page's background
        // (the window's own colour): its content comes with the first contentful paint.
        print_spread("  the page's first frame (its own mark, content or not)", r.relaunch_page_paint_ms);
        print_spread("  the page's first messages (its own mark)", r.shown_ms);
        print_spread("  the first message row on the screen", r.screen_row_ms);
    }
    // The same stretch by the pages' own timings, beside the bare window's where it
    // has the step: what the engine takes for it is the floor under ours.
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Results& r = results[p];
        bool any = false;
        for (const auto& t : r.relaunch_timings) any = any || t.contains("origin");
        if (!any) continue;
        std::printf("%s relaunched, by the page's own timings (ms from exec; the bare window's median beside):\n",
                    programs[p].first.c_str());
        print_steps(r.relaunch_timings, same_timings);
    }
    std::printf(
        "idle over 30 s, focused / unfocused: CPU of all processes and of the main process in %% of a "
        "core, the main process's wake-ups a second:\n");
    const auto idle_row = [](const std::string& who, const Idle& i) {
        std::printf("  %-52s %5.1f / %5.1f   main %5.2f / %5.2f   wakes %6.1f / %6.1f\n", who.c_str(), i.focused.tree,
                    i.unfocused.tree, i.focused.main, i.unfocused.main, i.focused.wakes, i.unfocused.wakes);
    };
    idle_row("bare window drawn as oru draws, a focused text field", bare_idle);
    for (std::size_t p = 0; p < programs.size(); ++p)
        idle_row(programs[p].first + ", a channel open, the composer", results[p].idle);
    if (!bare_idle.pss.empty()) {
        std::printf("PSS: bare window with a field %.1f MiB\n", bare_idle.pss.front());
        std::printf("  the same use of its field%s (%d lines, each with Return, over %d minutes), anonymous MiB:",
                    bare_list ? ", each line added to a list of 200" : "", bare_idle.sent, bare_minutes);
        for (double v : bare_idle.anon) std::printf(" %.0f", v);
        std::printf("\n  bare window: %+.1f MiB anonymous from the start of use to its end\n",
                    bare_idle.anon.back() - bare_idle.anon.front());
    }
    // A stretch of use in which lines went astray measured an idle window: its figures
    // answer nothing, and the run fails.
    bool use_missed = false;
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Idle& i = results[p].idle;
        if (i.pss.empty()) continue;
        std::printf("PSS over %d minutes of use (%d lines typed, each with Return; %d reached the channel), MiB:",
                    use_minutes, i.sent, i.arrived);
        for (double v : i.pss) std::printf(" %.0f", v);
        std::printf("\n  of it anonymous:");
        for (double v : i.anon) std::printf(" %.0f", v);
        std::printf("\n  %s: %+.1f MiB from the start of use to its end, %+.1f MiB of it anonymous\n",
                    programs[p].first.c_str(), i.pss.back() - i.pss.front(), i.anon.back() - i.anon.front());
        if (!i.beside_anon.empty()) {
            std::printf(
                "  the road of a channel left while reading further up, %d messages posted there while away;\n"
                "  the bare window beside it, each line typed into its field too, MiB:",
                i.posted_away);
            for (double v : i.beside_pss) std::printf(" %.0f", v);
            std::printf("\n  of it anonymous:");
            for (double v : i.beside_anon) std::printf(" %.0f", v);
            std::printf("\n  bare window beside it: %+.1f MiB, %+.1f MiB of it anonymous\n",
                        i.beside_pss.back() - i.beside_pss.front(), i.beside_anon.back() - i.beside_anon.front());
        }
        if (!i.switch_ms.empty()) {
            std::vector<double> all = i.switch_ms;
            std::sort(all.begin(), all.end());
            const std::size_t half = all.size() / 2;
            std::vector<double> first(i.switch_ms.begin(), i.switch_ms.begin() + half),
                last(i.switch_ms.begin() + half, i.switch_ms.end());
            std::printf(
                "  channel switches, Return to the messages shown: %zu, min/median/max %.0f / %.0f / %.0f ms; "
                "median of the first half %.0f ms, of the second %.0f ms\n",
                all.size(), all.front(), median(all), all.back(), first.empty() ? 0.0 : median(first), median(last));
        }
        std::printf("  by process at the start of use:\n%s  and at its end:\n%s", i.first_breakdown.c_str(),
                    i.last_breakdown.c_str());
        print_by_minute(i);
        if (i.collect_ms.empty()) {
            std::printf("  script heap collections (the window left, large work): none logged\n");
        } else {
            const oru::bench::Spread pause{i.collect_ms};
            std::printf(
                "  script heap collections (the window left, large work; a MiB or more given back): %zu, the "
                "page's main thread paused %.1f ms median, %.1f ms at most\n",
                i.collect_ms.size(), pause.median(), pause.high());
        }
        if (part != RoadPart::whole) {
            // The program sends none of its lines on a part of the road: the lines
            // counted are the bare window's.
            std::printf("  one part of the road alone: the lines are the bare window's, none of the program's sent\n");
        } else if (i.arrived < i.sent) {
            std::printf("  NOT USED: only %d of the %d lines typed were sent; these figures are of an idle window\n",
                        i.arrived, i.sent);
            use_missed = true;
        }
    }
    for (std::size_t p = 0; p < programs.size(); ++p) {
        Results& r = results[p];
        if (!stored || r.signed_in.empty()) {
            std::printf("%s signed in: not measured\n", programs[p].first.c_str());
            continue;
        }
        std::sort(r.signed_in.begin(), r.signed_in.end());
        const auto& mid = r.signed_in[r.signed_in.size() / 2];
        if (!r.ready_ms.empty())
            std::printf("%s relaunched with a stored session: exec to session ready %.0f ms\n",
                        programs[p].first.c_str(), median(r.ready_ms));
        if (!r.shown_ms.empty())
            std::printf("%s relaunched with a stored session: exec to its first messages shown %.0f ms\n",
                        programs[p].first.c_str(), median(r.shown_ms));
        std::printf("%s signed in, guild loaded, 2 s after its first messages: PSS %.1f MiB (all its processes)\n",
                    programs[p].first.c_str(), mid.first);
        std::printf("  by process (the median run):\n%s", mid.second.c_str());
    }
    print_side_by_side(programs, side, side_idle_seconds);
    if (!same_split.empty()) {
        std::sort(same_split.begin(), same_split.end());
        std::printf("bare window drawn the same way, at its first paint, by process (the median run):\n%s",
                    same_split[same_split.size() / 2].second.c_str());
    }
    if (use_missed) {
        std::fputs("the stretch of use did not reach the channel: its figures are not of a window in use\n", stderr);
        return 1;
    }
    return 0;
}
