// Reaction summaries under gateway events.

#include <gtest/gtest.h>

#include "oru/client_core/gateway/reactions.hpp"

namespace gw = oru::client_core::gateway;
namespace m = oru::model;
using m::Snowflake;

namespace {

const m::EmojiRef heart = m::UnicodeEmoji{"❤"};
const m::EmojiRef custom = m::CustomEmojiRef{Snowflake{77}, "party"};

// The default message 10 is the entry the tests put into the index, so a caller passes another id,
// such as 999, to reach a message the index does not hold.
m::Event reaction(bool add, std::uint64_t user, m::EmojiRef emoji, std::uint64_t message = 10) {
    m::MessageReaction r;
    r.channel_id = Snowflake{5};
    r.message_id = Snowflake{message};
    r.user_id = Snowflake{user};
    r.emoji = std::move(emoji);
    return add ? m::make_event<m::EventKind::messageReactionAdd>(r)
               : m::make_event<m::EventKind::messageReactionRemove>(r);
}

}  // namespace

TEST(GatewayReactions, AddAndRemoveFollowTheOwnFlag) {
    gw::ReactionIndex index;
    // An entry pairs the reaction list with the channel id. It starts at count 1 without the own
    // flag, so an add by user 1, who is `me`, must give count 2 and set the flag.
    index[Snowflake{10}] = {{m::Reaction{heart, 1, false}}, Snowflake{5}};
    const Snowflake me{1};

    auto own = gw::apply_reaction_event(index, reaction(true, 1, heart), me);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->reactions, (std::vector<m::Reaction>{{heart, 2, true}}));
    EXPECT_EQ(own->channel_id, Snowflake{5});
    // The own flag is already set, so the repeated add reports no change and the count stays at 2.
    EXPECT_FALSE(gw::apply_reaction_event(index, reaction(true, 1, heart), me));  // twice: nothing

    // A custom emoji matched by id keeps the stored name.
    index[Snowflake{10}].first.push_back(m::Reaction{custom, 1, false});
    auto renamed = gw::apply_reaction_event(index, reaction(true, 2, m::CustomEmojiRef{Snowflake{77}, "other"}), me);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->reactions[1], (m::Reaction{custom, 2, false}));

    // Another user's remove at count 1 drops the reaction.
    index[Snowflake{10}].first = {m::Reaction{heart, 1, false}};
    // User 2 is not `me`, so the count goes down although the own flag is false.
    auto gone = gw::apply_reaction_event(index, reaction(false, 2, heart), me);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->reactions.empty());

    // No entry, or no user signed in.
    EXPECT_FALSE(gw::apply_reaction_event(index, reaction(true, 1, heart, 999), me));
    // The remove above left the list empty, so this add creates the element at index 0. With no
    // own user to compare against, user 1 does not set the flag.
    auto anonymous = gw::apply_reaction_event(index, reaction(true, 1, heart), std::nullopt);
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(anonymous->reactions[0].me);
}

TEST(GatewayReactions, RemoveAllAndRemoveEmojiOnlyReportChanges) {
    gw::ReactionIndex index;
    index[Snowflake{10}] = {{m::Reaction{heart, 3, true}, m::Reaction{custom, 1, false}}, Snowflake{5}};
    auto emoji_event = m::make_event<m::EventKind::messageReactionRemoveEmoji>(
        m::MessageReactionRemoveEmoji{Snowflake{5}, Snowflake{10}, std::nullopt, m::UnicodeEmoji{"👍"}});
    // The entry holds no such emoji, so the event reports nothing and both reactions stay for the
    // next step.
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
    // The list is already empty, so a second remove-all is no change.
    EXPECT_FALSE(gw::apply_reaction_event(index, all, std::nullopt));

    // `MessageDelete` takes the message id first and the channel second, the reverse of the
    // payloads above. The delete reports nothing, yet it must erase the whole entry.
    auto del = m::make_event<m::EventKind::messageDelete>(m::MessageDelete{Snowflake{10}, Snowflake{5}});
    EXPECT_FALSE(gw::apply_reaction_event(index, del, std::nullopt));
    EXPECT_FALSE(index.contains(Snowflake{10}));
}
