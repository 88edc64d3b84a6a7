#pragma once

// The GIF picker's replies.

#include "oru/codec/message/message.hpp"
#include "oru/json/record.hpp"
#include "oru/model/message/gifs.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::GifPage)
ORU_JSON_DECLARE_RECORD(oru::model::GifCategory)
ORU_JSON_DECLARE_RECORD(oru::model::GifStatus)
