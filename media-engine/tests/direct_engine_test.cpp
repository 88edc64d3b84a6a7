// Two direct-voice engines in one process on the real WebRTC library, their listeners
// wired to each other as the service would relay the signals: a pair negotiates
// (offer, answer, trickled candidates that may come early), connects on both sides
// and is closed again; without the call's media an offer fails once; in the stable
// jitter mode the library's jitter buffer holds at least 80 ms of a pair's voice.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <ctime>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <optional>

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/direct/peer_session.hpp"
#include "oru/media_engine/voice/rtc_stats_summary.hpp"
#include "oru/media_engine/voice/stats_reader.hpp"
#include "oru/webrtc_binding/candidate_budget.hpp"
#include "oru/webrtc_binding/runtime.hpp"
// The engine's inside: the call's microphone source and a pair's connection.
#include "../direct/engine_state.hpp"
#include "support/flood.hpp"
#include "support/notes.hpp"

namespace md = oru::media_engine::direct;
namespace wb = oru::webrtc_binding;
namespace cc = oru::client_core;
using namespace std::chrono_literals;

namespace {

// What one engine reports, handed to the other engine as the service would.
class Relay final : public cc::DirectMediaSink, public oru::testing::Notes {
public:
    std::weak_ptr<md::DirectVoiceEngine> other;
    std::string my_identity;

    void send_offer(std::uint64_t pair, std::string sdp) override {
        {
            std::lock_guard lock(offer_mutex_);
            last_offer_ = sdp;
        }
        if (auto e = other.lock()) md::direct_voice_remote_offer(*e, pair, my_identity, std::move(sdp), {});
    }
    void send_answer(std::uint64_t pair, std::string sdp) override {
        note("answer " + std::to_string(pair));
        {
            std::lock_guard lock(offer_mutex_);
            last_answer_ = sdp;
        }
        if (auto e = other.lock()) md::direct_voice_remote_answer(*e, pair, std::move(sdp));
    }
    std::string last_offer() {
        std::lock_guard lock(offer_mutex_);
        return last_offer_;
    }
    std::string last_answer() {
        std::lock_guard lock(offer_mutex_);
        return last_answer_;
    }
    void send_candidate(std::uint64_t pair, std::string candidate) override {
        if (auto e = other.lock()) md::direct_voice_remote_candidate(*e, pair, std::move(candidate));
    }
    void pair_connected(std::uint64_t pair) override { note("connected " + std::to_string(pair)); }
    void pair_lost(std::uint64_t pair) override { note("lost " + std::to_string(pair)); }

private:
    std::mutex offer_mutex_;
    std::string last_offer_;
    std::string last_answer_;
};

// What the engine's logger writes while the capture lives.
class EngineLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::size_t count(std::string_view needle) {
        const auto all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
        return n;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::string text_;
};

// The lines that carry `line`, and how many occurrences they account for: each line
// one, and the count it carries ("(N more like this not logged)" after it, or a line
// of its own, "N more like this not logged since: ...").
std::pair<std::size_t, std::uint64_t> accounted(const std::string& text, const std::string& line) {
    static const std::string since = " more like this not logged since: ";
    std::size_t written = 0;
    std::uint64_t counted = 0;
    std::istringstream in(text);
    for (std::string got; std::getline(in, got);) {
        if (got.find(line) == std::string::npos) continue;
        ++written;
        if (const auto at = got.find(since); at != std::string::npos && got.find(line) > at) {
            counted += std::stoull(got.substr(0, at));
            continue;
        }
        ++counted;
        if (const auto open = got.rfind(" (");
            open != std::string::npos && got.ends_with(" more like this not logged)"))
            counted += std::stoull(got.substr(open + 2));
    }
    return {written, counted};
}

struct CapturedLines {
    std::shared_ptr<spdlog::logger> log = oru::base::logger("media_engine::direct_voice");
    std::shared_ptr<EngineLines> lines = std::make_shared<EngineLines>();
    CapturedLines() { log->sinks().push_back(lines); }
    ~CapturedLines() { std::erase(log->sinks(), lines); }
};

struct Engines : ::testing::Test {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    wb::PeerConnectionFactory factory = [] {
        oru::media_bridge::install_webrtc_runtime();
        return wb::PeerConnectionFactory((*wb::Runtime::global())->peer_connection_factory());
    }();
    std::shared_ptr<Relay> relay_a = std::make_shared<Relay>();
    std::shared_ptr<Relay> relay_b = std::make_shared<Relay>();
    std::shared_ptr<md::DirectVoiceEngine> a, b;

    Engines() {
        md::DirectVoiceTimings timings;
        timings.connect_deadline = 20s;
        a = md::new_direct_voice_engine(io.get_executor(), factory, relay_a, timings);
        b = md::new_direct_voice_engine(io.get_executor(), factory, relay_b, timings);
        relay_a->other = b;
        relay_a->my_identity = "1";
        relay_b->other = a;
        relay_b->my_identity = "2";
    }
    ~Engines() override {
        a.reset();
        b.reset();
        // The engines hand their connections' closes to the library's thread: the test
        // ends once those have run (a close made here waits behind them), not while the
        // library still works on them as the program's statics go.
        if (auto last = factory.create_peer_connection({})) last->close();
        work.reset();
        io.stop();
        runner.join();
    }
    void flush(md::DirectVoiceEngine& engine) {
        boost::asio::co_spawn(io, md::direct_voice_flush(engine), boost::asio::use_future).wait_for(10s);
    }
};

TEST_F(Engines, APairConnectsBothWaysAndClosesAgain) {
    md::direct_voice_media_up(*a, md::RoomMediaUp{});
    md::direct_voice_media_up(*b, md::RoomMediaUp{});
    md::direct_voice_offer(*a, 7, "2", {});
    ASSERT_TRUE(relay_a->wait_for("connected 7", 30s)) << "the offerer never connected";
    ASSERT_TRUE(relay_b->wait_for("connected 7", 30s)) << "the answerer never connected";
    flush(*a);
    auto pairs = md::direct_voice_pairs(*a);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].peer, "2");
    EXPECT_TRUE(pairs[0].connected);
    EXPECT_TRUE(pairs[0].has_sender);
    EXPECT_EQ(md::direct_voice_pairs(*b).at(0).peer, "1");

    md::direct_voice_remove_pair(*a, 7);
    flush(*a);
    EXPECT_TRUE(md::direct_voice_pairs(*a).empty());
    md::direct_voice_close(*b);
    flush(*b);
    EXPECT_TRUE(md::direct_voice_pairs(*b).empty());
    EXPECT_FALSE(md::direct_voice_media_present(*b));
    EXPECT_EQ(relay_a->count("lost 7"), 0u);
}

// The peer's answer handed on a second time (a duplicated or replayed signal) finds no
// offer pending: the pair that is up stays up, with no restart and no report.
TEST_F(Engines, ARepeatedAnswerLeavesAConnectedPairUp) {
    md::direct_voice_media_up(*a, md::RoomMediaUp{});
    md::direct_voice_media_up(*b, md::RoomMediaUp{});
    md::direct_voice_offer(*a, 7, "2", {});
    ASSERT_TRUE(relay_a->wait_for("connected 7", 30s));
    ASSERT_TRUE(relay_b->wait_for("connected 7", 30s));
    flush(*a);
    const auto answer = relay_b->last_answer();
    ASSERT_FALSE(answer.empty());
    oru::base::reset_log_limits();
    CapturedLines captured;
    md::direct_voice_remote_answer(*a, 7, answer);
    md::direct_voice_remote_answer(*a, 7, answer);
    flush(*a);
    std::this_thread::sleep_for(1s);
    flush(*a);
    EXPECT_EQ(relay_a->count("lost 7"), 0u);
    EXPECT_EQ(relay_a->count("connected 7"), 1u);
    EXPECT_EQ(captured.lines->count("direct voice 7: the answer"), 0u) << captured.lines->text();
    const auto pairs = md::direct_voice_pairs(*a);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_TRUE(pairs[0].connected);
}

// A hostile peer posts thousands of candidates once the pair is up: the engine takes
// a call's worth, and its thread (the client's runtime) stays free, so leaving the
// pair, and anything else the runtime does, still answers at once.
TEST_F(Engines, AFloodOfCandidatesLeavesTheEngineAndItsThreadAnswering) {
    md::direct_voice_media_up(*a, md::RoomMediaUp{});
    md::direct_voice_media_up(*b, md::RoomMediaUp{});
    md::direct_voice_offer(*a, 7, "2", {});
    ASSERT_TRUE(relay_a->wait_for("connected 7", 30s));
    ASSERT_TRUE(relay_b->wait_for("connected 7", 30s));
    for (int i = 0; i < 3000; ++i) md::direct_voice_remote_candidate(*a, 7, oru::testing::flood_candidate(i));
    oru::testing::expect_answering_after_flood(io, [&] {
        md::direct_voice_remove_pair(*a, 7);
        flush(*a);
    });
    EXPECT_TRUE(md::direct_voice_pairs(*a).empty());
}

// A hostile answerer: each of the victim's offers on pair 7 (its ICE restarts too) is
// answered from a fresh connection of the other engine, and the answer comes with
// the other engine's candidates; the test adds its flood after each answer.
struct AnswersEveryRestart {
    std::weak_ptr<md::DirectVoiceEngine> victim, answerer;
    std::atomic<std::uint64_t> answering{1000};
    std::atomic<int> answers{0};
};
class HostileOfferRelay final : public cc::DirectMediaSink, public oru::testing::Notes {
public:
    explicit HostileOfferRelay(std::shared_ptr<AnswersEveryRestart> peer) : peer_(std::move(peer)) {}
    void send_offer(std::uint64_t, std::string sdp) override {
        const auto pair = ++peer_->answering;
        if (auto e = peer_->answerer.lock()) md::direct_voice_remote_offer(*e, pair, "1", std::move(sdp), {});
    }
    void send_answer(std::uint64_t, std::string) override {}
    void send_candidate(std::uint64_t, std::string candidate) override {
        if (auto e = peer_->answerer.lock())
            md::direct_voice_remote_candidate(*e, peer_->answering.load(), std::move(candidate));
    }
    void pair_connected(std::uint64_t pair) override { note("connected " + std::to_string(pair)); }
    void pair_lost(std::uint64_t pair) override { note("lost " + std::to_string(pair)); }

private:
    std::shared_ptr<AnswersEveryRestart> peer_;
};
class HostileAnswerRelay final : public cc::DirectMediaSink {
public:
    explicit HostileAnswerRelay(std::shared_ptr<AnswersEveryRestart> peer) : peer_(std::move(peer)) {}
    void send_offer(std::uint64_t, std::string) override {}
    void send_answer(std::uint64_t, std::string sdp) override {
        if (auto e = peer_->victim.lock()) md::direct_voice_remote_answer(*e, 7, std::move(sdp));
        ++peer_->answers;
    }
    void send_candidate(std::uint64_t, std::string candidate) override {
        if (auto e = peer_->victim.lock()) md::direct_voice_remote_candidate(*e, 7, std::move(candidate));
    }
    void pair_connected(std::uint64_t) override {}
    void pair_lost(std::uint64_t) override {}

private:
    std::shared_ptr<AnswersEveryRestart> peer_;
};

double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A peer that answers restart after restart, each time with a hundred candidates of
// its own, cannot pile candidates up in one connection: past the connection's life
// budget the victim's next restart is a fresh connection, and its thread stays free.
TEST_F(Engines, APeerAnsweringRestartAfterRestartWithCandidatesCannotPileThemUp) {
    auto peer = std::make_shared<AnswersEveryRestart>();
    auto victim_relay = std::make_shared<HostileOfferRelay>(peer);
    md::DirectVoiceTimings timings;
    timings.connect_deadline = 60s;
    auto victim = md::new_direct_voice_engine(io.get_executor(), factory, victim_relay, timings);
    auto answerer =
        md::new_direct_voice_engine(io.get_executor(), factory, std::make_shared<HostileAnswerRelay>(peer), timings);
    peer->victim = victim;
    peer->answerer = answerer;
    md::direct_voice_media_up(*victim, md::RoomMediaUp{});
    md::direct_voice_media_up(*answerer, md::RoomMediaUp{});
    md::direct_voice_offer(*victim, 7, "2", {});
    ASSERT_TRUE(victim_relay->wait_for("connected 7", 30s));

    const auto cpu_before = process_cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    std::size_t most = 0;
    int candidate = 0;
    for (int round = 0; round < 50; ++round) {
        const auto answers = peer->answers.load();
        const auto round_began = std::chrono::steady_clock::now();
        md::direct_voice_restart_ice(*victim, 7);
        const auto answered = [&] {
            for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
                if (peer->answers.load() > answers) return true;
                std::this_thread::sleep_for(5ms);
            }
            return false;
        }();
        ASSERT_TRUE(answered) << "round " << round << ": the restart was never answered";
        md::direct_voice_remove_pair(*answerer, peer->answering.load() - 1);
        for (int i = 0; i < 100; ++i)
            md::direct_voice_remote_candidate(*victim, 7, oru::testing::flood_candidate(candidate++));
        ASSERT_EQ(boost::asio::co_spawn(io, md::direct_voice_flush(*victim), boost::asio::use_future).wait_for(30s),
                  std::future_status::ready)
            << "round " << round << ": the engine is held";
        for (const auto& pair : md::direct_voice_pairs(*victim)) most = std::max(most, pair.remote_candidates);
        ASSERT_LE(most, wb::remote_candidates_per_connection) << "round " << round;
        if (round % 10 == 9)
            std::printf("[figure] restart round %d took %lld ms\n", round + 1,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - round_began)
                                                   .count()));
    }
    const auto took = std::chrono::steady_clock::now() - began;
    const auto cpu = process_cpu_seconds() - cpu_before;
    std::printf(
        "[figure] 50 answered restarts with 100 candidates each: %lld ms, %.1f s of CPU; at most %zu remote "
        "candidates in one connection\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), cpu, most);
    oru::testing::expect_answering_after_flood(io, [&] {
        md::direct_voice_remove_pair(*victim, 7);
        boost::asio::co_spawn(io, md::direct_voice_flush(*victim), boost::asio::use_future).wait_for(10s);
    });
    // Generous, for a sanitized build on a loaded machine (17 s measured unsanitized);
    // the pile-up took over 12 s a round by the 20th.
    EXPECT_LT(cpu, 120.0);
}

// The pair as the engine shows it, once `ready` holds for it, within the bound.
std::optional<md::DirectPairView> pair_once(md::DirectVoiceEngine& engine,
                                            const std::function<bool(const md::DirectPairView&)>& ready,
                                            std::chrono::milliseconds bound) {
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
        auto pairs = md::direct_voice_pairs(engine);
        if (pairs.size() == 1 && ready(pairs[0])) return pairs[0];
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// A restart of a connection that took most of what it may in its life is a fresh
// connection on both sides (the answerer sees the offer come from another certificate),
// and the pair connects on it again.
TEST_F(Engines, PastItsLifesCandidatesAPairRestartsOnAFreshConnectionAndConnectsAgain) {
    md::direct_voice_media_up(*a, md::RoomMediaUp{});
    md::direct_voice_media_up(*b, md::RoomMediaUp{});
    md::direct_voice_offer(*a, 7, "2", {});
    ASSERT_TRUE(relay_a->wait_for("connected 7", 30s));
    ASSERT_TRUE(relay_b->wait_for("connected 7", 30s));

    // An ICE restart on the same connection, and a generation's worth of candidates in it.
    md::direct_voice_restart_ice(*a, 7);
    for (int i = 0; i < 100; ++i) md::direct_voice_remote_candidate(*a, 7, oru::testing::flood_candidate(i));
    const auto filled = pair_once(
        *a,
        [](const md::DirectPairView& p) {
            return p.remote_candidates >= oru::media_engine::peer::remote_candidate_limit;
        },
        20s);
    ASSERT_TRUE(filled) << "the restart's generation never took the flood";

    md::direct_voice_restart_ice(*a, 7);
    const auto fresh = pair_once(
        *a, [&](const md::DirectPairView& p) { return p.connected && p.remote_candidates < filled->remote_candidates; },
        30s);
    ASSERT_TRUE(fresh) << "no fresh connection connected: " << md::direct_voice_pairs(*a).at(0).remote_candidates
                       << " remote candidates";
    EXPECT_TRUE(pair_once(
        *b, [](const md::DirectPairView& p) { return p.connected; }, 30s))
        << "the answerer never connected";
    flush(*a);
    flush(*b);
    EXPECT_EQ(relay_a->count("lost 7"), 0u);
    EXPECT_EQ(relay_b->count("lost 7"), 0u);
}

TEST_F(Engines, WithoutTheCallsMediaAnOfferFailsOnce) {
    md::direct_voice_offer(*a, 9, "2", {});
    ASSERT_TRUE(relay_a->wait_for("lost 9", 10s));
    flush(*a);
    EXPECT_EQ(relay_a->count("lost 9"), 1u);
    // An answer for a pair that does not exist is dropped without a report.
    md::direct_voice_remote_answer(*a, 10, "v=0");
    md::direct_voice_remote_candidate(*a, 10, "not json");
    flush(*a);
    EXPECT_EQ(relay_a->count("lost 10"), 0u);
}

// A peer's offers, answers and restart requests, a thousand of each, write one short
// line of each kind and the count of the rest, never a line for each.
TEST_F(Engines, AFloodOfAPeersSignalsWritesOneShortLineOfEachKind) {
    const std::string long_peer(3000, 'p');
    const auto flood = [&](const char* what, const std::function<void()>& each, const std::string& line) {
        SCOPED_TRACE(what);
        oru::base::reset_log_limits();
        CapturedLines captured;
        auto& lines = *captured.lines;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) each();
        ASSERT_EQ(boost::asio::co_spawn(io, md::direct_voice_flush(*a), boost::asio::use_future).wait_for(120s),
                  std::future_status::ready);
        // A slow (sanitized) build may take more than one interval over the thousand:
        // a line and a count may go out per interval begun, never one per signal.
        const auto intervals = 1 + (std::chrono::steady_clock::now() - began) / oru::base::kLogLimitInterval;
        oru::base::write_held_back_counts(true);
        const auto [written, counted] = accounted(lines.text(), line);
        EXPECT_EQ(counted, 1000u) << line << "\n" << lines.text().substr(0, 2000);
        EXPECT_LE(written, static_cast<std::size_t>(2 * intervals)) << lines.text().substr(0, 2000);
        EXPECT_LT(lines.text().size(), 600 * static_cast<std::size_t>(2 * intervals)) << lines.text().substr(0, 2000);
    };
    // Without the call's media no offer can be answered.
    std::uint64_t next = 100;
    flood(
        "offers", [&] { md::direct_voice_remote_offer(*a, next++, long_peer, "v=0 " + std::string(3000, 'o'), {}); },
        "direct voice 100: cannot answer " + std::string(64, 'p') + "…(3000 bytes): no direct room");

    // A pair whose offer the peer never sees: it answers junk, and asks for restarts.
    relay_a->other.reset();
    md::direct_voice_media_up(*a, md::RoomMediaUp{});
    md::direct_voice_offer(*a, 7, "2", {});
    flush(*a);
    ASSERT_EQ(md::direct_voice_pairs(*a).size(), 1u);
    flood(
        "answers", [&] { md::direct_voice_remote_answer(*a, 7, "v=0 " + std::string(3000, 'a')); },
        "direct voice 7: the answer: ");
    flood(
        "restarts", [&] { md::direct_voice_restart_ice(*a, 7); }, "direct voice 7: restarting ICE");
}

}  // namespace

namespace {

// Whether `notes` were told `what` `times` times within the bound.
bool noted_times(oru::testing::Notes& notes, const std::string& what, std::size_t times,
                 std::chrono::milliseconds bound) {
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
        if (notes.count(what) >= times) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// `offer` as if made by another connection of the same peer: the same ICE credentials,
// certificate fingerprint number `n`, and `candidates` host candidates listed in it.
std::string offer_with_other_certificate(const std::string& offer, int n, int candidates) {
    std::string out;
    std::istringstream in(offer);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("a=fingerprint:")) {
            line = "a=fingerprint:sha-256 ";
            for (int i = 0; i < 32; ++i) line += fmt::format("{}{:02X}", i ? ":" : "", (n * 31 + i * 7) & 0xff);
            line += '\r';
        }
        out += line + '\n';
    }
    for (int i = 0; i < candidates; ++i)
        out += fmt::format("a=candidate:{} 1 udp 2122260223 10.{}.{}.2 {} typ host\r\n", i, n % 250, i, 20000 + i);
    return out;
}

}  // namespace

// An honest peer that restarts its app offers once from a new certificate and is
// answered at once; a hostile one that offers from another certificate every time
// (keeping its ICE credentials, with a generation's worth of candidates in each
// offer) gets a fresh connection only as often as ICE restarts are let through.
TEST_F(Engines, APeerOfferingFromAnotherCertificateEachTimeGetsFreshConnectionsOnlyAsRestartsAre) {
    md::direct_voice_media_up(*a, md::RoomMediaUp{});
    md::direct_voice_media_up(*b, md::RoomMediaUp{});
    md::direct_voice_offer(*a, 7, "2", {});
    ASSERT_TRUE(relay_a->wait_for("connected 7", 30s));
    ASSERT_TRUE(relay_b->wait_for("connected 7", 30s));

    // The app restarted: a new connection with a new certificate offers on the same pair.
    md::direct_voice_remove_pair(*a, 7);
    flush(*a);
    md::direct_voice_offer(*a, 7, "2", {});
    ASSERT_TRUE(noted_times(*relay_b, "answer 7", 2, 10s)) << "the new certificate's offer was not answered";
    EXPECT_TRUE(noted_times(*relay_a, "connected 7", 2, 30s)) << "the offerer never connected again";
    EXPECT_TRUE(noted_times(*relay_b, "connected 7", 2, 30s)) << "the answerer never connected again";
    const auto base = relay_a->last_offer();
    ASSERT_NE(base.find("a=fingerprint:"), std::string::npos);

    // From here b's answers go nowhere: only what b does is looked at.
    relay_b->other.reset();
    const auto answered_before = relay_b->count("answer 7");
    const auto cpu_before = process_cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    for (int n = 1; n <= 50; ++n)
        md::direct_voice_remote_offer(*b, 7, "1", offer_with_other_certificate(base, n, 64), {});
    ASSERT_EQ(boost::asio::co_spawn(io, md::direct_voice_flush(*b), boost::asio::use_future).wait_for(60s),
              std::future_status::ready)
        << "the engine is held";
    const auto took = std::chrono::steady_clock::now() - began;
    const auto cpu = process_cpu_seconds() - cpu_before;
    const auto fresh = relay_b->count("answer 7") - answered_before;
    std::printf(
        "[figure] 50 offers from other certificates: %zu answered from a fresh connection in %lld ms, "
        "%.1f s of CPU\n",
        fresh, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), cpu);
    const wb::RemoteCandidateLimits limits;
    EXPECT_LE(fresh, limits.restart_burst + static_cast<std::size_t>(took / limits.restart_refill));
    ASSERT_GE(fresh, 2u) << "the restarts' allowance left was not answered";
    // The first of them took what the pair's candidates' allowance had left; the
    // later ones only what came back since.
    const auto last = md::direct_voice_pairs(*b);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_LE(last[0].remote_candidates, 1 + static_cast<std::size_t>(took / limits.refill));
    oru::testing::expect_answering_after_flood(io, [&] {
        md::direct_voice_remove_pair(*b, 7);
        flush(*b);
    });
    EXPECT_TRUE(md::direct_voice_pairs(*b).empty());
    // Generous, for a sanitized build on a loaded machine.
    EXPECT_LT(cpu, 30.0);
}

namespace {

// Answers as `inner` would, but naming another certificate than the one it shows: the
// offerer's DTLS handshake with it fails.
class OtherCertificateAnswers final : public cc::DirectMediaSink {
public:
    explicit OtherCertificateAnswers(std::shared_ptr<Relay> inner) : inner_(std::move(inner)) {}
    void send_offer(std::uint64_t pair, std::string sdp) override { inner_->send_offer(pair, std::move(sdp)); }
    void send_answer(std::uint64_t pair, std::string sdp) override {
        inner_->send_answer(pair, offer_with_other_certificate(sdp, 9, 0));
    }
    void send_candidate(std::uint64_t pair, std::string candidate) override {
        inner_->send_candidate(pair, std::move(candidate));
    }
    void pair_connected(std::uint64_t pair) override { inner_->pair_connected(pair); }
    void pair_lost(std::uint64_t pair) override { inner_->pair_lost(pair); }

private:
    std::shared_ptr<Relay> inner_;
};

}  // namespace

// A peer whose answer names another certificate than the one its handshake shows: the
// pair is lost, and leaving it and ending both engines takes nothing else down.
TEST_F(Engines, APeerShowingAnotherCertificateThanItsAnswerNamesLosesThePairAndNothingMore) {
    md::DirectVoiceTimings timings;
    timings.connect_deadline = 20s;
    auto liar = md::new_direct_voice_engine(io.get_executor(), factory,
                                            std::make_shared<OtherCertificateAnswers>(relay_b), timings);
    relay_a->other = liar;
    md::direct_voice_media_up(*a, md::RoomMediaUp{});
    md::direct_voice_media_up(*liar, md::RoomMediaUp{});
    md::direct_voice_offer(*a, 7, "2", {});
    ASSERT_TRUE(relay_a->wait_for("lost 7", 30s)) << "the failed handshake was not reported";
    EXPECT_EQ(relay_a->count("connected 7"), 0u);
    md::direct_voice_remove_pair(*a, 7);
    md::direct_voice_remove_pair(*liar, 7);
    flush(*a);
    flush(*liar);
    EXPECT_TRUE(md::direct_voice_pairs(*a).empty());
    liar.reset();
}

namespace {

// The library's own record of the delay its jitter buffer aimed at on the pair's
// received voice (a minimum set on the receiver raises it to at least that): the sum
// over its emitted samples (seconds) and their count.
std::optional<std::pair<double, std::uint64_t>> target_delay(boost::asio::io_context& io,
                                                             const wb::PeerConnection& pc) {
    auto stats = boost::asio::co_spawn(io, pc.get_stats(), boost::asio::use_future);
    if (stats.wait_for(10s) != std::future_status::ready) return std::nullopt;
    auto report = stats.get();
    // A report the reader refuses is said as such, not as a jitter buffer that aimed at nothing.
    if (!report) {
        ADD_FAILURE() << "the library's report was not read: " << report.error().text();
        return std::nullopt;
    }
    for (const auto& record : *report)
        if (const auto* in = std::get_if<oru::model::rtc_stats::InboundRtpStats>(&record);
            in && in->inbound.jitter_buffer_emitted_count > 0)
            return std::pair{in->inbound.jitter_buffer_target_delay, in->inbound.jitter_buffer_emitted_count};
    return std::nullopt;
}

}  // namespace

// The answerer's call is in the stable mode: the library's jitter buffer of its pair
// holds at least 80 ms of the offerer's voice (without it, some 40 ms here).
TEST_F(Engines, InTheStableModeThePairsJitterBufferKeepsAtLeastEightyMilliseconds) {
    md::RoomMediaUp stable;
    stable.jitter_mode = 2;
    md::direct_voice_media_up(*a, md::RoomMediaUp{});
    md::direct_voice_media_up(*b, stable);
    md::direct_voice_offer(*a, 7, "2", {});
    ASSERT_TRUE(relay_a->wait_for("connected 7", 30s));
    ASSERT_TRUE(relay_b->wait_for("connected 7", 30s));
    flush(*a);
    flush(*b);
    std::shared_ptr<wb::NativeAudioSource> source;
    {
        std::lock_guard lock(a->state->mutex);
        ASSERT_TRUE(a->state->media);
        source = a->state->media->source;
    }
    std::optional<wb::PeerConnection> received;
    {
        std::lock_guard lock(b->state->mutex);
        received = b->state->pairs.at(7).connection;
    }
    // The offerer speaks: a tone, 10 ms at a time.
    std::atomic<bool> speaking{true};
    std::thread speaker([&] {
        std::vector<std::int16_t> tone(480);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 48000));
        for (auto next = std::chrono::steady_clock::now(); speaking; next += 10ms) {
            (void)source->capture_frame(tone.data(), tone.size(), 48000, 1, 480, nullptr, nullptr);
            std::this_thread::sleep_until(next);
        }
    });
    // From a second of the voice on, once the receiver has its delay: the mean over the
    // samples emitted since.
    std::optional<std::pair<double, std::uint64_t>> first;
    for (auto until = std::chrono::steady_clock::now() + 20s; !first && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        first = target_delay(io, *received);
    }
    std::this_thread::sleep_for(1s);
    const auto later = target_delay(io, *received);
    speaking = false;
    speaker.join();
    ASSERT_TRUE(first && later) << "the answerer's library emitted none of the offerer's voice";
    ASSERT_GT(later->second, first->second);
    const double mean = (later->first - first->first) / static_cast<double>(later->second - first->second);
    std::printf("[figure] stable mode: the jitter buffer aimed at %.4f s (%.4f before)\n", mean,
                first->first / static_cast<double>(first->second));
    // Its figures are sums of floating-point seconds.
    EXPECT_GE(mean, 0.0799);
}

namespace {

namespace rs = oru::model::rtc_stats;

// One report of `pc` as the voice statistics read it; a refusal fails the test with the
// reader's own error.
std::vector<rs::RtcStats> live_report(boost::asio::io_context& io, const wb::PeerConnection& pc) {
    auto stats =
        boost::asio::co_spawn(io, oru::media_engine::voice::read_connection_stats(pc), boost::asio::use_future);
    if (stats.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the library gave no report";
        return {};
    }
    auto report = stats.get();
    if (!report) {
        ADD_FAILURE() << "the library's report was not read: " << report.error().text();
        return {};
    }
    return std::move(*report);
}

template <typename Record>
const Record* audio_record(const std::vector<rs::RtcStats>& report) {
    for (const auto& record : report)
        if (const auto* r = std::get_if<Record>(&record); r && r->rtp_stream.kind == "audio") return r;
    return nullptr;
}

// The candidate pair the report's transport names as selected.
const rs::CandidatePairStats* selected_pair(const std::vector<rs::RtcStats>& report) {
    std::string id;
    for (const auto& record : report)
        if (const auto* t = std::get_if<rs::TransportStats>(&record)) id = t->transport.selected_candidate_pair_id;
    for (const auto& record : report)
        if (const auto* p = std::get_if<rs::CandidatePairStats>(&record); p && !id.empty() && p->base.id == id)
            return p;
    return nullptr;
}

}  // namespace

// A second of a live call, read from both ends as the voice statistics read it: every
// report reads, the offerer's voice is counted as it goes out and comes in, the pair the
// transport uses has had its checks answered and carries a round trip, and the sample the
// page is shown has rates on both ends.
TEST_F(Engines, TheLibrarysReportsOfALiveCallReadWithTheirVoiceCounted) {
    md::direct_voice_media_up(*a, md::RoomMediaUp{});
    md::direct_voice_media_up(*b, md::RoomMediaUp{});
    md::direct_voice_offer(*a, 7, "2", {});
    ASSERT_TRUE(relay_a->wait_for("connected 7", 30s));
    ASSERT_TRUE(relay_b->wait_for("connected 7", 30s));
    flush(*a);
    flush(*b);
    std::shared_ptr<wb::NativeAudioSource> source;
    std::optional<wb::PeerConnection> sending, receiving;
    {
        std::lock_guard lock(a->state->mutex);
        ASSERT_TRUE(a->state->media);
        source = a->state->media->source;
        sending = a->state->pairs.at(7).connection;
    }
    {
        std::lock_guard lock(b->state->mutex);
        receiving = b->state->pairs.at(7).connection;
    }
    std::atomic<bool> speaking{true};
    std::thread speaker([&] {
        std::vector<std::int16_t> tone(480);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 48000));
        for (auto next = std::chrono::steady_clock::now(); speaking; next += 10ms) {
            (void)source->capture_frame(tone.data(), tone.size(), 48000, 1, 480, nullptr, nullptr);
            std::this_thread::sleep_until(next);
        }
    });
    struct Ends {
        std::vector<rs::RtcStats> out, in;
    };
    const auto read_both = [&] { return Ends{live_report(io, *sending), live_report(io, *receiving)}; };
    // From the first of the voice that arrived on.
    Ends first;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        first = read_both();
        const auto* in = audio_record<rs::InboundRtpStats>(first.in);
        if (::testing::Test::HasFailure() || (in && in->received.packets_received > 0)) break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    const Ends later = read_both();
    speaking = false;
    speaker.join();
    ASSERT_FALSE(::testing::Test::HasFailure());

    const auto* out_before = audio_record<rs::OutboundRtpStats>(first.out);
    const auto* out_after = audio_record<rs::OutboundRtpStats>(later.out);
    const auto* in_before = audio_record<rs::InboundRtpStats>(first.in);
    const auto* in_after = audio_record<rs::InboundRtpStats>(later.in);
    ASSERT_TRUE(out_before && out_after) << "the offerer's report holds no outgoing voice";
    ASSERT_TRUE(in_before && in_after) << "the answerer's report holds no incoming voice";
    ASSERT_GT(in_before->received.packets_received, 0u) << "no voice arrived";
    // A second of 10 ms packets, with room for a loaded machine.
    EXPECT_GE(out_after->sent.packets_sent, out_before->sent.packets_sent + 20);
    EXPECT_GT(out_after->sent.bytes_sent, out_before->sent.bytes_sent);
    EXPECT_GE(in_after->received.packets_received, in_before->received.packets_received + 20);
    EXPECT_GT(in_after->inbound.bytes_received, in_before->inbound.bytes_received);
    EXPECT_GT(in_after->inbound.jitter_buffer_emitted_count, in_before->inbound.jitter_buffer_emitted_count);
    EXPECT_GE(in_after->received.packets_lost, 0) << "loopback loses nothing to count below nothing";

    for (const auto* report : {&later.out, &later.in}) {
        SCOPED_TRACE(report == &later.out ? "the offerer" : "the answerer");
        const auto* pair = selected_pair(*report);
        ASSERT_NE(pair, nullptr) << "the transport names no candidate pair the report holds";
        // The pair in use is checked again now and then for the peer's consent: while such
        // a check is out the library reports it in progress rather than succeeded.
        EXPECT_TRUE(pair->candidate_pair.state == oru::model::IceCandidatePairState::succeeded ||
                    pair->candidate_pair.state == oru::model::IceCandidatePairState::inProgress);
        EXPECT_GT(pair->candidate_pair.bytes_sent, 0u);
        EXPECT_GT(pair->candidate_pair.bytes_received, 0u);
        // The library measures the round trip from answered checks (in whole milliseconds,
        // so a loopback's may read 0); answered checks with none would leave the page's
        // round trip empty.
        ASSERT_GT(pair->candidate_pair.responses_received, 0u);
        EXPECT_TRUE(std::isfinite(pair->candidate_pair.current_round_trip_time));
        EXPECT_GE(pair->candidate_pair.current_round_trip_time, 0.0);
        EXPECT_LT(pair->candidate_pair.current_round_trip_time, 1.0) << "a loopback round trip of a second or more";
    }
    // What the page is shown of each end.
    oru::media_engine::voice::RtcStatsCounters offerer, answerer;
    (void)oru::media_engine::voice::summarize_rtc_stats(first.out, offerer, 1.0F, 0, {}, false);
    (void)oru::media_engine::voice::summarize_rtc_stats(first.in, answerer, 1.0F, 0, {}, false);
    const auto sent = oru::media_engine::voice::summarize_rtc_stats(later.out, offerer, 1.0F, 0, {}, false);
    const auto received = oru::media_engine::voice::summarize_rtc_stats(later.in, answerer, 1.0F, 0, {}, false);
    EXPECT_GT(sent.out_kbps, 0.0F);
    EXPECT_GT(received.in_kbps, 0.0F);
    EXPECT_TRUE(sent.rtt_ms.has_value());
    EXPECT_TRUE(received.rtt_ms.has_value());
    EXPECT_GE(received.loss_in_pct, 0.0F);
    EXPECT_LE(received.loss_in_pct, 100.0F);
}
