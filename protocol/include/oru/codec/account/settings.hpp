#pragma once

// The personal and notification settings as the front end receives them, the patches
// that change them on the service, and the account request bodies.

#include <map>

#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/account/settings.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::SoundPreferencesPatch)
ORU_JSON_DECLARE_RECORD(oru::model::PreferencesPatch)
ORU_JSON_DECLARE_RECORD(oru::model::NotificationTypesPatch)
ORU_JSON_DECLARE_RECORD(oru::model::GlobalNotificationPatch)
ORU_JSON_DECLARE_RECORD(oru::model::ScopeNotificationPatch)
ORU_JSON_DECLARE_RECORD(oru::model::GuildNotificationPatch)
ORU_JSON_DECLARE_RECORD(oru::model::DmNotificationPatch)
ORU_JSON_DECLARE_RECORD(oru::model::NotificationSettingsPatch)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateMeRequest)
ORU_JSON_DECLARE_RECORD(oru::model::EmailConsentRequest)

namespace oru::codec {

// The personal settings for the front end: "sounds" always, its "off" list only when
// something is switched off, and "statusColors" only when a colour is set, with just
// the colours that are.
void preferences_to_json(json::Writer& w, const model::Preferences& v);
void sound_preferences_to_json(json::Writer& w, const model::SoundPreferences& v);
void status_colors_to_json(json::Writer& w, const model::StatusColors& v);

// One switch per changed sound event, written by name in the events' declaration
// order: {"join":false,"message":true}.
struct SoundEventSwitches {
    using T = std::map<model::SoundEvent, bool>;
    static constexpr std::string_view expected = "a map";
    ORU_JSON_CODEC_FUNCTIONS
};

}  // namespace oru::codec
