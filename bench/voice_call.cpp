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

#include "client_support.hpp"
#include "fixture.hpp"
#include "pulse_harness.hpp"

namespace {

namespace ct = oru::chat::testing;
using oru::test::ChildProcess;
using namespace std::chrono_literals;

std::filesystem::path fresh_dir(const char* stem) {
    std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
    return ::mkdtemp(tmpl.data());
}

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

// CPU seconds so far of each thread of a process, by thread name (threads of one name summed).
std::map<std::string, double> thread_cpu(pid_t pid) {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        std::ifstream in(fmt::format("/proc/{}/task/{}/stat", pid, tid));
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
        out[name] += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return out;
}

// The threads that took the most over the stretch, as shares of one core.
void print_top_threads(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                       double wall) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, t] : after) {
        auto it = before.find(name);
        rows.emplace_back(100.0 * (t - (it == before.end() ? 0.0 : it->second)) / wall, name);
    }
    std::sort(rows.rbegin(), rows.rend());
    for (std::size_t i = 0; i < rows.size() && i < 5; ++i)
        std::printf("      %-18s %6.2f %%\n", rows[i].second.c_str(), rows[i].first);
}

// One oru-cli on its own PulseAudio server, signed in.
class Cli {
public:
    Cli(const std::string& pulse_server, const std::string& service, const ct::Account& account)
        : data_(fresh_dir("oru-bench-cli")) {
        ::setenv("PULSE_SERVER", pulse_server.c_str(), 1);
        proc_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{ORU_CLI_PATH, "--data", data_.string(), "--credentials", "memory"},
            ChildProcess::End::terminate);
        ::unsetenv("PULSE_SERVER");
        ok_ = call("login", fmt::format(R"({{"serverUrl":"{}","username":"{}","password":"{}"}})", service,
                                        account.username, account.password))
                  .find("\"ok\"") != std::string::npos;
        ok_ = ok_ && !proc_->wait_for("\"event\":\"snapshot\"", 30s).empty();
    }
    ~Cli() {
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return proc_->pid(); }
    std::string call(const std::string& command, const std::string& args = "{}") {
        const int id = next_id_++;
        proc_->send(fmt::format(R"({{"id":{},"command":"{}","args":{}}})", id, command, args));
        return proc_->wait_for(fmt::format(R"({{"id":{},)", id), 60s);
    }
    bool wait_line(const std::string& needle, std::chrono::milliseconds bound) {
        return !proc_->wait_for(needle, bound).empty();
    }

private:
    std::filesystem::path data_;
    std::unique_ptr<ChildProcess> proc_;
    bool ok_ = false;
    int next_id_ = 1;
};

std::unique_ptr<oru::test::PulseHarness> pulse() {
    auto started = oru::test::PulseHarness::start();
    if (!started) {
        std::fprintf(stderr, "pulseaudio: %s\n", started.error().c_str());
        return nullptr;
    }
    return std::move(*started);
}

// The settings the call runs with are the defaults (echo cancellation, suppression,
// gain control, the automatic gate): what a user's call costs.
int run(int seconds) {
    auto pulse_a = pulse();
    auto pulse_b = pulse();
    auto pulse_r = pulse();
    if (!pulse_a || !pulse_b || !pulse_r) return 1;

    const auto dir = fresh_dir("oru-bench-call");
    const auto key = dir / "key";
    std::ofstream(key) << std::string(48, 'k');
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ChildProcess media({ORU_MEDIA_SERVER_PATH, "--media-key-file", key.string(), "--listen", "127.0.0.1:0"},
                       ChildProcess::End::terminate);
    const auto media_line = media.wait_for("listening on", 30s);
    if (media_line.empty()) {
        std::fprintf(stderr, "the media server did not start\n");
        return 1;
    }
    const auto media_url = media_line.substr(media_line.find("http://"));
    ct::ServerProcess chat({"--media-url", media_url, "--media-key-file", key.string()});
    const auto service = "http://" + chat.host() + ":" + std::to_string(chat.port());

    ct::HttpClient api(chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    auto r = ct::sign_up(api, "reference");
    auto made = api.request("POST", "/v1/guilds", R"({"name":"Hall"})", b.token).json();
    std::string voice;
    for (const auto& c : ct::at(made, "channels").as_array())
        if (ct::str(c, "kind") == "voice" && voice.empty()) voice = ct::str(c, "id");
    const auto guild = ct::str(ct::at(made, "guild"), "id");
    auto code = ct::str(api.request("POST", "/v1/guilds/" + guild + "/invites", "{}", b.token).json(), "code");
    api.request("POST", "/v1/invites/" + code, {}, a.token);

    Cli ca(pulse_a->server(), service, a);
    Cli cb(pulse_b->server(), service, b);
    Cli cr(pulse_r->server(), service, r);
    if (!ca.ok() || !cb.ok() || !cr.ok()) {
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
    std::map<std::string, double> threads_before[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = cpu_seconds(pids[i]);
        threads_before[i] = thread_cpu(pids[i]);
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the stretch measured
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double share[3];
    std::map<std::string, double> threads_after[3];
    for (int i = 0; i < 3; ++i) {
        share[i] = 100.0 * (cpu_seconds(pids[i]) - before[i]) / wall;
        threads_after[i] = thread_cpu(pids[i]);
    }

    std::printf("voice call over %.1f s, CPU as a share of one core\n", wall);
    std::printf("  client A (speaking)           %6.2f %%\n", share[0]);
    std::printf("  client B (listening)          %6.2f %%\n", share[1]);
    std::printf("  audio engine alone (mic test) %6.2f %%   <- reference, same run\n", share[2]);
    std::printf("  goal: at most 3 %% per client\n");
    const char* names[] = {"client A", "client B", "audio engine alone"};
    for (int i = 0; i < 3; ++i) {
        std::printf("  busiest threads of %s:\n", names[i]);
        print_top_threads(threads_before[i], threads_after[i], wall);
    }

    cr.call("set_mic_test", R"({"enabled":false})");
    ca.call("leave_voice");
    cb.call("leave_voice");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    return run(seconds);
}
