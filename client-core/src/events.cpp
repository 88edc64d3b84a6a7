// The event hub and the JSON form of client events.

#include "oru/client_core/events.hpp"

#include <array>
#include <cmath>

#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/common/limits.hpp"
#include "oru/codec/voice/audio.hpp"
#include "oru/codec/voice/share.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"

namespace oru::client_core {

namespace {

constexpr std::array<std::string_view, 33> event_names = {
    "connection", "snapshot", "guild", "permissions", "gateway", "readState", "reactions", "poll", "transcript",
    "messageAck", "messageFailed", "voice", "voiceNotice", "speaking", "audioLevels", "deviceError",
    "deviceRecovered", "stream", "roomCamera", "shareState", "p2pShare", "p2pWatchEnded", "directPair",
    "cameras", "cameraState", "uploadProgress", "voiceStats", "watching", "error", "notificationSettings",
    "personalSettings", "entitlements", "notification"};

constexpr std::array<std::string_view, 7> notification_kinds = {"message", "mention", "reply", "dm",
                                                               "friendRequest", "nudge", "reaction"};

void id(json::Writer& w, std::string_view key, model::Snowflake v) {
    w.key(key);
    w.decimal_string(v.value);
}

void optional_id(json::Writer& w, std::string_view key, const std::optional<model::Snowflake>& v) {
    w.key(key);
    if (v) w.decimal_string(v->value);
    else w.null();
}

void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
}

template <class T>
void record(json::Writer& w, const T& v) {
    json::Codec<T>::write(w, v);
}

struct DataWriter {
    json::Writer& w;
    ClientEventKind kind;

    json::Result<void> operator()(const model::ConnectionStatus& v) { record(w, v); return {}; }
    json::Result<void> operator()(const model::ClientSnapshot& v) { codec::client_snapshot_to_json(w, v); return {}; }
    json::Result<void> operator()(const model::GuildSnapshot& v) { record(w, v); return {}; }
    json::Result<void> operator()(const PermissionsChange& v) {
        w.begin_object();
        id(w, "guildId", v.guild_id);
        w.key("permissions");
        w.decimal_string(v.permissions.bits);
        w.key("channelPermissions");
        record(w, v.channel_permissions);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const model::Event& v) { return codec::event_to_json(w, v); }
    json::Result<void> operator()(const model::ReadState& v) {
        w.begin_object();
        id(w, "channelId", v.channel_id);
        if (v.last_read_message_id) id(w, "lastReadMessageId", *v.last_read_message_id);
        if (v.last_message_id) id(w, "lastMessageId", *v.last_message_id);
        if (v.unread_count != 0) { w.key("unreadCount"); w.u64(v.unread_count); }
        if (v.mention_count != 0) { w.key("mentionCount"); w.u64(v.mention_count); }
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const ReactionsChange& v) {
        w.begin_object();
        id(w, "channelId", v.channel_id);
        id(w, "messageId", v.message_id);
        w.key("reactions");
        record(w, v.reactions);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const PollChange& v) {
        w.begin_object();
        id(w, "channelId", v.channel_id);
        id(w, "messageId", v.message_id);
        w.key("poll");
        record(w, v.poll);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const MessageAck& v) {
        w.begin_object();
        w.key("nonce");
        w.string(v.nonce);
        w.key("message");
        record(w, v.message);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const MessageFailed& v) {
        codec::write_message_failed_json(w, v.nonce, v.error);
        return {};
    }
    json::Result<void> operator()(const model::VoiceStatus& v) { record(w, v); return {}; }
    json::Result<void> operator()(const model::VoiceNotice& v) { codec::voice_notice_to_json(w, v); return {}; }
    json::Result<void> operator()(const UserFlag& v) {
        w.begin_object();
        id(w, "userId", v.user_id);
        w.key(kind == ClientEventKind::speaking ? "speaking" : kind == ClientEventKind::stream ? "live" : "watching");
        w.boolean(v.value);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const AudioLevels& v) { record(w, v); return {}; }
    json::Result<void> operator()(const DeviceError& v) {
        w.begin_object();
        w.key("input");
        w.boolean(v.input);
        w.key("message");
        w.string(v.message);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const DeviceRecovered& v) {
        w.begin_object();
        w.key("input");
        w.boolean(v.input);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const ShareState& v) { record(w, v); return {}; }
    json::Result<void> operator()(const UploadProgress& v) {
        w.begin_object();
        w.key("uploadId");
        w.string(v.upload_id);
        w.key("sent");
        w.u64(v.sent);
        w.key("total");
        w.u64(v.total);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const model::ClientError& v) { codec::write_error_reply_json(w, v); return {}; }
    json::Result<void> operator()(const model::NotificationSettings& v) { record(w, v); return {}; }
    json::Result<void> operator()(const model::Preferences& v) { record(w, v); return {}; }
    json::Result<void> operator()(const model::MyEntitlements& v) { record(w, v); return {}; }
    json::Result<void> operator()(const DesktopNotification& v) {
        w.begin_object();
        w.key("kind");
        w.string(notification_kinds[static_cast<std::size_t>(v.kind)]);
        optional_id(w, "guildId", v.guild_id);
        optional_id(w, "channelId", v.channel_id);
        optional_id(w, "messageId", v.message_id);
        optional_id(w, "authorId", v.author_id);
        optional_text(w, "authorAvatar", v.author_avatar);
        w.key("title");
        w.string(v.title);
        w.key("body");
        w.string(v.body);
        w.key("group");
        w.string(v.group);
        optional_text(w, "deepLink", v.deep_link);
        w.key("sound");
        w.boolean(v.sound);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const RawJson& v) { w.raw(v.text); return {}; }
};

}  // namespace

std::string_view client_event_name(ClientEventKind kind) { return event_names[static_cast<std::size_t>(kind)]; }

json::Result<std::string> client_event_data_json(const ClientEvent& event) {
    std::string out;
    json::Writer w(out);
    if (auto r = std::visit(DataWriter{w, event.kind}, event.payload); !r) return std::unexpected(std::move(r.error()));
    return out;
}

json::Result<std::string> serialize_client_event(const ClientEvent& event) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(client_event_name(event.kind));
    w.key("data");
    if (auto r = std::visit(DataWriter{w, event.kind}, event.payload); !r) return std::unexpected(std::move(r.error()));
    w.end_object();
    return out;
}

EventReceiver EventHub::subscribe() {
    auto [sender, receiver] = base::make_channel<ClientEvent>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(sender));
    return std::move(receiver);
}

void EventHub::emit(ClientEvent event) {
    std::lock_guard lock(mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        if (it->send(event)) {
            ++it;
        } else {
            it = subscribers_.erase(it);
        }
    }
}

std::size_t EventHub::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

}  // namespace oru::client_core
