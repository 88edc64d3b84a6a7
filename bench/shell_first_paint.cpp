#include "shell_first_paint.hpp"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "shell_children.hpp"
#include "shell_timings.hpp"

namespace shell_startup {

namespace {

// Where the window shows text: its middle (the sign-in form, the loading screen)
// and the last message row, just above the composer, at the bench's window size.
constexpr shell_screen::Area kMiddle{0.3, 0.3, 0.7, 0.7};
// The page's title bar (read alone: a whole window each few ms would load the
// X server and the bench beside the program).
constexpr shell_screen::Area kTitleBar{0, 0, 1, 0.05};
constexpr shell_screen::Area kLastRow{0.29, 0.83, 0.62, 0.885};
// A blank frame has one or two colours; a line of text has many.
constexpr int kTextColours = 16;

// Watches the screen while `done` does not hold: the times from `start` at which
// the window first showed something and, when `row`, its last message row.
template <class F>
void watch_screen(shell_screen::Screen* screen, int pid, Clock::time_point start, bool row, bool wait_row, Figures& f,
                  F done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    unsigned long window = 0;
    const auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    while (Clock::now() < end) {
        const bool finished = done();
        if (screen && !window) window = screen->window_of(pid);
        if (window && f.screen_paint_ms < 0 && screen->colours(window, kMiddle) >= 3) f.screen_paint_ms = since();
        if (window && f.screen_any_ms < 0 && (f.screen_paint_ms >= 0 || screen->colours(window, kTitleBar) >= 3))
            f.screen_any_ms = since();
        if (window && row && f.screen_row_ms < 0 && screen->colours(window, kLastRow) >= kTextColours)
            f.screen_row_ms = since();
        if (finished &&
            (!screen || ((f.screen_paint_ms >= 0 && f.screen_any_ms >= 0) && (!wait_row || f.screen_row_ms >= 0))))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}

}  // namespace

Figures measure_bare(const std::string& self, bool no_compositing, const std::map<std::string, std::string>& env) {
    const auto start = Clock::now();
    Child c = spawn({self, no_compositing ? "--bare-no-compositing" : "--bare"}, env, true);
    const double start_epoch = epoch_ms(std::chrono::system_clock::now());
    FILE* out = ::fdopen(c.out, "r");
    char line[8192];
    Figures f;
    // A window that never paints (a broken display setup) must not hang the bench.
    pollfd ready{c.out, POLLIN, 0};
    bool painted = false;
    while (!painted) {
        if (::poll(&ready, 1, 60'000) != 1 || !out || !std::fgets(line, sizeof line, out)) break;
        const std::string_view text(line);
        if (text.starts_with("asked ")) f.asked_ms = std::atof(line + 6) - start_epoch;
        painted = text.starts_with("painted");
    }
    if (!painted)
        std::fputs("the bare window did not paint\n", stderr);
    else {
        f.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        f.at_frame = parse_timings(std::string_view(line).substr(7), start_epoch);
        f.pss_mib = tree_pss_mib(c.pid);
        // Beside the program's own split: which of the engine's processes holds what.
        f.breakdown = tree_breakdown(c.pid);
    }
    c.out = -1;
    if (out) std::fclose(out);
    stop(c);
    return f;
}

MarkOnScreen measure_bare_on_screen(const std::string& self, shell_screen::Screen& screen,
                                    const std::map<std::string, std::string>& env) {
    const auto start = Clock::now();
    const double start_epoch = epoch_ms(std::chrono::system_clock::now());
    Child c = spawn({self, "--bare-text"}, env, true);
    Figures f;
    // Done at its "painted" line (the "asked" line comes before it).
    FILE* out = ::fdopen(c.out, "r");
    pollfd readable{c.out, POLLIN, 0};
    bool painted = false;
    char line[8192];
    watch_screen(
        &screen, c.pid, start, false, false, f,
        [&] {
            while (!painted && out && ::poll(&readable, 1, 0) == 1 && std::fgets(line, sizeof line, out))
                painted = std::string_view(line).starts_with("painted");
            return painted;
        },
        std::chrono::seconds(60));
    MarkOnScreen seen{-1, f.screen_paint_ms};
    if (painted) {
        const auto timings = parse_timings(std::string_view(line).substr(7), start_epoch);
        if (const auto it = timings.find("first-contentful-paint"); it != timings.end()) seen.paint_ms = it->second;
    }
    c.out = -1;
    if (out) std::fclose(out);
    stop(c);
    return seen;
}

Figures measure_program(const std::string& program, const fs::path& home, const std::string& server, bool signed_in,
                        shell_screen::Screen* screen) {
    const fs::path log = program_log(home);
    // A log left by the run before would answer the waits below at once.
    std::error_code ignored;
    fs::remove(log, ignored);
    const auto start = Clock::now();
    const auto wall_start = std::chrono::system_clock::now();
    auto env = home_env(home, server);
    // A fresh data folder, not a fresh machine: the fresh runs share one cache folder
    // beside their homes, so the first of them alone compiles the GL shaders, as the
    // bare windows' first does (home_env).
    if (!signed_in) env["XDG_CACHE_HOME"] = (home.parent_path() / "fresh-cache").string();
    Child c = spawn({program}, env, false);
    Figures f;
    // The page's own mark first, then what the screen shows (a relaunch also waits
    // for its message row, bounded: an earlier build or a changed layout may not show it).
    watch_screen(
        screen, c.pid, start, signed_in, false, f, [&] { return file_has(log, "the page painted its first frame"); },
        std::chrono::seconds(60));
    if (!file_has(log, "the page painted its first frame")) {
        std::fprintf(stderr, "the program did not paint\n");
        stop(c);
        return f;
    }
    f.paint_ms = logged_after(log, "the page painted its first frame", wall_start).value_or(-1);
    f.started_ms = logged_after(log, "oru_desktop: started", wall_start).value_or(-1);

    f.pss_mib = tree_pss_mib(c.pid);
    if (signed_in) {
        // Both from the log's own times: the session may be back before the page paints.
        if (wait_for([&] { return file_has(log, "session ready with 1 guild"); })) {
            f.ready_ms = logged_after(log, "session ready with 1 guild", wall_start).value_or(-1);
            // (an earlier build without this mark in its log waits out the limit)
            watch_screen(
                screen, c.pid, start, true, true, f,
                [&] { return file_has(log, "the page showed its first messages"); }, std::chrono::seconds(8));
            f.shown_ms = logged_after(log, "the page showed its first messages", wall_start).value_or(-1);

            // Let the page draw the guild it was given.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            f.signed_in_pss_mib = tree_pss_mib(c.pid);
            f.breakdown =
                tree_breakdown(c.pid) + "    the main process's file pages, largest first:\n" + file_mappings(c.pid, 4);
            if (const int others = other_webkit_processes(c.pid))
                f.breakdown += "  (" + std::to_string(others) +
                               " other WebKit processes were running: the shared library pages count less)\n";
        } else {
            std::fprintf(stderr, "the stored session did not come back\n");
        }
    }
    // The page's timings, read once the watches are over (the lines are written with
    // the marks they follow; an earlier build has none).
    const double start_epoch = epoch_ms(wall_start);
    f.at_frame = parse_timings(logged_text(log, "the page's timings at its first frame: "), start_epoch);
    f.at_shown = parse_timings(logged_text(log, "the page's timings at its first messages: "), start_epoch);
    stop(c);
    return f;
}

std::optional<SideBySide> measure_side_by_side(const std::string& program, const fs::path& home,
                                               const std::string& server, const std::string& self,
                                               const std::map<std::string, std::string>& bare_env, int idle_seconds) {
    const fs::path log = program_log(home);
    std::error_code ignored;
    fs::remove(log, ignored);
    Child ours = spawn({program}, home_env(home, server), false);
    if (!wait_for([&] { return file_has(log, "the page showed its first messages"); })) {
        std::fputs("the relaunched program showed no messages\n", stderr);
        stop(ours);
        return std::nullopt;
    }
    const auto ours_ready = Clock::now();
    Child bare = spawn({self, "--bare"}, bare_env, true);
    pollfd painted{bare.out, POLLIN, 0};
    if (::poll(&painted, 1, 60'000) != 1) {
        std::fputs("the bare window did not paint\n", stderr);
        stop(bare);
        stop(ours);
        return std::nullopt;
    }
    const auto bare_ready = Clock::now();
    SideBySide out;
    std::this_thread::sleep_until(ours_ready + std::chrono::seconds(idle_seconds));
    out.program = window_pss(ours.pid);
    out.program_files = window_file_kib(ours.pid);
    std::this_thread::sleep_until(bare_ready + std::chrono::seconds(idle_seconds));
    out.bare = window_pss(bare.pid);
    out.bare_files = window_file_kib(bare.pid);
    stop(bare);
    stop(ours);
    return out;
}

}  // namespace shell_startup
