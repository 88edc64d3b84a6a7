// The store: guild structure, gateway events, lookups and maintenance.

#include <algorithm>

#include "oru/client_core/store.hpp"
#include "oru/model/guild/permission_rules.hpp"

namespace oru::client_core {

namespace m = oru::model;
using K = m::EventKind;

namespace {

// Works only while the numeric values of EventKind follow the order of the event's alternatives,
// because the kind is used directly as the index. Asking for a kind the event does not hold makes
// std::get throw std::bad_variant_access, so callers check the kind first.
template <K Kind>
const auto& payload(const m::Event& e) {
    return std::get<static_cast<std::size_t>(Kind)>(e);
}

// By position, then id; a list already in that order (the usual case after an
// update that kept its position) is left as it is without moving its records.
template <class T>
void sort_by_position(std::vector<T>& list) {
    const auto before = [](const T& a, const T& b) {
        return a.position != b.position ? a.position < b.position : a.id < b.id;
    };
    if (!std::is_sorted(list.begin(), list.end(), before)) std::stable_sort(list.begin(), list.end(), before);
}

void sort_channels(std::vector<m::Channel>& channels) { sort_by_position(channels); }

void sort_roles(std::vector<m::Role>& roles) { sort_by_position(roles); }

// apply_channel_upsert calls this before it adds a fresh row, which keeps the list at one row for
// a channel however often that channel is updated.
void remove_channel_permissions(m::GuildSnapshot& g, Snowflake channel_id) {
    std::erase_if(g.channel_permissions, [&](const m::ChannelPermissions& p) { return p.channel_id == channel_id; });
}

}  // namespace

// Only a channel that a second guild has listed gets an entry here. Guilds are not taken out one
// by one when they stop listing the channel, so a reader must check each guild's current channel
// list before trusting the entry.
void Store::note_listers(Snowflake channel_id, Snowflake indexed_under, Snowflake other) {
    auto& listers = channel_listers_[channel_id];
    listers.insert(indexed_under);
    listers.insert(other);
}

// Example: channel 7 is filed under guild 10. Guild 20 filing it takes it over, since 20 > 10.
// Guild 5 filing it changes nothing while guild 10 still lists it, but gets it once guild 10 is
// gone or has dropped it.
void Store::file_channel(Snowflake channel_id, Snowflake guild_id) {
    auto [slot, fresh] = channel_guilds.try_emplace(channel_id, guild_id);
    // A new entry already holds guild_id, and filing again under the same guild is a repeat.
    // Neither is a shared channel, so no listers are recorded.
    if (fresh || slot->second == guild_id) return;
    note_listers(channel_id, slot->second, guild_id);
    // A channel two guilds list is the later guild's, as a whole rebuild of the index
    // files it, whichever guild came to list it first.
    if (guild_id > slot->second) {
        slot->second = guild_id;
        return;
    }
    // The guild in the index may have lost the channel without the index being told yet, so its
    // real list decides whether it keeps the entry.
    const auto holder = guilds.find(slot->second);
    const bool still_listed =
        holder != guilds.end() && std::any_of(holder->second.channels.begin(), holder->second.channels.end(),
                                              [&](const m::Channel& c) { return c.id == channel_id; });
    if (!still_listed) slot->second = guild_id;
}

// Call this once guild_id no longer has the channel. The channel stays with, or passes to, another
// guild that lists it; only when there is none do its index entry, cached messages and read state
// go. guild_id is never picked as the new holder, so its own list need not be cleaned first.
void Store::forget_channel(Snowflake channel_id, Snowflake guild_id) {
    // A channel the index files under another guild that lists it is that guild's: a
    // delete or a hide said of this guild (a server's mistake) leaves its index entry,
    // its messages and its read state alone.
    const auto lists = [&](const m::GuildSnapshot& g) {
        return std::any_of(g.channels.begin(), g.channels.end(),
                           [&](const m::Channel& c) { return c.id == channel_id; });
    };
    // When the guild in the index no longer lists the channel, this falls through and another
    // holder is looked for.
    if (auto it = channel_guilds.find(channel_id); it != channel_guilds.end() && it->second != guild_id) {
        if (auto other = guilds.find(it->second); other != guilds.end() && lists(other->second)) return;
    }
    // A channel another guild still lists passes to it, as a whole rebuild of the index
    // would give it (the later guild), and keeps its messages and read state.
    if (auto listers = channel_listers_.find(channel_id); listers != channel_listers_.end()) {
        // Walked from the highest id down, so the first guild that still lists the channel is the
        // one a whole rebuild would choose. With listers 10, 20 and 30, and 30 being forgotten,
        // guild 20 is tried before 10.
        for (auto id = listers->second.rbegin(); id != listers->second.rend(); ++id) {
            if (*id == guild_id) continue;
            if (auto g = guilds.find(*id); g != guilds.end() && lists(g->second)) {
                channel_guilds[channel_id] = *id;
                return;
            }
        }
        // No recorded guild lists the channel any more, so the entry would only hold outdated ids.
        channel_listers_.erase(listers);
    }
    channel_guilds.erase(channel_id);
    drop_channel_cache(channel_id);
    remove_read_state(channel_id);
}

// Every non-const path to the member index goes through here or relies on an earlier call in the
// same operation. A stale index is emptied and built anew from all guilds, which renews the
// iterators its refs hold into the member lists.
Store::MemberIndex& Store::member_index() {
    if (members_.stale) {
        members_.stale = false;
        members_.users.clear();
        members_.member_tags.clear();
        members_.role_holders.clear();
        for (auto& [id, g] : guilds) index_members(g);
    }
    return members_;
}

// Callers see to it that the index is not stale.
void Store::index_members(m::GuildSnapshot& g) {
    auto& users = members_.users;
    // The guild gets a role_holders entry only when some member has a role. The other methods
    // erase the entry when its last role goes, so an entry that exists is never left empty.
    std::unordered_map<Snowflake, std::unordered_set<Snowflake>>* held = nullptr;
    for (auto it = g.members.begin(); it != g.members.end(); ++it) {
        note_member_tags(g.guild.id, *it);
        if (!it->member.role_ids.empty()) {
            if (held == nullptr) held = &members_.role_holders[g.guild.id];
            for (Snowflake role_id : it->member.role_ids) (*held)[role_id].insert(it->user.id);
        }
        // A user's refs are kept ordered by guild id, one per guild. When a list names a user
        // twice, the ref keeps the first row and counts the rest: rows A, B, A give A one ref at
        // the first row with entries 2.
        auto& refs = users[it->user.id];
        auto mine = refs_lower_bound(refs, g.guild.id);
        if (mine != refs.end() && mine->guild_id == g.guild.id)
            ++mine->entries;
        else
            refs.insert(mine, {g.guild.id, it, 1});
    }
}

// Must run while g still has the rows that were indexed, because it finds the users to clean by
// walking them. A user left without a ref goes to unheld_ as a candidate only: put_guild may index
// the same user again a moment later.
void Store::unindex_members(const m::GuildSnapshot& g) {
    auto& users = member_index().users;
    members_.member_tags.erase(g.guild.id);
    members_.role_holders.erase(g.guild.id);
    for (const auto& gm : g.members) {
        auto known = users.find(gm.user.id);
        if (known == users.end()) continue;  // a user listed twice: gone with the first entry
        auto& refs = known->second;
        refs.erase(
            std::remove_if(refs.begin(), refs.end(), [&](const MemberRef& r) { return r.guild_id == g.guild.id; }),
            refs.end());
        if (refs.empty()) {
            users.erase(known);
            unheld_.push_back(gm.user.id);
        }
    }
}

// The pointer leads into the user's vector of refs, so it is good only until a ref is added to or
// erased from that vector. Changes to the member list alone leave the pointer itself usable, which
// remove_member counts on.
Store::MemberRef* Store::member_ref(Snowflake guild_id, Snowflake user_id) {
    (void)member_index();
    return const_cast<MemberRef*>(indexed_ref(guild_id, user_id));
}

// Being const, this cannot rebuild a stale index and scans the guild's list instead. Both ways
// give the user's first row, so the answer does not depend on the state of the index.
const m::GuildMember* Store::listed_member(Snowflake guild_id, Snowflake user_id) const {
    auto g = guilds.find(guild_id);
    if (g == guilds.end()) return nullptr;
    if (members_.stale) {  // a copied store not yet indexed
        for (const auto& gm : g->second.members)
            if (gm.user.id == user_id) return &gm;
        return nullptr;
    }
    const MemberRef* ref = indexed_ref(guild_id, user_id);
    return ref ? &*ref->first : nullptr;
}

// Does not refresh the index; non-const callers go through member_index() first. The search gives
// the first ref not below guild_id, so the id must still be compared: with refs for 10 and 30,
// asking for 20 lands on 30 and yields null.
const Store::MemberRef* Store::indexed_ref(Snowflake guild_id, Snowflake user_id) const {
    auto known = members_.users.find(user_id);
    if (known == members_.users.end()) return nullptr;
    auto pos = refs_lower_bound(known->second, guild_id);
    return pos != known->second.end() && pos->guild_id == guild_id ? &*pos : nullptr;
}

// Gives the user's first row for changing in place. A caller that changes the roles or the tag
// must then call note_roles or note_member_tags, or the index no longer matches the row.
m::GuildMember* Store::find_member(m::GuildSnapshot& g, Snowflake user_id) {
    MemberRef* ref = member_ref(g.guild.id, user_id);
    return ref ? &*ref->first : nullptr;
}

// One entry is reached directly through the stored iterator. For more, the list is walked from the
// first row to its end, since only the first place is known. fn may change a row but must not add
// or remove rows.
template <class F>
void Store::for_each_entry_of(const MemberRef& ref, Snowflake user_id, F&& fn) {
    if (ref.entries == 1) {
        fn(*ref.first);
        return;
    }
    // The guild is looked up only for the end of its member list; a ref alone does not tell where
    // the list stops.
    auto g = guilds.find(ref.guild_id);
    for (auto it = ref.first; g != guilds.end() && it != g->second.members.end(); ++it)
        if (it->user.id == user_id) fn(*it);
}

// fn is handed on without being forwarded because it runs once for each row. It must not add or
// remove members, since the user's refs are being iterated.
template <class F>
void Store::for_each_membership(Snowflake user_id, F&& fn) {
    auto& users = member_index().users;
    auto known = users.find(user_id);
    if (known == users.end()) return;
    for (const auto& ref : known->second) for_each_entry_of(ref, user_id, fn);
}

// A record stays while a guild remembers the user or a cache counts the user. The iterator may be
// invalid when this returns, so callers must not use it again.
void Store::drop_copies_if_empty(CopiesOf::iterator it) {
    if (!it->second.remembered_in.empty() || it->second.cached_in > 0) return;
    // The id is read before the erase, which destroys the key it comes from.
    unheld_.push_back(it->first);
    copies_of_.erase(it);
}

// remembered_in lists the guilds whose guild_users entry has a copy of the user, so a change to
// one must be matched in the other. A repeated note adds nothing.
void Store::note_remembered(Snowflake guild_id, Snowflake user_id) {
    auto& in = copies_of_[user_id].remembered_in;
    if (std::find(in.begin(), in.end(), guild_id) == in.end()) in.push_back(guild_id);
}

// Does nothing for a user without a record. Otherwise the record itself goes too when this was the
// last thing that kept it.
void Store::forget_remembered(Snowflake guild_id, Snowflake user_id) {
    auto known = copies_of_.find(user_id);
    if (known == copies_of_.end()) return;
    auto& in = known->second.remembered_in;
    in.erase(std::remove(in.begin(), in.end(), guild_id), in.end());
    drop_copies_if_empty(known);
}

// Follows remembered_in to the copies in guild_users and skips a guild that has none. fn must not
// note or forget remembered users, as that would change the list being walked.
template <class F>
void Store::for_each_remembered(Snowflake user_id, F&& fn) {
    auto known = copies_of_.find(user_id);
    if (known == copies_of_.end()) return;
    for (Snowflake guild_id : known->second.remembered_in) {
        auto users = guild_users.find(guild_id);
        if (users == guild_users.end()) continue;
        if (auto it = users->second.find(user_id); it != users->second.end()) fn(guild_id, it->second);
    }
}

void Store::index_voice_states(const m::GuildSnapshot& g) {
    // Cleared first, because the notes below add to counts: indexing twice without this would
    // count each state double.
    voice_index_.erase(g.guild.id);
    for (const auto& v : g.voice_states) note_voice_state(g.guild.id, v);
}

// The index counts states by guild, user and device. Two states of one user on the same device
// give one pair with count 2, which tells voiceStateUpdate how far it must search.
void Store::note_voice_state(Snowflake guild_id, const m::VoiceState& v) {
    auto& devices = voice_index_[guild_id][v.user_id];
    auto pos = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.first == v.device; });
    if (pos != devices.end())
        ++pos->second;
    else
        devices.emplace_back(v.device, 1);
}

// Takes back exactly one note_voice_state, and does nothing for a state that was never counted.
// Call it once for each state that leaves the list.
void Store::forget_voice_state(Snowflake guild_id, const m::VoiceState& v) {
    auto guild = voice_index_.find(guild_id);
    if (guild == voice_index_.end()) return;
    auto user = guild->second.find(v.user_id);
    if (user == guild->second.end()) return;
    auto& devices = user->second;
    auto pos = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.first == v.device; });
    // A pair disappears when its count reaches zero, and the emptied user and guild levels follow.
    // A user found in the index therefore has at least one state, which guildMemberRemove uses as
    // its test.
    if (pos != devices.end() && --pos->second == 0) devices.erase(pos);
    if (devices.empty()) guild->second.erase(user);
    if (guild->second.empty()) voice_index_.erase(guild);
}

// Lists of voice states should shrink through this, so that the index shrinks along with them.
// std::erase_if asks the predicate once for each element, so each dropped state is uncounted once,
// while it is still intact.
template <class F>
void Store::erase_voice_states(m::GuildSnapshot& g, F&& drop) {
    std::erase_if(g.voice_states, [&](const m::VoiceState& v) {
        if (!drop(v)) return false;
        forget_voice_state(g.guild.id, v);
        return true;
    });
}

// Only adds. A member whose tag was later cleared by an update stays in the set, so the set may
// hold more users than have a tag, but it misses none that do.
void Store::note_member_tags(Snowflake guild_id, const m::GuildMember& member) {
    if (member.member.tag) members_.member_tags[guild_id].insert(member.user.id);
}

// Visits only the users noted as having a tag instead of the whole member list. A noted user who
// has no ref is skipped.
void Store::clear_member_tags(Snowflake guild_id) {
    auto& index = member_index();
    auto tagged = index.member_tags.find(guild_id);
    if (tagged == index.member_tags.end()) return;
    for (Snowflake user_id : tagged->second)
        if (const MemberRef* ref = indexed_ref(guild_id, user_id))
            for_each_entry_of(*ref, user_id, [](m::GuildMember& gm) { gm.member.tag.reset(); });
    index.member_tags.erase(tagged);
}

// Brings role_holders from the old roles to the new: before {1, 2} and after {2, 3} adds the user
// to 2 and 3 and removes it from 1. The row must already have its new roles, because the check for
// duplicate rows reads the list and would otherwise find the dropped role still there.
void Store::note_roles(Snowflake guild_id, Snowflake user_id, const std::vector<Snowflake>& before,
                       const std::vector<Snowflake>& after) {
    auto& index = member_index();
    if (!after.empty()) {
        auto& held = index.role_holders[guild_id];
        for (Snowflake role_id : after) held[role_id].insert(user_id);
    }
    // With no earlier roles nothing can have been dropped, so the removal half is skipped.
    if (before.empty()) return;
    auto guild = index.role_holders.find(guild_id);
    if (guild == index.role_holders.end()) return;
    const MemberRef* ref = indexed_ref(guild_id, user_id);
    for (Snowflake role_id : before) {
        if (std::find(after.begin(), after.end(), role_id) != after.end()) continue;
        // A user listed twice still holds the role while another entry has it.
        bool held_elsewhere = false;
        // With a single entry the updated row is the only one, and it has already lost the role.
        if (ref != nullptr && ref->entries > 1)
            for_each_entry_of(*ref, user_id, [&](const m::GuildMember& gm) {
                const auto& roles = gm.member.role_ids;
                held_elsewhere = held_elsewhere || std::find(roles.begin(), roles.end(), role_id) != roles.end();
            });
        if (held_elsewhere) continue;
        if (auto holders = guild->second.find(role_id); holders != guild->second.end()) {
            holders->second.erase(user_id);
            if (holders->second.empty()) guild->second.erase(holders);
        }
    }
    // The dropped role may have been the guild's last one with holders, and empty guild entries
    // are not kept.
    if (guild->second.empty()) index.role_holders.erase(guild);
}

// Takes the role out of the members' rows by way of its known holders, without a scan of the
// guild. It relies on role_holders naming everyone with the role; a holder missing there would
// keep the id in its row.
void Store::remove_role(Snowflake guild_id, Snowflake role_id) {
    auto& index = member_index();
    auto guild = index.role_holders.find(guild_id);
    if (guild == index.role_holders.end()) return;
    auto holders = guild->second.find(role_id);
    if (holders == guild->second.end()) return;
    for (Snowflake user_id : holders->second)
        if (const MemberRef* ref = indexed_ref(guild_id, user_id))
            for_each_entry_of(*ref, user_id, [&](m::GuildMember& gm) { std::erase(gm.member.role_ids, role_id); });
    guild->second.erase(holders);
    if (guild->second.empty()) index.role_holders.erase(guild);
}

// The member index must be up to date on entry, which callers ensure by calling find_member first.
// With a stale index, member_ref below would rebuild it with the new row already counted, and the
// increment would count that row again.
void Store::append_member(m::GuildSnapshot& g, m::GuildMember member) {
    // Copied now, since member is moved into the list before the id is last needed.
    const Snowflake user_id = member.user.id;
    take_worn_tag(member.user);
    note_member_tags(g.guild.id, member);
    if (!member.member.role_ids.empty()) {
        auto& held = member_index().role_holders[g.guild.id];
        for (Snowflake role_id : member.member.role_ids) held[role_id].insert(user_id);
    }
    g.members.push_back(std::move(member));
    if (MemberRef* ref = member_ref(g.guild.id, user_id)) {
        ++ref->entries;  // after the first entry, as the walk over a user's entries expects
        return;
    }
    // First row of this user in the guild. The ref is inserted at its sorted place, so the search
    // by guild id keeps working, and it points at the row just appended.
    auto& refs = members_.users[user_id];
    refs.insert(refs_lower_bound(refs, g.guild.id), {g.guild.id, std::prev(g.members.end()), 1});
}

// Removes every row of the user in this guild and all index traces of it. It does not remember the
// user: guildMemberRemove takes its copy beforehand, because the row is gone afterwards.
void Store::remove_member(m::GuildSnapshot& g, Snowflake user_id) {
    MemberRef* ref = member_ref(g.guild.id, user_id);
    if (ref == nullptr) return;
    std::vector<Snowflake> roles;
    if (ref->entries == 1) {
        // Taken before the row is erased; the role index below still needs them.
        roles = std::move(ref->first->member.role_ids);
        g.members.erase(ref->first);
    } else {
        // Roles of all rows are gathered together. A role that two rows share appears twice, and
        // its second removal below finds nothing to do.
        for (auto it = ref->first; it != g.members.end();) {
            if (it->user.id != user_id) {
                ++it;
                continue;
            }
            roles.insert(roles.end(), it->member.role_ids.begin(), it->member.role_ids.end());
            it = g.members.erase(it);
        }
    }
    if (!roles.empty()) {
        if (auto held = members_.role_holders.find(g.guild.id); held != members_.role_holders.end()) {
            for (Snowflake role_id : roles) {
                auto holders = held->second.find(role_id);
                if (holders == held->second.end()) continue;
                holders->second.erase(user_id);
                if (holders->second.empty()) held->second.erase(holders);
            }
            if (held->second.empty()) members_.role_holders.erase(held);
        }
    }
    // Erasing rows did not touch this vector, so ref still points into it, and its distance from
    // data() is the index to erase. The iterator inside the ref is dead by now and is not read.
    auto& refs = members_.users[user_id];
    refs.erase(refs.begin() + (ref - refs.data()));
    if (refs.empty()) {
        members_.users.erase(user_id);
        unheld_.push_back(user_id);
    }
    if (auto tagged = members_.member_tags.find(g.guild.id); tagged != members_.member_tags.end())
        tagged->second.erase(user_id);
}

// Stores a guild, over an older copy if there is one, and indexes its channels, members and voice
// states. It does not forget channels the older copy had and the new one lacks; replace_guild does
// that around this call.
void Store::put_guild(m::GuildSnapshot snapshot) {
    const Settling settling(*this);
    const Snowflake id = snapshot.guild.id;
    (void)member_index();
    // A guild stored over an older copy may leave the older copy's channels indexed.
    if (auto old = guilds.find(id); old != guilds.end()) {
        // The next index refresh then rebuilds everything instead of adding only this guild's
        // channels. A flag already set is kept, since it may stem from another guild.
        whole_rebuild_pending_ =
            whole_rebuild_pending_ || std::any_of(old->second.channels.begin(), old->second.channels.end(),
                                                  [&](const m::Channel& c) { return channel_guilds.contains(c.id); });
    }
    for (const auto& channel : snapshot.channels) file_channel(channel.id, id);
    for (auto& gm : snapshot.members) take_worn_tag(gm.user);
    // The new voice states have not been checked against the visible channels, so the next
    // permission computation must go through them.
    voice_in_listed_channels_.erase(id);
    // Read states live in the store's own table, not in the guild. The stored snapshot keeps an
    // empty list, and fill_snapshot hands the states out from that table.
    auto states = std::move(snapshot.read_states);
    snapshot.read_states.clear();
    for (auto& s : states) upsert_read_state(std::move(s));
    auto [it, fresh] = guilds.try_emplace(id);
    // The old rows must be unindexed before the assignment below replaces them; the refs point
    // into that list.
    if (!fresh) unindex_members(it->second);
    it->second = std::move(snapshot);
    // Indexed only once the snapshot is in its final place, because the refs are iterators into
    // the stored member list.
    index_members(it->second);
    index_voice_states(it->second);
}

// Messages and read states of channels that both copies list survive. With old channels 1, 2, 3
// and new ones 2, 3, 4, the second and third are filed again by put_guild, and only channel 1
// reaches forget_channel.
void Store::replace_guild(m::GuildSnapshot snapshot, std::optional<std::uint64_t> asked_at) {
    const Settling settling(*this);
    // Held in an optional because the object exists only for a snapshot that was asked for. When
    // made, it lasts until the method returns and so spans put_guild as well.
    std::optional<TagWords::Answering> answering;
    if (asked_at) answering.emplace(tag_words_, *asked_at);
    std::vector<Snowflake> old_channels;
    if (auto it = guilds.find(snapshot.guild.id); it != guilds.end()) {
        for (const auto& channel : it->second.channels) {
            old_channels.push_back(channel.id);
            // Only what is filed under this guild: a channel a later guild lists too
            // stays that guild's.
            if (auto slot = channel_guilds.find(channel.id);
                slot != channel_guilds.end() && slot->second == snapshot.guild.id)
                channel_guilds.erase(slot);
        }
    }
    // Read before the snapshot is moved away on the next line.
    const Snowflake id = snapshot.guild.id;
    put_guild(std::move(snapshot));
    // What is still not indexed was filed under this guild and is no longer listed by it.
    // forget_channel then passes it to another guild that lists it or drops what was kept for it.
    for (auto channel : old_channels)
        if (!channel_guilds.contains(channel)) forget_channel(channel, id);
}

void Store::remove_guild(Snowflake guild_id) {
    const Settling settling(*this);
    // Done before the guild is looked up, as remembered users can exist for a guild that is not in
    // guilds. Both sides go together: the mark in copies_of_ and the copy in guild_users.
    if (auto users = guild_users.find(guild_id); users != guild_users.end()) {
        for (const auto& [user_id, u] : users->second) forget_remembered(guild_id, user_id);
        guild_users.erase(users);
    }
    auto it = guilds.find(guild_id);
    if (it == guilds.end()) return;
    unindex_members(it->second);
    voice_index_.erase(guild_id);
    voice_in_listed_channels_.erase(guild_id);
    // The snapshot outlives its map entry because its channel list is still needed below, where
    // forget_channel looks only at the guilds that remain.
    auto snapshot = std::move(it->second);
    guilds.erase(it);
    for (const auto& channel : snapshot.channels) forget_channel(channel.id, guild_id);
}

// Starts the guild side afresh. Cached messages are kept for channels that the new guilds list and
// released for the others. Remembered users in guild_users are not touched.
void Store::replace_all_guilds(std::vector<m::GuildSnapshot> snapshots) {
    const Settling settling(*this);
    tag_words_.new_session();
    // The member index goes as a whole: each member it held may be held nowhere after.
    for (const auto& [id, g] : guilds)
        for (const auto& gm : g.members) unheld_.push_back(gm.user.id);
    guilds.clear();
    channel_guilds.clear();
    channel_listers_.clear();
    members_ = MemberIndex{};
    voice_index_.clear();
    voice_in_listed_channels_.clear();
    for (auto& s : snapshots) put_guild(std::move(s));
    // Runs after all guilds are stored; any earlier and channels of guilds still to come would
    // lose their messages. Each cache is released inside the predicate, before its map entry goes.
    std::erase_if(channel_messages, [&](const auto& kv) {
        if (channel_guilds.contains(kv.first)) return false;
        release_cache(kv.second);
        return true;
    });
    prune_read_states();
    whole_rebuild_pending_ = false;
}

// Files every listed channel anew, with the later guild winning. If guilds 10, 20 and 30 all list
// channel 7, the slot goes 10, 20, 30 and the listers end as all three, since each step records
// the previous holder and the new one.
void Store::rebuild_channel_index() {
    const Settling settling(*this);
    channel_guilds.clear();
    channel_listers_.clear();
    for (const auto& [id, g] : guilds) {
        for (const auto& channel : g.channels) {
            auto [slot, fresh] = channel_guilds.try_emplace(channel.id, id);
            // The second test keeps a guild that lists one channel twice from being recorded as
            // sharing it.
            if (!fresh && slot->second != id) note_listers(channel.id, slot->second, id);
            slot->second = id;
        }
    }
    std::erase_if(channel_messages, [&](const auto& kv) {
        if (channel_guilds.contains(kv.first)) return false;
        release_cache(kv.second);
        return true;
    });
    prune_read_states();
    whole_rebuild_pending_ = false;
}

// listed_before is the guild's channel list from before the event, in any order. Only the current
// list is sorted, because the binary search runs over that one.
void Store::refresh_channel_index(Snowflake guild_id, const std::vector<Snowflake>& listed_before) {
    // The index held every other guild's channels before the event and the event
    // touched this guild alone: unless a channel left it, or a replaced guild's old
    // channels may linger, indexing this guild's channels gives what a whole rebuild
    // would.
    auto it = guilds.find(guild_id);
    std::vector<Snowflake> listed_now;
    // For a guild that is gone the list stays empty, so every channel it had before counts as
    // having left and leads to a whole rebuild.
    if (it != guilds.end()) {
        listed_now.reserve(it->second.channels.size());
        for (const auto& c : it->second.channels) listed_now.push_back(c.id);
        std::sort(listed_now.begin(), listed_now.end());
    }
    const bool channel_left = std::any_of(listed_before.begin(), listed_before.end(), [&](Snowflake before) {
        return !std::binary_search(listed_now.begin(), listed_now.end(), before);
    });
    if (whole_rebuild_pending_ || channel_left) {
        rebuild_channel_index();
        return;
    }
    if (it != guilds.end())
        for (const auto& channel : it->second.channels) file_channel(channel.id, guild_id);
    // No channel left the index here, and every cached channel is indexed (a cache is
    // made only for an indexed channel and goes with it): no cache to drop.
    prune_read_states_if_needed();
}

bool Store::is_dm(Snowflake channel_id) const {
    return std::any_of(dms.begin(), dms.end(), [&](const m::DmChannel& d) { return d.id == channel_id; });
}

// listed_read_states_ counts the read states whose channel is in a guild or is a direct message.
// The channel must be filed before its state is counted, or the state looks like one to prune.
void Store::count_new_read_state(Snowflake channel_id) {
    if (channel_guilds.contains(channel_id) || is_dm(channel_id)) ++listed_read_states_;
}

void Store::prune_read_states_if_needed() {
    // Equal counts mean that no state belongs to an unknown channel, so the walk is spared. With
    // 41 entries of which 40 are listed, the prune runs.
    if (listed_read_states_ != read_states.entries.size()) prune_read_states();
}

void Store::recompute_my_guild_permissions(Snowflake guild_id) {
    if (!me) return;
    auto it = guilds.find(guild_id);
    if (it == guilds.end()) return;
    auto& g = it->second;
    const m::GuildMember* mine = find_member(g, me->id);
    // Without my own member row there are no roles to compute from, and the guild stays as it is.
    if (!mine) return;
    const m::Member member = mine->member;
    const auto lookup = m::build_role_lookup(g.guild, g.roles);
    g.permissions = m::base_permissions(lookup, member);
    const std::size_t listed = g.channels.size();
    std::vector<m::ChannelPermissions> visible;
    std::vector<Snowflake> kept;
    // The predicate also collects the rows to keep. It runs once for each channel in list order,
    // so the new permissions follow the order of the channels.
    std::erase_if(g.channels, [&](const m::Channel& channel) {
        const auto p = m::member_channel_permissions(lookup, member, channel);
        if (!p.has(m::Permission::VIEW_CHANNEL)) return true;
        visible.push_back({channel.id, p});
        kept.push_back(channel.id);
        return false;
    });
    g.channel_permissions = std::move(visible);
    // While every state is known to be in a listed channel and none of them went,
    // no state can be outside the kept ones.
    const bool channel_went = kept.size() != listed;
    if (!channel_went && voice_in_listed_channels_.contains(guild_id)) return;
    std::sort(kept.begin(), kept.end());
    // Needs the sorted ids from the line above. A state without a channel is dropped as well.
    erase_voice_states(g, [&](const m::VoiceState& v) {
        return !v.channel_id || !std::binary_search(kept.begin(), kept.end(), *v.channel_id);
    });
    // Marks the guild's voice states as checked. The mark holds because the other places that take
    // a channel out of the list drop its voice states too, and a state naming an unlisted channel
    // clears it.
    voice_in_listed_channels_.insert(guild_id);
}

void Store::apply_channel_upsert(const m::Channel& channel) {
    if (!me) return;
    auto it = guilds.find(channel.guild_id);
    if (it == guilds.end()) return;
    auto& g = it->second;
    const m::GuildMember* mine = find_member(g, me->id);
    remove_channel_permissions(g, channel.id);
    // While my member row is missing the channel is stored without a permissions row, and
    // my_channel_permissions then answers nullopt for it.
    if (mine) {
        const auto lookup = m::build_role_lookup(g.guild, g.roles);
        const auto p = m::member_channel_permissions(lookup, mine->member, channel);
        if (!p.has(m::Permission::VIEW_CHANNEL)) {
            // A channel that became hidden is treated like a deleted one, so that its list entry,
            // voice states, messages and read state do not outlive my view of it.
            std::erase_if(g.channels, [&](const m::Channel& c) { return c.id == channel.id; });
            erase_voice_states(g, [&](const m::VoiceState& v) { return v.channel_id == channel.id; });
            forget_channel(channel.id, g.guild.id);
            return;
        }
        g.channel_permissions.push_back({channel.id, p});
    }
    auto pos =
        std::find_if(g.channels.begin(), g.channels.end(), [&](const m::Channel& c) { return c.id == channel.id; });
    if (pos != g.channels.end())
        *pos = channel;
    else
        g.channels.push_back(channel);
    // The update may have changed the position, and a new channel was put at the end.
    sort_channels(g.channels);
    file_channel(channel.id, g.guild.id);
}

namespace {

// The guild whose channel list the event may change: the events after which the
// channel index is refreshed. A member's join or update changes the channels only
// when the member is me (my permissions are computed anew).
std::optional<Snowflake> index_guild(const m::Event& event, std::optional<Snowflake> my_id) {
    const auto mine = [&](Snowflake user_id, Snowflake guild_id) {
        // An empty my_id equals no user, so before my user is known these events name no guild.
        return my_id == user_id ? std::optional(guild_id) : std::nullopt;
    };
    // Creating or deleting a channel or a guild falls to the default, because those cases file or
    // forget the channels themselves. An event that starts to change a channel list by another way
    // needs a case here.
    switch (m::event_kind(event)) {
        case K::channelUpdate: return payload<K::channelUpdate>(event).guild_id;
        case K::guildMemberAdd: {
            const auto& gm = payload<K::guildMemberAdd>(event);
            return mine(gm.user.id, gm.member.guild_id);
        }
        case K::guildMemberUpdate: {
            const auto& member = payload<K::guildMemberUpdate>(event);
            return mine(member.user_id, member.guild_id);
        }
        case K::guildUpdate: return payload<K::guildUpdate>(event).id;
        case K::guildRoleCreate: return payload<K::guildRoleCreate>(event).guild_id;
        case K::guildRoleUpdate: return payload<K::guildRoleUpdate>(event).guild_id;
        case K::guildRoleDelete: return payload<K::guildRoleDelete>(event).guild_id;
        default: return std::nullopt;
    }
}

}  // namespace

// Works in three steps: note the affected guild and its channels, change the store by the kind of
// event, then settle the channel index and read states. Kinds without a case change nothing in the
// switch.
void Store::apply_event(const m::Event& event) {
    const Settling settling(*this);
    const K kind = m::event_kind(event);
    const std::optional<Snowflake> index_of = index_guild(event, me ? std::optional(me->id) : std::nullopt);
    // Another member's join or update leaves every channel list as it was: the index
    // refresh would find no channel to add or drop, only what waits from before.
    const bool settle_index = !index_of && (kind == K::guildMemberAdd || kind == K::guildMemberUpdate);
    // Copied before the switch, since the event may shorten the list and the refresh can only
    // detect a lost channel by comparison.
    std::vector<Snowflake> listed_before;
    if (index_of) {
        if (auto it = guilds.find(*index_of); it != guilds.end()) {
            listed_before.reserve(it->second.channels.size());
            for (const auto& c : it->second.channels) listed_before.push_back(c.id);
        }
    }
    // Runs ahead of the switch, so the cached message has not been replaced yet.
    if (kind == K::messageUpdate) purge_translations_for_edit(payload<K::messageUpdate>(event));
    if (kind == K::messageDelete) purge_translations_for_delete(payload<K::messageDelete>(event).id);
    auto about_me = [&](Snowflake user_id) { return me && me->id == user_id; };

    switch (kind) {
        case K::messageCreate: {
            const auto& msg = payload<K::messageCreate>(event);
            if (me) note_new_message(msg, me->id);
            remember_message_users(msg);
            insert_message(msg);
            break;
        }
        case K::messageUpdate: {
            const auto& msg = payload<K::messageUpdate>(event);
            remember_message_users(msg);
            replace_cached_message(msg);
            // The dispatch path has recorded a poll the update carries by now.
            note_poll_seen(msg);
            break;
        }
        case K::messageDelete: {
            const auto& d = payload<K::messageDelete>(event);
            note_deleted_message(d.channel_id, d.id);
            remove_cached_message(d.channel_id, d.id);
            // The dispatch path has dropped the message's reaction details and poll by
            // now: a loose message's place in each bound goes with them.
            if (!reaction_details.contains(d.id)) loose_details_.hold(d.id);
            if (!polls.contains(d.id)) loose_polls_.hold(d.id);
            break;
        }
        case K::channelCreate: apply_channel_upsert(payload<K::channelCreate>(event)); break;
        case K::channelUpdate: apply_channel_upsert(payload<K::channelUpdate>(event)); break;
        case K::channelDelete: {
            const auto& d = payload<K::channelDelete>(event);
            if (auto it = guilds.find(d.guild_id); it != guilds.end()) {
                auto& g = it->second;
                std::erase_if(g.channels, [&](const m::Channel& c) { return c.id == d.id; });
                remove_channel_permissions(g, d.id);
                erase_voice_states(g, [&](const m::VoiceState& v) { return v.channel_id == d.id; });
            }
            // Called even when the guild is unknown, so an index entry or cache left for the
            // channel is still dealt with.
            forget_channel(d.id, d.guild_id);
            break;
        }
        case K::guildMemberAdd: {
            const auto& gm = payload<K::guildMemberAdd>(event);
            const Snowflake guild_id = gm.member.guild_id;
            if (auto it = guilds.find(guild_id); it != guilds.end()) {
                // A join for someone already listed overwrites the row instead of adding another.
                // The old roles are moved out first, because the assignment would lose them and
                // note_roles needs both sets.
                if (auto* existing = find_member(it->second, gm.user.id)) {
                    const std::vector<Snowflake> roles_before = std::move(existing->member.role_ids);
                    *existing = gm;
                    take_worn_tag(existing->user);
                    note_member_tags(guild_id, gm);
                    note_roles(guild_id, gm.user.id, roles_before, gm.member.role_ids);
                } else
                    append_member(it->second, gm);
                if (about_me(gm.user.id)) recompute_my_guild_permissions(guild_id);
            }
            // A member is no longer a former one, so the remembered copy goes. The mark is taken
            // back only when there was a copy to erase.
            if (auto users = guild_users.find(guild_id); users != guild_users.end() && users->second.erase(gm.user.id))
                forget_remembered(guild_id, gm.user.id);
            refresh_cached_authors(guild_id, gm.user.id, nullptr);
            break;
        }
        case K::guildMemberRemove: {
            const auto& r = payload<K::guildMemberRemove>(event);
            update_worn_tags(r.guild_id, r.user_id, std::nullopt);
            if (about_me(r.user_id)) {
                remove_guild(r.guild_id);
                break;
            }
            auto it = guilds.find(r.guild_id);
            if (it == guilds.end()) break;
            auto& g = it->second;
            std::optional<m::User> former;
            if (auto* gm = find_member(g, r.user_id)) {
                // Copied before remove_member destroys the row. This copy shows the tag the user
                // wears and goes to the cached authors, while the one remembered below has it
                // reset.
                former = gm->user;
                show_worn_tag(*former);
            }
            remove_member(g, r.user_id);
            // Asking the index first spares a scan of the voice states for a member who is not in
            // voice.
            if (auto in_voice = voice_index_.find(r.guild_id);
                in_voice != voice_index_.end() && in_voice->second.contains(r.user_id))
                erase_voice_states(g, [&](const m::VoiceState& v) { return v.user_id == r.user_id; });
            if (former) {
                m::User copy = *former;
                copy.tag.reset();  // what it wears stays the user's
                guild_users[r.guild_id].insert_or_assign(r.user_id, std::move(copy));
                note_remembered(r.guild_id, r.user_id);
                refresh_cached_authors(r.guild_id, r.user_id, &*former);
            }
            break;
        }
        case K::guildMemberUpdate: {
            const auto& member = payload<K::guildMemberUpdate>(event);
            auto it = guilds.find(member.guild_id);
            if (it == guilds.end()) break;
            // An update for a member who is not listed is dropped, except for me: my row is then
            // made from the update and my own user record, as the permissions below need it.
            if (auto* gm = find_member(it->second, member.user_id)) {
                const std::vector<Snowflake> roles_before = std::move(gm->member.role_ids);
                gm->member = member;
                note_member_tags(member.guild_id, *gm);
                note_roles(member.guild_id, member.user_id, roles_before, member.role_ids);
            } else if (about_me(member.user_id))
                append_member(it->second, {member, *me});
            if (about_me(member.user_id)) recompute_my_guild_permissions(member.guild_id);
            break;
        }
        case K::voiceStateUpdate: {
            const auto& v = payload<K::voiceStateUpdate>(event);
            auto it = guilds.find(v.guild_id);
            if (it == guilds.end()) break;
            auto& g = it->second;
            // The rules keep the list in the order of the updates: the user's state of
            // that device leaves its place and the new one goes to the end.
            std::uint32_t held = 0;
            // Reads how many states the user has for this device. Zero needs no search, one ends
            // at the first match, and more need the whole list.
            if (auto in_voice = voice_index_.find(g.guild.id); in_voice != voice_index_.end())
                if (auto user = in_voice->second.find(v.user_id); user != in_voice->second.end())
                    for (const auto& [device, count] : user->second)
                        if (device == v.device) held = count;
            const auto same = [&](const m::VoiceState& s) { return s.user_id == v.user_id && s.device == v.device; };
            if (held == 1) {
                if (auto pos = std::find_if(g.voice_states.begin(), g.voice_states.end(), same);
                    pos != g.voice_states.end()) {
                    // Uncounted while the element still exists; after the erase pos no longer
                    // refers to it.
                    forget_voice_state(g.guild.id, *pos);
                    g.voice_states.erase(pos);
                }
            } else if (held > 1)
                erase_voice_states(g, same);
            // A state without a channel means the user left voice, so the old state is removed and
            // nothing takes its place.
            if (v.channel_id) {
                g.voice_states.push_back(v);
                note_voice_state(g.guild.id, v);
                if (std::none_of(g.channels.begin(), g.channels.end(),
                                 [&](const m::Channel& c) { return c.id == *v.channel_id; }))
                    voice_in_listed_channels_.erase(g.guild.id);
            }
            break;
        }
        case K::presenceUpdate: {
            const auto& p = payload<K::presenceUpdate>(event);
            for (auto& r : relationships) {
                if (r.user.id != p.user_id || !r.presence) continue;
                // An older presence is ignored: with version 7 held, 6 is dropped, while 7 and 8
                // are taken. A relationship that has no presence does not gain one here.
                if (r.presence->version > p.version) break;
                r.presence = p;
                break;
            }
            break;
        }
        case K::statusSettingUpdate: status = payload<K::statusSettingUpdate>(event); break;
        case K::userUpdate: {
            const auto& u = payload<K::userUpdate>(event);
            if (about_me(u.id)) {
                // Carried over from the record held so far, so that the event's value of this
                // field does not replace it.
                const bool hd = me->hd_media;
                me = u;
                me->hd_media = hd;
            }
            m::User held = u;
            // The tag is held for users whose copies the store keeps, not for every
            // user the gateway speaks of. The word still counts (the words are bounded):
            // a page asked before it would otherwise bring the user's earlier tag.
            if (holds_user(u.id)) {
                take_worn_tag(held);
            } else {
                // One held from before the store let the user go is no longer theirs.
                held.tag.reset();
                held_tags_.erase(u.id);
                tag_words_.gateway_said_user(u.id);
            }
            // Memberships get the copy prepared above, while relationships get the user as the
            // event gave it, tag included.
            for_each_membership(u.id, [&](m::GuildMember& gm) { gm.user = held; });
            for (auto& r : relationships)
                if (r.user.id == u.id) r.user = u;
            // Collected first, so that the cached authors are refreshed only after the walk over
            // the remembered copies has ended.
            std::vector<Snowflake> touched;
            for_each_remembered(u.id, [&](Snowflake guild_id, m::User& copy) {
                copy = held;
                touched.push_back(guild_id);
            });
            for (auto guild_id : touched) refresh_cached_authors(guild_id, u.id, &u);
            break;
        }
        case K::guildCreate: replace_guild(payload<K::guildCreate>(event)); break;
        case K::guildUpdate: {
            const auto& guild = payload<K::guildUpdate>(event);
            auto it = guilds.find(guild.id);
            if (it == guilds.end()) break;
            // Compared before the guild record is overwritten, as afterwards both sides would be
            // the same.
            const bool owner_changed = it->second.guild.owner_id != guild.owner_id;
            it->second.guild = guild;
            if (!guild.member_tags) clear_member_tags(guild.id);
            if (owner_changed) recompute_my_guild_permissions(guild.id);
            break;
        }
        case K::guildRoleCreate:
        case K::guildRoleUpdate: {
            const auto& role =
                kind == K::guildRoleCreate ? payload<K::guildRoleCreate>(event) : payload<K::guildRoleUpdate>(event);
            if (auto it = guilds.find(role.guild_id); it != guilds.end()) {
                auto& roles = it->second.roles;
                auto pos = std::find_if(roles.begin(), roles.end(), [&](const m::Role& r) { return r.id == role.id; });
                if (pos != roles.end())
                    *pos = role;
                else
                    roles.push_back(role);
                sort_roles(roles);
            }
            recompute_my_guild_permissions(role.guild_id);
            break;
        }
        case K::guildRoleDelete: {
            const auto& d = payload<K::guildRoleDelete>(event);
            auto it = guilds.find(d.guild_id);
            if (it == guilds.end()) break;
            // The role must leave both the guild's list and the members' rows before my
            // permissions are computed, or they would start from a role that no longer exists.
            std::erase_if(it->second.roles, [&](const m::Role& r) { return r.id == d.role_id; });
            remove_role(d.guild_id, d.role_id);
            recompute_my_guild_permissions(d.guild_id);
            break;
        }
        case K::dmCreate: upsert_dm(payload<K::dmCreate>(event), true); break;
        case K::dmUpdate: upsert_dm(payload<K::dmUpdate>(event), false); break;
        case K::dmDelete: {
            const Snowflake id = payload<K::dmDelete>(event).id;
            std::erase_if(dms, [&](const m::DmChannel& d) { return d.id == id; });
            remove_read_state(id);
            break;
        }
        case K::relationshipAdd: {
            const auto& r = payload<K::relationshipAdd>(event);
            // An unknown kind serves as a removal, so no such relationship enters the list;
            // replace_relationships filters by the same rule.
            if (r.kind == m::RelationshipKind::unknown) {
                std::erase_if(relationships, [&](const m::Relationship& x) { return x.user.id == r.user.id; });
                break;
            }
            auto pos = std::find_if(relationships.begin(), relationships.end(),
                                    [&](const m::Relationship& x) { return x.user.id == r.user.id; });
            if (pos != relationships.end())
                *pos = r;
            else
                relationships.push_back(r);
            break;
        }
        case K::relationshipRemove: {
            const Snowflake user = payload<K::relationshipRemove>(event).user_id;
            std::erase_if(relationships, [&](const m::Relationship& x) { return x.user.id == user; });
            break;
        }
        case K::readStateUpdate: upsert_read_state_if_known(payload<K::readStateUpdate>(event)); break;
        case K::guildDelete: remove_guild(payload<K::guildDelete>(event).guild_id); break;
        case K::joinRequestCreate: {
            const auto& c = payload<K::joinRequestCreate>(event);
            if (auto it = guilds.find(c.guild_id); it != guilds.end()) it->second.pending_join_requests = c.count;
            break;
        }
        case K::joinRequestUpdate: {
            const auto& u = payload<K::joinRequestUpdate>(event);
            join_request_updates.insert_or_assign(u.guild_id, u);
            break;
        }
        case K::guildTagUpdate: {
            const auto& t = payload<K::guildTagUpdate>(event);
            // No user is given, so the change applies to everyone who wears this guild's tag.
            update_worn_tags(t.guild_id, std::nullopt, t.tag);
            break;
        }
        case K::guildEmojisUpdate: {
            const auto& e = payload<K::guildEmojisUpdate>(event);
            if (auto it = guilds.find(e.guild_id); it != guilds.end()) it->second.emojis = e.emojis;
            break;
        }
        default: break;
    }

    // Must come after the switch, because it compares the list as it is now with the one noted
    // before.
    if (index_of) refresh_channel_index(*index_of, listed_before);
    if (settle_index) {
        if (whole_rebuild_pending_)
            rebuild_channel_index();
        else
            prune_read_states_if_needed();
    }
}

// When several states match, the earliest in the list is returned.
std::optional<m::VoiceState> Store::find_voice_state(Snowflake guild_id, Snowflake user_id,
                                                     m::VoiceDevice device) const {
    auto it = guilds.find(guild_id);
    if (it == guilds.end()) return std::nullopt;
    for (const auto& v : it->second.voice_states)
        if (v.user_id == user_id && v.device == device) return v;
    return std::nullopt;
}

// A state whose connection is_preferred accepts wins at once; otherwise the first match is
// returned. An empty is_preferred, or states without a connection id, simply lead to that first
// match.
std::optional<m::VoiceState> Store::find_voice_state(
    Snowflake guild_id, Snowflake user_id, m::VoiceDevice device,
    const std::function<bool(std::uint64_t connection_id)>& is_preferred) const {
    auto it = guilds.find(guild_id);
    if (it == guilds.end()) return std::nullopt;
    const m::VoiceState* first = nullptr;
    for (const auto& v : it->second.voice_states) {
        if (v.user_id != user_id || v.device != device) continue;
        if (v.connection_id && is_preferred && is_preferred(v.connection_id->value)) return v;
        if (!first) first = &v;
    }
    if (first) return *first;
    return std::nullopt;
}

std::optional<Snowflake> Store::channel_guild(Snowflake channel_id) const {
    auto it = channel_guilds.find(channel_id);
    if (it == channel_guilds.end()) return std::nullopt;
    return it->second;
}

// An empty result means the permissions are not known: the channel is not indexed, its guild is
// gone, or it has no row. That differs from a known set that grants nothing.
std::optional<m::Permissions> Store::my_channel_permissions(Snowflake channel_id) const {
    auto g = channel_guilds.find(channel_id);
    if (g == channel_guilds.end()) return std::nullopt;
    auto it = guilds.find(g->second);
    if (it == guilds.end()) return std::nullopt;
    for (const auto& p : it->second.channel_permissions)
        if (p.channel_id == channel_id) return p.permissions;
    return std::nullopt;
}

// Finds only remembered former members, not current ones. The tag is put on a copy, so the
// remembered record stays without one.
std::optional<m::User> Store::guild_user(Snowflake guild_id, Snowflake user_id) const {
    auto g = guild_users.find(guild_id);
    if (g == guild_users.end()) return std::nullopt;
    auto it = g->second.find(user_id);
    if (it == g->second.end()) return std::nullopt;
    m::User copy = it->second;
    show_worn_tag(copy);
    return copy;
}

void Store::forget_join_request_update(Snowflake guild_id) { join_request_updates.erase(guild_id); }

void Store::replace_relationships(std::vector<m::Relationship> list) {
    std::erase_if(list, [](const m::Relationship& r) { return r.kind == m::RelationshipKind::unknown; });
    relationships = std::move(list);
}

// Without user_id the change is for all users. My own record, relationships and direct message
// recipients carry the tag in their copies and are visited one by one; the tags held apart for the
// other copies are changed through held_tags_ or wear_held_tag.
void Store::update_worn_tags(Snowflake guild_id, std::optional<Snowflake> user_id,
                             const std::optional<m::WornTag>& tag) {
    auto visit = [&](m::User& u) {
        if (user_id && u.id != *user_id) return;
        wear_tag(u, guild_id, tag);
    };
    if (me) visit(*me);
    for (auto& r : relationships) visit(r.user);
    for (auto& d : dms)
        for (auto& u : d.recipients) visit(u);
    if (!user_id) {
        tag_words_.gateway_said_guild(guild_id, tag);
        held_tags_.retag_guild(guild_id, tag);
        return;
    }
    tag_words_.gateway_said_user(*user_id);
    wear_held_tag(*user_id, guild_id, tag);
}

// With the list A, B, C, a created C moves to the front and gives C, A, B, while an update of C
// stays in place. An update for an unknown channel adds it at the front. dm must not refer to an
// element of dms, since that element may be erased before dm is copied.
void Store::upsert_dm(const m::DmChannel& dm, bool created) {
    auto pos = std::find_if(dms.begin(), dms.end(), [&](const m::DmChannel& d) { return d.id == dm.id; });
    if (pos != dms.end() && !created) {
        *pos = dm;
        return;
    }
    if (pos != dms.end()) dms.erase(pos);
    dms.insert(dms.begin(), dm);
}

// The pointer leads into the guild's channel list and is good only until that list changes. Null
// covers a channel without an index entry as well as one its guild no longer lists.
const m::Channel* Store::find_channel(Snowflake channel_id) const {
    auto g = channel_guilds.find(channel_id);
    if (g == channel_guilds.end()) return nullptr;
    auto it = guilds.find(g->second);
    if (it == guilds.end()) return nullptr;
    for (const auto& c : it->second.channels)
        if (c.id == channel_id) return &c;
    return nullptr;
}

// Replaces the listed fields and leaves the others in snapshot alone. Tags are put on the copied
// members only, because the stored rows are kept without them.
void Store::fill_snapshot(m::ClientSnapshot& snapshot) const {
    snapshot.guilds.clear();
    snapshot.guilds.reserve(guilds.size());
    for (const auto& [id, g] : guilds) {
        snapshot.guilds.push_back(g);
        for (auto& gm : snapshot.guilds.back().members) show_worn_tag(gm.user);
    }
    snapshot.status = status;
    snapshot.dms = dms;
    snapshot.relationships = relationships;
    snapshot.read_states = list_read_states();
    snapshot.join_request_updates.clear();
    for (const auto& [id, u] : join_request_updates) snapshot.join_request_updates.push_back(u);
}

// Keeps the order of states. leave_out drops that user's states on all devices, not just one.
std::vector<m::VoiceState> voice_states_in_channel(const std::vector<m::VoiceState>& states, Snowflake channel_id,
                                                   std::optional<Snowflake> leave_out) {
    std::vector<m::VoiceState> out;
    for (const auto& s : states) {
        if (!s.channel_id || *s.channel_id != channel_id) continue;
        if (leave_out && s.user_id == *leave_out) continue;
        out.push_back(s);
    }
    return out;
}

// Being muted stops sending only, while being deafened, by oneself or by the server, stops both
// directions. may_speak has no effect on receiving.
DirectMediaRules direct_media_rules(bool self_mute, bool self_deaf, bool server_mute, bool server_deaf, bool may_speak,
                                    const std::vector<m::VoiceState>& others) {
    DirectMediaRules rules;
    for (const auto& s : others)
        if (s.server_mute || s.server_deaf) rules.silenced_peers.push_back(s.user_id);
    // std::unique removes only neighbouring repeats, so the sort must come first. A user with two
    // silenced devices appears once: 9, 4, 9 becomes 4, 9.
    std::sort(rules.silenced_peers.begin(), rules.silenced_peers.end());
    rules.silenced_peers.erase(std::unique(rules.silenced_peers.begin(), rules.silenced_peers.end()),
                               rules.silenced_peers.end());
    rules.send = !self_mute && !self_deaf && !server_mute && !server_deaf && may_speak;
    rules.receive = !self_deaf && !server_deaf;
    return rules;
}

}  // namespace oru::client_core
