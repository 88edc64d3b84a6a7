/*
 * Declares three GIF reply models as JSON records, so the record framework supplies their codecs.
 */
#pragma once

// The GIF picker's replies.

#include "oru/codec/message.hpp"
#include "oru/json/record.hpp"
#include "oru/model/rest_gifs.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::GifPage)
ORU_JSON_DECLARE_RECORD(oru::model::GifCategory)
ORU_JSON_DECLARE_RECORD(oru::model::GifStatus)
