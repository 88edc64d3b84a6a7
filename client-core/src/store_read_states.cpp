// Read states: the server's positions, the client's own counting between them, and the
// local read marks that wait for the server's confirmation.

#include <algorithm>
#include <limits>

#include "oru/client_core/store.hpp"

namespace oru::client_core {

namespace m = oru::model;

namespace {

// Stops at the largest value; wrapping to zero would make a very busy channel look read.
void increment(std::uint32_t& v) {
    if (v != std::numeric_limits<std::uint32_t>::max()) ++v;
}
// Stays at zero, since wrapping below it would turn an empty count into the largest one.
void decrement(std::uint32_t& v) {
    if (v != 0) --v;
}

m::ReadState empty_state(Snowflake channel_id) {
    m::ReadState s;
    s.channel_id = channel_id;
    return s;
}

}  // namespace

// Lists a channel once however often it changes, in order of first change. The state itself is
// looked up when the list is taken, so one mention is enough.
void Store::mark_changed(Snowflake channel_id) {
    if (std::find(read_states.changed.begin(), read_states.changed.end(), channel_id) == read_states.changed.end())
        read_states.changed.push_back(channel_id);
}

// Joins a state from the server with what was counted here since. The server's counts replace the
// old ones, then messages newer than the server's position are added on top. With 11, 12 and 13
// held as unread and a server state of last message 12 and two unread, 11 and 12 are dropped, 13
// is added, and the result is three unread with last message 13.
void Store::upsert_read_state(m::ReadState s) {
    auto [it, created] = read_states.entries.try_emplace(s.channel_id);
    auto& e = it->second;
    if (created) {
        e.state = empty_state(s.channel_id);
        count_new_read_state(s.channel_id);
    }
    // Kept for the comparison at the end, so that a state which alters nothing reports no change.
    const m::ReadState previous = e.state;
    // A local read mark waits here until the server's read position reaches it. Until then, a
    // state whose last message is not past the mark is older news and is turned into a read one:
    // mark 20, server read 15, last 20 gives read 20 and no unread. With last 22 the server's
    // counts stand, and the mark stays.
    if (e.local_ack) {
        const Snowflake a = *e.local_ack;
        if (s.last_read_message_id && *s.last_read_message_id >= a) {
            e.local_ack.reset();
        } else if (!s.last_message_id || a >= *s.last_message_id) {
            s.last_read_message_id = a;
            s.unread_count = 0;
            s.mention_count = 0;
        }
    }
    std::optional<Snowflake> threshold;
    if (s.last_read_message_id && s.last_message_id)
        threshold = std::max(*s.last_read_message_id, *s.last_message_id);
    else if (s.last_read_message_id)
        threshold = s.last_read_message_id;
    else if (s.last_message_id)
        threshold = s.last_message_id;
    // Messages up to the threshold are read or already in the server's counts; keeping them would
    // count them twice.
    if (threshold) std::erase_if(e.unread, [&](const auto& u) { return u.first <= *threshold; });
    e.state = std::move(s);
    for (const auto& [id, mentioned] : e.unread) {
        increment(e.state.unread_count);
        if (mentioned) increment(e.state.mention_count);
        if (!e.state.last_message_id || *e.state.last_message_id < id) e.state.last_message_id = id;
    }
    if (!(e.state == previous)) mark_changed(e.state.channel_id);
}

// Drops states for channels that are neither in a guild nor direct messages. replace_read_states
// does not pass through this check.
void Store::upsert_read_state_if_known(m::ReadState state) {
    const bool known = channel_guilds.contains(state.channel_id) || is_dm(state.channel_id);
    if (known) upsert_read_state(std::move(state));
}

void Store::note_new_message(const m::Message& message, Snowflake my_id) {
    // A channel no guild lists and no direct-message channel is would keep its entry
    // only until the next prune: a server naming ever new channels would grow the
    // table by one each time meanwhile. Nothing is shown for it either way.
    if (!channel_guilds.contains(message.channel_id) && !is_dm(message.channel_id)) return;
    auto [it, created] = read_states.entries.try_emplace(message.channel_id);
    auto& e = it->second;
    if (created) {
        e.state = empty_state(message.channel_id);
        count_new_read_state(message.channel_id);
    }
    // Ids grow with time, so a message not above the last known one is a repeat or is already
    // covered by a server state.
    if (e.state.last_message_id && *e.state.last_message_id >= message.id) return;
    e.state.last_message_id = message.id;
    // Writing in a channel reads it up to the new message, which also overtakes any read mark
    // still waiting.
    if (message.author_id == my_id) {
        e.state.last_read_message_id = message.id;
        e.state.unread_count = 0;
        e.state.mention_count = 0;
        e.unread.clear();
        e.local_ack.reset();
    } else {
        const bool mentioned =
            std::find(message.mentions.begin(), message.mentions.end(), my_id) != message.mentions.end();
        increment(e.state.unread_count);
        if (mentioned) increment(e.state.mention_count);
        e.unread.emplace_back(message.id, mentioned);
        // The oldest message leaves the list but stays in the counts, so deleting it later no
        // longer lowers them.
        if (e.unread.size() > unread_limit) e.unread.pop_front();
    }
    mark_changed(message.channel_id);
}

// Takes back what note_new_message added. A message that is not in the local list, such as one
// counted by the server alone, leaves the counts as they are.
void Store::note_deleted_message(Snowflake channel_id, Snowflake message_id) {
    auto it = read_states.entries.find(channel_id);
    if (it == read_states.entries.end()) return;
    auto& e = it->second;
    auto pos = std::find_if(e.unread.begin(), e.unread.end(), [&](const auto& u) { return u.first == message_id; });
    if (pos == e.unread.end()) return;
    const bool mentioned = pos->second;
    e.unread.erase(pos);
    decrement(e.state.unread_count);
    if (mentioned) decrement(e.state.mention_count);
    mark_changed(channel_id);
}

// Returns the position to confirm, or nothing when the channel is unknown, has no messages or is
// already read.
std::optional<Snowflake> Store::mark_channel_read(Snowflake channel_id) {
    auto it = read_states.entries.find(channel_id);
    if (it == read_states.entries.end()) return std::nullopt;
    auto& e = it->second;
    if (!e.state.last_message_id || (e.state.unread_count == 0 && e.state.mention_count == 0)) return std::nullopt;
    const Snowflake last = *e.state.last_message_id;
    e.state.last_read_message_id = e.state.last_read_message_id ? std::max(*e.state.last_read_message_id, last) : last;
    e.state.unread_count = 0;
    e.state.mention_count = 0;
    e.unread.clear();
    // Keeps a server state sent before the confirmation from bringing the unread counts back.
    e.local_ack = last;
    mark_changed(channel_id);
    return last;
}

void Store::remove_read_state(Snowflake channel_id) {
    if (read_states.entries.erase(channel_id) == 0) return;
    mark_changed(channel_id);
    // Whether the entry was counted is not kept: counting too few only costs a prune.
    if (listed_read_states_ > 0) --listed_read_states_;
}

void Store::prune_read_states() {
    std::vector<Snowflake> gone;
    for (const auto& [channel, entry] : read_states.entries) {
        if (channel_guilds.contains(channel) || is_dm(channel)) continue;
        gone.push_back(channel);
    }
    // Erasing waits until the walk is over, because it would invalidate the iterator in use.
    for (auto channel : gone) {
        read_states.entries.erase(channel);
        mark_changed(channel);
    }
    listed_read_states_ = read_states.entries.size();
}

void Store::replace_read_states(std::vector<m::ReadState> states) {
    read_states.entries.clear();
    // Changes noted for the old table go too; the upserts below note the new ones.
    read_states.changed.clear();
    listed_read_states_ = 0;
    for (auto& s : states) upsert_read_state(std::move(s));
}

std::vector<m::ReadState> Store::take_changed_read_states() {
    std::vector<m::ReadState> out;
    out.reserve(read_states.changed.size());
    for (auto channel : read_states.changed) {
        auto it = read_states.entries.find(channel);
        // A removed channel is reported as an empty state, which clears its counts for the
        // receiver.
        out.push_back(it == read_states.entries.end() ? empty_state(channel) : it->second.state);
    }
    read_states.changed.clear();
    return out;
}

std::vector<m::ReadState> Store::list_read_states() const {
    std::vector<m::ReadState> out;
    out.reserve(read_states.entries.size());
    for (const auto& [channel, entry] : read_states.entries) out.push_back(entry.state);
    return out;
}

}  // namespace oru::client_core
