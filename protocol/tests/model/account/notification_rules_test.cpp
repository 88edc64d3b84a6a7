/*
 * Exercises the rules that pick at most one notification kind from a list of candidates, and the
 * grouping that folds close reactions into one shown notification. The decision tests change a
 * settings object step by step and ask again through decide(), so later expectations build on the
 * settings made before them. The grouping tests pass one record through successive calls, which
 * makes the order and the times of those calls part of each result. A last test maps language tags
 * to small indexes.
 */
#include "oru/model/account/notification_rules.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;
using K = NotificationKind;

// The clock handed to every decision. Mute times are set relative to it, so no result depends on
// when the tests run.
constexpr std::uint64_t now = 1'800'000'000'000ULL;
constexpr Snowflake guild{10};
constexpr Snowflake category{20};
constexpr Snowflake channel{30};

// Five members lie well under the size at which plain messages stop notifying (see the 100 and 101
// cases), so tests that leave the count out are not touched by the size rule. Passing std::nullopt
// for the category describes a channel outside any category.
GuildChannelScope in_guild(std::size_t members = 5, std::optional<Snowflake> cat = category) {
    return GuildChannelScope{cat, guild, channel, members};
}

// The two flags come in a different order here than in notification_kind_for, which takes phone
// before dnd. A call ending in `false, true` therefore means no do-not-disturb, on a phone.
std::optional<K> decide(const NotificationSettings& s, std::vector<K> kinds, NotificationScope scope, bool dnd = false,
                        bool phone = false) {
    return notification_kind_for(s, phone, kinds, scope, dnd, now);
}

TEST(NotificationKindFor, DeviceSwitch) {
    NotificationSettings s;
    s.global.desktop = false;
    EXPECT_EQ(decide(s, {K::message}, NoScope{}), std::nullopt);
    // The same settings still notify on a phone: the desktop switch governs only the desktop, and
    // mobile_push only the phone.
    EXPECT_EQ(decide(s, {K::message}, NoScope{}, false, true), K::message);
    s.global.desktop = true;
    s.global.mobile_push = false;
    EXPECT_EQ(decide(s, {K::message}, NoScope{}, false, true), std::nullopt);
}

TEST(NotificationKindFor, DefaultLevelDependsOnGuildSize) {
    const NotificationSettings s;
    EXPECT_EQ(decide(s, {K::message}, in_guild(100)), K::message);
    // 100 members is the last size at which a plain message notifies by default. From 101 on it is
    // dropped, while the reply in the next case and the reaction in the one after still pass.
    EXPECT_EQ(decide(s, {K::message}, in_guild(101)), std::nullopt);
    EXPECT_EQ(decide(s, {K::reply, K::mention, K::message}, in_guild(101)), K::reply);
    EXPECT_EQ(decide(s, {K::reaction}, in_guild(5000)), K::reaction);
}

TEST(NotificationKindFor, ChannelThenCategoryThenGuildLevelSkippingInherit) {
    NotificationSettings s;
    auto& g = s.guilds[guild];
    g.level = NotificationLevel::none;
    // Level none on the guild stops even a mention. The category entry added next is closer to the
    // channel and overrides it.
    EXPECT_EQ(decide(s, {K::mention, K::message}, in_guild()), std::nullopt);
    g.categories[category].level = NotificationLevel::mentions;
    EXPECT_EQ(decide(s, {K::message}, in_guild()), std::nullopt);
    EXPECT_EQ(decide(s, {K::mention, K::message}, in_guild()), K::mention);
    // Without a category in the scope the category entry plays no part.
    EXPECT_EQ(decide(s, {K::mention}, in_guild(5, std::nullopt)), std::nullopt);
    // An entry set to inherit counts as no answer, so the search goes on to the category and its
    // mentions level still decides.
    g.channels[channel].level = NotificationLevel::inherit;
    EXPECT_EQ(decide(s, {K::mention}, in_guild()), K::mention);
    g.channels[channel].level = NotificationLevel::all;
    EXPECT_EQ(decide(s, {K::message}, in_guild()), K::message);
    // A guild entry whose every level inherits falls back to the size rule.
    NotificationSettings t;
    t.guilds[guild];
    EXPECT_EQ(decide(t, {K::message}, in_guild(101)), std::nullopt);
    EXPECT_EQ(decide(t, {K::message}, in_guild(3)), K::message);
}

TEST(NotificationKindFor, MutesOnlyWhileInTheFuture) {
    // Round 0 mutes the guild, round 1 the category and round 2 the channel. The settings are made
    // anew each round so that only one mute is in force.
    for (int scope = 0; scope < 3; ++scope) {
        NotificationSettings s;
        auto& g = s.guilds[guild];
        g.level = NotificationLevel::all;
        std::optional<std::uint64_t>* mute = scope == 0   ? &g.mute_until
                                             : scope == 1 ? &g.categories[category].mute_until
                                                          : &g.channels[channel].mute_until;
        *mute = now + 1;
        EXPECT_EQ(decide(s, {K::message}, in_guild()), std::nullopt) << scope;
        *mute = now;
        // A mute ending exactly at the current time is over; one ending at now + 1 still holds.
        EXPECT_EQ(decide(s, {K::message}, in_guild()), K::message) << scope;
    }
    NotificationSettings s;
    // Direct conversations are muted by their own id: 30 is silent for another 60000, while 31,
    // which has no entry, notifies.
    s.dms[channel].mute_until = now + 60000;
    EXPECT_EQ(decide(s, {K::dm}, DirectScope{channel}), std::nullopt);
    EXPECT_EQ(decide(s, {K::dm}, DirectScope{Snowflake{31}}), K::dm);
}

TEST(NotificationKindFor, TypeSwitchesPickTheFirstAllowedKind) {
    NotificationSettings s;
    s.global.types.reply = false;
    // The order of the candidates is the order of preference. With reply switched off, the next
    // allowed kind is taken instead of dropping the notification.
    EXPECT_EQ(decide(s, {K::reply, K::mention, K::message}, in_guild()), K::mention);
    s.global.types.mention = false;
    s.global.types.message = false;
    EXPECT_EQ(decide(s, {K::reply, K::mention, K::message}, in_guild()), std::nullopt);
    EXPECT_EQ(decide(s, {}, NoScope{}), std::nullopt);
}

TEST(NotificationKindFor, DoNotDisturbLetsOnlyNudgesThrough) {
    NotificationSettings s;
    EXPECT_EQ(decide(s, {K::message}, NoScope{}, true), std::nullopt);
    EXPECT_EQ(decide(s, {K::nudge}, NoScope{}, true), K::nudge);
    // The mention comes first but is held back, so the search moves on to the nudge rather than
    // stopping at the first candidate.
    EXPECT_EQ(decide(s, {K::mention, K::nudge}, NoScope{}, true), K::nudge);
    // Passing do-not-disturb does not lift the type switch: a nudge needs both.
    s.global.types.nudge = false;
    EXPECT_EQ(decide(s, {K::nudge}, NoScope{}, true), std::nullopt);
    s.global.types.nudge = true;
    s.global.quiet_when_dnd = false;
    EXPECT_EQ(decide(s, {K::message}, NoScope{}, true), K::message);
    // quietPhoneOnDesktop takes no part.
    s.global.quiet_phone_on_desktop = true;
    EXPECT_EQ(decide(s, {K::message}, NoScope{}, false, true), K::message);
}

TEST(ReactionGrouping, WindowCollectsSilentReactors) {
    RecentNotifications recent;
    const RecentNotificationKey key{Snowflake{1}, Snowflake{99}};
    const std::uint64_t window = 60000;
    // The first reaction is shown and opens a window up to 61000 (1000 + 60000). Reactor 5 has
    // been shown, so it is not put in the silent list.
    EXPECT_EQ(group_reaction_notification(recent, key, Snowflake{5}, 1000, window), (ReactionGrouping{true, 0}));
    EXPECT_EQ(group_reaction_notification(recent, key, Snowflake{6}, 2000, window), (ReactionGrouping{false, 0}));
    EXPECT_EQ(group_reaction_notification(recent, key, Snowflake{7}, 3000, window), (ReactionGrouping{false, 0}));
    EXPECT_EQ(group_reaction_notification(recent, key, Snowflake{6}, 4000, window), (ReactionGrouping{false, 0}));
    // Reactor 6 reacted twice but is listed once, moved to the end by the later reaction.
    EXPECT_EQ(recent.at(key).users, (std::vector<Snowflake>{Snowflake{7}, Snowflake{6}}));
    // After the window: the reactor is named, the others counted; 7 reacted again.
    EXPECT_EQ(group_reaction_notification(recent, key, Snowflake{7}, 61000, window), (ReactionGrouping{true, 1}));
    // At 61000 the window is already over, as its end is exclusive. Of the list {7, 6}, reactor 7
    // is the one now named, which leaves one other to count. The list is then cleared and a new
    // window runs to 61000 + 60000 = 121000.
    EXPECT_TRUE(recent.at(key).users.empty());
    EXPECT_EQ(recent.at(key).window_end, 121000u);
    EXPECT_EQ(group_reaction_notification(recent, key, Snowflake{8}, 121000, window), (ReactionGrouping{true, 0}));
}

TEST(ReactionGrouping, WindowEndSaturates) {
    RecentNotifications recent;
    const RecentNotificationKey key{Snowflake{1}, Snowflake{2}};
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // A plain sum of max - 10 and 60000 would wrap round to 59989 and leave a window that ended
    // long ago. The end is held at the largest value instead.
    EXPECT_TRUE(group_reaction_notification(recent, key, Snowflake{5}, max - 10, 60000).show);
    EXPECT_EQ(recent.at(key).window_end, max);
}

TEST(ReactionGrouping, TheRecordStaysBounded) {
    RecentNotifications recent;
    for (std::uint64_t i = 0; i < recent_notifications_limit; ++i) {
        // Half of them closed and empty, half still holding a silent reactor.
        RecentReactionEntry e;
        // Every window ends at 500, before the call at 1000, so the entries differ only in whether
        // a silent reactor is left.
        e.window_end = 500;
        if (i % 2 == 1) e.users = {Snowflake{3}};
        recent.emplace(RecentNotificationKey{Snowflake{1}, Snowflake{i}}, e);
    }
    const RecentNotificationKey fresh{Snowflake{1}, Snowflake{1'000'000}};
    EXPECT_EQ(group_reaction_notification(recent, fresh, Snowflake{4}, 1000, 60000), (ReactionGrouping{true, 0}));
    // Closed entries with no reactor are removed; those with one stay, since that reactor has
    // still to be counted. The new key makes the extra one.
    EXPECT_EQ(recent.size(), recent_notifications_limit / 2 + 1);

    // When pruning frees nothing, the record is emptied.
    RecentNotifications full;
    for (std::uint64_t i = 0; i < recent_notifications_limit; ++i) {
        // These windows run to 5000 and are still open at 1000, so none can be pruned.
        full.emplace(RecentNotificationKey{Snowflake{1}, Snowflake{i}}, RecentReactionEntry{{}, 5000});
    }
    EXPECT_TRUE(group_reaction_notification(full, fresh, Snowflake{4}, 1000, 60000).show);
    EXPECT_EQ(full.size(), 1u);
}

TEST(SupportedLocale, PrimarySubtag) {
    EXPECT_EQ(supported_locale_index("tr"), 0);
    EXPECT_EQ(supported_locale_index("en-US"), 1);
    EXPECT_EQ(supported_locale_index("de_AT"), 2);
    EXPECT_EQ(supported_locale_index("fr"), 3);
    EXPECT_EQ(supported_locale_index("es-419"), 4);
    EXPECT_EQ(supported_locale_index("pt-BR"), 255);
    // The whole subtag before `-` or `_` has to match, so a longer code that merely starts with a
    // supported one gives 255, the answer for no match.
    EXPECT_EQ(supported_locale_index("eng"), 255);
    EXPECT_EQ(supported_locale_index(""), 255);
}

}  // namespace
