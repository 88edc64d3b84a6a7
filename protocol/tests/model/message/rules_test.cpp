/*
 * Covers the functions that keep a message's reactions and poll results current: parsing and
 * printing an emoji, applying one reaction change to a list, and merging a vote or another copy's
 * choices into a poll. The list and poll functions edit their argument in place, so later steps in
 * a test build on the state left by earlier ones.
 */
#include "oru/model/message/polls.hpp"
#include "oru/model/message/reactions.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;

const EmojiRef thumbs = UnicodeEmoji{"👍"};
const EmojiRef party = CustomEmojiRef{Snowflake{77}, "party"};

TEST(ReactionEmoji, ParsesCustomAndUnicode) {
    EXPECT_EQ(parse_reaction_emoji("👍"), thumbs);
    EXPECT_EQ(parse_reaction_emoji("party:77"), party);
    // The split is at the last colon, so the name may contain colons itself, and a leading plus on
    // the id is accepted.
    EXPECT_EQ(parse_reaction_emoji("a:b:+77"), (EmojiRef{CustomEmojiRef{Snowflake{77}, "a:b"}}));
    EXPECT_EQ(parse_reaction_emoji(":77"), (EmojiRef{CustomEmojiRef{Snowflake{77}, ""}}));
    // Once there is a colon, a bad id refuses the whole text; it does not fall back to a Unicode
    // emoji. The last entry is one above the 64-bit maximum.
    for (const char* bad : {"", "party:", "party:+", "party:-1", "party:7x", "party:18446744073709551616"}) {
        EXPECT_EQ(parse_reaction_emoji(bad), std::nullopt) << bad;
    }
    EXPECT_TRUE(parse_reaction_emoji(std::string(128, 'x')).has_value());
    EXPECT_FALSE(parse_reaction_emoji(std::string(129, 'x')).has_value());
}

TEST(ReactionEmoji, PathKeyAndText) {
    EXPECT_EQ(reaction_emoji_key(party), "party%3A77");
    EXPECT_EQ(reaction_emoji_key(thumbs), "%F0%9F%91%8D");
    // Letters, digits and "-._~" stay as they are; other bytes are percent-encoded one by one, so
    // the four-byte thumbs-up above becomes four escapes.
    EXPECT_EQ(reaction_emoji_key(EmojiRef{UnicodeEmoji{"a-b.c_d~e f"}}), "a-b.c_d~e%20f");
    EXPECT_EQ(reaction_emoji_text(party), ":party:");
    EXPECT_EQ(reaction_emoji_text(thumbs), "👍");
}

TEST(ApplyReaction, AddsAndTakesBack) {
    std::vector<Reaction> list;
    // The first flag says whether the reaction is added or removed, the second whether the
    // signed-in user did it.
    apply_reaction(list, thumbs, true, false);
    ASSERT_EQ(list, (std::vector<Reaction>{{thumbs, 1, false}}));
    apply_reaction(list, thumbs, true, true);
    EXPECT_EQ(list, (std::vector<Reaction>{{thumbs, 2, true}}));
    apply_reaction(list, thumbs, true, true);  // already mine: unchanged
    EXPECT_EQ(list, (std::vector<Reaction>{{thumbs, 2, true}}));

    // A custom emoji matches by id alone, whatever its name.
    apply_reaction(list, party, true, true);
    // The count rises to 2, while the entry keeps its first name and its own-reaction flag.
    apply_reaction(list, EmojiRef{CustomEmojiRef{Snowflake{77}, "renamed"}}, true, false);
    EXPECT_EQ(list.back(), (Reaction{party, 2, true}));

    apply_reaction(list, thumbs, false, false);
    EXPECT_EQ(list.front(), (Reaction{thumbs, 1, true}));
    apply_reaction(list, party, false, false);
    apply_reaction(list, party, false, true);  // count 1 removed
    EXPECT_EQ(list, (std::vector<Reaction>{{thumbs, 1, true}}));

    std::vector<Reaction> others{{thumbs, 3, false}};
    apply_reaction(others, thumbs, false, true);  // not mine: unchanged
    EXPECT_EQ(others, (std::vector<Reaction>{{thumbs, 3, false}}));
    apply_reaction(others, party, false, false);  // no entry: unchanged
    EXPECT_EQ(others.size(), 1u);
}

TEST(ApplyReaction, CountsSaturateAndZeroCountsAreRemovedInOrder) {
    std::vector<Reaction> list{{thumbs, 4294967295u, false}, {party, 0, false}, {UnicodeEmoji{"x"}, 2, false}};
    apply_reaction(list, thumbs, true, false);
    EXPECT_EQ(list[0].count, 4294967295u);
    // A count already at 0 must not wrap around on removal; the entry is dropped and the others
    // keep their order.
    apply_reaction(list, party, false, false);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].emoji, EmojiRef{UnicodeEmoji{"x"}});
}

Poll poll_with(std::vector<PollResult> results) {
    Poll p;
    p.question = "Lunch?";
    p.answers = {{0, "Yes", {}}, {1, "No", {}}, {2, "Maybe", {}}};
    p.results = std::move(results);
    return p;
}

TEST(PollVotes, ApplyVoteTakesTalliesAndMyChoices) {
    Poll poll = poll_with({{0, 1, true}, {1, 0, false}, {2, 5, false}});
    MessagePollVote vote;
    vote.answer_ids = {1};
    // Answer 9 is not in the poll and must not be added; answer 2 has no row here, so it keeps its
    // count of 5.
    vote.results = {{0, 0, false}, {1, 3, false}, {9, 9, false}};
    vote.total_voters = 4;

    Poll others = poll;
    apply_poll_vote(others, vote, false);
    EXPECT_EQ(others.results, (std::vector<PollResult>{{0, 0, true}, {1, 3, false}, {2, 5, false}}));
    EXPECT_EQ(others.total_voters, 4u);

    apply_poll_vote(poll, vote, true);
    EXPECT_EQ(poll.results, (std::vector<PollResult>{{0, 0, false}, {1, 3, true}, {2, 5, false}}));
}

TEST(PollVotes, TakeOverChoices) {
    Poll poll = poll_with({{0, 1, true}, {1, 2, false}, {2, 0, false}});
    const Poll other = poll_with({{1, 9, true}, {2, 9, false}});
    // Only the flags are taken over, never the counts. Answer 0 has no row in the other poll, so
    // its flag is cleared.
    take_over_poll_choices(poll, other);
    EXPECT_EQ(poll.results, (std::vector<PollResult>{{0, 1, false}, {1, 2, true}, {2, 0, false}}));
}

}  // namespace
