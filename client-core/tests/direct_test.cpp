// Direct calls in the client core: the pair table's transitions and the order of
// their effects, the joined call driving a recording driver and telling the page,
// the media state the pairs get, the requests to the service (renewal, signals,
// leave) and the direct-voice notice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <future>
#include <mutex>

#include "client_support.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/wire/gateway.hpp"
#include "oru/wire/shell.hpp"
#include "raw_server.hpp"
#include "voice_fakes.hpp"
#include "media_state.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace fx = cc::direct_effect;
using m::Snowflake;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr Snowflake me{1};
constexpr Snowflake peer{2};
constexpr Snowflake guild{100};
constexpr Snowflake channel{200};

std::string n(Snowflake s) { return std::to_string(s.value); }

std::string describe(const cc::DirectEffect& effect) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, fx::StartOffer>)
                return "offer " + n(e.pair.pair_id);
            else if constexpr (std::is_same_v<E, fx::AnswerOffer>)
                return "answer " + n(e.pair.pair_id) + " " +
                       (e.sdp.size() <= 64 ? e.sdp : std::to_string(e.sdp.size()) + " bytes");
            else if constexpr (std::is_same_v<E, fx::ApplyAnswer>)
                return "apply " + n(e.pair_id) + " " + e.sdp;
            else if constexpr (std::is_same_v<E, fx::AddCandidate>)
                return "candidate " + n(e.pair_id) + " " + e.candidate;
            else if constexpr (std::is_same_v<E, fx::RestartIce>)
                return "restart " + n(e.pair_id);
            else if constexpr (std::is_same_v<E, fx::ClosePair>)
                return "close " + n(e.pair_id);
            else if constexpr (std::is_same_v<E, fx::SendSignal>)
                return "signal " + n(e.pair_id) + " " + std::string(oru::wire::wire_name(e.kind)) +
                       (e.reason ? " " + std::string(oru::wire::wire_name(*e.reason)) : "");
            else
                return "changed " + n(e.pair.pair_id) + " " + std::string(oru::wire::wire_name(e.pair.state)) +
                       (e.pair.closed ? " closed " + std::string(oru::wire::wire_name(*e.pair.closed)) : "");
        },
        effect);
}
std::vector<std::string> describe(const cc::DirectEffects& effects) {
    std::vector<std::string> out;
    for (const auto& e : effects) out.push_back(describe(e));
    return out;
}
using Lines = std::vector<std::string>;

m::DirectSignal signal(m::DirectSignalKind kind, Snowflake pair, Snowflake offerer, Snowflake answerer,
                       std::optional<std::string> data = std::nullopt,
                       std::optional<m::DirectCloseReason> reason = std::nullopt, Snowflake in_channel = channel) {
    return {pair, guild, in_channel, offerer, answerer, std::nullopt, kind, std::move(data), reason};
}

struct TableFixture : ::testing::Test {
    Clock::time_point t0 = Clock::now();
    cc::DirectPairTable table{me, guild, channel, 15};
};

TEST_F(TableFixture, TheOffererOfAGrantPairStartsTheConnection) {
    EXPECT_EQ(describe(table.open_pair(Snowflake{5}, peer, me, t0)), (Lines{"offer 5", "changed 5 connecting"}));
    EXPECT_EQ(describe(table.open_pair(Snowflake{6}, Snowflake{3}, Snowflake{3}, t0)), (Lines{"changed 6 connecting"}));
    // An id already there changes nothing, whatever it says now.
    EXPECT_TRUE(table.open_pair(Snowflake{6}, Snowflake{9}, me, t0).empty());
    // A newer pair with the same member replaces the old one, which is reported closed first.
    EXPECT_EQ(describe(table.open_pair(Snowflake{7}, peer, peer, t0)),
              (Lines{"close 5", "changed 5 connecting closed other", "changed 7 connecting"}));
    ASSERT_EQ(table.size(), 2u);
}

// A member's older pair (a smaller id) is closed at the service once a newer one is
// opened: its late open, offer or listing leaves the member's current pair alone, while
// a newer one still replaces it.
TEST_F(TableFixture, AnOlderPairOfAMemberDoesNotDisplaceItsNewerPair) {
    using K = m::DirectSignalKind;
    (void)table.open_pair(Snowflake{5}, peer, me, t0);
    auto from_peer = [](m::DirectSignal s) {
        s.from = peer;
        return s;
    };
    EXPECT_TRUE(table.on_direct_signal(from_peer(signal(K::offer, Snowflake{4}, peer, me, "sdp-old")), t0).empty());
    EXPECT_TRUE(table.on_direct_signal(signal(K::open, Snowflake{4}, me, peer), t0).empty());
    EXPECT_TRUE(table.open_listed_pairs({{Snowflake{4}, peer, peer, m::DirectPairState::unknown}}, t0).empty());
    ASSERT_EQ(table.pairs_snapshot().size(), 1u);
    EXPECT_EQ(table.pairs_snapshot()[0].pair_id, Snowflake{5});
    EXPECT_EQ(describe(table.on_direct_signal(from_peer(signal(K::offer, Snowflake{6}, peer, me, "sdp-new")), t0)),
              (Lines{"close 5", "changed 5 connecting closed other", "changed 6 connecting", "answer 6 sdp-new"}));
}

// The service's ids: milliseconds above a worker number. Two workers whose clocks
// differ can give a newer pair the smaller id.
constexpr Snowflake snowflake(std::uint64_t ms, std::uint64_t worker) { return Snowflake{ms << 22 | worker << 12}; }

// A renewal asked for after the member's pair here was opened, that lists another
// pair of theirs and not the held one, shows the held one gone at the service: the
// listed pair takes its place whatever the ids say. A list that may be older than the
// held pair leaves the id rule to decide.
TEST_F(TableFixture, AFreshListReplacesAPairItNoLongerNamesWhateverTheIds) {
    const auto held = snowflake(1000, 5);
    const auto earlier_id = snowflake(990, 1);  // a newer pair from a worker behind
    const auto later_id = snowflake(1010, 1);
    const auto listed = [](Snowflake id) { return m::DirectPair{id, peer, peer, m::DirectPairState::unknown}; };
    const auto replaced_by = [&](Snowflake id) {
        return Lines{"close " + n(held), "changed " + n(held) + " failed closed other",
                     "changed " + n(id) + " connecting"};
    };
    struct Case {
        const char* name;
        std::vector<m::DirectPair> list;
        std::optional<Clock::duration> asked_after_open;  // none: unknown (the grant)
        Lines effects;
    };
    const Case cases[] = {
        {"inverted ids, asked after the pair opened", {listed(earlier_id)}, 1s, replaced_by(earlier_id)},
        {"inverted ids, asked before the pair opened", {listed(earlier_id)}, -1s, {}},
        {"inverted ids, asked as the pair opened", {listed(earlier_id)}, 0s, {}},
        {"inverted ids, asked at an unknown time", {listed(earlier_id)}, std::nullopt, {}},
        {"inverted ids, the held pair still listed", {listed(earlier_id), listed(held)}, 1s, {}},
        {"rising ids, asked after the pair opened", {listed(later_id)}, 1s, replaced_by(later_id)},
        {"rising ids, asked before the pair opened", {listed(later_id)}, -1s, replaced_by(later_id)},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15};
        const auto opened = t0 + 1min;
        (void)table.on_direct_signal(signal(m::DirectSignalKind::open, held, me, peer), opened);
        // Connected, then lost twice, its close never came: the member shows failed.
        (void)table.on_pair_connected(held);
        (void)table.on_pair_lost(held, opened + 10s);
        (void)table.on_pair_lost(held, opened + 11s);
        std::optional<Clock::time_point> asked_at;
        if (c.asked_after_open) asked_at = opened + *c.asked_after_open;
        EXPECT_EQ(describe(table.open_listed_pairs(c.list, opened + 20s, asked_at)), c.effects) << c.name;
        ASSERT_EQ(table.size(), 1u) << c.name;
        EXPECT_EQ(table.pairs_snapshot()[0].pair_id, c.effects.empty() ? held : c.list[0].pair_id) << c.name;
    }
}

// Once a fresh list has shown a pair gone, a late signal of it (one the service relayed
// before closing it) does not bring it back over the member's current pair.
TEST_F(TableFixture, APairAFreshListShowedGoneIsNotOpenedAgain) {
    using K = m::DirectSignalKind;
    const auto held = snowflake(1000, 5);
    const auto current = snowflake(990, 1);
    (void)table.open_pair(held, peer, me, t0);
    (void)table.open_listed_pairs({{current, peer, peer, m::DirectPairState::unknown}}, t0 + 10s, t0 + 5s);
    auto late_offer = signal(K::offer, held, peer, me, "sdp-old");
    late_offer.from = peer;
    EXPECT_TRUE(table.on_direct_signal(late_offer, t0 + 11s).empty());
    EXPECT_TRUE(table.on_direct_signal(signal(K::open, held, me, peer), t0 + 11s).empty());
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.pairs_snapshot()[0].pair_id, current);
}

// A renewal answered before the service closed a pair may still name it: the closed
// pair is not opened again, whether the close found it here or came before it was.
TEST_F(TableFixture, AListAnsweredBeforeAPairsCloseDoesNotOpenItAgain) {
    using K = m::DirectSignalKind;
    const std::vector<m::DirectPair> stale{{Snowflake{5}, peer, me, m::DirectPairState::unknown}};
    struct Case {
        const char* name;
        bool held_when_closed;
        std::optional<Clock::duration> asked_at;  // after t0
    };
    for (const auto& c : {Case{"closed while held, list of unknown age", true, std::nullopt},
                          Case{"closed while held, list asked after the open", true, 1s},
                          Case{"closed before it was opened", false, std::nullopt}}) {
        cc::DirectPairTable table{me, guild, channel, 15};
        if (c.held_when_closed) (void)table.open_listed_pairs(stale, t0);
        (void)table.on_direct_signal(signal(K::close, Snowflake{5}, me, peer, {}, m::DirectCloseReason::left), t0 + 2s);
        std::optional<Clock::time_point> asked_at;
        if (c.asked_at) asked_at = t0 + *c.asked_at;
        EXPECT_TRUE(table.open_listed_pairs(stale, t0 + 3s, asked_at).empty()) << c.name;
        EXPECT_EQ(table.size(), 0u) << c.name;
    }
}

// The closed ids kept are bounded: past the bound the oldest close is forgotten, the
// newest still holds.
TEST_F(TableFixture, TheClosedPairsKeptAreBounded) {
    using K = m::DirectSignalKind;
    const auto kept = cc::DirectPairTable::closed_pairs_kept;
    for (std::uint64_t id = 1; id <= kept + 1; ++id)
        (void)table.on_direct_signal(signal(K::close, Snowflake{id}, me, Snowflake{1000 + id}), t0);
    EXPECT_TRUE(table.open_pair(Snowflake{kept + 1}, Snowflake{1000 + kept + 1}, me, t0).empty());
    EXPECT_EQ(describe(table.open_pair(Snowflake{1}, Snowflake{1001}, me, t0)),
              (Lines{"offer 1", "changed 1 connecting"}));
}

// The bounded marks the table keeps its closed and listed-gone ids in: past the bound
// the oldest mark goes; marking an id kept changes its value and not its place; one
// unmarked and marked again is the newest, and no stale place of it pushes it out.
TEST(DirectIdMarks, TheOldestMarkGoesFirst) {
    cc::BoundedIdMarks<int> marks{3};
    const auto kept = [&] {
        std::vector<std::uint64_t> out;
        for (std::uint64_t id = 1; id <= 9; ++id)
            if (marks.contains(Snowflake{id})) out.push_back(id);
        return out;
    };
    for (std::uint64_t id = 1; id <= 3; ++id) marks.mark(Snowflake{id}, static_cast<int>(id));
    marks.mark(Snowflake{1}, 10);  // marked twice: still the oldest
    ASSERT_NE(marks.find(Snowflake{1}), nullptr);
    EXPECT_EQ(*marks.find(Snowflake{1}), 10);
    marks.mark(Snowflake{4}, 4);
    EXPECT_EQ(kept(), (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(marks.find(Snowflake{1}), nullptr);
    // Unmarked and marked again, 2 goes to the back: 3 and 4 go before it.
    for (int round = 0; round < 3; ++round) {
        marks.unmark(Snowflake{2});
        EXPECT_FALSE(marks.contains(Snowflake{2}));
        marks.mark(Snowflake{2}, 20 + round);
    }
    marks.mark(Snowflake{5}, 5);
    EXPECT_EQ(kept(), (std::vector<std::uint64_t>{2, 4, 5}));
    marks.mark(Snowflake{6}, 6);
    EXPECT_EQ(kept(), (std::vector<std::uint64_t>{2, 5, 6}));
    ASSERT_NE(marks.find(Snowflake{2}), nullptr);
    EXPECT_EQ(*marks.find(Snowflake{2}), 22);
    marks.mark(Snowflake{7}, 7);
    EXPECT_EQ(kept(), (std::vector<std::uint64_t>{5, 6, 7}));
    EXPECT_EQ(marks.size(), 3u);
}

// The service's closes are kept whatever the table holds; a member's only for a pair
// held with them: made-up ids of a member push none of the service's out.
TEST_F(TableFixture, AMembersClosesOfPairsNotHeldWithThemAreNotKept) {
    using K = m::DirectSignalKind;
    const auto from_peer = [&](m::DirectSignal s) {
        s.from = peer;
        return s;
    };
    (void)table.on_direct_signal(signal(K::close, Snowflake{1}, me, peer), t0);
    for (std::uint64_t id = 100; id <= 100 + cc::DirectPairTable::closed_pairs_kept; ++id)
        (void)table.on_direct_signal(from_peer(signal(K::close, Snowflake{id}, peer, me)), t0);
    EXPECT_TRUE(table.open_pair(Snowflake{1}, peer, me, t0).empty()) << "the service's close is kept";
    EXPECT_EQ(describe(table.open_pair(Snowflake{100}, peer, me, t0)), (Lines{"offer 100", "changed 100 connecting"}))
        << "a member's close of a pair not held does not keep the service from opening it";
    EXPECT_EQ(describe(table.on_direct_signal(from_peer(signal(K::close, Snowflake{100}, me, peer)), t0)),
              (Lines{"close 100", "changed 100 connecting closed other"}));
    EXPECT_TRUE(table.open_pair(Snowflake{100}, peer, me, t0).empty()) << "a member's close of a pair held is kept";
}

// A member who left and joined again, their old pair's close lost, may get a new pair
// with the smaller id; as its offerer they offer it at once, while the old pair is
// held, and the offer is dropped. The list that then opens the new pair answers that
// offer, so the member connects without a retry.
TEST_F(TableFixture, AnOfferDroppedForAnOlderIdIsAnsweredWhenItsPairOpens) {
    using K = m::DirectSignalKind;
    const auto held = snowflake(1000, 5);
    const auto rejoined = snowflake(990, 1);
    const auto other = snowflake(995, 1);
    const auto offer = [&](Snowflake pair, std::string sdp) {
        auto s = signal(K::offer, pair, peer, me, std::move(sdp));
        s.from = peer;
        return s;
    };
    const auto listed = [](Snowflake id) { return m::DirectPair{id, peer, peer, m::DirectPairState::unknown}; };
    const Lines replaced{"close " + n(held), "changed " + n(held) + " connecting closed other",
                         "changed " + n(rejoined) + " connecting"};
    const auto answered = [&](const std::string& sdp) {
        auto lines = replaced;
        lines.push_back("answer " + n(rejoined) + " " + sdp);
        return lines;
    };
    struct Case {
        const char* name;
        std::vector<std::string> offers;  // the member's offers of the new pair, in order
        Clock::duration list_after;       // after the first offer
        bool close_came_late;             // the old pair's close comes, then a list of unknown age
        Snowflake listed_pair;
        Lines effects;
    };
    const Case cases[] = {
        {"a fresh list opens the pair", {"sdp-1"}, 5s, false, rejoined, answered("sdp-1")},
        {"the latest of two offers", {"sdp-1", "sdp-2"}, 5s, false, rejoined, answered("sdp-2")},
        {"the late close, then any list",
         {"sdp-1"},
         5s,
         true,
         rejoined,
         Lines{"changed " + n(rejoined) + " connecting", "answer " + n(rejoined) + " sdp-1"}},
        {"the list after the connect timeout", {"sdp-1"}, 15s, false, rejoined, replaced},
        {"the list opens another pair",
         {"sdp-1"},
         5s,
         false,
         other,
         Lines{"close " + n(held), "changed " + n(held) + " connecting closed other",
               "changed " + n(other) + " connecting"}},
        {"an offer too long to keep",
         {std::string(cc::DirectPairTable::kept_offer_bytes + 1, 'x')},
         5s,
         false,
         rejoined,
         replaced},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15};
        (void)table.on_direct_signal(signal(K::open, held, peer, me), t0);
        // The new pair's open and its offer, while the old pair is held, change nothing.
        EXPECT_TRUE(table.on_direct_signal(signal(K::open, rejoined, peer, me), t0 + 1min).empty()) << c.name;
        for (const auto& sdp : c.offers)
            EXPECT_TRUE(table.on_direct_signal(offer(rejoined, sdp), t0 + 1min).empty()) << c.name;
        const auto list_at = t0 + 1min + c.list_after;
        if (c.close_came_late) {
            (void)table.on_direct_signal(signal(K::close, held, peer, me), list_at - 1s);
            EXPECT_EQ(describe(table.open_listed_pairs({listed(c.listed_pair)}, list_at)), c.effects) << c.name;
        } else {
            EXPECT_EQ(describe(table.open_listed_pairs({listed(c.listed_pair)}, list_at, t0 + 30s)), c.effects)
                << c.name;
        }
        // Answered once: a later list opening nothing answers nothing again.
        EXPECT_TRUE(table.open_listed_pairs({listed(c.listed_pair)}, list_at + 1s, list_at).empty()) << c.name;
    }
}

// A newcomer to a full call offers at once, while a member whose close was lost still
// holds the place: the offer and the candidates that follow it wait for the list that
// shows the member gone, and the newcomer is answered then, candidates after the answer.
TEST(DirectPairKept, ANewcomersOfferRefusedByAFullCallIsAnsweredWhenAListGivesThePlace) {
    using K = m::DirectSignalKind;
    const auto t0 = Clock::now();
    const Snowflake x{20}, y{21}, z{22};
    const auto from_z = [&](K kind, Snowflake pair, std::string data) {
        auto s = signal(kind, pair, z, me, std::move(data));
        s.from = z;
        return s;
    };
    const Lines y_gone_z_opened{"close 11", "changed 11 connected closed other", "changed 12 connecting"};
    const auto answered = [&](std::size_t candidates, bool early = false) {
        auto lines = y_gone_z_opened;
        lines.push_back("answer 12 sdp-z");
        if (early) lines.push_back("candidate 12 early");
        for (std::size_t i = 0; i < candidates; ++i) lines.push_back("candidate 12 c" + std::to_string(i));
        return lines;
    };
    // Room for two others: each member's share is half of what is kept in all.
    const auto share = cc::DirectPairTable::kept_candidate_limit / 2;
    struct Case {
        const char* name;
        std::size_t candidates;      // z sends after the offer
        bool candidate_first;        // one more, of the same pair, before the offer
        Clock::duration list_after;  // after the offer
        Lines effects;
    };
    const Case cases[] = {
        {"the list in time", 2, false, 5s, answered(2)},
        {"a candidate before the offer goes first", 1, true, 5s, answered(1, true)},
        {"more candidates than a member's share", share + 10, false, 5s, answered(share)},
        {"the list after the connect timeout", 2, false, 15s, y_gone_z_opened},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15, 3};  // room for two others
        (void)table.open_listed_pairs(
            {{Snowflake{10}, x, x, m::DirectPairState::unknown}, {Snowflake{11}, y, y, m::DirectPairState::unknown}},
            t0);
        (void)table.on_pair_connected(Snowflake{10});
        (void)table.on_pair_connected(Snowflake{11});
        // y left, its close lost; the service opens z's pair and z offers at once.
        const auto at = t0 + 1min;
        EXPECT_TRUE(table.on_direct_signal(signal(K::open, Snowflake{12}, z, me), at).empty()) << c.name;
        if (c.candidate_first) {
            EXPECT_TRUE(table.on_direct_signal(from_z(K::candidate, Snowflake{12}, "early"), at).empty()) << c.name;
            EXPECT_FALSE(table.wants_fresh_list(at)) << c.name << ": a candidate alone is no offer to answer";
        }
        EXPECT_TRUE(table.on_direct_signal(from_z(K::offer, Snowflake{12}, "sdp-z"), at).empty()) << c.name;
        // A list is wanted for as long as the offer could still be answered.
        EXPECT_TRUE(table.wants_fresh_list(at + 14s)) << c.name << ": no list asked for the kept offer";
        EXPECT_FALSE(table.wants_fresh_list(at + 15s)) << c.name;
        for (std::size_t i = 0; i < c.candidates; ++i)
            EXPECT_TRUE(
                table.on_direct_signal(from_z(K::candidate, Snowflake{12}, "c" + std::to_string(i)), at).empty())
                << c.name;
        const auto list = std::vector<m::DirectPair>{{Snowflake{10}, x, x, m::DirectPairState::unknown},
                                                     {Snowflake{12}, z, z, m::DirectPairState::unknown}};
        EXPECT_EQ(describe(table.open_listed_pairs(list, at + c.list_after, at)), c.effects) << c.name;
        EXPECT_FALSE(table.wants_fresh_list(at + c.list_after)) << c.name << ": the offer is no longer kept";
        // Answered once.
        EXPECT_TRUE(table.open_listed_pairs(list, at + c.list_after + 1s, at + c.list_after).empty()) << c.name;
    }
}

// Each signal travels as its own request, so a member's first candidates can reach us
// before the offer of their pair, or before the pair is opened: they go with that pair
// (after its answer) once it opens, within the member's share and the connect timeout.
TEST(DirectPairKept, CandidatesThatPassTheirOfferGoWithIt) {
    using K = m::DirectSignalKind;
    const auto t0 = Clock::now();
    const Snowflake z{22};
    const auto from_z = [&](K kind, Snowflake pair, std::string data = "") {
        auto s = signal(kind, pair, z, me, kind == K::open ? std::nullopt : std::optional{std::move(data)});
        if (kind != K::open) s.from = z;
        return s;
    };
    const auto early = [](std::size_t count) {
        Lines lines;
        for (std::size_t i = 0; i < count; ++i) lines.push_back("e" + std::to_string(i));
        return lines;
    };
    const auto candidates_of = [](const Lines& texts) {
        Lines lines;
        for (const auto& t : texts) lines.push_back("candidate 12 " + t);
        return lines;
    };
    const auto joined = [](Lines a, const Lines& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Lines opened_answered{"changed 12 connecting", "answer 12 sdp-z"};
    // No limit given: a call of the ceiling's members, where a member's share is the least.
    const auto share = cc::DirectPairTable::kept_member_candidates_at_least;
    struct Case {
        const char* name;
        std::vector<std::pair<Snowflake, std::string>> first;  // candidates before anything else
        bool service_opens;                                    // an open comes before the offer
        Clock::duration offer_after;
        Lines effects;  // of the open, if any, and the offer
    };
    const Case cases[] = {
        {"the offer opens the pair",
         {{Snowflake{12}, "e0"}, {Snowflake{12}, "e1"}},
         false,
         1s,
         joined(opened_answered, candidates_of({"e0", "e1"}))},
        {"the service opens it first",
         {{Snowflake{12}, "e0"}},
         true,
         1s,
         {"changed 12 connecting", "candidate 12 e0", "answer 12 sdp-z"}},
        {"more than a member's share", {}, false, 1s, joined(opened_answered, candidates_of(early(share)))},
        {"the connect timeout passed", {{Snowflake{12}, "e0"}}, false, 15s, opened_answered},
        {"a later pair's candidates in place of an earlier's",
         {{Snowflake{11}, "old"}, {Snowflake{12}, "e0"}},
         false,
         1s,
         joined(opened_answered, candidates_of({"e0"}))},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15};
        auto first = c.first;
        if (first.empty())
            for (const auto& text : early(share + 5)) first.emplace_back(Snowflake{12}, text);
        for (const auto& [pair, text] : first)
            EXPECT_TRUE(table.on_direct_signal(from_z(K::candidate, pair, text), t0).empty()) << c.name;
        const auto at = t0 + c.offer_after;
        auto effects = c.service_opens ? describe(table.on_direct_signal(from_z(K::open, Snowflake{12}), at)) : Lines{};
        effects = joined(effects, describe(table.on_direct_signal(from_z(K::offer, Snowflake{12}, "sdp-z"), at)));
        EXPECT_EQ(effects, c.effects) << c.name;
        // Handed over once.
        EXPECT_EQ(describe(table.on_direct_signal(from_z(K::offer, Snowflake{12}, "sdp-z"), at)),
                  (Lines{"answer 12 sdp-z"}))
            << c.name;
    }
}

// A member's own share of what is kept leaves room for another's: an in-call member
// that keeps an offer of a made-up pair and sends as many candidates, or as long an
// offer, as it can, does not take the place of a newcomer's candidates.
TEST(DirectPairKept, OneMemberDoesNotUseUpWhatIsKeptForAnother) {
    using K = m::DirectSignalKind;
    const auto t0 = Clock::now();
    const Snowflake h{20}, y{21}, z{22};
    const Snowflake held{1000}, made_up{5}, newcomers{1002};
    const auto from = [](Snowflake member, K kind, Snowflake pair, std::string data) {
        auto s = signal(kind, pair, member, me, std::move(data));
        s.from = member;
        return s;
    };
    // Room for two others: each member's share is half of what is kept in all.
    const auto share = cc::DirectPairTable::kept_candidate_limit / 2;
    const auto z_candidate = [](std::size_t i) { return "z" + std::to_string(i) + std::string(98, '.'); };
    struct Case {
        const char* name;
        std::string h_offer;
        std::size_t h_candidates;
        Lines h_effects;  // of h's made-up pair, once a list shows h's held one gone
    };
    const auto h_answered = [&](std::size_t candidates) {
        Lines lines{"answer 5 x"};
        for (std::size_t i = 0; i < candidates; ++i) lines.push_back("candidate 5 h" + std::to_string(i));
        return lines;
    };
    const Case cases[] = {
        {"as many candidates as it can send", "x", 2 * cc::DirectPairTable::kept_candidate_limit, h_answered(share)},
        {"an offer as long as all that is kept", std::string(cc::DirectPairTable::kept_offer_bytes - 100, 'o'), 0, {}},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15, 3};
        (void)table.open_listed_pairs(
            {{held, h, h, m::DirectPairState::unknown}, {Snowflake{1001}, y, y, m::DirectPairState::unknown}}, t0);
        const auto at = t0 + 1min;
        EXPECT_TRUE(table.on_direct_signal(from(h, K::offer, made_up, c.h_offer), at).empty()) << c.name;
        for (std::size_t i = 0; i < c.h_candidates; ++i)
            (void)table.on_direct_signal(from(h, K::candidate, made_up, "h" + std::to_string(i)), at);
        // y left, its close lost: the newcomer is refused by the full call for now.
        EXPECT_TRUE(table.on_direct_signal(signal(K::open, newcomers, z, me), at).empty()) << c.name;
        EXPECT_TRUE(table.on_direct_signal(from(z, K::offer, newcomers, "sdp-z"), at).empty()) << c.name;
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(table.on_direct_signal(from(z, K::candidate, newcomers, z_candidate(i)), at).empty()) << c.name;
        Lines expected{"close 1001", "changed 1001 connecting closed other", "close 1000",
                       "changed 1000 connecting closed other", "changed 5 connecting"};
        expected.insert(expected.end(), c.h_effects.begin(), c.h_effects.end());
        expected.insert(expected.end(), {"changed 1002 connecting", "answer 1002 sdp-z"});
        for (std::size_t i = 0; i < 3; ++i) expected.push_back("candidate 1002 " + z_candidate(i));
        EXPECT_EQ(describe(table.open_listed_pairs(
                      {{made_up, h, h, m::DirectPairState::unknown}, {newcomers, z, z, m::DirectPairState::unknown}},
                      at + 2s, at + 1s)),
                  expected)
            << c.name;
    }
}

// A kept offer is answered at most once, and never after its pair was closed: a new
// offer of the pair replaces it, a close of the pair drops it. Candidates of another
// pair do not take its place.
TEST_F(TableFixture, AKeptOfferGoesWithANewOfferOrACloseOfItsPair) {
    using K = m::DirectSignalKind;
    const auto held = snowflake(1000, 5);
    const auto rejoined = snowflake(990, 1);
    const auto from_peer = [&](K kind, Snowflake pair, std::optional<std::string> data = std::nullopt) {
        auto s = signal(kind, pair, peer, me, std::move(data));
        s.from = peer;
        return s;
    };
    const auto list = std::vector<m::DirectPair>{{rejoined, peer, peer, m::DirectPairState::unknown}};
    struct Case {
        const char* name;
        std::vector<m::DirectSignal> then;  // after the kept offer
        Lines effects;                      // of the last of them
        Lines listed;                       // of a fresh list naming the kept offer's pair
    };
    const Case cases[] = {
        {"the held pair's close, then a new offer",
         {signal(K::close, held, peer, me), from_peer(K::offer, rejoined, "sdp-2")},
         {"changed " + n(rejoined) + " connecting", "answer " + n(rejoined) + " sdp-2"},
         {}},
        {"a candidate of another pair",
         {from_peer(K::candidate, snowflake(980, 1), "c")},
         {},
         {"close " + n(held), "changed " + n(held) + " connecting closed other",
          "changed " + n(rejoined) + " connecting", "answer " + n(rejoined) + " sdp-1"}},
        {"the member closes the kept offer's pair",
         {from_peer(K::close, rejoined)},
         {},
         {"close " + n(held), "changed " + n(held) + " connecting closed other",
          "changed " + n(rejoined) + " connecting"}},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15};
        (void)table.on_direct_signal(signal(K::open, held, peer, me), t0);
        EXPECT_TRUE(table.on_direct_signal(from_peer(K::offer, rejoined, "sdp-1"), t0 + 1s).empty()) << c.name;
        cc::DirectEffects last;
        for (const auto& s : c.then) last = table.on_direct_signal(s, t0 + 2s);
        EXPECT_EQ(describe(last), c.effects) << c.name;
        EXPECT_EQ(describe(table.open_listed_pairs(list, t0 + 3s, t0 + 2s)), c.listed) << c.name;
    }
}

// Offers are kept of no more members than the table's ceiling of peers, whatever room
// the call has.
TEST(DirectPairKept, OffersAreKeptOfNoMoreMembersThanThePeerCeiling) {
    using K = m::DirectSignalKind;
    const auto t0 = Clock::now();
    const auto newcomer = [](std::size_t i) { return Snowflake{5000 + i}; };
    const auto pair_of = [](std::size_t i) { return Snowflake{1000 + i}; };
    for (const std::size_t listed : {cc::DirectPairTable::peer_ceiling - 1, cc::DirectPairTable::peer_ceiling}) {
        cc::DirectPairTable table{me, guild, channel, 15, 2};  // room for one other
        (void)table.open_pair(Snowflake{10}, Snowflake{20}, me, t0);
        for (std::size_t i = 0; i <= cc::DirectPairTable::peer_ceiling; ++i) {
            auto offer = signal(K::offer, pair_of(i), newcomer(i), me, "sdp");
            offer.from = newcomer(i);
            EXPECT_TRUE(table.on_direct_signal(offer, t0 + 1s).empty()) << i;
        }
        auto expected =
            Lines{"close 10", "changed 10 connecting closed other", "changed " + n(pair_of(listed)) + " connecting"};
        if (listed < cc::DirectPairTable::peer_ceiling) expected.push_back("answer " + n(pair_of(listed)) + " sdp");
        EXPECT_EQ(describe(table.open_listed_pairs(
                      {{pair_of(listed), newcomer(listed), newcomer(listed), m::DirectPairState::unknown}}, t0 + 2s,
                      t0 + 1s)),
                  expected)
            << listed;
    }
}

// Each list asked for counts against the members whose kept offers wait for it: a
// member that keeps offering pairs no list opens (ids it made up) asks for a few early
// lists only, however often it offers again, while a newcomer still asks for its own.
// What it keeps is still answered by a list that opens it, and once the service opens
// a pair with the member its count starts again.
TEST(DirectPairKept, AMemberWhoseOffersNoListOpensAsksForAFewListsOnly) {
    using K = m::DirectSignalKind;
    const auto t0 = Clock::now();
    const Snowflake h{20}, y{21}, z{22};
    const auto from = [](Snowflake member, K kind, Snowflake pair, std::string data) {
        auto s = signal(kind, pair, member, me, std::move(data));
        s.from = member;
        return s;
    };
    const auto listed = [](std::uint64_t pair, Snowflake member) {
        return m::DirectPair{Snowflake{pair}, member, member, m::DirectPairState::unknown};
    };
    cc::DirectPairTable table{me, guild, channel, 15, 3};  // room for two others
    (void)table.open_listed_pairs({listed(1000, h), listed(1001, y)}, t0);
    auto at = t0 + 1min;
    // h holds pair 1000: its offer of pair 5 is kept under the id rule.
    EXPECT_TRUE(table.on_direct_signal(from(h, K::offer, Snowflake{5}, "sdp-1"), at).empty());
    for (std::size_t i = 0; i < cc::DirectPairTable::early_lists_per_member; ++i) {
        EXPECT_TRUE(table.wants_fresh_list(at)) << i;
        table.fresh_list_asked(at);
        EXPECT_TRUE(table.open_listed_pairs({listed(1000, h), listed(1001, y)}, at + 1s, at).empty()) << i;
        at += 2s;
        // Offering again, the same pair or another, does not start the count again.
        EXPECT_TRUE(table.on_direct_signal(from(h, K::offer, Snowflake{6 - i % 2}, "sdp-2"), at).empty()) << i;
    }
    EXPECT_FALSE(table.wants_fresh_list(at)) << "h's lists are used up";
    // y left, its close lost: the newcomer z, refused by the full call, asks for its own.
    EXPECT_TRUE(table.on_direct_signal(signal(K::open, Snowflake{1002}, z, me), at).empty());
    EXPECT_TRUE(table.on_direct_signal(from(z, K::offer, Snowflake{1002}, "sdp-z"), at).empty());
    EXPECT_TRUE(table.wants_fresh_list(at)) << "h's lists used up z's";
    table.fresh_list_asked(at);
    // A list that opens h's kept pair still answers it.
    EXPECT_EQ(describe(table.open_listed_pairs({listed(6, h), listed(1002, z)}, at + 1s, at)),
              (Lines{"close 1001", "changed 1001 connecting closed other", "close 1000",
                     "changed 1000 connecting closed other", "changed 6 connecting", "answer 6 sdp-2",
                     "changed 1002 connecting", "answer 1002 sdp-z"}));
    // The service opened pair 6 with h: h's offer of an older pair asks for lists again.
    EXPECT_TRUE(table.on_direct_signal(from(h, K::offer, Snowflake{4}, "sdp-3"), at + 2s).empty());
    EXPECT_TRUE(table.wants_fresh_list(at + 2s)) << "h's count did not start again";
}

// In a full call, a newcomer whose pair we offer waits for our offer as one who offers
// waits for our answer: the list that shows the place free is wanted at once, for as
// long as the newcomer waits, and it starts the offer. Nothing is kept for a pair the
// service closed or one a list already opened.
TEST(DirectPairKept, ANewcomerWeOfferToInAFullCallWantsTheListThatGivesThePlace) {
    using K = m::DirectSignalKind;
    const auto t0 = Clock::now();
    const Snowflake x{20}, y{21}, z{22};
    const auto listed = [](std::uint64_t pair, Snowflake member, Snowflake offerer) {
        return m::DirectPair{Snowflake{pair}, member, offerer, m::DirectPairState::unknown};
    };
    struct Case {
        const char* name;
        bool by_list;   // the service's lagging list names the newcomer's pair, not an open
        bool closed;    // the service closes the newcomer's pair then
        Lines effects;  // of a list that shows y gone
    };
    const Lines started{"close 11", "changed 11 connected closed other", "offer 12", "changed 12 connecting"};
    const Case cases[] = {
        {"opened", false, false, started},
        {"listed", true, false, started},
        {"opened, then closed", false, true, {"close 11", "changed 11 connected closed other"}},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15, 3};  // room for two others
        (void)table.open_listed_pairs({listed(10, x, x), listed(11, y, y)}, t0);
        (void)table.on_pair_connected(Snowflake{10});
        (void)table.on_pair_connected(Snowflake{11});
        const auto at = t0 + 1min;
        const auto refused =
            c.by_list ? table.open_listed_pairs({listed(10, x, x), listed(11, y, y), listed(12, z, me)}, at, at)
                      : table.on_direct_signal(signal(K::open, Snowflake{12}, me, z), at);
        EXPECT_TRUE(refused.empty()) << c.name;
        EXPECT_TRUE(table.wants_fresh_list(at + 14s)) << c.name << ": no list asked for the newcomer";
        EXPECT_FALSE(table.wants_fresh_list(at + 15s)) << c.name;
        if (c.closed) {
            EXPECT_TRUE(table.on_direct_signal(signal(K::close, Snowflake{12}, me, z), at).empty()) << c.name;
            EXPECT_FALSE(table.wants_fresh_list(at)) << c.name;
        }
        EXPECT_EQ(describe(table.open_listed_pairs({listed(10, x, x), listed(12, z, me)}, at + 5s, at)), c.effects)
            << c.name;
        EXPECT_FALSE(table.wants_fresh_list(at + 5s)) << c.name;
    }
}

// A member's count of early lists starts again when they leave, as the service shows
// it (its close of their last pair, a list without them) or when the service opens
// their pair, even one their own offer opened first. Nothing the member does alone
// starts it again: not their offer opening a pair, not their own close, and not a list
// that names the pair they hold (or a member offering made-up ids would keep the
// renewal going).
TEST(DirectPairKept, AMembersCountOfListsStartsAgainOnlyWhenTheServiceShowsThemLeaveOrRejoin) {
    using K = m::DirectSignalKind;
    using Table = cc::DirectPairTable;
    using Instant = Table::Instant;
    const auto t0 = Clock::now();
    const Snowflake h{20};
    const auto from = [](K kind, Snowflake pair, std::optional<std::string> data = std::nullopt) {
        auto s = signal(kind, pair, Snowflake{20}, me, std::move(data));
        s.from = Snowflake{20};
        return s;
    };
    const auto listed = [](std::uint64_t pair) {
        return m::DirectPair{Snowflake{pair}, Snowflake{20}, Snowflake{20}, m::DirectPairState::unknown};
    };
    const auto service_close = [&](Table& t, Instant at) {
        (void)t.on_direct_signal(signal(K::close, Snowflake{1000}, h, me, std::nullopt, m::DirectCloseReason::left),
                                 at);
    };
    const auto list_without_h = [&](Table& t, Instant at) { (void)t.open_listed_pairs({}, at + 1s, at); };
    const auto own_close = [&](Table& t, Instant at) { (void)t.on_direct_signal(from(K::close, Snowflake{1000}), at); };
    const auto offers_next = [&](Table& t, Instant at) {
        EXPECT_THAT(describe(t.on_direct_signal(from(K::offer, Snowflake{2000}, "sdp-r"), at + 1s)),
                    ::testing::Contains("answer 2000 sdp-r"));
    };
    const auto service_opens_next = [&](Table& t, Instant at) {
        EXPECT_TRUE(t.on_direct_signal(signal(K::open, Snowflake{2000}, h, me), at + 2s).empty());
    };
    const auto lists_next = [&](Table& t, Instant at) {
        EXPECT_TRUE(t.open_listed_pairs({listed(2000)}, at + 3s, at + 2s).empty());
    };
    struct Case {
        const char* name;
        std::vector<std::function<void(Table&, Instant)>> steps;  // h ends holding pair 2000
        bool count_started_again;
    };
    const Case cases[] = {
        {"the service closes h's pair, h's offer opens the next", {service_close, offers_next, lists_next}, true},
        {"a list shows h gone, h's offer opens the next", {list_without_h, offers_next, lists_next}, true},
        {"h's close is lost, h's offer comes before the service's open", {offers_next, service_opens_next}, true},
        {"only h's offer opens the next pair", {offers_next}, false},
        {"h closes its own pair and offers the next", {own_close, offers_next}, false},
        {"h's offer opens the next and a list names it", {offers_next, lists_next}, false},
    };
    for (const auto& c : cases) {
        Table table{me, guild, channel, 15, 3};  // room for two others
        (void)table.open_listed_pairs({listed(1000)}, t0);
        auto at = t0 + 1min;
        // h holds pair 1000: its offer of pair 5 is kept under the id rule and uses up its lists.
        EXPECT_TRUE(table.on_direct_signal(from(K::offer, Snowflake{5}, "sdp"), at).empty()) << c.name;
        for (std::size_t i = 0; i < Table::early_lists_per_member; ++i) {
            ASSERT_TRUE(table.wants_fresh_list(at)) << c.name << " " << i;
            table.fresh_list_asked(at);
            EXPECT_TRUE(table.open_listed_pairs({listed(1000)}, at + 1s, at).empty()) << c.name;
            at += 2s;
        }
        ASSERT_FALSE(table.wants_fresh_list(at)) << c.name;
        at += 20s;  // the kept offer is past its time
        for (const auto& step : c.steps) step(table, at);
        // h's pair is lost again and a worker behind gives h a smaller id: that offer is kept.
        EXPECT_TRUE(table.on_direct_signal(from(K::offer, Snowflake{1500}, "sdp-2"), at + 5s).empty()) << c.name;
        EXPECT_EQ(table.wants_fresh_list(at + 5s), c.count_started_again) << c.name;
    }
}

// A newcomer that a full call refused, whom we would offer to, leaves and rejoins: the
// service's close of the refused pair starts their count again, and the new refused
// pair asks for the list that gives the place.
TEST(DirectPairKept, ARefusedNewcomerWhoLeavesAndRejoinsAsksForListsAgain) {
    using K = m::DirectSignalKind;
    const Snowflake x{20}, z{22};
    const auto listed = [](std::uint64_t pair, Snowflake member, Snowflake offerer) {
        return m::DirectPair{Snowflake{pair}, member, offerer, m::DirectPairState::unknown};
    };
    const auto t0 = Clock::now();
    cc::DirectPairTable table{me, guild, channel, 15, 2};  // room for one other
    (void)table.open_listed_pairs({listed(10, x, x)}, t0);
    (void)table.on_pair_connected(Snowflake{10});
    auto at = t0 + 1min;
    EXPECT_TRUE(table.on_direct_signal(signal(K::open, Snowflake{12}, me, z), at).empty());
    for (std::size_t i = 0; i < cc::DirectPairTable::early_lists_per_member; ++i) {
        ASSERT_TRUE(table.wants_fresh_list(at)) << i;
        table.fresh_list_asked(at);
        EXPECT_TRUE(table.open_listed_pairs({listed(10, x, x), listed(12, z, me)}, at + 1s, at).empty()) << i;
        at += 2s;
    }
    ASSERT_FALSE(table.wants_fresh_list(at));
    EXPECT_TRUE(table.on_direct_signal(signal(K::close, Snowflake{12}, me, z), at).empty());
    at += 30s;
    EXPECT_TRUE(table.on_direct_signal(signal(K::open, Snowflake{14}, me, z), at).empty());
    EXPECT_TRUE(table.wants_fresh_list(at)) << "the rejoined newcomer asks for no list";
    table.fresh_list_asked(at);
    // x left, its close lost: the list that shows it starts our offer to z.
    EXPECT_EQ(describe(table.open_listed_pairs({listed(14, z, me)}, at + 1s, at)),
              (Lines{"close 10", "changed 10 connected closed other", "offer 14", "changed 14 connecting"}));
}

// The counts are kept for at most as many members as may have something kept: when
// another member needs one, the count of the member with nothing kept that was counted
// longest ago makes room, and the others keep theirs.
TEST(DirectPairKept, AFullCountOfListsMakesRoomWithTheOldestCountOnly) {
    using K = m::DirectSignalKind;
    using Table = cc::DirectPairTable;
    const Snowflake x{20};
    const auto offer = [](std::uint64_t member, std::uint64_t pair) {
        auto s = signal(K::offer, Snowflake{pair}, Snowflake{member}, me, "s");
        s.from = Snowflake{member};
        return s;
    };
    const auto use_up = [](Table& t, Table::Instant at) {
        for (std::size_t i = 0; i < Table::early_lists_per_member; ++i) t.fresh_list_asked(at);
        ASSERT_FALSE(t.wants_fresh_list(at));
    };
    const auto t0 = Clock::now();
    Table table{me, guild, channel, 15, 2};  // room for one other: every newcomer's offer is kept
    (void)table.open_pair(Snowflake{10}, x, x, t0);
    // Member 5000 uses up its lists first, then 63 others theirs, once 5000's offer is past.
    auto at = t0 + 1min;
    EXPECT_TRUE(table.on_direct_signal(offer(5000, 9000), at).empty());
    use_up(table, at);
    at += 20s;
    for (std::uint64_t i = 1; i < Table::peer_ceiling; ++i)
        EXPECT_TRUE(table.on_direct_signal(offer(5000 + i, 9000 + i), at).empty()) << i;
    use_up(table, at);
    // A newcomer, once those offers are past, is counted in place of 5000 only.
    at += 20s;
    EXPECT_TRUE(table.on_direct_signal(offer(7777, 9999), at).empty());
    ASSERT_TRUE(table.wants_fresh_list(at));
    use_up(table, at);
    EXPECT_TRUE(table.on_direct_signal(offer(5001, 9101), at).empty());
    EXPECT_FALSE(table.wants_fresh_list(at)) << "a count of a member with used-up lists was dropped";
    EXPECT_TRUE(table.on_direct_signal(offer(5000, 9100), at).empty());
    EXPECT_TRUE(table.wants_fresh_list(at)) << "another count than the oldest made room";
}

// Candidates that come before a pair opens are kept for the member's offer: when the
// service opens the pair with us as its offerer, they answer no offer of ours and are
// dropped.
TEST_F(TableFixture, EarlyCandidatesOfAPairWeOfferAreDropped) {
    auto candidate = signal(m::DirectSignalKind::candidate, Snowflake{12}, me, peer, "e0");
    candidate.from = peer;
    EXPECT_TRUE(table.on_direct_signal(candidate, t0).empty());
    EXPECT_EQ(describe(table.on_direct_signal(signal(m::DirectSignalKind::open, Snowflake{12}, me, peer), t0 + 1s)),
              (Lines{"offer 12", "changed 12 connecting"}));
}

// A list that shows a member gone drops what they kept: their offer wants no list and a
// later pair with them does not answer it.
TEST_F(TableFixture, AMemberShownGoneLeavesNothingKept) {
    using K = m::DirectSignalKind;
    (void)table.open_pair(Snowflake{11}, peer, peer, t0);
    auto offer = signal(K::offer, Snowflake{5}, peer, me, "sdp-old");
    offer.from = peer;
    EXPECT_TRUE(table.on_direct_signal(offer, t0 + 1s).empty());
    ASSERT_TRUE(table.wants_fresh_list(t0 + 1s));
    EXPECT_EQ(describe(table.open_listed_pairs({}, t0 + 3s, t0 + 2s)),
              (Lines{"close 11", "changed 11 connecting closed other"}));
    EXPECT_FALSE(table.wants_fresh_list(t0 + 3s));
    EXPECT_EQ(describe(table.open_listed_pairs({{Snowflake{5}, peer, peer, m::DirectPairState::unknown}}, t0 + 4s)),
              (Lines{"changed 5 connecting"}));
}

// What was kept past the connect timeout makes room for others: once the candidates
// of as many members as may be kept have expired, another member's are kept.
TEST_F(TableFixture, KeptCandidatesPastTheirTimeLeaveRoomForAnotherMember) {
    using K = m::DirectSignalKind;
    const auto from = [](Snowflake member, K kind, Snowflake pair, std::string data) {
        auto s = signal(kind, pair, member, me, std::move(data));
        s.from = member;
        return s;
    };
    for (std::uint64_t i = 0; i < cc::DirectPairTable::peer_ceiling; ++i)
        (void)table.on_direct_signal(from(Snowflake{5000 + i}, K::candidate, Snowflake{1000 + i}, "c"), t0);
    const auto later = t0 + 15s;
    EXPECT_TRUE(table.on_direct_signal(from(peer, K::candidate, Snowflake{12}, "e0"), later).empty());
    EXPECT_EQ(describe(table.on_direct_signal(from(peer, K::offer, Snowflake{12}, "sdp"), later + 1s)),
              (Lines{"changed 12 connecting", "answer 12 sdp", "candidate 12 e0"}));
}

// A list asked for after a member's pair was opened that names no pair of theirs shows
// the member gone, their close lost: the pair is closed as the service's close would
// close it, and a newcomer of a full call gets the place at once. A list that may be
// older than the pair, or that names it, leaves it.
TEST(DirectPairDeparted, AFreshListWithoutAMemberClosesTheirPair) {
    const auto t0 = Clock::now();
    const Snowflake x{20}, y{21}, z{22};
    const auto pair_of = [](std::uint64_t pair, Snowflake member) {
        return m::DirectPair{Snowflake{pair}, member, me, m::DirectPairState::unknown};
    };
    const Lines y_closed{"close 11", "changed 11 connecting closed other"};
    struct Case {
        const char* name;
        std::vector<m::DirectPair> list;
        std::optional<Clock::duration> asked_at;  // after t0, when y's pair opened; none: unknown
        Lines effects;
        bool y_kept;
    };
    const Case cases[] = {
        {"fresh, without y", {pair_of(10, x)}, 1s, y_closed, false},
        {"fresh, empty",
         {},
         1s,
         Lines{"close 10", "changed 10 connecting closed other", "close 11", "changed 11 connecting closed other"},
         false},
        {"fresh, without y, a newcomer in the full call",
         {pair_of(10, x), pair_of(12, z)},
         1s,
         Lines{"close 11", "changed 11 connecting closed other", "offer 12", "changed 12 connecting"},
         false},
        {"fresh, with y", {pair_of(10, x), pair_of(11, y)}, 1s, {}, true},
        {"stale, without y", {pair_of(10, x)}, -1s, {}, true},
        {"asked as y's pair opened, without y", {pair_of(10, x)}, 0s, {}, true},
        {"of unknown age, without y", {pair_of(10, x)}, std::nullopt, {}, true},
        {"stale, without y, a newcomer in the full call", {pair_of(10, x), pair_of(12, z)}, -1s, {}, true},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15, 3};  // room for two others
        (void)table.open_pair(Snowflake{10}, x, me, t0 - 1s);
        (void)table.open_pair(Snowflake{11}, y, me, t0);
        std::optional<Clock::time_point> asked_at;
        if (c.asked_at) asked_at = t0 + *c.asked_at;
        EXPECT_EQ(describe(table.open_listed_pairs(c.list, t0 + 5s, asked_at)), c.effects) << c.name;
        const auto snapshot = table.pairs_snapshot();
        const bool y_held =
            std::any_of(snapshot.begin(), snapshot.end(), [&](const auto& p) { return p.pair_id == Snowflake{11}; });
        EXPECT_EQ(y_held, c.y_kept) << c.name;
        // A pair shown gone is not opened again by a late list that still names it.
        if (!c.y_kept) {
            EXPECT_TRUE(table.open_listed_pairs({pair_of(11, y)}, t0 + 6s).empty()) << c.name;
        }
    }
}

TEST_F(TableFixture, SignalsActOnlyOnTheirCallAndTheirRules) {
    (void)table.open_pair(Snowflake{5}, peer, me, t0);                    // we offer
    (void)table.open_pair(Snowflake{6}, Snowflake{3}, Snowflake{3}, t0);  // the peer offers
    using K = m::DirectSignalKind;
    struct Case {
        const char* what;
        m::DirectSignal signal;
        Lines effects;
    };
    const Case cases[] = {
        {"another channel", signal(K::open, Snowflake{8}, peer, me, {}, {}, Snowflake{201}), {}},
        {"not ours", signal(K::open, Snowflake{8}, peer, Snowflake{3}), {}},
        {"offer without data", signal(K::offer, Snowflake{6}, Snowflake{3}, me), {}},
        {"offer to the offerer", signal(K::offer, Snowflake{5}, me, peer, "sdp"), {}},
        {"answer to the answerer", signal(K::answer, Snowflake{6}, Snowflake{3}, me, "sdp"), {}},
        {"answer", signal(K::answer, Snowflake{5}, me, peer, "sdp"), {"apply 5 sdp"}},
        {"candidate of an unknown pair", signal(K::candidate, Snowflake{9}, me, peer, "c"), {}},
        {"candidate", signal(K::candidate, Snowflake{5}, me, peer, "c"), {"candidate 5 c"}},
        {"candidate of the longest text",
         signal(K::candidate, Snowflake{5}, me, peer, std::string(cc::p2p_candidate_text_max, 'c')),
         {"candidate 5 " + std::string(cc::p2p_candidate_text_max, 'c')}},
        {"candidate longer than any",
         signal(K::candidate, Snowflake{5}, me, peer, std::string(cc::p2p_candidate_text_max + 1, 'c')),
         {}},
        {"offer", signal(K::offer, Snowflake{6}, Snowflake{3}, me, "sdp"), {"answer 6 sdp"}},
        {"connected", signal(K::connected, Snowflake{5}, me, peer), {}},
        {"restart to the answerer", signal(K::restart, Snowflake{6}, Snowflake{3}, me), {}},
        {"restart", signal(K::restart, Snowflake{5}, me, peer), {"restart 5"}},
        {"failed", signal(K::failed, Snowflake{5}, me, peer), {"close 5", "changed 5 failed"}},
        {"failed again", signal(K::failed, Snowflake{5}, me, peer), {}},
        {"restart of a failed pair", signal(K::restart, Snowflake{5}, me, peer), {"changed 5 connecting", "offer 5"}},
        {"close without reason",
         signal(K::close, Snowflake{6}, Snowflake{3}, me),
         {"close 6", "changed 6 connecting closed other"}},
        {"close of an unknown pair", signal(K::close, Snowflake{6}, Snowflake{3}, me), {}},
        {"close with a reason",
         signal(K::close, Snowflake{5}, me, peer, {}, m::DirectCloseReason::permission),
         {"close 5", "changed 5 connecting closed permission"}},
    };
    // Each a restart interval after the last: the peer's restarts are not held back here.
    auto at = t0;
    for (const auto& c : cases) {
        EXPECT_EQ(describe(table.on_direct_signal(c.signal, at)), c.effects) << c.what;
        at += cc::DirectPairTable::peer_restart_interval;
    }
    EXPECT_EQ(table.size(), 0u);
}

// Only the pair's other member speaks for a pair: a signal relayed from anyone else,
// the local user included, changes nothing, whatever its kind.
TEST_F(TableFixture, ASignalSentByAnyoneButThePairsPeerIsRefused) {
    (void)table.open_pair(Snowflake{5}, peer, me, t0);                    // we offer
    (void)table.open_pair(Snowflake{6}, Snowflake{3}, Snowflake{3}, t0);  // the peer offers
    using K = m::DirectSignalKind;
    constexpr Snowflake stranger{777};
    auto from = [](m::DirectSignal s, std::optional<Snowflake> sender) {
        s.from = sender;
        return s;
    };
    struct Case {
        const char* what;
        m::DirectSignal signal;
        Lines effects;
    };
    const Case cases[] = {
        {"open of a stranger's making", from(signal(K::open, Snowflake{8}, Snowflake{4}, me), stranger), {}},
        {"offer in a peer's name", from(signal(K::offer, Snowflake{9}, Snowflake{4}, me, "sdp"), stranger), {}},
        {"offer sent as ourselves", from(signal(K::offer, Snowflake{9}, Snowflake{4}, me, "sdp"), me), {}},
        {"answer from a stranger", from(signal(K::answer, Snowflake{5}, me, peer, "sdp"), stranger), {}},
        {"candidate from a stranger", from(signal(K::candidate, Snowflake{6}, Snowflake{3}, me, "c"), stranger), {}},
        {"close from the other pair's peer", from(signal(K::close, Snowflake{5}, me, peer), Snowflake{3}), {}},
        // A member naming itself as the peer of a pair held with someone else.
        {"answer to another's pair in the sender's name",
         from(signal(K::answer, Snowflake{5}, me, Snowflake{3}, "sdp"), Snowflake{3}),
         {}},
        {"candidate to another's pair in the sender's name",
         from(signal(K::candidate, Snowflake{6}, stranger, me, "c"), stranger),
         {}},
        {"offer to another's pair in the sender's name",
         from(signal(K::offer, Snowflake{6}, stranger, me, "sdp"), stranger),
         {}},
        {"failed of another's pair in the sender's name",
         from(signal(K::failed, Snowflake{5}, Snowflake{3}, me), Snowflake{3}),
         {}},
        {"close of another's pair in the sender's name",
         from(signal(K::close, Snowflake{5}, me, Snowflake{3}), Snowflake{3}),
         {}},
        {"answer from the peer", from(signal(K::answer, Snowflake{5}, me, peer, "sdp"), peer), {"apply 5 sdp"}},
        {"offer from the peer",
         from(signal(K::offer, Snowflake{6}, Snowflake{3}, me, "sdp"), Snowflake{3}),
         {"answer 6 sdp"}},
        // Only the service opens a pair: a member naming a new id in its own name would
        // hold it against the service's later open of that id with someone else.
        {"a member's open of a new pair", from(signal(K::open, Snowflake{10}, Snowflake{4}, me), Snowflake{4}), {}},
        {"a member's open of a pair held with it",
         from(signal(K::open, Snowflake{6}, Snowflake{3}, me), Snowflake{3}),
         {}},
        {"a member's offer of a new pair as if the user offered",
         from(signal(K::offer, Snowflake{11}, me, Snowflake{4}, "sdp"), Snowflake{4}),
         {}},
        {"the service's open names no sender",
         signal(K::open, Snowflake{8}, Snowflake{4}, me),
         {"changed 8 connecting"}},
        // A peer's offer may still come before the service's open, and opens the pair.
        {"a new pair's offer from its offerer",
         from(signal(K::offer, Snowflake{12}, Snowflake{44}, me, "sdp"), Snowflake{44}),
         {"changed 12 connecting", "answer 12 sdp"}},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(table.on_direct_signal(c.signal, t0)), c.effects) << c.what;
    EXPECT_EQ(table.size(), 4u);
}

// The table holds no more peers than the call's member limit leaves for others, and
// never more than its ceiling; a peer already in the call may still get a new pair.
TEST(DirectPairBound, PairsBeyondTheCallsMembersAreRefused) {
    const auto t0 = Clock::now();
    struct Case {
        std::uint32_t max_members;
        std::size_t peers;
    };
    const Case cases[] = {{2, 1},
                          {8, 7},
                          {0, cc::DirectPairTable::peer_ceiling},
                          {1, cc::DirectPairTable::peer_ceiling},
                          {100000, cc::DirectPairTable::peer_ceiling}};
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15, c.max_members};
        std::size_t offers = 0;
        for (std::uint64_t i = 0; i < 200; ++i)
            for (const auto& e : table.open_pair(Snowflake{1000 + i}, Snowflake{5000 + i}, me, t0))
                if (std::holds_alternative<fx::StartOffer>(e)) ++offers;
        EXPECT_EQ(table.size(), c.peers) << c.max_members;
        EXPECT_EQ(offers, c.peers) << c.max_members;
        // Full, a new pair with the first peer replaces its old pair.
        EXPECT_EQ(
            describe(table.open_pair(Snowflake{9000}, Snowflake{5000}, me, t0)),
            (Lines{"close 1000", "changed 1000 connecting closed other", "offer 9000", "changed 9000 connecting"}))
            << c.max_members;
        EXPECT_EQ(table.size(), c.peers) << c.max_members;
        // A peer who left frees its place.
        (void)table.on_direct_signal(signal(m::DirectSignalKind::close, Snowflake{9000}, me, Snowflake{5000}), t0);
        EXPECT_EQ(describe(table.open_pair(Snowflake{9001}, Snowflake{6000}, me, t0)),
                  (Lines{"offer 9001", "changed 9001 connecting"}))
            << c.max_members;
    }
}

// In a full call a failed pair (its connection already closed) whose close never came
// gives its place to a newcomer; live pairs keep theirs. Of two failed pairs, the one
// whose last attempt began first goes.
TEST(DirectPairBound, AFailedPairGivesItsPlaceToANewcomer) {
    const auto t0 = Clock::now();
    using K = m::DirectSignalKind;
    enum class End { connected, timed_out, lost, failed_signal };
    struct Case {
        const char* name;
        End first;   // the pair with member 20, opened at t0
        End second;  // the pair with member 21, opened at t0 + 1 s
        Lines opened;
    };
    const Lines refused{};
    const Case cases[] = {
        {"both timed out: the older goes",
         End::timed_out,
         End::timed_out,
         {"close 10", "changed 10 failed closed other", "offer 12", "changed 12 connecting"}},
        {"the peer reported failure", End::connected, End::failed_signal,
         Lines{"close 11", "changed 11 failed closed other", "offer 12", "changed 12 connecting"}},
        {"the engine lost it while connecting", End::lost, End::connected,
         Lines{"close 10", "changed 10 failed closed other", "offer 12", "changed 12 connecting"}},
        {"both live", End::connected, End::connected, refused},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15, 3};  // room for two others
        (void)table.open_pair(Snowflake{10}, Snowflake{20}, me, t0);
        (void)table.open_pair(Snowflake{11}, Snowflake{21}, me, t0 + 1s);
        const auto end = [&](Snowflake pair, Snowflake member, End how) {
            switch (how) {
                case End::connected: (void)table.on_pair_connected(pair); break;
                case End::timed_out: break;  // the expiry below
                case End::lost: (void)table.on_pair_lost(pair, t0 + 2s); break;
                case End::failed_signal:
                    (void)table.on_direct_signal(signal(K::failed, pair, me, member), t0 + 2s);
                    break;
            }
        };
        end(Snowflake{10}, Snowflake{20}, c.first);
        end(Snowflake{11}, Snowflake{21}, c.second);
        (void)table.expire(t0 + 16s);
        EXPECT_EQ(describe(table.open_pair(Snowflake{12}, Snowflake{22}, me, t0 + 17s)), c.opened) << c.name;
        EXPECT_EQ(table.size(), 2u) << c.name;
        // The place is taken again: a fourth member finds no failed pair to displace
        // unless one is still there.
        std::size_t failed_left = 0;
        for (const auto& p : table.pairs_snapshot())
            if (p.state == m::DirectPairState::failed) ++failed_left;
        const auto fourth = table.open_pair(Snowflake{13}, Snowflake{23}, me, t0 + 18s);
        EXPECT_EQ(fourth.empty(), failed_left == 0) << c.name;
        EXPECT_EQ(table.size(), 2u) << c.name;
    }
}

// A failed pair of a member the service's latest list still names, or who signalled
// since, stays when another failed pair can make room: that member is most likely
// still in the call, and their retry needs the pair. With no other choice the oldest
// attempt goes, listed or not.
TEST(DirectPairBound, ANewcomerDisplacesAFailedPairTheLatestListNoLongerNames) {
    const auto t0 = Clock::now();
    const auto listed_pair = [](std::uint64_t pair, std::uint64_t member) {
        return m::DirectPair{Snowflake{pair}, Snowflake{member}, me, m::DirectPairState::unknown};
    };
    // Member 20's pair (10) is the older attempt, member 21's (11) the newer.
    const auto close_10 = Lines{"close 10", "changed 10 failed closed other", "offer 12", "changed 12 connecting"};
    const auto close_11 = Lines{"close 11", "changed 11 failed closed other", "offer 12", "changed 12 connecting"};
    struct Case {
        const char* name;
        std::vector<m::DirectPair> renewal;  // the list after the join's, both members in it
        Lines opened;
        Snowflake kept_member;
        std::optional<Snowflake> heard_from = std::nullopt;  // signals its pair after the renewal
    };
    const Case cases[] = {
        {"the older member still listed", {listed_pair(10, 20)}, close_11, Snowflake{20}},
        {"the newer member still listed", {listed_pair(11, 21)}, close_10, Snowflake{21}},
        {"both still listed: the older goes", {listed_pair(10, 20), listed_pair(11, 21)}, close_10, Snowflake{21}},
        {"neither listed: the older goes", {}, close_10, Snowflake{21}},
        {"neither listed, the older heard from since", {}, close_11, Snowflake{20}, Snowflake{20}},
        {"the newer listed, the older heard from since: the older goes",
         {listed_pair(11, 21)},
         close_10,
         Snowflake{21},
         Snowflake{20}},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15, 3};  // room for two others
        (void)table.open_listed_pairs({listed_pair(10, 20)}, t0);
        (void)table.open_listed_pairs({listed_pair(10, 20), listed_pair(11, 21)}, t0 + 1s);
        (void)table.expire(t0 + 16s);  // both fail, 10 first
        // The renewal opens nothing new: the pairs it lists are in the table already.
        EXPECT_TRUE(table.open_listed_pairs(c.renewal, t0 + 17s).empty()) << c.name;
        if (c.heard_from) {
            const auto pair = *c.heard_from == Snowflake{20} ? Snowflake{10} : Snowflake{11};
            (void)table.on_direct_signal(signal(m::DirectSignalKind::candidate, pair, me, *c.heard_from), t0 + 17s);
        }
        EXPECT_EQ(describe(table.open_pair(Snowflake{12}, Snowflake{22}, me, t0 + 18s)), c.opened) << c.name;
        // The member whose pair stayed can still retry it.
        EXPECT_FALSE(table.retry_pair_with_peer(c.kept_member, t0 + 19s).empty()) << c.name;
    }
}

// A late close of a member's replaced pair leaves them in the call: their new pair is
// not the one a newcomer displaces.
TEST(DirectPairBound, ALateCloseOfAReplacedPairKeepsItsMemberInTheCall) {
    using K = m::DirectSignalKind;
    const auto t0 = Clock::now();
    cc::DirectPairTable table{me, guild, channel, 15, 4};  // room for three others
    (void)table.open_listed_pairs({{Snowflake{10}, Snowflake{20}, me, m::DirectPairState::unknown},
                                   {Snowflake{11}, Snowflake{21}, me, m::DirectPairState::unknown}},
                                  t0);
    (void)table.expire(t0 + 16s);                 // 10 and 11 fail
    (void)table.open_listed_pairs({}, t0 + 17s);  // a list that names neither
    (void)table.on_direct_signal(signal(K::open, Snowflake{13}, me, Snowflake{20}), t0 + 18s);  // 20's new pair
    (void)table.on_direct_signal(signal(K::candidate, Snowflake{11}, me, Snowflake{21}), t0 + 18s);
    (void)table.on_direct_signal(signal(K::close, Snowflake{10}, me, Snowflake{20}), t0 + 19s);  // late
    (void)table.on_direct_signal(signal(K::open, Snowflake{12}, me, Snowflake{23}), t0 + 19s);
    (void)table.on_pair_connected(Snowflake{12});  // the call is full: 11, 12 and 13
    (void)table.expire(t0 + 34s);                  // 13 fails
    // Both failed pairs' members are in the call: the older attempt (11) goes.
    EXPECT_EQ(describe(table.open_pair(Snowflake{14}, Snowflake{22}, me, t0 + 35s)),
              (Lines{"close 11", "changed 11 failed closed other", "offer 14", "changed 14 connecting"}));
}

// A peer asking for restart after restart gets one per interval after the pair's last
// restart (the table's own after a loss too); the rest are dropped.
TEST_F(TableFixture, APeersRestartRequestsActOncePerInterval) {
    using K = m::DirectSignalKind;
    const auto interval = cc::DirectPairTable::peer_restart_interval;
    (void)table.open_pair(Snowflake{5}, peer, me, t0);
    (void)table.on_pair_connected(Snowflake{5});
    const auto restart = [&](Clock::time_point when) {
        return describe(table.on_direct_signal(signal(K::restart, Snowflake{5}, me, peer), when));
    };
    EXPECT_EQ(restart(t0), (Lines{"changed 5 connecting", "restart 5"}));
    EXPECT_TRUE(restart(t0 + interval - 1ms).empty());
    EXPECT_EQ(restart(t0 + interval), (Lines{"restart 5"}));

    // A thousand over 20 s: those a restart interval apart act, nothing piles up.
    const auto from = t0 + 2 * interval;
    std::size_t acted = 0;
    for (int i = 0; i < 1000; ++i) acted += restart(from + i * 20ms).size();
    EXPECT_EQ(acted, 4u);

    // The table's own restart after a loss counts: the peer's request for the same
    // loss, just after it, is dropped.
    const auto later = from + 60s;
    (void)table.on_pair_connected(Snowflake{5});
    EXPECT_EQ(describe(table.on_pair_lost(Snowflake{5}, later)), (Lines{"changed 5 connecting", "restart 5"}));
    EXPECT_TRUE(restart(later + 1s).empty());
    // A failed pair starts over with a fresh offer, within the same bound.
    (void)table.on_direct_signal(signal(K::failed, Snowflake{5}, me, peer), later + 2s);
    EXPECT_TRUE(restart(later + 3s).empty());
    EXPECT_EQ(restart(later + interval), (Lines{"changed 5 connecting", "offer 5"}));
}

// A peer's restart request that comes within the interval (both sides lost the
// network within 5 s) is put off, not dropped: the tick after the interval answers it,
// once however many came. What happens meanwhile may answer it or end it.
TEST_F(TableFixture, APeersRestartRequestTooSoonIsAnsweredOnceTheIntervalHasPassed) {
    using K = m::DirectSignalKind;
    const auto interval = cc::DirectPairTable::peer_restart_interval;
    struct Case {
        const char* name;
        std::function<void(cc::DirectPairTable&, Clock::time_point)> meanwhile;  // 3 s after the first
        Lines at_interval;
    };
    const Case cases[] = {
        {"nothing", [](auto&, auto) {}, {"restart 5"}},
        {"a newer request",
         [](cc::DirectPairTable& t, Clock::time_point at) {
             (void)t.on_direct_signal(signal(K::restart, Snowflake{5}, me, peer), at);
         },
         {"restart 5"}},
        {"the pair connected again",
         [](cc::DirectPairTable& t, Clock::time_point) { (void)t.on_pair_connected(Snowflake{5}); },
         {}},
        {"our own restart after a loss",
         [](cc::DirectPairTable& t, Clock::time_point at) {
             (void)t.on_pair_connected(Snowflake{5});
             (void)t.on_pair_lost(Snowflake{5}, at);
         },
         {}},
        {"the peer's failure",
         [](cc::DirectPairTable& t, Clock::time_point at) {
             (void)t.on_direct_signal(signal(K::failed, Snowflake{5}, me, peer), at);
         },
         {}},
        {"the pair's close",
         [](cc::DirectPairTable& t, Clock::time_point at) {
             (void)t.on_direct_signal(signal(K::close, Snowflake{5}, me, peer), at);
         },
         {}},
        {"leaving the call", [](cc::DirectPairTable& t, Clock::time_point) { (void)t.drain_for_leave(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cc::DirectPairTable t{me, guild, channel, 15};
        (void)t.open_pair(Snowflake{5}, peer, me, t0);
        (void)t.on_pair_connected(Snowflake{5});
        const auto restart = [&](Clock::time_point when) {
            return describe(t.on_direct_signal(signal(K::restart, Snowflake{5}, me, peer), when));
        };
        ASSERT_EQ(restart(t0), (Lines{"changed 5 connecting", "restart 5"}));
        EXPECT_TRUE(restart(t0 + 2s).empty());
        c.meanwhile(t, t0 + 3s);
        EXPECT_TRUE(describe(t.expire(t0 + interval - 1ms)).empty());
        EXPECT_EQ(describe(t.expire(t0 + interval)), c.at_interval);
        // Answered once: nothing is left for the next window.
        EXPECT_TRUE(describe(t.expire(t0 + 3 * interval)).empty());
    }
}

// A peer asking without end still gets one restart per interval with the ticks that
// answer a request put off: the one waiting is replaced, never added to.
TEST_F(TableFixture, APeerFloodingRestartRequestsGetsOneRestartPerInterval) {
    using K = m::DirectSignalKind;
    (void)table.open_pair(Snowflake{5}, peer, me, t0);
    (void)table.on_pair_connected(Snowflake{5});
    std::vector<Clock::time_point> restarts;
    auto note = [&](const cc::DirectEffects& effects, Clock::time_point at) {
        for (const auto& e : effects)
            if (std::holds_alternative<fx::RestartIce>(e)) restarts.push_back(at);
    };
    // 50 requests a second and the call's tick once a second, for 30 s.
    for (int ms = 0; ms < 30'000; ms += 20) {
        const auto at = t0 + std::chrono::milliseconds(ms);
        note(table.on_direct_signal(signal(K::restart, Snowflake{5}, me, peer), at), at);
        if (ms % 1000 == 0) note(table.expire(at), at);
    }
    ASSERT_EQ(restarts.size(), 6u);  // at 0, 5, 10, 15, 20 and 25 s
    for (std::size_t i = 1; i < restarts.size(); ++i)
        EXPECT_GE(restarts[i] - restarts[i - 1], cc::DirectPairTable::peer_restart_interval);
}

TEST_F(TableFixture, AnOfferForAnUnknownPairOpensItAndAnswers) {
    EXPECT_EQ(describe(table.on_direct_signal(signal(m::DirectSignalKind::offer, Snowflake{8}, peer, me, "sdp"), t0)),
              (Lines{"changed 8 connecting", "answer 8 sdp"}));
}

TEST_F(TableFixture, AConnectingPairFailsAtItsDeadline) {
    (void)table.open_pair(Snowflake{5}, peer, me, t0);
    EXPECT_TRUE(table.expire(t0 + 15s - 1ns).empty());
    EXPECT_EQ(describe(table.expire(t0 + 15s)), (Lines{"close 5", "signal 5 failed timeout", "changed 5 failed"}));
    EXPECT_TRUE(table.expire(t0 + 30s).empty());
    // A timeout of 0 is taken as 1 s.
    cc::DirectPairTable quick(me, guild, channel, 0);
    (void)quick.open_pair(Snowflake{5}, peer, me, t0);
    EXPECT_TRUE(quick.expire(t0 + 999ms).empty());
    EXPECT_EQ(quick.expire(t0 + 1s).size(), 3u);
}

TEST_F(TableFixture, ALostPairGetsOneRecoveryAttempt) {
    (void)table.open_pair(Snowflake{5}, peer, me, t0);                    // we offer
    (void)table.open_pair(Snowflake{6}, Snowflake{3}, Snowflake{3}, t0);  // we answer
    EXPECT_EQ(describe(table.on_pair_connected(Snowflake{5})), (Lines{"signal 5 connected", "changed 5 connected"}));
    EXPECT_TRUE(table.on_pair_connected(Snowflake{5}).empty());
    (void)table.on_pair_connected(Snowflake{6});
    EXPECT_EQ(describe(table.on_pair_lost(Snowflake{5}, t0)), (Lines{"changed 5 connecting", "restart 5"}));
    EXPECT_EQ(describe(table.on_pair_lost(Snowflake{6}, t0)), (Lines{"changed 6 connecting", "signal 6 restart"}));
    // Lost again before it reconnected: it gives up.
    EXPECT_EQ(describe(table.on_pair_lost(Snowflake{5}, t0)),
              (Lines{"close 5", "signal 5 failed unreachable", "changed 5 failed"}));
    EXPECT_TRUE(table.on_pair_lost(Snowflake{5}, t0).empty());
    EXPECT_TRUE(table.on_pair_lost(Snowflake{77}, t0).empty());
    // The engine's later report of a connection still counts.
    EXPECT_EQ(describe(table.on_pair_connected(Snowflake{5})), (Lines{"signal 5 connected", "changed 5 connected"}));
}

TEST_F(TableFixture, OnlyAFailedPairIsRetried) {
    (void)table.open_pair(Snowflake{5}, peer, me, t0);
    (void)table.open_pair(Snowflake{6}, Snowflake{3}, Snowflake{3}, t0);
    EXPECT_TRUE(table.retry_pair_with_peer(peer, t0).empty());
    EXPECT_TRUE(table.retry_pair_with_peer(Snowflake{44}, t0).empty());
    (void)table.expire(t0 + 15s);
    EXPECT_EQ(describe(table.retry_pair_with_peer(peer, t0 + 16s)), (Lines{"changed 5 connecting", "offer 5"}));
    EXPECT_EQ(describe(table.retry_pair_with_peer(Snowflake{3}, t0 + 16s)),
              (Lines{"changed 6 connecting", "signal 6 restart"}));
    // The retry set a fresh deadline.
    EXPECT_TRUE(table.expire(t0 + 30s).empty());
    EXPECT_EQ(table.expire(t0 + 31s).size(), 6u);
}

TEST_F(TableFixture, TheSnapshotIsInPeerOrderAndLeavingReportsEveryPairLeft) {
    EXPECT_TRUE(table.pairs_snapshot().empty());
    for (std::uint64_t i = 0; i < 25; ++i) (void)table.open_pair(Snowflake{1000 + i}, Snowflake{500 - i * 7}, me, t0);
    auto snapshot = table.pairs_snapshot();
    ASSERT_EQ(snapshot.size(), 25u);
    EXPECT_TRUE(
        std::is_sorted(snapshot.begin(), snapshot.end(), [](auto& a, auto& b) { return a.peer_id < b.peer_id; }));
    auto left = table.drain_for_leave();
    ASSERT_EQ(left.size(), 50u);
    for (std::size_t i = 0; i < left.size(); i += 2) {
        EXPECT_TRUE(std::holds_alternative<fx::ClosePair>(left[i]));
        const auto& changed = std::get<fx::PairChanged>(left[i + 1]);
        EXPECT_EQ(changed.pair.closed, m::DirectCloseReason::left);
    }
    EXPECT_TRUE(table.pairs_snapshot().empty());
}

TEST(DirectRules, RenewalPeriodAndRetryableErrors) {
    EXPECT_EQ(cc::direct_renewal_period(2), 5s);
    EXPECT_EQ(cc::direct_renewal_period(30), 30s);
    EXPECT_EQ(cc::direct_renewal_period(600), 60s);
    struct Case {
        m::ClientError error;
        bool retry;
    };
    auto api = [](unsigned status, std::string body) { return cc::api_error_from_reply(status, body); };
    const Case cases[] = {
        {m::ClientError::protocol("unreadable"), true},
        {api(429, R"({"code":42900,"message":"slow down","retryAfterMs":100})"), true},
        {api(429, R"({"code":42900,"message":"slow down"})"), false},
        {api(500, R"({"code":50000,"message":"oops"})"), true},
        {api(408, R"({"code":40812,"message":"late"})"), true},
        {api(503, R"({"code":50300,"message":"busy"})"), true},
        {api(503, R"({"code":50304,"message":"gone"})"), false},
        {api(507, R"({"code":50301,"message":"full"})"), false},
        {api(404, R"({"code":40400,"message":"not found"})"), false},
        {api(409, R"({"code":40929,"message":"full"})"), false},
        {api(403, R"({"code":40300,"message":"no"})"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cc::direct_renewal_retryable(c.error), c.retry) << m::client_error_text(c.error);
}

TEST(DirectRules, TheSignalBodyLeavesOutWhatIsNotGiven) {
    EXPECT_EQ(cc::direct_signal_body(m::DirectSignalKind::restart, std::nullopt, std::nullopt),
              R"({"kind":"restart"})");
    EXPECT_EQ(cc::direct_signal_body(m::DirectSignalKind::failed, std::nullopt, m::DirectCloseReason::timeout),
              R"({"kind":"failed","reason":"timeout"})");
    EXPECT_EQ(cc::direct_signal_body(m::DirectSignalKind::candidate, std::string("a\"b"), std::nullopt),
              R"({"kind":"candidate","data":"a\"b"})");
    EXPECT_EQ(cc::direct_signal_kind_name(m::DirectSignalKind::candidate), "Candidate");
}

// Records what the call asks of the media engine.
class RecordingDriver final : public cc::DirectVoiceDriver {
public:
    void start_offer(const cc::DirectPairInfo& pair, const std::vector<m::IceServer>& ice) override {
        add("offer " + n(pair.pair_id) + " to " + n(pair.peer_id) + " ice " + std::to_string(ice.size()));
    }
    void answer_offer(const cc::DirectPairInfo& pair, const std::string& sdp,
                      const std::vector<m::IceServer>&) override {
        add("answer " + n(pair.pair_id) + " " + sdp);
    }
    void apply_answer(Snowflake pair, const std::string& sdp) override { add("apply " + n(pair) + " " + sdp); }
    void add_candidate(Snowflake pair, const std::string& c) override { add("candidate " + n(pair) + " " + c); }
    void restart_ice(Snowflake pair) override { add("restart " + n(pair)); }
    void close_pair(Snowflake pair) override { add("close " + n(pair)); }
    void set_media_state(const cc::DirectMediaState& state) override {
        std::lock_guard lock(mutex);
        media.push_back(state);
    }
    void set_peer_volume(Snowflake user, double gain) override {
        add("volume " + n(user) + " " + std::to_string(gain));
    }
    void close_engine() override { add("close engine"); }
    void media_up(const cc::DirectMediaRequest&) override { add("media up"); }
    void consent_needed(Snowflake g, Snowflake c) override { add("consent " + n(g) + " " + n(c)); }

    Lines taken() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    // Whether that call was made (now or within the bound).
    bool wait_for(const std::string& line, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound,
                                [&] { return std::find(calls.begin(), calls.end(), line) != calls.end(); });
    }
    std::vector<cc::DirectMediaState> media_states() {
        std::lock_guard lock(mutex);
        return media;
    }

private:
    void add(std::string line) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(line));
        }
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    Lines calls;
    std::vector<cc::DirectMediaState> media;
};

// The service as the call sees it: every request is noted, replies come from the test.
struct Service {
    std::mutex mutex;
    std::condition_variable changed;
    Lines requests;    // "METHOD target body"
    Lines authorized;  // "METHOD target [its authorization]": whose name each went in
    // The reply's bytes, or none to leave the request unanswered.
    std::function<std::optional<std::string>(const std::string& line)> reply = [](const std::string&) {
        return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    };
    // Changed under the lock the server's thread reads it under: requests may be out.
    void set_reply(std::function<std::optional<std::string>(const std::string& line)> answer) {
        std::lock_guard lock(mutex);
        reply = std::move(answer);
    }
    oru::test::RawServer server{[this](const std::string& head, const std::string& body) -> std::optional<std::string> {
        auto line = head.substr(0, head.find(" HTTP/"));
        std::string who;
        constexpr std::string_view field = "\r\nauthorization: ";
        if (const auto at = head.find(field); at != std::string::npos) {
            const auto from = at + field.size();
            who = head.substr(from, head.find("\r\n", from) - from);
        }
        std::function<std::optional<std::string>(const std::string&)> answer;
        {
            std::lock_guard lock(mutex);
            requests.push_back(line + " " + body);
            authorized.push_back(line + " [" + who + "]");
            answer = reply;
        }
        changed.notify_all();
        return answer(line);
    }};
    // The first request that starts with the text, within the bound.
    std::optional<std::string> wait_for(const std::string& start, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex);
        std::optional<std::string> found;
        changed.wait_for(lock, bound, [&] {
            for (const auto& r : requests)
                if (r.starts_with(start)) {
                    found = r;
                    return true;
                }
            return false;
        });
        return found;
    }
};

std::string json_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

struct CallFixture : ::testing::Test {
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    Service service;
    std::unique_ptr<oru::test::ClientHarness> h;

    CallFixture() {
        cc::ClientHooks hooks;
        auto d = driver;
        hooks.make_direct_voice_driver = [d](std::weak_ptr<cc::Client>) -> std::shared_ptr<cc::DirectVoiceDriver> {
            return d;
        };
        h = std::make_unique<oru::test::ClientHarness>(nullptr, std::move(hooks));
        h->sign_in(service.server.url(""), "t", oru::test::test_user(me.value, "me"));
    }
    // Runs `f` on the client's runtime.
    template <class F>
    auto on_runtime(F f) {
        return boost::asio::post(h->client->executor(), boost::asio::use_future([&] { return f(h->client); })).get();
    }
    // Joins the call's channel with `grant`, without a connection id.
    [[nodiscard]] std::expected<void, m::ClientError> join(const m::DirectVoiceJoin& grant) {
        return on_runtime(
            [&](cc::ClientPtr c) { return cc::join_direct_voice(c, guild, channel, std::nullopt, grant); });
    }
    std::string next_pair_event() {
        auto e = h->wait_for(cc::ClientEventKind::directPair);
        return e ? std::get<m::RawJson>(e->payload).text : std::string("none");
    }
};

// A call outlived by its session (another session took the client's place) is no
// business of the account signed in now: leaving it sends nothing in that account's name.
TEST_F(CallFixture, LeavingACallOfAReplacedSessionTellsTheNewAccountNothing) {
    ASSERT_TRUE(
        on_runtime([&](cc::ClientPtr c) { return cc::join_direct_voice(c, guild, channel, Snowflake{77}, {}); }));
    h->sign_in(service.server.url(""), "other-token", oru::test::test_user(9, "other"));
    on_runtime([](cc::ClientPtr c) {
        cc::leave_direct_voice(c);
        return 0;
    });
    EXPECT_FALSE(service.wait_for("DELETE", 300ms)) << "the old call was left in the new account's name";
}

TEST_F(CallFixture, JoiningOffersToItsPairsAndLeavingClosesThemAndTellsTheService) {
    m::DirectVoiceJoin grant;
    grant.ice_servers.resize(1);
    grant.renew_secs = 60;
    grant.connect_timeout_secs = 15;
    grant.pairs = {{Snowflake{5}, peer, me, m::DirectPairState::unknown},
                   {Snowflake{6}, Snowflake{3}, Snowflake{3}, m::DirectPairState::unknown}};
    auto joined =
        on_runtime([&](cc::ClientPtr c) { return cc::join_direct_voice(c, guild, channel, Snowflake{77}, grant); });
    ASSERT_TRUE(joined);
    EXPECT_EQ(driver->taken(), (Lines{"offer 5 to 2 ice 1"}));
    EXPECT_EQ(next_pair_event(),
              R"({"pairId":"5","guildId":"100","channelId":"200","peerId":"2","weOffer":true,"state":"connecting"})");
    EXPECT_NE(next_pair_event().find(R"("pairId":"6")"), std::string::npos);
    ASSERT_EQ(driver->media_states().size(), 1u);
    EXPECT_EQ(oru::test::on_client_strand(*h->client, [&] { return cc::direct_pairs_snapshot(*h->client); }).size(),
              2u);

    // The peer's answer and a candidate reach the driver; the engine's report of a
    // connection is told to the service.
    on_runtime([&](cc::ClientPtr c) {
        cc::handle_direct_signal(c, signal(m::DirectSignalKind::answer, Snowflake{5}, me, peer, "sdp-a"));
        cc::handle_direct_signal(c, signal(m::DirectSignalKind::candidate, Snowflake{6}, Snowflake{3}, me, "cand"));
        cc::direct_pair_connected(c, Snowflake{5});
        return 0;
    });
    EXPECT_EQ(driver->taken(), (Lines{"apply 5 sdp-a", "candidate 6 cand"}));
    auto connected = service.wait_for("POST /v1/voice/direct/5");
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, R"(POST /v1/voice/direct/5 {"kind":"connected"})");

    on_runtime([](cc::ClientPtr c) {
        cc::leave_direct_voice(c);
        return 0;
    });
    auto calls = driver->taken();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Lines{"close 5", "close 6", "close engine"}));
    EXPECT_TRUE(oru::test::on_client_strand(*h->client, [&] { return cc::direct_pairs_snapshot(*h->client); }).empty());
    // The connected pair's change, then both pairs leaving.
    EXPECT_NE(next_pair_event().find(R"("state":"connected")"), std::string::npos);
    int left = 0;
    for (int i = 0; i < 2; ++i)
        if (next_pair_event().find(R"("closed":"left")") != std::string::npos) ++left;
    EXPECT_EQ(left, 2);
    auto leave = service.wait_for("DELETE");
    ASSERT_TRUE(leave);
    EXPECT_EQ(*leave, "DELETE /v1/channels/200/voice/direct?connectionId=77 ");
    // A leave without a call only closes the engine and sends nothing.
    on_runtime([](cc::ClientPtr c) {
        cc::leave_direct_voice(c);
        return 0;
    });
    EXPECT_EQ(driver->taken(), (Lines{"close engine"}));
}

// A call joined apart from any voice session ends with its session too: the service
// hears of the leave once, in the ended session's name before its logout, and the
// call's pairs and media close here, so nothing of it reaches the next sign-in.
TEST_F(CallFixture, ACallJoinedWithoutAVoiceSessionEndsWithItsSession) {
    m::DirectVoiceJoin grant;
    grant.renew_secs = 60;
    grant.pairs = {{Snowflake{5}, peer, me, m::DirectPairState::unknown}};
    ASSERT_TRUE(
        on_runtime([&](cc::ClientPtr c) { return cc::join_direct_voice(c, guild, channel, Snowflake{77}, grant); }));
    (void)driver->taken();
    h->run([](cc::ClientPtr client) { return client->sign_out(std::nullopt, false, true); });

    EXPECT_FALSE(oru::test::on_client_strand(*h->client, [&] { return cc::direct_call_channel(*h->client); }));
    EXPECT_TRUE(oru::test::on_client_strand(*h->client, [&] { return cc::direct_pairs_snapshot(*h->client); }).empty());
    auto calls = driver->taken();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Lines{"close 5", "close engine"}));
    ASSERT_TRUE(service.wait_for("POST /v1/auth/logout"));
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(std::count_if(service.authorized.begin(), service.authorized.end(),
                            [](const std::string& r) { return r.starts_with("DELETE"); }),
              1);
    const auto leave = std::find_if(service.authorized.begin(), service.authorized.end(),
                                    [](const std::string& r) { return r.starts_with("DELETE"); });
    const auto logout = std::find_if(service.authorized.begin(), service.authorized.end(),
                                     [](const std::string& r) { return r.starts_with("POST /v1/auth/logout"); });
    EXPECT_LT(leave, logout) << "the leave went after the logout";
    EXPECT_NE(leave->find("[Bearer t]"), std::string::npos) << *leave;
}

// A hostile member or a forged signal naming many peers: the call opens peer
// connections for no more than its member limit allows, and a peer already in the
// call keeps its place.
TEST_F(CallFixture, AFloodOfOpenAndOfferSignalsOpensNoMorePeersThanTheCallHasMembers) {
    m::DirectVoiceJoin grant;
    grant.max_members = 4;
    grant.renew_secs = 60;
    grant.connect_timeout_secs = 15;
    grant.pairs = {{Snowflake{5}, peer, me, m::DirectPairState::unknown}};
    ASSERT_TRUE(join(grant));
    EXPECT_EQ(driver->taken(), (Lines{"offer 5 to 2 ice 0"}));
    on_runtime([](cc::ClientPtr c) {
        for (std::uint64_t i = 0; i < 500; ++i) {
            cc::handle_direct_signal(c,
                                     signal(m::DirectSignalKind::open, Snowflake{1000 + i}, me, Snowflake{5000 + i}));
            cc::handle_direct_signal(
                c, signal(m::DirectSignalKind::offer, Snowflake{3000 + i}, Snowflake{7000 + i}, me, "sdp"));
        }
        return 0;
    });
    EXPECT_EQ(driver->taken(), (Lines{"offer 1000 to 5000 ice 0", "answer 3000 sdp"}));
    EXPECT_EQ(oru::test::on_client_strand(*h->client, [&] { return cc::direct_pairs_snapshot(*h->client); }).size(),
              3u);
    on_runtime([](cc::ClientPtr c) {
        cc::handle_direct_signal(c, signal(m::DirectSignalKind::offer, Snowflake{9}, peer, me, "sdp-9"));
        return 0;
    });
    EXPECT_EQ(driver->taken(), (Lines{"close 5", "answer 9 sdp-9"}));
}

m::DirectSignal sent_by(m::DirectSignal s, Snowflake sender) {
    s.from = sender;
    return s;
}

// The driver's calls cut to their first `length` characters: long descriptions stay readable.
Lines cut(Lines calls, std::size_t length) {
    for (auto& c : calls) c.resize(std::min(c.size(), length));
    return calls;
}

// Signals held before the join are bounded by their text as well as by their number: a
// member sending descriptions as long as a gateway message gets no more held than the
// budget, and what fits is still answered once the call is joined.
TEST_F(CallFixture, SignalsHeldBeforeTheJoinAreBoundedByTheirText) {
    using K = m::DirectSignalKind;
    const auto half = cc::pending_direct_signal_bytes / 2;
    on_runtime([&](cc::ClientPtr c) {
        cc::handle_direct_signal(c, sent_by(signal(K::offer, Snowflake{10}, Snowflake{3}, me,
                                                   std::string(cc::pending_direct_signal_bytes + 1, 'A')),
                                            Snowflake{3}));
        cc::handle_direct_signal(
            c, sent_by(signal(K::offer, Snowflake{11}, Snowflake{4}, me, std::string(half, 'B')), Snowflake{4}));
        cc::handle_direct_signal(c, sent_by(signal(K::offer, Snowflake{12}, Snowflake{5}, me,
                                                   std::string(cc::pending_direct_signal_bytes - half, 'C')),
                                            Snowflake{5}));
        cc::handle_direct_signal(c, sent_by(signal(K::offer, Snowflake{13}, Snowflake{6}, me, "D"), Snowflake{6}));
        return 0;
    });
    m::DirectVoiceJoin grant;
    grant.renew_secs = 60;
    ASSERT_TRUE(join(grant));
    EXPECT_EQ(cut(driver->taken(), 11), (Lines{"answer 11 B", "answer 12 C"}));
}

// A call left (or a grant given up) is over at the service, yet its peers' signals may
// still be on their way: one that comes after the leave must not act on the next call of
// the channel, while one that comes once the new join is asked for does.
TEST_F(CallFixture, ASignalOfACallLeftDoesNotActOnTheNextCallOfTheChannel) {
    using K = m::DirectSignalKind;
    m::DirectVoiceJoin first;
    first.renew_secs = 60;
    first.pairs = {{Snowflake{5}, peer, peer, m::DirectPairState::unknown}};
    ASSERT_TRUE(join(first));
    on_runtime([&](cc::ClientPtr c) {
        cc::leave_direct_voice(c);
        // The peer's restart offer of the old pair, sent before it heard of the leave.
        cc::handle_direct_signal(c, sent_by(signal(K::offer, Snowflake{5}, peer, me, "sdp-old"), peer));
        return 0;
    });
    on_runtime([&](cc::ClientPtr c) {
        oru::test::media_state(*c).voice_join_attempt = cc::VoiceJoinAttempt{guild, channel, Clock::now()};
        // A newcomer's offer that overtakes the new grant.
        cc::handle_direct_signal(c, sent_by(signal(K::offer, Snowflake{10}, Snowflake{3}, me, "sdp-10"), Snowflake{3}));
        return 0;
    });
    (void)driver->taken();
    m::DirectVoiceJoin second;
    second.renew_secs = 60;
    second.pairs = {{Snowflake{9}, peer, me, m::DirectPairState::unknown}};
    ASSERT_TRUE(join(second));
    EXPECT_EQ(driver->taken(), (Lines{"offer 9 to 2 ice 0", "answer 10 sdp-10"}));
    const auto snapshot =
        oru::test::on_client_strand(*h->client, [&] { return cc::direct_pairs_snapshot(*h->client); });
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].pair_id, Snowflake{9});
}

// The join's grant is the service's first list of the call's members: in a full call a
// newcomer displaces the failed pair of a member it did not name, not the older failed
// pair of a member it did, whose retry then still finds its pair.
// A member who joined after the grant, by signalling their pair, counts as in the call
// as much as one the grant named: with both pairs failed the older attempt goes, and
// the newer member's retry finds their pair.
TEST_F(CallFixture, ANewcomerCountsAMemberWhoJoinedSinceTheGrantAsInTheCall) {
    m::DirectVoiceJoin grant;
    grant.max_members = 3;
    grant.renew_secs = 60;
    grant.connect_timeout_secs = 15;
    grant.pairs = {{Snowflake{10}, Snowflake{20}, me, m::DirectPairState::unknown}};
    ASSERT_TRUE(join(grant));
    on_runtime([](cc::ClientPtr c) {
        cc::handle_direct_signal(c, signal(m::DirectSignalKind::open, Snowflake{11}, me, Snowflake{21}));
        cc::direct_pair_lost(c, Snowflake{10});
        cc::direct_pair_lost(c, Snowflake{11});
        return 0;
    });
    EXPECT_EQ(driver->taken(), (Lines{"offer 10 to 20 ice 0", "offer 11 to 21 ice 0", "close 10", "close 11"}));
    on_runtime([](cc::ClientPtr c) {
        cc::handle_direct_signal(c, signal(m::DirectSignalKind::open, Snowflake{12}, me, Snowflake{22}));
        cc::request_direct_pair_retry(c, Snowflake{21});
        return 0;
    });
    EXPECT_EQ(driver->taken(), (Lines{"close 10", "offer 12 to 22 ice 0", "offer 11 to 21 ice 0"}));
}

TEST_F(CallFixture, AJoinThatReplacesACallClosesItsPairsFirst) {
    m::DirectVoiceJoin first;
    first.pairs = {{Snowflake{5}, peer, me, m::DirectPairState::unknown}};
    ASSERT_TRUE(join(first));
    m::DirectVoiceJoin second;
    second.pairs = {{Snowflake{6}, peer, me, m::DirectPairState::unknown}};
    (void)driver->taken();
    ASSERT_TRUE(on_runtime(
        [&](cc::ClientPtr c) { return cc::join_direct_voice(c, guild, Snowflake{201}, std::nullopt, second); }));
    EXPECT_EQ(driver->taken(), (Lines{"close 5", "offer 6 to 2 ice 0"}));
    (void)next_pair_event();  // the first call's pair opening
    EXPECT_NE(next_pair_event().find(R"("pairId":"5")"), std::string::npos);
    const auto snapshot =
        oru::test::on_client_strand(*h->client, [&] { return cc::direct_pairs_snapshot(*h->client); });
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].pair_id, Snowflake{6});
}

TEST(DirectCall, AJoinWithoutASignedInUserChangesNothing) {
    oru::test::ClientHarness bare;
    auto joined = boost::asio::post(bare.client->executor(), boost::asio::use_future([&] {
                                        return cc::join_direct_voice(bare.client, guild, channel, std::nullopt, {});
                                    }))
                      .get();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), m::ClientErrorKind::NotSignedIn);
    EXPECT_FALSE(oru::test::on_client_strand(*bare.client, [&] { return cc::direct_call_channel(*bare.client); }));
}

TEST_F(CallFixture, SilencedPeersAndTheSendAndHearSwitchesFollowTheVoiceStates) {
    on_runtime([](cc::ClientPtr c) {
        c->with_store([](cc::Store& store) {
            m::GuildSnapshot g;
            g.guild.id = guild;
            auto state = [](Snowflake user, bool server_mute, Snowflake in_channel = channel) {
                m::VoiceState v;
                v.guild_id = guild;
                v.user_id = user;
                v.channel_id = in_channel;
                v.server_mute = server_mute;
                return v;
            };
            g.voice_states = {state(me, true), state(Snowflake{9}, true), state(Snowflake{4}, true),
                              state(Snowflake{3}, false), state(Snowflake{8}, true, Snowflake{201})};
            store.guilds[guild] = g;
        });
        return 0;
    });
    ASSERT_TRUE(on_runtime([](cc::ClientPtr c) { return cc::join_direct_voice(c, guild, channel, std::nullopt, {}); }));
    auto states = driver->media_states();
    ASSERT_EQ(states.size(), 1u);
    // Members muted by the server in this channel; never the user, never another channel.
    EXPECT_EQ(states[0].silenced_peers, (std::vector<Snowflake>{Snowflake{4}, Snowflake{9}}));
    EXPECT_TRUE(states[0].send);
    EXPECT_TRUE(states[0].receive);

    h->on_strand([&] { return h->client->apply_self_mute_deaf(cc::SelfFlag::deaf, true); });
    on_runtime([](cc::ClientPtr c) {
        cc::sync_direct_media_state(c);
        return 0;
    });
    states = driver->media_states();
    EXPECT_FALSE(states.back().send);
    EXPECT_FALSE(states.back().receive);
    h->on_strand([&] { return h->client->apply_self_mute_deaf(cc::SelfFlag::deaf, false); });
    h->on_strand([&] { return h->client->apply_self_mute_deaf(cc::SelfFlag::mute, true); });
    on_runtime([](cc::ClientPtr c) {
        cc::sync_direct_media_state(c);
        return 0;
    });
    states = driver->media_states();
    EXPECT_FALSE(states.back().send);
    EXPECT_TRUE(states.back().receive);
}

TEST_F(CallFixture, TheRenewalOpensPairsTheServerListsAndAFailedPairIsLoggedAndRetried) {
    // The first renewal comes one period (at least 5 s) after the join; the reply lists
    // a new pair the client offers.
    service.set_reply([](const std::string& line) {
        if (line.starts_with("PUT "))
            return json_reply(
                R"({"leaseSecs":60,"pairs":[{"pairId":"12","peerId":"4","offererId":"1","state":"connecting"}]})");
        return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    });
    m::DirectVoiceJoin grant;
    grant.renew_secs = 1;  // raised to 5
    const auto joined_at = Clock::now();
    ASSERT_TRUE(join(grant));
    auto renewal = service.wait_for("PUT /v1/channels/200/voice/direct", 15s);
    ASSERT_TRUE(renewal);
    EXPECT_GE(Clock::now() - joined_at, 4900ms);
    EXPECT_EQ(*renewal, "PUT /v1/channels/200/voice/direct {}");
    EXPECT_TRUE(driver->wait_for("offer 12 to 4 ice 0", 10s));
    (void)driver->taken();
    // The user asks for a new attempt only once the pair gave up.
    on_runtime([](cc::ClientPtr c) {
        cc::request_direct_pair_retry(c, Snowflake{4});
        cc::direct_pair_lost(c, Snowflake{12});
        cc::request_direct_pair_retry(c, Snowflake{4});
        return 0;
    });
    EXPECT_EQ(driver->taken(), (Lines{"close 12", "offer 12 to 4 ice 0"}));
    auto failed = service.wait_for("POST /v1/voice/direct/12");
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, R"(POST /v1/voice/direct/12 {"kind":"failed","reason":"unreachable"})");
}

// What the engine sends or reports once the client is gone is dropped: nothing reaches
// the service and nothing touches the client that was.
TEST(DirectMediaSink, ACallbackAfterTheClientIsGoneDoesNothing) {
    Service service;
    oru::test::ClientHarness h;
    h.sign_in(service.server.url(""), "t", oru::test::test_user(me.value, "me"));
    auto sink = cc::make_direct_media_sink(h.client, h.client->executor());
    sink->send_offer(5, "sdp-5");
    auto sent = service.wait_for("POST /v1/voice/direct/5");
    ASSERT_TRUE(sent) << "the sink sends nothing even while the client lives";
    EXPECT_EQ(*sent, R"(POST /v1/voice/direct/5 {"kind":"offer","data":"sdp-5"})");

    std::weak_ptr<cc::Client> weak = h.client;
    boost::asio::co_spawn(h.client->executor(), h.client->shutdown(), boost::asio::use_future).wait_for(15s);
    h.on_strand([&] { h.client.reset(); });
    ASSERT_TRUE(weak.expired());
    sink->send_offer(6, "sdp-6");
    sink->send_answer(6, "sdp-6");
    sink->send_candidate(6, "{}");
    sink->pair_connected(6);
    sink->pair_lost(6);
    EXPECT_FALSE(service.wait_for("POST /v1/voice/direct/6", 300ms));
}

// The peer's network went down just after ours: its restart request comes while the
// pair's own restart is under 5 s old. The call answers it once the interval has
// passed, on its own tick, rather than never.
TEST_F(CallFixture, APeersRestartRequestTooSoonIsAnsweredWhenTheIntervalHasPassed) {
    m::DirectVoiceJoin grant;
    grant.renew_secs = 60;
    grant.connect_timeout_secs = 15;
    grant.pairs = {{Snowflake{5}, peer, me, m::DirectPairState::unknown}};
    ASSERT_TRUE(join(grant));
    on_runtime([&](cc::ClientPtr c) {
        cc::direct_pair_connected(c, Snowflake{5});
        cc::direct_pair_lost(c, Snowflake{5});  // our own restart
        return 0;
    });
    const auto first = Clock::now();
    ASSERT_EQ(driver->taken(), (Lines{"offer 5 to 2 ice 0", "restart 5"}));
    on_runtime([&](cc::ClientPtr c) {
        cc::handle_direct_signal(c, signal(m::DirectSignalKind::restart, Snowflake{5}, me, peer));
        return 0;
    });
    EXPECT_TRUE(driver->taken().empty());
    ASSERT_TRUE(driver->wait_for("restart 5", 15s)) << "the peer's request was never answered";
    EXPECT_GE(Clock::now() - first, cc::DirectPairTable::peer_restart_interval - 100ms);
    EXPECT_EQ(driver->taken(), (Lines{"restart 5"}));
}

TEST_F(CallFixture, WithoutConsentDirectVoiceIsUnavailableAndThePageIsTold) {
    EXPECT_FALSE(h->on_strand([&] { return cc::direct_voice_available(*h->client); }));
    EXPECT_FALSE(h->on_strand([&] { return cc::swap_direct_voice_consent(*h->client, true); }));
    EXPECT_TRUE(h->on_strand([&] { return cc::direct_voice_available(*h->client); }));
    EXPECT_TRUE(h->on_strand([&] { return cc::swap_direct_voice_consent(*h->client, true); }));  // the same value again
    on_runtime([](cc::ClientPtr c) {
        cc::notify_direct_consent_needed(c, guild, channel);
        return 0;
    });
    auto notice = h->wait_for(cc::ClientEventKind::voiceNotice);
    ASSERT_TRUE(notice);
    EXPECT_EQ(std::get<m::VoiceNotice>(notice->payload),
              m::VoiceNotice(m::VoiceNoticeDirectConsentNeeded{guild, channel}));
    EXPECT_EQ(driver->taken(), (Lines{"consent 100 200"}));
}

TEST_F(CallFixture, APathChangeIsPendingForTenSecondsUnlessADirectCallJoinedAfterIt) {
    h->on_strand([&] {
        oru::test::media_state(*h->client).path_rejoin = cc::PathRejoin{guild, channel, Clock::now() - 9s};
    });
    EXPECT_TRUE(h->on_strand([&] { return cc::path_change_pending(*h->client, guild, channel); }));
    EXPECT_FALSE(h->on_strand([&] { return cc::path_change_pending(*h->client, guild, Snowflake{201}); }));
    h->on_strand([&] {
        oru::test::media_state(*h->client).path_rejoin = cc::PathRejoin{guild, channel, Clock::now() - 10s};
    });
    EXPECT_FALSE(h->on_strand([&] { return cc::path_change_pending(*h->client, guild, channel); }));
    h->on_strand([&] {
        oru::test::media_state(*h->client).path_rejoin = cc::PathRejoin{guild, channel, Clock::now() - 1s};
    });
    ASSERT_TRUE(on_runtime([](cc::ClientPtr c) { return cc::join_direct_voice(c, guild, channel, std::nullopt, {}); }));
    EXPECT_FALSE(h->on_strand([&] { return cc::path_change_pending(*h->client, guild, channel); }));
}

}  // namespace

namespace {

// The voice session sees the server drop this device from its direct call's channel.
TEST(DirectCallDrop, LeavingTheCallsChannelIsADropUnlessThePathIsChanging) {
    auto driver = std::make_shared<RecordingDriver>();
    auto session = std::make_shared<cc::VoiceSession>(nullptr);
    cc::ClientHooks hooks;
    hooks.voice_backend = session;
    hooks.make_direct_voice_driver = [driver](std::weak_ptr<cc::Client>) -> std::shared_ptr<cc::DirectVoiceDriver> {
        return driver;
    };
    oru::test::ClientHarness h(nullptr, std::move(hooks));
    h.sign_in("http://127.0.0.1:1", "t", oru::test::test_user(me.value, "me"));
    // Connected to the call's channel over connection 77, as a direct join leaves it.
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*session).record_connection_id(Snowflake{77});
        oru::test::session_state(*session).channel = cc::GuildChannel{guild, channel};
        oru::test::session_state(*session).connection_state = m::VoiceConnectionState::connected;
    });
    auto run = [&](auto f) {
        return boost::asio::post(h.client->executor(), boost::asio::use_future([&] { return f(h.client); })).get();
    };
    ASSERT_TRUE(run([](cc::ClientPtr c) { return cc::join_direct_voice(c, guild, channel, Snowflake{77}, {}); }));
    auto dropped = [&] {
        return oru::test::on_client_strand(
            *h.client, [&] { return std::exchange(oru::test::media_state(*h.client).last_direct_drop, std::nullopt); });
    };
    m::VoiceState gone;
    gone.guild_id = guild;
    gone.user_id = me;
    gone.connection_id = Snowflake{77};

    // While the channel switches its path, leaving it is no drop.
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::media_state(*h.client).path_rejoin = cc::PathRejoin{guild, channel, Clock::now()};
    });
    run([&](cc::ClientPtr c) {
        session->on_voice_state_update(c, gone);
        return 0;
    });
    EXPECT_FALSE(dropped());
    // Another device of the account, or a state in the call's channel, is no drop either.
    oru::test::on_client_strand(*h.client, [&] { oru::test::media_state(*h.client).path_rejoin.reset(); });
    auto elsewhere = gone;
    elsewhere.device = m::VoiceDevice::mobile;
    auto inside = gone;
    inside.channel_id = channel;
    run([&](cc::ClientPtr c) {
        session->on_voice_state_update(c, elsewhere);
        session->on_voice_state_update(c, inside);
        return 0;
    });
    EXPECT_FALSE(dropped());
    run([&](cc::ClientPtr c) {
        session->on_voice_state_update(c, gone);
        return 0;
    });
    auto drop = dropped();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->channel_id, channel);
}

}  // namespace

namespace {

const std::string room_grant =
    R"({"url":"ws://127.0.0.1:9","token":"t","room":"v_100_200","identity":"1","expiresAt":9,"iceServers":[],)"
    R"("connectionId":"41","grants":{"canSubscribe":true,"canPublishSources":["microphone"],"maxBitrateKbps":64,)"
    R"("audioProfile":"voice","forcePushToTalk":false}})";
const std::string direct_grant =
    room_grant.substr(0, room_grant.size() - 1) +
    R"(,"direct":{"iceServers":[],"maxMembers":4,"leaseSecs":60,"renewSecs":30,"connectTimeoutSecs":10,)"
    R"("pairs":[{"pairId":"5","peerId":"2","offererId":"1","state":"connecting"}]}})";

// An audio engine whose voice gate stands open: the user speaks.
class OpenGateEngine final : public oru::test::SilentAudioEngine {
public:
    m::AudioLevels levels() const override { return {-20.0F, -20.0F, true}; }
};

// Joins channel 200 through the voice session against the test's service, which
// answers the join with `grant`; the audio engine's starts are noted among the
// service's requests ("engine"), so their order shows.
struct JoinWorld {
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    Service service;
    std::atomic<bool> engine_fails{false};
    std::atomic<bool> gate_open{false};         // the engine's voice gate, as its meter reads
    std::function<void()> while_engine_starts;  // runs off the strand as the engine starts
    std::vector<bool> forced_at_start;          // each start's forced push-to-talk, in order
    std::shared_ptr<cc::VoiceSession> session = std::make_shared<cc::VoiceSession>(
        [](cc::VoiceRoomParams) -> boost::asio::awaitable<std::expected<cc::VoiceRoomHandle, std::string>> {
            cc::MediaVoiceRoom media;
            media.room = std::make_shared<oru::test::ClosedRoom>();
            co_return std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(media)});
        });
    std::unique_ptr<oru::test::ClientHarness> h;
    std::vector<cc::ClientEvent> seen;

    // `desktop_leave`: the client's sign-out and shutdown leave the channel through the
    // voice session, as the desktop program has them.
    JoinWorld(bool with_driver, std::string grant, bool desktop_leave = false) {
        service.set_reply([grant](const std::string& line) {
            if (line.starts_with("POST /v1/channels/200/voice/join")) return json_reply(grant);
            return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        });
        cc::ClientHooks hooks;
        hooks.voice_backend = session;
        hooks.start_audio_engine = [this](const cc::ClientPtr&, cc::MediaEventSender,
                                          bool forced) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
            {
                std::lock_guard lock(service.mutex);
                service.requests.push_back("engine");
                forced_at_start.push_back(forced);
            }
            if (while_engine_starts) while_engine_starts();
            if (engine_fails) return std::unexpected(m::ClientError::audio("no sound server"));
            if (gate_open) return std::make_shared<OpenGateEngine>();
            return std::make_shared<oru::test::SilentAudioEngine>();
        };
        if (with_driver) {
            auto d = driver;
            hooks.make_direct_voice_driver = [d](std::weak_ptr<cc::Client>) -> std::shared_ptr<cc::DirectVoiceDriver> {
                return d;
            };
        }
        if (desktop_leave) {
            std::weak_ptr<cc::VoiceSession> weak = session;
            hooks.leave_voice_channel = [weak](cc::ClientPtr client) -> boost::asio::awaitable<void> {
                if (auto s = weak.lock()) co_await s->leave_voice_channel(std::move(client));
            };
        }
        h = std::make_unique<oru::test::ClientHarness>(nullptr, std::move(hooks));
        h->on_strand([this] { (void)cc::swap_direct_voice_consent(*h->client, true); });
        h->sign_in(service.server.url(""), "t", oru::test::test_user(me.value, "me"));
    }
    [[nodiscard]] std::expected<m::VoiceJoinOutcome, m::ClientError> join() {
        return h->run([this](cc::ClientPtr c) { return session->join_voice(c, channel, false); });
    }
    void leave() {
        h->run([this](cc::ClientPtr c) { return session->leave_voice_channel(c); });
    }
    // The engine's starts and the join's and leave's requests, in order.
    Lines steps() {
        std::lock_guard lock(service.mutex);
        Lines out;
        for (const auto& r : service.requests)
            if (r == "engine" || r.starts_with("POST /v1/channels/200/voice/join") || r.starts_with("DELETE"))
                out.push_back(r);
        return out;
    }
    // The kinds of the events of interest emitted since the last call, in order.
    std::vector<std::string> events_since() {
        std::vector<std::string> out;
        while (auto e = h->events->try_receive()) {
            if (e->kind == cc::ClientEventKind::directPair)
                out.push_back("directPair " + std::get<m::RawJson>(e->payload).text);
            else if (e->kind == cc::ClientEventKind::watching)
                out.push_back("watching " + std::to_string(std::get<m::UserFlag>(e->payload).user_id.value) + " " +
                              (std::get<m::UserFlag>(e->payload).value ? "true" : "false"));
            else if (e->kind == cc::ClientEventKind::voice)
                out.push_back(std::string("voice ") +
                              std::string(oru::wire::wire_name(std::get<m::VoiceStatus>(e->payload).state)));
            else if (e->kind == cc::ClientEventKind::speaking)
                out.push_back("speaking " + std::to_string(std::get<m::UserFlag>(e->payload).user_id.value) + " " +
                              (std::get<m::UserFlag>(e->payload).value ? "true" : "false"));
        }
        return out;
    }
    m::VoiceConnectionState state() {
        return h->on_strand([&] { return oru::test::session_state(*session).connection_state; });
    }
    // The leaves and logouts the service was sent, with whose name each went in.
    Lines leaves_and_logouts() {
        std::lock_guard lock(service.mutex);
        Lines out;
        for (const auto& r : service.authorized)
            if (r.starts_with("DELETE") || r.starts_with("POST /v1/auth/logout")) out.push_back(r);
        return out;
    }
};

const std::string direct_leave_line = "DELETE /v1/channels/200/voice/direct?connectionId=41";

const std::string join_line = R"(POST /v1/channels/200/voice/join {"selfMute":false,"selfDeaf":false})";
const std::string direct_join_line =
    R"(POST /v1/channels/200/voice/join {"selfMute":false,"selfDeaf":false,"direct":true})";

// Only a grant that needs the program's own audio engine starts it: with a direct
// driver installed the engine waits for the service's answer, and a direct call whose
// engine does not start leaves the direct room it was given.
TEST(VoiceJoinEngine, WithADirectDriverTheAudioEngineStartsOnlyOnceTheGrantIsKnown) {
    const struct Case {
        const char* name;
        bool driver;
        const std::string* grant;
        bool engine_fails;
        Lines steps;
        bool joined;
    } cases[] = {
        {"no driver, a room grant", false, &room_grant, false, {"engine", join_line}, true},
        {"no driver, the engine fails", false, &room_grant, true, {"engine"}, false},
        {"a driver, a room grant", true, &room_grant, false, {direct_join_line, "engine"}, true},
        {"a driver, a direct grant", true, &direct_grant, false, {direct_join_line, "engine"}, true},
        {"a driver, a direct grant, the engine fails",
         true,
         &direct_grant,
         true,
         {direct_join_line, "engine", "DELETE /v1/channels/200/voice/direct?connectionId=41 "},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld w(c.driver, *c.grant);
        w.engine_fails = c.engine_fails;
        auto joined = w.join();
        ASSERT_EQ(joined.has_value(), c.joined) << (joined ? "" : m::client_error_text(joined.error()));
        if (!c.joined) {
            EXPECT_EQ(joined.error(), m::ClientError::audio("no sound server"));
            EXPECT_EQ(w.state(), m::VoiceConnectionState::idle);
        } else {
            EXPECT_EQ(w.state(), m::VoiceConnectionState::connected);
        }
        if (c.steps.back().starts_with("DELETE")) {
            ASSERT_TRUE(w.service.wait_for("DELETE"));
        }
        EXPECT_EQ(w.steps(), c.steps);
        // The direct engine is only asked for the call's media once the engine runs.
        const auto calls = w.driver->taken();
        const bool media_up = std::find(calls.begin(), calls.end(), "media up") != calls.end();
        EXPECT_EQ(media_up, c.grant == &direct_grant && c.joined);
    }
}

// The page starts every channel with nobody speaking and the engine tells only the
// gate's changes: a join that lands, in a room or a direct call, tells the user's own
// speaking when the gate stands open (as after a move while talking), else nothing.
TEST(VoiceJoinEngine, ALandedJoinTellsTheOwnSpeakingWhileTheGateIsOpen) {
    const struct Case {
        const char* name;
        const std::string* grant;
        bool gate_open;
        std::vector<std::string> events;
    } cases[] = {
        {"a room, speaking", &room_grant, true, {"voice connecting", "voice connected", "speaking 1 true"}},
        {"a room, quiet", &room_grant, false, {"voice connecting", "voice connected"}},
        {"a direct call, speaking", &direct_grant, true, {"voice connecting", "voice connected", "speaking 1 true"}},
        {"a direct call, quiet", &direct_grant, false, {"voice connecting", "voice connected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld w(true, *c.grant);
        w.gate_open = c.gate_open;
        ASSERT_TRUE(w.join());
        auto events = w.events_since();
        std::erase_if(events, [](const std::string& e) { return e.starts_with("directPair"); });
        EXPECT_EQ(events, c.events);
    }
}

// A direct join that fails once the grant is in (here the signed-in user is not known
// yet) keeps nothing of the grant: the push-to-talk it forces and its grants go.
TEST(VoiceJoinEngine, ADirectJoinThatFailsDropsThePushToTalkItsGrantForced) {
    std::string forcing = direct_grant;
    const std::string off = R"("forcePushToTalk":false)";
    forcing.replace(forcing.find(off), off.size(), R"("forcePushToTalk":true)");
    JoinWorld w(true, forcing);
    w.h->on_strand([&] { w.h->client->with_store([](cc::Store& s) { s.me.reset(); }); });
    auto joined = w.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), m::ClientError::not_signed_in());
    const auto [forced, grants] = w.h->on_strand([&] {
        const auto& s = oru::test::session_state(*w.session);
        return std::pair{s.force_push_to_talk, s.voice_grants.has_value()};
    });
    EXPECT_FALSE(forced) << "the failed join left push-to-talk forced";
    EXPECT_FALSE(grants) << "the failed join left its grants";
}

// A grant that forces push-to-talk gates the audio engine it starts that way from the
// engine's first settings, on a room's path as on a direct call's, so the microphone is
// never open by the user's own gate meanwhile; a grant that does not force it leaves
// the user's gate.
TEST(VoiceJoinEngine, AnEngineStartedForAGrantThatForcesPushToTalkIsGatedSoFromItsStart) {
    const auto forcing = [](std::string grant) {
        const std::string off = R"("forcePushToTalk":false)";
        return grant.replace(grant.find(off), off.size(), R"("forcePushToTalk":true)");
    };
    const struct Case {
        const char* name;
        std::string grant;
        bool forced;
    } cases[] = {
        {"a room grant that forces it", forcing(room_grant), true},
        {"a direct grant that forces it", forcing(direct_grant), true},
        {"a direct grant that does not", direct_grant, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld w(true, c.grant);
        ASSERT_TRUE(w.join());
        std::lock_guard lock(w.service.mutex);
        EXPECT_EQ(w.forced_at_start, std::vector<bool>{c.forced});
    }
}

// An engine started outside a join while the session's grant forces push-to-talk (the
// microphone test, the level meter) is gated by it from its first settings too.
TEST(VoiceJoinEngine, AnEngineStartedOutsideAJoinWhilePushToTalkIsForcedIsGatedSo) {
    const struct Case {
        const char* name;
        bool forced;
    } cases[] = {{"forced", true}, {"not forced", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld w(true, direct_grant);
        w.h->on_strand([&] { oru::test::session_state(*w.session).force_push_to_talk = c.forced; });
        auto tested = w.h->run([&](cc::ClientPtr client) { return w.session->toggle_mic_test(client, true); });
        ASSERT_TRUE(tested) << m::client_error_text(tested.error());
        std::lock_guard lock(w.service.mutex);
        EXPECT_EQ(w.forced_at_start, std::vector<bool>{c.forced});
    }
}

// A second direct grant for the call the session is in (the path changed under it and
// the session joins again) finds the audio engine the first grant started and takes
// it: one engine for the call, started once.
TEST(VoiceJoinEngine, ASecondDirectGrantForTheCallTakesTheRunningEngine) {
    JoinWorld w(true, direct_grant);
    ASSERT_TRUE(w.join());
    const auto first = w.h->on_strand([&] { return w.h->client->audio_engine(); });
    ASSERT_TRUE(first);
    // Dropped, as a changed path leaves it, and joined again through the switch.
    w.h->on_strand(
        [&] { oru::test::session_state(*w.session).connection_state = m::VoiceConnectionState::reconnecting; });
    auto again = w.h->run([&](cc::ClientPtr c) { return w.session->switch_voice_channel(c, channel, false); });
    ASSERT_TRUE(again) << m::client_error_text(again.error());
    EXPECT_EQ(w.state(), m::VoiceConnectionState::connected);
    const auto steps = w.steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), direct_join_line), 2);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "engine"), 1) << "a second engine was started";
    EXPECT_EQ(w.h->on_strand([&] { return w.h->client->audio_engine(); }), first);
    w.leave();
}

// A self mute or deafen chosen while a join's request is under way and the service
// answers with a direct room reaches the service once the call is joined: the request
// said otherwise, and a change is sent only while connected.
TEST(VoiceJoinSelfState, AChangeWhileADirectJoinIsUnderWayIsToldOnceItLands) {
    const struct Case {
        const char* name;
        cc::SelfFlag flag;
        const char* told;
    } cases[] = {
        {"muted", cc::SelfFlag::mute, R"("selfMute":true,"selfDeaf":false)"},
        {"deafened", cc::SelfFlag::deaf, R"("selfMute":true,"selfDeaf":true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld w(true, direct_grant);
        // The user's choice lands while the service has the request, before it answers.
        w.service.set_reply([&](const std::string& line) {
            if (line.starts_with("POST /v1/channels/200/voice/join")) {
                w.h->on_strand([&] { return w.h->client->apply_self_mute_deaf(c.flag, true); });
                return json_reply(direct_grant);
            }
            return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        });
        auto joined = w.join();
        ASSERT_TRUE(joined) << m::client_error_text(joined.error());
        ASSERT_EQ(w.steps().front(), direct_join_line);
        const auto told = w.service.wait_for("PATCH /v1/guilds/100/voice-states/@me");
        ASSERT_TRUE(told) << "the service never heard the user's choice";
        EXPECT_NE(told->find(c.told), std::string::npos) << *told;
        EXPECT_NE(told->find(R"("connectionId":"41")"), std::string::npos) << *told;
        w.leave();
    }
}

// A new gateway session's ready that comes while a direct join starts its engine finds
// the session not yet connected and only stores the record: a service that restarted
// lists the new connection with both switches off and a moderator's mute. The join's end
// looks at that record, takes the mute and tells the user's switches once; a record that
// agrees tells nothing, and another device's record in the channel is not taken.
TEST(VoiceJoinSelfState, AReadyWhileADirectJoinConnectsIsLookedAtWhenTheJoinEnds) {
    const std::string patch = "PATCH /v1/guilds/100/voice-states/@me ";
    const struct Case {
        const char* name;
        std::uint64_t connection;  // the listed record's (the grant's is 41)
        bool record_switches;      // the record's self mute and deafen
        bool changed;              // the user mutes and undeafens while the engine starts
        const char* told;          // nullptr: nothing is told
    } cases[] = {
        {"the record has the switches off", 41, false, false,
         R"({"selfMute":true,"selfDeaf":true,"connectionId":"41"})"},
        {"the record agrees", 41, true, false, nullptr},
        {"changed while connecting", 41, false, true, R"({"selfMute":true,"selfDeaf":false,"connectionId":"41"})"},
        {"another device's record", 40, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld w(true, direct_grant);
        w.h->client->update_preferences([](cc::Preferences& p) { p.self_deaf = true; });
        w.while_engine_starts = [&] {
            w.h->on_strand([&] {
                m::VoiceState record;
                record.guild_id = guild;
                record.user_id = me;
                record.channel_id = channel;
                record.connection_id = Snowflake{c.connection};
                record.self_mute = record.self_deaf = c.record_switches;
                record.server_mute = true;
                w.h->client->with_store([&](cc::Store& store) { store.guilds[guild].voice_states = {record}; });
                w.session->on_ready_applied(w.h->client);
                if (c.changed) {
                    w.h->client->apply_self_mute_deaf(cc::SelfFlag::mute, true);
                    w.h->client->apply_self_mute_deaf(cc::SelfFlag::deaf, false);
                }
            });
        };
        auto joined = w.join();
        ASSERT_TRUE(joined) << m::client_error_text(joined.error());
        ASSERT_EQ(w.steps().front(),
                  R"(POST /v1/channels/200/voice/join {"selfMute":true,"selfDeaf":true,"direct":true})");
        const auto server_mute = w.h->on_strand([&] { return oru::test::session_state(*w.session).server_mute; });
        if (c.connection == 41) {
            EXPECT_EQ(server_mute, std::make_optional(std::pair{true, false})) << "the listed mute was not taken";
        } else {
            EXPECT_EQ(server_mute, std::nullopt) << "another device's mute was taken";
        }

        auto told = [&] {
            std::lock_guard lock(w.service.mutex);
            Lines out;
            for (const auto& r : w.service.requests)
                if (r.starts_with(patch)) out.push_back(r.substr(patch.size()));
            return out;
        };
        if (c.told) {
            EXPECT_TRUE(w.service.wait_for(patch, 5s)) << "the service never heard the user's switches";
        }
        std::this_thread::sleep_for(300ms);  // a second update, or one that should not be, has time to go out
        EXPECT_EQ(told(), c.told ? Lines{c.told} : Lines{});
        w.leave();
    }
}

// The end of the session during a direct call tells the service that the call was left,
// in the ended session's name before its logout ends that name: otherwise the service
// keeps the user in the direct room, and the other members trying to reach them, until
// the lease lapses. A service that does not answer holds the sign-out about a second.
TEST(VoiceJoinEngine, TheEndOfASessionDuringADirectCallTellsTheServiceOfTheLeaveFirst) {
    const struct Case {
        const char* name;
        bool shutdown;
        bool answered;
        Lines told;
    } cases[] = {
        {"sign-out", false, true, {direct_leave_line + " [Bearer t]", "POST /v1/auth/logout [Bearer t]"}},
        {"sign-out, the leave never answered",
         false,
         false,
         {direct_leave_line + " [Bearer t]", "POST /v1/auth/logout [Bearer t]"}},
        {"shutdown", true, true, {direct_leave_line + " [Bearer t]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinWorld w(true, direct_grant, true);
        ASSERT_TRUE(w.join());
        (void)w.driver->taken();
        std::atomic<bool> left{false};
        w.service.set_reply([&](const std::string& line) -> std::optional<std::string> {
            if (line.starts_with("DELETE")) {
                if (!c.answered) return std::nullopt;
                std::this_thread::sleep_for(300ms);
                left = true;
            }
            return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        });
        const auto began = Clock::now();
        if (c.shutdown)
            w.h->run([](cc::ClientPtr client) { return client->shutdown(); });
        else
            w.h->run([](cc::ClientPtr client) { return client->sign_out(std::nullopt, false, true); });
        const auto took = Clock::now() - began;
        EXPECT_EQ(w.leaves_and_logouts(), c.told);
        if (c.answered) {
            EXPECT_TRUE(left) << "the session ended before the service had the leave";
        } else {
            EXPECT_LT(took, 3s) << "an unanswered leave held the sign-out";
        }
        const auto calls = w.driver->taken();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(Lines(calls.begin(), calls.begin() + 2), (Lines{"close 5", "close engine"}))
            << "the call was not left";
        // Nothing goes out after, in anyone's name.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(w.leaves_and_logouts(), c.told);
    }
}

// The engine reports a pair's failure after the session has ended: the call went with
// the session, so nothing is closed, retried or told in anyone's name.
TEST(VoiceJoinEngine, APairsFailureAfterTheSignOutChangesNothing) {
    JoinWorld w(true, direct_grant, true);
    ASSERT_TRUE(w.join());
    (void)w.driver->taken();
    w.h->run([](cc::ClientPtr client) { return client->sign_out(std::nullopt, false, true); });
    const auto calls = w.driver->taken();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(Lines(calls.begin(), calls.begin() + 2), (Lines{"close 5", "close engine"})) << "the call was not left";
    const auto told = [&] {
        std::lock_guard lock(w.service.mutex);
        return w.service.requests.size();
    };
    // What the sign-out sends in the background (its leave, its logout) is in before the
    // count is taken: the count is taken once it holds still for 100 ms.
    auto before = told();
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto now = told();
        if (now == before) break;
        before = now;
    }
    (void)w.h->drain();
    w.h->on_strand([&] {
        cc::direct_pair_lost(w.h->client, Snowflake{5});
        cc::direct_pair_connected(w.h->client, Snowflake{5});
    });
    EXPECT_EQ(w.driver->taken(), Lines{});
    EXPECT_FALSE(w.h->wait_for(cc::ClientEventKind::directPair, 300ms));
    EXPECT_EQ(told(), before);
}

// An account signed in while a direct join is under way (the service answering it, or
// the audio engine starting) never gets the old grant's call, and the grant's room is
// left in the name of the session it was given to, never in the new account's.
TEST(VoiceJoinEngine, ADirectGrantOfASessionReplacedDuringItsJoinIsLeftInThatSessionsName) {
    for (const bool during_engine_start : {false, true}) {
        SCOPED_TRACE(during_engine_start ? "while the audio engine starts" : "while the service answers");
        JoinWorld w(true, direct_grant);
        auto sign_in_other = [&] {
            w.h->sign_in(w.service.server.url(""), "other-token", oru::test::test_user(9, "other"));
        };
        if (during_engine_start) {
            w.while_engine_starts = sign_in_other;
        } else {
            w.service.set_reply([&](const std::string& line) -> std::optional<std::string> {
                if (line.starts_with("POST /v1/channels/200/voice/join")) {
                    sign_in_other();
                    return json_reply(direct_grant);
                }
                return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            });
        }
        auto joined = w.join();
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error(), m::ClientError::signed_out());
        ASSERT_TRUE(w.service.wait_for("DELETE"));
        std::this_thread::sleep_for(100ms);  // a second leave would have come by now
        EXPECT_EQ(w.leaves_and_logouts(), (Lines{direct_leave_line + " [Bearer t]"}));
        EXPECT_FALSE(oru::test::on_client_strand(*w.h->client, [&] { return cc::direct_call_channel(*w.h->client); }));
        const auto calls = w.driver->taken();
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "offer 5 to 2 ice 0"), calls.end()) << "the call was made";
    }
}

// A sign-out while a direct join starts the audio engine: the join gives its grant up
// in the ended session's name, and the logout waits for the service to have that
// leave, as it does for a call already made (a service handling both at once could end
// the token first and refuse the leave).
TEST(VoiceJoinEngine, ASignOutDuringADirectJoinWaitsForItsGivenUpGrantsLeaveBeforeTheLogout) {
    JoinWorld w(true, direct_grant, true);
    std::atomic<bool> left{false}, left_before_logout{false};
    w.service.set_reply([&](const std::string& line) -> std::optional<std::string> {
        if (line.starts_with("POST /v1/channels/200/voice/join")) return json_reply(direct_grant);
        if (line.starts_with("DELETE")) {
            std::this_thread::sleep_for(300ms);
            left = true;
        }
        if (line.starts_with("POST /v1/auth/logout")) left_before_logout = left.load();
        return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    });
    std::thread signing_out;
    w.while_engine_starts = [&] {
        signing_out = std::thread(
            [&] { w.h->run([](cc::ClientPtr client) { return client->sign_out(std::nullopt, false, true); }); });
        // The sign-out ends the session, then waits for the join to let voice go.
        std::this_thread::sleep_for(300ms);
    };
    auto joined = w.join();
    ASSERT_TRUE(signing_out.joinable());
    signing_out.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), m::ClientError::signed_out());
    EXPECT_EQ(w.leaves_and_logouts(), (Lines{direct_leave_line + " [Bearer t]", "POST /v1/auth/logout [Bearer t]"}));
    EXPECT_TRUE(left_before_logout) << "the logout went out before the service had the leave";
}

// A direct call ends before the session's state is swapped out: the page hears the
// call's pairs leave before the watches end; a second leave finds nothing to end and
// tells the service nothing; the next join makes the call again.
TEST(VoiceJoinEngine, ALeaveDuringADirectCallThenASecondLeaveThenAJoinAgain) {
    JoinWorld w(true, direct_grant);
    w.session->set_share(std::make_shared<cc::VoiceShare>(*w.session, nullptr));
    ASSERT_TRUE(w.join());
    EXPECT_EQ(w.driver->taken(), (Lines{"close engine", "media up", "offer 5 to 2 ice 0"}));
    w.h->on_strand([&] { oru::test::media_state(*w.h->client).voice.watched_streams[peer] = nullptr; });
    (void)w.events_since();

    w.leave();
    EXPECT_EQ(w.events_since(),
              (Lines{R"(directPair {"pairId":"5","guildId":"100","channelId":"200","peerId":"2","weOffer":true,)"
                     R"("state":"connecting","closed":"left"})",
                     "watching 2 false", "voice idle"}));
    EXPECT_EQ(w.driver->taken(), (Lines{"close 5", "close engine"}));
    ASSERT_TRUE(w.service.wait_for("DELETE"));
    EXPECT_FALSE(oru::test::on_client_strand(*w.h->client, [&] { return cc::direct_call_channel(*w.h->client); }));

    // The second leave: nothing to end, nothing to tell.
    w.leave();
    EXPECT_TRUE(w.events_since().empty());
    EXPECT_EQ(w.driver->taken(), (Lines{"close engine"}));

    // Joined again: the call is made again from the new grant.
    ASSERT_TRUE(w.join());
    EXPECT_EQ(w.state(), m::VoiceConnectionState::connected);
    EXPECT_EQ(w.driver->taken(), (Lines{"close engine", "media up", "offer 5 to 2 ice 0"}));
    EXPECT_EQ(oru::test::on_client_strand(*w.h->client, [&] { return cc::direct_pairs_snapshot(*w.h->client); }).size(),
              1u);
    std::this_thread::sleep_for(200ms);  // a leave task of the second leave would have asked by now
    const auto steps = w.steps();
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const std::string& r) { return r.starts_with("DELETE"); }),
              1);
    w.leave();
}

// The service answers the join only once `during` has run on the client's strand: what
// it does happens while the join request is out.
void run_during_the_join_request(JoinWorld& w, const std::string& grant, std::function<void()> during) {
    w.service.set_reply([&w, grant, during](const std::string& line) -> std::optional<std::string> {
        if (line.starts_with("POST /v1/channels/200/voice/join")) {
            auto ran = std::make_shared<std::promise<void>>();
            boost::asio::post(w.h->client->executor(), [during, ran] {
                during();
                ran->set_value();
            });
            EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
            return json_reply(grant);
        }
        return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    });
}

m::DirectSignal offer_from(Snowflake pair, Snowflake member, std::string sdp) {
    auto s = signal(m::DirectSignalKind::offer, pair, member, me, std::move(sdp));
    s.from = member;
    return s;
}

Snowflake only_pair(JoinWorld& w) {
    const auto pairs =
        oru::test::on_client_strand(*w.h->client, [&] { return cc::direct_pairs_snapshot(*w.h->client); });
    EXPECT_EQ(pairs.size(), 1u);
    return pairs.empty() ? Snowflake{0} : pairs[0].pair_id;
}

// The join notes when it was asked for before it asks: a peer's offer for the new pair
// that comes while the request is out is answered once the grant lands, while one held
// from before (a call left) is not applied.
TEST(VoiceJoinEngine, AnOfferThatComesWhileTheJoinIsAskedForIsAnswered) {
    const std::string grant =
        room_grant.substr(0, room_grant.size() - 1) +
        R"(,"direct":{"iceServers":[],"maxMembers":4,"leaseSecs":60,"renewSecs":30,"connectTimeoutSecs":10,)"
        R"("pairs":[{"pairId":"6","peerId":"2","offererId":"2","state":"connecting"}]}})";
    JoinWorld w(true, grant);
    w.h->on_strand([&] { cc::handle_direct_signal(w.h->client, offer_from(Snowflake{4}, Snowflake{3}, "sdp-old")); });
    std::this_thread::sleep_for(2ms);  // the join's start is a later instant
    run_during_the_join_request(
        w, grant, [&w] { cc::handle_direct_signal(w.h->client, offer_from(Snowflake{6}, peer, "sdp-early")); });
    ASSERT_TRUE(w.join());
    EXPECT_EQ(w.driver->taken(), (Lines{"close engine", "media up", "answer 6 sdp-early"}));
    EXPECT_EQ(only_pair(w), Snowflake{6});
    w.leave();
}

// The leave of an earlier call goes out in the background, so the service may still
// relay the old pair's offer after the next join was asked for: it leaves the member's
// new pair in place.
TEST(VoiceJoinEngine, AnOldPairsOfferWhileTheJoinIsAskedForLeavesTheNewPair) {
    JoinWorld w(true, direct_grant);  // pair 5 with member 2, the user offers
    run_during_the_join_request(
        w, direct_grant, [&w] { cc::handle_direct_signal(w.h->client, offer_from(Snowflake{4}, peer, "sdp-old")); });
    ASSERT_TRUE(w.join());
    EXPECT_EQ(w.driver->taken(), (Lines{"close engine", "media up", "offer 5 to 2 ice 0"}));
    EXPECT_EQ(only_pair(w), Snowflake{5});
    // Relayed once the call is in place, it does no more.
    w.h->on_strand([&] { cc::handle_direct_signal(w.h->client, offer_from(Snowflake{4}, peer, "sdp-old")); });
    EXPECT_TRUE(w.driver->taken().empty());
    EXPECT_EQ(only_pair(w), Snowflake{5});
    w.leave();
}

}  // namespace

namespace {

// A direct call whose lease renewal runs on short test timings: a period of 3 s and a
// retry 1 s after a failure that may pass. The voice session holds the call's channel
// over connection 77 and gives up at once when it has to rejoin (no rejoin window),
// so a rejoin shows as the session going idle.
struct LeaseFixture : ::testing::Test {
    static constexpr cc::DirectTimings timings{std::chrono::milliseconds(20), std::chrono::seconds(1)};
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    std::shared_ptr<cc::VoiceSession> session = std::make_shared<cc::VoiceSession>(nullptr);
    Service service;
    std::unique_ptr<oru::test::ClientHarness> h;
    std::mutex mutex;
    std::vector<Clock::time_point> renewals;  // when each PUT arrived
    // Answers the n-th renewal (from 0); may wait before it answers.
    std::function<std::string(std::size_t n)> answer_renewal;

    LeaseFixture() {
        cc::ClientHooks hooks;
        hooks.voice_backend = session;
        auto d = driver;
        hooks.make_direct_voice_driver = [d](std::weak_ptr<cc::Client>) -> std::shared_ptr<cc::DirectVoiceDriver> {
            return d;
        };
        h = std::make_unique<oru::test::ClientHarness>(
            [](cc::ClientConfig& config) { config.voice_rejoin_window = std::chrono::seconds(0); }, std::move(hooks));
        h->sign_in(service.server.url(""), "t", oru::test::test_user(me.value, "me"));
        service.set_reply([this](const std::string& line) {
            if (!line.starts_with("PUT ")) return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            std::size_t n = 0;
            std::function<std::string(std::size_t)> answer;
            {
                std::lock_guard lock(mutex);
                n = renewals.size();
                renewals.push_back(Clock::now());
                answer = answer_renewal;
            }
            return answer(n);
        });
        oru::test::on_client_strand(*h->client, [&] {
            oru::test::session_state(*session).record_connection_id(Snowflake{77});
            oru::test::session_state(*session).channel = cc::GuildChannel{guild, channel};
            oru::test::session_state(*session).connection_state = m::VoiceConnectionState::connected;
        });
    }
    // Answers the renewals from now on.
    void answer_with(std::function<std::string(std::size_t n)> answer) {
        std::lock_guard lock(mutex);
        answer_renewal = std::move(answer);
    }
    // Joins the call and starts the test's renewal with a period of 3 s (or `period`) in
    // place of the call's own: that one sees a generation not its own at its next tick
    // and ends.
    std::future<void> join_and_renew(std::uint64_t connect_timeout_secs = 0, std::chrono::seconds period = 3s,
                                     m::DirectVoiceJoin grant = {}) {
        grant.renew_secs = 60;
        grant.connect_timeout_secs = connect_timeout_secs;
        const auto generation = oru::test::on_client_strand(*h->client, [&] {
            EXPECT_TRUE(cc::join_direct_voice(h->client, guild, channel, Snowflake{77}, grant));
            auto& media = oru::test::media_state(*h->client);
            media.direct_call->record.renewal_period = period;
            return ++media.direct_generation;
        });
        return boost::asio::co_spawn(h->client->executor(),
                                     cc::direct_lease_renewal_task(h->client, generation, timings),
                                     boost::asio::use_future);
    }
    m::VoiceConnectionState connection_state() {
        return oru::test::on_client_strand(*h->client,
                                           [&] { return oru::test::session_state(*session).connection_state; });
    }
    std::vector<Clock::time_point> renewal_times() {
        std::lock_guard lock(mutex);
        return renewals;
    }
    // Joins a call with room for one other, taken by `member`'s pair 10 (ours to offer),
    // renewed every 30 s: what comes sooner was asked for early.
    std::future<void> join_full_call(Snowflake member) {
        m::DirectVoiceJoin grant;
        grant.max_members = 2;
        grant.pairs = {{Snowflake{10}, member, me, m::DirectPairState::unknown}};
        auto task = join_and_renew(60, 30s, grant);
        EXPECT_TRUE(driver->wait_for("offer 10 to " + n(member) + " ice 0", 5s));
        return task;
    }
};

std::string error_reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// The server no longer holds the call.
const std::string refused_lease = error_reply("404 Not Found", R"({"code":40400,"message":"not found"})");
const std::string lease_server_error =
    error_reply("500 Internal Server Error", R"({"code":50000,"message":"Internal"})");
const std::string renewed_with_pair =
    json_reply(R"({"leaseSecs":60,"pairs":[{"pairId":"12","peerId":"4","offererId":"1","state":"connecting"}]})");

// The lease expired at the server mid-call: the refused renewal ends the renewal and
// hands the call to voice control, which joins again (here: gives up at once).
TEST_F(LeaseFixture, ARefusedRenewalEndsTheTaskAndVoiceControlJoinsAgain) {
    answer_with([](std::size_t) { return refused_lease; });
    auto task = join_and_renew();
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready) << "the task went on after a refusal";
    EXPECT_EQ(renewal_times().size(), 1u);
    for (int i = 0; i < 250 && connection_state() != m::VoiceConnectionState::idle; ++i)
        std::this_thread::sleep_for(20ms);  // bounded
    EXPECT_EQ(connection_state(), m::VoiceConnectionState::idle) << "no rejoin followed the refusal";
    EXPECT_FALSE(oru::test::on_client_strand(
        *h->client, [&] { return oru::test::media_state(*h->client).direct_call.has_value(); }));
}

// A renewal that may pass (the network failed, the server had an error) is tried
// again after the retry interval, not a whole period later, and its success keeps
// the call.
TEST_F(LeaseFixture, ARenewalThatMayPassIsTriedAgainAfterTheRetryInterval) {
    answer_with([](std::size_t n) {
        if (n == 0) return std::string(oru::test::RawServer::hang_up);
        return n == 1 ? lease_server_error : renewed_with_pair;
    });
    auto task = join_and_renew();
    ASSERT_TRUE(driver->wait_for("offer 12 to 4 ice 0", 10s)) << "the retried renewal did not succeed";
    const auto times = renewal_times();
    ASSERT_EQ(times.size(), 3u);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_GE(times[i] - times[i - 1], 800ms) << i;
        EXPECT_LT(times[i] - times[i - 1], 2500ms) << i << ": the retry waited a whole period";
    }
    EXPECT_EQ(connection_state(), m::VoiceConnectionState::connected);
    h->on_strand([&] { cc::leave_direct_voice(h->client); });
    EXPECT_EQ(task.wait_for(5s), std::future_status::ready);
}

// A renewal answered only after the call was left, or after a new call was joined,
// belongs to the call that is gone: a refusal starts no rejoin, and the pairs of a
// success reach no call.
TEST_F(LeaseFixture, ASlowAnswerAfterALeaveOrANewJoinIsIgnored) {
    struct Case {
        const char* name;
        bool join_again;
        std::string answer;
    };
    for (const auto& c : {Case{"refused after a leave", false, refused_lease},
                          Case{"renewed after a new join", true, renewed_with_pair}}) {
        std::promise<void> released;
        auto gate = released.get_future().share();
        answer_with([&, gate](std::size_t) {
            (void)gate.wait_for(10s);
            return c.answer;
        });
        auto task = join_and_renew();
        for (int i = 0; i < 500 && renewal_times().empty(); ++i) std::this_thread::sleep_for(20ms);  // bounded
        ASSERT_EQ(renewal_times().size(), 1u) << c.name;
        h->on_strand([&] {
            cc::leave_direct_voice(h->client);
            if (c.join_again) {
                m::DirectVoiceJoin grant;
                grant.renew_secs = 60;
                EXPECT_TRUE(cc::join_direct_voice(h->client, guild, channel, Snowflake{77}, grant));
            }
        });
        (void)driver->taken();
        released.set_value();
        ASSERT_EQ(task.wait_for(10s), std::future_status::ready) << c.name;
        // A rejoin would be a task of its own, started by the renewal before it ended,
        // whose first step (run before this turn of the strand) waits its turn; an offer
        // would come from the renewal itself.
        h->on_strand([] {});
        EXPECT_TRUE(h->on_strand([&] {
            return oru::test::preempting_waiting(*session) == 0 && session->operation_lock().try_lock().has_value();
        })) << c.name
            << ": a rejoin started";
        EXPECT_EQ(connection_state(), m::VoiceConnectionState::connected) << c.name << ": a rejoin started";
        EXPECT_TRUE(driver->taken().empty()) << c.name << ": the old answer reached the call";
        h->on_strand([&] { cc::leave_direct_voice(h->client); });
        (void)driver->taken();
        std::lock_guard lock(mutex);
        renewals.clear();
    }
}

// The renewal tells the table when its request went out. The member's pair here was
// opened before the renewal was asked for, or while it was under way; the reply lists
// another pair of theirs with a smaller id. Only the first shows the held pair gone.
TEST_F(LeaseFixture, ARenewalAskedForAfterAPairOpenedReplacesItAndOneUnderWayDoesNot) {
    const auto held = snowflake(1000, 5);
    const auto current = snowflake(990, 1);
    const auto pair_json = [](Snowflake id) {
        return R"({"pairId":")" + n(id) + R"(","peerId":"4","offererId":"1","state":"connecting"})";
    };
    const auto listing_current = json_reply(R"({"leaseSecs":60,"pairs":[)" + pair_json(current) + "]}");
    // The later renewals name both pairs: the member stays in the call and neither list
    // changes what the first reply left.
    const auto listing_both =
        json_reply(R"({"leaseSecs":60,"pairs":[)" + pair_json(held) + "," + pair_json(current) + "]}");
    const auto open_held = [&] {
        h->on_strand(
            [&] { cc::handle_direct_signal(h->client, signal(m::DirectSignalKind::open, held, me, Snowflake{4})); });
    };
    struct Case {
        const char* name;
        bool opened_while_asked;
        Lines driver;
    };
    const Case cases[] = {
        {"opened before",
         false,
         {"offer " + n(held) + " to 4 ice 0", "close " + n(held), "offer " + n(current) + " to 4 ice 0"}},
        {"opened while asked", true, {"offer " + n(held) + " to 4 ice 0"}},
    };
    for (const auto& c : cases) {
        std::promise<void> released;
        auto gate = released.get_future().share();
        answer_with([&, gate](std::size_t i) {
            if (i > 0) return listing_both;
            if (c.opened_while_asked) (void)gate.wait_for(10s);
            return listing_current;
        });
        auto task = join_and_renew(60);  // no pair gives up meanwhile
        if (!c.opened_while_asked) open_held();
        for (int i = 0; i < 500 && renewal_times().empty(); ++i) std::this_thread::sleep_for(20ms);  // bounded
        ASSERT_EQ(renewal_times().size(), 1u) << c.name;
        if (c.opened_while_asked) open_held();
        released.set_value();
        // The second renewal goes out once the first reply has been taken in.
        for (int i = 0; i < 500 && renewal_times().size() < 2; ++i) std::this_thread::sleep_for(20ms);  // bounded
        ASSERT_GE(renewal_times().size(), 2u) << c.name;
        EXPECT_EQ(driver->taken(), c.driver) << c.name;
        h->on_strand([&] { cc::leave_direct_voice(h->client); });
        ASSERT_EQ(task.wait_for(5s), std::future_status::ready) << c.name;
        (void)driver->taken();
        std::lock_guard lock(mutex);
        renewals.clear();
    }
}

// A kept offer lives no longer than a pair may take to connect: the list that opens its
// pair is asked for as soon as a retry would be, not a period after the last renewal.
// Here a newcomer to a full call offers, or waits for our offer, while a member whose
// close was lost holds the place; the early list shows that member gone and the
// newcomer is answered, or offered to.
TEST_F(LeaseFixture, AKeptOfferAsksForTheListThatOpensItsPairAtOnce) {
    using K = m::DirectSignalKind;
    const Snowflake departed{4}, newcomer{5};
    struct Case {
        const char* name;
        Snowflake offerer;
        Lines driver;
    };
    const Case cases[] = {
        {"the newcomer offers", newcomer, {"offer 10 to 4 ice 0", "close 10", "answer 12 sdp-z", "candidate 12 c"}},
        {"we offer", me, {"offer 10 to 4 ice 0", "close 10", "offer 12 to 5 ice 0"}},
    };
    for (const auto& c : cases) {
        answer_with([&](std::size_t) {
            return json_reply(R"({"leaseSecs":60,"pairs":[{"pairId":"12","peerId":")" + n(newcomer) +
                              R"(","offererId":")" + n(c.offerer) + R"(","state":"connecting"}]})");
        });
        auto task = join_full_call(departed);
        const auto offered_at = Clock::now();
        h->on_strand([&] {
            if (c.offerer == me) {
                cc::handle_direct_signal(h->client, signal(K::open, Snowflake{12}, me, newcomer));
                return;
            }
            cc::handle_direct_signal(h->client, signal(K::open, Snowflake{12}, newcomer, me));
            cc::handle_direct_signal(h->client,
                                     sent_by(signal(K::offer, Snowflake{12}, newcomer, me, "sdp-z"), newcomer));
            cc::handle_direct_signal(h->client,
                                     sent_by(signal(K::candidate, Snowflake{12}, newcomer, me, "c"), newcomer));
        });
        ASSERT_TRUE(driver->wait_for(c.driver.back(), 5s)) << c.name << ": the pair waited for the next renewal";
        EXPECT_EQ(driver->taken(), c.driver) << c.name;
        const auto times = renewal_times();
        ASSERT_EQ(times.size(), 1u) << c.name;
        EXPECT_LT(times[0] - offered_at, 3s) << c.name;
        h->on_strand([&] { cc::leave_direct_voice(h->client); });
        ASSERT_EQ(task.wait_for(5s), std::future_status::ready) << c.name;
        (void)driver->taken();
        std::lock_guard lock(mutex);
        renewals.clear();
    }
}

// A member that keeps offering a pair no list opens (an id it made up) gets a few early
// lists, not one each retry for as long as it likes: after those the renewal waits for
// its period again.
TEST_F(LeaseFixture, AMemberResendingAnOfferNoListOpensGetsAFewEarlyListsOnly) {
    const Snowflake member{4};
    answer_with([&](std::size_t) {
        return json_reply(R"({"leaseSecs":60,"pairs":[{"pairId":"10","peerId":")" + n(member) + R"(","offererId":")" +
                          n(me) + R"(","state":"connecting"}]})");
    });
    auto task = join_full_call(member);
    // Pair 5 is older than the member's pair 10: the offer is kept, and no list names it.
    const auto offer_again = [&] {
        h->on_strand([&] {
            cc::handle_direct_signal(
                h->client, sent_by(signal(m::DirectSignalKind::offer, Snowflake{5}, member, me, "sdp"), member));
        });
        std::this_thread::sleep_for(300ms);
    };
    const auto early = cc::DirectPairTable::early_lists_per_member;
    for (int i = 0; i < 100 && renewal_times().size() < early; ++i) offer_again();  // bounded
    ASSERT_EQ(renewal_times().size(), early) << "the kept offer asked for no early lists";
    // Offering on for more than two retry intervals asks for no more.
    for (int i = 0; i < 8; ++i) offer_again();
    const auto times = renewal_times();
    EXPECT_EQ(times.size(), early);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 800ms) << i;
    h->on_strand([&] { cc::leave_direct_voice(h->client); });
    EXPECT_EQ(task.wait_for(5s), std::future_status::ready);
}

// The service may not yet have seen the member whose place a newcomer takes leave: a
// list that still names them is not the kept offer's last chance. The list is asked for
// again a retry later, while the offer lives, and the newcomer is answered then.
TEST_F(LeaseFixture, AKeptOfferAsksAgainWhileTheListStillNamesTheMemberWhoLeft) {
    const Snowflake departed{4}, newcomer{5};
    answer_with([&](std::size_t renewal) {
        if (renewal == 0)
            return json_reply(R"({"leaseSecs":60,"pairs":[{"pairId":"10","peerId":")" + n(departed) +
                              R"(","offererId":")" + n(me) + R"(","state":"connecting"}]})");
        return json_reply(R"({"leaseSecs":60,"pairs":[{"pairId":"12","peerId":")" + n(newcomer) + R"(","offererId":")" +
                          n(newcomer) + R"(","state":"connecting"}]})");
    });
    auto task = join_full_call(departed);
    h->on_strand([&] {
        using K = m::DirectSignalKind;
        cc::handle_direct_signal(h->client, signal(K::open, Snowflake{12}, newcomer, me));
        cc::handle_direct_signal(h->client, sent_by(signal(K::offer, Snowflake{12}, newcomer, me, "sdp-z"), newcomer));
    });
    ASSERT_TRUE(driver->wait_for("answer 12 sdp-z", 5s)) << "the kept offer waited for the next renewal";
    EXPECT_EQ(driver->taken(), (Lines{"offer 10 to 4 ice 0", "close 10", "answer 12 sdp-z"}));
    const auto times = renewal_times();
    ASSERT_EQ(times.size(), 2u);
    // Paced by the retry interval (1 s here), not sent back to back.
    EXPECT_GE(times[1] - times[0], 800ms);
    h->on_strand([&] { cc::leave_direct_voice(h->client); });
    EXPECT_EQ(task.wait_for(5s), std::future_status::ready);
}

}  // namespace

namespace {

using K = m::DirectSignalKind;

m::DirectSignal sent_by_member(K kind, std::uint64_t pair, Snowflake member,
                               std::optional<std::string> data = std::nullopt) {
    auto s = signal(kind, Snowflake{pair}, member, me, std::move(data));
    s.from = member;
    return s;
}

m::DirectPair listed_pair(std::uint64_t pair, Snowflake member) {
    return {Snowflake{pair}, member, member, m::DirectPairState::unknown};
}

// h's new pair 2000 opens, then a renewal asked after it is answered from a view that is
// behind and still names 1000. Whatever then says 2000 is h's pair opens it again; only
// a list asked no later than the lagging one does not.
TEST(DirectLaggingList, ALaggingListDoesNotShutOutTheMembersNewerPair) {
    const Snowflake h{20};
    struct Case {
        const char* name;
        bool opened_by_service;  // else by h's offer
        std::function<cc::DirectEffects(cc::DirectPairTable&, Clock::time_point)> then;
        bool opens;
    };
    const Case cases[] = {
        {"the service's open", false,
         [&](auto& t, auto at) { return t.on_direct_signal(signal(K::open, Snowflake{2000}, h, me), at); }, true},
        {"the member's offer", false,
         [&](auto& t, auto at) { return t.on_direct_signal(sent_by_member(K::offer, 2000, h, "b"), at); }, true},
        {"a later list", true,
         [&](auto& t, auto at) { return t.open_listed_pairs({listed_pair(2000, h)}, at, at - 1s); }, true},
        {"a list of the lagging one's age", true,
         [&](auto& t, auto at) { return t.open_listed_pairs({listed_pair(2000, h)}, at, at - 3s); }, false},
    };
    for (const auto& c : cases) {
        cc::DirectPairTable table{me, guild, channel, 15, 3};
        auto at = Clock::now();
        (void)table.open_listed_pairs({listed_pair(1000, h)}, at);
        at += 1min;
        if (c.opened_by_service)
            (void)table.on_direct_signal(signal(K::open, Snowflake{2000}, h, me), at);
        else
            (void)table.on_direct_signal(sent_by_member(K::offer, 2000, h, "a"), at);
        (void)table.open_listed_pairs({listed_pair(1000, h)}, at + 2s, at + 1s);
        (void)table.on_direct_signal(signal(K::close, Snowflake{1000}, h, me, std::nullopt, m::DirectCloseReason::left),
                                     at + 3s);
        ASSERT_EQ(table.size(), 0u) << c.name;
        const auto fx = describe(c.then(table, at + 4s));
        EXPECT_EQ(std::count(fx.begin(), fx.end(), "changed 2000 connecting"), c.opens ? 1 : 0) << c.name;
        EXPECT_EQ(table.size(), c.opens ? 1u : 0u) << c.name;
    }
}

// Each round h offers a made-up id above its pair (which opens and replaces the pair),
// then one below (kept, wanting an early list); the list names h's real pair. Putting
// back the pair h already had is no rejoin, so h's early lists stay capped.
TEST(DirectLaggingList, MadeUpOffersAroundTheRealPairGetOnlyAFewEarlyLists) {
    const Snowflake h{20};
    cc::DirectPairTable table{me, guild, channel, 15, 3};
    auto at = Clock::now();
    (void)table.open_listed_pairs({listed_pair(1000, h)}, at);
    std::size_t early_lists = 0;
    for (std::uint64_t round = 0; round < 20; ++round) {
        at += 5s;
        (void)table.on_direct_signal(sent_by_member(K::offer, 100000 + round, h, "x"), at);
        (void)table.on_direct_signal(sent_by_member(K::offer, 500 + round, h, "z"), at);
        const auto ask = at + 1s;
        if (!table.wants_fresh_list(ask)) break;
        table.fresh_list_asked(ask);
        ++early_lists;
        const auto fx = describe(table.open_listed_pairs({listed_pair(1000, h)}, ask + 100ms, ask));
        ASSERT_EQ(std::count(fx.begin(), fx.end(), "changed 1000 connecting"), 1) << "round " << round;
    }
    EXPECT_EQ(early_lists, cc::DirectPairTable::early_lists_per_member);
    // The service's own open of a new pair is a rejoin: the count starts again.
    (void)table.on_direct_signal(signal(K::open, Snowflake{200000}, h, me), at + 10s);
    (void)table.on_direct_signal(sent_by_member(K::offer, 150000, h, "z"), at + 10s);
    EXPECT_TRUE(table.wants_fresh_list(at + 11s));
}

// Lists that flip a member between two pairs, round after round: the pair the last one
// showed gone stays out of the service's late open however many rounds went before (a
// pair opened again left a stale place in the marks' order, and past the bound a new
// mark was pushed out as soon as it was made).
TEST(DirectLaggingList, APairShownGoneStaysOutAfterManyFlips) {
    for (const int rounds : {3, 300}) {
        SCOPED_TRACE(rounds);
        const Snowflake h{20};
        cc::DirectPairTable table{me, guild, channel, 15, 3};
        auto at = Clock::now();
        (void)table.open_listed_pairs({listed_pair(1000, h)}, at);
        at += 1min;
        (void)table.on_direct_signal(signal(K::open, Snowflake{2000}, h, me), at);
        for (int round = 0; round < rounds; ++round) {
            at += 10s;
            (void)table.open_listed_pairs({listed_pair(1000, h)}, at + 1s, at);
            at += 10s;
            (void)table.open_listed_pairs({listed_pair(2000, h)}, at + 1s, at);
        }
        at += 10s;
        (void)table.open_listed_pairs({listed_pair(1000, h)}, at + 1s, at);
        ASSERT_EQ(table.pairs_snapshot().at(0).pair_id, Snowflake{1000});
        EXPECT_TRUE(describe(table.on_direct_signal(signal(K::open, Snowflake{2000}, h, me), at + 2s)).empty());
        EXPECT_TRUE(describe(table.open_listed_pairs({listed_pair(2000, h)}, at + 3s, at - 1s)).empty());
    }
}

// The ids a member made up, whether it closes each itself or a list then drops it, are not
// closes of the service: many of them leave a pair the service did close remembered, so
// a late list does not open it.
TEST(DirectLaggingList, MadeUpIdsDoNotPushTheServicesClosesOut) {
    using Drop = std::function<void(cc::DirectPairTable&, std::uint64_t, Snowflake, Clock::time_point)>;
    const struct Case {
        const char* what;
        std::chrono::seconds step;
        Drop drop;
    } cases[] = {
        {"the member closes each itself", 1s,
         [](cc::DirectPairTable& table, std::uint64_t round, Snowflake h, Clock::time_point at) {
             (void)table.on_direct_signal(sent_by_member(K::close, 100000 + round, h), at);
         }},
        // Every other round h is missing from the list altogether.
        {"lists drop them", 5s,
         [](cc::DirectPairTable& table, std::uint64_t round, Snowflake h, Clock::time_point at) {
             if (round % 2)
                 (void)table.open_listed_pairs({listed_pair(1000, h)}, at + 1100ms, at + 1s);
             else
                 (void)table.open_listed_pairs({}, at + 1100ms, at + 1s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Snowflake h{20};
        const Snowflake g{30};
        cc::DirectPairTable table{me, guild, channel, 15, 4};
        auto at = Clock::now();
        (void)table.open_listed_pairs({listed_pair(1000, h), listed_pair(900, g)}, at);
        (void)table.on_direct_signal(signal(K::close, Snowflake{900}, g, me, std::nullopt, m::DirectCloseReason::left),
                                     at);
        for (std::uint64_t round = 0; round < 2 * cc::DirectPairTable::closed_pairs_kept; ++round) {
            at += c.step;
            (void)table.on_direct_signal(sent_by_member(K::offer, 100000 + round, h, "x"), at);
            c.drop(table, round, h, at);
        }
        const auto fx = describe(table.open_listed_pairs({listed_pair(1000, h), listed_pair(900, g)}, at + 2s));
        EXPECT_EQ(std::count(fx.begin(), fx.end(), "changed 900 connecting"), 0);
    }
}

// A pair the member's offer opened is the service's once the service opens or lists it:
// its end then (the member's close, or a list that shows the member gone) is remembered,
// and a list answered before that end does not open it again. While only the member's
// offer holds it, its id may be made up, and such a list may open it.
TEST(DirectLaggingList, APairTheServiceTookUpAfterTheMembersOfferStaysClosed) {
    const Snowflake h{20};
    enum class TakenUp { no, by_open, by_list };
    const struct Case {
        const char* name;
        TakenUp taken_up;
        bool member_closes;  // else a list asked later names none of h's pairs
        Lines late_list;
    } cases[] = {
        {"only the offer, the member closes", TakenUp::no, true, {"changed 1000 connecting"}},
        {"only the offer, a list shows the member gone", TakenUp::no, false, {"changed 1000 connecting"}},
        {"the service's open, the member closes", TakenUp::by_open, true, {}},
        {"the service's open, a list shows the member gone", TakenUp::by_open, false, {}},
        {"a list, the member closes", TakenUp::by_list, true, {}},
        {"a list, a list shows the member gone", TakenUp::by_list, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cc::DirectPairTable table{me, guild, channel, 15, 4};
        auto at = Clock::now();
        ASSERT_EQ(describe(table.on_direct_signal(sent_by_member(K::offer, 1000, h, "sdp"), at)),
                  (Lines{"changed 1000 connecting", "answer 1000 sdp"}));
        at += 1s;
        // The pair is held already: neither opens anything.
        cc::DirectEffects taken;
        if (c.taken_up == TakenUp::by_open) taken = table.on_direct_signal(signal(K::open, Snowflake{1000}, h, me), at);
        if (c.taken_up == TakenUp::by_list) taken = table.open_listed_pairs({listed_pair(1000, h)}, at);
        EXPECT_TRUE(taken.empty());
        at += 1s;
        const auto ended = c.member_closes ? table.on_direct_signal(sent_by_member(K::close, 1000, h), at)
                                           : table.open_listed_pairs({}, at, at - 500ms);
        ASSERT_EQ(describe(ended), (Lines{"close 1000", "changed 1000 connecting closed other"}));
        EXPECT_EQ(describe(table.open_listed_pairs({listed_pair(1000, h)}, at + 1s)), c.late_list);
    }
}

}  // namespace
