// Record tables of the front-end payloads.

#include "oru/codec/shell/payloads.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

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
    static constexpr auto fields =
        json::fields(field("on", &R::on), field("paused", &R::paused), field("preview", &R::preview),
                     field("deviceId", &R::device_id).default_none().skip_if_none(),
                     field("deviceLost", &R::device_lost).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::NotificationPayload> {
    using R = m::NotificationPayload;
    static constexpr std::string_view name = "NotificationPayload";
    static constexpr auto fields = json::fields(
        field("kind", &R::kind), field("guildId", &R::guild_id), field("channelId", &R::channel_id),
        field("messageId", &R::message_id), field("authorId", &R::author_id),
        field("authorAvatar", &R::author_avatar).skip_if_none(), field("title", &R::title), field("body", &R::body),
        field("group", &R::group), field("deepLink", &R::deep_link), field("sound", &R::sound));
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
    static constexpr auto fields = json::fields(field("channelId", &R::channel_id), field("messageId", &R::message_id),
                                                field("reactions", &R::reactions));
};

ORU_JSON_DEFINE_RECORD(oru::model::CameraDevice)
ORU_JSON_DEFINE_RECORD(oru::model::CameraState)
ORU_JSON_DEFINE_RECORD(oru::model::NotificationPayload)
ORU_JSON_DEFINE_RECORD(oru::model::PollUpdate)
ORU_JSON_DEFINE_RECORD(oru::model::ReactionsUpdate)
namespace oru::codec {

void write_user_fields_json(json::Writer& w, const model::User& user) {
    const std::string object = json::to_text(user);
    // The user object always holds its id, so there is a member between the braces.
    w.raw(std::string_view(object).substr(1, object.size() - 2));
}

}  // namespace oru::codec
