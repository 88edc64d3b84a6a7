#pragma once

// Gateway frames {"op": name, "d": payload}. The payload's type depends on the op,
// which may come after it: a payload met first is held as buffered content and read
// once the op is known. This reader knows the payload records of hello, heartbeat,
// resume and invalidSession; the payloads of identify, ready, dispatch and
// updatePresence are kept as value trees until their records are described.

#include "oru/json/error.hpp"
#include "oru/json/record.hpp"
#include "oru/json/value.hpp"
#include "oru/model/gateway/frames.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace oru::codec {

using model::GatewayOp;

struct GatewayFrame {
    GatewayOp op = GatewayOp::hello;
    // monostate for heartbeatAck, resumed and reconnect.
    std::variant<std::monostate, model::Hello, model::Heartbeat, model::Resume, model::InvalidSession, json::Value>
        payload;
    friend bool operator==(const GatewayFrame&, const GatewayFrame&) = default;
};

// One frame from the text of one websocket message; only whitespace may follow it.
[[nodiscard]] json::Result<GatewayFrame> read_gateway_frame(std::string_view text);

// Whether a frame of this op carries a payload: all but heartbeatAck, resumed and
// reconnect, whose "d" is null or left out.
[[nodiscard]] bool gateway_op_has_payload(GatewayOp op);
// What a payload of the wrong shape is said to be expected as:
// "struct variant GatewayMessage::Hello", "unit variant GatewayMessage::HeartbeatAck".
[[nodiscard]] std::string gateway_struct_variant(GatewayOp op);
[[nodiscard]] std::string gateway_unit_variant(GatewayOp op);

}  // namespace oru::codec

ORU_JSON_DECLARE_RECORD(oru::model::Hello)
ORU_JSON_DECLARE_RECORD(oru::model::Heartbeat)
ORU_JSON_DECLARE_RECORD(oru::model::Resume)
ORU_JSON_DECLARE_RECORD(oru::model::InvalidSession)
ORU_JSON_DECLARE_RECORD(oru::model::ClientInfo)
