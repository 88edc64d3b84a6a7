// A direct call: two oru-cli users, each on a private PulseAudio server, in a voice
// channel on the direct path of the stand-in chat service. Both accept the notice and
// join; their pair connects peer to peer, a tone into A's microphone reaches B's
// speaker while the media server sees no participant at all, and when A ends the call
// the pair is closed on both sides and both are idle. Called again, the channel's
// move to the media server takes both into its room, and its move back asks the one
// who withdrew the notice again. Every wait is bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "voice_fixture.hpp"
#include "oru/client_core/client.hpp"

namespace {

namespace ct = oru::chat::testing;
using namespace oru::test::voice;
using namespace std::chrono_literals;

[[maybe_unused]] const bool quiet = quiet_child_logs();

TEST(DirectCallEndToEnd, ACallsBDirectlyAndTheVoiceGoesPeerToPeer) {
    auto pulse_a = start_pulse();
    auto pulse_b = start_pulse();
    ASSERT_TRUE(pulse_a && pulse_b);
    // The media server runs, so that its request log can show it was never used.
    Servers servers("oru-direct-e2e", {});
    ASSERT_TRUE(servers.ok());
    const auto& media_url = servers.media_url;
    const auto& service = servers.service;

    // B owns the guild, whose voice channel runs on the direct path; A is a member.
    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    const auto voice = make_hall(api, b, a).voice;
    ASSERT_FALSE(voice.empty());
    auto direct = api.request("PATCH", "/v1/channels/" + voice,
                              R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})", b.token);
    ASSERT_EQ(direct.status, 200u) << direct.body;

    CliUser ca(pulse_a->server(), service, a, {.stem = "oru-direct-cli"});
    CliUser cb(pulse_b->server(), service, b, {.stem = "oru-direct-cli"});
    ASSERT_TRUE(ca.signed_in() && cb.signed_in()) << ca.login_reply() << cb.login_reply();
    ASSERT_NE(ca.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);

    // Without the notice accepted the join is refused; the refusal is the page's word.
    const auto refused = ca.call("join_voice", join);
    EXPECT_NE(refused.find("has not accepted the direct-voice notice"), std::string::npos) << refused;

    for (auto* caller : {&ca, &cb})
        ASSERT_NE(caller->call("set_direct_voice_consent", R"({"accepted":true})").find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(ca.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    // A joined second, so A offers; both see the pair connect.
    const auto a_pair = ca.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")");
    EXPECT_FALSE(a_pair.empty()) << ca.lines_with("directPair");
    EXPECT_NE(a_pair.find(R"("weOffer":true)"), std::string::npos) << a_pair;
    EXPECT_FALSE(cb.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")").empty())
        << cb.lines_with("directPair");
    const auto listed = cb.call("direct_pairs");
    EXPECT_NE(listed.find(fmt::format(R"("peerId":"{}")", a.id)), std::string::npos) << listed;

    // A speaks: the tone reaches B's speaker, and B sees A speaking.
    ASSERT_TRUE(pulse_a->start_tone(440, 0.5, 400ms, 200ms));
    auto heard = pulse_b->wait_for_tone(440, 20s);
    EXPECT_TRUE(heard && heard->found) << "the tone never reached B's speaker";
    EXPECT_FALSE(
        cb.wait_event(R"("event":"speaking")", 20s, fmt::format(R"("userId":"{}","speaking":true)", a.id)).empty())
        << cb.lines_with("speaking");

    // The media server never had anyone: the voice went peer to peer.
    auto participants = http(media_url, "GET", "/__control/participants");
    ASSERT_EQ(participants.first, 200u);
    EXPECT_EQ(participants.second.find("identity"), std::string::npos) << participants.second;
    auto requests = http(media_url, "GET", "/__control/requests");
    ASSERT_EQ(requests.first, 200u);
    EXPECT_EQ(requests.second.find("/rtc"), std::string::npos) << requests.second;

    // A ends the call: A is idle, B's pair is closed, and B, alone, leaves too.
    pulse_a->stop_tone();
    ASSERT_NE(ca.call("leave_voice").find("\"ok\""), std::string::npos);
    // The pair is reported closed before the voice state goes idle.
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 10s, R"("closed":"left")").empty())
        << ca.lines_with("directPair");
    EXPECT_FALSE(ca.wait_event(R"("state":"idle")", 10s).empty());
    EXPECT_FALSE(cb.wait_event(R"("event":"directPair")", 20s, R"("closed":"left")").empty())
        << cb.lines_with("directPair");
    const auto empty = cb.call("direct_pairs");
    EXPECT_NE(empty.find("[]"), std::string::npos) << empty;
    ASSERT_NE(cb.call("leave_voice").find("\"ok\""), std::string::npos);
    EXPECT_FALSE(cb.wait_event(R"("state":"idle")", 10s).empty());

    // Both call again; then the owner moves the channel to the media server: both
    // leave the direct call and join the room there, and the tone goes through it.
    ASSERT_NE(cb.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(ca.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")").empty());
    auto to_server = api.request("PATCH", "/v1/channels/" + voice,
                                 R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"server"}})", b.token);
    ASSERT_EQ(to_server.status, 200u) << to_server.body;
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 20s, R"("closed":"left")").empty());
    EXPECT_FALSE(ca.wait_event(R"("state":"connected")", 30s, voice).empty()) << "A never joined the room";
    EXPECT_FALSE(cb.wait_event(R"("state":"connected")", 30s, voice).empty()) << "B never joined the room";
    bool in_room = false;
    for (int i = 0; i < 100 && !in_room; ++i) {
        auto list = http(media_url, "GET", "/__control/participants");
        in_room = list.first == 200 && list.second.find(fmt::format(R"("identity":"{}")", a.id)) != std::string::npos;
        if (!in_room) std::this_thread::sleep_for(100ms);  // polling the server's list, bounded
    }
    EXPECT_TRUE(in_room) << "A is not in the media server's room";
    ASSERT_TRUE(pulse_a->start_tone(440, 0.5, 400ms, 200ms));
    heard = pulse_b->wait_for_tone(440, 20s);
    EXPECT_TRUE(heard && heard->found) << "the tone never reached B through the room";
    pulse_a->stop_tone();

    // Back to the direct path after A withdrew its consent: A leaves and is asked for
    // it again, B joins the direct call.
    ASSERT_NE(ca.call("set_direct_voice_consent", R"({"accepted":false})").find("\"ok\""), std::string::npos);
    auto to_direct = api.request("PATCH", "/v1/channels/" + voice,
                                 R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})", b.token);
    ASSERT_EQ(to_direct.status, 200u) << to_direct.body;
    // A leaves first (the voice state goes idle), then the page is asked for the notice.
    EXPECT_FALSE(ca.wait_event(R"("state":"idle")", 20s).empty());
    EXPECT_FALSE(ca.wait_event(R"("event":"voiceNotice")", 20s, "directConsentNeeded").empty());
    EXPECT_FALSE(cb.wait_event(R"("state":"connected")", 30s, voice).empty()) << "B never joined the direct call";
    ASSERT_NE(ca.call("leave_voice").find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("leave_voice").find("\"ok\""), std::string::npos);
}

// The value of a text member `"key":"…"` of a JSON line (empty when it has none).
std::string text_member(const std::string& line, const std::string& key) {
    const auto at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    const auto from = at + key.size() + 4;
    return line.substr(from, line.find('"', from) - from);
}

// A direct call of anna and berk (berk owns the guild and joins first; anna offers),
// connected, with what a hostile berk needs: berk's account for the service, the pair,
// and the share of a core anna's client uses.
struct ConnectedDirectCall {
    std::unique_ptr<oru::test::PulseHarness> pulse_a = start_pulse();
    std::unique_ptr<oru::test::PulseHarness> pulse_b = start_pulse();
    Servers servers;
    std::optional<ct::HttpClient> api;
    ct::Account a, b;
    Hall hall;
    std::unique_ptr<CliUser> ca, cb;
    std::string pair;

    explicit ConnectedDirectCall(int signals_per_10s)
        : servers("oru-direct-flood", {.chat_args = {"--direct-signals-per-10s", std::to_string(signals_per_10s)}}) {
        if (!pulse_a || !pulse_b || !servers.ok()) return;
        api.emplace(*servers.chat);
        a = ct::sign_up(*api, "anna");
        b = ct::sign_up(*api, "berk");
        hall = make_hall(*api, b, a);
        if (hall.voice.empty()) return;
        auto direct = api->request("PATCH", "/v1/channels/" + hall.voice,
                                   R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})", b.token);
        if (direct.status != 200) return;
        ca = std::make_unique<CliUser>(pulse_a->server(), servers.service, a, CliOptions{.stem = "oru-direct-cli"});
        cb = std::make_unique<CliUser>(pulse_b->server(), servers.service, b, CliOptions{.stem = "oru-direct-cli"});
        if (!ca->signed_in() || !cb->signed_in()) return;
        const auto join = fmt::format(R"({{"channelId":"{}"}})", hall.voice);
        for (auto* user : {ca.get(), cb.get()}) {
            if (user->call("set_audio_settings", plain_audio).find("\"ok\"") == std::string::npos) return;
            if (user->call("set_direct_voice_consent", R"({"accepted":true})").find("\"ok\"") == std::string::npos)
                return;
        }
        if (cb->call("join_voice", join).find(R"("kind":"joined")") == std::string::npos) return;
        if (ca->call("join_voice", join).find(R"("kind":"joined")") == std::string::npos) return;
        pair = text_member(ca->wait_event(R"("event":"directPair")", 40s, R"("state":"connected")"), "pairId");
    }
    // Why the call is not up, for the failure message.
    std::string not_up() const {
        if (!pulse_a || !pulse_b || !servers.ok()) return "no PulseAudio or stand-in servers";
        if (!ca || !cb) return "not signed in";
        return "the pair never connected: " + ca->lines_with("directPair");
    }

    // The CPU anna's client used so far, in seconds.
    double cpu() const {
        std::ifstream in("/proc/" + std::to_string(ca->pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14) ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Reads both clients' output for `span`. A client writes every event to its output
    // as it comes, and one whose output nobody reads stops at the next line until it is
    // read: waiting without reading would freeze it and show nothing of what it does.
    void keep_reading(std::chrono::milliseconds span) const {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            ca->skip_events();
            cb->skip_events();
        }
    }
    // What `job` gives, both clients' output read meanwhile.
    template <typename T>
    T keep_reading_until(std::future<T>& job) const {
        while (job.wait_for(0s) != std::future_status::ready) keep_reading(100ms);
        return job.get();
    }
    // The share of a core anna's client uses over the next 3 s.
    double core_share() const {
        const double before = cpu();
        keep_reading(3s);
        return (cpu() - before) / 3.0;
    }
    // Berk's signal of `kind` on the pair, as a hostile berk would post it; whether the
    // service relayed it.
    bool post(ct::HttpClient& peer, const char* kind, const std::string& data = {}) const {
        const auto body = data.empty() ? fmt::format(R"({{"kind":"{}"}})", kind)
                                       : fmt::format(R"({{"kind":"{}","data":"{}"}})", kind, data);
        return peer.request("POST", "/v1/voice/direct/" + pair, body, b.token).status == 204;
    }
    // A command of anna's, answered within 10 s or not, and how long it took.
    std::pair<std::string, std::chrono::milliseconds> timed(const char* command, const std::string& args) {
        const auto from = std::chrono::steady_clock::now();
        auto reply = ca->call(command, args, 10s);
        return {std::move(reply),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)};
    }
    std::pair<std::string, std::chrono::milliseconds> message(const char* text) {
        return timed("send_message", fmt::format(R"({{"channelId":"{}","content":"{}"}})", hall.text, text));
    }
};

// The `i`th candidate a hostile peer sends, as the JSON text of a signal's data: each a
// different address that anna's connection has never heard of.
std::string hostile_direct_candidate(int i) {
    return fmt::format(R"({{\"candidate\":\"candidate:{0} 1 udp 2122260223 10.{1}.{2}.{3} {4} typ host\",)"
                       R"(\"sdpMid\":\"0\",\"sdpMLineIndex\":0}})",
                       i + 1000, 100 + i / 65536 % 100, i / 256 % 256, i % 256, 20000 + i % 40000);
}

// A peer that floods its pair with candidates once the call is up (the service lets
// it: the flood comes through the relay's rate limit, as from a hostile service) must
// not freeze the client: its chat and its voice commands answer within 10 s while it
// works through the flood.
TEST(DirectCallEndToEnd, APeerFloodingCandidatesLeavesTheClientAnswering) {
    constexpr int flood = 3000;
    ConnectedDirectCall call(2 * flood);
    ASSERT_FALSE(call.pair.empty()) << call.not_up();
    auto& ca = *call.ca;

    // What A spends: the call alone, then after the flood. A library that chews on
    // thousands of candidates keeps a core busy for minutes.
    const double calm = call.core_share();

    // B's side of the pair, from B's own account: candidates A's connection has never
    // heard of, every one a different address, after the answer.
    auto flooding = std::async(std::launch::async, [&call] {
        ct::HttpClient peer(*call.servers.chat);
        int relayed = 0;
        for (int i = 0; i < flood; ++i) relayed += call.post(peer, "candidate", hostile_direct_candidate(i));
        return relayed;
    });
    // While the flood comes in: a message; once it is all sent, another, then leaving.
    call.keep_reading(500ms);  // the first few hundred candidates are on their way
    const auto [sent, send_took] = call.message("still here");
    // Leaving closes the pair, after which the service relays no more: the flood is
    // all sent first (A is still working through it).
    const auto relayed = call.keep_reading_until(flooding);
    const auto [sent_after, send_after_took] = call.message("and still here");
    EXPECT_FALSE(call.cb->wait_event("and still here", 10s).empty()) << "A's message never reached B";
    const double busy = call.core_share();
    const auto [left, leave_took] = call.timed("leave_voice", "{}");
    // Out of the call, nothing of the flood goes on working in A.
    const bool idle = !ca.wait_event(R"("state":"idle")", 10s).empty();
    const double after_leave = call.core_share();
    std::printf(
        "[figure] candidate flood: %d of %d candidates relayed to A; send_message answered in %lld ms during it "
        "and %lld ms after it; A used %.0f %% of a core in 3 s of the call before it and %.0f %% in 3 s after it; "
        "leave_voice answered in %lld ms, and A used %.0f %% of a core in the 3 s after it left\n",
        relayed, flood, static_cast<long long>(send_took.count()), static_cast<long long>(send_after_took.count()),
        calm * 100, busy * 100, static_cast<long long>(leave_took.count()), after_leave * 100);
    EXPECT_GE(relayed, flood * 9 / 10) << "the flood never reached A: the test shows nothing";
    EXPECT_NE(sent.find("\"ok\""), std::string::npos) << "send_message did not answer within 10 s: " << sent;
    EXPECT_NE(sent_after.find("\"ok\""), std::string::npos)
        << "send_message did not answer within 10 s: " << sent_after;
    // Measured against the call's own load, which a slow or instrumented build raises.
    EXPECT_LT(busy - calm, 0.4) << "A is still busy with the flood";
    EXPECT_NE(left.find("\"ok\""), std::string::npos) << "leave_voice did not answer within 10 s: " << left;
    EXPECT_TRUE(idle) << "A never left the call";
    EXPECT_LT(after_leave, 0.2) << "A is still busy after leaving the call";
}

// A peer that asks for restart after restart, each followed by a hundred candidates,
// gets a restart every few seconds at most, and A's connection never takes more than
// its life's worth of them: A's chat and voice commands answer within 10 s, and what A
// spends stays near what a handful of restarts cost.
TEST(DirectCallEndToEnd, APeerAskingForRestartAfterRestartWithCandidatesLeavesTheClientAnswering) {
    constexpr int restarts = 50, per_restart = 100;
    ConnectedDirectCall call(4 * restarts * (per_restart + 1));
    ASSERT_FALSE(call.pair.empty()) << call.not_up();
    const double cpu_before = call.cpu();
    const auto began = std::chrono::steady_clock::now();
    auto flooding = std::async(std::launch::async, [&call] {
        ct::HttpClient peer(*call.servers.chat);
        int relayed = 0, candidate = 0;
        for (int r = 0; r < restarts; ++r) {
            // Spread over half a minute: a restart every few seconds is let through.
            if (r > 0) std::this_thread::sleep_for(600ms);
            relayed += call.post(peer, "restart");
            for (int i = 0; i < per_restart; ++i)
                relayed += call.post(peer, "candidate", hostile_direct_candidate(candidate++));
        }
        return relayed;
    });
    call.keep_reading(10s);  // a few restarts in
    const auto [sent, send_took] = call.message("still here");
    const auto relayed = call.keep_reading_until(flooding);
    const auto flood_took = std::chrono::steady_clock::now() - began;
    // How often A told B the pair was connected while the flood went on: once for the
    // call, then after each restart let through (B's client answers them).
    const auto from_a = fmt::format(R"("from":"{}")", call.a.id);
    const auto reconnected = std::ranges::count_if(call.cb->seen(), [&from_a](const std::string& line) {
        return line.find("directSignal") != std::string::npos && line.find(from_a) != std::string::npos &&
               line.find(R"("kind":"connected")") != std::string::npos;
    });
    const auto [sent_after, send_after_took] = call.message("and still here");
    // What the flood left A to do: 5 s after it, then leaving.
    call.keep_reading(5s);
    const double spent = call.cpu() - cpu_before;
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto [left, leave_took] = call.timed("leave_voice", "{}");
    const bool idle = !call.ca->wait_event(R"("state":"idle")", 10s).empty();
    std::printf(
        "[figure] %d restart requests with %d candidates each: %d signals relayed to A in %lld ms; A spent "
        "%.1f s of CPU from the first to 5 s after the last (%.0f %% of a core); the pair connected %lld times; "
        "send_message "
        "answered in %lld ms during it and %lld ms after it; leave_voice in %lld ms\n",
        restarts, per_restart, relayed,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flood_took).count()), spent,
        spent / span * 100, static_cast<long long>(reconnected), static_cast<long long>(send_took.count()),
        static_cast<long long>(send_after_took.count()), static_cast<long long>(leave_took.count()));
    EXPECT_GE(relayed, restarts * (per_restart + 1) * 9 / 10) << "the flood never reached A: the test shows nothing";
    EXPECT_NE(sent.find("\"ok\""), std::string::npos) << "send_message did not answer within 10 s: " << sent;
    EXPECT_NE(sent_after.find("\"ok\""), std::string::npos)
        << "send_message did not answer within 10 s: " << sent_after;
    // A restart every 5 s over the half minute is let through, and the pair connects
    // again after each: a connection made seconds late, or a client stuck meanwhile,
    // connects fewer times.
    EXPECT_GE(reconnected, 4) << "the pair came back after few of the restarts let through";
    EXPECT_NE(left.find("\"ok\""), std::string::npos) << "leave_voice did not answer within 10 s: " << left;
    EXPECT_TRUE(idle) << "A never left the call";
    // A client that chews on the flood keeps a core busy throughout. As a share of the
    // time, not in seconds: the restarts let through each make a fresh connection, whose
    // cost an instrumented build multiplies (12 % of a core measured in the plain build,
    // 35-41 % under the address sanitizer, whose 16-18 s of CPU a slower machine took past
    // a bound in seconds).
    EXPECT_LT(spent / span, 0.75) << "A's CPU over the restarts: " << spent << " s in " << span << " s";
}

}  // namespace
