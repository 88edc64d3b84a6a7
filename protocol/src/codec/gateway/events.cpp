// Record tables of the gateway event payloads, and the event writer.

#include "oru/codec/common/services.hpp"
#include "oru/codec/gateway/events.hpp"

#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/settings.hpp"
#include "oru/codec/common/field_lookups.hpp"
#include "oru/codec/common/field_names.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

namespace {

// The emoji of a reaction event: read as any emoji reference, written without an id
// for a Unicode emoji.
struct EventEmoji {
    using T = m::ReactionEmoji;
    // Reading adds no rule of its own: whatever the ReactionEmoji codec accepts, a reaction event
    // accepts too. Only write and to_value below depart from that codec.
    static const char* read_at(json::JsonReader& r, const char* p, T& out) {
        return json::read_value_at<json::Codec<T>>(r, p, out);
    }
    // Hands this codec, not the ReactionEmoji one, to the helper, which is why read_at above has
    // to keep its signature.
    static json::Result<T> read(json::JsonReader& r) { return json::read_in_hand<EventEmoji, T>(r); }
    static json::Result<T> read(json::Value&& v) { return json::Codec<T>::read(std::move(v)); }
    static json::Result<T> read(json::Content&& c) { return json::Codec<T>::read(std::move(c)); }
    // The one place where the text form differs from the model's codec. It ends in
    // write_tag_emoji_json, so a change to that writer shows in each field declared with
    // EventEmoji.
    static void write(json::Writer& w, const T& v) { oru::codec::reaction_emoji_to_json(w, v); }
    // The tree form comes from a different function than the text form above. A change to the
    // shape of one needs the same change in the other, or the two outputs drift apart.
    static json::Value to_value(const T& v) { return oru::codec::tag_emoji_to_value(v); }
    static void debug(std::string& out, const T& v) { json::Codec<T>::debug(out, v); }
};

}  // namespace

// Each entry ties a wire key to a member by pointer. Renaming the C++ member leaves the JSON
// alone, while changing the quoted key changes the protocol.
template <>
struct json::RecordTable<m::MessageDelete> {
    static constexpr std::string_view name = "MessageDelete";
    static constexpr auto fields =
        json::fields(field("id", &m::MessageDelete::id), field("channelId", &m::MessageDelete::channel_id));
};

template <>
struct json::RecordTable<m::ChannelDelete> {
    static constexpr std::string_view name = "ChannelDelete";
    static constexpr auto fields =
        json::fields(field("id", &m::ChannelDelete::id), field("guildId", &m::ChannelDelete::guild_id));
};

template <>
struct json::RecordTable<m::GuildMemberRemove> {
    static constexpr std::string_view name = "GuildMemberRemove";
    static constexpr auto fields = json::fields(field("guildId", &m::GuildMemberRemove::guild_id),
                                                field("userId", &m::GuildMemberRemove::user_id));
};

// Carries just the channel and the user: there is no guild key, so a receiver that needs the guild
// has to find it from the channel.
template <>
struct json::RecordTable<m::TypingStart> {
    static constexpr std::string_view name = "TypingStart";
    static constexpr auto fields =
        json::fields(field("channelId", &m::TypingStart::channel_id), field("userId", &m::TypingStart::user_id));
};

template <>
struct json::RecordTable<m::GuildRoleDelete> {
    static constexpr std::string_view name = "GuildRoleDelete";
    static constexpr auto fields =
        json::fields(field("guildId", &m::GuildRoleDelete::guild_id), field("roleId", &m::GuildRoleDelete::role_id));
};

// The key here is plain "id", while GuildDelete below spells its id "guildId". The two are not
// interchangeable, although each record holds a single id.
template <>
struct json::RecordTable<m::DmDelete> {
    static constexpr std::string_view name = "DmDelete";
    static constexpr auto fields = json::fields(field("id", &m::DmDelete::id));
};

template <>
struct json::RecordTable<m::GuildDelete> {
    static constexpr std::string_view name = "GuildDelete";
    static constexpr auto fields = json::fields(field("guildId", &m::GuildDelete::guild_id));
};

// The count has no or_default, unlike totalVoters in MessagePollVote, so this table does not turn
// a missing count into zero.
template <>
struct json::RecordTable<m::JoinRequestCount> {
    static constexpr std::string_view name = "JoinRequestCount";
    static constexpr auto fields =
        json::fields(field("guildId", &m::JoinRequestCount::guild_id), field("count", &m::JoinRequestCount::count));
};

template <>
struct json::RecordTable<m::Nudge> {
    static constexpr std::string_view name = "Nudge";
    static constexpr auto fields = json::fields(field("guildId", &m::Nudge::guild_id), field("from", &m::Nudge::from));
};

template <>
struct json::RecordTable<m::GuildTagUpdate> {
    static constexpr std::string_view name = "GuildTagUpdate";
    // A tag that does not read leaves the guild without one; the payload still reads.
    static constexpr auto fields = json::fields(field("guildId", &m::GuildTagUpdate::guild_id),
                                                field("tag", &m::GuildTagUpdate::tag).leniently().default_none());
};

// The emojis field has no or_default, unlike the lists of MessagePollVote: this table does not let
// a missing key stand for an empty list.
template <>
struct json::RecordTable<m::GuildEmojisUpdate> {
    static constexpr std::string_view name = "GuildEmojisUpdate";
    static constexpr auto fields =
        json::fields(field("guildId", &m::GuildEmojisUpdate::guild_id), field("emojis", &m::GuildEmojisUpdate::emojis));
};

// A reaction without a guild or a known author is written with those keys left out, not set to
// null: channelId, messageId, userId and emoji remain. Reading such a payload gives none for both.
// The emoji needs EventEmoji, since the default codec would write it in the model's own form.
template <>
struct json::RecordTable<m::MessageReaction> {
    using R = m::MessageReaction;
    static constexpr std::string_view name = "MessageReaction";
    static constexpr auto fields =
        json::fields(field("channelId", &R::channel_id), field("messageId", &R::message_id),
                     field("guildId", &R::guild_id).default_none().skip_if_none(), field("userId", &R::user_id),
                     field("emoji", &R::emoji).with<EventEmoji>(),
                     field("messageAuthorId", &R::message_author_id).default_none().skip_if_none());
};

// Names the message but no user and no emoji, as the event covers all reactions of that message.
// The guild follows the same rule as in MessageReaction: absent reads as none, none is not
// written.
template <>
struct json::RecordTable<m::MessageReactionRemoveAll> {
    using R = m::MessageReactionRemoveAll;
    static constexpr std::string_view name = "MessageReactionRemoveAll";
    static constexpr auto fields = json::fields(field("channelId", &R::channel_id), field("messageId", &R::message_id),
                                                field("guildId", &R::guild_id).default_none().skip_if_none());
};

// The emoji uses the same EventEmoji codec as MessageReaction, so that both events write one emoji
// in the same form and a receiver can match them.
template <>
struct json::RecordTable<m::MessageReactionRemoveEmoji> {
    using R = m::MessageReactionRemoveEmoji;
    static constexpr std::string_view name = "MessageReactionRemoveEmoji";
    static constexpr auto fields = json::fields(field("channelId", &R::channel_id), field("messageId", &R::message_id),
                                                field("guildId", &R::guild_id).default_none().skip_if_none(),
                                                field("emoji", &R::emoji).with<EventEmoji>());
};

// The last three fields may be missing when read and then take their default value. They have no
// skip rule, so they are still written when empty or zero; only guildId disappears from the
// output.
template <>
struct json::RecordTable<m::MessagePollVote> {
    using R = m::MessagePollVote;
    static constexpr std::string_view name = "MessagePollVote";
    static constexpr auto fields =
        json::fields(field("channelId", &R::channel_id), field("guildId", &R::guild_id).default_none().skip_if_none(),
                     field("messageId", &R::message_id), field("userId", &R::user_id),
                     field("answerIds", &R::answer_ids).or_default(), field("results", &R::results).or_default(),
                     field("totalVoters", &R::total_voters).or_default());
};

// The failed flag is written only when true, and a missing key reads as false. durationMs and
// model also tolerate a missing key but are written regardless, while text and language have no
// default at all, even for a failed transcript.
template <>
struct json::RecordTable<m::AttachmentTranscript> {
    using R = m::AttachmentTranscript;
    static constexpr std::string_view name = "AttachmentTranscript";
    static constexpr auto fields =
        json::fields(field("channelId", &R::channel_id), field("messageId", &R::message_id),
                     field("attachmentId", &R::attachment_id), field("text", &R::text), field("language", &R::language),
                     field("durationMs", &R::duration_ms).or_default(), field("model", &R::model).or_default(),
                     field("failed", &R::failed).or_default().skip_if_false());
};

// An unreadable reason becomes none and the signal still reads, but it is then lost if the record
// is written again. The kind field is not lenient: a bad value there fails the whole payload. The
// from and data keys are left out when none.
template <>
struct json::RecordTable<m::P2pSignal> {
    using R = m::P2pSignal;
    static constexpr std::string_view name = "P2pSignal";
    static constexpr auto fields =
        json::fields(field("sessionId", &R::session_id), field("guildId", &R::guild_id),
                     field("channelId", &R::channel_id), field("sharerId", &R::sharer_id),
                     field("viewerId", &R::viewer_id), field("from", &R::from).default_none().skip_if_none(),
                     field("kind", &R::kind), field("data", &R::data).default_none().skip_if_none(),
                     field("reason", &R::reason).leniently().default_none().skip_if_none());
};

// Follows P2pSignal with pairId, offererId and answererId in place of sessionId, sharerId and
// viewerId. The rules for from, data and reason are the same in both tables, so a change to one
// usually concerns the other.
template <>
struct json::RecordTable<m::DirectSignal> {
    using R = m::DirectSignal;
    static constexpr std::string_view name = "DirectSignal";
    static constexpr auto fields =
        json::fields(field("pairId", &R::pair_id), field("guildId", &R::guild_id), field("channelId", &R::channel_id),
                     field("offererId", &R::offerer_id), field("answererId", &R::answerer_id),
                     field("from", &R::from).default_none().skip_if_none(), field("kind", &R::kind),
                     field("data", &R::data).default_none().skip_if_none(),
                     field("reason", &R::reason).leniently().default_none().skip_if_none());
};

// None of the four fields has a default or a lenient reading, so unlike the two signal records
// above, a reason that does not read fails the payload.
template <>
struct json::RecordTable<m::VoiceRoomReset> {
    using R = m::VoiceRoomReset;
    static constexpr std::string_view name = "VoiceRoomReset";
    static constexpr auto fields = json::fields(field("guildId", &R::guild_id), field("channelId", &R::channel_id),
                                                field("path", &R::path), field("reason", &R::reason));
};

// These lines come after the tables because a template may not be specialised once it has been
// used. A new payload needs both parts: its RecordTable above and its line here.
ORU_JSON_DEFINE_RECORD(oru::model::MessageDelete)
ORU_JSON_DEFINE_RECORD(oru::model::ChannelDelete)
ORU_JSON_DEFINE_RECORD(oru::model::GuildMemberRemove)
ORU_JSON_DEFINE_RECORD(oru::model::TypingStart)
ORU_JSON_DEFINE_RECORD(oru::model::GuildRoleDelete)
ORU_JSON_DEFINE_RECORD(oru::model::DmDelete)
ORU_JSON_DEFINE_RECORD(oru::model::GuildDelete)
ORU_JSON_DEFINE_RECORD(oru::model::JoinRequestCount)
ORU_JSON_DEFINE_RECORD(oru::model::Nudge)
ORU_JSON_DEFINE_RECORD(oru::model::GuildTagUpdate)
ORU_JSON_DEFINE_RECORD(oru::model::GuildEmojisUpdate)
ORU_JSON_DEFINE_RECORD(oru::model::MessageReaction)
ORU_JSON_DEFINE_RECORD(oru::model::MessageReactionRemoveAll)
ORU_JSON_DEFINE_RECORD(oru::model::MessageReactionRemoveEmoji)
ORU_JSON_DEFINE_RECORD(oru::model::MessagePollVote)
ORU_JSON_DEFINE_RECORD(oru::model::AttachmentTranscript)
ORU_JSON_DEFINE_RECORD(oru::model::P2pSignal)
ORU_JSON_DEFINE_RECORD(oru::model::DirectSignal)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceRoomReset)

namespace oru::codec {

namespace {

// P is deduced without const or reference, so the comparison below sees the bare payload type.
template <class P>
void write_payload(json::Writer& w, const P& payload) {
    // Preferences has its own writer and must not fall through to the generic codec. The choice is
    // made at compile time, so each payload type instantiates just the branch it uses.
    if constexpr (std::is_same_v<P, model::Preferences>) {
        preferences_to_json(w, payload);
    } else {
        json::Codec<P>::write(w, payload);
    }
}

}  // namespace

// Gives the tag emoji writer a name for reaction events; EventEmoji::write above goes through it.
void reaction_emoji_to_json(json::Writer& w, const model::ReactionEmoji& emoji) { write_tag_emoji_json(w, emoji); }

// Writes the envelope for a known event. An unknown one is refused before anything is written, so
// the writer is left as it was and the caller may still write something else. Codec<Event>::write
// relies on this split: it writes UnknownEvent itself and can therefore ignore the result of this
// call.
[[nodiscard]] json::Result<void> event_to_json(json::Writer& w, const model::Event& event) {
    if (std::holds_alternative<model::UnknownEvent>(event)) return json::fail(std::string(unknown_event_error));
    w.begin_object();
    // The name goes before the payload on purpose of speed when read back: read_event_in_one_pass
    // accepts only "t" followed by "d", and the reverse order drops to the slower two-step
    // reading.
    w.key("t");
    // The name is derived from the alternative the event holds, so it cannot disagree with the
    // payload. A messageCreate event gives {"t":"messageCreate","d":{...}}.
    w.string(oru::wire::wire_name(model::event_kind(event)));
    w.key("d");
    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            // std::visit compiles this lambda for every alternative, UnknownEvent included, so the
            // type has to be excluded here although the early return already keeps it out at run
            // time. Without that return, "d" would be left with no value.
            if constexpr (!std::is_same_v<P, model::UnknownEvent>) write_payload(w, payload);
        },
        event);
    w.end_object();
    return {};
}

}  // namespace oru::codec

// These functions offer the lookup for five payload types as plain functions, so callers need
// neither the template nor the record tables. An empty result means that the key names no field of
// that record.
std::optional<std::size_t> oru::codec::message_reaction_field_from_name(std::string_view key) {
    return field_number_from_name<m::MessageReaction>(key);
}
std::optional<std::size_t> oru::codec::message_reaction_remove_all_field_from_name(std::string_view key) {
    return field_number_from_name<m::MessageReactionRemoveAll>(key);
}
std::optional<std::size_t> oru::codec::message_reaction_remove_emoji_field_from_name(std::string_view key) {
    return field_number_from_name<m::MessageReactionRemoveEmoji>(key);
}
std::optional<std::size_t> oru::codec::message_poll_vote_field_from_name(std::string_view key) {
    return field_number_from_name<m::MessagePollVote>(key);
}
std::optional<std::size_t> oru::codec::attachment_transcript_field_from_name(std::string_view key) {
    return field_number_from_name<m::AttachmentTranscript>(key);
}
// The same lookups for keys held as raw bytes. Each record has one function of either kind, so a
// payload type added to one group belongs in the other as well.
std::optional<std::size_t> oru::codec::message_reaction_field_from_bytes(std::span<const std::uint8_t> key) {
    return field_number_from_bytes<m::MessageReaction>(key);
}
std::optional<std::size_t> oru::codec::message_reaction_remove_all_field_from_bytes(std::span<const std::uint8_t> key) {
    return field_number_from_bytes<m::MessageReactionRemoveAll>(key);
}
std::optional<std::size_t> oru::codec::message_reaction_remove_emoji_field_from_bytes(
    std::span<const std::uint8_t> key) {
    return field_number_from_bytes<m::MessageReactionRemoveEmoji>(key);
}
std::optional<std::size_t> oru::codec::message_poll_vote_field_from_bytes(std::span<const std::uint8_t> key) {
    return field_number_from_bytes<m::MessagePollVote>(key);
}
std::optional<std::size_t> oru::codec::attachment_transcript_field_from_bytes(std::span<const std::uint8_t> key) {
    return field_number_from_bytes<m::AttachmentTranscript>(key);
}
