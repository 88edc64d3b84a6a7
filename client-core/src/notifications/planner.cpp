// Whether an applied gateway event should show a desktop notification, and what it
// says. What the store knows is gathered under its lock into a candidate; the
// notification is built afterwards from that copy, with no lock held.

#include <algorithm>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "oru/client_core/client.hpp"
#include "oru/client_core/notifications.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/client_core/session_support.hpp"
#include "oru/model/account/notification_rules.hpp"
#include "oru/model/common/time.hpp"
#include "oru/model/message/mentions.hpp"
#include "oru/model/message/reactions.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace n = notifications;
using m::Snowflake;

namespace {

// Turns one gateway event into at most one desktop notification. notification_for_event fills a
// Context and a candidate from the store, and build then applies the user's settings and writes
// the texts. Two kinds take a longer way: a guild message passes message_kind before its names are
// looked up in a second visit to the store, and a reaction is grouped with recent ones after a
// first build and built again if others are counted. Context must therefore be complete before the
// build that reads it.
struct Context {
    std::optional<Snowflake> viewing;
    // Holds just the users check_block looked up for this event, not the whole block list; an
    // absent id proves nothing about anyone else.
    std::set<Snowflake> blocked;
    std::map<Snowflake, std::string> mention_names;
    std::map<Snowflake, std::string> avatars;
    Snowflake me;
    // In milliseconds, read once so that the settings and the reaction grouping judge the same
    // moment.
    std::uint64_t now = 0;
    bool do_not_disturb = false;
    bool phone_form = false;
    std::uint8_t language = 0;
};

// What a guild channel adds to a candidate, copied out of the store.
struct GuildPart {
    std::optional<Snowflake> category_id;
    Snowflake guild_id;
    std::string guild_name;
    std::string channel_name;
    std::size_t member_count = 0;
    // Also false when the store cannot tell the permissions, so an unknown channel stays silent.
    bool may_view = false;
};
// Carries no data; its presence in Place says that the channel is a direct one.
struct DirectMark {};
using Place = std::variant<GuildPart, DirectMark>;

// Everything a message's notification needs. For a guild message author_name stays empty until
// note_guild_names fills it, so message_kind must not rely on it.
struct MessageCandidate {
    Snowflake message_id;
    Snowflake channel_id;
    Snowflake author_id;
    std::string author_name;
    std::vector<Snowflake> mentions;
    // Set only when the reply also mentions its target; message_kind uses it to tell a reply from
    // a plain mention.
    std::optional<Snowflake> reply_author;
    std::string preview_source;
    std::size_t attachments = 0;
    Place place;
};
struct FriendRequestCandidate {
    Snowflake user_id;
    std::string name;
};
struct NudgeCandidate {
    Snowflake guild_id;
    std::string guild_name;
    Snowflake sender_id;
    std::string sender_name;
};
// A reaction to one of the user's own messages; reactions to other people's are turned away before
// this is built.
struct ReactionCandidate {
    Snowflake message_id;
    Snowflake channel_id;
    Snowflake message_author;
    Snowflake user_id;
    std::string user_name;
    bool bot = false;
    std::string emoji;
    // Zero for the first build; set from the grouping before the second.
    std::uint64_t others = 0;
    Place place;
};
using Candidate = std::variant<MessageCandidate, FriendRequestCandidate, NudgeCandidate, ReactionCandidate>;

std::string user_name(const m::User& u) { return u.display_name ? *u.display_name : u.username; }

// The pointer leads into the store, so it may be used only while the store's lock is held. The
// same goes for the two lookups below.
const m::GuildMember* find_member(const Store& store, const m::GuildSnapshot& g, Snowflake user_id) {
    return store.listed_member(g.guild.id, user_id);
}

const m::DmChannel* find_dm(const Store& store, Snowflake channel_id) {
    for (const auto& dm : store.dms)
        if (dm.id == channel_id) return &dm;
    return nullptr;
}

const m::User* find_recipient(const m::DmChannel& dm, Snowflake user_id) {
    for (const auto& u : dm.recipients)
        if (u.id == user_id) return &u;
    return nullptr;
}

// Must run before the candidate is judged: message_kind and build consult ctx.blocked and never
// the relationships themselves.
void check_block(const Store& store, Snowflake user_id, Context& ctx) {
    for (const auto& r : store.relationships)
        if (r.user.id == user_id && r.kind == m::RelationshipKind::blocked) ctx.blocked.insert(user_id);
}

// Without an avatar no entry is made, and entry later returns nullopt for that user.
void note_avatar(Context& ctx, Snowflake user_id, const DisplayProfile& profile) {
    if (profile.avatar) ctx.avatars[user_id] = *profile.avatar;
}

// The guild part of a guild channel, or none when the store does not hold the guild
// or the channel.
std::optional<GuildPart> guild_part(const Store& store, Snowflake guild_id, Snowflake channel_id,
                                    const m::GuildSnapshot*& guild_out) {
    // guild_out is set only on success; callers look at it after checking the returned part.
    auto it = store.guilds.find(guild_id);
    if (it == store.guilds.end()) return std::nullopt;
    const auto* channel = store.find_channel(channel_id);
    if (!channel) return std::nullopt;
    guild_out = &it->second;
    const auto perms = store.my_channel_permissions(channel_id);
    return GuildPart{channel->parent_id,        guild_id,
                     it->second.guild.name,     channel->name,
                     it->second.members.size(), perms && perms->has(m::Permission::VIEW_CHANNEL)};
}

// Copies a message into a candidate, or gives none when the store knows its channel neither as a
// guild channel nor as a direct one. A direct message gets its names at once from the short
// recipient list.
std::optional<Candidate> message_candidate(const Store& store, const m::Message& msg, Context& ctx) {
    MessageCandidate c;
    if (auto g = store.channel_guilds.find(msg.channel_id); g != store.channel_guilds.end()) {
        const m::GuildSnapshot* guild = nullptr;
        auto part = guild_part(store, g->second, msg.channel_id, guild);
        if (!part) return std::nullopt;
        // The names come later, and only when the message notifies: most guild
        // messages do not, and looking their members up costs most in a big guild.
        c.place = std::move(*part);
    } else {
        const auto* dm = find_dm(store, msg.channel_id);
        if (!dm) return std::nullopt;
        // Only recipients get a name here; an id that is not among them is left out of the map.
        for (const auto& id : m::server_core::parse_user_mentions(msg.content))
            if (const auto* u = find_recipient(*dm, id)) ctx.mention_names[id] = user_name(*u);
        // The user's own name is added from store.me, so a mention of them resolves whether or not
        // the recipients include them.
        if (store.me) ctx.mention_names[store.me->id] = user_name(*store.me);
        if (const auto* author = find_recipient(*dm, msg.author_id)) {
            note_avatar(ctx, msg.author_id, member_display_profile(*author, nullptr));
            c.author_name = user_name(*author);
        }
        c.place = DirectMark{};
    }
    // Text made of nothing but white space counts as none, so such a message is previewed by its
    // first embed with a usable title or description.
    auto has_text = [](std::string_view t) { return !base::trim_whitespace(t).empty(); };
    if (has_text(msg.content)) {
        c.preview_source = msg.content;
    } else {
        for (const auto& e : msg.embeds) {
            const auto& text = e.title ? e.title : e.description;
            if (text && has_text(*text)) {
                c.preview_source = *text;
                break;
            }
        }
    }
    c.message_id = msg.id;
    c.channel_id = msg.channel_id;
    c.author_id = msg.author_id;
    c.mentions = msg.mentions;
    // All three conditions matter: a reply sent without a mention is treated like any other
    // message.
    if (msg.reply && msg.reply->mention && msg.reply->author_id) c.reply_author = msg.reply->author_id;
    c.attachments = msg.attachments.size();
    return c;
}

// The names and avatars a guild message's notification shows: its author's and those
// of the members its text mentions, as the guild lists them.
void note_guild_names(const Store& store, const m::Message& msg, MessageCandidate& c, Context& ctx) {
    const auto* place = std::get_if<GuildPart>(&c.place);
    // A direct message already has its names.
    if (!place) return;
    // Looked up afresh because the lock was released since the candidate was made, and the guild
    // may have gone in between. The names then come from the message's own author record, if it
    // has one.
    auto it = store.guilds.find(place->guild_id);
    const m::GuildSnapshot* guild = it == store.guilds.end() ? nullptr : &it->second;
    if (guild)
        for (const auto& id : m::server_core::parse_user_mentions(msg.content))
            if (const auto* gm = find_member(store, *guild, id))
                ctx.mention_names[id] = member_display_profile(gm->user, &gm->member, &guild->guild).name;
    // The member's profile in this guild is preferred over the account's, so the name matches what
    // the guild shows.
    if (const auto* gm = guild ? find_member(store, *guild, msg.author_id) : nullptr) {
        const auto profile = member_display_profile(gm->user, &gm->member, &guild->guild);
        note_avatar(ctx, msg.author_id, profile);
        c.author_name = profile.name;
    } else if (msg.author) {
        note_avatar(ctx, msg.author_id, member_display_profile(*msg.author, nullptr));
        c.author_name = user_name(*msg.author);
    }
}

// Like message_candidate, but with the names looked up straight away. The caller must have checked
// that message_author_id is set, as it is dereferenced below.
std::optional<Candidate> reaction_candidate(const Store& store, const m::MessageReaction& e, Context& ctx) {
    ReactionCandidate c;
    if (auto g = store.channel_guilds.find(e.channel_id); g != store.channel_guilds.end()) {
        const m::GuildSnapshot* guild = nullptr;
        auto part = guild_part(store, g->second, e.channel_id, guild);
        if (!part) return std::nullopt;
        // If the guild does not list the member, the name stays empty and the bot flag false.
        if (const auto* gm = find_member(store, *guild, e.user_id)) {
            const auto profile = member_display_profile(gm->user, &gm->member, &guild->guild);
            note_avatar(ctx, e.user_id, profile);
            c.user_name = profile.name;
            c.bot = gm->user.bot;
        }
        c.place = std::move(*part);
    } else {
        const auto* dm = find_dm(store, e.channel_id);
        if (!dm) return std::nullopt;
        if (const auto* u = find_recipient(*dm, e.user_id)) {
            note_avatar(ctx, e.user_id, member_display_profile(*u, nullptr));
            c.user_name = user_name(*u);
            c.bot = u->bot;
        }
        c.place = DirectMark{};
    }
    c.emoji = m::reaction_emoji_text(e.emoji);
    c.message_id = e.message_id;
    c.channel_id = e.channel_id;
    c.message_author = *e.message_author_id;
    c.user_id = e.user_id;
    return c;
}

std::optional<std::string> entry(const std::map<Snowflake, std::string>& map, Snowflake id) {
    if (auto it = map.find(id); it != map.end()) return it->second;
    return std::nullopt;
}

// Puts the question to the user's settings: the kinds are the ones the event could count as, in
// the order given, and nullopt means no notification.
std::optional<NotificationKind> decide(const m::NotificationSettings& settings, const Context& ctx,
                                       std::initializer_list<m::NotificationKind> kinds,
                                       const m::NotificationScope& scope) {
    std::vector<m::NotificationKind> list(kinds);
    auto kind = m::notification_kind_for(settings, ctx.phone_form, list, scope, ctx.do_not_disturb, ctx.now);
    if (!kind) return std::nullopt;
    // The cast relies on both enums giving each kind the same number; a kind added to one must be
    // added to the other at the same value.
    return static_cast<NotificationKind>(*kind);
}

// A guild channel's scope carries its category, guild and size along, so that settings on those
// levels can apply; a direct one has just the channel.
m::NotificationScope scope_of(const Place& place, Snowflake channel_id) {
    if (const auto* g = std::get_if<GuildPart>(&place))
        return m::GuildChannelScope{g->category_id, g->guild_id, channel_id, g->member_count};
    return m::DirectScope{channel_id};
}

// The kind of notification a message makes, if any; its names play no part.
std::optional<NotificationKind> message_kind(const MessageCandidate& c, const m::NotificationSettings& settings,
                                             const Context& ctx) {
    using K = m::NotificationKind;
    // The user's own messages, those of a blocked author and those in the channel now on screen
    // never notify. With no channel on screen the optional is empty and equals no id.
    if (c.author_id == ctx.me || ctx.blocked.contains(c.author_id) || ctx.viewing == c.channel_id) return std::nullopt;
    const auto* guild = std::get_if<GuildPart>(&c.place);
    if (!guild) return decide(settings, ctx, {K::dm}, scope_of(c.place, c.channel_id));
    if (!guild->may_view) return std::nullopt;
    const bool mentions_me = std::ranges::find(c.mentions, ctx.me) != c.mentions.end();
    const auto scope = scope_of(c.place, c.channel_id);
    // A reply to the user that mentions them may count as a reply, a mention or a plain message. A
    // mention without the reply leaves two kinds, and anything else only the last.
    if (mentions_me && c.reply_author == ctx.me)
        return decide(settings, ctx, {K::reply, K::mention, K::message}, scope);
    if (mentions_me) return decide(settings, ctx, {K::mention, K::message}, scope);
    return decide(settings, ctx, {K::message}, scope);
}

// Judges a candidate and words it, changing neither the candidate nor the context, so it can be
// called twice for one reaction. Each branch ends in a finished notification or in nullopt.
std::optional<DesktopNotification> build(const Candidate& candidate, const m::NotificationSettings& settings,
                                         const Context& ctx) {
    using K = m::NotificationKind;
    const bool previews = settings.global.previews;
    DesktopNotification out;
    out.sound = settings.global.sound;
    if (const auto* c = std::get_if<MessageCandidate>(&candidate)) {
        // Asked again for a guild message that has already passed; direct messages are judged here
        // for the first time.
        const auto kind = message_kind(*c, settings, ctx);
        if (!kind) return std::nullopt;
        const auto* guild = std::get_if<GuildPart>(&c->place);
        out.kind = *kind;
        out.channel_id = c->channel_id;
        out.message_id = c->message_id;
        out.author_id = c->author_id;
        out.body = n::notification_preview_text(previews, ctx.language, c->author_name, c->preview_source,
                                                c->attachments, ctx.mention_names);
        // Grouped by channel, so messages from one channel share a group whoever wrote them.
        out.group = fmt::format("{}", c->channel_id.value);
        if (guild) {
            out.guild_id = guild->guild_id;
            // In a guild the avatar is held back along with the text when previews are off. A
            // direct message keeps it, since its title names the author anyway.
            if (previews) out.author_avatar = entry(ctx.avatars, c->author_id);
            out.title = n::join_notification_title(guild->guild_name, guild->channel_name);
            out.deep_link = n::fmt_deep_link(n::ChannelLink{guild->guild_id, c->channel_id, c->message_id});
        } else {
            out.author_avatar = entry(ctx.avatars, c->author_id);
            out.title = n::clean_notification_text(c->author_name);
            out.deep_link = n::fmt_deep_link(n::DirectLink{c->channel_id, c->message_id});
        }
        return out;
    }
    if (const auto* c = std::get_if<FriendRequestCandidate>(&candidate)) {
        if (ctx.blocked.contains(c->user_id)) return std::nullopt;
        // Friend requests and nudges are judged without a channel or guild scope.
        auto kind = decide(settings, ctx, {K::friendRequest}, m::NoScope{});
        if (!kind) return std::nullopt;
        out.kind = *kind;
        out.author_id = c->user_id;
        out.author_avatar = entry(ctx.avatars, c->user_id);
        out.title = std::string(n::friend_request_title(ctx.language));
        out.body = n::friend_request_notification_text(ctx.language, c->name);
        // All friend requests share this one group.
        out.group = "friends";
        out.deep_link = n::fmt_deep_link(n::FriendRequestsLink{});
        return out;
    }
    if (const auto* c = std::get_if<NudgeCandidate>(&candidate)) {
        if (ctx.blocked.contains(c->sender_id)) return std::nullopt;
        auto kind = decide(settings, ctx, {K::nudge}, m::NoScope{});
        if (!kind) return std::nullopt;
        out.kind = *kind;
        out.guild_id = c->guild_id;
        out.author_id = c->sender_id;
        out.author_avatar = entry(ctx.avatars, c->sender_id);
        out.title = n::clean_notification_text(c->guild_name);
        out.body = n::nudge_notification_text(ctx.language, c->sender_name);
        // The prefix keeps a nudge's group apart from the message groups, which are bare channel
        // numbers.
        out.group = fmt::format("nudge-{}", c->guild_id.value);
        return out;
    }
    const auto& c = std::get<ReactionCandidate>(candidate);
    // Only someone else's reaction to the user's own message counts, and never a bot's.
    if (c.message_author != ctx.me || c.user_id == ctx.me || c.bot) return std::nullopt;
    if (ctx.blocked.contains(c.user_id) || ctx.viewing == c.channel_id) return std::nullopt;
    const auto* guild = std::get_if<GuildPart>(&c.place);
    if (guild && !guild->may_view) return std::nullopt;
    auto kind = decide(settings, ctx, {K::reaction}, scope_of(c.place, c.channel_id));
    if (!kind) return std::nullopt;
    out.kind = *kind;
    out.channel_id = c.channel_id;
    out.message_id = c.message_id;
    out.author_id = c.user_id;
    out.body = n::reaction_notification_body(ctx.language, previews, c.user_name, c.emoji, c.others);
    // The tag comes from the message, so several reactions to one message share a group while
    // those to another do not.
    out.group = n::reaction_notification_tag(c.message_id);
    if (guild) {
        out.guild_id = guild->guild_id;
        if (previews) out.author_avatar = entry(ctx.avatars, c.user_id);
        out.title = n::join_notification_title(guild->guild_name, guild->channel_name);
        out.deep_link = n::fmt_deep_link(n::ChannelLink{guild->guild_id, c.channel_id, c.message_id});
    } else {
        out.author_avatar = entry(ctx.avatars, c.user_id);
        out.title = n::clean_notification_text(c.user_name);
        out.deep_link = n::fmt_deep_link(n::DirectLink{c.channel_id, c.message_id});
    }
    return out;
}

}  // namespace

// Gives the index of a text language from 0 to 4. No locale, or an index above 4, falls back to 0.
std::uint8_t notification_language(const std::optional<std::string>& locale) {
    if (!locale) return 0;
    const auto index = m::supported_locale_index(*locale);
    return index <= 4 ? index : 0;
}

std::optional<DesktopNotification> notification_for_event(Client& client, const m::Event& event) {
    using EK = m::EventKind;
    // Only these kinds can notify; every other event leaves before any lock.
    switch (m::event_kind(event)) {
        case EK::messageCreate:
        case EK::relationshipAdd:
        case EK::nudge:
        case EK::messageReactionAdd: break;
        default: return std::nullopt;
    }
    Context ctx;
    ctx.viewing = client.viewing_channel();
    const auto form = client.config().device_form;
    // Device forms 2 and 3 are judged by the phone's notification settings, the others by the
    // ordinary ones.
    ctx.phone_form = form == 2 || form == 3;
    ctx.language = notification_language(client.config().locale);
    // The lambda returns copies and fills ctx by reference; no pointer into the store leaves it.
    auto candidate = client.with_store([&](const Store& store) -> std::optional<Candidate> {
        // Without a known user, nothing could tell their own messages and mentions from those of
        // others.
        if (!store.me) return std::nullopt;
        ctx.me = store.me->id;
        ctx.do_not_disturb = store.status == m::StatusSetting::doNotDisturb;
        ctx.now = m::now_millis();
        switch (m::event_kind(event)) {
            case EK::messageCreate: {
                const auto& msg = std::get<static_cast<std::size_t>(EK::messageCreate)>(event);
                if (msg.ephemeral) return std::nullopt;
                check_block(store, msg.author_id, ctx);
                return message_candidate(store, msg, ctx);
            }
            case EK::relationshipAdd: {
                const auto& r = std::get<static_cast<std::size_t>(EK::relationshipAdd)>(event);
                // Other relationship changes, such as a block or a request the user sent, are no
                // news to show.
                if (r.kind != m::RelationshipKind::incoming) return std::nullopt;
                check_block(store, r.user.id, ctx);
                note_avatar(ctx, r.user.id, member_display_profile(r.user, nullptr));
                // Needs no place: a friend request belongs to no channel.
                return FriendRequestCandidate{r.user.id, user_name(r.user)};
            }
            case EK::nudge: {
                const auto& nudge = std::get<static_cast<std::size_t>(EK::nudge)>(event);
                check_block(store, nudge.from.id, ctx);
                NudgeCandidate c{nudge.guild_id, {}, nudge.from.id, user_name(nudge.from)};
                const m::GuildMember* gm = nullptr;
                // An unknown guild does not stop a nudge; its name stays empty and the sender is
                // described from the event.
                if (auto it = store.guilds.find(nudge.guild_id); it != store.guilds.end()) {
                    c.guild_name = it->second.guild.name;
                    gm = find_member(store, it->second, nudge.from.id);
                    if (gm)
                        note_avatar(ctx, nudge.from.id,
                                    member_display_profile(gm->user, &gm->member, &it->second.guild));
                }
                // The sender's plain account avatar is used when the guild does not list them, so
                // a guild avatar is never overwritten by it.
                if (!gm) note_avatar(ctx, nudge.from.id, member_display_profile(nudge.from, nullptr));
                return c;
            }
            case EK::messageReactionAdd: {
                const auto& e = std::get<static_cast<std::size_t>(EK::messageReactionAdd)>(event);
                // Turned away before any lookup; the first test is also what makes the dereference
                // in reaction_candidate valid.
                if (!e.message_author_id || *e.message_author_id != ctx.me || e.user_id == ctx.me) return std::nullopt;
                check_block(store, e.user_id, ctx);
                return reaction_candidate(store, e, ctx);
            }
            default: return std::nullopt;
        }
    });
    if (!candidate) return std::nullopt;
    // Read only for an event that may notify: most do not, and the settings are a copy.
    const auto settings = client.notification_settings();
    // The pointer reaches into the candidate itself, so the names noted below are there when build
    // reads it.
    if (auto* c = std::get_if<MessageCandidate>(&*candidate); c && std::holds_alternative<GuildPart>(c->place)) {
        if (!message_kind(*c, settings, ctx)) return std::nullopt;
        const auto& msg = std::get<static_cast<std::size_t>(EK::messageCreate)>(event);
        // A second, separate visit to the store. The verdict is already in, and names that can no
        // longer be found do not take it back.
        client.with_store([&](const Store& store) { note_guild_names(store, msg, *c, ctx); });
    }
    auto payload = build(*candidate, settings, ctx);
    if (!payload) return std::nullopt;
    auto* reaction = std::get_if<ReactionCandidate>(&*candidate);
    if (!reaction) return payload;
    // Comes after the first build on purpose: a reaction that the settings or a block silence is
    // not entered among the recent ones and does not raise a later count.
    const auto grouping = client.with_recent_notifications([&](m::RecentNotifications& recent) {
        return m::group_reaction_notification(recent, {ctx.me, reaction->message_id}, reaction->user_id, ctx.now,
                                              60'000);
    });
    if (!grouping.show) return std::nullopt;
    // Nobody else to mention, so the first build already says the right thing.
    if (grouping.others == 0) return payload;
    reaction->others = grouping.others;
    // The count goes into the body, so the text is written anew. With grouping.others at 2, the
    // second build passes 2 where the first passed 0.
    return build(*candidate, settings, ctx);
}

// Made without asking the settings whether a message may notify, so a test shows even when they
// would silence one; only the sound choice is taken from them.
DesktopNotification test_notification_payload(const m::NotificationSettings& settings, std::uint8_t language) {
    DesktopNotification out;
    out.kind = NotificationKind::message;
    out.title = "Vell";
    out.body = std::string(n::test_notification_text(language));
    out.group = "test";
    out.sound = settings.global.sound;
    return out;
}

}  // namespace oru::client_core
