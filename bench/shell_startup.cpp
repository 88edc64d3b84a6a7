// shell_startup: how fast the desktop program shows its first frame and how much
// memory all its processes (main, web, network) hold, next to a bare WebKitGTK
// window showing an empty page, measured in the same run.
//
// Needs an X server and a keyring for the signed-in run:
//   dbus-run-session -- sh client-core/tests/with_keyring.sh xvfb-run -a build/bench/shell_startup [runs] [--before
//   <earlier oru>] [--use-minutes N] [--bare-use-minutes N] [--bare-list-use] [--plain-use]
//   [--program <oru>]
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
// typed into line for line; --plain-use keeps one channel open instead and measures
// the bare window's use before it.
//
// The memory over a long call (voice, cameras, a share watched) needs a second
// participant and the page driven through WebDriver: web/tests/window/call-memory.mjs
// measures it, beside a bare window started from this program (--bare-field).

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>
#include <webkit2/webkit2.h>

#include "oru/desktop/page_timings.hpp"
#include "shell_screen.hpp"
#include "spread.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double epoch_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// "origin=<epoch ms> name=<ms after it> ..." as each point's milliseconds after
// `start` (the exec); the origin itself under "origin".
std::map<std::string, double> parse_timings(std::string_view line, double start_epoch_ms) {
    std::map<std::string, double> out;
    double origin = -1;
    std::istringstream in{std::string(line)};
    std::string item;
    while (in >> item) {
        const auto eq = item.rfind('=');
        if (eq == std::string::npos) continue;
        const double v = std::atof(item.c_str() + eq + 1);
        const std::string key = item.substr(0, eq);
        if (key == "origin") {
            origin = v;
            out[key] = v - start_epoch_ms;
        } else if (origin >= 0) {
            out[key] = origin + v - start_epoch_ms;
        }
    }
    return out;
}

// What the bare window shows: nothing, a text field that fills it (for idle and use),
// a line of text in its middle (for what reaches the screen, which a blank page
// never shows), or a field under a scrolled list that each Return adds its line to
// (kept to its newest 200 rows, 60 there from the start): the engine's own cost of a
// chat's list that grows while it is used.
enum class BarePage { empty, field, text, list };

// The bare window: an empty page, the same "two frames after load" mark; with
// `no_compositing`, drawn the way the program draws where there is no GPU.
// With `uri`, the page at that address instead: a page of one's own, to see what a
// part of the program's page (its styles and fonts, its code on sample data) costs
// the engine.
int run_bare(bool no_compositing, BarePage page = BarePage::empty, const char* uri = nullptr) {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    // The same mark as the program's: two frames after the document is parsed.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The line carries the page's timings, as the program logs its own.
    g_signal_connect(content, "script-message-received::oruPainted",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                         char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                         std::printf("painted %s\n", text);
                         std::fflush(stdout);
                         g_free(text);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "oruPainted");
    const std::string painted_script = std::string(oru::desktop::page_timings_script) +
                                       "requestAnimationFrame(() => requestAnimationFrame(() => "
                                       "window.webkit.messageHandlers.oruPainted.postMessage(oruTimings('frame'))));";
    WebKitUserScript* painted = webkit_user_script_new(painted_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, painted);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    if (no_compositing)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    const char* html = "<!doctype html><html><body></body></html>";
    if (page == BarePage::field)
        // Return empties the field, as the composer's send does
        html =
            "<!doctype html><html><body><textarea autofocus style=\"position:fixed;inset:0\" "
            "onkeydown=\"if (event.key === 'Enter') { event.preventDefault(); this.value = ''; }\">"
            "</textarea></body></html>";
    else if (page == BarePage::list)
        html =
            "<!doctype html><html><body style=\"margin:0;font:15px sans-serif;background:#1f2430;color:#e5e7eb\">"
            "<div id=\"log\" style=\"position:fixed;top:0;left:0;right:0;bottom:96px;overflow-y:auto\"></div>"
            "<textarea autofocus style=\"position:fixed;left:0;right:0;bottom:0;height:96px;box-sizing:border-box\" "
            "onkeydown=\"if (event.key === 'Enter') { event.preventDefault(); add(this.value); this.value = ''; }\">"
            "</textarea><script>"
            "function add(text) { const row = document.createElement('div');"
            " row.style.cssText = 'display:flex;gap:12px;padding:8px 16px';"
            " row.innerHTML = '<span style=\"width:40px;height:40px;border-radius:50%;background:#3b82f6;flex:none\">"
            "</span><div><b>Someone</b> <time>' + new Date().toLocaleTimeString() + '</time><p style=\"margin:4px 0 "
            "0\"></p></div>';"
            " row.querySelector('p').textContent = text; log.append(row);"
            " while (log.children.length > 200) log.firstChild.remove(); log.scrollTop = log.scrollHeight; }"
            "for (let i = 0; i < 60; i++) add('a line of the history, number ' + i);"
            "</script></body></html>";
    else if (page == BarePage::text)
        html =
            "<!doctype html><html><body style=\"margin:0;height:100vh;display:grid;place-items:center;"
            "background:#111827;color:#f3f4f6;font:600 28px sans-serif\">Sign in to continue</body></html>";
    // When the page was asked for, as the program logs its start-up done.
    std::printf("asked %.1f\n", epoch_ms(std::chrono::system_clock::now()));
    std::fflush(stdout);
    if (uri)
        webkit_web_view_load_uri(view, uri);
    else
        webkit_web_view_load_html(view, html, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// Every process below `root`, `root` included.
std::vector<int> process_tree(int root) {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<int> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int c : children[out[i]]) out.push_back(c);
    return out;
}

// The PSS of the tree in MiB, or with "Pss_Anon:" its anonymous part alone.
double tree_pss_mib(int root, std::string_view field = "Pss:") {
    long kib = 0;
    for (int pid : process_tree(root)) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line))
            if (line.starts_with(field)) kib += std::atol(line.c_str() + field.size());
    }
    return kib / 1024.0;
}

// The PSS of a window's own processes (MiB): its main process and the web engine's
// web and network processes below it, not the sandbox's helpers.
struct WindowPss {
    double all = 0, anon = 0, files = 0, shared = 0;
    std::string by_process;
};

WindowPss window_pss(int root) {
    WindowPss out;
    for (int pid : process_tree(root)) {
        const std::string dir = "/proc/" + std::to_string(pid);
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        if (pid != root && name != "WebKitWebProces" && name != "WebKitNetworkPr") continue;
        std::ifstream rollup(dir + "/smaps_rollup");
        std::map<std::string, long> kib;
        std::string line;
        while (std::getline(rollup, line)) {
            const auto colon = line.find(':');
            if (colon != std::string::npos && line.starts_with("Pss"))
                kib[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
        }
        out.all += kib["Pss"] / 1024.0;
        out.anon += kib["Pss_Anon"] / 1024.0;
        out.files += kib["Pss_File"] / 1024.0;
        out.shared += kib["Pss_Shmem"] / 1024.0;
        char row[160];
        std::snprintf(row, sizeof row, "    %-22s %7.1f MiB (anonymous %6.1f, files %6.1f, shared %5.1f)\n",
                      name.c_str(), kib["Pss"] / 1024.0, kib["Pss_Anon"] / 1024.0, kib["Pss_File"] / 1024.0,
                      kib["Pss_Shmem"] / 1024.0);
        out.by_process += row;
    }
    return out;
}

// The CPU time all processes of the tree have used so far, in seconds.
double tree_cpu_seconds(int root) {
    static const double tick = double(::sysconf(_SC_CLK_TCK));
    long ticks = 0;
    for (int pid : process_tree(root)) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
        for (int i = 0; i < 11 && rest >> field; ++i) {}
        rest >> utime >> stime;
        ticks += utime + stime;
    }
    return ticks / tick;
}

// The CPU seconds of one process so far, and by thread the times it went to sleep
// and was woken (voluntary switches): what the process costs when nothing happens.
struct ProcessCost {
    double cpu = 0;
    std::map<std::string, long> wakes;  // by thread id
};

ProcessCost process_cost(int pid) {
    static const double tick = double(::sysconf(_SC_CLK_TCK));
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessCost out;
    std::string line;
    if (std::ifstream stat(dir + "/stat"); std::getline(stat, line)) {
        if (const auto close = line.rfind(')'); close != std::string::npos) {
            std::istringstream rest(line.substr(close + 2));
            std::string field;
            long utime = 0, stime = 0;
            for (int i = 0; i < 11 && rest >> field; ++i) {}
            rest >> utime >> stime;
            out.cpu = (utime + stime) / tick;
        }
    }
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator(dir + "/task", ignored)) {
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:"))
                out.wakes[task.path().filename().string()] = std::atol(line.c_str() + 24);
    }
    return out;
}

struct IdleCost {
    double tree = -1;   // percent of a core, all processes
    double main = -1;   // the same, the main process alone
    double wakes = -1;  // the main process's threads' wake-ups per second
};

// What the tree, and its main process alone, use over `seconds`. A thread that ends
// meanwhile takes its wake-ups with it; one that starts counts all of its own.
IdleCost idle_cost(int root, int seconds) {
    const double before = tree_cpu_seconds(root);
    const ProcessCost main_before = process_cost(root);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcessCost main_after = process_cost(root);
    long wakes = 0;
    for (const auto& [thread, count] : main_after.wakes) {
        const auto was = main_before.wakes.find(thread);
        wakes += count - (was == main_before.wakes.end() ? 0 : was->second);
    }
    return IdleCost{100.0 * (tree_cpu_seconds(root) - before) / wall, 100.0 * (main_after.cpu - main_before.cpu) / wall,
                    double(wakes) / wall};
}

// One line per process of the tree: its name and PSS split into anonymous memory,
// mapped files and shared memory (MiB).
std::string tree_breakdown(int root) {
    std::string out;
    for (int pid : process_tree(root)) {
        const std::string dir = "/proc/" + std::to_string(pid);
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        std::ifstream rollup(dir + "/smaps_rollup");
        std::map<std::string, long> kib;
        std::string line;
        while (std::getline(rollup, line)) {
            const auto colon = line.find(':');
            if (colon != std::string::npos && line.starts_with("Pss"))
                kib[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
        }
        char row[160];
        std::snprintf(row, sizeof row, "  %-22s %7.1f MiB (anonymous %6.1f, files %6.1f, shared %5.1f)\n", name.c_str(),
                      kib["Pss"] / 1024.0, kib["Pss_Anon"] / 1024.0, kib["Pss_File"] / 1024.0,
                      kib["Pss_Shmem"] / 1024.0);
        out += row;
    }
    return out;
}

// The files a process maps that hold the most of its PSS (MiB): what its "files"
// figure above is made of (its own binary, the engine's libraries, fonts).
std::string file_mappings(int pid, std::size_t top) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> kib;
    std::string line, path;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            // "start-end perms offset dev inode   path": the path is what follows the inode.
            std::istringstream head(line);
            std::string range, perms, offset, dev, inode;
            head >> range >> perms >> offset >> dev >> inode;
            std::getline(head, path);
            path.erase(0, path.find_first_not_of(' '));
            if (inode == "0") path.clear();
        } else if (!path.empty() && line.starts_with("Pss:")) {
            kib[path] += std::atol(line.c_str() + 4);
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [p, k] : kib) sorted.emplace_back(k, p);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string out;
    for (std::size_t i = 0; i < sorted.size() && i < top; ++i) {
        char row[512];
        std::snprintf(row, sizeof row, "      %6.1f MiB %s\n", sorted[i].first / 1024.0, sorted[i].second.c_str());
        out += row;
    }
    return out;
}

// WebKit processes outside the tree: pages of the engine's libraries shared with
// them count only in part towards our PSS, so the figure drops while they run.
int other_webkit_processes(int root) {
    const auto ours = process_tree(root);
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm.starts_with("WebKit") && std::find(ours.begin(), ours.end(), std::stoi(name)) == ours.end()) ++n;
    }
    return n;
}

struct Child {
    int pid = -1;
    int out = -1;  // its standard output, when captured
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool capture) {
    int pipe_fds[2] = {-1, -1};
    if (capture && ::pipe(pipe_fds) != 0) std::exit(1);
    const int pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid(0, 0);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        if (capture) ::dup2(pipe_fds[1], 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);  // not a terminal: the program logs to its file
        if (!capture) ::dup2(devnull, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (capture) ::close(pipe_fds[1]);
    return Child{pid, capture ? pipe_fds[0] : -1};
}

void stop(Child& c) {
    if (c.pid <= 0) return;
    ::kill(-c.pid, SIGTERM);
    ::kill(c.pid, SIGTERM);
    ::waitpid(c.pid, nullptr, 0);
    if (c.out >= 0) ::close(c.out);
    c.pid = -1;
}

// Waits (at most `limit`) until `done` holds, checking every few milliseconds.
template <class F>
bool wait_for(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool file_has(const fs::path& file, std::string_view text) {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

// When the log line holding `text` was written (its leading UTC time, to the
// millisecond), as milliseconds after `start`; nothing before the line is there.
std::optional<double> logged_after(const fs::path& file, std::string_view text,
                                   std::chrono::system_clock::time_point start) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos) continue;
        std::tm tm{};
        int millis = 0;
        if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &millis) != 7)
            return std::nullopt;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(millis);
        return std::chrono::duration<double, std::milli>(at - start).count();
    }
    return std::nullopt;
}

std::string fmt_ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", ms);
    return text;
}

// What follows `text` on the first log line holding it ("" when none).
std::string logged_text(const fs::path& file, std::string_view text) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (const auto at = line.find(text); at != std::string::npos) return line.substr(at + text.size());
    return {};
}

struct Figures {
    double paint_ms = 0;
    double pss_mib = 0;
    double signed_in_pss_mib = -1;
    // exec to the program's own start-up done (its window shown and its page asked
    // for), by its log; -1 when not logged
    double started_ms = -1;
    // exec to the restored session holding its guild (a relaunch), or -1
    double ready_ms = -1;
    // exec to the page showing that session's first messages, or -1
    double shown_ms = -1;
    // exec to the window's first non-blank frame on the screen, and (a relaunch)
    // to the first message row on the screen; -1 when not seen
    double screen_paint_ms = -1;
    double screen_row_ms = -1;
    // exec to the window's first frame with anything drawn in its title bar or its
    // middle (a relaunch's first frame holds only the title bar), or -1
    double screen_any_ms = -1;
    // PSS by process: the bare window's at its first paint, the program's signed in
    std::string breakdown;
    // The page's timings, each as milliseconds from exec: at its first frame and (a
    // relaunch) at its first messages
    std::map<std::string, double> at_frame, at_shown;
    // exec to the page being asked for (the bare window's own line; the program's is its start-up done)
    double asked_ms = -1;
};

// What the program sets for its web engine before it starts, where it finds no GPU
// (no render node): the compositor stays on, on the software GL, and pages are
// rasterized on the CPU. The bare window given the same draws the way it does.
std::map<std::string, std::string> program_drawing_env() {
    std::error_code ec;
    for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return {};
    return {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}};
}

Figures measure_bare(const std::string& self, bool no_compositing, const std::map<std::string, std::string>& env = {}) {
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

// A run's home has its own cache folder, named, as a user's is found: the web
// process keeps the GL shaders it compiled there (its sandbox lets it reach the cache
// folder's shader cache), and the GL library finds that folder by XDG_CACHE_HOME or
// else by the account's home in the password database, not by HOME. Without it every
// launch compiled them all again on the software GL (150-250 ms of the first frame
// here), which a user's relaunch does not.
std::map<std::string, std::string> home_env(const fs::path& home, const std::string& server) {
    return {{"HOME", home.string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"ORU_SERVER_URL", server}};
}

// Where the window shows text: its middle (the sign-in form, the loading screen)
// and the last message row, just above the composer, at the bench's window size.
constexpr shell_screen::Area kMiddle{0.3, 0.3, 0.7, 0.7};
// The page's title bar (read alone: a whole window each few ms would load the
// X server and the bench beside the program).
constexpr shell_screen::Area kTitleBar{0, 0, 1, 0.05};
constexpr shell_screen::Area kLastRow{0.29, 0.83, 0.62, 0.885};
// The composer's text field, where a click puts the caret.
constexpr std::pair<double, double> kComposer{0.5, 0.936};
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

// When a window's first frame with content was painted by its page's engine (its
// first contentful paint) and when it reached the screen, in ms from exec (-1 where
// not seen).
struct MarkOnScreen {
    double paint_ms = -1, screen_ms = -1;
};

// The bare window with a line of text, drawn as the program draws: when its first
// frame reaches the screen, by the same watch as the program's, and when its engine
// painted it.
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
    const fs::path log = home / "state" / "Oru" / "oru.log";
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

// Idle cost and memory over use.
struct Idle {
    IdleCost focused, unfocused;
    std::vector<double> pss;  // MiB: at the start of use, then after each minute
    // The anonymous part of the same: the file pages' share of the PSS falls and rises
    // as other programs map the same libraries, so growth shows here.
    std::vector<double> anon;
    int sent = 0;
    // Of the lines typed, those the chat service stored (the program's only; -1 when
    // not counted): fewer than typed means the use went elsewhere (a missed click, the
    // focus taken), and the figures are of an idle window.
    int arrived = -1;
    // By process at the start and at the end of use: which process grows, and with what.
    std::string first_breakdown, last_breakdown;
    // The road of a channel left while reading further up (the program's use with
    // --road, the default): the bare window with a field beside it, typed into line
    // for line, sampled at the same moments; and the messages posted into the channel
    // left while it was away (-1 when the posts could not be made).
    std::vector<double> beside_pss, beside_anon;
    int posted_away = -1;
};

// Keeps the window focused for 30 s, then unfocused for 30 s, measuring the CPU.
void measure_idle(shell_screen::Screen& screen, int pid, Idle& out) {
    const unsigned long window = screen.window_of(pid);
    if (!window) {
        std::fputs("no window to focus\n", stderr);
        return;
    }
    screen.focus(window);
    // Into the text field: the program's composer, the bare window's field.
    screen.click(window, kComposer.first, kComposer.second);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    out.focused = idle_cost(pid, 30);
    screen.focus(0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    out.unfocused = idle_cost(pid, 30);
}

constexpr std::string_view kUseLine = "a message typed in minute ";

// How many messages the chat service stored that hold `text`, read from its database
// (the service writes ahead of its log, so a reader beside it sees what it committed).
int stored_messages_with(const fs::path& database, std::string_view text) {
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages WHERE instr(data, ?1) > 0", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

// `minutes` of use in the focused text field of the window of `pid`: a line typed
// and sent every 3 s, the PSS (all and anonymous) at the start and after each minute.
void use_stretch(shell_screen::Screen& screen, int pid, int minutes, Idle& out) {
    const unsigned long window = screen.window_of(pid);
    screen.focus(window);
    screen.click(window, kComposer.first, kComposer.second);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out.pss.push_back(tree_pss_mib(pid));
    out.anon.push_back(tree_pss_mib(pid, "Pss_Anon:"));
    out.first_breakdown = tree_breakdown(pid);
    for (int minute = 0; minute < minutes; ++minute) {
        for (int i = 0; i < 20; ++i) {
            screen.type_line(std::string(kUseLine) + std::to_string(minute) + " number " + std::to_string(i));
            ++out.sent;
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        out.pss.push_back(tree_pss_mib(pid));
        out.anon.push_back(tree_pss_mib(pid, "Pss_Anon:"));
    }
    out.last_breakdown = tree_breakdown(pid);
}

// The bare window with a text field: idle, then the same use as the program's (the
// field empties on Return): what the web engine's own editing and drawing keep.
Idle idle_bare(const std::string& self, shell_screen::Screen& screen, const std::map<std::string, std::string>& env,
               int minutes, bool list) {
    Idle out;
    Child c = spawn({self, list ? "--bare-list" : "--bare-field"}, env, true);
    pollfd ready{c.out, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) == 1) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        measure_idle(screen, c.pid, out);
        use_stretch(screen, c.pid, minutes, out);
    }
    stop(c);
    return out;
}

// Another device of the demo account, through the service's own interface (curl),
// posting into a channel the window has left: what arrives there while it is away.
class Poster {
public:
    Poster(std::string server, const fs::path& database, std::string_view channel_name) : server_(std::move(server)) {
        const std::string reply =
            run("curl -s -X POST -H 'Content-Type: application/json' --data "
                "'{\"username\":\"demo\",\"password\":\"oru-demo-password\"}' '" +
                server_ + "/v1/auth/login'");
        constexpr std::string_view key = "\"token\":\"";
        if (auto at = reply.find(key); at != std::string::npos) {
            const auto end = reply.find('"', at + key.size());
            token_ = reply.substr(at + key.size(), end - at - key.size());
        }
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            const std::string name = "\"name\":\"" + std::string(channel_name) + "\"";
            if (sqlite3_prepare_v2(db, "SELECT id FROM channels WHERE instr(data, ?1) > 0", -1, &stmt, nullptr) ==
                SQLITE_OK) {
                sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                if (sqlite3_step(stmt) == SQLITE_ROW)
                    channel_ = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
    }
    bool ready() const { return !token_.empty() && !channel_.empty(); }
    // Posts one message; true when the service took it.
    bool post(const std::string& text) {
        return run("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " + token_ +
                   "' -H 'Content-Type: application/json' --data '{\"content\":\"" + text + "\"}' '" + server_ +
                   "/v1/channels/" + channel_ + "/messages'") == "200";
    }

private:
    static std::string run(const std::string& command) {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    std::string server_, token_, channel_;
};

// Where the message list is, for the wheel: the middle of the messages column.
constexpr std::pair<double, double> kMessageList{0.45, 0.45};
// What the posts into the channel left say (not the typed lines' text, so that the
// typed lines are still counted alone).
constexpr std::string_view kAwayLine = "posted while the window was elsewhere, ";

// Opens the channel of that name by the quick switcher (Control-K, its name, Return).
void switch_channel(shell_screen::Screen& screen, unsigned long window, const std::string& name) {
    screen.focus(window);
    screen.control("k");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screen.type_line(name);
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The use that travels the road of a channel left while reading further up, in
// rounds of two minutes: a minute in "general" (a line typed and sent every 3 s,
// then the wheel turned up through its history and the channel left there for
// "random"), and a minute in "random" (the same typing) while another device posts
// 150 messages into "general"; then back to "general", where the view stands where it
// was left, and the wheel turned down to the present. Each line typed into the
// program is typed into the bare window's field too, which runs beside it; both are
// sampled after each minute, and by process at the start, every 10 minutes and at
// the end, printed as they come (a long run shows its course before it ends).
void road_use(shell_screen::Screen& screen, int pid, int bare_pid, Poster& poster, int minutes, Idle& out) {
    const unsigned long window = screen.window_of(pid), bare = screen.window_of(bare_pid);
    screen.click(bare, 0.5, 0.5);
    screen.focus(window);
    screen.click(window, kComposer.first, kComposer.second);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto sample = [&](int minute) {
        out.pss.push_back(tree_pss_mib(pid));
        out.anon.push_back(tree_pss_mib(pid, "Pss_Anon:"));
        out.beside_pss.push_back(tree_pss_mib(bare_pid));
        out.beside_anon.push_back(tree_pss_mib(bare_pid, "Pss_Anon:"));
        if (minute % 10 == 0 || minute == minutes) {
            const WindowPss ours = window_pss(pid), theirs = window_pss(bare_pid);
            std::printf(
                "[use, minute %d] oru %.1f MiB (anonymous %.1f), bare window %.1f (anonymous %.1f), "
                "difference %+.1f (anonymous %+.1f); %d lines typed, %d posted while away\n%s  bare window:\n%s",
                minute, ours.all, ours.anon, theirs.all, theirs.anon, ours.all - theirs.all, ours.anon - theirs.anon,
                out.sent, std::max(0, out.posted_away), ours.by_process.c_str(), theirs.by_process.c_str());
            std::fflush(stdout);
        }
    };
    sample(0);
    out.first_breakdown = tree_breakdown(pid);
    out.posted_away = poster.ready() ? 0 : -1;
    for (int minute = 0; minute < minutes; ++minute) {
        const bool away = minute % 2 == 1;
        // While away, the other device posts every 0.4 s beside the typing.
        std::jthread posts;
        if (away && poster.ready())
            posts = std::jthread([&, minute](std::stop_token stop) {
                for (int i = 0; i < 150 && !stop.stop_requested(); ++i) {
                    if (poster.post(std::string(kAwayLine) + "minute " + std::to_string(minute) + " number " +
                                    std::to_string(i)))
                        ++out.posted_away;
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
            });
        screen.click(window, kComposer.first, kComposer.second);
        for (int i = 0; i < 20; ++i) {
            screen.focus(window);
            screen.type_line(std::string(kUseLine) + std::to_string(minute) + " number " + std::to_string(i));
            screen.focus(bare);
            screen.type_line(std::string(kUseLine) + std::to_string(minute) + " number " + std::to_string(i));
            ++out.sent;
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        if (posts.joinable()) posts.join();
        // Sampled after the typing, before the wheel and the switch: what a load
        // on the way leaves behind for a moment is gone by the next sample, so
        // both kinds of minute are read in the same state.
        sample(minute + 1);
        if (!away) {
            // Up through the history, then away with the view left there.
            screen.scroll(window, kMessageList.first, kMessageList.second, -60);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            switch_channel(screen, window, "random");
        } else {
            // Back where it was left, then down to the present.
            switch_channel(screen, window, "general");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            for (int i = 0; i < 8; ++i) {
                screen.scroll(window, kMessageList.first, kMessageList.second, 40);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }
    }
    out.last_breakdown = tree_breakdown(pid);
}

// The relaunched program: idle with its channel open (the composer has the focus
// in an open channel), then `minutes` of use: a line typed and sent every 3 s, and
// with `road` the road of a channel left while reading further up (road_use).
Idle idle_program(const std::string& program, const fs::path& home, const std::string& server,
                  const fs::path& server_database, shell_screen::Screen& screen, int minutes, bool road,
                  const std::string& self, const std::map<std::string, std::string>& bare_env) {
    Idle out;
    const fs::path log = home / "state" / "Oru" / "oru.log";
    std::error_code ignored;
    fs::remove(log, ignored);
    // The road's channel has a history to scroll up through from the first round.
    std::optional<Poster> poster;
    if (road) {
        poster.emplace(server, server_database, "general");
        if (!poster->ready()) std::fputs("no other device to post into the channel left: none posted\n", stderr);
        for (int i = 0; poster->ready() && i < 300; ++i)
            poster->post("a line of the history before the use, number " + std::to_string(i));
    }
    Child c = spawn({program}, home_env(home, server), false);
    if (!wait_for([&] { return file_has(log, "the page showed its first messages"); })) {
        std::fputs("the relaunched program showed no messages\n", stderr);
        stop(c);
        return out;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    measure_idle(screen, c.pid, out);
    const int before = stored_messages_with(server_database, kUseLine);
    if (poster) {
        Child bare = spawn({self, "--bare-field"}, bare_env, true);
        pollfd ready{bare.out, POLLIN, 0};
        if (::poll(&ready, 1, 60'000) == 1) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            road_use(screen, c.pid, bare.pid, *poster, minutes, out);
        } else {
            std::fputs("the bare window beside the use did not start\n", stderr);
        }
        stop(bare);
    } else {
        use_stretch(screen, c.pid, minutes, out);
    }
    // The last line's send is given the time a loaded machine may take.
    int after = before;
    for (int i = 0; i < 50 && after - before < out.sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = stored_messages_with(server_database, kUseLine);
    }
    if (before >= 0 && after >= 0) out.arrived = after - before;
    stop(c);
    return out;
}

// The program relaunched with the stored session and the bare window drawn the same
// way, both running at once, each measured after the same seconds idle from its own
// ready point (the program: its first messages shown; the bare window: its first
// paint). While both run, the engine's shared library pages split between them
// alike, and other web engine processes on the machine dilute both the same way, so
// the difference holds from run to run.
struct SideBySide {
    WindowPss program, bare;
};

std::optional<SideBySide> measure_side_by_side(const std::string& program, const fs::path& home,
                                               const std::string& server, const std::string& self,
                                               const std::map<std::string, std::string>& bare_env, int idle_seconds) {
    const fs::path log = home / "state" / "Oru" / "oru.log";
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
    std::this_thread::sleep_until(bare_ready + std::chrono::seconds(idle_seconds));
    out.bare = window_pss(bare.pid);
    stop(bare);
    stop(ours);
    return out;
}

void print_spread(const char* what, std::vector<double> v) {
    const std::size_t runs = v.size();
    std::erase_if(v, [](double x) { return x < 0; });  // not seen in that run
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

double median(std::vector<double> v) { return oru::bench::Spread{std::move(v)}.median(); }

// A point of each run's timings, -1 where a run lacks it. Derived points: "files by
// frame" (the last file fetched before the page's first frame), "entry script" (the
// page's entry module fetched), "files" (the last file fetched before the timings).
std::vector<double> step_of(const std::vector<std::map<std::string, double>>& runs, const std::string& key) {
    std::vector<double> out;
    for (const auto& t : runs) {
        double v = -1;
        if (const auto it = t.find(key); it != t.end()) {
            v = it->second;
        } else if (key == "files by frame" || key == "entry script" || key == "files") {
            const auto frame = t.find("oru:frame");
            for (const auto& [k, x] : t) {
                if (!k.starts_with("file:") || !k.ends_with(":end")) continue;
                if (key == "entry script" && !k.starts_with("file:main-")) continue;
                if (key == "files by frame" && (frame == t.end() || x > frame->second)) continue;
                v = std::max(v, x);
            }
        }
        out.push_back(v);
    }
    return out;
}

int files_by_frame(const std::map<std::string, double>& t) {
    const auto frame = t.find("oru:frame");
    int n = 0;
    for (const auto& [k, x] : t)
        if (k.starts_with("file:") && k.ends_with(":end") && frame != t.end() && x <= frame->second) ++n;
    return n;
}

void print_steps(const std::vector<std::map<std::string, double>>& ours,
                 const std::vector<std::map<std::string, double>>& bare) {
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
        {"oru:frame", "the page's first frame (two frames after parse)"},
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
        if (std::none_of(v.begin(), v.end(), [](double x) { return x >= 0; })) continue;
        auto b = step_of(bare, key);
        std::erase_if(b, [](double x) { return x < 0; });
        const std::string what = std::string(label) + (b.empty() ? "" : " [bare " + fmt_ms(median(b)) + "]");
        print_spread(what.c_str(), v);
    }
    // The page's other marks (its steps inside the main window's first render), by
    // their median time.
    std::map<std::string, bool> named;
    for (const auto& [key, label] : steps) named[key] = true;
    std::vector<std::pair<double, std::string>> others;
    for (const auto& t : ours)
        for (const auto& [k, x] : t)
            if (k.starts_with("oru:") && !named.contains(k) &&
                std::none_of(others.begin(), others.end(), [&](const auto& o) { return o.second == k; })) {
                auto v = step_of(ours, k);
                std::erase_if(v, [](double y) { return y < 0; });
                others.emplace_back(median(v), k);
            }
    std::sort(others.begin(), others.end());
    for (const auto& [at, k] : others) print_spread(("  " + k).c_str(), step_of(ours, k));
    // (an engine that keeps no resource timings for the page's own scheme reports no files)
    std::vector<double> counts;
    for (const auto& t : ours) counts.push_back(files_by_frame(t));
    if (median(counts) > 0) std::printf("  files fetched before the first frame: median %.0f\n", median(counts));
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
    // The program measured (--program: a copy of a build kept apart while this folder builds on).
    std::string program = ORU_PROGRAM;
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
        else if (a == "--plain-use")
            road = false;
        else if (a == "--program" && i + 1 < argc)
            program = argv[++i];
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
    for (std::size_t p = 0; p < programs.size(); ++p)
        cold_program_ms.push_back(
            measure_program(programs[p].second, root / ("fresh-cold-" + std::to_string(p)), url, false, screen.get())
                .paint_ms);
    for (int i = 0; i < runs; ++i) {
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
            for (int i = 0; i < runs; ++i)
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
    if (screen) {
        bare_idle = idle_bare(self, *screen, drawing_env, bare_minutes, bare_list);
        if (stored)
            for (std::size_t p = 0; p < programs.size(); ++p)
                results[p].idle = idle_program(programs[p].second, home, url, root / "server" / "chat.sqlite3", *screen,
                                               use_minutes, road, self, drawing_env);
    }
    stop(server);
    fs::remove_all(root);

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
        print_spread("  the page's first frame (its own mark)", r.relaunch_page_paint_ms);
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
        std::printf("  by process at the start of use:\n%s  and at its end:\n%s", i.first_breakdown.c_str(),
                    i.last_breakdown.c_str());
        if (i.arrived < i.sent) {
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
    }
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
