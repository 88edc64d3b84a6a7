// Clients that hold on to resources: connections that never finish their headers,
// more connections than the server takes, a full file table, gateway clients that
// never read, and users with many sessions.

#include "scenes.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace oru::chat::testing {
namespace {

using namespace std::chrono_literals;

const std::string availability = "GET /v1/auth/availability?username=someone HTTP/1.1\r\nHost: x\r\n\r\n";

std::size_t open_files(pid_t pid) {
    std::size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (auto* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The process's processor time so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST(Crowding, HeadersMustComeQuicklyButAKeptConnectionMayWait) {
    ServerProcess server({"--header-timeout-ms", "200"});
    RawConnection slow(server);
    ASSERT_TRUE(slow.write("GET /v1/auth/availability HTTP/1.1\r\nHost: x\r\n"));  // and nothing more
    EXPECT_TRUE(slow.closed_within(5s));

    RawConnection kept(server);
    ASSERT_TRUE(kept.write(availability));
    ASSERT_NE(kept.read_until("}", 5s).find("200 OK"), std::string::npos);
    std::this_thread::sleep_for(500ms);  // idle between requests, longer than the header limit
    ASSERT_TRUE(kept.write(availability));
    EXPECT_NE(kept.read_until("}", 5s).find("200 OK"), std::string::npos);
}

TEST(Crowding, PastTheConnectionCapNewClientsWaitForAFreeSlot) {
    ServerProcess server({"--max-connections", "2"});
    RawConnection first(server), second(server);
    for (auto* c : {&first, &second}) {
        ASSERT_TRUE(c->write(availability));
        ASSERT_NE(c->read_until("}", 5s).find("200 OK"), std::string::npos);
    }
    RawConnection third(server);  // waits in the listen queue
    ASSERT_TRUE(third.write(availability));
    EXPECT_EQ(third.read_until("}", 300ms), "");
    first.close();
    EXPECT_NE(third.read_until("}", 5s).find("200 OK"), std::string::npos);
}

TEST(Crowding, AFullFileTablePausesAcceptingWithoutSpinning) {
    ServerProcess server;
    RawConnection served(server);
    ASSERT_TRUE(served.write(availability));
    ASSERT_NE(served.read_until("}", 5s).find("200 OK"), std::string::npos);
    // No file left for another connection.
    rlimit lim{};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
    rlimit tight = lim;
    tight.rlim_cur = open_files(server.pid());
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    RawConnection waiting(server);
    ASSERT_TRUE(waiting.write(availability));

    const long before = cpu_ticks(server.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(600ms);
    // The connection it has is still served.
    ASSERT_TRUE(served.write(availability));
    EXPECT_NE(served.read_until("}", 5s).find("200 OK"), std::string::npos);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double busy =
        static_cast<double>(cpu_ticks(server.pid()) - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_LT(busy, 0.25 * seconds) << "the server kept the processor busy while it could not accept";

    // A file comes free: the waiting client is served.
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
    EXPECT_NE(waiting.read_until("}", 5s).find("200 OK"), std::string::npos);
}

struct Gateway {
    ServerProcess server;
    HttpClient http{server};
    Account alice = sign_up(http, "alice");
    Account bob = sign_up(http, "bob");
    Hall hall = make_hall(http, alice);

    explicit Gateway(std::vector<std::string> args) : server(std::move(args)) { invite(http, hall, alice, bob); }
    json::Value stats() { return http.request("GET", "/__control/gateway/stats").json(); }
    void say(const std::string& text) { post_text(http, hall.channel, alice, text); }
};

std::string resume_frame(const std::string& token, const std::string& session, std::uint64_t seq) {
    return R"({"op":"resume","d":{"token":")" + token + R"(","sessionId":")" + session + R"(","lastSeq":)" +
           std::to_string(seq) + "}}";
}

// A gateway client that does not read is dropped once it is too far behind; it
// resumes and gets every message it missed, in order.
TEST(Crowding, AGatewayClientThatDoesNotReadIsDroppedAndResumes) {
    Gateway w({"--send-queue-limit", "65536"});
    auto sleeper = std::make_unique<GatewayClient>(w.server, 4096);
    const auto session = str(identify(*sleeper, w.bob.token), "sessionId");
    const std::string filler(3000, 'z');
    int sent = 0;
    // Checked now and then: each check is a request of its own.
    while (sent < 5000 && (sent % 20 != 0 || num(w.stats(), "droppedBehind") == 0))
        w.say(std::to_string(sent++) + filler);
    ASSERT_GT(num(w.stats(), "droppedBehind"), 0u) << "never dropped after " << sent << " messages";

    // What reached the socket before the drop, then the end of the connection.
    std::uint64_t last_seq = 0;
    int next_text = 0;
    auto take = [&](const json::Value& f) {
        const auto& d = at(f, "d");
        last_seq = num(d, "seq");
        const auto& ev = at(d, "event");
        if (str(ev, "t") != "messageCreate") return;
        EXPECT_EQ(str(at(ev, "d"), "content"), std::to_string(next_text) + filler);
        ++next_text;
    };
    while (auto f = sleeper->next(5s))
        if (str(*f, "op") == "dispatch") take(*f);
    EXPECT_FALSE(sleeper->close_code()) << "dropped, not closed";
    sleeper.reset();

    GatewayClient back(w.server);
    ASSERT_TRUE(back.next());  // hello
    back.send(resume_frame(w.bob.token, session, last_seq));
    for (;;) {
        auto f = back.next();
        ASSERT_TRUE(f);
        if (str(*f, "op") == "resumed") break;
        ASSERT_EQ(str(*f, "op"), "dispatch");
        take(*f);
    }
    EXPECT_EQ(next_text, sent);
}

TEST(Crowding, AUserHoldsOnlySoManySessions) {
    Gateway w({"--sessions-per-user", "3"});
    std::vector<std::string> sessions;
    for (int i = 0; i < 5; ++i) {
        GatewayClient gw(w.server);
        sessions.push_back(str(identify(gw, w.bob.token), "sessionId"));
    }
    // The alice side holds none; bob's oldest two are gone.
    EXPECT_EQ(num(w.stats(), "sessions"), 3u);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE(i);
        GatewayClient gw(w.server);
        gw.next();
        gw.send(resume_frame(w.bob.token, sessions[i], 0));
        std::optional<json::Value> f;
        do f = gw.next();  // a kept session first replays its dispatches
        while (f && str(*f, "op") == "dispatch");
        ASSERT_TRUE(f);
        EXPECT_EQ(str(*f, "op"), i < 2 ? "invalidSession" : "resumed");
    }
}

// Sessions nobody is connected to give up their memory first, longest gone first.
TEST(Crowding, ResumeMemoryHasACeiling) {
    constexpr std::uint64_t ceiling = 60'000;
    Gateway w({"--resume-memory", std::to_string(ceiling)});
    std::vector<std::string> gone;
    for (int i = 0; i < 3; ++i) {
        GatewayClient gw(w.server);
        gone.push_back(str(identify(gw, w.bob.token), "sessionId"));
    }
    GatewayClient live(w.server);
    identify(live, w.alice.token);
    const std::string filler(1000, 'y');
    for (int i = 0; i < 40; ++i) w.say(filler);
    EXPECT_LE(num(w.stats(), "resumeBytes"), ceiling);
    // The first session gone is the first to go.
    GatewayClient gw(w.server);
    gw.next();
    gw.send(resume_frame(w.bob.token, gone[0], 0));
    auto f = gw.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(str(*f, "op"), "invalidSession");
    // The live client got everything.
    int seen = 0;
    while (seen < 40) {
        auto d = live.until_op("dispatch");
        ASSERT_TRUE(d);
        if (str(at(at(*d, "d"), "event"), "t") == "messageCreate") ++seen;
    }
}

}  // namespace
}  // namespace oru::chat::testing
