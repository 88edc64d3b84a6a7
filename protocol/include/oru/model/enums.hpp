/*
 * Pairs scoped enums with their wire strings at compile time, so that generic code can turn one
 * into the other through `EnumInfo`. The enums come first, inside the namespace; a local macro
 * then specialises `EnumInfo` for each of them, giving its type name, its array of strings and the
 * optional index of its catch-all. The two halves are tied together by position alone, so a value
 * has to be added, moved or removed in both at the same place. The header keeps no state and does
 * no conversion of its own.
 */
#pragma once

// The enumerations of the wire model. Each value's index is the position of its wire
// name; a catch-all, where there is one, takes every name outside the list.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "oru/model/enum_info.hpp"

namespace oru::model {

enum class TierId : std::uint8_t { free, velmora, quorin, unknown };
enum class BadgeId : std::uint8_t { founder, earlySupporter, unknown };
// There is no catch-all, so a plan name outside the list has no value to fall back on. `free` is
// the zero value and also where `Guild::plan` starts.
enum class PlanId : std::uint8_t { free, standard, pro, community, internal };
enum class Locale : std::uint8_t { tr, en, de, fr, es };
// `other` is a listed name with its own index, 7, while a name outside the list becomes `unknown`,
// 8. The two must stay distinct.
enum class GuildCategory : std::uint8_t { gaming, music, chat, education, tech, art, sports, other, unknown };
// `public_` carries an underscore because `public` is a keyword; its wire name is plain "public".
enum class GuildAccess : std::uint8_t { inviteOnly, closed, public_, request, unknown };
// The zero value is `category`, not `text`, so the channel records set `ChannelKind::text`
// explicitly. A value-initialised `ChannelKind{}` would be a category.
enum class ChannelKind : std::uint8_t { category, text, voice, announcement, unknown };
// The catch-all is the real value `left`, index 2: an unlisted name such as "justify" becomes
// `left` and can't be told apart from a "left" that was sent. The zero value is `center`.
enum class ChannelNameAlign : std::uint8_t { center, right, left };
enum class VoicePath : std::uint8_t { server, direct, unknown };
enum class AudioProfile : std::uint8_t { voice, hdVoice, studio };
enum class VoiceDevice : std::uint8_t { desktop, mobile };
enum class CameraSource : std::uint8_t { phone, desktop };
enum class StreamMode : std::uint8_t { server, p2p, unknown };
enum class PublishSource : std::uint8_t { microphone, screenShare, screenShareAudio };
enum class VoiceHealth : std::uint8_t { good, fair, poor };
// `none` is an ordinary wire name here, not a fallback for unlisted ones.
enum class StatsFreshness : std::uint8_t { live, stale, none };
enum class DirectPairState : std::uint8_t { connecting, connected, failed, unknown };
enum class Platform : std::uint8_t { windows, macos, linux, ios, android, unknown };
enum class DeviceForm : std::uint8_t { desktop, laptop, tablet, phone, unknown };
enum class PresenceStatus : std::uint8_t { online, idle, doNotDisturb, offline };
// Matches `PresenceStatus` at indexes 0 to 2 but differs at 3, `invisible` against `offline`, so a
// cast between the two would change the meaning.
enum class StatusSetting : std::uint8_t { online, idle, doNotDisturb, invisible };
enum class RelationshipKind : std::uint8_t { friend_, incoming, outgoing, blocked, unknown };
enum class JoinRequestStatus : std::uint8_t { pending, approved, rejected, withdrawn, closed, unknown };
enum class InteractionResponseKind : std::uint8_t { updated, ephemeral, deferred, unknown };
// Unlisted levels become `inherit`, index 3, which is distinct from the explicit level `none`,
// index 2.
enum class NotificationLevel : std::uint8_t { all, mentions, none, inherit };
enum class NotificationKind : std::uint8_t { message, mention, reply, dm, friendRequest, nudge, reaction };
enum class SoundSet : std::uint8_t { klasik, ahsap, kristal, sade, unknown };
enum class SoundEvent : std::uint8_t {
    join, leave, userJoin, userLeave, mute, unmute, deafen, undeafen,
    shareStart, shareStop, shareViewerJoin, message, notification, mention, unknown
};
enum class ButtonStyle : std::uint8_t { primary, secondary, success, danger, link, unknown };
// The catch-all is the first value, `pill`, so shapes appended at the end leave its index at 0.
enum class TagShape : std::uint8_t { pill, rounded, plaque, shield, hexagon };
enum class TagFont : std::uint8_t { sans, serif, mono, rounded, pixel };
enum class MentionParse : std::uint8_t { users, everyone, unknown };
// The `r` is there because an identifier can't start with a digit: `r1080p`, index 1, is "1080p"
// on the wire.
enum class StreamResolution : std::uint8_t { r720p, r1080p, r1440p, r2160p, source };

}  // namespace oru::model

// Spells out one EnumInfo specialisation; undefined again at the end of this header.
#define ORU_MODEL_WIRE_ENUM(E, CATCH_ALL, ...)                                              \
    template <>                                                                             \
    struct oru::model::EnumInfo<oru::model::E> {                                            \
        static constexpr std::string_view name = #E;                                        \
        static constexpr auto wire = std::to_array<std::string_view>({__VA_ARGS__});         \
        static constexpr std::optional<std::size_t> catch_all = CATCH_ALL;                  \
    };

// The number is the catch-all's index: 3 is "unknown" among these four names, and a tier inserted
// before it would make it 4. The macro is used outside the namespace because it spells out
// `oru::model::` itself.
ORU_MODEL_WIRE_ENUM(TierId, 3, "free", "velmora", "quorin", "unknown")
ORU_MODEL_WIRE_ENUM(BadgeId, 2, "founder", "earlySupporter", "unknown")
ORU_MODEL_WIRE_ENUM(PlanId, std::nullopt, "free", "standard", "pro", "community", "internal")
ORU_MODEL_WIRE_ENUM(Locale, std::nullopt, "tr", "en", "de", "fr", "es")
ORU_MODEL_WIRE_ENUM(GuildCategory, 8, "gaming", "music", "chat", "education", "tech",
                    "art", "sports", "other", "unknown")
ORU_MODEL_WIRE_ENUM(GuildAccess, 4, "inviteOnly", "closed", "public", "request", "unknown")
ORU_MODEL_WIRE_ENUM(ChannelKind, 4, "category", "text", "voice", "announcement", "unknown")
ORU_MODEL_WIRE_ENUM(ChannelNameAlign, 2, "center", "right", "left")
ORU_MODEL_WIRE_ENUM(VoicePath, 2, "server", "direct", "unknown")
ORU_MODEL_WIRE_ENUM(AudioProfile, std::nullopt, "voice", "hdVoice", "studio")
ORU_MODEL_WIRE_ENUM(VoiceDevice, std::nullopt, "desktop", "mobile")
ORU_MODEL_WIRE_ENUM(CameraSource, std::nullopt, "phone", "desktop")
ORU_MODEL_WIRE_ENUM(StreamMode, 2, "server", "p2p", "unknown")
ORU_MODEL_WIRE_ENUM(PublishSource, std::nullopt, "microphone", "screenShare", "screenShareAudio")
ORU_MODEL_WIRE_ENUM(VoiceHealth, std::nullopt, "good", "fair", "poor")
ORU_MODEL_WIRE_ENUM(StatsFreshness, std::nullopt, "live", "stale", "none")
ORU_MODEL_WIRE_ENUM(DirectPairState, 3, "connecting", "connected", "failed", "unknown")
ORU_MODEL_WIRE_ENUM(Platform, 5, "windows", "macos", "linux", "ios", "android", "unknown")
ORU_MODEL_WIRE_ENUM(DeviceForm, 4, "desktop", "laptop", "tablet", "phone", "unknown")
ORU_MODEL_WIRE_ENUM(PresenceStatus, std::nullopt, "online", "idle", "doNotDisturb", "offline")
ORU_MODEL_WIRE_ENUM(StatusSetting, std::nullopt, "online", "idle", "doNotDisturb", "invisible")
ORU_MODEL_WIRE_ENUM(RelationshipKind, 4, "friend", "incoming", "outgoing", "blocked", "unknown")
ORU_MODEL_WIRE_ENUM(JoinRequestStatus, 5, "pending", "approved", "rejected", "withdrawn",
                    "closed", "unknown")
ORU_MODEL_WIRE_ENUM(InteractionResponseKind, 3, "updated", "ephemeral", "deferred", "unknown")
ORU_MODEL_WIRE_ENUM(NotificationLevel, 3, "all", "mentions", "none", "inherit")
ORU_MODEL_WIRE_ENUM(NotificationKind, std::nullopt, "message", "mention", "reply", "dm",
                    "friendRequest", "nudge", "reaction")
ORU_MODEL_WIRE_ENUM(SoundSet, 4, "klasik", "ahsap", "kristal", "sade", "unknown")
ORU_MODEL_WIRE_ENUM(SoundEvent, 14, "join", "leave", "userJoin", "userLeave", "mute",
                    "unmute", "deafen", "undeafen", "shareStart", "shareStop",
                    "shareViewerJoin", "message", "notification", "mention", "unknown")
ORU_MODEL_WIRE_ENUM(ButtonStyle, 5, "primary", "secondary", "success", "danger", "link",
                    "unknown")
ORU_MODEL_WIRE_ENUM(TagShape, 0, "pill", "rounded", "plaque", "shield", "hexagon")
ORU_MODEL_WIRE_ENUM(TagFont, 0, "sans", "serif", "mono", "rounded", "pixel")
ORU_MODEL_WIRE_ENUM(MentionParse, 2, "users", "everyone", "unknown")
ORU_MODEL_WIRE_ENUM(StreamResolution, std::nullopt, "720p", "1080p", "1440p", "2160p", "source")

#undef ORU_MODEL_WIRE_ENUM
