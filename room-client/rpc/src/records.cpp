/*
 * Builds RPC errors of bounded size, converts them to and from their protocol form, and publishes
 * acknowledgements and responses. Both the error constructor for built-in codes and the conversion
 * from the protocol go through rpc_error_new, so its length limits hold for local and received
 * errors alike. Replies are wrapped by reply_packet, which addresses them to the caller alone, and
 * then handed to the transport.
 */
#include "oru/room/rpc/records.hpp"

#include "oru/room/proto/debug.hpp"

namespace oru::room::rpc {

namespace {

std::string_view builtin_message(RpcCode code) {
    switch (code) {
        case RpcCode::MethodNotSupported: return "Method not supported at destination";
        case RpcCode::RecipientNotFound: return "Recipient not found";
        case RpcCode::RequestPayloadTooLarge: return "Request payload too large";
        case RpcCode::RpcNotSupportedByServer: return "RPC not supported by server";
        case RpcCode::UnsupportedRpcVersion: return "Unsupported RPC version";
        case RpcCode::ApplicationError: return "Application error in method handler";
        case RpcCode::ConnectionTimeout: return "Connection timeout";
        case RpcCode::ResponseTimeout: return "Response timeout";
        case RpcCode::RecipientDisconnected: return "Recipient disconnected";
        case RpcCode::ResponsePayloadTooLarge: return "Response payload too large";
        case RpcCode::SendFailed: return "Failed to send";
    }
    // Reached when a number outside the enumerators was cast to RpcCode; the error then has an
    // empty message.
    return {};
}

}  // namespace

// Cuts by bytes but keeps whole characters. With limit 4, "abcé" takes 5 bytes: byte 4 continues
// the é, so the end moves back to 3 and "abc" is returned.
std::string truncate_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[end] is the first byte to be dropped, and it exists because the text is longer than the
    // limit.
    std::size_t end = limit;
    // Step back to the first byte of the character that crosses the limit.
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// Message and data are cut separately, and absent data stays absent rather than becoming empty.
RpcError rpc_error_new(std::uint32_t code, std::string message, std::optional<std::string> data) {
    RpcError out{code, truncate_utf8(message, kRpcMaxMessageBytes), std::nullopt};
    if (data) out.data = truncate_utf8(*data, kRpcMaxDataBytes);
    return out;
}

RpcError rpc_builtin_error(RpcCode code, std::optional<std::string> data) {
    return rpc_error_new(static_cast<std::uint32_t>(code), std::string(builtin_message(code)), std::move(data));
}

// The protocol form gets an empty string for absent data, so the receiver cannot tell the two
// apart.
proto::RpcError rpc_error_to_protocol(const RpcError& error) {
    return {error.code, error.message, error.data.value_or("")};
}

RpcError rpc_error_from_protocol(proto::RpcError error) {
    return rpc_error_new(error.code, std::move(error.message), std::move(error.data));
}

std::string RpcTransportError::debug() const { return "RpcTransportError(" + proto::debug_quoted(text) + ")"; }

namespace {

proto::DataPacket reply_packet(const std::string& caller, proto::DataPacketValue value) {
    proto::DataPacket packet;
    packet.value = std::move(value);
    packet.destination_identities = {caller};
    return packet;
}

}  // namespace

// The awaitable starts only when awaited and the parameters are references, so the caller must
// keep them alive until it completes.
boost::asio::awaitable<std::expected<void, RpcTransportError>> publish_rpc_ack(RpcTransport& transport,
                                                                               const std::string& caller,
                                                                               const std::string& request_id) {
    auto op = transport.publish(reply_packet(caller, proto::RpcAck{request_id}));
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, RpcTransportError>> publish_rpc_response(RpcTransport& transport,
                                                                                    const std::string& caller,
                                                                                    const std::string& request_id,
                                                                                    const RpcResult& response) {
    proto::RpcResponse value{request_id, {}};
    // A successful result sets the payload and a failed one the error, so the packet carries one
    // or the other.
    if (response)
        value.value = *response;
    else
        value.value = rpc_error_to_protocol(response.error());
    auto op = transport.publish(reply_packet(caller, std::move(value)));
    co_return co_await std::move(op);
}

}  // namespace oru::room::rpc
