#pragma once

// The stored session ("session.json") and the local preferences ("preferences.json").
// Every preference has a default, so a file holding some keys reads; "userVolumes" is
// an object keyed by user id, where an id given twice keeps the later value.

#include "oru/codec/account/user.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/codec/voice/audio.hpp"
#include "oru/json/record.hpp"
#include "oru/model/account/local_files.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::SessionFile)
ORU_JSON_DECLARE_RECORD(oru::model::PreferencesFile)
