/*
 * Decides which notification, if any, an event raises, when repeated reactions are folded
 * together, and which supported language a locale tag means. notification_kind_for applies the
 * device switch, then mutes and levels from guild_level or the direct channel, then do-not-disturb
 * and the per-kind switches. group_reaction_notification keeps its state in a map the caller owns
 * and passes in.
 */
#include "oru/model/account/notification_rules.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace oru::model {

namespace {

// A mute ends at its own time: until 1000 is muted at 999 and no longer at 1000.
bool muted(const std::optional<std::uint64_t>& until, std::uint64_t now) { return until && *until > now; }

bool mention_like(NotificationKind k) {
    return k == NotificationKind::mention || k == NotificationKind::reply || k == NotificationKind::reaction;
}

// The level of a guild channel, or none when the guild, category or channel is muted.
std::optional<NotificationLevel> guild_level(const NotificationSettings& settings, const GuildChannelScope& scope,
                                             std::uint64_t now) {
    const NotificationLevel fallback =
        scope.member_count > large_guild_members ? NotificationLevel::mentions : NotificationLevel::all;
    const auto guild = settings.guilds.find(scope.guild_id);
    if (guild == settings.guilds.end()) return fallback;
    const GuildNotificationSettings& g = guild->second;

    const ScopeNotificationSettings* category = nullptr;
    if (scope.category_id) {
        if (const auto it = g.categories.find(*scope.category_id); it != g.categories.end()) category = &it->second;
    }
    const ScopeNotificationSettings* channel = nullptr;
    if (const auto it = g.channels.find(scope.channel_id); it != g.channels.end()) channel = &it->second;

    // Mutes come before levels, so a muted guild silences even a channel whose own level is all.
    if (muted(g.mute_until, now)) return std::nullopt;
    if (category && muted(category->mute_until, now)) return std::nullopt;
    if (channel && muted(channel->mute_until, now)) return std::nullopt;

    // The narrowest level that is not inherit wins: channel inherit, category mentions and guild
    // all give mentions.
    if (channel && channel->level != NotificationLevel::inherit) return channel->level;
    if (category && category->level != NotificationLevel::inherit) return category->level;
    if (g.level != NotificationLevel::inherit) return g.level;
    return fallback;
}

}  // namespace

std::optional<NotificationKind> notification_kind_for(const NotificationSettings& settings, bool phone_form,
                                                      std::span<const NotificationKind> kinds,
                                                      const NotificationScope& scope, bool do_not_disturb,
                                                      std::uint64_t now) {
    const GlobalNotificationSettings& global = settings.global;
    if (!(phone_form ? global.mobile_push : global.desktop)) return std::nullopt;

    NotificationLevel level = NotificationLevel::all;
    if (const auto* guild = std::get_if<GuildChannelScope>(&scope)) {
        const auto l = guild_level(settings, *guild, now);
        if (!l) return std::nullopt;
        level = *l;
    } else if (const auto* direct = std::get_if<DirectScope>(&scope)) {
        if (const auto it = settings.dms.find(direct->channel_id);
            it != settings.dms.end() && muted(it->second.mute_until, now)) {
            return std::nullopt;
        }
    }

    if (do_not_disturb && global.quiet_when_dnd) {
        // While quiet, a nudge is the one kind let through, and it needs level all, its switch on
        // and a place in kinds.
        const bool offered = std::ranges::find(kinds, NotificationKind::nudge) != kinds.end();
        if (level == NotificationLevel::all && global.types.nudge && offered) return NotificationKind::nudge;
        return std::nullopt;
    }

    // The order of kinds is the priority. With level mentions, {message, mention} skips message
    // and returns mention.
    for (const NotificationKind kind : kinds) {
        if (!global.types.allows(kind)) continue;
        if (level == NotificationLevel::all) return kind;
        if (level == NotificationLevel::mentions && mention_like(kind)) return kind;
    }
    return std::nullopt;
}

ReactionGrouping group_reaction_notification(RecentNotifications& recent, const RecentNotificationKey& key,
                                             Snowflake reactor, std::uint64_t now, std::uint64_t window_ms) {
    // Expired entries without waiting users go first; if the map is still at its limit, it is
    // cleared and the waiting counts are lost. This precedes find, since erasing could invalidate
    // the iterator.
    if (recent.size() >= recent_notifications_limit) {
        std::erase_if(recent,
                      [now](const auto& item) { return now >= item.second.window_end && item.second.users.empty(); });
        if (recent.size() >= recent_notifications_limit) recent.clear();
    }
    // Saturates instead of wrapping, as a wrapped end would lie in the past.
    const std::uint64_t window_end = now > std::numeric_limits<std::uint64_t>::max() - window_ms
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now + window_ms;
    const auto it = recent.find(key);
    if (it == recent.end()) {
        recent.emplace(key, RecentReactionEntry{{}, window_end});
        return {true, 0};
    }
    RecentReactionEntry& entry = it->second;
    if (now < entry.window_end) {
        // Erase then append holds a reactor once, however often they react.
        std::erase(entry.users, reactor);
        entry.users.push_back(reactor);
        return {false, 0};
    }
    // With a window of 1000, A at 0 notifies; B at 400 and C at 500 are held back; B at 1200
    // notifies with 1 other, C, and opens a window to 2200.
    const auto others =
        static_cast<std::size_t>(std::ranges::count_if(entry.users, [reactor](Snowflake u) { return u != reactor; }));
    entry.users.clear();
    entry.window_end = window_end;
    return {true, others};
}

// The result is the position in languages, so reordering that list changes what callers get. en-US
// is cut to en and gives 1; matching is case-sensitive, and 255 means no match.
std::uint8_t supported_locale_index(std::string_view tag) {
    const auto end = tag.find_first_of("-_");
    const std::string_view primary = tag.substr(0, end);
    static constexpr std::string_view languages[] = {"tr", "en", "de", "fr", "es"};
    for (std::size_t i = 0; i < std::size(languages); ++i) {
        if (primary == languages[i]) return static_cast<std::uint8_t>(i);
    }
    return 255;
}

}  // namespace oru::model
