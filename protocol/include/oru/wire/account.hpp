#pragma once

// The account enumerations of the protocol with their wire names, in declaration order.

#include "oru/wire/enum_info.hpp"

ORU_WIRE_ENUM(oru::model, LinkedIdProvider, unknown, (tessel, unknown), ("tessel", "unknown"))
