// The JSON form of client events.

#include "oru/codec/shell/client_event.hpp"

#include <array>

#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/codec/common/limits.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/message/translation.hpp"
#include "oru/codec/shell/payloads.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/codec/voice/audio.hpp"
#include "oru/codec/voice/share.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::PermissionsChange> {
    using R = m::PermissionsChange;
    static constexpr std::string_view name = "PermissionsChange";
    static constexpr auto fields = json::fields(field("guildId", &R::guild_id), field("permissions", &R::permissions),
                                                field("channelPermissions", &R::channel_permissions));
};

template <>
struct json::RecordTable<m::MessageAck> {
    using R = m::MessageAck;
    static constexpr std::string_view name = "MessageAck";
    static constexpr auto fields = json::fields(field("nonce", &R::nonce), field("message", &R::message));
};

template <>
struct json::RecordTable<m::DeviceError> {
    using R = m::DeviceError;
    static constexpr std::string_view name = "DeviceError";
    static constexpr auto fields = json::fields(field("input", &R::input), field("message", &R::message));
};

template <>
struct json::RecordTable<m::DeviceRecovered> {
    using R = m::DeviceRecovered;
    static constexpr std::string_view name = "DeviceRecovered";
    static constexpr auto fields = json::fields(field("input", &R::input));
};

template <>
struct json::RecordTable<m::UploadProgress> {
    using R = m::UploadProgress;
    static constexpr std::string_view name = "UploadProgress";
    static constexpr auto fields =
        json::fields(field("uploadId", &R::upload_id), field("sent", &R::sent), field("total", &R::total));
};

ORU_JSON_DEFINE_RECORD(oru::model::PermissionsChange)
ORU_JSON_DEFINE_RECORD(oru::model::MessageAck)
ORU_JSON_DEFINE_RECORD(oru::model::DeviceError)
ORU_JSON_DEFINE_RECORD(oru::model::DeviceRecovered)
ORU_JSON_DEFINE_RECORD(oru::model::UploadProgress)

namespace oru::codec {

namespace {

constexpr std::array<std::string_view, 33> event_names = {
    "connection",       "snapshot",       "guild",       "permissions",   "gateway",         "readState",
    "reactions",        "poll",           "transcript",  "messageAck",    "messageFailed",   "voice",
    "voiceNotice",      "speaking",       "audioLevels", "deviceError",   "deviceRecovered", "stream",
    "roomCamera",       "shareState",     "p2pShare",    "p2pWatchEnded", "directPair",      "cameras",
    "cameraState",      "uploadProgress", "voiceStats",  "watching",      "error",           "notificationSettings",
    "personalSettings", "entitlements",   "notification"};

void id(json::Writer& w, std::string_view key, m::Snowflake v) {
    w.key(key);
    w.decimal_string(v.value);
}

struct DataWriter {
    json::Writer& w;
    m::ClientEventKind kind;

    // Every data record writes with its own table.
    template <class T>
    requires json::is_record<T> json::Result<void>
    operator()(const T& v) {
        json::Codec<T>::write(w, v);
        return {};
    }
    json::Result<void> operator()(const m::ClientSnapshot& v) {
        client_snapshot_to_json(w, v);
        return {};
    }
    json::Result<void> operator()(const m::Event& v) { return event_to_json(w, v); }
    // Only what the read state says: the ids when known, the counts when not zero.
    json::Result<void> operator()(const m::ReadState& v) {
        w.begin_object();
        id(w, "channelId", v.channel_id);
        if (v.last_read_message_id) id(w, "lastReadMessageId", *v.last_read_message_id);
        if (v.last_message_id) id(w, "lastMessageId", *v.last_message_id);
        if (v.unread_count != 0) {
            w.key("unreadCount");
            w.u64(v.unread_count);
        }
        if (v.mention_count != 0) {
            w.key("mentionCount");
            w.u64(v.mention_count);
        }
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const m::MessageFailed& v) {
        write_message_failed_json(w, v.nonce, v.error);
        return {};
    }
    json::Result<void> operator()(const m::VoiceNotice& v) {
        voice_notice_to_json(w, v);
        return {};
    }
    json::Result<void> operator()(const m::UserFlag& v) {
        w.begin_object();
        id(w, "userId", v.user_id);
        w.key(kind == m::ClientEventKind::speaking ? "speaking"
              : kind == m::ClientEventKind::stream ? "live"
                                                   : "watching");
        w.boolean(v.value);
        w.end_object();
        return {};
    }
    json::Result<void> operator()(const m::ClientError& v) {
        write_error_reply_json(w, v);
        return {};
    }
    json::Result<void> operator()(const m::RawJson& v) {
        w.raw(v.text);
        return {};
    }
};

}  // namespace

std::string_view client_event_name(m::ClientEventKind kind) { return event_names[static_cast<std::size_t>(kind)]; }

[[nodiscard]] json::Result<std::string> client_event_data_json(const m::ClientEvent& event) {
    std::string out;
    json::Writer w(out);
    if (auto r = std::visit(DataWriter{w, event.kind}, event.payload); !r) return std::unexpected(std::move(r.error()));
    return out;
}

[[nodiscard]] json::Result<std::string> serialize_client_event(const m::ClientEvent& event) {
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

}  // namespace oru::codec
