// The store: construction, emptying, the message cache, reaction and poll details,
// translations and transcripts.

#include <algorithm>
#include <limits>

#include "oru/client_core/store.hpp"
#include "oru/model/message/mentions.hpp"

namespace oru::client_core {

namespace m = oru::model;

namespace {

using MessageList = std::deque<m::Message>;

// Binary search for the first message whose id is not below the given one, or end. The list must
// be in ascending id order, which cache_message keeps. In 10, 20, 30, asking for 20 or 15 lands on
// 20, so callers must still compare the id found before calling it a hit.
auto lower_bound_id(const MessageList& list, Snowflake id) {
    return std::lower_bound(list.begin(), list.end(), id,
                            [](const m::Message& msg, Snowflake v) { return msg.id < v; });
}

// The same search on a mutable list, giving an iterator that can be used to insert, erase or
// overwrite in place.
auto lower_bound_id(MessageList& list, Snowflake id) {
    return std::lower_bound(list.begin(), list.end(), id,
                            [](const m::Message& msg, Snowflake v) { return msg.id < v; });
}

// The users a cached message holds a copy or the id of: its author and its quoted
// author, each once.
boost::container::small_vector<Snowflake, 4> users_of(const m::Message& message) {
    // Four ids at most can be added below, so the list stays within its inline room. Someone
    // answering their own message is listed once: author 7 quoting author 7 gives just 7.
    boost::container::small_vector<Snowflake, 4> out;
    auto add = [&](Snowflake id) {
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    add(message.author_id);
    if (message.author) add(message.author->id);
    if (message.reply) {
        if (message.reply->author_id) add(*message.reply->author_id);
        if (message.reply->author) add(message.reply->author->id);
    }
    return out;
}

// Folds A to Z and leaves other bytes as they are, so the result does not depend on the locale.
// Language codes pass through it on both storing and lookup, which makes "EN" and "en" one key.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Folds the three parts together one after the other. The shifts of the running hash make the
// order count, so swapping the message and attachment ids gives a different mix.
std::size_t TranslationKeyHash::operator()(const TranslationKey& k) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(k.message_id.value);
    h ^= std::hash<std::uint64_t>{}(k.attachment_id.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>{}(k.language) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// A limit of 0 becomes 1, so trim leaves at least the newest message in a channel.
Store::Store(std::uint64_t limit) : message_limit(limit == 0 ? 1 : static_cast<std::size_t>(limit)) {}

// Returns the store to an empty session while message_limit stays. Tables that describe each
// other, such as reaction_details with loose_details_, or translation entries with their order,
// have to be emptied together, or later evictions would work from ids that mean nothing.
void Store::clear() {
    me.reset();
    status = m::StatusSetting::online;
    dms.clear();
    relationships.clear();
    guilds.clear();
    channel_guilds.clear();
    members_ = MemberIndex{};
    whole_rebuild_pending_ = false;
    channel_listers_.clear();
    channel_messages.clear();
    copies_of_.clear();
    held_tags_.clear();
    unheld_.clear();
    tag_words_.clear();
    voice_in_listed_channels_.clear();
    voice_index_.clear();
    read_states.entries.clear();
    read_states.changed.clear();
    listed_read_states_ = 0;
    join_request_updates.clear();
    guild_users.clear();
    reaction_details.clear();
    loose_details_.clear();
    polls.clear();
    loose_polls_.clear();
    translations.entries.clear();
    translations.order.clear();
    transcripts.clear();
    transcription_unavailable = false;
}

// Records the reactions and poll a message arrived with. Without refresh, reaction details already
// held win over those in the message; with it they are replaced. When cached is false, new details
// join the loose entries, which are bounded, since no cached message keeps them.
void Store::seed_extras(const m::Message& message, bool refresh, bool cached) {
    if (!message.ephemeral) {
        auto [it, fresh] = reaction_details.try_emplace(message.id);
        if (fresh) {
            it->second = {message.reactions, message.channel_id};
            if (!cached) loosen_details(message.id);
        } else if (refresh) {
            it->second = {message.reactions, message.channel_id};
            // Answered again: shown again, so the last of the loose ones to go.
            if (loose_details_.contains(message.id)) loosen_details(message.id);
        }
    }
    if (message.poll) {
        const bool known = polls.contains(message.id);
        polls.record_poll(message, refresh);
        // A known poll that is not loose is being kept by a cached message, so it is left out of
        // the loose order.
        if (!cached && (!known || loose_polls_.contains(message.id))) loosen_poll(message.id);
    }
}

// Marks an entry as the most recently seen and returns the one pushed out, if any. The caller has
// to erase the details of the id returned. Seeing an id again appends a new place instead of
// moving the old one, so only the place whose number matches latest_ counts.
std::optional<Snowflake> LooseEntries::seen(Snowflake message_id) {
    const std::uint64_t at = ++seen_;
    latest_.insert_or_assign(message_id, at);
    order_.emplace_back(message_id, at);
    std::optional<Snowflake> gone;
    // With a limit of 2, seeing A, B, A, C leaves the places A1, B2, A3, C4. A1 is stale because A
    // now stands at 3, so it is dropped without effect; B2 matches and B goes.
    while (latest_.size() > limit_) {
        const auto [id, place] = order_.front();
        order_.pop_front();
        if (auto it = latest_.find(id); it != latest_.end() && it->second == place) {
            latest_.erase(it);
            gone = id;
        }
    }
    // Places left behind (a message seen again, or cached since) go now and then, so
    // the order stays within twice the entries it lists.
    if (order_.size() > 2 * latest_.size() + 64) {
        // With 10 live entries this runs once more than 84 places are listed. The relative order
        // of the live places is kept, so who goes next does not change.
        std::erase_if(order_, [&](const std::pair<Snowflake, std::uint64_t>& p) {
            auto it = latest_.find(p.first);
            return it == latest_.end() || it->second != p.second;
        });
    }
    return gone;
}

// Puts the details at the young end of the loose order and drops the details of whichever message
// that pushed out.
void Store::loosen_details(Snowflake message_id) {
    if (const auto gone = loose_details_.seen(message_id)) reaction_details.erase(*gone);
}

void Store::loosen_poll(Snowflake message_id) {
    if (const auto gone = loose_polls_.seen(message_id)) polls.erase(*gone);
}

// True when the channel has a cache and this very id is in it. The search may stop at a later
// message, hence the second comparison.
bool Store::caches(Snowflake channel_id, Snowflake message_id) const {
    auto it = channel_messages.find(channel_id);
    if (it == channel_messages.end()) return false;
    auto pos = lower_bound_id(it->second.messages, message_id);
    return pos != it->second.messages.end() && pos->id == message_id;
}

// Renews a known poll's place among the loose ones. A poll whose message is cached is skipped, as
// it must not be evicted while that message is here.
void Store::note_poll_seen(const m::Message& message) {
    if (message.poll && polls.contains(message.id) && !caches(message.channel_id, message.id)) loosen_poll(message.id);
}

// Called when a message leaves the cache: its details and poll are not dropped at once but become
// loose, to be evicted in turn. The contains checks keep ids without details out of the loose
// order.
void Store::release_extras(const m::Message& message) {
    if (reaction_details.contains(message.id)) loosen_details(message.id);
    if (polls.contains(message.id)) loosen_poll(message.id);
}

// Undoes what a whole cache holds: extras become loose and each user in by_user is uncounted once,
// matching the single count note_copies made for that user. The cache itself is left unchanged, so
// the caller must erase it afterwards.
void Store::release_cache(const ChannelMessages& cache) {
    for (const auto& message : cache.messages) release_extras(message);
    for (const auto& [user_id, ids] : cache.by_user) uncount_cached_user(user_id);
}

// The reaction details kept by id override the reactions stored in the message, so cached messages
// need no rewriting when reactions change. Callers hand in a copy that is about to be given out.
void Store::apply_extras(m::Message& message) const {
    if (auto it = reaction_details.find(message.id); it != reaction_details.end()) message.reactions = it->second.first;
    polls.overlay_cached_poll(message);
}

void Store::record_message_extras(const std::vector<m::Message>& messages) {
    // Refreshes, so details already held give way to these. The cached argument is left to its
    // default.
    for (const auto& message : messages) seed_extras(message, true);
}

void Store::trim(ChannelMessages& cache) {
    if (cache.messages.size() <= message_limit) return;
    while (cache.messages.size() > message_limit) {
        // Both calls read the front message, so they must come before it is popped.
        forget_copies(cache, cache.messages.front());
        release_extras(cache.messages.front());
        cache.messages.pop_front();
    }
    // The oldest messages are gone, so the list no longer reaches back to the channel's start and
    // a short read must not be taken for the whole history.
    cache.complete = false;
}

// Adds or overwrites one message, keeping ids ascending and unique, and returns true when the id
// was new. It does not enforce the limit; callers trim or check the size themselves.
bool Store::cache_message(ChannelMessages& cache, m::Message message) {
    if (message.author) take_worn_tag(*message.author);
    if (message.reply && message.reply->author) take_worn_tag(*message.reply->author);
    // Its reaction details and its poll stay while it is here.
    loose_details_.hold(message.id);
    loose_polls_.hold(message.id);
    auto& list = cache.messages;
    // A message newer than the rest is appended without a search.
    if (list.empty() || list.back().id < message.id) {
        list.push_back(std::move(message));
        note_copies(cache, list.back());
        return true;
    }
    auto it = lower_bound_id(list, message.id);
    if (it != list.end() && it->id == message.id) {
        // The users are worked out from the old contents, so they must be forgotten before the
        // overwrite, or a user the new version no longer mentions would stay in by_user.
        forget_copies(cache, *it);
        *it = std::move(message);
        note_copies(cache, *it);
        return false;
    }
    it = list.insert(it, std::move(message));
    note_copies(cache, *it);
    return true;
}

// Returns the newest count messages older than before, oldest first, or nothing when the cache
// cannot vouch for the answer. With 10, 20, 30, 40, before 40 and count 2, k is 3 and the page is
// 20, 30. Reactions and polls are not laid over here; decorate_messages does that.
std::optional<std::vector<m::Message>> Store::read_cached_page(Snowflake channel_id, std::optional<Snowflake> before,
                                                               std::size_t count) const {
    auto it = channel_messages.find(channel_id);
    if (it == channel_messages.end()) return std::nullopt;
    const auto& list = it->second.messages;
    const bool complete = it->second.complete;
    const std::size_t n = list.size();
    std::size_t k = n;
    if (before) {
        // An incomplete cache that starts at or after the asked point knows nothing about what
        // came earlier.
        if (n > 0 && !complete && list.front().id >= *before) return std::nullopt;
        k = static_cast<std::size_t>(lower_bound_id(list, *before) - list.begin());
        if (n == 0 && !complete) return std::nullopt;
    }
    std::vector<m::Message> page;
    if (k < count) {
        // Fewer messages than asked for are a true answer only if the cache reaches the channel's
        // start. Asking for 4 in the example above gives 3 messages when complete, and nothing
        // otherwise.
        if (!complete) return std::nullopt;
        page.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
        page.assign(list.begin() + static_cast<std::ptrdiff_t>(k - count),
                    list.begin() + static_cast<std::ptrdiff_t>(k));
    }
    for (auto& message : page) show_worn_tags(message);
    return page;
}

void Store::ensure_channel_cache(Snowflake channel_id) {
    // A channel without a known guild gets no cache. One that already has a cache keeps it
    // unchanged.
    if (!channel_guilds.contains(channel_id)) return;
    channel_messages.try_emplace(channel_id);
}

// Merges a fetched page. Without before it is the newest page and may create the cache; with
// before it may only extend an existing cache backwards, and is ignored when it would leave a gap
// or overflow the limit. Its users are remembered in either case.
void Store::store_message_page(Snowflake channel_id, std::optional<Snowflake> before, std::size_t requested,
                               const std::vector<m::Message>& page, std::optional<std::uint64_t> asked_at) {
    if (!channel_guilds.contains(channel_id)) return;
    const Settling settling(*this);
    const TagWords::Answering answering(tag_words_, asked_at.value_or(tag_words_.at_session_start()));
    remember_message_users(page);
    if (!before) {
        auto& cache = channel_messages[channel_id];
        for (const auto& message : page) cache_message(cache, message);
        // A page shorter than requested means there was nothing older to send. This is set before
        // trim, which takes it back if it has to drop messages.
        if (page.size() < requested) cache.complete = true;
        trim(cache);
        return;
    }
    auto it = channel_messages.find(channel_id);
    if (it == channel_messages.end()) return;
    auto& cache = it->second;
    // The page must meet the cached range. If the oldest cached id is 50, a page before 50 joins
    // on, but one before 40 would leave 40 to 49 unknown inside a list that is read as unbroken.
    if (cache.messages.empty() || cache.messages.front().id > *before) return;
    // Trimming here would remove the oldest messages, the very ones just fetched, so the page is
    // refused whole. Overlapping messages count twice: with a limit of 100, 80 cached and 25
    // fetched are refused even if some are the same.
    if (cache.messages.size() + page.size() > message_limit) return;
    for (const auto& message : page) cache_message(cache, message);
    if (page.size() < requested) cache.complete = true;
}

// Sends an answer through the same path as a live update event, with the answering scope open for
// as long as the event is applied.
void Store::apply_answered_message_update(const m::Message& message, std::uint64_t asked_at) {
    const TagWords::Answering answering(tag_words_, asked_at);
    apply_event(m::make_event<m::EventKind::messageUpdate>(message));
}

bool Store::insert_message(m::Message message, std::optional<std::uint64_t> asked_at) {
    const Settling settling(*this);
    std::optional<TagWords::Answering> answering;
    if (asked_at) answering.emplace(tag_words_, *asked_at);
    auto it = channel_messages.find(message.channel_id);
    // Runs before the message is moved away below. It does not refresh, so details already held
    // survive a message that arrives again.
    seed_extras(message, false, it != channel_messages.end());
    if (it == channel_messages.end()) return false;
    const bool fresh = cache_message(it->second, std::move(message));
    // May drop the message just added if it is the oldest in a full cache. The result therefore
    // says that the id was new, not that it is still held.
    trim(it->second);
    return fresh;
}

// Overwrites a cached message and rebuilds the quotes of it in later replies. A message that is
// not cached is not added, but replies quoting it are still brought up to date.
void Store::replace_cached_message(const m::Message& message) {
    auto it = channel_messages.find(message.channel_id);
    if (it == channel_messages.end()) return;
    const Settling settling(*this);
    auto& cache = it->second;
    auto& list = cache.messages;
    auto pos = lower_bound_id(list, message.id);
    m::OptionalBox<m::User> author = message.author;
    if (author) take_worn_tag(*author);
    if (pos != list.end() && pos->id == message.id) {
        forget_copies(cache, *pos);
        *pos = message;
        pos->author = author;
        if (pos->reply && pos->reply->author) take_worn_tag(*pos->reply->author);
        note_copies(cache, *pos);
    }
    std::optional<std::string_view> question;
    // The poll's question stands in for the snippet's text only when the message has no content of
    // its own.
    if (message.content.empty() && message.poll) question = message.poll->question;
    std::optional<std::uint32_t> voice_ms;
    for (const auto& a : message.attachments) {
        if (a.voice) {
            // The first voice attachment decides the duration shown in quotes.
            voice_ms = a.voice->duration_ms;
            break;
        }
    }
    const auto count = static_cast<std::uint32_t>(
        std::min<std::size_t>(message.attachments.size(), std::numeric_limits<std::uint32_t>::max()));
    // A reply has a higher id than the message it quotes, so the walk can start just after it.
    for (auto q = std::upper_bound(list.begin(), list.end(), message.id,
                                   [](Snowflake v, const m::Message&msg) { return v < msg.id; });
         q != list.end(); ++q) {
        if (!q->reply || q->reply->message_id != message.id) continue;
        // The quoted author may change below, so the index entries are taken out under the old
        // users and put back under the new ones.
        forget_copies(cache, *q);
        auto& r = *q->reply;
        r.author_id = message.author_id;
        r.author = author;
        r.snippet = m::server_core::reply_snippet(message.content, question);
        r.attachment_count = count;
        r.voice_duration_ms = voice_ms;
        r.plain = message.plain;
        r.deleted = false;
        note_copies(cache, *q);
    }
}

// Erases the message and turns the quotes of it in later replies into deleted ones. This happens
// even if the message itself was not cached.
void Store::remove_cached_message(Snowflake channel_id, Snowflake message_id) {
    auto it = channel_messages.find(channel_id);
    if (it == channel_messages.end()) return;
    const Settling settling(*this);
    auto& cache = it->second;
    auto& list = cache.messages;
    auto pos = lower_bound_id(list, message_id);
    if (pos != list.end() && pos->id == message_id) {
        forget_copies(cache, *pos);
        release_extras(*pos);
        // After erasing, pos is the next message; when nothing matched, it is already the first
        // one with a higher id. Either way the loop covers all the possible replies.
        pos = list.erase(pos);
    }
    for (; pos != list.end(); ++pos) {
        if (!pos->reply || pos->reply->message_id != message_id) continue;
        forget_copies(cache, *pos);
        auto& r = *pos->reply;
        // The quote loses what it showed, but its message_id stays, so the reply still tells what
        // it answered.
        r.author_id.reset();
        r.author = std::nullopt;
        r.snippet.clear();
        r.attachment_count = 0;
        r.voice_duration_ms.reset();
        r.plain = false;
        r.deleted = true;
        note_copies(cache, *pos);  // its author's copy stays
    }
}

// Returns a copy with the held reactions, poll and worn tags laid over it; the stored message is
// not changed.
std::optional<m::Message> Store::cached_message(Snowflake channel_id, Snowflake message_id) const {
    auto it = channel_messages.find(channel_id);
    if (it == channel_messages.end()) return std::nullopt;
    auto pos = lower_bound_id(it->second.messages, message_id);
    if (pos == it->second.messages.end() || pos->id != message_id) return std::nullopt;
    m::Message copy = *pos;
    apply_extras(copy);
    show_worn_tags(copy);
    return copy;
}

// Reads the text alone, without copying the whole message or laying anything over it.
std::optional<std::string> Store::cached_message_content(Snowflake channel_id, Snowflake message_id) const {
    auto it = channel_messages.find(channel_id);
    if (it == channel_messages.end()) return std::nullopt;
    auto pos = lower_bound_id(it->second.messages, message_id);
    if (pos == it->second.messages.end() || pos->id != message_id) return std::nullopt;
    return pos->content;
}

std::optional<std::pair<Snowflake, Snowflake>> Store::find_message_by_attachment(Snowflake attachment_id) const {
    // There is no index by attachment, so this walks the cached messages of all channels until one
    // matches.
    for (const auto& [channel, cache] : channel_messages)
        for (const auto& message : cache.messages)
            for (const auto& a : message.attachments)
                if (a.id == attachment_id) return std::make_pair(channel, message.id);
    return std::nullopt;
}

// Enters the message under each user it mentions, so refresh_cached_authors can find it without a
// scan. Noting the same message twice adds nothing.
void Store::note_copies(ChannelMessages& cache, const m::Message& message) {
    for (Snowflake user_id : users_of(message)) {
        auto [known, fresh] = cache.by_user.try_emplace(user_id);
        auto& ids = known->second;
        // Counted once per channel cache, however many of its messages mention the user.
        if (fresh) count_cached_user(user_id);
        if (std::find(ids.begin(), ids.end(), message.id) == ids.end()) ids.push_back(message.id);
    }
}

// The reverse of note_copies. It must see the message as it was when noted, since the users are
// worked out from its current contents.
void Store::forget_copies(ChannelMessages& cache, const m::Message& message) {
    for (Snowflake user_id : users_of(message)) {
        auto known = cache.by_user.find(user_id);
        if (known == cache.by_user.end()) continue;
        auto& ids = known->second;
        if (auto pos = std::find(ids.begin(), ids.end(), message.id); pos != ids.end()) ids.erase(pos);
        if (ids.empty()) {
            // The last message of this user here is gone, so the entry and its count go together.
            // The ids reference is dead from this point.
            cache.by_user.erase(known);
            uncount_cached_user(user_id);
        }
    }
}

// Updates a tag the user already wears from this guild; an empty tag takes it off. A user without
// a tag, or with another guild's tag, is left alone, so this never puts on a first tag.
void Store::wear_tag(m::User& u, Snowflake guild_id, const std::optional<m::WornTag>& tag) {
    if (!u.tag || u.tag->guild_id != guild_id) return;
    if (tag)
        *u.tag = *tag;  // into the copy's own tag, reusing its room
    else
        u.tag = std::nullopt;
}

void Store::drop_channel_cache(Snowflake channel_id) {
    const Settling settling(*this);
    auto it = channel_messages.find(channel_id);
    if (it == channel_messages.end()) return;
    // Must come before the erase, as it reads the messages and users of the cache.
    release_cache(it->second);
    channel_messages.erase(it);
}

void Store::decorate_messages(std::vector<m::Message>& messages) const {
    for (auto& message : messages) apply_extras(message);
}

// Keeps the latest copy of the author and quoted author under the channel's guild. note_remembered
// is told only about users new to that guild.
void Store::remember_message_users(const m::Message& message) {
    auto guild = channel_guilds.find(message.channel_id);
    if (guild == channel_guilds.end()) return;
    auto& users = guild_users[guild->second];
    auto keep = [&](const m::User& u) {
        if (u.tag) {
            m::User copy = u;
            take_worn_tag(copy);
            if (users.insert_or_assign(u.id, std::move(copy)).second) note_remembered(guild->second, u.id);
            return;
        }
        m::OptionalBox<m::WornTag> none;
        // A user without a tag still goes through take_worn_tag, using just the id, which avoids
        // copying the user.
        take_worn_tag(u.id, none);
        auto [it, fresh] = users.try_emplace(u.id, u);
        if (fresh)
            note_remembered(guild->second, u.id);
        else if (!(it->second == u))
            it->second = u;
    };
    if (message.author) keep(*message.author);
    if (message.reply && message.reply->author) keep(*message.reply->author);
}

void Store::remember_message_users(const std::vector<m::Message>& messages) {
    for (const auto& message : messages) remember_message_users(message);
}

// Replaces the copies of one user in the cached messages of a guild. A null user clears the copies
// but leaves the ids, so the messages stay indexed under that user.
void Store::refresh_cached_authors(Snowflake guild_id, Snowflake user_id, const m::User* user) {
    auto guild = guilds.find(guild_id);
    if (guild == guilds.end()) return;
    const Settling settling(*this);
    m::OptionalBox<m::User> copy;
    if (user) take_worn_tag(copy.emplace(*user));
    for (const auto& channel : guild->second.channels) {
        auto it = channel_messages.find(channel.id);
        if (it == channel_messages.end()) continue;
        auto& cache = it->second;
        auto known = cache.by_user.find(user_id);
        if (known == cache.by_user.end()) continue;
        // Noting a message again changes the list being walked.
        const auto message_ids = known->second;
        for (Snowflake message_id : message_ids) {
            auto pos = lower_bound_id(cache.messages, message_id);
            if (pos == cache.messages.end() || pos->id != message_id) continue;
            auto& message = *pos;
            // Decided by the ids, not by the copies, which may be empty. A quote without an author
            // id matches nobody.
            const bool by = message.author_id == user_id;
            const bool quoting = message.reply && message.reply->author_id == user_id;
            if (!by && !quoting) continue;
            // This may empty the user's entry and erase it, so known must not be used after this
            // point.
            forget_copies(cache, message);
            if (by) message.author = copy;
            if (quoting) message.reply->author = copy;
            note_copies(cache, message);
        }
    }
}

std::optional<m::Translation> Store::lookup_translation(Snowflake message_id, std::optional<Snowflake> attachment_id,
                                                        std::string_view language) const {
    // A missing attachment is stored as the default Snowflake, which marks a translation of the
    // message text itself.
    TranslationKey key{message_id, attachment_id.value_or(Snowflake{}), lower_ascii(language)};
    auto it = translations.entries.find(key);
    if (it == translations.entries.end()) return std::nullopt;
    return it->second.translation;
}

void Store::store_translation(Snowflake message_id, std::optional<Snowflake> attachment_id, std::string_view language,
                              m::Translation translation, std::optional<std::string> source_text) {
    TranslationKey key{message_id, attachment_id.value_or(Snowflake{}), lower_ascii(language)};
    auto [it, inserted] =
        translations.entries.insert_or_assign(key, TranslationEntry{std::move(translation), std::move(source_text)});
    // Only a new key joins the order. Storing a translation again keeps its old place, so eviction
    // goes by first arrival, not by last use.
    if (inserted) translations.order.push_back(std::move(key));
    while (translations.order.size() > translation_limit) {
        translations.entries.erase(translations.order.front());
        translations.order.pop_front();
    }
}

// Drops translations of the text that no longer match it. One made from exactly the edited content
// stays, one without a recorded source goes, and those of attachments are untouched.
void Store::purge_translations_for_edit(const m::Message& edited) {
    std::erase_if(translations.entries, [&](const auto& kv) {
        return kv.first.message_id == edited.id && kv.first.attachment_id == Snowflake{} &&
               (!kv.second.source_text || *kv.second.source_text != edited.content);
    });
    // The entries must be purged first, because the order keeps just the keys still found there. A
    // stale key left behind would count towards the limit.
    std::erase_if(translations.order, [&](const TranslationKey& k) { return !translations.entries.contains(k); });
}

void Store::purge_translations_for_delete(Snowflake message_id) {
    std::erase_if(translations.entries, [&](const auto& kv) { return kv.first.message_id == message_id; });
    std::erase_if(translations.order, [&](const TranslationKey& k) { return k.message_id == message_id; });
}

m::TranscriptUpdate transcript_update(const TranscriptEntry& e) {
    static constexpr m::TranscriptStatus by_state[] = {m::TranscriptStatus::queued, m::TranscriptStatus::running,
                                                       m::TranscriptStatus::done, m::TranscriptStatus::failed};
    m::TranscriptUpdate out;
    out.transcript.channel_id = e.channel_id;
    out.transcript.message_id = e.message_id;
    out.transcript.attachment_id = e.attachment_id;
    // States 0 to 3 map to queued, running, done and failed; a higher number is read as failed.
    out.transcript.status = by_state[e.state < 4 ? e.state : 3];
    if (e.text) out.transcript.transcript = m::Transcript{*e.text, e.language, e.duration_ms, e.model};
    return out;
}

std::optional<TranscriptEntry> Store::lookup_transcript(Snowflake attachment_id) const {
    auto it = transcripts.find(attachment_id);
    if (it == transcripts.end()) return std::nullopt;
    return it->second;
}

// Stores an entry and returns it if it changes something, so nothing returned means there is
// nothing to announce.
std::optional<TranscriptEntry> Store::put_transcript(TranscriptEntry entry) {
    auto it = transcripts.find(entry.attachment_id);
    if (it != transcripts.end()) {
        const auto& s = it->second;
        const bool same_head = s.channel_id == entry.channel_id && s.message_id == entry.message_id &&
                               s.attachment_id == entry.attachment_id && s.state == entry.state;
        const bool same_text = (!s.text && !entry.text) ||
                               (s.text && entry.text && s.duration_ms == entry.duration_ms && *s.text == *entry.text &&
                                s.language == entry.language && s.model == entry.model);
        if (same_head && same_text) return std::nullopt;
        // A finished transcript is not pushed back by a late queued or running report. A failure,
        // state 3, may still replace it.
        if (s.state == 2 && entry.state < 2) return std::nullopt;
    }
    transcripts.insert_or_assign(entry.attachment_id, entry);
    while (transcripts.size() > transcript_limit) transcripts.erase(transcripts.begin());
    // The entry was copied into the table rather than moved, so it is still whole here.
    return entry;
}

std::optional<TranscriptEntry> Store::apply_transcript_event(const m::Event& event) {
    if (m::event_kind(event) == m::EventKind::attachmentTranscript) {
        const auto& t = std::get<static_cast<std::size_t>(m::EventKind::attachmentTranscript)>(event);
        // Starts out as a failure, state 3 without text, and is filled in below when the
        // transcript succeeded.
        TranscriptEntry entry{t.channel_id, t.message_id, t.attachment_id, std::nullopt, {}, {}, t.duration_ms, 3};
        if (!t.failed) {
            entry.text = t.text;
            entry.language = t.language;
            entry.model = t.model;
            entry.state = 2;
        }
        return put_transcript(std::move(entry));
    }
    if (m::event_kind(event) == m::EventKind::messageDelete) {
        const auto& d = std::get<static_cast<std::size_t>(m::EventKind::messageDelete)>(event);
        // A deleted message takes the transcripts of all its attachments with it. Nothing is
        // returned for this case.
        std::erase_if(transcripts, [&](const auto& kv) { return kv.second.message_id == d.id; });
    }
    return std::nullopt;
}

std::optional<m::Poll> Store::poll_state(Snowflake message_id) const {
    auto entry = polls.cached_poll(message_id);
    if (!entry) return std::nullopt;
    return std::move(entry->poll);
}

std::optional<std::tuple<Snowflake, Snowflake, m::Poll>> Store::apply_poll_message(const m::Message& message) {
    polls.record_poll(message, true);
    // Comes after the recording, because note_poll_seen acts only on polls already held.
    note_poll_seen(message);
    auto update = polls.poll_update(message.id);
    if (!update) return std::nullopt;
    // The channel comes first, then the message, then the poll as now held, which is read back
    // from the cache rather than taken from the message.
    return std::make_tuple(message.channel_id, message.id, std::move(update->poll));
}

}  // namespace oru::client_core
