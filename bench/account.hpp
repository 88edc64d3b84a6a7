#pragma once
// The accounts the apply benches share: a small one (one guild of 200 members, 20
// channels) and a big one (200 guilds, 100,000 members, one guild of 50,000, 20
// channels each), and one deterministic stream of gateway events for either, with
// the mix a running session sees: messages, presences, member updates, joins and
// leaves, voice states, user, channel and read-state updates, and the rarer typing,
// reactions, role changes, guild updates and guild tag changes. One user in a hundred
// wears the first guild's tag.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "oru/client_core/store.hpp"
#include "oru/model/gateway/events.hpp"

namespace oru::bench::account {

namespace cc = oru::client_core;
namespace m = oru::model;
using m::Snowflake;

inline constexpr std::uint64_t me_id = 1;
inline constexpr std::uint64_t first_guild = 1000;
inline constexpr int channels_per_guild = 20;

struct Account {
    const char* name;
    int guilds;
    int big_members;    // members of the first guild
    int other_members;  // members of each other guild
};

inline constexpr Account accounts[] = {{"small", 1, 200, 0}, {"big", 200, 50000, 251}};

inline std::uint64_t channel_id(int guild, int channel) {
    return 1'000'000u + static_cast<std::uint64_t>(guild) * 100u + static_cast<std::uint64_t>(channel);
}
// The guild a channel of `channel_id` belongs to.
inline std::uint64_t guild_of(std::uint64_t channel) { return first_guild + (channel - 1'000'000u) / 100u; }
inline std::uint64_t member_id(int guild, int member) {
    // The first guild's members come first; every other guild has its own range.
    return 10u + (guild == 0 ? 0u : 50'000u + static_cast<std::uint64_t>(guild - 1) * 251u) +
           static_cast<std::uint64_t>(member);
}
inline int members_of(const Account& a, int guild) { return guild == 0 ? a.big_members : a.other_members; }

inline m::WornTag first_guild_tag(std::string text) {
    m::WornTag tag;
    tag.guild_id = Snowflake{first_guild};
    tag.guild_name = "guild";
    tag.text = std::move(text);
    tag.style = m::default_tag_style();
    return tag;
}

inline bool wears_tag(std::uint64_t user_id) { return user_id % 100 == 0; }

inline m::User user(std::uint64_t id) {
    m::User u;
    u.id = Snowflake{id};
    u.username = "user" + std::to_string(id);
    u.display_name = "User " + std::to_string(id);
    u.avatar = "0123456789abcdef";
    if (wears_tag(id)) u.tag = first_guild_tag("TAG");
    return u;
}

inline m::GuildMember guild_member(std::uint64_t user_id, std::uint64_t guild_id) {
    m::GuildMember gm;
    gm.user = user(user_id);
    gm.member.user_id = gm.user.id;
    gm.member.guild_id = Snowflake{guild_id};
    if (wears_tag(user_id)) gm.member.tag = m::GuildTag{"MINE", m::default_tag_style()};
    return gm;
}

inline m::Guild guild_record(std::uint64_t guild_id) {
    m::Guild g;
    g.id = Snowflake{guild_id};
    g.name = "guild";
    g.owner_id = Snowflake{me_id};
    return g;
}

inline m::Role role(std::uint64_t role_id, std::uint64_t guild_id, std::int32_t position) {
    m::Role r;
    r.id = Snowflake{role_id};
    r.guild_id = Snowflake{guild_id};
    r.name = "role";
    r.position = position;
    r.permissions = m::Permissions::of(m::Permission::VIEW_CHANNEL);
    return r;
}

// Puts the account into `store`: the user, the guilds with their roles, channels,
// read states and members, the opened channels and 200 friends.
inline void fill(cc::Store& store, const Account& a) {
    store.me = user(me_id);
    for (int gi = 0; gi < a.guilds; ++gi) {
        m::GuildSnapshot g;
        g.guild = guild_record(first_guild + static_cast<std::uint64_t>(gi));
        m::Role everyone;
        everyone.id = g.guild.id;
        everyone.guild_id = g.guild.id;
        everyone.permissions = m::Permissions::of(m::Permission::VIEW_CHANNEL);
        g.roles.push_back(everyone);
        for (int c = 0; c < channels_per_guild; ++c) {
            m::Channel ch;
            ch.id = Snowflake{channel_id(gi, c)};
            ch.guild_id = g.guild.id;
            ch.name = "channel";
            ch.position = c;
            g.channels.push_back(ch);
            m::ReadState rs;
            rs.channel_id = ch.id;
            g.read_states.push_back(rs);
        }
        g.members.push_back(guild_member(me_id, g.guild.id.value));
        for (int i = 0; i < members_of(a, gi); ++i)
            g.members.push_back(guild_member(member_id(gi, i), g.guild.id.value));
        store.put_guild(std::move(g));
    }
    // The channels the user opened: every channel of the first guild, one of each other.
    for (int gi = 0; gi < a.guilds; ++gi)
        for (int c = 0; c < (gi == 0 ? channels_per_guild : 1); ++c)
            store.ensure_channel_cache(Snowflake{channel_id(gi, c)});
    for (int i = 0; i < 200; ++i) {
        m::Relationship r;
        r.user = user(member_id(0, i));
        r.kind = m::RelationshipKind::friend_;
        r.presence = m::PresenceUpdate{};
        r.presence->user_id = r.user.id;
        store.relationships.push_back(r);
    }
    store.take_changed_read_states();
}

inline cc::Store make_store(const Account& a) {
    cc::Store store(200);
    fill(store, a);
    return store;
}

// A deterministic stream in blocks of 100: 70 message creates, 10 presences, 8
// member updates, a message edit and a delete, 4 voice-state updates, a member's
// leave and join again, a user update, a read-state update and a channel update.
// In every 1,000 events, 20 of the message creates give way to rarer events: 10
// typing, 4 reactions added and 1 removed, a role created, updated and deleted, a
// guild update (member tags switched off and on in turn) and a guild tag change of
// the first guild. Half the guild-bound events go to the first guild, the rest spread
// over the others.
inline std::vector<m::Event> make_events(const Account& a, std::size_t count, std::uint64_t first_message) {
    std::vector<m::Event> events;
    events.reserve(count);
    std::uint64_t next_message = first_message;
    std::uint64_t version = 1;
    std::uint64_t leaver = 0;
    Snowflake last_message{}, last_channel{};
    for (std::size_t i = 0; i < count; ++i) {
        const int gi = (a.guilds == 1 || i % 2 == 0) ? 0 : 1 + static_cast<int>((i / 2) % (a.guilds - 1));
        const std::uint64_t guild = first_guild + static_cast<std::uint64_t>(gi);
        const std::uint64_t author = member_id(gi, static_cast<int>((i * 7919) % members_of(a, gi)));
        const int opened = gi == 0 ? channels_per_guild : 1;
        const Snowflake channel{channel_id(gi, static_cast<int>((i * 31) % opened))};
        const std::size_t slot = i % 100;
        // The rare events take message slots: ten blocks of 100 make one of 1,000.
        const std::size_t rare = slot < 70 && slot % 7 == 3 ? (i % 1000) / 100 * 10 + slot / 7 : 100;
        const std::uint64_t round = i / 1000;
        const std::uint64_t role_id = 5'000'000 + round;
        // A round's role events all go to one guild: the first in even rounds.
        const std::uint64_t role_guild =
            first_guild + (round % 2 == 0 || a.guilds == 1 ? 0 : 1 + round / 2 % (a.guilds - 1));
        if (rare < 10) {
            events.push_back(m::make_event<m::EventKind::typingStart>(m::TypingStart{channel, Snowflake{author}}));
        } else if (rare < 15 && last_message.value != 0) {
            m::MessageReaction r;
            r.channel_id = last_channel;
            r.message_id = last_message;
            r.guild_id = Snowflake{guild};
            r.user_id = Snowflake{author};
            r.emoji = m::UnicodeEmoji{"👍"};
            if (rare < 14)
                events.push_back(m::make_event<m::EventKind::messageReactionAdd>(std::move(r)));
            else
                events.push_back(m::make_event<m::EventKind::messageReactionRemove>(std::move(r)));
        } else if (rare == 15) {
            events.push_back(m::make_event<m::EventKind::guildRoleCreate>(role(role_id, role_guild, 1)));
        } else if (rare == 16) {
            auto r = role(role_id, role_guild, 2);
            r.name = "renamed";
            events.push_back(m::make_event<m::EventKind::guildRoleUpdate>(std::move(r)));
        } else if (rare == 17) {
            events.push_back(m::make_event<m::EventKind::guildRoleDelete>(
                m::GuildRoleDelete{Snowflake{role_guild}, Snowflake{role_id}}));
        } else if (rare == 18) {
            auto g = guild_record(first_guild);
            g.member_tags = round % 2 == 1;
            events.push_back(m::make_event<m::EventKind::guildUpdate>(std::move(g)));
        } else if (rare == 19) {
            events.push_back(m::make_event<m::EventKind::guildTagUpdate>(
                m::GuildTagUpdate{Snowflake{first_guild}, first_guild_tag("T" + std::to_string(round))}));
        } else if (slot < 70) {
            m::Message msg;
            msg.id = Snowflake{++next_message};
            msg.channel_id = channel;
            msg.author_id = Snowflake{author};
            msg.author = user(author);
            msg.content = "a message of ordinary length, with a few words in it";
            if (i % 3 == 0) msg.reactions.push_back(m::Reaction{m::UnicodeEmoji{"👍"}, 2, false});
            if (i % 5 == 0) {
                m::Attachment att;
                att.id = Snowflake{next_message + 7};
                att.filename = "photo.jpg";
                att.size_bytes = 123456;
                att.url = "/v1/attachments/1/photo.jpg";
                msg.attachments.push_back(att);
            }
            last_message = msg.id;
            last_channel = msg.channel_id;
            events.push_back(m::make_event<m::EventKind::messageCreate>(std::move(msg)));
        } else if (slot < 80) {
            m::PresenceUpdate p;
            p.user_id = Snowflake{member_id(0, static_cast<int>(i % 200))};
            p.status = m::PresenceStatus::online;
            p.version = ++version;
            events.push_back(m::make_event<m::EventKind::presenceUpdate>(p));
        } else if (slot < 88) {
            m::Member member;
            member.user_id = Snowflake{author};
            member.guild_id = Snowflake{guild};
            member.nick = "nick" + std::to_string(i);
            events.push_back(m::make_event<m::EventKind::guildMemberUpdate>(member));
        } else if (slot == 88) {
            m::Message msg;
            msg.id = last_message;
            msg.channel_id = last_channel;
            msg.author_id = Snowflake{author};
            msg.content = "edited";
            events.push_back(m::make_event<m::EventKind::messageUpdate>(std::move(msg)));
        } else if (slot == 89) {
            events.push_back(m::make_event<m::EventKind::messageDelete>(m::MessageDelete{last_message, last_channel}));
        } else if (slot < 94) {
            m::VoiceState v;
            v.guild_id = Snowflake{guild};
            v.user_id = Snowflake{author};
            if (slot % 2 == 0) v.channel_id = Snowflake{channel_id(gi, channels_per_guild - 1)};
            events.push_back(m::make_event<m::EventKind::voiceStateUpdate>(v));
        } else if (slot == 94) {
            // A member of the first guild leaves from wherever it is listed, and joins
            // again at the end of the list.
            leaver = member_id(0, static_cast<int>((i * 104729) % a.big_members));
            events.push_back(m::make_event<m::EventKind::guildMemberRemove>(
                m::GuildMemberRemove{Snowflake{first_guild}, Snowflake{leaver}}));
        } else if (slot == 95) {
            events.push_back(m::make_event<m::EventKind::guildMemberAdd>(guild_member(leaver, first_guild)));
        } else if (slot == 96) {
            m::User u = user(author);
            u.display_name = "Renamed " + std::to_string(i);
            events.push_back(m::make_event<m::EventKind::userUpdate>(u));
        } else if (slot == 97) {
            m::ReadState rs;
            rs.channel_id = channel;
            rs.last_read_message_id = last_message;
            rs.last_message_id = last_message;
            events.push_back(m::make_event<m::EventKind::readStateUpdate>(rs));
        } else {
            m::Channel ch;
            ch.id = channel;
            ch.guild_id = Snowflake{guild};
            ch.name = "channel";
            ch.position = static_cast<std::int32_t>(channel.value % 100);
            ch.topic = "topic " + std::to_string(i);
            events.push_back(m::make_event<m::EventKind::channelUpdate>(ch));
        }
    }
    return events;
}

// Gives every guild's member list its index, as the first events of a session do.
inline void warm(cc::Store& store) {
    for (const auto& [id, g] : std::map(store.guilds.begin(), store.guilds.end())) {
        m::Member nobody;
        nobody.user_id = Snowflake{999'999'999};
        nobody.guild_id = id;
        store.apply_event(m::make_event<m::EventKind::guildMemberUpdate>(nobody));
    }
}

}  // namespace oru::bench::account
