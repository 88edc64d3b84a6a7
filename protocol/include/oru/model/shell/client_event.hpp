#pragma once

// Client events: every change the front end must see leaves the client core as one
// ClientEvent, carried to the page on "client://event" as {"type": name, "data": …}.
// Each kind has one data value; several kinds share a data type (UserFlag for
// speaking, stream and watching; RawJson for what the voice, video and direct-call
// code writes with its own writers).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "oru/model/account/account.hpp"
#include "oru/model/account/notification_settings.hpp"
#include "oru/model/account/preferences.hpp"
#include "oru/model/account/user.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/common/limits.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/message/translation.hpp"
#include "oru/model/shell/payloads.hpp"
#include "oru/model/shell/snapshot.hpp"
#include "oru/model/voice/audio.hpp"
#include "oru/model/voice/share.hpp"

namespace oru::model {

// The kinds, in the order of their names on the wire.
enum class ClientEventKind : std::uint8_t {
    connection,
    snapshot,
    guild,
    permissions,
    gateway,
    readState,
    reactions,
    poll,
    transcript,
    messageAck,
    messageFailed,
    voice,
    voiceNotice,
    speaking,
    audioLevels,
    deviceError,
    deviceRecovered,
    stream,
    roomCamera,
    shareState,
    p2pShare,
    p2pWatchEnded,
    directPair,
    cameras,
    cameraState,
    uploadProgress,
    voiceStats,
    watching,
    error,
    notificationSettings,
    personalSettings,
    entitlements,
    notification
};

// Data already written as compact JSON text by its own record writer.
struct RawJson {
    std::string text;
};

struct PermissionsChange {
    Snowflake guild_id;
    Permissions permissions;
    std::vector<ChannelPermissions> channel_permissions;

    friend bool operator==(const PermissionsChange&, const PermissionsChange&) = default;
};

struct MessageAck {
    std::string nonce;
    Message message;

    friend bool operator==(const MessageAck&, const MessageAck&) = default;
};

struct MessageFailed {
    std::string nonce;
    ClientError error;
};

// speaking {userId, speaking}, stream {userId, live}, watching {userId, watching}.
struct UserFlag {
    Snowflake user_id;
    bool value = false;
};

struct DeviceError {
    bool input = true;
    std::string message;

    friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

struct DeviceRecovered {
    bool input = true;

    friend bool operator==(const DeviceRecovered&, const DeviceRecovered&) = default;
};

struct UploadProgress {
    std::string upload_id;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;

    friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

using ClientEventPayload =
    std::variant<ConnectionStatus, ClientSnapshot, GuildSnapshot, PermissionsChange, Event, ReadState, ReactionsUpdate,
                 PollUpdate, TranscriptUpdate, MessageAck, MessageFailed, VoiceStatus, VoiceNotice, UserFlag,
                 AudioLevels, DeviceError, DeviceRecovered, ShareState, UploadProgress, ClientError,
                 NotificationSettings, Preferences, MyEntitlements, NotificationPayload, RawJson>;

struct ClientEvent {
    ClientEventKind kind;
    ClientEventPayload payload;

    static ClientEvent connection(ConnectionStatus s) { return {ClientEventKind::connection, std::move(s)}; }
    static ClientEvent snapshot(ClientSnapshot s) { return {ClientEventKind::snapshot, std::move(s)}; }
    static ClientEvent guild(GuildSnapshot g) { return {ClientEventKind::guild, std::move(g)}; }
    // Built where it stays: an event (a message with its text and lists) is moved once.
    static ClientEvent gateway(Event&& e) {
        return {ClientEventKind::gateway, ClientEventPayload(std::in_place_type<Event>, std::move(e))};
    }
    static ClientEvent read_state(ReadState r) { return {ClientEventKind::readState, std::move(r)}; }
    static ClientEvent message_ack(std::string nonce, Message m) {
        return {ClientEventKind::messageAck, MessageAck{std::move(nonce), std::move(m)}};
    }
    static ClientEvent message_failed(std::string nonce, ClientError e) {
        return {ClientEventKind::messageFailed, MessageFailed{std::move(nonce), std::move(e)}};
    }
    static ClientEvent error(ClientError e) { return {ClientEventKind::error, std::move(e)}; }
};

}  // namespace oru::model
