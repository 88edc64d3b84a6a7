/*
 * Keeps one poll per message, keyed by message id, and turns incoming events into poll updates.
 * record_poll adds or replaces entries, apply_poll_event also erases them, and the read methods
 * hand out copies, so no caller holds a reference into entries_. The user's own choices are
 * remembered here and carried over whenever a newer poll arrives that does not know them.
 */
#include "oru/model/message/poll_cache.hpp"

#include "oru/model/message/polls.hpp"

namespace oru::model {

void PollCache::record_poll(const Message& message, bool authoritative) {
    if (!message.poll) return;
    auto it = entries_.find(message.id);
    if (it != entries_.end()) {
        Poll poll = *message.poll;
        // An authoritative message brings the user's choices itself; for any other, the cached
        // ones replace what the new poll says.
        if (!authoritative) take_over_poll_choices(poll, it->second.poll);
        it->second.poll = std::move(poll);
        return;
    }
    entries_.emplace(message.id, PollCacheEntry{message.channel_id, *message.poll});
}

std::optional<PollCacheEntry> PollCache::cached_poll(Snowflake message_id) const {
    auto it = entries_.find(message_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<PollUpdate> PollCache::poll_update(Snowflake message_id) const {
    auto it = entries_.find(message_id);
    if (it == entries_.end()) return std::nullopt;
    return PollUpdate{it->second.channel_id, message_id, it->second.poll};
}

// Replaces a poll the message already has; a message without one is not given the cached poll.
void PollCache::overlay_cached_poll(Message& message) const {
    if (!message.poll) return;
    if (auto it = entries_.find(message.id); it != entries_.end()) message.poll = it->second.poll;
}

std::optional<PollUpdate> PollCache::apply_poll_event(Event& event, std::optional<Snowflake> me) {
    switch (event_kind(event)) {
        case EventKind::messageDelete:
            // Erasing an id that is not cached does nothing.
            entries_.erase(std::get<static_cast<std::size_t>(EventKind::messageDelete)>(event).id);
            return std::nullopt;
        case EventKind::messageUpdate: {
            auto& message = std::get<static_cast<std::size_t>(EventKind::messageUpdate)>(event);
            if (!message.poll) return std::nullopt;
            auto it = entries_.find(message.id);
            if (it == entries_.end()) {
                // The first sight of a poll has nothing to compare with, so it is reported as a
                // change.
                record_poll(message, false);
                return poll_update(message.id);
            }
            // The event does not know which answers are the user's own; the cache does.
            take_over_poll_choices(*message.poll, it->second.poll);
            // Compared only after the choices are taken over, or a difference in the me flags
            // alone would pass for a change.
            if (*message.poll == it->second.poll) return std::nullopt;
            it->second.poll = *message.poll;
            return poll_update(message.id);
        }
        case EventKind::messagePollVote: {
            const auto& vote = std::get<static_cast<std::size_t>(EventKind::messagePollVote)>(event);
            auto it = entries_.find(vote.message_id);
            if (it == entries_.end()) return std::nullopt;
            // apply_poll_vote works in place, so a copy is needed to tell whether the vote changed
            // anything.
            const Poll before = it->second.poll;
            // While me is unknown no vote counts as the user's own, and the me flags stay as they
            // are.
            apply_poll_vote(it->second.poll, vote, me && *me == vote.user_id);
            if (it->second.poll == before) return std::nullopt;
            return poll_update(vote.message_id);
        }
        default: return std::nullopt;
    }
}

}  // namespace oru::model
