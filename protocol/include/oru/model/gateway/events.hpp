#pragma once

// Gateway dispatch events: one `Event` per dispatch, named by its event name and
// carrying one payload record, and the payload records no other header defines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oru/model/account/linked_ids.hpp"
#include "oru/model/account/notification_settings.hpp"
#include "oru/model/account/preferences.hpp"
#include "oru/model/account/user.hpp"
#include "oru/wire/gateway.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/tags.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/message/interactions.hpp"
#include "oru/model/message/message.hpp"
#include "oru/model/shell/snapshot.hpp"
#include "oru/model/voice/voice.hpp"

namespace oru::model {

struct MessageDelete {
    Snowflake id;
    Snowflake channel_id;
    friend bool operator==(const MessageDelete&, const MessageDelete&) = default;
};

struct ChannelDelete {
    Snowflake id;
    Snowflake guild_id;
    friend bool operator==(const ChannelDelete&, const ChannelDelete&) = default;
};

struct GuildMemberRemove {
    Snowflake guild_id;
    Snowflake user_id;
    friend bool operator==(const GuildMemberRemove&, const GuildMemberRemove&) = default;
};

struct TypingStart {
    Snowflake channel_id;
    Snowflake user_id;
    friend bool operator==(const TypingStart&, const TypingStart&) = default;
};

struct GuildRoleDelete {
    Snowflake guild_id;
    Snowflake role_id;
    friend bool operator==(const GuildRoleDelete&, const GuildRoleDelete&) = default;
};

struct DmDelete {
    Snowflake id;
    friend bool operator==(const DmDelete&, const DmDelete&) = default;
};

struct GuildDelete {
    Snowflake guild_id;
    friend bool operator==(const GuildDelete&, const GuildDelete&) = default;
};

// The guild's pending join requests after a new one came in.
struct JoinRequestCount {
    Snowflake guild_id;
    std::uint32_t count = 0;
    friend bool operator==(const JoinRequestCount&, const JoinRequestCount&) = default;
};

struct Nudge {
    Snowflake guild_id;
    User from;
    friend bool operator==(const Nudge&, const Nudge&) = default;
};

// The guild's new tag, as the members who wear it show it; none when the guild has
// no tag any more.
struct GuildTagUpdate {
    Snowflake guild_id;
    std::optional<WornTag> tag;
    friend bool operator==(const GuildTagUpdate&, const GuildTagUpdate&) = default;
};

// The guild's whole emoji list.
struct GuildEmojisUpdate {
    Snowflake guild_id;
    std::vector<CustomEmoji> emojis;
    friend bool operator==(const GuildEmojisUpdate&, const GuildEmojisUpdate&) = default;
};

// A reaction added or removed; no guild in a direct-message channel.
struct MessageReaction {
    Snowflake channel_id;
    Snowflake message_id;
    std::optional<Snowflake> guild_id;
    Snowflake user_id;
    ReactionEmoji emoji;
    std::optional<Snowflake> message_author_id;
    friend bool operator==(const MessageReaction&, const MessageReaction&) = default;
};

struct MessageReactionRemoveAll {
    Snowflake channel_id;
    Snowflake message_id;
    std::optional<Snowflake> guild_id;
    friend bool operator==(const MessageReactionRemoveAll&, const MessageReactionRemoveAll&) = default;
};

struct MessageReactionRemoveEmoji {
    Snowflake channel_id;
    Snowflake message_id;
    std::optional<Snowflake> guild_id;
    ReactionEmoji emoji;
    friend bool operator==(const MessageReactionRemoveEmoji&, const MessageReactionRemoveEmoji&) = default;
};

// The transcription of a voice attachment finished, or failed.
struct AttachmentTranscript {
    Snowflake channel_id;
    Snowflake message_id;
    Snowflake attachment_id;
    std::string text;
    std::string language;
    std::uint32_t duration_ms = 0;
    std::string model;
    bool failed = false;
    friend bool operator==(const AttachmentTranscript&, const AttachmentTranscript&) = default;
};

// One signalling message of a peer-to-peer stream between a sharer and a viewer.
// `data` belongs to the code that handles the signal and is carried unread.
struct P2pSignal {
    Snowflake session_id;
    Snowflake guild_id;
    Snowflake channel_id;
    Snowflake sharer_id;
    Snowflake viewer_id;
    std::optional<Snowflake> from;
    P2pSignalKind kind = P2pSignalKind::unknown;
    std::optional<std::string> data;
    std::optional<P2pEndReason> reason;
    friend bool operator==(const P2pSignal&, const P2pSignal&) = default;
};

// One signalling message between the two users of a direct pair in a voice channel.
struct DirectSignal {
    Snowflake pair_id;
    Snowflake guild_id;
    Snowflake channel_id;
    Snowflake offerer_id;
    Snowflake answerer_id;
    std::optional<Snowflake> from;
    DirectSignalKind kind = DirectSignalKind::unknown;
    std::optional<std::string> data;
    std::optional<DirectCloseReason> reason;
    friend bool operator==(const DirectSignal&, const DirectSignal&) = default;
};

// The media room of a voice channel was reset; `path` is the channel's path from now on.
struct VoiceRoomReset {
    Snowflake guild_id;
    Snowflake channel_id;
    VoicePath path = VoicePath::unknown;
    VoiceResetReason reason = VoiceResetReason::other;
    friend bool operator==(const VoiceRoomReset&, const VoiceRoomReset&) = default;
};

// An event whose name the client did not recognise: it keeps the name it arrived
// with, drops its payload unread and is never handed on.
struct UnknownEvent {
    std::string event_type;
    friend bool operator==(const UnknownEvent&, const UnknownEvent&) = default;
};

// One gateway dispatch. Several events share a payload type, so the alternatives are
// told apart by index: build one with `make_event<EventKind::x>(payload)` and ask its
// kind with `event_kind`.
using Event =
    std::variant<Message, Message, MessageDelete, Channel, Channel, ChannelDelete, GuildMember, GuildMemberRemove,
                 Member, VoiceState, PresenceUpdate, StatusSetting, User, TypingStart, GuildSnapshot, Guild, Role, Role,
                 GuildRoleDelete, DmChannel, DmChannel, DmDelete, Relationship, RelationshipRemove, Nudge, ReadState,
                 Interaction, Message, NotificationSettings, Preferences, GuildDelete, JoinRequestCount,
                 JoinRequestUpdate, MessageReaction, MessageReaction, MessageReactionRemoveAll,
                 MessageReactionRemoveEmoji, MessagePollVote, AttachmentTranscript, GuildTagUpdate, GuildEmojisUpdate,
                 P2pSignal, DirectSignal, VoiceRoomReset, UnknownEvent>;

static_assert(std::variant_size_v<Event> == static_cast<std::size_t>(EventKind::unknown) + 1);

[[nodiscard]] inline EventKind event_kind(const Event& event) { return static_cast<EventKind>(event.index()); }

template <EventKind K>
using EventPayload = std::variant_alternative_t<static_cast<std::size_t>(K), Event>;

template <EventKind K, class... Args>
[[nodiscard]] Event make_event(Args&&... args) {
    return Event(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<Args>(args)...);
}

}  // namespace oru::model
