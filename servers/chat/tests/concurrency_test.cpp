// Many clients send into one channel at once while many listeners watch it: every
// message is stored once and every listener sees every message once, all in one
// order, also when their connections are dropped and resumed along the way.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace oru::chat::testing {
namespace {

// Starts a server, lets one thread per listener collect gateway events while one thread per sender
// posts messages, then compares what was collected with what the HTTP history returns. The
// listeners must all be ready before the first post, and the senders are joined before the dropper
// and the listeners. Each listener thread writes only its own slot of the results, which are read
// after the joins, so they need no lock. The two tests differ only in whether a further thread
// drops the gateway connections during the sending.
constexpr int senders = 20;
constexpr int per_sender = 200;
constexpr int listeners = 20;
constexpr std::size_t total = senders * per_sender;

// What one listener collected. ids and seqs grow together, so the same index in both means the
// same message; failure stays empty unless the listener gave up early.
struct Seen {
    std::vector<std::string> ids;  // message ids in arrival order
    std::vector<std::uint64_t> seqs;
    int resumes = 0;
    std::string failure;
};

// Watches until it has seen `total` messageCreate events; on a lost connection it
// resumes where it left off.
Seen listen(const ServerProcess& server, const std::string& token, std::atomic<int>& ready_count) {
    Seen seen;
    std::string session;
    std::uint64_t last_seq = 0;
    // Checked only before a new connection is made. While frames keep coming, the inner loop runs
    // on until the total is reached or 20 seconds pass without a frame.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool first = true;
    while (seen.ids.size() < total && std::chrono::steady_clock::now() < deadline) {
        GatewayClient gw(server);
        auto hello = gw.next();
        if (!hello) continue;
        if (first) {
            gw.send(R"({"op":"identify","d":{"token":")" + token + R"("}})");
        } else {
            gw.send(R"({"op":"resume","d":{"token":")" + token + R"(","sessionId":")" + session + R"(","lastSeq":)" +
                    std::to_string(last_seq) + "}}");
            ++seen.resumes;
        }
        while (seen.ids.size() < total) {
            auto f = gw.next(std::chrono::seconds(20));
            if (!f) break;
            auto op = str(*f, "op");
            if (op == "ready") {
                session = str(at(*f, "d"), "sessionId");
                // From here on a new connection resumes this session instead of identifying. A
                // connection lost before ready identifies afresh, as there is no session to name
                // yet.
                first = false;
                ready_count.fetch_add(1);
            } else if (op == "invalidSession") {
                seen.failure = "invalid session";
                return seen;
            } else if (op == "dispatch") {
                const auto& d = at(*f, "d");
                auto seq = num(d, "seq");
                // Equal counts as a failure too, so an event replayed twice after a resume is
                // caught here: with last_seq at 7, the next dispatch must carry 8 or more.
                if (seq <= last_seq) {
                    seen.failure = "sequence went back";
                    return seen;
                }
                // Moves on for every dispatch, not just messageCreate, so a resume names the last
                // event received of whatever type.
                last_seq = seq;
                const auto& ev = at(d, "event");
                if (str(ev, "t") == "messageCreate") {
                    seen.ids.push_back(str(at(ev, "d"), "id"));
                    seen.seqs.push_back(seq);
                }
            }
        }
    }
    return seen;
}

void run_storm(bool with_drops) {
    ServerProcess server;
    HttpClient http(server);
    auto owner = sign_up(http, "owner");
    auto g = http.request("POST", "/v1/guilds", R"({"name":"Storm"})", owner.token).json();
    auto guild = str(at(g, "guild"), "id");
    auto channel = str(at(g, "channels").as_array().at(0), "id");
    auto code = str(http.request("POST", "/v1/guilds/" + guild + "/invites", "{}", owner.token).json(), "code");
    std::vector<Account> people;
    // Senders and listeners index the same list, so with 20 of each, user 3 both posts as sender 3
    // and watches as listener 3, and must see its own messages too.
    for (int i = 0; i < std::max(senders, listeners); ++i) {
        people.push_back(sign_up(http, "user" + std::to_string(i)));
        ASSERT_EQ(http.request("POST", "/v1/invites/" + code, {}, people.back().token).status, 200u);
    }

    std::atomic<int> ready{0};
    std::vector<Seen> results(listeners);
    std::vector<std::thread> watching;
    for (int i = 0; i < listeners; ++i)
        watching.emplace_back([&, i] { results[i] = listen(server, people[i].token, ready); });
    // Each listener has to collect all 4000 messages, so nothing may be sent before every session
    // is open.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ready.load() < listeners && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(ready.load(), listeners);

    std::atomic<int> failures{0};
    std::atomic<bool> sending{true};
    std::vector<std::thread> sending_threads;
    for (int s = 0; s < senders; ++s) {
        sending_threads.emplace_back([&, s] {
            HttpClient mine(server);
            for (int n = 0; n < per_sender; ++n) {
                // Sender 3's message 17 has the content "m 3-17" and the nonce "3-17", so no two
                // posts share either.
                auto body = R"({"content":"m )" + std::to_string(s) + "-" + std::to_string(n) + R"(","nonce":")" +
                            std::to_string(s) + "-" + std::to_string(n) + R"("})";
                auto r = mine.request("POST", "/v1/channels/" + channel + "/messages", body, people[s].token);
                if (r.status != 200) failures.fetch_add(1);
            }
        });
    }
    std::thread dropper;
    if (with_drops) {
        dropper = std::thread([&] {
            HttpClient control(server);
            // A drop every few hundred messages stored.
            std::size_t next = 300;
            while (sending.load()) {
                auto page = control.request("GET", "/v1/channels/" + channel + "/messages?limit=1", {}, owner.token);
                (void)page;
                auto log = control.request("GET", "/__control/requests").body;
                std::size_t posts = 0;
                // Counts the log entries of message posts answered with 200; the drops thus follow
                // the progress of the sending, not the clock.
                for (std::size_t p = log.find("/messages\",\"status\":200"); p != std::string::npos;
                     p = log.find("/messages\",\"status\":200", p + 1))
                    ++posts;
                if (posts >= next) {
                    control.request("POST", "/__control/gateway/drop");
                    // One drop per pass at most: if the count jumps from 290 to 950, three passes
                    // in a row drop, for 300, 600 and 900.
                    next += 300;
                }
                std::this_thread::yield();
            }
        });
    }
    for (auto& t : sending_threads) t.join();
    sending = false;
    // Without drops no thread was started, and joining an empty std::thread would throw.
    if (dropper.joinable()) dropper.join();
    for (auto& t : watching) t.join();
    EXPECT_EQ(failures.load(), 0);

    // Stored exactly once each.
    std::set<std::string> stored;
    std::vector<std::string> stored_order;
    std::string before;
    for (;;) {
        auto page = http.request("GET",
                                 "/v1/channels/" + channel + "/messages?limit=100" +
                                     (before.empty() ? "" : "&before=" + before),
                                 {}, owner.token)
                        .json();
        const auto& items = page.as_array();
        if (items.empty()) break;
        // Pages go back in time while the items inside a page run oldest first. Reading each page
        // backwards gives one newest-first list, which is reversed after the loop: pages [5,6],
        // [3,4], [1,2] give 6,5,4,3,2,1 and then 1 to 6.
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            stored.insert(str(*it, "id"));
            stored_order.push_back(str(*it, "id"));
        }
        before = str(items.front(), "id");
    }
    EXPECT_EQ(stored.size(), total);
    // The set alone would hide a message listed twice; the list's length shows it.
    EXPECT_EQ(stored_order.size(), total);
    std::reverse(stored_order.begin(), stored_order.end());

    int resumes = 0;
    for (int i = 0; i < listeners; ++i) {
        SCOPED_TRACE("listener " + std::to_string(i));
        const auto& seen = results[i];
        EXPECT_EQ(seen.failure, "");
        ASSERT_EQ(seen.ids.size(), total);
        EXPECT_EQ(std::set<std::string>(seen.ids.begin(), seen.ids.end()).size(), total) << "no duplicates";
        EXPECT_EQ(seen.ids, results[0].ids) << "one order for everyone";
        EXPECT_TRUE(std::is_sorted(seen.seqs.begin(), seen.seqs.end()));
        resumes += seen.resumes;
    }
    EXPECT_EQ(results[0].ids, stored_order) << "dispatch order is id order";
    if (with_drops) {
        // Makes sure the drops really hit someone; otherwise this run would prove no more than the
        // one without them.
        EXPECT_GT(resumes, 0);
    }
}

TEST(Concurrency, TwentySendersTwentyListeners) { run_storm(false); }

TEST(Concurrency, TwentySendersTwentyListenersWithDrops) { run_storm(true); }

}  // namespace
}  // namespace oru::chat::testing
