#pragma once

// The shell enumerations of the protocol with their wire names, in declaration order.

#include "oru/wire/enum_info.hpp"

ORU_WIRE_ENUM(oru::model, CameraDeviceKind, ORU_NO_CATCH_ALL,
              (builtin, usb, virtual_),
              ("builtin", "usb", "virtual"))

ORU_WIRE_ENUM(oru::model, GatewayConnectionState, ORU_NO_CATCH_ALL,
              (connecting, connected, reconnecting, offline),
              ("connecting", "connected", "reconnecting", "offline"))

ORU_WIRE_ENUM(oru::model, VoiceConnectionState, ORU_NO_CATCH_ALL,
              (idle, connecting, connected, reconnecting),
              ("idle", "connecting", "connected", "reconnecting"))
