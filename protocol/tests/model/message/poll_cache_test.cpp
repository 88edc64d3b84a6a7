#include "oru/model/message/poll_cache.hpp"

#include <gtest/gtest.h>

namespace {

namespace m = oru::model;
using m::Snowflake;

m::Message message_with_poll(std::uint64_t id, std::vector<m::PollResult> results, std::uint64_t channel = 5) {
    m::Message msg;
    msg.id = Snowflake{id};
    msg.channel_id = Snowflake{channel};
    m::Poll poll;
    poll.question = "q";
    poll.results = std::move(results);
    msg.poll = poll;
    return msg;
}

m::Event vote_event(std::uint64_t user, std::vector<std::uint8_t> answers, std::vector<m::PollResult> results,
                    std::uint32_t total) {
    m::MessagePollVote vote;
    vote.channel_id = Snowflake{5};
    vote.message_id = Snowflake{10};
    vote.user_id = Snowflake{user};
    vote.answer_ids = std::move(answers);
    vote.results = std::move(results);
    vote.total_voters = total;
    return m::make_event<m::EventKind::messagePollVote>(vote);
}

// A dispatched event, as the dispatch handler hands it over.
std::optional<m::PollUpdate> apply(m::PollCache& polls, m::Event event, std::optional<Snowflake> me) {
    return polls.apply_poll_event(event, me);
}

m::Message poll_message(std::uint64_t id, std::vector<m::PollResult> results, std::uint32_t voters = 0) {
    m::Message msg;
    msg.id = Snowflake{id};
    msg.channel_id = Snowflake{5};
    msg.poll = m::Poll{};
    msg.poll->question = "q";
    msg.poll->results = std::move(results);
    msg.poll->total_voters = voters;
    return msg;
}

TEST(PollCache, VotesKeepOwnChoicesAndReportOnlyChanges) {
    m::PollCache cache;
    cache.record_poll(message_with_poll(10, {{1, 2, true}, {2, 0, false}}), true);

    // The signed-in user's vote moves their choice.
    auto mine = vote_event(1, {2}, {{2, 1, false}, {9, 4, false}}, 3);
    auto change = cache.apply_poll_event(mine, Snowflake{1});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->channel_id, Snowflake{5});
    EXPECT_EQ(change->message_id, Snowflake{10});
    // Counts come from the vote; an answer the poll lacks is not added.
    EXPECT_EQ(change->poll.results, (std::vector<m::PollResult>{{1, 2, false}, {2, 1, true}}));
    EXPECT_EQ(change->poll.total_voters, 3u);
    // The same vote again changes nothing.
    EXPECT_FALSE(cache.apply_poll_event(mine, Snowflake{1}));

    // Another user's vote changes the counts, not the user's choices.
    auto other = vote_event(7, {}, {{1, 3, false}}, 4);
    change = cache.apply_poll_event(other, Snowflake{1});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->poll.results, (std::vector<m::PollResult>{{1, 3, false}, {2, 1, true}}));
    // The total alone is a change worth reporting.
    auto total_only = vote_event(7, {}, {}, 5);
    change = cache.apply_poll_event(total_only, Snowflake{1});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->poll.total_voters, 5u);
    // The signed-in user's vote with no answers clears every choice.
    auto cleared = vote_event(1, {}, {}, 5);
    change = cache.apply_poll_event(cleared, Snowflake{1});
    ASSERT_TRUE(change);
    EXPECT_FALSE(change->poll.results[1].me);
    // Nobody signed in: no vote is the user's own.
    auto anonymous = vote_event(1, {1}, {}, 5);
    EXPECT_FALSE(cache.apply_poll_event(anonymous, std::nullopt));

    // A vote for a poll never seen reports and adds nothing.
    m::PollCache empty;
    EXPECT_FALSE(empty.apply_poll_event(mine, Snowflake{1}));
    EXPECT_EQ(empty.size(), 0u);
}

TEST(PollCache, TheFirstVoteOnAPollSentWithoutResultsCountsOnItsAnswer) {
    // A new poll's message arrives with its answers and no result rows.
    m::Message msg = message_with_poll(10, {});
    msg.poll->answers = {{1, "Soup", std::nullopt}, {2, "Salad", std::nullopt}};
    m::PollCache cache;
    cache.record_poll(msg, true);

    auto mine = vote_event(1, {2}, {{1, 0, false}, {2, 1, false}}, 1);
    auto change = cache.apply_poll_event(mine, Snowflake{1});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->poll.results, (std::vector<m::PollResult>{{1, 0, false}, {2, 1, true}}));
    EXPECT_EQ(change->poll.total_voters, 1u);

    // Another user's first vote, with a tally naming only the answer it moved.
    m::PollCache other_cache;
    other_cache.record_poll(msg, true);
    auto other = vote_event(7, {1}, {{1, 1, false}}, 1);
    change = other_cache.apply_poll_event(other, Snowflake{1});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->poll.results, (std::vector<m::PollResult>{{1, 1, false}, {2, 0, false}}));
}

TEST(PollCache, MessageUpdatesTakeOverOwnChoicesBeforeComparing) {
    m::PollCache cache;
    cache.record_poll(message_with_poll(10, {{1, 2, true}, {2, 0, false}}), true);
    // Differing only in the flags: nothing to report, and the event's message now
    // carries the cached flags.
    auto same = m::make_event<m::EventKind::messageUpdate>(message_with_poll(10, {{1, 2, false}, {2, 0, true}}));
    EXPECT_FALSE(cache.apply_poll_event(same, Snowflake{1}));
    const auto& carried = std::get<static_cast<std::size_t>(m::EventKind::messageUpdate)>(same);
    EXPECT_EQ(carried.poll->results, (std::vector<m::PollResult>{{1, 2, true}, {2, 0, false}}));

    auto closed_msg = message_with_poll(10, {{1, 2, false}, {2, 0, false}}, 99);
    closed_msg.poll->closed = true;
    auto closed = m::make_event<m::EventKind::messageUpdate>(closed_msg);
    auto change = cache.apply_poll_event(closed, Snowflake{1});
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->poll.closed);
    EXPECT_TRUE(change->poll.results[0].me);
    EXPECT_EQ(change->channel_id, Snowflake{5});  // an entry keeps its channel

    // A poll never seen is stored and reported.
    auto fresh = m::make_event<m::EventKind::messageUpdate>(message_with_poll(11, {{1, 0, false}}));
    change = cache.apply_poll_event(fresh, Snowflake{1});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->message_id, Snowflake{11});
    EXPECT_TRUE(cache.contains(Snowflake{11}));
    // A message without a poll leaves the cache alone.
    m::Message plain;
    plain.id = Snowflake{10};
    auto no_poll = m::make_event<m::EventKind::messageUpdate>(plain);
    EXPECT_FALSE(cache.apply_poll_event(no_poll, Snowflake{1}));
    EXPECT_TRUE(cache.contains(Snowflake{10}));
}

TEST(PollCache, RecordingOverlayingAndForgetting) {
    m::PollCache cache;
    cache.record_poll(message_with_poll(10, {{1, 2, true}}), true);
    // Not authoritative: the stored choices win, the counts are the message's.
    cache.record_poll(message_with_poll(10, {{1, 4, false}}), false);
    EXPECT_EQ(cache.cached_poll(Snowflake{10})->poll.results, (std::vector<m::PollResult>{{1, 4, true}}));
    // Authoritative: the server's flags as they are, even clearing one.
    cache.record_poll(message_with_poll(10, {{1, 4, false}}), true);
    EXPECT_EQ(cache.cached_poll(Snowflake{10})->poll.results, (std::vector<m::PollResult>{{1, 4, false}}));

    auto later = message_with_poll(10, {{1, 0, true}});
    cache.overlay_cached_poll(later);
    EXPECT_EQ(later.poll->results, (std::vector<m::PollResult>{{1, 4, false}}));
    m::Message without;
    without.id = Snowflake{10};
    cache.overlay_cached_poll(without);
    EXPECT_FALSE(without.poll);

    auto del = m::make_event<m::EventKind::messageDelete>(m::MessageDelete{Snowflake{10}, Snowflake{5}});
    EXPECT_FALSE(cache.apply_poll_event(del, std::nullopt));
    auto after = message_with_poll(10, {{1, 7, false}});
    cache.overlay_cached_poll(after);
    EXPECT_EQ(after.poll->results[0].count, 7u);
    EXPECT_FALSE(cache.poll_update(Snowflake{10}));
}

TEST(PollCache, RecordingAgainReplacesAndErasingForgets) {
    m::PollCache polls;
    for (std::uint64_t id = 1; id <= 3; ++id) polls.record_poll(poll_message(id, {}), false);
    // Recording a message already held replaces its poll and adds nothing.
    polls.record_poll(poll_message(2, {{1, 4, false}}), false);
    EXPECT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls.cached_poll(Snowflake{2})->poll.results, (std::vector<m::PollResult>{{1, 4, false}}));
    // A message without a poll adds nothing.
    m::Message plain;
    plain.id = Snowflake{4};
    polls.record_poll(plain, false);
    EXPECT_FALSE(polls.contains(Snowflake{4}));
    polls.erase(Snowflake{2});
    EXPECT_FALSE(polls.cached_poll(Snowflake{2}));
    EXPECT_EQ(polls.size(), 2u);
}

TEST(PollCache, OwnChoicesSurviveCopiesThatDoNotKnowThemUnlessTheServiceSaysSo) {
    m::PollCache polls;
    polls.record_poll(poll_message(10, {{1, 1, true}, {2, 0, false}}), true);
    // A fresher count without the own flags keeps the user's choice.
    polls.record_poll(poll_message(10, {{1, 3, false}, {2, 1, true}}), false);
    EXPECT_EQ(polls.cached_poll(Snowflake{10})->poll.results,
              (std::vector<m::PollResult>{{1, 3, true}, {2, 1, false}}));
    // The service's own listing is taken as it is, a cleared flag included.
    polls.record_poll(poll_message(10, {{1, 3, false}, {2, 1, false}}), true);
    EXPECT_EQ(polls.cached_poll(Snowflake{10})->poll.results,
              (std::vector<m::PollResult>{{1, 3, false}, {2, 1, false}}));
    // The entry keeps the channel it was made with.
    auto moved = poll_message(10, {});
    moved.channel_id = Snowflake{99};
    polls.record_poll(moved, true);
    EXPECT_EQ(polls.cached_poll(Snowflake{10})->channel_id, Snowflake{5});
}

TEST(PollCache, VotesAndUpdatesReportOnlyWhatChanged) {
    using Results = std::vector<m::PollResult>;
    m::PollCache polls;
    const auto me = std::optional<Snowflake>{Snowflake{1}};
    // Unknown message: nothing reported, nothing added.
    EXPECT_FALSE(apply(polls, vote_event(2, {1}, {{1, 1, false}}, 1), me));
    EXPECT_EQ(polls.size(), 0u);

    // An update for a poll never seen is stored and reported.
    auto first = apply(
        polls, m::make_event<m::EventKind::messageUpdate>(poll_message(10, {{1, 1, true}, {2, 0, false}}, 1)), me);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->channel_id, Snowflake{5});

    // Another user's vote moves counts and the total, not the own flags.
    auto other = apply(polls, vote_event(2, {2}, {{2, 1, false}}, 2), me);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->poll.results, (Results{{1, 1, true}, {2, 1, false}}));
    EXPECT_EQ(other->poll.total_voters, 2u);
    // The same tallies again: nothing to report; only the total changing: reported.
    EXPECT_FALSE(apply(polls, vote_event(2, {2}, {{2, 1, false}}, 2), me));
    auto total = apply(polls, vote_event(3, {}, {}, 3), me);
    ASSERT_TRUE(total);
    EXPECT_EQ(total->poll.total_voters, 3u);
    // The user's own vote with no answers clears every own flag.
    auto cleared = apply(polls, vote_event(1, {}, {{1, 0, false}}, 2), me);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->poll.results, (Results{{1, 0, false}, {2, 1, false}}));

    // An update that differs only in the own flags is no change.
    EXPECT_FALSE(apply(
        polls, m::make_event<m::EventKind::messageUpdate>(poll_message(10, {{1, 0, true}, {2, 1, true}}, 2)), me));
    // After a delete the cache forgets the poll.
    m::MessageDelete deleted;
    deleted.id = Snowflake{10};
    deleted.channel_id = Snowflake{5};
    EXPECT_FALSE(apply(polls, m::make_event<m::EventKind::messageDelete>(deleted), me));
    EXPECT_FALSE(polls.contains(Snowflake{10}));
}

}  // namespace
