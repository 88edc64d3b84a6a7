// Load on the stand-in chat server: messages per second sent through REST while N
// gateway listeners receive them, and the latency percentiles of the sends.
//
//   chat_server_load [--senders S] [--messages M] [--listeners N]

#include "args.hpp"
#include "fixture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace oru::chat::testing;
using Clock = std::chrono::steady_clock;

namespace {

// The shape of one run and one row of the table. Each listener waits for the messages of all
// senders, so {20, 200, 50} means 4,000 sends and 200,000 deliveries.
struct Run {
    int senders;
    int messages;  // per sender
    int listeners;
};

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return 0;
    // Skips the parenthesis and the space after it, so the first field read is the third of the
    // stat line. That is why the count below starts at 3; fields 14 and 15 are user and system
    // time in clock ticks.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Setup comes first and stays out of the figures: accounts join one guild by invite, and the
// listeners identify before the clock and the CPU baseline are read.
void run(const Run& cfg) {
    ServerProcess server;
    HttpClient http(server);
    auto owner = sign_up(http, "owner");
    auto g = http.request("POST", "/v1/guilds", R"({"name":"Load"})", owner.token).json();
    auto guild = str(at(g, "guild"), "id");
    auto channel = str(at(g, "channels").as_array().at(0), "id");
    auto code = str(http.request("POST", "/v1/guilds/" + guild + "/invites", "{}", owner.token).json(), "code");
    std::vector<Account> people;
    // Senders and listeners share accounts: person i may do both, so the larger of the two counts
    // is enough.
    for (int i = 0; i < std::max(cfg.senders, cfg.listeners); ++i) {
        people.push_back(sign_up(http, "user" + std::to_string(i)));
        http.request("POST", "/v1/invites/" + code, {}, people.back().token);
    }
    const std::size_t total = static_cast<std::size_t>(cfg.senders) * cfg.messages;
    std::atomic<int> ready{0};
    // Sized before the threads start. Each listener writes only its own slot, and the slots are
    // read after the joins, so no lock is needed.
    std::vector<Clock::time_point> done(cfg.listeners);
    std::vector<std::thread> listening;
    for (int i = 0; i < cfg.listeners; ++i) {
        listening.emplace_back([&, i] {
            GatewayClient gw(server);
            identify(gw, people[i].token);
            ready.fetch_add(1);
            std::size_t seen = 0;
            while (seen < total) {
                auto f = gw.next(std::chrono::seconds(30));
                // Without a frame the listener gives up, so the join below cannot wait forever for
                // a message that never comes.
                if (!f) break;
                if (str(*f, "op") == "dispatch" && str(at(at(*f, "d"), "event"), "t") == "messageCreate") ++seen;
            }
            done[i] = Clock::now();
        });
    }
    while (ready.load() < cfg.listeners) std::this_thread::yield();
    // One list per sender, so timings are recorded without a lock and merged once the threads have
    // ended.
    std::vector<std::vector<double>> latencies(cfg.senders);
    const double cpu_start = cpu_seconds(server.pid());
    auto start = Clock::now();
    std::vector<std::thread> sending;
    for (int s = 0; s < cfg.senders; ++s) {
        sending.emplace_back([&, s] {
            HttpClient mine(server);
            // A sender waits for each response before its next request, so at most `senders`
            // requests are in flight.
            for (int n = 0; n < cfg.messages; ++n) {
                auto t0 = Clock::now();
                mine.request("POST", "/v1/channels/" + channel + "/messages",
                             R"({"content":"load )" + std::to_string(n) + R"("})", people[s].token);
                latencies[s].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : sending) t.join();
    // Taken before the listeners are joined: messages/s covers the sends alone, while delivery may
    // still be going on.
    auto sent = Clock::now();
    for (auto& t : listening) t.join();
    // With no listeners `done` is empty and has no maximum to read, so the end of the sends stands
    // in.
    auto delivered = cfg.listeners ? *std::max_element(done.begin(), done.end()) : sent;
    // The server's CPU per message from the first send until every listener saw the
    // last: the figure that other load on the machine disturbs least.
    const double server_ms = 1000.0 * (cpu_seconds(server.pid()) - cpu_start) / static_cast<double>(total);
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Picks by rank without interpolation: for 500 sorted latencies, p50 is index 250. The clamp
    // keeps the index inside the list.
    auto pct = [&](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    double secs = std::chrono::duration<double>(sent - start).count();
    double deliver_secs = std::chrono::duration<double>(delivered - start).count();
    std::printf("| %7d | %8d | %9d | %10.0f | %13.2f | %7.2f | %7.2f | %7.2f | %7.2f | %10.3f |\n", cfg.senders,
                cfg.messages, cfg.listeners, total / secs, deliver_secs, pct(0.5), pct(0.9), pct(0.99),
                all.empty() ? 0.0 : all.back(), server_ms);
}

}  // namespace

int main(int argc, char** argv) {
    // The first two differ only in listeners, which shows what delivery to 20 of them adds.
    std::vector<Run> runs = {{1, 500, 0}, {1, 500, 20}, {20, 100, 20}, {20, 200, 50}};
    // One run of the given shape instead of the four.
    const oru::bench::Args args(argc, argv);
    // One flag is enough to replace the table; `--senders 8` alone gives 8 senders, 100 messages
    // each and 1 listener.
    if (args.has("--senders") || args.has("--messages") || args.has("--listeners"))
        runs = {{args.count("--senders", 1), args.count("--messages", 100), args.count("--listeners", 1, 0)}};
    std::printf(
        "| senders | messages | listeners | messages/s | all seen (s) | p50 ms  | p90 ms  | p99 ms  | max ms  | server "
        "ms/msg |\n");
    std::printf(
        "|---------|----------|-----------|------------|---------------|---------|---------|---------|---------|-------"
        "---"
        "---|\n");
    for (const auto& r : runs) run(r);
}
