#pragma once

// What the data channel's receive path makes of received records: the sender of a
// packet, the RPC timeout and result, and the RPC layer's built-in error codes.

#include "oru/room/proto/data_packet.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace oru::room::proto {

// The fixed message of a built-in RPC error code (1400 to 1404, 1500 to 1505).
std::optional<std::string_view> rpc_error_message(std::uint32_t code);
// A built-in error with its fixed message and the given data.
RpcError rpc_error(std::uint32_t code, std::string data = {});

// The caller's response timeout: whole seconds and the rest in nanoseconds.
std::chrono::nanoseconds rpc_request_timeout(const RpcRequest& request);

// The method's result text, or the error: the one received, or error 1500 when the
// response carries no value or only a compressed payload.
[[nodiscard]] std::expected<std::string, RpcError> rpc_response_result(const RpcResponse& response);

// A participant sid as the receive path takes it: only one that begins with "PA_".
std::optional<std::string> participant_sid_of(std::string_view sid);

struct Sender {
    std::string identity;
    std::optional<std::string> sid;
    friend bool operator==(const Sender&, const Sender&) = default;
};

// The sender of a user packet: the data packet's identity and sid, each falling back
// to the user packet's own when the data packet names none (a sid not beginning with
// "PA_" counts as none).
Sender user_packet_sender(const DataPacket& packet, const UserPacket& user);

}  // namespace oru::room::proto
