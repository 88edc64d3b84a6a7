#pragma once

// The latest known state of every poll the client has seen, by the id of the message
// that carries it. Vote events carry counts but not the message, so the cache is what
// they update; messages handed out of the store take their poll from it, and the
// user's own choices (the results' `me` flags) survive a message that does not know
// them. It has no lock of its own: it lives in the message store, under its lock,
// and the store bounds it, as it alone knows which messages it still shows.

#include <cstddef>
#include <map>
#include <optional>

#include "oru/model/gateway/events.hpp"
#include "oru/model/message/message.hpp"
#include "oru/model/shell/payloads.hpp"

namespace oru::model {

struct PollCacheEntry {
    Snowflake channel_id;  // taken from the message when the entry is made, never changed
    Poll poll;

    friend bool operator==(const PollCacheEntry&, const PollCacheEntry&) = default;
};

class PollCache {
public:
    // Stores the message's poll, if it has one. An authoritative message's poll is
    // taken as it is; any other first takes the stored poll's `me` flags.
    void record_poll(const Message& message, bool authoritative);
    [[nodiscard]] std::optional<PollCacheEntry> cached_poll(Snowflake message_id) const;
    [[nodiscard]] std::optional<PollUpdate> poll_update(Snowflake message_id) const;
    // A message that has a poll takes the stored one, if there is one.
    void overlay_cached_poll(Message& message) const;
    // The cache's part of a dispatch: "messageUpdate" with a poll (whose `me` flags the
    // event's message takes over from the stored poll, in place), "messageDelete" and
    // "messagePollVote". `me`: the signed-in user. Gives the update to announce when
    // the stored poll changed.
    std::optional<PollUpdate> apply_poll_event(Event& event, std::optional<Snowflake> me);

    void erase(Snowflake message_id) { entries_.erase(message_id); }
    void clear() { entries_.clear(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool contains(Snowflake message_id) const { return entries_.contains(message_id); }

private:
    std::map<Snowflake, PollCacheEntry> entries_;
};

}  // namespace oru::model
