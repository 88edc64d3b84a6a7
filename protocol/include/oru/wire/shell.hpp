#pragma once

// The shell enumerations of the protocol with their wire names, in declaration order.

#include "oru/wire/enum_info.hpp"

ORU_WIRE_ENUM(oru::model, CameraDeviceKind, ORU_NO_CATCH_ALL, (builtin, usb, virtual_), ("builtin", "usb", "virtual"))

ORU_WIRE_ENUM(oru::model, GatewayConnectionState, ORU_NO_CATCH_ALL, (connecting, connected, reconnecting, offline),
              ("connecting", "connected", "reconnecting", "offline"))

ORU_WIRE_ENUM(oru::model, VoiceConnectionState, ORU_NO_CATCH_ALL, (idle, connecting, connected, reconnecting),
              ("idle", "connecting", "connected", "reconnecting"))

// When the in-game overlay shows, where it is anchored and how large it is.
ORU_WIRE_ENUM(oru::model, ShowWhen, ORU_NO_CATCH_ALL, (fullscreen, notFocused, always),
              ("fullscreen", "notFocused", "always"))

ORU_WIRE_ENUM(oru::model, Anchor, ORU_NO_CATCH_ALL,
              (topLeft, topCenter, topRight, middleLeft, middleRight, bottomLeft, bottomCenter, bottomRight, custom),
              ("topLeft", "topCenter", "topRight", "middleLeft", "middleRight", "bottomLeft", "bottomCenter",
               "bottomRight", "custom"))

ORU_WIRE_ENUM(oru::model, Size, ORU_NO_CATCH_ALL, (small, medium, large), ("small", "medium", "large"))

// The corner of a stream viewer window that holds the camera picture.
ORU_WIRE_ENUM(oru::model, Corner, ORU_NO_CATCH_ALL, (topLeft, topRight, bottomLeft, bottomRight),
              ("topLeft", "topRight", "bottomLeft", "bottomRight"))
