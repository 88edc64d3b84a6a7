// Record tables of the notification settings.

#include "oru/codec/account/notification_settings.hpp"

#include "oru/codec/common/field_lookups.hpp"
#include "oru/codec/common/field_names.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;
using oru::codec::Rfc3339Ms;

// Map from snowflake id to a nested record. The guild, category, channel and direct-message maps
// below share it, so a change of key form here changes them together.
template <class T>
using ById = oru::codec::SnowflakeMapOf<json::Codec<T>, T>;

// A missing switch reads as true, so a partial object turns off just what it names: {"nudge":
// false} gives nudge off and the other six on. With no skip rules, a write puts out all seven.
template <>
struct json::RecordTable<m::NotificationTypes> {
    using R = m::NotificationTypes;
    static constexpr std::string_view name = "NotificationTypes";
    static constexpr auto fields =
        json::fields(field("message", &R::message).or_default(true), field("mention", &R::mention).or_default(true),
                     field("reply", &R::reply).or_default(true), field("dm", &R::dm).or_default(true),
                     field("friendRequest", &R::friend_request).or_default(true),
                     field("nudge", &R::nudge).or_default(true), field("reaction", &R::reaction).or_default(true));
};

// or_default() names no value for types, so a missing object takes the default of the model type,
// not the true values listed in the table above. The two have to agree for a missing types and an
// empty one to mean the same.
template <>
struct json::RecordTable<m::GlobalNotificationSettings> {
    using R = m::GlobalNotificationSettings;
    static constexpr std::string_view name = "GlobalNotificationSettings";
    static constexpr auto fields = json::fields(
        field("desktop", &R::desktop).or_default(true), field("mobilePush", &R::mobile_push).or_default(true),
        field("types", &R::types).or_default(), field("previews", &R::previews).or_default(true),
        field("sound", &R::sound).or_default(true), field("quietWhenDnd", &R::quiet_when_dnd).or_default(true),
        field("quietPhoneOnDesktop", &R::quiet_phone_on_desktop).or_default(true));
};

// An empty object reads as level inherit with no mute. muteUntil has no skip rule, so it keeps its
// member in the output when there is no mute.
template <>
struct json::RecordTable<m::ScopeNotificationSettings> {
    using R = m::ScopeNotificationSettings;
    static constexpr std::string_view name = "ScopeNotificationSettings";
    static constexpr auto fields = json::fields(field("level", &R::level).or_default(m::NotificationLevel::inherit),
                                                field("muteUntil", &R::mute_until).default_none().with<Rfc3339Ms>());
};

// Category and channel entries reuse the scope record, so an entry without a level reads as
// inherit whatever the guild's own level is.
template <>
struct json::RecordTable<m::GuildNotificationSettings> {
    using R = m::GuildNotificationSettings;
    static constexpr std::string_view name = "GuildNotificationSettings";
    static constexpr auto fields =
        json::fields(field("level", &R::level).or_default(m::NotificationLevel::inherit),
                     field("muteUntil", &R::mute_until).default_none().with<Rfc3339Ms>(),
                     field("categories", &R::categories).or_default().with<ById<m::ScopeNotificationSettings>>(),
                     field("channels", &R::channels).or_default().with<ById<m::ScopeNotificationSettings>>());
};

template <>
struct json::RecordTable<m::DmNotificationSettings> {
    using R = m::DmNotificationSettings;
    static constexpr std::string_view name = "DmNotificationSettings";
    static constexpr auto fields = json::fields(field("muteUntil", &R::mute_until).default_none().with<Rfc3339Ms>());
};

// All three members may be missing, so an empty object is a valid reading.
template <>
struct json::RecordTable<m::NotificationSettings> {
    using R = m::NotificationSettings;
    static constexpr std::string_view name = "NotificationSettings";
    static constexpr auto fields =
        json::fields(field("global", &R::global).or_default(),
                     field("guilds", &R::guilds).or_default().with<ById<m::GuildNotificationSettings>>(),
                     field("dms", &R::dms).or_default().with<ById<m::DmNotificationSettings>>());
};

ORU_JSON_DEFINE_RECORD(oru::model::NotificationTypes)
ORU_JSON_DEFINE_RECORD(oru::model::GlobalNotificationSettings)
ORU_JSON_DEFINE_RECORD(oru::model::ScopeNotificationSettings)
ORU_JSON_DEFINE_RECORD(oru::model::GuildNotificationSettings)
ORU_JSON_DEFINE_RECORD(oru::model::DmNotificationSettings)
ORU_JSON_DEFINE_RECORD(oru::model::NotificationSettings)

std::size_t oru::codec::notification_types_field_from_name(std::string_view key) {
    // The result is a position in the record table, so adding or moving a field there shifts the
    // numbers that callers compare with.
    return field_position_from_name<m::NotificationTypes>(key);
}
std::size_t oru::codec::desktop_notification_field_from_name(std::string_view key) {
    // types counts as one field here; names inside it, such as "dm", belong to the lookup above.
    return field_position_from_name<m::GlobalNotificationSettings>(key);
}
