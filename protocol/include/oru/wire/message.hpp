#pragma once

// The message enumerations of the protocol with their wire names, in declaration order.

#include "oru/wire/enum_info.hpp"

ORU_WIRE_ENUM(oru::model, InteractionKind, unknown, (button, unknown), ("button", "unknown"))

// Where a voice message's transcription job stands while its transcript is not ready.
ORU_WIRE_ENUM(oru::model, TranscriptState, ORU_NO_CATCH_ALL, (queued, running), ("queued", "running"))

// Where a voice message's transcript stands, as the front end is told.
ORU_WIRE_ENUM(oru::model, TranscriptStatus, ORU_NO_CATCH_ALL, (queued, running, done, failed),
              ("queued", "running", "done", "failed"))
