#include "oru/room/proto/received.hpp"

namespace oru::room::proto {

std::optional<std::string_view> rpc_error_message(std::uint32_t code) {
    switch (code) {
        case 1400: return "Method not supported at destination";
        case 1401: return "Recipient not found";
        case 1402: return "Request payload too large";
        case 1403: return "RPC not supported by server";
        case 1404: return "Unsupported RPC version";
        case 1500: return "Application error in method handler";
        case 1501: return "Connection timeout";
        case 1502: return "Response timeout";
        case 1503: return "Recipient disconnected";
        case 1504: return "Response payload too large";
        case 1505: return "Failed to send";
        default: return std::nullopt;
    }
}

RpcError rpc_error(std::uint32_t code, std::string data) {
    return RpcError{
        .code = code, .message = std::string(rpc_error_message(code).value_or("")), .data = std::move(data)};
}

std::chrono::nanoseconds rpc_request_timeout(const RpcRequest& request) {
    const std::uint32_t ms = request.response_timeout_ms;
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds(std::int64_t{ms % 1000} * 1'000'000);
}

[[nodiscard]] std::expected<std::string, RpcError> rpc_response_result(const RpcResponse& response) {
    switch (response.value.index()) {
        case 1: return std::get<1>(response.value);
        case 2: return std::unexpected(std::get<2>(response.value));
        case 3: return std::unexpected(rpc_error(1500, "Compressed RPC responses are not supported"));
        default: return std::unexpected(rpc_error(1500, "RPC response carried no value"));
    }
}

std::optional<std::string> participant_sid_of(std::string_view sid) {
    if (sid.starts_with("PA_")) return std::string(sid);
    return std::nullopt;
}

Sender user_packet_sender(const DataPacket& packet, const UserPacket& user) {
    Sender s;
    s.identity = packet.participant_identity.empty() ? user.participant_identity : packet.participant_identity;
    // A sid that does not begin with "PA_" counts as none, on either record.
    s.sid = participant_sid_of(packet.participant_sid);
    if (!s.sid) s.sid = participant_sid_of(user.participant_sid);
    return s;
}

}  // namespace oru::room::proto
