/*
 * Reads and writes the service's records through prepared SQL statements, and builds from them the
 * views that depend on who is asking. Guilds, channels, roles, members, users and messages are
 * read from JSON text in a `data` column, beside plain columns used for lookup and order;
 * conversations, relationships and read states are put together from plain columns. Loaders return
 * an empty optional for a missing row, while the functions that guard a request throw ReplyError,
 * so those must run where it is turned into a reply. For guild rights, guild_view gathers guild,
 * roles and member, the role lookup turns them into permissions, and `require` tests the result.
 */
#include "store.hpp"
#include "extras.hpp"

#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/model/guild/permission_rules.hpp"
#include "oru/model/message/reactions.hpp"

#include "gateway.hpp"
#include "voice_states.hpp"

#include <algorithm>

namespace oru::chat {

using model::Snowflake;

namespace {
// The query must select the JSON text as its first column, and only the first row is read. No row
// gives nullopt, but a row whose text does not parse throws DbError, so a damaged record is not
// mistaken for a missing one.
template <class T>
std::optional<T> one(Statement& st) {
    if (!st.step()) return std::nullopt;
    return parse_stored<T>(st.text(0));
}
// Keeps the row order of the query, so the ORDER BY of each caller is the order of the result. One
// unreadable record throws, and the whole list is lost with it.
template <class T>
std::vector<T> all(Statement& st) {
    std::vector<T> out;
    while (st.step()) out.push_back(parse_stored<T>(st.text(0)));
    return out;
}
}  // namespace

std::optional<model::User> load_user(App& app, Snowflake id) {
    auto st = app.db->prepare("SELECT data FROM users WHERE id = ?1");
    st.bind(1, id.value);
    return one<model::User>(st);
}

// For callers that cannot go on without the user: a missing row ends the request with the
// not-found reply.
model::User require_user(App& app, Snowflake id) {
    auto u = load_user(app, id);
    if (!u) throw ReplyError{not_found()};
    return *u;
}

void save_user(App& app, const model::User& user) {
    // A plain update, unlike the upserts for guilds, channels, roles and members: an id without a
    // row changes nothing and raises no error here. The username column that user_by_name searches
    // is left as it is.
    auto st = app.db->prepare("UPDATE users SET data = ?2 WHERE id = ?1");
    st.bind(1, user.id.value).bind(2, json::to_text(user)).run();
}

std::optional<Snowflake> user_by_name(App& app, std::string_view username) {
    auto st = app.db->prepare("SELECT id FROM users WHERE username = ?1");
    st.bind(1, username);
    if (!st.step()) return std::nullopt;
    return Snowflake{st.u64(0)};
}

std::optional<model::Guild> load_guild(App& app, Snowflake id) {
    auto st = app.db->prepare("SELECT data FROM guilds WHERE id = ?1");
    st.bind(1, id.value);
    return one<model::Guild>(st);
}

void save_guild(App& app, const model::Guild& g) {
    // The owner column is rewritten together with the JSON, so the two agree after each save.
    auto st = app.db->prepare(
        "INSERT INTO guilds(id, owner_id, data) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(id) DO UPDATE SET owner_id = excluded.owner_id, data = excluded.data");
    st.bind(1, g.id.value).bind(2, g.owner_id.value).bind(3, json::to_text(g)).run();
}

std::vector<model::Guild> guilds_of(App& app, Snowflake user) {
    // The oldest membership comes first, and the guild id breaks ties so that the order stays the
    // same between calls.
    auto st = app.db->prepare(
        "SELECT g.data FROM guilds g JOIN members m ON m.guild_id = g.id WHERE m.user_id = ?1 ORDER BY m.joined_at, "
        "g.id");
    st.bind(1, user.value);
    return all<model::Guild>(st);
}

std::vector<model::Channel> guild_channels(App& app, Snowflake guild) {
    auto st = app.db->prepare("SELECT data FROM channels WHERE guild_id = ?1 ORDER BY position, id");
    st.bind(1, guild.value);
    return all<model::Channel>(st);
}

std::optional<model::Channel> load_channel(App& app, Snowflake id) {
    auto st = app.db->prepare("SELECT data FROM channels WHERE id = ?1");
    st.bind(1, id.value);
    return one<model::Channel>(st);
}

void save_channel(App& app, const model::Channel& c) {
    // On a conflict the guild_id column keeps its first value, and guild_channels selects by that
    // column. A channel is therefore expected to stay in the guild it was created in. Position is
    // rewritten in both places because the listing sorts by the column, not by the JSON.
    auto st = app.db->prepare(
        "INSERT INTO channels(id, guild_id, position, data) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(id) DO UPDATE SET position = excluded.position, data = excluded.data");
    st.bind(1, c.id.value)
        .bind(2, c.guild_id.value)
        .bind(3, static_cast<std::int64_t>(c.position))
        .bind(4, json::to_text(c))
        .run();
}

std::vector<model::Role> guild_roles(App& app, Snowflake guild) {
    auto st = app.db->prepare("SELECT data FROM roles WHERE guild_id = ?1 ORDER BY position, id");
    st.bind(1, guild.value);
    return all<model::Role>(st);
}

std::optional<model::Role> load_role(App& app, Snowflake id) {
    auto st = app.db->prepare("SELECT data FROM roles WHERE id = ?1");
    st.bind(1, id.value);
    return one<model::Role>(st);
}

void save_role(App& app, const model::Role& r) {
    // As with channels, a later save moves the role within its guild but never to another guild's
    // list.
    auto st = app.db->prepare(
        "INSERT INTO roles(id, guild_id, position, data) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(id) DO UPDATE SET position = excluded.position, data = excluded.data");
    st.bind(1, r.id.value)
        .bind(2, r.guild_id.value)
        .bind(3, static_cast<std::int64_t>(r.position))
        .bind(4, json::to_text(r))
        .run();
}

std::optional<model::Member> load_member(App& app, Snowflake guild, Snowflake user) {
    auto st = app.db->prepare("SELECT data FROM members WHERE guild_id = ?1 AND user_id = ?2");
    st.bind(1, guild.value).bind(2, user.value);
    return one<model::Member>(st);
}

std::vector<model::Member> guild_members(App& app, Snowflake guild) {
    auto st = app.db->prepare("SELECT data FROM members WHERE guild_id = ?1 ORDER BY joined_at, user_id");
    st.bind(1, guild.value);
    return all<model::Member>(st);
}

std::vector<Snowflake> guild_member_ids(App& app, Snowflake guild) {
    // Reads the ids without parsing any member record; the rows come in no promised order.
    auto st = app.db->prepare("SELECT user_id FROM members WHERE guild_id = ?1");
    st.bind(1, guild.value);
    std::vector<Snowflake> out;
    while (st.step()) out.push_back(Snowflake{st.u64(0)});
    return out;
}

void save_member(App& app, const model::Member& m) {
    // The joined_at column is written on the first insert only, so editing a member does not move
    // them in guild_members or reorder their own guild list.
    auto st = app.db->prepare(
        "INSERT INTO members(guild_id, user_id, joined_at, data) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(guild_id, user_id) DO UPDATE SET data = excluded.data");
    st.bind(1, m.guild_id.value).bind(2, m.user_id.value).bind(3, m.joined_at).bind(4, json::to_text(m)).run();
}

// Builds the lookup anew on each call, so the result follows the view's current guild, roles and
// member, whereas `base` stays as guild_view computed it.
model::Permissions GuildView::in(const model::Channel& channel) const {
    auto lookup = model::build_role_lookup(guild, roles);
    return model::member_channel_permissions(lookup, member, channel);
}

GuildView guild_view(App& app, Snowflake guild, Snowflake viewer) {
    auto g = load_guild(app, guild);
    if (!g) throw ReplyError{not_found()};
    auto m = load_member(app, guild, viewer);
    if (!m) throw ReplyError{not_found()};
    GuildView v{std::move(*g), guild_roles(app, guild), std::move(*m), {}};
    // Computed from the view's own fields, because `g` and `m` have been moved from by now.
    v.base = model::base_permissions(model::build_role_lookup(v.guild, v.roles), v.member);
    return v;
}

void require(const GuildView& view, model::Permission p) {
    if (!view.base.has(p)) throw ReplyError{forbidden()};
}

model::PresenceUpdate current_presence(App& app, Snowflake user) {
    model::PresenceUpdate p;
    p.user_id = user;
    auto shown = app.hub->shown_status(user);
    // Any status text other than these three words, an unfamiliar one included, is shown as
    // offline.
    p.status = shown == "online"         ? model::PresenceStatus::online
               : shown == "idle"         ? model::PresenceStatus::idle
               : shown == "doNotDisturb" ? model::PresenceStatus::doNotDisturb
                                         : model::PresenceStatus::offline;
    p.version = app.hub->presence_version(user);
    return p;
}

// Collects what one viewer may see of a guild; guild_view comes first, so a non-member gets the
// not-found reply before anything else is read.
model::GuildSnapshot guild_snapshot(App& app, Snowflake guild, Snowflake viewer) {
    auto view = guild_view(app, guild, viewer);
    model::GuildSnapshot s;
    s.guild = view.guild;
    s.roles = view.roles;
    s.permissions = view.base;
    for (auto& c : guild_channels(app, guild)) {
        auto p = view.in(c);
        if (!p.has(model::Permission::VIEW_CHANNEL)) continue;
        // Both lists grow together, so entry i of the permissions belongs to channel i. The id is
        // taken before the channel is moved away on the next step.
        s.channel_permissions.push_back(model::ChannelPermissions{c.id, p});
        s.channels.push_back(std::move(c));
    }
    for (auto& m : guild_members(app, guild)) {
        auto u = load_user(app, m.user_id);
        // A member whose user record is missing is left out altogether, presence included.
        if (!u) continue;
        auto p = current_presence(app, m.user_id);
        // Offline members get no presence entry: with three members of whom one is offline, the
        // snapshot lists three members and two presences.
        if (p.status != model::PresenceStatus::offline) s.presences.push_back(std::move(p));
        s.members.push_back(model::GuildMember{std::move(m), std::move(*u)});
    }
    s.emojis = guild_emojis(app, guild);
    s.voice_states = guild_voice_states(app, guild);
    // Presence is tracked: a version above 0 tells the client so.
    s.presence_version = std::max<std::uint64_t>(1, app.hub->presence_clock());
    // Runs over the channels already filtered by VIEW_CHANNEL, so no unread count of a hidden
    // channel gets into the snapshot.
    for (const auto& c : s.channels) {
        if (c.kind == model::ChannelKind::text || c.kind == model::ChannelKind::announcement)
            s.read_states.push_back(read_state(app, viewer, c.id));
    }
    return s;
}

// Tries the id as a guild channel first and as a direct conversation only when no such channel
// exists. The permissions returned are meant for `require`, which tests the further rights an
// action needs.
ChannelAccess channel_access(App& app, Snowflake channel, Snowflake viewer) {
    if (auto c = load_channel(app, channel)) {
        auto view = guild_view(app, c->guild_id, viewer);
        auto p = view.in(*c);
        // Answers not found, not forbidden, so that a viewer cannot tell a hidden channel from one
        // that does not exist.
        if (!p.has(model::Permission::VIEW_CHANNEL)) throw ReplyError{not_found()};
        // Braced initialisers are evaluated left to right, so the guild id is read before the
        // channel is moved from.
        return ChannelAccess{channel, c->guild_id, p, std::move(*c)};
    }
    // Being listed as a recipient is the whole test for a conversation; there are no roles to
    // consult.
    auto st = app.db->prepare("SELECT 1 FROM dm_recipients WHERE channel_id = ?1 AND user_id = ?2");
    st.bind(1, channel.value).bind(2, viewer.value);
    if (!st.step()) throw ReplyError{not_found()};
    using P = model::Permission;
    model::Permissions p;
    // In a one-to-one conversation where either side blocks the other, the history
    // stays readable and nothing new can be said.
    auto blocked = app.db->prepare(
        "SELECT 1 FROM dm_channels d JOIN dm_recipients r ON r.channel_id = d.id AND r.user_id <> ?2 "
        "JOIN relationships b ON b.kind = 'blocked' AND ((b.user_id = ?2 AND b.other_id = r.user_id) OR "
        "(b.user_id = r.user_id AND b.other_id = ?2)) WHERE d.id = ?1 AND d.owner_id IS NULL LIMIT 1");
    // Only a conversation without an owner can be silenced. Between users 7 and 9 a 'blocked' row
    // from 7 to 9 or from 9 to 7 is enough; in a conversation that has an owner the same row
    // changes nothing.
    blocked.bind(1, channel.value).bind(2, viewer.value);
    const bool silenced = blocked.step();
    for (auto f : {P::VIEW_CHANNEL, P::READ_MESSAGE_HISTORY}) p |= model::Permissions::of(f);
    // When silenced, a later `require` for SEND_MESSAGES throws the forbidden reply, while one for
    // READ_MESSAGE_HISTORY still passes.
    if (!silenced)
        for (auto f : {P::SEND_MESSAGES, P::ATTACH_FILES, P::EMBED_LINKS, P::ADD_REACTIONS})
            p |= model::Permissions::of(f);
    return ChannelAccess{channel, std::nullopt, p, std::nullopt};
}

void require(const ChannelAccess& access, model::Permission p) {
    if (!access.permissions.has(p)) throw ReplyError{forbidden()};
}

std::vector<Snowflake> channel_audience(App& app, Snowflake channel) {
    if (auto c = load_channel(app, channel)) {
        auto g = load_guild(app, c->guild_id);
        // A channel whose guild record is gone has an empty audience, which is not treated as an
        // error.
        if (!g) return {};
        auto roles = guild_roles(app, g->id);
        // Built once for all members, since it depends on the guild and its roles only; the loop
        // then works out each member's own rights.
        auto lookup = model::build_role_lookup(*g, roles);
        std::vector<Snowflake> out;
        for (const auto& m : guild_members(app, g->id)) {
            if (model::member_channel_permissions(lookup, m, *c).has(model::Permission::VIEW_CHANNEL))
                out.push_back(m.user_id);
        }
        return out;
    }
    // Every recipient belongs to the audience, whether or not a block silences the conversation.
    // An id that is neither kind of channel gives an empty list.
    return dm_recipient_ids(app, channel);
}

std::vector<Snowflake> dm_recipient_ids(App& app, Snowflake id) {
    auto st = app.db->prepare("SELECT user_id FROM dm_recipients WHERE channel_id = ?1 ORDER BY user_id");
    st.bind(1, id.value);
    std::vector<Snowflake> out;
    while (st.step()) out.push_back(Snowflake{st.u64(0)});
    return out;
}

std::optional<model::DmChannel> load_dm(App& app, Snowflake id) {
    auto st = app.db->prepare("SELECT owner_id, name, last_message_id FROM dm_channels WHERE id = ?1");
    st.bind(1, id.value);
    if (!st.step()) return std::nullopt;
    model::DmChannel dm;
    dm.id = id;
    // The column is read as a signed number; the cast back to unsigned keeps all 64 bits. A null
    // owner leaves the field empty.
    if (auto o = st.opt_i64(0)) dm.owner_id = Snowflake{static_cast<std::uint64_t>(*o)};
    dm.name = st.opt_text(1);
    if (auto l = st.opt_i64(2)) dm.last_message_id = Snowflake{static_cast<std::uint64_t>(*l)};
    // The recipients include the user who asks, as nothing is filtered by viewer here. One without
    // a user record is skipped.
    for (auto uid : dm_recipient_ids(app, id))
        if (auto u = load_user(app, uid)) dm.recipients.push_back(std::move(*u));
    return dm;
}

std::vector<model::DmChannel> dms_of(App& app, Snowflake user) {
    auto st = app.db->prepare("SELECT channel_id FROM dm_recipients WHERE user_id = ?1 ORDER BY channel_id");
    st.bind(1, user.value);
    std::vector<Snowflake> ids;
    while (st.step()) ids.push_back(Snowflake{st.u64(0)});
    std::vector<model::DmChannel> out;
    // A recipient row whose conversation no longer exists is passed over.
    for (auto id : ids)
        if (auto dm = load_dm(app, id)) out.push_back(std::move(*dm));
    return out;
}

namespace {
model::RelationshipKind kind_from(std::string_view k) {
    if (k == "friend") return model::RelationshipKind::friend_;
    if (k == "incoming") return model::RelationshipKind::incoming;
    if (k == "outgoing") return model::RelationshipKind::outgoing;
    if (k == "blocked") return model::RelationshipKind::blocked;
    // A stored word not listed here still yields a relationship, marked unknown, instead of
    // failing the whole list.
    return model::RelationshipKind::unknown;
}

// A friend's relationship carries what the friend shows now, offline included, so the
// client has a presence to follow with later updates even when no guild is shared.
std::optional<model::PresenceUpdate> friends_presence(App& app, Snowflake other, model::RelationshipKind kind) {
    if (kind != model::RelationshipKind::friend_) return std::nullopt;
    return current_presence(app, other);
}
}  // namespace

std::vector<model::Relationship> relationships_of(App& app, Snowflake user, bool blocked) {
    // The two queries split the rows by kind: whatever is not 'blocked', unknown words included,
    // comes with the friends and requests.
    auto st = app.db->prepare(
        blocked
            ? "SELECT other_id, kind, since FROM relationships WHERE user_id = ?1 AND kind = 'blocked' ORDER BY since"
            : "SELECT other_id, kind, since FROM relationships WHERE user_id = ?1 AND kind <> 'blocked' ORDER BY "
              "since");
    st.bind(1, user.value);
    std::vector<model::Relationship> out;
    while (st.step()) {
        Snowflake other{st.u64(0)};
        auto u = load_user(app, other);
        if (!u) continue;
        auto kind = kind_from(st.text(1));
        out.push_back(model::Relationship{std::move(*u), kind, st.u64(2), friends_presence(app, other, kind)});
    }
    return out;
}

std::optional<model::Relationship> relationship(App& app, Snowflake user, Snowflake other) {
    // Rows are directed: this reads how `user` stands to `other`, and the opposite direction is a
    // row of its own. The result is also empty when the other user's record is missing.
    auto st = app.db->prepare("SELECT kind, since FROM relationships WHERE user_id = ?1 AND other_id = ?2");
    st.bind(1, user.value).bind(2, other.value);
    if (!st.step()) return std::nullopt;
    auto u = load_user(app, other);
    if (!u) return std::nullopt;
    auto kind = kind_from(st.text(0));
    return model::Relationship{std::move(*u), kind, st.u64(1), friends_presence(app, other, kind)};
}

// Unread means an id above the last read one, so this relies on newer messages having larger ids;
// the user's own messages never count. Take messages 10 by user 7, then 11 and 12 by user 9: with
// 10 as last read, user 7 has two unread and 12 as the last message.
model::ReadState read_state(App& app, Snowflake user, Snowflake channel) {
    model::ReadState rs;
    rs.channel_id = channel;
    auto st = app.db->prepare("SELECT last_read_message_id FROM read_states WHERE user_id = ?1 AND channel_id = ?2");
    st.bind(1, user.value).bind(2, channel.value);
    // Stays 0 when there is no row or a null mark, so every message by others in the channel
    // counts as unread.
    std::uint64_t last_read = 0;
    if (st.step() && !st.is_null(0)) {
        last_read = st.u64(0);
        rs.last_read_message_id = Snowflake{last_read};
    }
    auto last = app.db->prepare("SELECT max(id) FROM messages WHERE channel_id = ?1");
    last.bind(1, channel.value);
    // max() over no messages still returns one row, holding null; without the null test an empty
    // channel would report a last message.
    if (last.step() && !last.is_null(0)) rs.last_message_id = Snowflake{last.u64(0)};
    auto count = app.db->prepare("SELECT count(*) FROM messages WHERE channel_id = ?1 AND id > ?2 AND author_id <> ?3");
    count.bind(1, channel.value).bind(2, last_read).bind(3, user.value);
    if (count.step()) rs.unread_count = static_cast<std::uint32_t>(count.i64(0));
    auto mentions = app.db->prepare(
        "SELECT count(*) FROM messages m WHERE m.channel_id = ?1 AND m.id > ?2 AND m.author_id <> ?3 "
        "AND EXISTS (SELECT 1 FROM json_each(m.data, '$.mentions') WHERE value = ?4)");
    // The id is bound as text because SQLite does not take a number and a text as equal, and the
    // mentions are matched as JSON strings. The conditions are those of the unread count plus the
    // mention, so this count cannot exceed it, and a message naming the user twice counts once.
    mentions.bind(1, channel.value).bind(2, last_read).bind(3, user.value).bind(4, std::to_string(user.value));
    if (mentions.step()) rs.mention_count = static_cast<std::uint32_t>(mentions.i64(0));
    return rs;
}

std::vector<model::ReadState> read_states_of(App& app, Snowflake user) {
    // Covers only channels with a stored read mark; access to them is not checked here.
    auto st = app.db->prepare("SELECT channel_id FROM read_states WHERE user_id = ?1 ORDER BY channel_id");
    st.bind(1, user.value);
    std::vector<Snowflake> ids;
    while (st.step()) ids.push_back(Snowflake{st.u64(0)});
    std::vector<model::ReadState> out;
    for (auto id : ids) out.push_back(read_state(app, user, id));
    return out;
}

std::optional<model::Message> load_message(App& app, Snowflake channel, Snowflake id) {
    // Both ids must match, so a message from another channel reads as missing even when its id
    // exists. Access checked for `channel` therefore covers the message returned.
    auto st = app.db->prepare("SELECT data FROM messages WHERE id = ?1 AND channel_id = ?2");
    st.bind(1, id.value).bind(2, channel.value);
    return one<model::Message>(st);
}

void fill_reactions(App& app, model::Message& message, Snowflake viewer) {
    // Cleared first, so filling the same message again, for another viewer too, does not repeat
    // entries.
    message.reactions.clear();
    auto st = app.db->prepare(
        "SELECT emoji, count(*), max(user_id = ?2) FROM reactions WHERE message_id = ?1 "
        "GROUP BY emoji_key ORDER BY min(created_at), min(rowid)");
    // Each group is one emoji, ordered by its earliest reaction, and the max() is 1 as soon as one
    // row is the viewer's. If users 7 and 9 chose one emoji and 9 alone another, viewer 7 gets a
    // count of 2 with `me` set, then a count of 1 without it.
    st.bind(1, message.id.value).bind(2, viewer.value);
    while (st.step()) {
        auto raw = parse_stored<model::RawEmoji>(st.text(0));
        message.reactions.push_back(model::Reaction{model::emoji_ref_from_raw(std::move(raw)),
                                                    static_cast<std::uint32_t>(st.i64(1)), st.i64(2) != 0});
    }
    // The poll depends on the viewer as well, so a message filled here suits this viewer only and
    // has to be filled again for the next.
    fill_poll(app, message, viewer);
}

}  // namespace oru::chat
