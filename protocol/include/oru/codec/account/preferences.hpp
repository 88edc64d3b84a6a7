/*
 * Declares JSON codecs for the personal settings records, whose front-end writers and patches
 * settings.hpp declares.
 */
#pragma once

// The account's personal preferences.

#include "oru/json/record.hpp"
#include "oru/model/account/preferences.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::SoundPreferences)
ORU_JSON_DECLARE_RECORD(oru::model::StatusColors)
ORU_JSON_DECLARE_RECORD(oru::model::Preferences)
