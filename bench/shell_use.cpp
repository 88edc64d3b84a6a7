#include "shell_use.hpp"

#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "shell_children.hpp"

namespace shell_startup {

namespace {

// The composer's text field, where a click puts the caret.
constexpr std::pair<double, double> kComposer{0.5, 0.936};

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

// Every process of the tree, kept and printed as it comes (a long run shows its
// course before it ends, and one cut short keeps what it measured).
void sample_processes(int pid, int minute, const char* who, Idle& out) {
    out.by_minute.push_back(process_memory(pid));
    std::printf("[%s, minute %d] PSS / anonymous MiB:", who, minute);
    for (const auto& p : out.by_minute.back()) std::printf(" %s %.1f / %.1f;", p.name.c_str(), p.pss, p.anon);
    std::printf("\n");
    std::fflush(stdout);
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
void use_stretch(shell_screen::Screen& screen, int pid, int minutes, const char* who, Idle& out) {
    const unsigned long window = screen.window_of(pid);
    screen.focus(window);
    screen.click(window, kComposer.first, kComposer.second);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out.pss.push_back(tree_pss_mib(pid));
    out.anon.push_back(tree_pss_mib(pid, "Pss_Anon:"));
    out.first_breakdown = tree_breakdown(pid);
    sample_processes(pid, 0, who, out);
    for (int minute = 0; minute < minutes; ++minute) {
        for (int i = 0; i < 20; ++i) {
            screen.type_line(std::string(kUseLine) + std::to_string(minute) + " number " + std::to_string(i));
            ++out.sent;
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        out.pss.push_back(tree_pss_mib(pid));
        out.anon.push_back(tree_pss_mib(pid, "Pss_Anon:"));
        sample_processes(pid, minute + 1, who, out);
    }
    out.last_breakdown = tree_breakdown(pid);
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

// The messages column, below the channel's header and above the composer.
constexpr shell_screen::Area kMessageColumn{0.3, 0.12, 0.7, 0.8};

// Opens the channel of that name by the quick switcher (Control-K, its name, Return),
// and keeps the time from the Return to the last change of the messages column on the
// screen before it stays unchanged for 300 ms (bounded at 3 s): the switch as it is seen.
void switch_channel(shell_screen::Screen& screen, unsigned long window, const std::string& name, Idle& out) {
    screen.focus(window);
    screen.control("k");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screen.type_text(name, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    using clock = std::chrono::steady_clock;
    unsigned long long shown = screen.digest(window, kMessageColumn);
    screen.type_text("", "Return");
    const auto pressed = clock::now();
    auto changed = pressed;
    bool any = false;
    while (clock::now() - pressed < std::chrono::seconds(3) &&
           (!any || clock::now() - changed < std::chrono::milliseconds(300))) {
        const unsigned long long now = screen.digest(window, kMessageColumn);
        if (now != shown) {
            shown = now;
            changed = clock::now();
            any = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (any) out.switch_ms.push_back(std::chrono::duration<double, std::milli>(changed - pressed).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
// A minute of one part of the road alone (see RoadPart), the bare window typed into
// every 3 s as on the whole road.
void road_part_minute(shell_screen::Screen& screen, unsigned long window, unsigned long bare, Poster& poster,
                      RoadPart part, int minute, Idle& out) {
    const auto type_bare = [&](int i) {
        screen.focus(bare);
        screen.type_line(std::string(kUseLine) + std::to_string(minute) + " number " + std::to_string(i));
        ++out.sent;
    };
    if (part == RoadPart::switches) {
        // Rounds of the road's wheel and switches for the minute: up through the
        // history, away to "random", back, down to the present.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            screen.scroll(window, kMessageList.first, kMessageList.second, -20);
            switch_channel(screen, window, "random", out);
            switch_channel(screen, window, "general", out);
            screen.scroll(window, kMessageList.first, kMessageList.second, 20);
            type_bare(i);
        }
        return;
    }
    for (int i = 0; i < 20; ++i) {
        const std::string line = std::string(kUseLine) + std::to_string(minute) + " number " + std::to_string(i);
        if (part == RoadPart::arrivals) {
            if (poster.post(std::string(kAwayLine) + "minute " + std::to_string(minute) + " number " +
                            std::to_string(i)))
                ++out.posted_away;
        } else {
            screen.focus(window);
            screen.type_text(line, nullptr);
            screen.control("a");
            screen.type_text("", "BackSpace");
        }
        type_bare(i);
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}

void road_use(shell_screen::Screen& screen, int pid, int bare_pid, Poster& poster, int minutes, RoadPart part,
              Idle& out) {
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
        sample_processes(pid, minute, "road", out);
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
    for (int minute = 0; minute < minutes && part != RoadPart::whole; ++minute) {
        road_part_minute(screen, window, bare, poster, part, minute, out);
        sample(minute + 1);
    }
    for (int minute = 0; minute < minutes && part == RoadPart::whole; ++minute) {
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
            switch_channel(screen, window, "random", out);
        } else {
            // Back where it was left, then down to the present.
            switch_channel(screen, window, "general", out);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            for (int i = 0; i < 8; ++i) {
                screen.scroll(window, kMessageList.first, kMessageList.second, 40);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }
    }
    out.last_breakdown = tree_breakdown(pid);
}

}  // namespace

Idle idle_bare(const std::string& self, shell_screen::Screen& screen, const std::map<std::string, std::string>& env,
               int minutes, bool list) {
    Idle out;
    Child c = spawn({self, list ? "--bare-list" : "--bare-field"}, env, true);
    pollfd ready{c.out, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) == 1) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        measure_idle(screen, c.pid, out);
        use_stretch(screen, c.pid, minutes, "bare window's use", out);
    }
    stop(c);
    return out;
}

Idle idle_program(const std::string& program, const fs::path& home, const std::string& server,
                  const fs::path& server_database, shell_screen::Screen& screen, int minutes, bool road,
                  const std::string& self, const std::map<std::string, std::string>& bare_env, RoadPart part) {
    Idle out;
    const fs::path log = program_log(home);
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
            road_use(screen, c.pid, bare.pid, *poster, minutes, part, out);
        } else {
            std::fputs("the bare window beside the use did not start\n", stderr);
        }
        stop(bare);
    } else {
        use_stretch(screen, c.pid, minutes, "one channel, the composer focused", out);
    }
    // The last line's send is given the time a loaded machine may take.
    int after = before;
    for (int i = 0; i < 50 && part == RoadPart::whole && after - before < out.sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = stored_messages_with(server_database, kUseLine);
    }
    if (before >= 0 && after >= 0) out.arrived = after - before;
    stop(c);
    {
        std::ifstream in(log);
        std::string line;
        constexpr std::string_view paused = "its main thread paused ";
        while (std::getline(in, line)) {
            const auto at = line.find(paused);
            double ms = 0;
            if (at == std::string::npos || std::sscanf(line.c_str() + at + paused.size(), "%lf ms", &ms) != 1) continue;
            out.collect_ms.push_back(ms);
        }
    }
    return out;
}

}  // namespace shell_startup
