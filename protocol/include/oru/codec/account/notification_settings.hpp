#pragma once

// The account's notification settings: the global part, per-guild parts with their
// category and channel overrides, and per-conversation parts. Mute times travel as
// RFC 3339 text; the maps are keyed by ids.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/account/notification_settings.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::NotificationTypes)
ORU_JSON_DECLARE_RECORD(oru::model::GlobalNotificationSettings)
ORU_JSON_DECLARE_RECORD(oru::model::ScopeNotificationSettings)
ORU_JSON_DECLARE_RECORD(oru::model::GuildNotificationSettings)
ORU_JSON_DECLARE_RECORD(oru::model::DmNotificationSettings)
ORU_JSON_DECLARE_RECORD(oru::model::NotificationSettings)
