// Where a peer session's remote candidates go: held for a session that does not
// exist yet, queued before its remote description, added after it, and dropped past
// the bounds a peer could otherwise grow without end; and the peer's descriptions,
// refused past the media sections a connection takes.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../base/tests/async_support.hpp"
#include "../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "oru/media_engine/direct/peer_session.hpp"
#include "oru/webrtc_binding/candidate_budget.hpp"
#include "oru/webrtc_binding/media_sections.hpp"

#include <boost/asio/io_context.hpp>

namespace peer = oru::media_engine::peer;
namespace wb = oru::webrtc_binding;
namespace bridge = oru::webrtc_binding::bridge;
using oru::media_engine::direct::CandidateInit;

namespace {

CandidateInit candidate(int n) { return CandidateInit{"candidate:" + std::to_string(n), "0", 0}; }

// A remote description of one ICE generation, as far as the candidates care.
std::string description(const std::string& ufrag, const std::string& pwd) {
    return "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
}

std::vector<std::string> lines(const std::vector<CandidateInit>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.candidate);
    return out;
}

TEST(PeerCandidates, EarlyThenPendingAreReleasedInOrderAndLaterOnesAddedUpToTheBound) {
    peer::EarlyCandidates early;
    peer::SessionCandidates session;
    auto c1 = candidate(1);
    EXPECT_FALSE(peer::admit_candidate(early, nullptr, 7, c1));  // no session yet: held
    auto c2 = candidate(2);
    EXPECT_FALSE(peer::admit_candidate(early, &session, 7, c2));  // no remote description: queued
    EXPECT_EQ(early.count(7), 1u);
    EXPECT_EQ(session.pending.size(), 1u);

    EXPECT_EQ(lines(peer::release_candidates(early, session, 7, description("u", "p"))),
              (std::vector<std::string>{"candidate:1", "candidate:2"}));
    EXPECT_EQ(early.count(7), 0u);
    EXPECT_TRUE(session.pending.empty());
    EXPECT_TRUE(session.remote_description_set);

    // The two released count against the bound; the rest of it is added one by one.
    int added = 0;
    for (int n = 0; n < 100; ++n) {
        auto c = candidate(100 + n);
        if (peer::admit_candidate(early, &session, 7, c)) ++added;
    }
    EXPECT_EQ(added, static_cast<int>(peer::remote_candidate_limit) - 2);
}

TEST(PeerCandidates, EveryQueueAPeerFillsStopsAtItsBound) {
    struct Case {
        const char* what;
        int sessions;  // distinct unknown ids the peer sends for
        int each;      // candidates per id
        std::uint64_t probe;
        std::size_t held;
    };
    for (const auto& c : std::vector<Case>{
             {"one unknown id", 1, 70, 0, peer::early_candidate_limit},
             {"the last id that is still held", 70, 1, peer::early_session_limit - 1, 1},
             {"the first id past the bound", 70, 1, peer::early_session_limit, 0},
         }) {
        peer::EarlyCandidates early;
        for (int s = 0; s < c.sessions; ++s)
            for (int n = 0; n < c.each; ++n) {
                auto one = candidate(n);
                (void)peer::admit_candidate(early, nullptr, static_cast<std::uint64_t>(s), one);
            }
        EXPECT_EQ(early.count(c.probe), c.held) << c.what;
    }

    peer::EarlyCandidates early;
    peer::SessionCandidates session;
    for (int n = 0; n < 300; ++n) {
        auto one = candidate(n);
        (void)peer::admit_candidate(early, &session, 1, one);
    }
    EXPECT_EQ(session.pending.size(), peer::pending_candidate_limit);
    // What is released at once is cut at a call's worth, too.
    EXPECT_EQ(peer::release_candidates(early, session, 1, description("u", "p")).size(), peer::remote_candidate_limit);
    auto one_more = candidate(1000);
    EXPECT_FALSE(peer::admit_candidate(early, &session, 1, one_more));
}

// Ids that never open fill every early slot; once they are older than the lifetime a new
// id's candidates are held again, while an id still young keeps its candidates.
TEST(PeerCandidates, EarlySlotsOfIdsThatNeverOpenAreFreedForNewOnes) {
    using namespace std::chrono_literals;
    const auto start = peer::Clock::now();
    struct Case {
        const char* what;
        std::chrono::seconds later;  // when the new id's candidate comes
        std::size_t new_held;
        std::size_t stale_held;  // what is left of the first stale id
    } cases[] = {
        {"within the lifetime: all slots still taken", peer::early_session_lifetime - 1s, 0, 1},
        {"past the lifetime: the stale ids go", peer::early_session_lifetime, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer::EarlyCandidates early;
        for (std::uint64_t s = 1000; s < 1000 + peer::early_session_limit - 1; ++s) {
            auto one = candidate(static_cast<int>(s));
            (void)peer::admit_candidate(early, nullptr, s, one, start);
        }
        // The last slot goes to an id whose session is on its way.
        auto young = candidate(1);
        (void)peer::admit_candidate(early, nullptr, 7, young, start + c.later - 1s);
        auto fresh = candidate(2);
        (void)peer::admit_candidate(early, nullptr, 8, fresh, start + c.later);
        EXPECT_EQ(early.count(8), c.new_held);
        EXPECT_EQ(early.count(1000), c.stale_held);
        EXPECT_EQ(early.count(7), 1u);
        EXPECT_EQ(early.take(7).size(), 1u);
    }
}

// A session's candidates with their rates as they are and no bound on the connection's
// life, for the rates' own tests, which run through more generations than one
// connection takes.
peer::SessionCandidates without_life_bound() {
    peer::SessionCandidates session;
    auto limits = session.budget.limits();
    limits.per_connection = std::numeric_limits<std::size_t>::max();
    session.budget = wb::RemoteCandidateBudget(limits);
    return session;
}

// However this side restarts (each of its own restarts fills the budget), a connection
// takes no more than its life's worth; past it, a restart finds no room, and the
// engine makes a fresh connection instead.
TEST(PeerCandidates, OwnRestartsFillTheBudgetOnlyWithinTheConnectionsLife) {
    using namespace std::chrono_literals;
    peer::EarlyCandidates early;
    peer::SessionCandidates session;
    const auto now = peer::Clock::time_point{} + 1h;
    int next = 0;
    const auto generation = [&](const std::string& ufrag, bool ours) {
        session.remote_description_set = false;
        for (int n = 0; n < 100; ++n) {
            auto c = candidate(next++);
            EXPECT_FALSE(peer::admit_candidate(early, &session, 7, c, now));
        }
        return peer::release_candidates(early, session, 7, description(ufrag, "p"), now, ours).size();
    };
    const auto bound = peer::remote_candidate_limit;
    EXPECT_EQ(generation("u0", false), bound) << "the first description";
    EXPECT_TRUE(session.room_for_restart());
    EXPECT_EQ(generation("ours1", true), wb::remote_candidates_per_connection - bound) << "our first restart";
    EXPECT_FALSE(session.room_for_restart());
    EXPECT_EQ(generation("ours2", true), 0u) << "a restart past the connection's life";
    auto trickled = candidate(next++);
    EXPECT_FALSE(peer::admit_candidate(early, &session, 7, trickled, now)) << "and no trickled one after it";
    EXPECT_EQ(session.budget.taken(), wb::remote_candidates_per_connection);
}

// The library's work grows with every candidate it was given, across ICE restarts too:
// a peer gets no new room by re-sending its offer or answer, nor by putting new ICE
// credentials in each copy; a restart after a quiet spell gets a call's worth again.
// Candidates count whether they came before their description or after it.
TEST(PeerCandidates, IceRestartsShareOneBudgetThatComesBackOnlySlowly) {
    using namespace std::chrono_literals;
    peer::EarlyCandidates early;
    auto session = without_life_bound();
    const auto refill = session.budget.limits().refill;
    const auto start = peer::Clock::time_point{} + 1h;
    auto now = start;
    int next = 0;
    // The candidates a flood of `count` gets to the connection: `queued` of them
    // before the description, the rest after it.
    const auto flood = [&](const std::string& sdp, int queued, int count) {
        session.remote_description_set = false;
        std::size_t added = 0;
        for (int n = 0; n < queued; ++n) {
            auto c = candidate(next++);
            EXPECT_FALSE(peer::admit_candidate(early, &session, 7, c, now));
        }
        added += peer::release_candidates(early, session, 7, sdp, now).size();
        for (int n = queued; n < count; ++n) {
            auto c = candidate(next++);
            if (peer::admit_candidate(early, &session, 7, c, now)) ++added;
        }
        return added;
    };
    const auto bound = peer::remote_candidate_limit;
    const auto flood_of = static_cast<int>(3 * bound);
    EXPECT_EQ(flood(description("u1", "p1"), 0, flood_of), bound) << "the first description";
    EXPECT_EQ(flood(description("u1", "p1"), 100, flood_of), 0u) << "the same credentials again";

    // Fifty re-offers, each with new credentials and a flood of its own, over a short
    // span: together they get only what came back meanwhile.
    std::size_t run = 0;
    for (int r = 0; r < 50; ++r) {
        now += 200ms;
        run += flood(description("r" + std::to_string(r), "p"), r % 2 ? 10 : 0, flood_of);
    }
    EXPECT_EQ(run, static_cast<std::size_t>((now - start) / refill)) << "restarts one after another";

    // What comes back comes back one at a time, and part of an interval counts.
    now += refill - 1ms;
    EXPECT_EQ(flood(description("a", "a"), 0, 3), 0u) << "just short of one interval";
    now += 1ms;
    EXPECT_EQ(flood(description("b", "b"), 0, 3), 1u) << "one interval";

    // A restart after a quiet spell (a network change) gets a call's worth, whether its
    // candidates came before its description or after; no spell, however long, gives
    // one generation more than that.
    now += refill * static_cast<int>(bound);
    EXPECT_EQ(flood(description("c", "c"), 100, flood_of), bound) << "after a quiet spell";
    now += 100 * refill * static_cast<int>(bound);
    EXPECT_EQ(flood(description("c", "c"), 0, flood_of), 0u) << "the same generation, long after";
    EXPECT_EQ(flood(description("c", "d"), 10, flood_of), bound) << "a new password alone, long after";
}

// Each ICE restart a peer starts makes the library gather and check again: past a few
// at once, its offers with new credentials are refused until the bound comes back. A
// restart this side asked for always gets room for its candidates.
TEST(PeerCandidates, APeersIceRestartsAreBoundedAndOursAlwaysGetTheirCandidates) {
    using namespace std::chrono_literals;
    peer::EarlyCandidates early;
    auto session = without_life_bound();
    const auto& limits = session.budget.limits();
    auto now = peer::Clock::time_point{} + 1h;
    const auto spend = [&] {
        for (int n = 0; n < 200; ++n) {
            auto c = candidate(n);
            (void)peer::admit_candidate(early, &session, 7, c, now);
        }
    };
    EXPECT_TRUE(peer::admit_remote_offer(session, 7, description("u0", "p0"), now)) << "the first offer";
    (void)peer::release_candidates(early, session, 7, description("u0", "p0"), now);
    spend();

    std::size_t taken = 0;
    auto current = description("u0", "p0");
    for (int r = 0; r < 20; ++r) {
        now += 100ms;
        EXPECT_TRUE(peer::admit_remote_offer(session, 7, current, now)) << "a re-offer, no restart";
        const auto sdp = description("u" + std::to_string(r + 1), "p");
        if (peer::admit_remote_offer(session, 7, sdp, now)) {
            ++taken;
            (void)peer::release_candidates(early, session, 7, sdp, now);
            current = sdp;
        }
    }
    EXPECT_EQ(taken, limits.restart_burst);
    now += limits.restart_refill;
    EXPECT_TRUE(peer::admit_remote_offer(session, 7, description("later", "p"), now)) << "one back after a while";
    EXPECT_FALSE(peer::admit_remote_offer(session, 7, description("later2", "p"), now)) << "and only one";

    // Our own restart, with the peer's candidates spent: its answer gets a call's worth.
    spend();
    session.remote_description_set = false;
    for (int n = 0; n < 100; ++n) {
        auto c = candidate(1000 + n);
        EXPECT_FALSE(peer::admit_candidate(early, &session, 7, c, now));
    }
    EXPECT_EQ(peer::release_candidates(early, session, 7, description("ours", "ours"), now, true).size(),
              peer::remote_candidate_limit);
}

// A peer's offer from a fresh connection of its own (another certificate) replaces
// this side's connection: it draws on the same allowance as the peer's ICE restarts,
// and the connection that takes its place goes on with the pair's candidates' allowance
// where it was, its life's count starting again.
TEST(PeerCandidates, APeersFreshConnectionsShareTheRestartsAllowanceAndKeepTheCandidatesOne) {
    using namespace std::chrono_literals;
    peer::EarlyCandidates early;
    peer::SessionCandidates session;
    const auto& limits = session.budget.limits();
    auto now = peer::Clock::time_point{} + 1h;
    const auto offer = [&](peer::SessionCandidates& s, const std::string& ufrag, int first) {
        s.remote_description_set = false;
        for (int n = first; n < first + 100; ++n) {
            auto c = candidate(n);
            (void)peer::admit_candidate(early, &s, 7, c, now);
        }
        return peer::release_candidates(early, s, 7, description(ufrag, "p"), now).size();
    };
    EXPECT_EQ(offer(session, "u0", 0), peer::remote_candidate_limit);

    // Fresh offers and ICE restarts together: the restarts' burst, then one a while.
    EXPECT_TRUE(peer::admit_fresh_offer(session, 7, now));
    EXPECT_TRUE(peer::admit_remote_offer(session, 7, description("u1", "p"), now));
    for (std::size_t n = 2; n < limits.restart_burst; ++n) EXPECT_TRUE(peer::admit_fresh_offer(session, 7, now));
    EXPECT_FALSE(peer::admit_fresh_offer(session, 7, now)) << "past the burst";
    EXPECT_FALSE(peer::admit_remote_offer(session, 7, description("u2", "p"), now)) << "a restart too";

    peer::SessionCandidates fresh;
    fresh.budget = session.budget.for_fresh_connection();
    EXPECT_EQ(fresh.budget.taken(), 0u);
    EXPECT_FALSE(peer::admit_fresh_offer(fresh, 7, now)) << "the restarts' allowance carried over";
    // The same credentials and candidates again, the candidates' allowance spent: only
    // those that came back since are taken, in a new generation of the new connection.
    now += 10 * limits.refill;
    EXPECT_EQ(offer(fresh, "u0", 0), 10u);
    EXPECT_EQ(fresh.budget.taken(), 10u);
    now += limits.restart_refill;
    EXPECT_TRUE(peer::admit_fresh_offer(fresh, 7, now)) << "one back after a while";
}

// A description's a=candidate lines, from `first` on, and the end of its candidates.
std::string listing(int first, int count) {
    std::string out;
    for (int n = first; n < first + count; ++n)
        out += "a=candidate:" + std::to_string(n) + " 1 udp 2122260223 192.0.2.1 " + std::to_string(1024 + n) +
               " typ host\r\n";
    return out + "a=end-of-candidates\r\n";
}

std::size_t listed(std::string_view sdp) {
    std::size_t count = 0;
    for (auto at = sdp.find("\na=candidate:"); at != std::string_view::npos; at = sdp.find("\na=candidate:", at + 1))
        ++count;
    return count;
}

// The candidates a peer lists in its offer or answer cost the library what trickled
// ones do: past the budget they are left out, the rest of the description kept.
TEST(PeerCandidates, CandidatesListedInADescriptionDrawOnTheSameBudget) {
    using namespace std::chrono_literals;
    const auto bound = peer::remote_candidate_limit;
    auto now = peer::Clock::time_point{} + 1h;
    int next = 0;
    const auto offer = [&](const std::string& ufrag, std::size_t count) {
        auto sdp = description(ufrag, "p") + listing(next, static_cast<int>(count));
        next += static_cast<int>(count);
        return sdp;
    };

    peer::EarlyCandidates early;
    auto flooded = without_life_bound();
    const auto sent = offer("u0", 3000);
    const auto given = peer::described_candidates(flooded, 7, sent, now);
    EXPECT_EQ(listed(given), bound) << "3,000 in one offer";
    EXPECT_EQ(given,
              sent.substr(0, sent.find("a=candidate:" + std::to_string(bound) + " ")) + "a=end-of-candidates\r\n")
        << "the first ones kept, and every other line";
    EXPECT_TRUE(peer::release_candidates(early, flooded, 7, given, now).empty());
    auto trickled = candidate(99999);
    EXPECT_FALSE(peer::admit_candidate(early, &flooded, 7, trickled, now)) << "and no trickled one after them";

    // Offers over ten seconds with a new batch each, every other one with new
    // credentials: together they get what came back meanwhile.
    std::size_t reached = 0;
    for (int r = 0; r < 50; ++r) {
        now += 200ms;
        reached +=
            listed(peer::described_candidates(flooded, 7, offer(r % 2 ? "u0" : "r" + std::to_string(r), bound), now));
    }
    EXPECT_EQ(reached, static_cast<std::size_t>(10s / flooded.budget.limits().refill));

    // This side's own restart: its answer's list finds the budget full.
    flooded.remote_description_set = false;
    EXPECT_EQ(listed(peer::described_candidates(flooded, 7, offer("ours", 3 * bound), now, true)), bound);
}

// An honest peer's few candidates, listed again in each offer it re-sends, and one it
// trickled before, stay in its descriptions however the budget was spent.
TEST(PeerCandidates, AnHonestDescriptionsCandidatesAreLeftWhole) {
    using namespace std::chrono_literals;
    peer::EarlyCandidates early;
    peer::SessionCandidates session;
    const auto now = peer::Clock::time_point{} + 1h;
    const auto trickled = candidate(5);
    struct Step {
        const char* what;
        std::string sdp;
        int flood_before;
        bool restart_asked;
    };
    const Step steps[] = {
        {"the first offer", description("u", "p") + listing(0, 2), 0, false},
        {"the same again after a flood of trickled ones", description("u", "p") + "a=sendonly\r\n" + listing(0, 2), 200,
         false},
        {"listing one trickled before", description("u", "p") + listing(0, 2) + "a=" + trickled.candidate + "\r\n", 0,
         false},
        {"an answer to this side's restart", description("u2", "p2") + listing(10, 4), 200, true},
    };
    for (const auto& step : steps) {
        for (int n = 0; n < step.flood_before; ++n) {
            auto c = n == 0 ? trickled : candidate(1000 + n);
            (void)peer::admit_candidate(early, &session, 7, c, now);
        }
        if (step.restart_asked) session.remote_description_set = false;
        EXPECT_EQ(peer::described_candidates(session, 7, step.sdp, now, step.restart_asked), step.sdp) << step.what;
        (void)peer::release_candidates(early, session, 7, step.sdp, now, step.restart_asked);
    }
}

// Descriptions are carried through as text; nothing else is made.
struct TextBridge final : bridge::Bridge {
    std::shared_ptr<bridge::PeerConnectionFactory> create_peer_connection_factory(bool, bool) override {
        return nullptr;
    }
    [[nodiscard]] std::expected<std::unique_ptr<bridge::SessionDescription>, bridge::Failure>
    create_session_description(std::uint32_t type, const std::string& sdp) override {
        return std::make_unique<wb::testing::TextDescription>(sdp, type);
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::IceCandidate>, bridge::Failure> create_ice_candidate(
        const std::string&, std::int32_t, const std::string&) override {
        return std::unexpected(std::string("no candidates here"));
    }
    void install_log_sink(bridge::LogCallback) override {}
    std::string create_random_uuid() override { return "00000000-0000-4000-8000-000000000000"; }
};

// A connection that keeps the last remote description it was given.
struct RemoteKeeper final : wb::testing::IdlePeerConnection {
    std::optional<std::string> remote;
    void set_remote_description(std::unique_ptr<bridge::SessionDescription> description, Done done) override {
        remote = description->to_string();
        done({});
    }
};

// `sections` audio sections of one transport, with the line ending `eol`.
std::string sectioned(int sections, const std::string& eol = "\r\n") {
    std::string sdp = "v=0" + eol + "o=- 1 1 IN IP4 0.0.0.0" + eol;
    for (int n = 0; n < sections; ++n)
        sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111" + eol + "a=mid:" + std::to_string(n) + eol + "a=ice-ufrag:u" + eol +
               "a=ice-pwd:p" + eol + "a=sendonly" + eol;
    return sdp;
}

// A direct peer's offer or answer with more media sections than a connection takes
// would hold the library's threads for as long as the call lasts: it is refused before
// the library parses it, however its lines end, and the call fails as on any bad SDP.
TEST(PeerDescriptions, MoreMediaSectionsThanAConnectionTakesNeverReachTheLibrary) {
    static const bool installed = [] {
        bridge::install(std::make_shared<TextBridge>());
        return true;
    }();
    (void)installed;
    const auto bound = static_cast<int>(wb::kMaxMediaSections);
    struct Case {
        const char* what;
        std::string sdp;
        wb::SdpType type;
        std::string error;  // empty: taken
    };
    const Case cases[] = {
        {"an offer at the bound", sectioned(bound), wb::SdpType::Offer, ""},
        {"an offer with one more", sectioned(bound + 1), wb::SdpType::Offer,
         "the offer has 257 media sections, more than the 256 accepted"},
        {"an answer with 3000", sectioned(3000), wb::SdpType::Answer,
         "the answer has 3000 media sections, more than the 256 accepted"},
        {"line ends without CR", sectioned(bound + 1, "\n"), wb::SdpType::Answer,
         "the answer has 257 media sections, more than the 256 accepted"},
        {"the first line a section", "m=audio 9 RTP/AVP 0\r\n" + sectioned(bound), wb::SdpType::Offer,
         "the offer has 257 media sections, more than the 256 accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        auto fake = std::make_shared<RemoteKeeper>();
        wb::PeerConnection connection(std::make_shared<wb::PeerObserverHandlers>(), fake);
        auto set = oru::test::run(io, peer::remote_description(connection, c.sdp, c.type));
        if (c.error.empty()) {
            EXPECT_TRUE(set);
            EXPECT_EQ(fake->remote, c.sdp);
        } else {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error(), c.error);
            EXPECT_FALSE(fake->remote) << "the library was given it";
        }
    }
}

}  // namespace
