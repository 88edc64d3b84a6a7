// What a voice call costs each client: two oru-cli users, each on a private PulseAudio
// server, in one voice channel of the stand-in chat service with the stand-in media
// server carrying the room, a tone in bursts into the first one's microphone; for the
// same stretch a third oru-cli runs only the audio engine (the microphone test, with
// no room) as the reference. Prints each process's CPU time as a share of one core.
//
//   voice_call [--seconds N]      (30 by default)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "voice_fixture.hpp"

namespace {

namespace ct = oru::chat::testing;
using namespace oru::test::voice;
using namespace std::chrono_literals;

// User plus system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields are counted after its ")".
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What each thread of a process has used so far, by thread name (threads of one name
// summed): CPU seconds, and the times it gave up the core (it went to sleep: each is
// a wake-up later) or had it taken away.
struct ThreadUse {
    double cpu = 0;
    double sleeps = 0;
    double preempted = 0;
};

std::map<std::string, ThreadUse> thread_use(pid_t pid) {
    std::map<std::string, ThreadUse> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream in(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        ThreadUse& use = out[name];
        use.cpu += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) use.sleeps += std::stod(line.substr(24));
            if (line.starts_with("nonvoluntary_ctxt_switches:")) use.preempted += std::stod(line.substr(27));
        }
    }
    return out;
}

// Threads the WebRTC library starts for itself (the runtime's three and its task queues).
bool library_thread(const std::string& name) {
    static const char* const names[] = {"network_thread",  "worker_thread",  "signaling_threa", "AudioEncoder",
                                        "rtp_send_contro", "TaskQueuePaced", "rtc-low-prio",    "DecodingQueue",
                                        "IncomingVideoSt", "EncoderQueue"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name.starts_with(n); });
}

// Every thread that took a measurable share over the stretch, with its wake-ups and
// preemptions per second, then the process split into the library's threads, the
// audio engine's own two (its processing thread and the sound server connection's,
// which also runs the output mix) and the rest.
void print_threads(const std::map<std::string, ThreadUse>& before, const std::map<std::string, ThreadUse>& after,
                   double wall) {
    struct Row {
        double share, sleeps, preempted;
        std::string name;
    };
    std::vector<Row> rows;
    double library = 0, audio = 0, rest = 0, library_wakes = 0, audio_wakes = 0, rest_wakes = 0;
    for (const auto& [name, use] : after) {
        const auto it = before.find(name);
        const ThreadUse was = it == before.end() ? ThreadUse{} : it->second;
        const Row row{100.0 * (use.cpu - was.cpu) / wall, (use.sleeps - was.sleeps) / wall,
                      (use.preempted - was.preempted) / wall, name};
        if (library_thread(name)) {
            library += row.share;
            library_wakes += row.sleeps;
        } else if (name.starts_with("oru-audio-")) {
            audio += row.share;
            audio_wakes += row.sleeps;
        } else {
            rest += row.share;
            rest_wakes += row.sleeps;
        }
        if (row.share >= 0.05 || row.sleeps >= 5) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.share > b.share; });
    std::printf("      %-18s %8s %10s %10s\n", "thread", "CPU", "wakes/s", "preempt/s");
    for (const auto& r : rows)
        std::printf("      %-18s %6.2f %% %10.0f %10.0f\n", r.name.c_str(), r.share, r.sleeps, r.preempted);
    std::printf(
        "      = library threads %.2f %% (%.0f wakes/s), audio engine threads %.2f %% (%.0f/s), "
        "the rest %.2f %% (%.0f/s)\n",
        library, library_wakes, audio, audio_wakes, rest, rest_wakes);
}

// The settings the call runs with are the defaults (echo cancellation, suppression,
// gain control, the automatic gate): what a user's call costs.
int run(int seconds) {
    auto pulse_a = start_pulse();
    auto pulse_b = start_pulse();
    auto pulse_r = start_pulse();
    if (!pulse_a || !pulse_b || !pulse_r) return 1;

    // Not in test mode: the media server runs as it would for a user.
    Servers servers("oru-bench-call", {.test_mode = false});
    if (!servers.ok()) {
        std::fprintf(stderr, "the media server did not start\n");
        return 1;
    }
    const auto& service = servers.service;

    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    auto r = ct::sign_up(api, "reference");
    const auto voice = make_hall(api, b, a).voice;

    CliUser ca(pulse_a->server(), service, a, {.stem = "oru-bench-cli"});
    CliUser cb(pulse_b->server(), service, b, {.stem = "oru-bench-cli"});
    CliUser cr(pulse_r->server(), service, r, {.stem = "oru-bench-cli"});
    if (!ca.signed_in() || !cb.signed_in() || !cr.signed_in()) {
        std::fprintf(stderr, "a client did not sign in\n");
        return 1;
    }
    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);
    if (ca.call("join_voice", join).find(R"("kind":"joined")") == std::string::npos ||
        cb.call("join_voice", join).find(R"("kind":"joined")") == std::string::npos) {
        std::fprintf(stderr, "a client did not join\n");
        return 1;
    }
    if (cr.call("set_mic_test", R"({"enabled":true})").find("\"ok\"") == std::string::npos) {
        std::fprintf(stderr, "the reference's microphone test did not start\n");
        return 1;
    }
    if (!pulse_a->start_tone(440, 0.5, 400ms, 200ms) || !pulse_r->start_tone(440, 0.5, 400ms, 200ms)) return 1;
    // The call has settled once B hears A.
    if (!pulse_b->wait_for_tone(440, 30s).value_or(oru::test::ToneReading{}).found) {
        std::fprintf(stderr, "B never heard A\n");
        return 1;
    }

    const pid_t pids[] = {ca.pid(), cb.pid(), cr.pid()};
    double before[3];
    std::map<std::string, ThreadUse> threads_before[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = cpu_seconds(pids[i]);
        threads_before[i] = thread_use(pids[i]);
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the stretch measured
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double share[3];
    std::map<std::string, ThreadUse> threads_after[3];
    for (int i = 0; i < 3; ++i) {
        share[i] = 100.0 * (cpu_seconds(pids[i]) - before[i]) / wall;
        threads_after[i] = thread_use(pids[i]);
    }

    std::printf("voice call over %.1f s, CPU as a share of one core\n", wall);
    std::printf("  client A (speaking)           %6.2f %%\n", share[0]);
    std::printf("  client B (listening)          %6.2f %%\n", share[1]);
    std::printf("  audio engine alone (mic test) %6.2f %%   <- reference, same run\n", share[2]);
    std::printf("  goal: at most 3 %% per client\n");
    const char* names[] = {"client A", "client B", "audio engine alone"};
    for (int i = 0; i < 3; ++i) {
        std::printf("  threads of %s:\n", names[i]);
        print_threads(threads_before[i], threads_after[i], wall);
    }

    cr.call("set_mic_test", R"({"enabled":false})");
    ca.call("leave_voice");
    cb.call("leave_voice");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    return run(seconds);
}
