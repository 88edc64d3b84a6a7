#pragma once

// Participant-to-participant calls: the error value with its built-in codes and limits,
// the transport error, and the transport through which the room sends RPC packets and
// response streams.

#include "oru/room/data_stream/outgoing.hpp"
#include "oru/room/proto/data_packet.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace oru::room::rpc {

inline constexpr std::size_t kRpcMaxMessageBytes = 256;
inline constexpr std::size_t kRpcMaxDataBytes = 15360;
inline constexpr std::size_t kRpcMaxPayloadBytes = 15360;

inline constexpr std::string_view kRequestTopic = "dv.rpc_request";
inline constexpr std::string_view kResponseTopic = "dv.rpc_response";
inline constexpr std::string_view kAttrRequestId = "dv.rpc_request_id";
inline constexpr std::string_view kAttrMethod = "dv.rpc_request_method";
inline constexpr std::string_view kAttrTimeout = "dv.rpc_request_response_timeout_ms";
inline constexpr std::string_view kAttrVersion = "dv.rpc_request_version";

enum class RpcCode : std::uint32_t {
    MethodNotSupported = 1400,
    RecipientNotFound = 1401,
    RequestPayloadTooLarge = 1402,
    RpcNotSupportedByServer = 1403,
    UnsupportedRpcVersion = 1404,
    ApplicationError = 1500,
    ConnectionTimeout = 1501,
    ResponseTimeout = 1502,
    RecipientDisconnected = 1503,
    ResponsePayloadTooLarge = 1504,
    SendFailed = 1505,
};

struct RpcError {
    std::uint32_t code = 0;
    std::string message;
    std::optional<std::string> data;
    friend bool operator==(const RpcError&, const RpcError&) = default;
};

// The longest prefix of whole characters within `limit` bytes.
std::string truncate_utf8(std::string_view text, std::size_t limit);
RpcError rpc_error_new(std::uint32_t code, std::string message, std::optional<std::string> data);
RpcError rpc_builtin_error(RpcCode code, std::optional<std::string> data = std::nullopt);
proto::RpcError rpc_error_to_protocol(const RpcError& error);
RpcError rpc_error_from_protocol(proto::RpcError error);

struct RpcTransportError {
    std::string text;
    std::string debug() const;  // RpcTransportError("...")
    friend bool operator==(const RpcTransportError&, const RpcTransportError&) = default;
};

// What the RPC layer needs of the room.
class RpcTransport {
public:
    virtual ~RpcTransport() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(
        proto::DataPacket packet) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::StreamError>>
    send_text(std::string text, data_stream::TextStreamOptions options) = 0;
};

using Duration = std::chrono::milliseconds;

// Packets of the serving side: the acknowledgement, and the response with a result
// text or an error, each to the caller alone.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RpcTransportError>> publish_rpc_ack(
    RpcTransport& transport, const std::string& caller, const std::string& request_id);
using RpcResult = std::expected<std::string, RpcError>;
[[nodiscard]] boost::asio::awaitable<std::expected<void, RpcTransportError>> publish_rpc_response(
    RpcTransport& transport, const std::string& caller, const std::string& request_id, const RpcResult& response);

}  // namespace oru::room::rpc
