#pragma once

// The JSON form of client events: {"type": name, "data": payload}, "type" first.

#include <string>
#include <string_view>

#include "oru/json/error.hpp"
#include "oru/json/record.hpp"
#include "oru/model/shell/client_event.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::PermissionsChange)
ORU_JSON_DECLARE_RECORD(oru::model::MessageAck)
ORU_JSON_DECLARE_RECORD(oru::model::DeviceError)
ORU_JSON_DECLARE_RECORD(oru::model::DeviceRecovered)
ORU_JSON_DECLARE_RECORD(oru::model::UploadProgress)

namespace oru::codec {

[[nodiscard]] std::string_view client_event_name(model::ClientEventKind kind);

// The envelope as compact JSON text. Fails only for a gateway event of unknown kind
// ("the enum variant Event::Unknown cannot be serialized"); nothing is written then.
[[nodiscard]] json::Result<std::string> serialize_client_event(const model::ClientEvent& event);

// The payload alone.
[[nodiscard]] json::Result<std::string> client_event_data_json(const model::ClientEvent& event);

}  // namespace oru::codec
