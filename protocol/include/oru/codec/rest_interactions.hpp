#pragma once

// The service's answer to a pressed message component, and the interaction itself.

#include "oru/codec/message.hpp"
#include "oru/codec/user.hpp"
#include "oru/json/record.hpp"
#include "oru/model/rest_interactions.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::InteractionResponse)
ORU_JSON_DECLARE_RECORD(oru::model::Interaction)
