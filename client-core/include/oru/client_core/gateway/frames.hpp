#pragma once

// The gateway frames as the connection uses them: the ready and dispatch payloads,
// the frames the client sends written as compact
// JSON, what a close code means for the next attempt, and the debug forms that go to
// the log (never a token, a whole session id, SDP or an IP address).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oru/codec/gateway/frames.hpp"
#include "oru/json/content.hpp"
#include "oru/json/record.hpp"
#include "oru/json/value.hpp"
#include "oru/model/account/user.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/gateway/frames.hpp"
#include "oru/model/gateway/ready.hpp"
#include "oru/model/guild/guild.hpp"

namespace oru::client_core::gateway {

using ReadyPayload = model::Ready;

// A dispatch: its sequence number and its event. A named event that does not read
// fails the whole frame (`read_gateway_message`): the connection skips it without
// taking its sequence number.
struct DispatchPayload {
    std::uint64_t seq = 0;
    model::Event event;
};

// The payloads of the frames the client itself sends, read by the same rules as the
// server's (a test server or a log reader sees them).
struct IdentifyPayload {
    model::Token token;  // never shown in a debug form
    bool idle = false;
    std::optional<model::ClientInfo> client;
};
struct PresencePayload {
    std::optional<bool> idle;
    std::optional<model::StatusSetting> status;
};

}  // namespace oru::client_core::gateway

ORU_JSON_DECLARE_RECORD(oru::client_core::gateway::IdentifyPayload)
ORU_JSON_DECLARE_RECORD(oru::client_core::gateway::PresencePayload)

namespace oru::client_core::gateway {

// One gateway frame with the payload of its op read as its record. The monostate
// stands for the three ops without a payload (heartbeatAck, resumed, reconnect).
struct GatewayMessage {
    model::GatewayOp op = model::GatewayOp::hello;
    std::variant<std::monostate, model::Hello, IdentifyPayload, ReadyPayload, DispatchPayload, model::Heartbeat,
                 model::Resume, PresencePayload, model::InvalidSession>
        payload;
};

// One frame from the text of one websocket message. The usual frame ({"op"} before
// {"d"}, {"seq"} before {"event"}, {"t"} before {"d"}) is read in one pass straight
// into its records; a payload met before the name that decides its record is held as
// buffered content and read from there. Any failure, a repeated key or an event that
// does not decode among them, fails the whole frame with the reader's error text.
[[nodiscard]] json::Result<GatewayMessage> read_gateway_message(std::string_view text);

// The readers of the eight payload records from a "d" held before its "op".
[[nodiscard]] json::Result<GatewayMessage> message_from_held(model::GatewayOp op, json::Content&& d);

// Any frame as compact JSON: "op", then "d" for the ops with a payload, each payload's
// keys in their record's order. Fails only for a dispatch whose event cannot be
// written (an unknown one, or one that did not decode), and then writes nothing.
[[nodiscard]] json::Result<std::string> write_gateway_message(const GatewayMessage& frame);

// The frames the client sends, as compact JSON; these always write.
[[nodiscard]] std::string identify_frame(std::string_view token, bool idle,
                                         const std::optional<model::ClientInfo>& client);
[[nodiscard]] std::string resume_frame(std::string_view token, std::string_view session_id, std::uint64_t last_seq);
[[nodiscard]] std::string heartbeat_frame(std::uint64_t last_seq);
[[nodiscard]] std::string presence_frame(std::optional<bool> idle, std::optional<model::StatusSetting> status);

// How an attempt ended, as the supervisor acts on it.
struct EndStop {
    friend bool operator==(const EndStop&, const EndStop&) = default;
};
struct EndSessionEnded {
    model::ClientError error;
    friend bool operator==(const EndSessionEnded&, const EndSessionEnded&) = default;
};
struct EndRetry {
    std::chrono::nanoseconds min_delay{0};
    bool fresh_identify = false;
    friend bool operator==(const EndRetry&, const EndRetry&) = default;
};
struct EndReconnectNow {
    friend bool operator==(const EndReconnectNow&, const EndReconnectNow&) = default;
};
using ConnectionEnd = std::variant<EndStop, EndSessionEnded, EndRetry, EndReconnectNow>;

[[nodiscard]] std::string connection_end_debug(const ConnectionEnd& end);

// What a close frame (code and reason; none when the close carried no code) means.
// The least waits before a reconnect that the server's close asks for.
struct CloseWaits {
    std::chrono::nanoseconds reset = std::chrono::seconds(1);       // 4000
    std::chrono::nanoseconds rate_limit = std::chrono::seconds(5);  // 4008
};
[[nodiscard]] ConnectionEnd close_frame_end(std::optional<std::uint16_t> code, std::string_view reason,
                                            const CloseWaits& waits = {});

// Log forms. A session id shows only its first four characters.
[[nodiscard]] std::string redacted_session_id(std::string_view session_id);
[[nodiscard]] std::string frame_debug(const GatewayMessage& frame);
[[nodiscard]] std::string close_debug(std::optional<std::uint16_t> code, std::string_view reason);

// The short form of a duration: "1.5s", "250ms", "0ns".
[[nodiscard]] std::string duration_text(std::chrono::nanoseconds d);

}  // namespace oru::client_core::gateway
