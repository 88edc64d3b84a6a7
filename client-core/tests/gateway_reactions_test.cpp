// Reaction summaries and cached polls under gateway events.

#include <gtest/gtest.h>

#include "oru/client_core/gateway/reactions.hpp"

namespace gw = oru::client_core::gateway;
namespace m = oru::model;
using m::Snowflake;

namespace {

const m::EmojiRef heart = m::UnicodeEmoji{"❤"};
const m::EmojiRef custom = m::CustomEmojiRef{Snowflake{77}, "party"};

m::Event reaction(bool add, std::uint64_t user, m::EmojiRef emoji, std::uint64_t message = 10) {
    m::MessageReaction r;
    r.channel_id = Snowflake{5};
    r.message_id = Snowflake{message};
    r.user_id = Snowflake{user};
    r.emoji = std::move(emoji);
    return add ? m::make_event<m::EventKind::messageReactionAdd>(r) : m::make_event<m::EventKind::messageReactionRemove>(r);
}

}  // namespace

TEST(GatewayReactions, AddAndRemoveFollowTheOwnFlag) {
    gw::ReactionIndex index;
    index[Snowflake{10}] = {{m::Reaction{heart, 1, false}}, Snowflake{5}};
    const Snowflake me{1};

    auto own = gw::apply_reaction_event(index, reaction(true, 1, heart), me);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->reactions, (std::vector<m::Reaction>{{heart, 2, true}}));
    EXPECT_EQ(own->channel_id, Snowflake{5});
    EXPECT_FALSE(gw::apply_reaction_event(index, reaction(true, 1, heart), me));  // twice: nothing

    // A custom emoji matched by id keeps the stored name.
    index[Snowflake{10}].first.push_back(m::Reaction{custom, 1, false});
    auto renamed = gw::apply_reaction_event(index, reaction(true, 2, m::CustomEmojiRef{Snowflake{77}, "other"}), me);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->reactions[1], (m::Reaction{custom, 2, false}));

    // Another user's remove at count 1 drops the reaction.
    index[Snowflake{10}].first = {m::Reaction{heart, 1, false}};
    auto gone = gw::apply_reaction_event(index, reaction(false, 2, heart), me);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->reactions.empty());

    // No entry, or no user signed in.
    EXPECT_FALSE(gw::apply_reaction_event(index, reaction(true, 1, heart, 999), me));
    auto anonymous = gw::apply_reaction_event(index, reaction(true, 1, heart), std::nullopt);
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(anonymous->reactions[0].me);
}

TEST(GatewayReactions, RemoveAllAndRemoveEmojiOnlyReportChanges) {
    gw::ReactionIndex index;
    index[Snowflake{10}] = {{m::Reaction{heart, 3, true}, m::Reaction{custom, 1, false}}, Snowflake{5}};
    auto emoji_event = m::make_event<m::EventKind::messageReactionRemoveEmoji>(
        m::MessageReactionRemoveEmoji{Snowflake{5}, Snowflake{10}, std::nullopt, m::UnicodeEmoji{"👍"}});
    EXPECT_FALSE(gw::apply_reaction_event(index, emoji_event, std::nullopt));
    std::get<m::MessageReactionRemoveEmoji>(emoji_event).emoji = heart;
    auto removed = gw::apply_reaction_event(index, emoji_event, std::nullopt);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->reactions, (std::vector<m::Reaction>{{custom, 1, false}}));

    auto all = m::make_event<m::EventKind::messageReactionRemoveAll>(
        m::MessageReactionRemoveAll{Snowflake{5}, Snowflake{10}, std::nullopt});
    auto cleared = gw::apply_reaction_event(index, all, std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->reactions.empty());
    EXPECT_FALSE(gw::apply_reaction_event(index, all, std::nullopt));

    auto del = m::make_event<m::EventKind::messageDelete>(m::MessageDelete{Snowflake{10}, Snowflake{5}});
    EXPECT_FALSE(gw::apply_reaction_event(index, del, std::nullopt));
    EXPECT_FALSE(index.contains(Snowflake{10}));
}

TEST(GatewayReactions, PollVotesKeepOwnChoicesAndReportOnlyChanges) {
    std::map<Snowflake, oru::client_core::PollCacheEntry> polls;
    m::Poll poll;
    poll.question = "q";
    poll.results = {m::PollResult{1, 2, true}, m::PollResult{2, 0, false}};
    polls[Snowflake{10}] = {Snowflake{5}, poll};

    m::MessagePollVote vote;
    vote.channel_id = Snowflake{5};
    vote.message_id = Snowflake{10};
    vote.user_id = Snowflake{1};
    vote.answer_ids = {2};
    vote.results = {m::PollResult{2, 1, false}};
    vote.total_voters = 3;
    auto change = gw::apply_poll_event(polls, m::make_event<m::EventKind::messagePollVote>(vote), Snowflake{1});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->poll.results, (std::vector<m::PollResult>{{1, 2, false}, {2, 1, true}}));
    EXPECT_FALSE(gw::apply_poll_event(polls, m::make_event<m::EventKind::messagePollVote>(vote), Snowflake{1}));

    // An update carries the cached own choices over; an equal poll reports nothing.
    m::Message msg;
    msg.id = Snowflake{10};
    msg.channel_id = Snowflake{5};
    msg.poll = polls[Snowflake{10}].poll;
    for (auto& r : msg.poll->results) r.me = false;
    EXPECT_FALSE(gw::apply_poll_event(polls, m::make_event<m::EventKind::messageUpdate>(msg), Snowflake{1}));
    msg.poll->closed = true;
    auto closed = gw::apply_poll_event(polls, m::make_event<m::EventKind::messageUpdate>(msg), Snowflake{1});
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->poll.results[1].me);
}

namespace {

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

m::Event vote_event(std::uint64_t user, std::vector<std::uint8_t> answers, std::vector<m::PollResult> results,
                    std::uint32_t voters) {
    m::MessagePollVote vote;
    vote.channel_id = Snowflake{5};
    vote.message_id = Snowflake{10};
    vote.user_id = Snowflake{user};
    vote.answer_ids = std::move(answers);
    vote.results = std::move(results);
    vote.total_voters = voters;
    return m::make_event<m::EventKind::messagePollVote>(vote);
}

}  // namespace

TEST(PollCache, KeepsTheNewestPollsUpToItsLimit) {
    oru::client_core::PollCache polls;
    for (std::uint64_t id = 1; id <= oru::client_core::poll_cache_limit + 1; ++id) {
        oru::client_core::record_poll(polls, poll_message(id, {}), false);
    }
    ASSERT_EQ(polls.size(), oru::client_core::poll_cache_limit);
    EXPECT_EQ(polls.begin()->first, Snowflake{2});
    EXPECT_EQ(polls.rbegin()->first, Snowflake{oru::client_core::poll_cache_limit + 1});
    // Recording a message already held replaces its poll and drops nothing.
    oru::client_core::record_poll(polls, poll_message(2, {{1, 4, false}}), false);
    EXPECT_EQ(polls.size(), oru::client_core::poll_cache_limit);
    EXPECT_EQ(polls.begin()->second.poll.results, (std::vector<m::PollResult>{{1, 4, false}}));
    // A message without a poll adds nothing.
    m::Message plain;
    plain.id = Snowflake{1};
    oru::client_core::record_poll(polls, plain, false);
    EXPECT_FALSE(polls.contains(Snowflake{1}));
}

TEST(PollCache, OwnChoicesSurviveCopiesThatDoNotKnowThemUnlessTheServiceSaysSo) {
    oru::client_core::PollCache polls;
    oru::client_core::record_poll(polls, poll_message(10, {{1, 1, true}, {2, 0, false}}), true);
    // A fresher count without the own flags keeps the user's choice.
    oru::client_core::record_poll(polls, poll_message(10, {{1, 3, false}, {2, 1, true}}), false);
    EXPECT_EQ(polls[Snowflake{10}].poll.results, (std::vector<m::PollResult>{{1, 3, true}, {2, 1, false}}));
    // The service's own listing is taken as it is, a cleared flag included.
    oru::client_core::record_poll(polls, poll_message(10, {{1, 3, false}, {2, 1, false}}), true);
    EXPECT_EQ(polls[Snowflake{10}].poll.results, (std::vector<m::PollResult>{{1, 3, false}, {2, 1, false}}));
    // The entry keeps the channel it was made with.
    auto moved = poll_message(10, {});
    moved.channel_id = Snowflake{99};
    oru::client_core::record_poll(polls, moved, true);
    EXPECT_EQ(polls[Snowflake{10}].channel_id, Snowflake{5});
}

TEST(PollCache, VotesAndUpdatesReportOnlyWhatChanged) {
    using Results = std::vector<m::PollResult>;
    oru::client_core::PollCache polls;
    const auto me = std::optional<Snowflake>{Snowflake{1}};
    // Unknown message: nothing reported, nothing added.
    EXPECT_FALSE(gw::apply_poll_event(polls, vote_event(2, {1}, {{1, 1, false}}, 1), me));
    EXPECT_TRUE(polls.empty());

    // An update for a poll never seen is stored and reported.
    auto first = gw::apply_poll_event(polls, m::make_event<m::EventKind::messageUpdate>(
                                                 poll_message(10, {{1, 1, true}, {2, 0, false}}, 1)), me);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->channel_id, Snowflake{5});

    // Another user's vote moves counts and the total, not the own flags.
    auto other = gw::apply_poll_event(polls, vote_event(2, {2}, {{2, 1, false}}, 2), me);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->poll.results, (Results{{1, 1, true}, {2, 1, false}}));
    EXPECT_EQ(other->poll.total_voters, 2u);
    // The same tallies again: nothing to report; only the total changing: reported.
    EXPECT_FALSE(gw::apply_poll_event(polls, vote_event(2, {2}, {{2, 1, false}}, 2), me));
    auto total = gw::apply_poll_event(polls, vote_event(3, {}, {}, 3), me);
    ASSERT_TRUE(total);
    EXPECT_EQ(total->poll.total_voters, 3u);
    // The user's own vote with no answers clears every own flag.
    auto cleared = gw::apply_poll_event(polls, vote_event(1, {}, {{1, 0, false}}, 2), me);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->poll.results, (Results{{1, 0, false}, {2, 1, false}}));

    // An update that differs only in the own flags is no change.
    EXPECT_FALSE(gw::apply_poll_event(polls, m::make_event<m::EventKind::messageUpdate>(
                                                 poll_message(10, {{1, 0, true}, {2, 1, true}}, 2)), me));
    // After a delete the cache forgets the poll.
    m::MessageDelete deleted;
    deleted.id = Snowflake{10};
    deleted.channel_id = Snowflake{5};
    EXPECT_FALSE(gw::apply_poll_event(polls, m::make_event<m::EventKind::messageDelete>(deleted), me));
    EXPECT_FALSE(polls.contains(Snowflake{10}));
}
