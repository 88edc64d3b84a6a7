// The data-packet records: instantiations of the generic codec and the named entry
// points of the data channel's send and receive paths.

#include "tables.hpp"

namespace oru::room::proto {

// Each record in the ORU_ROOM_DATA_RECORDS list gets its codec functions compiled here. Units that
// see only the extern template declarations link against these definitions.
#define X(R) ORU_ROOM_INSTANTIATE(R)
ORU_ROOM_DATA_RECORDS(X)
#undef X

[[nodiscard]] std::expected<DataPacket, DecodeError> decode_DataPacket(std::span<const std::uint8_t> bytes) {
    return decode<DataPacket>(bytes);
}

// The sequence comes back beside the bytes, so a caller need not decode them to learn it: a packet
// with sequence 7 gives {bytes, 7}.
std::pair<Bytes, std::uint32_t> encode_DataPacket(DataPacket packet) { return {encode(packet), packet.sequence}; }

[[nodiscard]] std::expected<EncryptedPacketPayload, DecodeError> decode_EncryptedPacketPayload(
    std::span<const std::uint8_t> bytes) {
    return decode<EncryptedPacketPayload>(bytes);
}

Bytes encode_EncryptedPacketPayload(EncryptedPacketPayload payload) { return encode(payload); }

// The listed types are copied across. Anything else, the empty state included, gives nullopt, and
// so would an alternative newly added to DataPacketValue until it is listed here.
std::optional<EncryptedPayloadValue> to_encrypted_payload(const DataPacketValue& value) {
    return std::visit(
        [](const auto& v) -> std::optional<EncryptedPayloadValue> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, UserPacket> || std::is_same_v<T, ChatMessage> ||
                          std::is_same_v<T, RpcRequest> || std::is_same_v<T, RpcAck> ||
                          std::is_same_v<T, RpcResponse> || std::is_same_v<T, Header> || std::is_same_v<T, Chunk> ||
                          std::is_same_v<T, Trailer>) {
                return EncryptedPayloadValue{v};
            } else {
                return std::nullopt;
            }
        },
        value);
}

// This direction has no fallback: each non-empty alternative must be constructible as a
// DataPacketValue, or the visit does not compile. The payload is taken by value so that its
// contents can be moved.
DataPacketValue from_encrypted_payload(EncryptedPayloadValue value) {
    return std::visit(
        [](auto&& v) -> DataPacketValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return DataPacketValue{};
            } else {
                return DataPacketValue{std::move(v)};
            }
        },
        std::move(value));
}

// Appends the header's fields alone, without a key or length prefix; text_header_encoded_len gives
// the exact number of bytes added.
void encode_text_header(const TextHeader& header, Bytes& out) { append_body(header, out); }

std::size_t text_header_encoded_len(const TextHeader& header) { return encoded_len(header); }

void encode_content_header(const std::variant<std::monostate, TextHeader, ByteHeader>& content_header, Bytes& out) {
    // The oneof's own writer, over a header that holds nothing else.
    Header only;
    only.content_header = content_header;
    append_body(only, out);
}

void encode_stream_header(const Header& header, Bytes& out) { append_body(header, out); }

}  // namespace oru::room::proto
