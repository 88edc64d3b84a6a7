#pragma once

// The service's answer to a pressed message component, and the interaction itself.

#include "oru/codec/account/user.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/record.hpp"
#include "oru/model/message/interactions.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::InteractionResponse)
ORU_JSON_DECLARE_RECORD(oru::model::Interaction)
ORU_JSON_DECLARE_RECORD(oru::model::ComponentInteractionRequest)
