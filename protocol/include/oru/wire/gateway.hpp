/*
 * Declares the enumerations of gateway frames and signalling together with the text each value has
 * on the wire. One ORU_WIRE_ENUM call makes both the one-byte enum and its EnumInfo table, and
 * wire_name and enum_from_wire go between them by index, so an enumerator and its name must stand
 * at the same place in both lists. The compiler compares only the lengths, so a swapped pair of
 * names would still build and be read as the wrong value. enum_from_wire turns an unrecognised
 * name into the catch-all, unknown or other, except for GatewayOp, which has none and yields no
 * value.
 */
#pragma once

// The gateway enumerations of the protocol with their wire names, in declaration order.

#include "oru/wire/enum_info.hpp"

// "offer" sits at index 1 and reads as P2pSignalKind::offer, while a name outside the list, say
// "renew", takes index 6, unknown. The original text is then gone: wire_name gives back "unknown",
// not "renew". A reader that has to tell a listed name from one the catch-all took needs
// enum_from_wire_exact. A kind inserted in the middle shifts the value of those after it, but not
// their wire names.
ORU_WIRE_ENUM(oru::model, P2pSignalKind, unknown, (watch, offer, answer, candidate, end, failed, unknown),
              ("watch", "offer", "answer", "candidate", "end", "failed", "unknown"))

ORU_WIRE_ENUM(oru::model, P2pEndReason, other,
              (stopped, unwatched, left, refused, full, permission, replaced, expired, unreachable, other),
              ("stopped", "unwatched", "left", "refused", "full", "permission", "replaced", "expired", "unreachable",
               "other"))

ORU_WIRE_ENUM(oru::model, DirectSignalKind, unknown,
              (open, offer, answer, candidate, restart, connected, failed, close, unknown),
              ("open", "offer", "answer", "candidate", "restart", "connected", "failed", "close", "unknown"))

ORU_WIRE_ENUM(oru::model, DirectCloseReason, other,
              (left, pathChanged, permission, expired, unreachable, timeout, other),
              ("left", "pathChanged", "permission", "expired", "unreachable", "timeout", "other"))

ORU_WIRE_ENUM(oru::model, VoiceResetReason, other, (pathChanged, other), ("pathChanged", "other"))

// The events in declaration order; an event's kind is its index in `Event`.
ORU_WIRE_ENUM(oru::model, EventKind, unknown,
              (messageCreate, messageUpdate, messageDelete, channelCreate, channelUpdate, channelDelete, guildMemberAdd,
               guildMemberRemove, guildMemberUpdate, voiceStateUpdate, presenceUpdate, statusSettingUpdate, userUpdate,
               typingStart, guildCreate, guildUpdate, guildRoleCreate, guildRoleUpdate, guildRoleDelete, dmCreate,
               dmUpdate, dmDelete, relationshipAdd, relationshipRemove, nudge, readStateUpdate, interactionCreate,
               ephemeralMessage, notificationSettingsUpdate, preferencesUpdate, guildDelete, joinRequestCreate,
               joinRequestUpdate, messageReactionAdd, messageReactionRemove, messageReactionRemoveAll,
               messageReactionRemoveEmoji, messagePollVote, attachmentTranscript, guildTagUpdate, guildEmojisUpdate,
               p2pSignal, directSignal, voiceRoomReset, unknown),
              ("messageCreate", "messageUpdate", "messageDelete", "channelCreate", "channelUpdate", "channelDelete",
               "guildMemberAdd", "guildMemberRemove", "guildMemberUpdate", "voiceStateUpdate", "presenceUpdate",
               "statusSettingUpdate", "userUpdate", "typingStart", "guildCreate", "guildUpdate", "guildRoleCreate",
               "guildRoleUpdate", "guildRoleDelete", "dmCreate", "dmUpdate", "dmDelete", "relationshipAdd",
               "relationshipRemove", "nudge", "readStateUpdate", "interactionCreate", "ephemeralMessage",
               "notificationSettingsUpdate", "preferencesUpdate", "guildDelete", "joinRequestCreate",
               "joinRequestUpdate", "messageReactionAdd", "messageReactionRemove", "messageReactionRemoveAll",
               "messageReactionRemoveEmoji", "messagePollVote", "attachmentTranscript", "guildTagUpdate",
               "guildEmojisUpdate", "p2pSignal", "directSignal", "voiceRoomReset", "unknown"))

// The operation of a gateway frame, its "op".
ORU_WIRE_ENUM(oru::model, GatewayOp, ORU_NO_CATCH_ALL,
              (hello, identify, ready, dispatch, heartbeat, heartbeatAck, resume, resumed, updatePresence, reconnect,
               invalidSession),
              ("hello", "identify", "ready", "dispatch", "heartbeat", "heartbeatAck", "resume", "resumed",
               "updatePresence", "reconnect", "invalidSession"))
