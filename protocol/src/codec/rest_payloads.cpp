// Record tables of the front-end payloads and of the small request bodies.

#include "oru/codec/rest_payloads.hpp"

#include "oru/codec/rest_support.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;
using oru::codec::SecretText;

template <>
struct json::RecordTable<m::CameraDevice> {
    using R = m::CameraDevice;
    static constexpr std::string_view name = "CameraDevice";
    static constexpr auto fields = json::fields(field("id", &R::id), field("name", &R::name), field("kind", &R::kind));
};

template <>
struct json::RecordTable<m::CameraState> {
    using R = m::CameraState;
    static constexpr std::string_view name = "CameraState";
    static constexpr auto fields = json::fields(
        field("on", &R::on),
        field("paused", &R::paused),
        field("preview", &R::preview),
        field("deviceId", &R::device_id).default_none().skip_if_none(),
        field("deviceLost", &R::device_lost).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::NotificationPayload> {
    using R = m::NotificationPayload;
    static constexpr std::string_view name = "NotificationPayload";
    static constexpr auto fields = json::fields(
        field("kind", &R::kind),
        field("guildId", &R::guild_id),
        field("channelId", &R::channel_id),
        field("messageId", &R::message_id),
        field("authorId", &R::author_id),
        field("authorAvatar", &R::author_avatar).skip_if_none(),
        field("title", &R::title),
        field("body", &R::body),
        field("group", &R::group),
        field("deepLink", &R::deep_link),
        field("sound", &R::sound));
};

template <>
struct json::RecordTable<m::PollUpdate> {
    using R = m::PollUpdate;
    static constexpr std::string_view name = "PollUpdate";
    static constexpr auto fields =
        json::fields(field("channelId", &R::channel_id), field("messageId", &R::message_id), field("poll", &R::poll));
};

template <>
struct json::RecordTable<m::ReactionsUpdate> {
    using R = m::ReactionsUpdate;
    static constexpr std::string_view name = "ReactionsUpdate";
    static constexpr auto fields = json::fields(
        field("channelId", &R::channel_id),
        field("messageId", &R::message_id),
        field("reactions", &R::reactions));
};

// ---- Request bodies -------------------------------------------------------------------

template <>
struct json::RecordTable<m::UsernameBody> {
    static constexpr std::string_view name = "UsernameBody";
    static constexpr auto fields = json::fields(field("username", &m::UsernameBody::username));
};

template <>
struct json::RecordTable<m::OpenDmBody> {
    using R = m::OpenDmBody;
    static constexpr std::string_view name = "OpenDmBody";
    static constexpr auto fields =
        json::fields(field("recipientIds", &R::recipient_ids), field("name", &R::name).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::NameBody> {
    static constexpr std::string_view name = "NameBody";
    static constexpr auto fields = json::fields(field("name", &m::NameBody::name));
};

template <>
struct json::RecordTable<m::PasswordBody> {
    static constexpr std::string_view name = "PasswordBody";
    static constexpr auto fields = json::fields(field("password", &m::PasswordBody::password).with<SecretText>());
};

template <>
struct json::RecordTable<m::UsernamePasswordBody> {
    using R = m::UsernamePasswordBody;
    static constexpr std::string_view name = "UsernamePasswordBody";
    static constexpr auto fields =
        json::fields(field("username", &R::username), field("password", &R::password).with<SecretText>());
};

template <>
struct json::RecordTable<m::TransferBody> {
    using R = m::TransferBody;
    static constexpr std::string_view name = "TransferBody";
    static constexpr auto fields =
        json::fields(field("userId", &R::user_id), field("password", &R::password).with<SecretText>());
};

template <>
struct json::RecordTable<m::TranslateRequest> {
    using R = m::TranslateRequest;
    static constexpr std::string_view name = "TranslateRequest";
    static constexpr auto fields =
        json::fields(field("lang", &R::lang), field("attachmentId", &R::attachment_id).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::TranslationSettingsPatch> {
    using R = m::TranslationSettingsPatch;
    static constexpr std::string_view name = "TranslationSettingsPatch";
    static constexpr auto fields = json::fields(
        field("languages", &R::languages).default_none().skip_if_none(),
        field("auto", &R::auto_translate).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::TranslationConsent> {
    static constexpr std::string_view name = "TranslationConsent";
    static constexpr auto fields = json::fields(field("version", &m::TranslationConsent::version));
};

template <>
struct json::RecordTable<m::SetPlanRequest> {
    static constexpr std::string_view name = "SetPlanRequest";
    static constexpr auto fields = json::fields(field("plan", &m::SetPlanRequest::plan));
};

template <>
struct json::RecordTable<m::VoiceJoinRequest> {
    using R = m::VoiceJoinRequest;
    static constexpr std::string_view name = "VoiceJoinRequest";
    static constexpr auto fields = json::fields(
        field("selfMute", &R::self_mute),
        field("selfDeaf", &R::self_deaf),
        field("replaceOtherDevice", &R::replace_other_device).or_default().skip_if_false(),
        field("direct", &R::direct).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::VoiceMoveRequest> {
    using R = m::VoiceMoveRequest;
    static constexpr std::string_view name = "VoiceMoveRequest";
    static constexpr auto fields = json::fields(
        field("channelId", &R::channel_id),
        field("connectionId", &R::connection_id).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::VoiceModerationRequest> {
    using R = m::VoiceModerationRequest;
    static constexpr std::string_view name = "VoiceModerationRequest";
    static constexpr auto fields = json::fields(
        field("serverMute", &R::server_mute).default_none().skip_if_none(),
        field("serverDeaf", &R::server_deaf).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::P2pShareRequest> {
    using R = m::P2pShareRequest;
    static constexpr std::string_view name = "P2pShareRequest";
    static constexpr auto fields = json::fields(
        field("audio", &R::audio),
        field("width", &R::width).default_none().skip_if_none(),
        field("height", &R::height).default_none().skip_if_none(),
        field("replace", &R::replace).or_default().skip_if_false(),
        field("connectionId", &R::connection_id).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::P2pWatchRequest> {
    static constexpr std::string_view name = "P2pWatchRequest";
    static constexpr auto fields = json::fields(field("userId", &m::P2pWatchRequest::user_id));
};

ORU_JSON_DEFINE_RECORD(oru::model::CameraDevice)
ORU_JSON_DEFINE_RECORD(oru::model::CameraState)
ORU_JSON_DEFINE_RECORD(oru::model::NotificationPayload)
ORU_JSON_DEFINE_RECORD(oru::model::PollUpdate)
ORU_JSON_DEFINE_RECORD(oru::model::ReactionsUpdate)
ORU_JSON_DEFINE_RECORD(oru::model::UsernameBody)
ORU_JSON_DEFINE_RECORD(oru::model::OpenDmBody)
ORU_JSON_DEFINE_RECORD(oru::model::NameBody)
ORU_JSON_DEFINE_RECORD(oru::model::PasswordBody)
ORU_JSON_DEFINE_RECORD(oru::model::UsernamePasswordBody)
ORU_JSON_DEFINE_RECORD(oru::model::TransferBody)
ORU_JSON_DEFINE_RECORD(oru::model::TranslateRequest)
ORU_JSON_DEFINE_RECORD(oru::model::TranslationSettingsPatch)
ORU_JSON_DEFINE_RECORD(oru::model::TranslationConsent)
ORU_JSON_DEFINE_RECORD(oru::model::SetPlanRequest)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceJoinRequest)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceMoveRequest)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceModerationRequest)
ORU_JSON_DEFINE_RECORD(oru::model::P2pShareRequest)
ORU_JSON_DEFINE_RECORD(oru::model::P2pWatchRequest)

namespace oru::codec {

void write_user_fields_json(json::Writer& w, const model::User& user) {
    const std::string object = json::to_text(user);
    // The user object always holds its id, so there is a member between the braces.
    w.raw(std::string_view(object).substr(1, object.size() - 2));
}

}  // namespace oru::codec
