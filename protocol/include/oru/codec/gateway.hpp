#pragma once

// Gateway frames {"op": name, "d": payload}. The payload's type depends on the op,
// which may come after it: a payload met first is held as buffered content and read
// once the op is known. This reader knows the payload records of hello, heartbeat,
// resume and invalidSession; the payloads of identify, ready, dispatch and
// updatePresence are kept as value trees until their records are described.

#include "oru/json/error.hpp"
#include "oru/json/record.hpp"
#include "oru/json/value.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace oru::codec {

enum class GatewayOp : std::uint8_t {
    hello, identify, ready, dispatch, heartbeat, heartbeatAck, resume, resumed, updatePresence, reconnect, invalidSession
};

inline constexpr std::array<std::string_view, 11> gateway_op_names = {
    "hello", "identify", "ready", "dispatch", "heartbeat", "heartbeatAck",
    "resume", "resumed", "updatePresence", "reconnect", "invalidSession"};

struct Hello {
    std::uint64_t heartbeat_interval_ms = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Heartbeat {
    std::uint64_t last_seq = 0;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct Resume {
    std::string token;
    std::string session_id;
    std::uint64_t last_seq = 0;
    friend bool operator==(const Resume&, const Resume&) = default;
};
struct InvalidSession {
    bool resumable = false;
    friend bool operator==(const InvalidSession&, const InvalidSession&) = default;
};

struct GatewayFrame {
    GatewayOp op = GatewayOp::hello;
    // monostate for heartbeatAck, resumed and reconnect.
    std::variant<std::monostate, Hello, Heartbeat, Resume, InvalidSession, json::Value> payload;
    friend bool operator==(const GatewayFrame&, const GatewayFrame&) = default;
};

// One frame from the text of one websocket message; only whitespace may follow it.
json::Result<GatewayFrame> read_gateway_frame(std::string_view text);

}  // namespace oru::codec

ORU_JSON_DECLARE_RECORD(oru::codec::Hello)
ORU_JSON_DECLARE_RECORD(oru::codec::Heartbeat)
ORU_JSON_DECLARE_RECORD(oru::codec::Resume)
ORU_JSON_DECLARE_RECORD(oru::codec::InvalidSession)
