#pragma once

// The in-memory copy of what the signed-in user sees. A plain data structure: every
// operation runs under the caller's store lock, does no input or output and emits no
// event; callers decide what to emit from what the operations return.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "oru/client_core/tag_words.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/message/message.hpp"
#include "oru/model/message/poll_cache.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/shell/snapshot.hpp"
#include "oru/model/message/translation.hpp"
#include "oru/model/account/user.hpp"
#include "oru/model/voice/voice.hpp"

namespace oru::client_core {

using model::Snowflake;

struct ChannelMessages {
    std::deque<model::Message> messages;  // ascending id, unique, at most the limit
    bool complete = false;                // the channel's oldest message is the first entry
    // By user id, the messages here whose author or quoted author is the user (by id
    // or by copy), each once: a change to one user (a tag, a join, a leave, a user
    // update) touches only those messages. Kept by the store's operations, which
    // alone change the messages. Flat: a message by a new author, the common case in
    // a big guild, then costs no allocation here, nor its eviction a release.
    boost::unordered_flat_map<Snowflake, boost::container::small_vector<Snowflake, 2>, std::hash<Snowflake>> by_user;
};

struct ReadStateEntry {
    model::ReadState state;
    std::optional<Snowflake> local_ack;
    std::deque<std::pair<Snowflake, bool>> unread;  // (message id, mentioned), oldest first, at most 100
};

struct ReadStates {
    std::vector<Snowflake> changed;  // no duplicates, in order of first change
    std::unordered_map<Snowflake, ReadStateEntry> entries;
};

struct TranslationKey {
    Snowflake message_id;
    Snowflake attachment_id;  // 0 for the message text
    std::string language;     // ASCII letters lower-cased
    friend bool operator==(const TranslationKey&, const TranslationKey&) = default;
};

struct TranslationKeyHash {
    std::size_t operator()(const TranslationKey& k) const noexcept;
};

struct TranslationEntry {
    model::Translation translation;
    std::optional<std::string> source_text;
};

struct TranslationCache {
    std::deque<TranslationKey> order;
    std::unordered_map<TranslationKey, TranslationEntry, TranslationKeyHash> entries;
};

// The last known transcript of a voice-message attachment. `state` 2: completed by the
// gateway event, 3: failed; below 2: what a transcript request answered.
struct TranscriptEntry {
    Snowflake channel_id;
    Snowflake message_id;
    Snowflake attachment_id;
    std::optional<std::string> text;
    std::string language;
    std::string model;
    std::uint32_t duration_ms = 0;
    std::uint8_t state = 0;
};

// The "transcript" event's data (and the transcript command's answer): where the
// attachment's transcript stands.
[[nodiscard]] model::TranscriptUpdate transcript_update(const TranscriptEntry& entry);

using model::PollCacheEntry;

// By user id, the guild tag that every copy of the user in the member lists, the
// remembered users and the message cache wears (no entry: none). Users wearing the
// same tag share one record of it, so a guild's change of tag rewrites that record
// alone, however many wear it.
class HeldTags {
public:
    HeldTags() = default;
    HeldTags(const HeldTags& other);
    HeldTags& operator=(const HeldTags& other);
    HeldTags(HeldTags&&) = default;
    HeldTags& operator=(HeldTags&&) = default;
    ~HeldTags() = default;

    // The tag the user wears, or none.
    [[nodiscard]] const model::WornTag* find(Snowflake user_id) const;
    // Whether the user holds an entry, worn or taken off.
    [[nodiscard]] bool contains(Snowflake user_id) const { return users_.contains(user_id); }
    // The user now wears `tag`.
    void put(Snowflake user_id, model::WornTag tag);
    // The user wears nothing; whether they wore a tag.
    bool erase(Snowflake user_id);
    // Every wearer of the guild's tag wears `tag` instead (none: nothing).
    void retag_guild(Snowflake guild_id, const std::optional<model::WornTag>& tag);
    void clear();
    // How many users hold an entry.
    [[nodiscard]] std::size_t size() const { return users_.size(); }
    // How many records the entries share.
    [[nodiscard]] std::size_t record_count() const;

private:
    struct Record;
    using Records = std::list<Record>;
    struct Record {
        model::WornTag tag;
        bool worn = true;  // false: the guild took its tag off, and its wearers wear nothing
        // Set: its wearers wear what that record says (a change of tag made the two
        // alike), which it keeps alive as one of its wearers. That record is never
        // itself merged: a record merged into another hands its own merged records
        // over, so a lookup goes one step at most.
        Record* into = nullptr;
        std::size_t wearers = 0;
        Records::iterator self;
        // The records merged into this one.
        Records merged;
    };
    // The records of each guild's tag, each saying something else after a change of
    // it, and the records of tags taken off.
    std::unordered_map<Snowflake, Records> by_guild_;
    Records bare_;
    boost::unordered_flat_map<Snowflake, Record*, std::hash<Snowflake>> users_;
    [[nodiscard]] static const Record* resolve(const Record* record);
    void release(Record* record);
};

// The entries kept beside the cached messages (reaction details, polls) whose message
// the message cache does not hold, in the order they were last seen, up to a bound:
// past it the least recently seen goes. The entry of a cached message is not listed,
// so it stays as long as its message does, and joins when the message leaves.
class LooseEntries {
public:
    explicit LooseEntries(std::size_t limit) : limit_(limit) {}
    // The message's entry is loose and seen now; the message whose entry must go to
    // keep the bound, if one must.
    [[nodiscard]] std::optional<Snowflake> seen(Snowflake message_id);
    // The message's entry is held by the cache again, or went.
    void hold(Snowflake message_id) { latest_.erase(message_id); }
    [[nodiscard]] bool contains(Snowflake message_id) const { return latest_.contains(message_id); }
    void clear() {
        latest_.clear();
        order_.clear();
    }

private:
    std::size_t limit_;
    // Each id with the number of its latest place in `order_`, whose other places are
    // left behind.
    boost::unordered_flat_map<Snowflake, std::uint64_t, std::hash<Snowflake>> latest_;
    std::deque<std::pair<Snowflake, std::uint64_t>> order_;
    std::uint64_t seen_ = 0;
};

// What the client knows of the signed-in account, as the gateway's events and the
// service's answers built it: the user, conversations, relationships, guilds with
// their channels and members, the cached messages with their read states, and what
// the program asked for beside them (translations, transcripts, reactions, polls).
class Store {
public:
    static constexpr std::size_t unread_limit = 100;
    static constexpr std::size_t translation_limit = 2000;
    static constexpr std::size_t transcript_limit = 2000;
    // Reaction details of messages the cache does not hold (a channel never opened, a
    // direct-message channel, a page scrolled back past the cache) are kept up to
    // this many, the least recently seen going first; those of cached messages stay
    // as long as their message does.
    static constexpr std::size_t reaction_details_limit = 20000;
    // The same for polls: a poll still shown keeps taking its votes.
    static constexpr std::size_t poll_limit = 20000;

    explicit Store(std::uint64_t message_limit);

    // The fields, in declaration order.
    std::vector<model::DmChannel> dms;
    std::vector<model::Relationship> relationships;
    ReadStates read_states;
    TranslationCache translations;
    std::optional<model::User> me;
    std::map<Snowflake, TranscriptEntry> transcripts;
    bool transcription_unavailable = false;
    std::unordered_map<Snowflake, Snowflake> channel_guilds;
    // The copies of users in the cached messages, the remembered users and the
    // member lists hold no guild tag of their own: the store holds each user's once,
    // and the accessors (`read_cached_page`, `cached_message`, `guild_user`,
    // `fill_snapshot`) give every copy it. `me`, the relationships and the
    // direct-message channels keep their own.
    std::unordered_map<Snowflake, ChannelMessages> channel_messages;
    // Flat by user: a big guild's stream of new authors then costs no allocation of
    // its own and no relinking of every copy at each growth. A copy's place moves
    // when its guild's table grows: hold none across an insertion there.
    std::unordered_map<Snowflake, boost::unordered_flat_map<Snowflake, model::User, std::hash<Snowflake>>> guild_users;
    std::map<Snowflake, model::GuildSnapshot> guilds;
    std::size_t message_limit;
    std::map<Snowflake, model::JoinRequestUpdate> join_request_updates;
    // Every cached message has an entry, and each new message looks several up: a
    // hash keeps that flat as an account caches more channels. An entry's place moves
    // when the table grows: hold none across an insertion.
    boost::unordered_flat_map<Snowflake, std::pair<std::vector<model::Reaction>, Snowflake>, std::hash<Snowflake>>
        reaction_details;
    model::PollCache polls;
    model::StatusSetting status = model::StatusSetting::online;

    // Emptying (sign-in, sign-out, shutdown).
    void clear();

    // The message cache.
    [[nodiscard]] std::optional<std::vector<model::Message>> read_cached_page(Snowflake channel_id,
                                                                              std::optional<Snowflake> before,
                                                                              std::size_t count) const;
    void ensure_channel_cache(Snowflake channel_id);
    // A page answered by the service. `asked_at`: `tag_sequence()` when the page was
    // asked; unknown, the page is taken as asked at the session's ready. Its users'
    // tags give way to whatever the gateway said of them after that.
    void store_message_page(Snowflake channel_id, std::optional<Snowflake> before, std::size_t requested,
                            const std::vector<model::Message>& page,
                            std::optional<std::uint64_t> asked_at = std::nullopt);
    // A message from the gateway or, with `asked_at` (`tag_sequence()` when it was
    // asked), one the service answered, whose users' tags give way to whatever the
    // gateway said of them after that.
    bool insert_message(model::Message message, std::optional<std::uint64_t> asked_at = std::nullopt);
    // A message the service answered again (a fresh attachment link), taken as its
    // update; `asked_at` as for `insert_message`.
    void apply_answered_message_update(const model::Message& message, std::uint64_t asked_at);
    void replace_cached_message(const model::Message& message);
    void remove_cached_message(Snowflake channel_id, Snowflake message_id);
    [[nodiscard]] std::optional<model::Message> cached_message(Snowflake channel_id, Snowflake message_id) const;
    [[nodiscard]] std::optional<std::string> cached_message_content(Snowflake channel_id, Snowflake message_id) const;
    [[nodiscard]] std::optional<std::pair<Snowflake, Snowflake>> find_message_by_attachment(
        Snowflake attachment_id) const;
    void drop_channel_cache(Snowflake channel_id);
    void decorate_messages(std::vector<model::Message>& messages) const;
    void remember_message_users(const std::vector<model::Message>& messages);
    void remember_message_users(const model::Message& message);
    void refresh_cached_authors(Snowflake guild_id, Snowflake user_id, const model::User* user);

    // Gateway events and guild structure.
    void apply_event(const model::Event& event);
    void put_guild(model::GuildSnapshot snapshot);
    // A guild from the gateway or, with `asked_at` (`tag_sequence()` when it was
    // asked), one the service answered, whose members' tags give way to whatever the
    // gateway said of them after that.
    void replace_guild(model::GuildSnapshot snapshot, std::optional<std::uint64_t> asked_at = std::nullopt);
    void remove_guild(Snowflake guild_id);
    void replace_all_guilds(std::vector<model::GuildSnapshot> snapshots);
    void recompute_my_guild_permissions(Snowflake guild_id);
    void rebuild_channel_index();

    // Read states.
    void upsert_read_state(model::ReadState state);
    void upsert_read_state_if_known(model::ReadState state);
    void note_new_message(const model::Message& message, Snowflake my_id);
    void note_deleted_message(Snowflake channel_id, Snowflake message_id);
    std::optional<Snowflake> mark_channel_read(Snowflake channel_id);
    void remove_read_state(Snowflake channel_id);
    void prune_read_states();
    void replace_read_states(std::vector<model::ReadState> states);
    std::vector<model::ReadState> take_changed_read_states();
    [[nodiscard]] std::vector<model::ReadState> list_read_states() const;

    // Translations and transcripts.
    [[nodiscard]] std::optional<model::Translation> lookup_translation(Snowflake message_id,
                                                                       std::optional<Snowflake> attachment_id,
                                                                       std::string_view language) const;
    void store_translation(Snowflake message_id, std::optional<Snowflake> attachment_id, std::string_view language,
                           model::Translation translation, std::optional<std::string> source_text);
    void purge_translations_for_edit(const model::Message& edited);
    void purge_translations_for_delete(Snowflake message_id);
    [[nodiscard]] std::optional<TranscriptEntry> lookup_transcript(Snowflake attachment_id) const;
    std::optional<TranscriptEntry> put_transcript(TranscriptEntry entry);
    std::optional<TranscriptEntry> apply_transcript_event(const model::Event& event);

    // Lookups and whole-list replacements.
    [[nodiscard]] std::optional<model::VoiceState> find_voice_state(Snowflake guild_id, Snowflake user_id,
                                                                    model::VoiceDevice device) const;
    // As above, but a record whose connection `is_preferred` picks comes before the user's
    // others on that device (an account may be in voice on two desktops at once).
    [[nodiscard]] std::optional<model::VoiceState> find_voice_state(
        Snowflake guild_id, Snowflake user_id, model::VoiceDevice device,
        const std::function<bool(std::uint64_t connection_id)>& is_preferred) const;
    [[nodiscard]] std::optional<Snowflake> channel_guild(Snowflake channel_id) const;
    [[nodiscard]] std::optional<model::Permissions> my_channel_permissions(Snowflake channel_id) const;
    [[nodiscard]] std::optional<model::User> guild_user(Snowflake guild_id, Snowflake user_id) const;
    [[nodiscard]] std::optional<model::Poll> poll_state(Snowflake message_id) const;
    std::optional<std::tuple<Snowflake, Snowflake, model::Poll>> apply_poll_message(const model::Message& message);
    void forget_join_request_update(Snowflake guild_id);
    void replace_relationships(std::vector<model::Relationship> relationships);

    // How many users the store holds a worn guild tag for.
    [[nodiscard]] std::size_t held_tag_count() const { return held_tags_.size(); }

    // How far the gateway's word on users' tags has gone: a request reads it when it
    // is asked and hands it back with its answer (`store_message_page`,
    // `replace_guild`), so that a tag the gateway changed meanwhile is not put back.
    [[nodiscard]] std::uint64_t tag_sequence() const { return tag_words_.sequence(); }

    // Maintenance.
    void update_worn_tags(Snowflake guild_id, std::optional<Snowflake> user_id,
                          const std::optional<model::WornTag>& tag);
    void upsert_dm(const model::DmChannel& dm, bool created);
    void record_message_extras(const std::vector<model::Message>& messages);
    [[nodiscard]] const model::Channel* find_channel(Snowflake channel_id) const;
    // A member a stored guild lists (a user listed twice: the first entry), its user
    // without the guild tag, which the store holds apart.
    [[nodiscard]] const model::GuildMember* listed_member(Snowflake guild_id, Snowflake user_id) const;

    // The parts of the front end's snapshot that the store holds.
    void fill_snapshot(model::ClientSnapshot& snapshot) const;

private:
    // Each guild whose member list holds a user, with the user's first entry there and
    // how many entries of them the list has (a user listed twice has the others after
    // the first). A list's nodes never move, so an entry stays good until the store's
    // own operations take it out or store the guild anew: members of a stored guild
    // change only through them.
    struct MemberRef {
        Snowflake guild_id;
        model::MemberList::iterator first;
        std::uint32_t entries = 1;
    };
    // In ascending guild id: a user listed in many guilds (the signed-in user is listed
    // in all of theirs) is found in one of them without a walk of the others.
    using MemberRefs = boost::container::small_vector<MemberRef, 1>;
    template <class Refs>
    [[nodiscard]] static auto refs_lower_bound(Refs& refs, Snowflake guild_id) {
        return std::lower_bound(refs.begin(), refs.end(), guild_id,
                                [](const MemberRef& r, Snowflake id) { return r.guild_id < id; });
    }
    // By user id. A copy would point into the other store's lists: a copied store
    // indexes its own on first use instead.
    struct MemberIndex {
        // Flat: a lookup among a big account's hundred thousand members touches one
        // group of slots instead of a bucket and a node. A user's refs move when the
        // table grows: hold none across adding another user.
        boost::unordered_flat_map<Snowflake, MemberRefs, std::hash<Snowflake>> users;
        // By guild id, the members who may have set a tag of their own there (a
        // member whose tag went may stay listed): switching the guild's member tags
        // off clears only theirs.
        std::unordered_map<Snowflake, std::unordered_set<Snowflake>> member_tags;
        // By guild id, then role id: the members with the role in one of their
        // entries, so deleting a role touches only them.
        std::unordered_map<Snowflake, std::unordered_map<Snowflake, std::unordered_set<Snowflake>>> role_holders;
        bool stale = false;
        MemberIndex() = default;
        MemberIndex(const MemberIndex&) : stale(true) {}
        MemberIndex& operator=(const MemberIndex&) {
            users.clear();
            member_tags.clear();
            role_holders.clear();
            stale = true;
            return *this;
        }
        MemberIndex(MemberIndex&&) = default;
        MemberIndex& operator=(MemberIndex&&) = default;
    };

    [[nodiscard]] MemberIndex& member_index();
    void index_members(model::GuildSnapshot& guild);
    void unindex_members(const model::GuildSnapshot& guild);
    [[nodiscard]] MemberRef* member_ref(Snowflake guild_id, Snowflake user_id);
    [[nodiscard]] const MemberRef* indexed_ref(Snowflake guild_id, Snowflake user_id) const;  // the index not stale
    [[nodiscard]] model::GuildMember* find_member(model::GuildSnapshot& guild, Snowflake user_id);
    // Calls `fn` for each entry of the user in the guild's member list.
    template <class F>
    void for_each_entry_of(const MemberRef& ref, Snowflake user_id, F&& fn);
    // Calls `fn` for each entry of the user in every guild that lists them.
    template <class F>
    void for_each_membership(Snowflake user_id, F&& fn);
    // By user id, the user's copies outside the member lists: the guilds whose
    // `guild_users` hold the user, and how many channels' caches hold a message by or
    // quoting them (their `by_user` lists the user), in one record so that a change to
    // one user finds them with one lookup, the one a new author's message has just
    // made. A record with neither goes. Flat: nearly every author of a big guild is new
    // to it, and a growing table of nodes would touch each of them again at every
    // rehash.
    struct UserCopies {
        boost::container::small_vector<Snowflake, 2> remembered_in;
        std::uint32_t cached_in = 0;
    };
    using CopiesOf = boost::unordered_flat_map<Snowflake, UserCopies, std::hash<Snowflake>>;
    CopiesOf copies_of_;
    void drop_copies_if_empty(CopiesOf::iterator it);
    // The tag that every copy of a user in the member lists, the remembered users and
    // the message cache wears: a user wears one at a time. Each operation that puts
    // such a copy in writes it from that copy, the newest word on the user; a tag
    // change rewrites the guild's tag once for all its wearers, and a leave takes off
    // the guild's. An entry goes once the store holds none of those copies of the
    // user, so the entries follow the users the store holds, not all it ever met.
    HeldTags held_tags_;
    // The gateway's and the service's answers' words on users' tags, counted.
    TagWords tag_words_;
    // Users an operation let go of from the member lists, the remembered users or the
    // message cache: when the outermost operation ends, those held nowhere any more
    // lose their held tag. Looked at then, not at once, because an operation may let
    // go of a user's copy before it puts in another (a guild stored anew, a message
    // replaced).
    std::vector<Snowflake> unheld_;
    int settling_ = 0;
    class Settling {
    public:
        explicit Settling(Store& store) : store_(store) { ++store_.settling_; }
        Settling(const Settling&) = delete;
        Settling& operator=(const Settling&) = delete;
        ~Settling() {
            if (--store_.settling_ == 0 && !store_.unheld_.empty()) store_.let_go_unheld();
        }

    private:
        Store& store_;
    };
    // Whether a member list, the remembered users or the message cache holds the user.
    [[nodiscard]] bool holds_user(Snowflake user_id);
    void let_go_unheld();
    void count_cached_user(Snowflake user_id);
    void uncount_cached_user(Snowflake user_id);
    // The tag a copy of the user wears (`tag`) becomes the one all their copies show,
    // unless an answer asked before the gateway's last word on it brought it; the
    // copy keeps none of its own.
    void take_worn_tag(Snowflake user_id, model::OptionalBox<model::WornTag>& tag);
    void take_worn_tag(model::User& copy);
    // A copy read out of the member lists, the remembered users or the message cache:
    // it takes the tag its user wears.
    void show_worn_tag(model::User& copy) const;
    void show_worn_tags(model::Message& message) const;
    void note_remembered(Snowflake guild_id, Snowflake user_id);
    void forget_remembered(Snowflake guild_id, Snowflake user_id);
    // Calls `fn` with each remembered copy of the user and the guild that holds it.
    template <class F>
    void for_each_remembered(Snowflake user_id, F&& fn);
    void append_member(model::GuildSnapshot& guild, model::GuildMember member);
    void remove_member(model::GuildSnapshot& guild, Snowflake user_id);
    // Notes a member entry's own tag.
    void note_member_tags(Snowflake guild_id, const model::GuildMember& member);
    void clear_member_tags(Snowflake guild_id);
    // After one entry of a listed member took new roles (`before`: that entry's
    // roles until then): the role holders as the member's entries now have them.
    void note_roles(Snowflake guild_id, Snowflake user_id, const std::vector<Snowflake>& before,
                    const std::vector<Snowflake>& after);
    void remove_role(Snowflake guild_id, Snowflake role_id);
    // After an event that may change which channels one guild lists: the index and
    // the caches as a whole rebuild would leave them, touching only that guild
    // unless something elsewhere still waits for a whole rebuild.
    void refresh_channel_index(Snowflake guild_id, const std::vector<Snowflake>& listed_before);
    void prune_read_states_if_needed();
    void count_new_read_state(Snowflake channel_id);
    [[nodiscard]] bool is_dm(Snowflake channel_id) const;

    MemberIndex members_;
    // A stored guild replaced while its older copy's channels were still indexed:
    // the next index refresh rebuilds the whole index.
    bool whole_rebuild_pending_ = false;
    // By channel, the guilds that may list it, for every channel more than one stored
    // guild lists (a guild that no longer lists it, or a channel one guild alone lists
    // now, may stay): a channel that leaves a guild passes to another that still lists
    // it without a walk of every guild's channels. Exact after a rebuild of the index;
    // both guilds are noted wherever a guild comes to list a channel the index files
    // under another.
    std::unordered_map<Snowflake, std::set<Snowflake>> channel_listers_;
    void note_listers(Snowflake channel_id, Snowflake indexed_under, Snowflake other);
    // Indexes a channel the guild lists: under the latest guild that lists it.
    void file_channel(Snowflake channel_id, Snowflake guild_id);
    // How many read states are known to belong to a listed channel. While it equals
    // the number of entries (an entry added from outside, or one for a channel no one
    // lists, makes them differ), pruning would remove nothing.
    std::size_t listed_read_states_ = 0;

    // A message's authors in the channel's `by_user`, noted after it went into the
    // cache and forgotten before it changes or leaves.
    void note_copies(ChannelMessages& cache, const model::Message& message);
    void forget_copies(ChannelMessages& cache, const model::Message& message);
    // Puts a message into the cache by id, its authors' tags into `held_tags_`; true
    // when the id was new.
    bool cache_message(ChannelMessages& cache, model::Message message);
    // A copy wearing the guild's tag takes `tag` (none: it wears nothing).
    static void wear_tag(model::User& user, Snowflake guild_id, const std::optional<model::WornTag>& tag);
    // The same for the tag the store holds for every copy of a user outside `me`, the
    // relationships and the direct-message channels.
    void wear_held_tag(Snowflake user_id, Snowflake guild_id, const std::optional<model::WornTag>& tag);

    // By guild id, then user id: the devices the user has a voice state for in the
    // guild's list, with how many states each (a list from the server may hold one
    // twice). An update for a user with no state of that device there touches no
    // state. Voice states of a stored guild change only through the store's
    // operations, each of which keeps this exact.
    using VoiceDevices = boost::container::small_vector<std::pair<model::VoiceDevice, std::uint32_t>, 1>;
    std::unordered_map<Snowflake, std::unordered_map<Snowflake, VoiceDevices>> voice_index_;
    // The guilds each of whose voice states is known to be in a channel the guild
    // lists: while the channels stay, a new look at my permissions finds no state to
    // drop without walking them. A state put in a channel not listed, or a guild
    // stored anew, takes its guild out.
    std::unordered_set<Snowflake> voice_in_listed_channels_;
    void index_voice_states(const model::GuildSnapshot& guild);
    void note_voice_state(Snowflake guild_id, const model::VoiceState& state);
    void forget_voice_state(Snowflake guild_id, const model::VoiceState& state);
    // Takes the guild's voice states that match `drop`, with their index entries.
    template <class F>
    void erase_voice_states(model::GuildSnapshot& guild, F&& drop);

    // The reaction details and the polls of messages the cache does not hold.
    LooseEntries loose_details_{reaction_details_limit};
    LooseEntries loose_polls_{poll_limit};
    void loosen_details(Snowflake message_id);
    void loosen_poll(Snowflake message_id);
    // After the message's poll was recorded outside the cache's own operations: a
    // poll of a message the cache does not hold is a loose one, seen now.
    void note_poll_seen(const model::Message& message);
    [[nodiscard]] bool caches(Snowflake channel_id, Snowflake message_id) const;
    // A message that left the cache: its details and its poll may go from now on.
    void release_extras(const model::Message& message);
    // A channel's cache that goes as a whole: its messages' details and polls may go,
    // and its users are no longer held by it.
    void release_cache(const ChannelMessages& cache);

    // `cached`: the message goes into the cache, which holds its details.
    void seed_extras(const model::Message& message, bool refresh, bool cached = false);
    void apply_extras(model::Message& message) const;
    void trim(ChannelMessages& cache);
    // Forgets a channel that `guild_id` listed or was said to list.
    void forget_channel(Snowflake channel_id, Snowflake guild_id);
    void apply_channel_upsert(const model::Channel& channel);
    void mark_changed(Snowflake channel_id);
};

// The other participants of a voice channel, from a stored guild's voice states.
[[nodiscard]] std::vector<model::VoiceState> voice_states_in_channel(const std::vector<model::VoiceState>& states,
                                                                     Snowflake channel_id,
                                                                     std::optional<Snowflake> leave_out);

struct DirectMediaRules {
    std::vector<Snowflake> silenced_peers;  // ascending, unique
    bool send = false;
    bool receive = false;
    friend bool operator==(const DirectMediaRules&, const DirectMediaRules&) = default;
};

[[nodiscard]] DirectMediaRules direct_media_rules(bool self_mute, bool self_deaf, bool server_mute, bool server_deaf,
                                                  bool may_speak, const std::vector<model::VoiceState>& others);

}  // namespace oru::client_core
