// Record tables of the settings patches and account requests, and the front end's
// writer of the personal settings.

#include "oru/codec/account/settings.hpp"

#include "common/read_content.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;
using oru::codec::Rfc3339Ms;

namespace {

// Map from snowflake id to an optional patch. An id that is absent and an id present with none are
// different states, and the optional keeps them apart; with a plain P the second could not be
// expressed.
template <class P>
using ScopeMap = oru::codec::SnowflakeMapOf<json::Codec<std::optional<P>>, std::optional<P>>;

}  // namespace

// Two ways of saying "no change" meet here: set is left out when none, events when its map is
// empty. A switch set to false is still an entry, so it is written.
template <>
struct json::RecordTable<m::SoundPreferencesPatch> {
    static constexpr std::string_view name = "SoundPreferencesPatch";
    static constexpr auto fields =
        json::fields(field("set", &m::SoundPreferencesPatch::set).default_none().skip_if_none(),
                     field("events", &m::SoundPreferencesPatch::events)
                         .with<oru::codec::SoundEventSwitches>()
                         .or_default()
                         .skip_if_empty());
};

// Each group is left out when none, so a patch of the colours alone has no sounds member at all.
template <>
struct json::RecordTable<m::PreferencesPatch> {
    static constexpr std::string_view name = "PreferencesPatch";
    static constexpr auto fields =
        json::fields(field("sounds", &m::PreferencesPatch::sounds).default_none().skip_if_none(),
                     field("statusColors", &m::PreferencesPatch::status_colors).default_none().skip_if_none());
};

// The switches are optional, unlike those of the NotificationTypes record, where a missing one
// reads as true. None means the patch says nothing about a switch and false means off: with dm set
// to false and the rest none, the output is {"dm": false}.
template <>
struct json::RecordTable<m::NotificationTypesPatch> {
    using R = m::NotificationTypesPatch;
    static constexpr std::string_view name = "NotificationTypesPatch";
    static constexpr auto fields = json::fields(
        field("message", &R::message).default_none().skip_if_none(),
        field("mention", &R::mention).default_none().skip_if_none(),
        field("reply", &R::reply).default_none().skip_if_none(), field("dm", &R::dm).default_none().skip_if_none(),
        field("friendRequest", &R::friend_request).default_none().skip_if_none(),
        field("nudge", &R::nudge).default_none().skip_if_none(),
        field("reaction", &R::reaction).default_none().skip_if_none());
};

// types nests the patch form of the switches. If it is present but all its switches are none, the
// skip rule here does not apply, and it is written as an empty object.
template <>
struct json::RecordTable<m::GlobalNotificationPatch> {
    using R = m::GlobalNotificationPatch;
    static constexpr std::string_view name = "GlobalNotificationPatch";
    static constexpr auto fields =
        json::fields(field("desktop", &R::desktop).default_none().skip_if_none(),
                     field("mobilePush", &R::mobile_push).default_none().skip_if_none(),
                     field("types", &R::types).default_none().skip_if_none(),
                     field("previews", &R::previews).default_none().skip_if_none(),
                     field("sound", &R::sound).default_none().skip_if_none(),
                     field("quietWhenDnd", &R::quiet_when_dnd).default_none().skip_if_none(),
                     field("quietPhoneOnDesktop", &R::quiet_phone_on_desktop).default_none().skip_if_none());
};

// Both fields lack a default and a skip rule, so a scope patch carries level and muteUntil
// together. Whoever changes one of them has to fill in the current value of the other as well.
template <>
struct json::RecordTable<m::ScopeNotificationPatch> {
    static constexpr std::string_view name = "ScopeNotificationPatch";
    static constexpr auto fields =
        json::fields(field("level", &m::ScopeNotificationPatch::level),
                     field("muteUntil", &m::ScopeNotificationPatch::mute_until).with<Rfc3339Ms>());
};

// level and muteUntil are written with each guild patch, but the two maps are left out when none.
// An empty map is not none and is still written.
template <>
struct json::RecordTable<m::GuildNotificationPatch> {
    using R = m::GuildNotificationPatch;
    static constexpr std::string_view name = "GuildNotificationPatch";
    static constexpr auto fields = json::fields(
        field("level", &R::level), field("muteUntil", &R::mute_until).with<Rfc3339Ms>(),
        field("categories", &R::categories).with<ScopeMap<m::ScopeNotificationPatch>>().default_none().skip_if_none(),
        field("channels", &R::channels).with<ScopeMap<m::ScopeNotificationPatch>>().default_none().skip_if_none());
};

// With its one field required, a patch for a direct-message channel states the mute outright.
// Leaving the channel alone is expressed by leaving its id out of the dms map.
template <>
struct json::RecordTable<m::DmNotificationPatch> {
    static constexpr std::string_view name = "DmNotificationPatch";
    static constexpr auto fields =
        json::fields(field("muteUntil", &m::DmNotificationPatch::mute_until).with<Rfc3339Ms>());
};

// Nesting narrows the change step by step. To set one channel, guilds holds the guild's id, its
// patch holds that guild's level and muteUntil plus a channels map, and that map holds the
// channel's id with its own level and muteUntil; global and dms stay none and are left out.
template <>
struct json::RecordTable<m::NotificationSettingsPatch> {
    using R = m::NotificationSettingsPatch;
    static constexpr std::string_view name = "NotificationSettingsPatch";
    static constexpr auto fields = json::fields(
        field("global", &R::global).default_none().skip_if_none(),
        field("guilds", &R::guilds).with<ScopeMap<m::GuildNotificationPatch>>().default_none().skip_if_none(),
        field("dms", &R::dms).with<ScopeMap<m::DmNotificationPatch>>().default_none().skip_if_none());
};

// displayName, bio and tagGuildId go out with each request, so the caller has to supply their
// current values even when it changes just one. The two clear flags appear only when true.
template <>
struct json::RecordTable<m::UpdateMeRequest> {
    using R = m::UpdateMeRequest;
    static constexpr std::string_view name = "UpdateMeRequest";
    static constexpr auto fields = json::fields(field("displayName", &R::display_name), field("bio", &R::bio),
                                                field("clearAvatar", &R::clear_avatar).or_default().skip_if_false(),
                                                field("clearBanner", &R::clear_banner).or_default().skip_if_false(),
                                                field("tagGuildId", &R::tag_guild_id));
};

// None, which leaves the member out, is kept apart from an explicit false, which is written.
template <>
struct json::RecordTable<m::EmailConsentRequest> {
    static constexpr std::string_view name = "EmailConsentRequest";
    static constexpr auto fields =
        json::fields(field("emailTransfer", &m::EmailConsentRequest::email_transfer).default_none().skip_if_none());
};

// These stand after the tables because an explicit specialization has to be declared before the
// first use that would instantiate it.
ORU_JSON_DEFINE_RECORD(oru::model::SoundPreferencesPatch)
ORU_JSON_DEFINE_RECORD(oru::model::PreferencesPatch)
ORU_JSON_DEFINE_RECORD(oru::model::NotificationTypesPatch)
ORU_JSON_DEFINE_RECORD(oru::model::GlobalNotificationPatch)
ORU_JSON_DEFINE_RECORD(oru::model::ScopeNotificationPatch)
ORU_JSON_DEFINE_RECORD(oru::model::GuildNotificationPatch)
ORU_JSON_DEFINE_RECORD(oru::model::DmNotificationPatch)
ORU_JSON_DEFINE_RECORD(oru::model::NotificationSettingsPatch)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateMeRequest)
ORU_JSON_DEFINE_RECORD(oru::model::EmailConsentRequest)

namespace oru::codec {

namespace {

// Shared last step of the readers below. The object check serves the Value overload; the other two
// have already ruled out anything else before they get here.
[[nodiscard]] json::Result<SoundEventSwitches::T> switches_from(json::Value&& v) {
    if (!v.is_object()) return json::fail(json::invalid_type(v.describe(), SoundEventSwitches::expected));
    SoundEventSwitches::T out;
    for (auto& member : v.as_object()) {
        // One value that is not a boolean fails the whole map, and the entries gathered so far are
        // dropped with `out`.
        auto on = json::Codec<bool>::read(std::move(member.value));
        if (!on) return std::unexpected(std::move(on.error()));
        // A name this client does not know stands for the catch-all event.
        out[*oru::wire::enum_from_wire<model::SoundEvent>(member.key)] = *on;
    }
    return out;
}

}  // namespace

// The front end's forms are the records' own writers.
void status_colors_to_json(json::Writer& w, const model::StatusColors& v) {
    // With no colour chosen this gives an empty object, whereas inside Preferences the whole
    // statusColors member is dropped.
    json::Codec<model::StatusColors>::write(w, v);
}

void sound_preferences_to_json(json::Writer& w, const model::SoundPreferences& v) {
    json::Codec<model::SoundPreferences>::write(w, v);
}

void preferences_to_json(json::Writer& w, const model::Preferences& v) { json::Codec<model::Preferences>::write(w, v); }

// The object is taken whole before any name is looked up, so a fault in a switch is reported where
// the object ended, not at the switch itself.
const char* SoundEventSwitches::read_at(json::JsonReader& r, const char* p, T& out) {
    return detail::read_object_tree_then(r, p, out, expected, switches_from);
}
json::Result<SoundEventSwitches::T> SoundEventSwitches::read(json::Value&& v) { return switches_from(std::move(v)); }
json::Result<SoundEventSwitches::T> SoundEventSwitches::read(json::Content&& c) {
    // Checked before the conversion so that the error describes the content as it arrived;
    // to_value() then consumes it.
    if (!c.is_map()) return json::fail(json::invalid_type(c.describe(), expected));
    return switches_from(std::move(c).to_value());
}

// An empty map gives {}. The events field of SoundPreferencesPatch does not get this far with one,
// since its skip rule leaves the member out first.
void SoundEventSwitches::write(json::Writer& w, const T& v) {
    w.begin_object();
    for (const auto& [event, on] : v) {
        w.key(oru::wire::wire_name(event));
        w.boolean(on);
    }
    w.end_object();
}

// Same names and booleans as write(), built as a tree; a change to one form belongs in both.
json::Value SoundEventSwitches::to_value(const T& v) {
    json::Value obj = json::Value::object();
    for (const auto& [event, on] : v) obj.insert(std::string(oru::wire::wire_name(event)), json::Value::boolean(on));
    return obj;
}

void SoundEventSwitches::debug(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    for (const auto& [event, on] : v) {
        // The separator goes before each entry but the first, so there is no trailing comma and an
        // empty map prints as {}.
        if (!first) out += ", ";
        first = false;
        json::Codec<model::SoundEvent>::debug(out, event);
        out += on ? ": true" : ": false";
    }
    out += '}';
}

}  // namespace oru::codec
