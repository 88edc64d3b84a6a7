/*
 * Fills model structs from a simdjson tree through one set of overloads named read, picked by the
 * type of the target. parse() is the way in: it parses the text, then calls read on the root, and
 * the templates for lists and optionals and the functions for structs call read again for what
 * they hold. Struct functions go through members(), which hands them one key and value at a time.
 * A false from any level stops the walk and comes out of parse() as nullopt; the target may be
 * partly filled by then. Elements and string views point into the parser's memory, so a walk has
 * to end before that parser is used again.
 */
#pragma once

// The peer of our reader in bench/json_read: simdjson's DOM parser followed by a walk
// of its tree into the same model structs, written the way a C++ developer would
// write it by hand (one function per struct, keys compared in turn, unknown keys
// passed over). Only what the benchmark's documents hold is walked; it checks kinds
// and ranges but, unlike our reader, neither duplicate nor missing keys.

#include "oru/json/enum.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/gateway/ready.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/message/message.hpp"

#include <simdjson.h>

#include <optional>
#include <string>
#include <vector>

namespace walk {

namespace m = oru::model;
using El = simdjson::dom::element;
using Obj = simdjson::dom::object;

// get() returns an error code, and a non-zero code means that the element is of another kind. The
// view points into the parser's buffer, so the characters are copied into the struct.
inline bool read(El e, std::string& out) {
    std::string_view s;
    if (e.get(s)) return false;
    out.assign(s);
    return true;
}
inline bool read(El e, bool& out) { return !e.get(out); }
// get() itself refuses negative numbers and numbers with a fraction here, so no check of the range
// is needed.
inline bool read(El e, std::uint64_t& out) { return !e.get(out); }
inline bool read(El e, std::uint32_t& out) {
    std::uint64_t v;
    // get() comes first, because v holds nothing useful until it succeeds. 4294967295 passes and
    // 4294967296 is refused; without the bound the cast would turn the latter into 0.
    if (e.get(v) || v > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}
inline bool read(El e, std::int32_t& out) {
    std::int64_t v;
    // Both ends are included: 2147483647 passes, 2147483648 fails instead of wrapping to a
    // negative value.
    if (e.get(v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}
// For 64-bit values written as strings of digits. A bare JSON number is refused, since the element
// must be a string; which digits are accepted is left to DecimalU64::parse.
inline bool decimal(El e, std::uint64_t& out) {
    std::string_view s;
    if (e.get(s)) return false;
    auto v = oru::json::DecimalU64::parse(s);
    if (!v) return false;
    out = *v;
    return true;
}
inline bool read(El e, m::Snowflake& out) { return decimal(e, out.value); }
inline bool read(El e, m::Permissions& out) { return decimal(e, out.bits); }

// Declared ahead, so that the templates below find every struct's walk.
bool read(El e, m::User& u);
// Inside a template, a call to read that depends on T finds the overloads declared before the
// template, plus those in the namespaces of its arguments. walk is not among the latter, so a
// struct held in a list or an optional has to be listed here. OverwriteTarget or Member need no
// entry: only ordinary functions further down call them.
bool read(El e, m::EmojiRef& out);
bool read(El e, m::Attachment& a);
bool read(El e, m::MessageReply& r);
bool read(El e, m::Reaction& r);
bool read(El e, m::Message& msg);
bool read(El e, m::Guild& g);
bool read(El e, m::PermissionOverwrite& o);
bool read(El e, m::Channel& c);
bool read(El e, m::Role& r);
bool read(El e, m::GuildMember& gm);
bool read(El e, m::Device& d);
bool read(El e, m::PresenceUpdate& p);
bool read(El e, m::ReadState& s);
bool read(El e, m::VoiceState&);
bool read(El e, m::ChannelPermissions&);
bool read(El e, m::CustomEmoji&);
bool read(El e, m::DmChannel& d);
bool read(El e, m::Relationship& r);
bool read(El e, m::Event& out);

// Takes any enum that satisfies WireEnum. A name that is not in the table fails the whole walk
// rather than leaving a default value.
template <oru::wire::WireEnum E>
bool read(El e, E& out) {
    std::string_view s;
    if (e.get(s)) return false;
    static constexpr auto table = oru::json::name_table<E>();
    const auto i = table.match(s);
    if (!i) return false;
    // The position in the table is taken as the value of the enumerator, so the table has to
    // follow the enumerators' values.
    out = static_cast<E>(*i);
    return true;
}

// Null and an absent key end alike: null clears the optional, and for an absent key this is not
// called, so a new struct keeps it unset.
template <class T>
bool read(El e, std::optional<T>& out) {
    if (e.is_null()) {
        out.reset();
        return true;
    }
    // emplace() puts a new T in place and reads straight into it, which saves a move. If the read
    // fails, the optional still holds the partly read value, and the false result is the only sign
    // of that.
    return read(e, out.emplace());
}

template <class T>
bool read(El e, oru::model::OptionalBox<T>& out) {
    if (e.is_null()) {
        out = std::nullopt;
        return true;
    }
    // The value is read into an object of its own and handed over only once complete, so on
    // failure out keeps what it had and the new object is freed.
    auto v = std::make_unique<T>();
    if (!read(e, *v)) return false;
    out = oru::model::OptionalBox<T>(std::move(v));
    return true;
}

template <class T>
bool read(El e, std::vector<T>& out) {
    simdjson::dom::array a;
    if (e.get(a)) return false;
    out.clear();
    // The parser has already counted the elements, so one allocation is normally enough and
    // nothing is moved while the list grows. The size serves only as a hint: emplace_back would
    // still grow the vector if it were too small.
    out.reserve(a.size());
    for (El item : a) {
        // Each element is built in its final place and then filled. After a failure the last one
        // may be half read, so the list must not be used.
        if (!read(item, out.emplace_back())) return false;
    }
    return true;
}

// The same steps for std::list, which allocates a node for each element and so has nothing to
// reserve.
template <class T>
bool read(El e, std::list<T>& out) {
    simdjson::dom::array a;
    if (e.get(a)) return false;
    out.clear();
    for (El item : a) {
        if (!read(item, out.emplace_back())) return false;
    }
    return true;
}

// The members of an object, each handed to `field(key, value)`.
template <class F>
bool members(El e, F&& field) {
    // An element that is not an object, null included, fails here. Members come in the order of
    // the document, and the first false from the callback ends the loop. The callback also runs
    // for each repeat of a key: for {"count":1,"count":2} the struct ends with 2.
    Obj o;
    if (e.get(o)) return false;
    for (auto [key, value] : o) {
        if (!field(key, value)) return false;
    }
    return true;
}

inline bool read(El e, m::EmojiRef& out) {
    // Both values are collected first, because the keys may come in either order and the choice of
    // alternative depends on the id. {"id":null,"name":"👍"} becomes a UnicodeEmoji, as does an
    // object without an id; with an id, the same name goes into a CustomEmojiRef.
    std::optional<m::Snowflake> id;
    std::string name;
    const bool ok = members(e, [&](std::string_view k, El v) {
        if (k == "id") return read(v, id);
        if (k == "name") return read(v, name);
        return true;
    });
    if (!ok) return false;
    if (id) {
        out.emplace<m::CustomEmojiRef>(*id, std::move(name));
    } else {
        out.emplace<m::UnicodeEmoji>(std::move(name));
    }
    return true;
}

inline bool read(El e, m::Attachment& a) {
    // The pattern of all the struct functions below: a known key returns the result of its read,
    // so a bad value stops the walk, and the final true passes over an unknown key. Keys are
    // tested from the top, so one at the end of the list costs all the comparisons before it.
    return members(e, [&](std::string_view k, El v) {
        if (k == "id") return read(v, a.id);
        if (k == "filename") return read(v, a.filename);
        if (k == "contentType") return read(v, a.content_type);
        if (k == "sizeBytes") return read(v, a.size_bytes);
        if (k == "width") return read(v, a.width);
        if (k == "height") return read(v, a.height);
        if (k == "url") return read(v, a.url);
        if (k == "placeholder") return read(v, a.placeholder);
        if (k == "processing") return read(v, a.processing);
        return true;
    });
}

inline bool read(El e, m::MessageReply& r) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "messageId") return read(v, r.message_id);
        if (k == "authorId") return read(v, r.author_id);
        if (k == "snippet") return read(v, r.snippet);
        if (k == "attachmentCount") return read(v, r.attachment_count);
        if (k == "deleted") return read(v, r.deleted);
        if (k == "mention") return read(v, r.mention);
        if (k == "author") return read(v, r.author);
        if (k == "plain") return read(v, r.plain);
        if (k == "voiceDurationMs") return read(v, r.voice_duration_ms);
        return true;
    });
}

// emoji goes to the overload that picks between the two forms of an emoji, so each reaction of the
// page passes through it.
inline bool read(El e, m::Reaction& r) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "emoji") return read(v, r.emoji);
        if (k == "count") return read(v, r.count);
        if (k == "me") return read(v, r.me);
        return true;
    });
}

// The declared type of the field decides what JSON is accepted: a Snowflake wants a string of
// digits, an enum one of its names, a std::uint32_t a number within range. Changing a field's type
// in the model changes the check here without any edit to this function.
inline bool read(El e, m::User& u) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "id") return read(v, u.id);
        if (k == "username") return read(v, u.username);
        if (k == "displayName") return read(v, u.display_name);
        if (k == "avatar") return read(v, u.avatar);
        if (k == "banner") return read(v, u.banner);
        if (k == "bio") return read(v, u.bio);
        if (k == "bot") return read(v, u.bot);
        if (k == "deleted") return read(v, u.deleted);
        if (k == "hdMedia") return read(v, u.hd_media);
        if (k == "tier") return read(v, u.tier);
        if (k == "badges") return read(v, u.badges);
        return true;
    });
}

// Reads the messages of the page and also the payloads of messageCreate and messageUpdate. A key
// without a line here is dropped silently and its field keeps the default; if the benchmark sets
// that field, the comparison in summary() finds the difference and ends the program. So a new
// field in the generated messages needs a line here.
inline bool read(El e, m::Message& msg) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "id") return read(v, msg.id);
        if (k == "channelId") return read(v, msg.channel_id);
        if (k == "authorId") return read(v, msg.author_id);
        if (k == "content") return read(v, msg.content);
        if (k == "nonce") return read(v, msg.nonce);
        if (k == "editedAt") return read(v, msg.edited_at);
        if (k == "attachments") return read(v, msg.attachments);
        if (k == "mentions") return read(v, msg.mentions);
        if (k == "reply") return read(v, msg.reply);
        if (k == "ephemeral") return read(v, msg.ephemeral);
        if (k == "author") return read(v, msg.author);
        if (k == "reactions") return read(v, msg.reactions);
        if (k == "plain") return read(v, msg.plain);
        if (k == "language") return read(v, msg.language);
        if (k == "webhookId") return read(v, msg.webhook_id);
        if (k == "webhookAvatarUrl") return read(v, msg.webhook_avatar_url);
        return true;
    });
}

// Shared by the snapshot, which holds one guild, and the ready payload, which holds a list of
// them.
inline bool read(El e, m::Guild& g) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "id") return read(v, g.id);
        if (k == "name") return read(v, g.name);
        if (k == "ownerId") return read(v, g.owner_id);
        if (k == "plan") return read(v, g.plan);
        if (k == "icon") return read(v, g.icon);
        if (k == "banner") return read(v, g.banner);
        if (k == "access") return read(v, g.access);
        if (k == "description") return read(v, g.description);
        if (k == "memberTags") return read(v, g.member_tags);
        return true;
    });
}

inline bool read(El e, m::OverwriteTarget& t) {
    // The type names the alternative and may come after the id, so both are kept until the object
    // has been passed through. The view stays valid because the parser is not used again during
    // the walk.
    std::string_view type;
    m::Snowflake id;
    const bool ok = members(e, [&](std::string_view k, El v) {
        if (k == "type") return !v.get(type);
        if (k == "id") return read(v, id);
        return true;
    });
    if (!ok) return false;
    if (type == "role") {
        t = m::RoleTarget{id};
    } else if (type == "member") {
        t = m::MemberTarget{id};
    } else {
        // An unknown or missing type fails, as there is no alternative that could stand for it.
        return false;
    }
    return true;
}

inline bool read(El e, m::PermissionOverwrite& o) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "target") return read(v, o.target);
        if (k == "allow") return read(v, o.allow);
        if (k == "deny") return read(v, o.deny);
        return true;
    });
}

inline bool read(El e, m::Channel& c) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "id") return read(v, c.id);
        if (k == "guildId") return read(v, c.guild_id);
        if (k == "kind") return read(v, c.kind);
        if (k == "name") return read(v, c.name);
        if (k == "parentId") return read(v, c.parent_id);
        if (k == "position") return read(v, c.position);
        if (k == "topic") return read(v, c.topic);
        // Only null is taken: the comma expression clears the field and yields true. An object
        // gives false, so a document with voice settings fails as a whole instead of losing them
        // unnoticed. The snapshot makes every fifth channel a voice channel but leaves this field
        // unset.
        if (k == "voice") return v.is_null() ? (c.voice.reset(), true) : false;
        if (k == "permissionOverwrites") return read(v, c.permission_overwrites);
        if (k == "nameAlign") return read(v, c.name_align);
        return true;
    });
}

inline bool read(El e, m::Role& r) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "id") return read(v, r.id);
        if (k == "guildId") return read(v, r.guild_id);
        if (k == "name") return read(v, r.name);
        if (k == "color") return read(v, r.color);
        if (k == "position") return read(v, r.position);
        if (k == "permissions") return read(v, r.permissions);
        if (k == "hoist") return read(v, r.hoist);
        if (k == "mentionable") return read(v, r.mentionable);
        return true;
    });
}

inline bool read(El e, m::Member& mb) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "userId") return read(v, mb.user_id);
        if (k == "guildId") return read(v, mb.guild_id);
        if (k == "nick") return read(v, mb.nick);
        // The snapshot gives each member two role ids; each is a string of digits and is converted
        // on its own.
        if (k == "roleIds") return read(v, mb.role_ids);
        if (k == "joinedAt") return read(v, mb.joined_at);
        if (k == "avatar") return read(v, mb.avatar);
        if (k == "banner") return read(v, mb.banner);
        return true;
    });
}

// The two halves have separate objects, and nothing here checks that member.userId equals user.id.
inline bool read(El e, m::GuildMember& gm) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "member") return read(v, gm.member);
        if (k == "user") return read(v, gm.user);
        return true;
    });
}

inline bool read(El e, m::Device& d) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "platform") return read(v, d.platform);
        if (k == "form") return read(v, d.form);
        return true;
    });
}

// Used for the presences of a snapshot and as the payload of presenceUpdate events.
inline bool read(El e, m::PresenceUpdate& p) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "userId") return read(v, p.user_id);
        if (k == "status") return read(v, p.status);
        if (k == "version") return read(v, p.version);
        if (k == "platforms") return read(v, p.platforms);
        if (k == "devices") return read(v, p.devices);
        return true;
    });
}

// Used in three places: the lists of the snapshot and of the ready payload, and the
// readStateUpdate event.
inline bool read(El e, m::ReadState& s) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "channelId") return read(v, s.channel_id);
        if (k == "lastReadMessageId") return read(v, s.last_read_message_id);
        if (k == "lastMessageId") return read(v, s.last_message_id);
        if (k == "unreadCount") return read(v, s.unread_count);
        if (k == "mentionCount") return read(v, s.mention_count);
        return true;
    });
}

// The order of the keys does not matter, since no field depends on another. voiceStates,
// channelPermissions and emojis are still listed, so an empty array in the text is checked to be
// an array.
inline bool read(El e, m::GuildSnapshot& s) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "guild") return read(v, s.guild);
        if (k == "channels") return read(v, s.channels);
        if (k == "roles") return read(v, s.roles);
        if (k == "members") return read(v, s.members);
        if (k == "voiceStates") return read(v, s.voice_states);
        if (k == "permissions") return read(v, s.permissions);
        if (k == "channelPermissions") return read(v, s.channel_permissions);
        if (k == "presences") return read(v, s.presences);
        if (k == "presenceVersion") return read(v, s.presence_version);
        if (k == "readStates") return read(v, s.read_states);
        if (k == "openReports") return read(v, s.open_reports);
        if (k == "pendingJoinRequests") return read(v, s.pending_join_requests);
        if (k == "emojis") return read(v, s.emojis);
        return true;
    });
}

// The lists of a snapshot that the benchmark leaves empty.
inline bool read(El e, m::VoiceState&) { return e.is_null(); }
// These overloads let the list templates compile for element types that have no walk. An empty
// array never calls them. An element that is an object gives false, so once the benchmark fills
// one of these lists the walk fails visibly until a real function is written.
inline bool read(El e, m::ChannelPermissions&) { return e.is_null(); }
inline bool read(El e, m::CustomEmoji&) { return e.is_null(); }

// The recipients are whole users, so a conversation passes through the user walk once for each of
// them.
inline bool read(El e, m::DmChannel& d) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "id") return read(v, d.id);
        if (k == "recipients") return read(v, d.recipients);
        if (k == "ownerId") return read(v, d.owner_id);
        if (k == "name") return read(v, d.name);
        if (k == "lastMessageId") return read(v, d.last_message_id);
        return true;
    });
}

// The friends and the blocked users of the ready payload both come through here; the kind is read
// from the text and not checked against the list it stands in.
inline bool read(El e, m::Relationship& r) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "user") return read(v, r.user);
        if (k == "kind") return read(v, r.kind);
        if (k == "since") return read(v, r.since);
        if (k == "presence") return read(v, r.presence);
        return true;
    });
}

// Reaches most of the struct functions above through its lists. The user and the guilds are read
// by the same functions as in the other documents.
inline bool read(El e, m::Ready& r) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "sessionId") return read(v, r.session_id);
        if (k == "user") return read(v, r.user);
        if (k == "guilds") return read(v, r.guilds);
        if (k == "status") return read(v, r.status);
        if (k == "dms") return read(v, r.dms);
        if (k == "relationships") return read(v, r.relationships);
        if (k == "blocked") return read(v, r.blocked);
        if (k == "readStates") return read(v, r.read_states);
        return true;
    });
}

// The event for an added reaction, with one user and one emoji, as opposed to the counted Reaction
// inside a message.
inline bool read(El e, m::MessageReaction& r) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "channelId") return read(v, r.channel_id);
        if (k == "messageId") return read(v, r.message_id);
        if (k == "guildId") return read(v, r.guild_id);
        if (k == "userId") return read(v, r.user_id);
        if (k == "emoji") return read(v, r.emoji);
        if (k == "messageAuthorId") return read(v, r.message_author_id);
        return true;
    });
}

inline bool read(El e, m::MessageDelete& d) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "id") return read(v, d.id);
        if (k == "channelId") return read(v, d.channel_id);
        return true;
    });
}

inline bool read(El e, m::TypingStart& t) {
    return members(e, [&](std::string_view k, El v) {
        if (k == "channelId") return read(v, t.channel_id);
        if (k == "userId") return read(v, t.user_id);
        return true;
    });
}

// A dispatched event {"t": name, "d": payload}, for the kinds the benchmark's stream holds.
inline bool read(El e, m::Event& out) {
    // The name decides the type of the payload but may come after it, so "d" is only remembered
    // here and read once the object has been passed through. An element is a small handle into the
    // parser's memory and cheap to keep.
    std::string_view name;
    El payload;
    const bool ok = members(e, [&](std::string_view k, El v) {
        if (k == "t") return !v.get(name);
        if (k == "d") payload = v;
        return true;
    });
    if (!ok) return false;
    static constexpr auto table = oru::json::name_table<m::EventKind>();
    // A name that is not in the table leaves no kind to choose, so the event and the list around
    // it fail.
    const auto i = table.exact(name);
    if (!i) return false;
    using K = m::EventKind;
    // The value of the kind serves as the index into the variant, so the enumerators and the
    // alternatives must stay in the same order. An index also keeps two kinds apart when their
    // payloads have the same type, as an edit and a new message may. emplace builds the payload in
    // place and the read fills it there.
    switch (static_cast<K>(*i)) {
        case K::messageCreate: return read(payload, out.emplace<static_cast<std::size_t>(K::messageCreate)>());
        case K::messageUpdate: return read(payload, out.emplace<static_cast<std::size_t>(K::messageUpdate)>());
        case K::messageDelete: return read(payload, out.emplace<static_cast<std::size_t>(K::messageDelete)>());
        case K::typingStart: return read(payload, out.emplace<static_cast<std::size_t>(K::typingStart)>());
        case K::presenceUpdate: return read(payload, out.emplace<static_cast<std::size_t>(K::presenceUpdate)>());
        case K::messageReactionAdd:
            return read(payload, out.emplace<static_cast<std::size_t>(K::messageReactionAdd)>());
        case K::readStateUpdate: return read(payload, out.emplace<static_cast<std::size_t>(K::readStateUpdate)>());
        // A known kind without a case fails instead of giving an event with no content. A kind
        // added to gateway_events() therefore needs a case here, or the walk of that input returns
        // nullopt.
        default: return false;
    }
}

// Parses the padded text and walks it into a T; nullopt when either fails.
template <class T>
std::optional<T> parse(simdjson::dom::parser& parser, const simdjson::padded_string& text) {
    // The root refers to the parser's memory, which the next parse with the same parser
    // overwrites. The caller passes the parser in so that its buffers are reused from one document
    // to the next.
    El root;
    if (parser.parse(text).get(root)) return std::nullopt;
    // T is built inside the optional and filled there, so the finished struct need not be moved
    // into it. If the walk fails, the partly filled T is discarded and the caller sees only
    // nullopt.
    std::optional<T> out(std::in_place);
    if (!read(root, *out)) return std::nullopt;
    return out;
}

}  // namespace walk
