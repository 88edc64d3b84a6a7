#pragma once

// Client events: every change the front end must see leaves the client core as one
// ClientEvent, through the event hub. Each subscriber has its own unbounded queue, so
// an emit never waits and never loses an event while the receiver lives.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oru/base/channel.hpp"
#include "oru/json/error.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/shell/snapshot.hpp"
#include "oru/model/voice/audio.hpp"
#include "oru/model/voice/share.hpp"

namespace oru::client_core {

enum class ClientEventKind : std::uint8_t {
    connection, snapshot, guild, permissions, gateway, readState, reactions, poll, transcript,
    messageAck, messageFailed, voice, voiceNotice, speaking, audioLevels, deviceError,
    deviceRecovered, stream, roomCamera, shareState, p2pShare, p2pWatchEnded, directPair,
    cameras, cameraState, uploadProgress, voiceStats, watching, error, notificationSettings,
    personalSettings, entitlements, notification
};

[[nodiscard]] std::string_view client_event_name(ClientEventKind kind);

// Payloads that the voice, video and direct-call code writes with its own record
// writers travel as the compact JSON text of that record.
struct RawJson {
    std::string text;
};

struct PermissionsChange {
    model::Snowflake guild_id;
    model::Permissions permissions;
    std::vector<model::ChannelPermissions> channel_permissions;
};
struct ReactionsChange {
    model::Snowflake channel_id;
    model::Snowflake message_id;
    std::vector<model::Reaction> reactions;
};
struct PollChange {
    model::Snowflake channel_id;
    model::Snowflake message_id;
    model::Poll poll;
};
struct MessageAck {
    std::string nonce;
    model::Message message;
};
struct MessageFailed {
    std::string nonce;
    model::ClientError error;
};
struct UserFlag {  // speaking, stream, watching
    model::Snowflake user_id;
    bool value = false;
};
using model::AudioLevels;
struct DeviceError {
    bool input = true;
    std::string message;
};
struct DeviceRecovered {
    bool input = true;
};
using model::ShareState;
struct UploadProgress {
    std::string upload_id;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
};

enum class NotificationKind : std::uint8_t { message, mention, reply, dm, friendRequest, nudge, reaction };

struct DesktopNotification {
    NotificationKind kind = NotificationKind::message;
    std::optional<model::Snowflake> guild_id;
    std::optional<model::Snowflake> channel_id;
    std::optional<model::Snowflake> message_id;
    std::optional<model::Snowflake> author_id;
    std::optional<std::string> author_avatar;
    std::string title;
    std::string body;
    std::string group;
    std::optional<std::string> deep_link;
    bool sound = false;
};

using ClientEventPayload =
    std::variant<model::ConnectionStatus, model::ClientSnapshot, model::GuildSnapshot, PermissionsChange, model::Event,
                 model::ReadState, ReactionsChange, PollChange, MessageAck, MessageFailed, model::VoiceStatus,
                 model::VoiceNotice, UserFlag, AudioLevels, DeviceError, DeviceRecovered, ShareState, UploadProgress,
                 model::ClientError, model::NotificationSettings, model::Preferences, model::MyEntitlements,
                 DesktopNotification, RawJson>;

struct ClientEvent {
    ClientEventKind kind;
    ClientEventPayload payload;

    static ClientEvent connection(model::ConnectionStatus s) { return {ClientEventKind::connection, std::move(s)}; }
    static ClientEvent snapshot(model::ClientSnapshot s) { return {ClientEventKind::snapshot, std::move(s)}; }
    static ClientEvent guild(model::GuildSnapshot g) { return {ClientEventKind::guild, std::move(g)}; }
    static ClientEvent gateway(model::Event e) { return {ClientEventKind::gateway, std::move(e)}; }
    static ClientEvent read_state(model::ReadState r) { return {ClientEventKind::readState, std::move(r)}; }
    static ClientEvent message_ack(std::string nonce, model::Message m) {
        return {ClientEventKind::messageAck, MessageAck{std::move(nonce), std::move(m)}};
    }
    static ClientEvent message_failed(std::string nonce, model::ClientError e) {
        return {ClientEventKind::messageFailed, MessageFailed{std::move(nonce), std::move(e)}};
    }
    static ClientEvent error(model::ClientError e) { return {ClientEventKind::error, std::move(e)}; }
};

// {"type": name, "data": payload}. Fails only for a gateway event of unknown kind
// ("the enum variant Event::Unknown cannot be serialized").
[[nodiscard]] json::Result<std::string> serialize_client_event(const ClientEvent& event);

// The payload alone.
[[nodiscard]] json::Result<std::string> client_event_data_json(const ClientEvent& event);

using EventReceiver = base::ChannelReceiver<ClientEvent>;

class EventHub {
public:
    // Every event emitted from now on, in emit order. Dropping the receiver ends the
    // subscription at the next emit.
    EventReceiver subscribe();
    // Never blocks and never fails; callable from any thread, under any other lock.
    void emit(ClientEvent event);
    std::size_t subscriber_count() const;

private:
    mutable std::mutex mutex_;
    std::vector<base::ChannelSender<ClientEvent>> subscribers_;
};

}  // namespace oru::client_core
