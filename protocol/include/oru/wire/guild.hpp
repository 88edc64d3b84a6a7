#pragma once

// The guild enumerations of the protocol with their wire names, in declaration order.

#include "oru/wire/enum_info.hpp"

ORU_WIRE_ENUM(oru::model, AuditGroup, unknown, (members, voice, channels, roles, messages, community, unknown),
              ("members", "voice", "channels", "roles", "messages", "community", "unknown"))
