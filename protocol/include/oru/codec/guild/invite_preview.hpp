#pragma once

// What an invite code leads to.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/guild/invite_preview.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::InvitePreview)
