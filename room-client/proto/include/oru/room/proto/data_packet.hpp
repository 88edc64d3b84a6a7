#pragma once

// The records of the room's data channels: the DataPacket envelope and every value it
// carries (user packets and chat, RPC, DTMF and speakers, data-stream header, chunk and
// trailer, transcriptions, metrics batches, encrypted packets). Plain values: owned
// strings and bytes, owned lists, std::optional for a present-or-absent field or
// record, std::variant (index 0: none) for a oneof. Enumerated fields hold the number
// as received.

#include "oru/room/proto/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace oru::room::proto {

using Bytes = std::vector<std::uint8_t>;

struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct UserPacket {
    std::string participant_sid;
    Bytes payload;
    std::vector<std::string> destination_sids;
    std::optional<std::string> topic;
    std::string participant_identity;
    std::vector<std::string> destination_identities;
    std::optional<std::string> id;
    std::optional<std::uint64_t> start_time;
    std::optional<std::uint64_t> end_time;
    Bytes nonce;
    friend bool operator==(const UserPacket&, const UserPacket&) = default;
};

struct ChatMessage {
    std::string id;
    std::int64_t timestamp = 0;
    std::optional<std::int64_t> edit_timestamp;
    std::string message;
    bool deleted = false;
    bool generated = false;
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct RpcRequest {
    std::string id;
    std::string method;
    std::string payload;
    std::uint32_t response_timeout_ms = 0;
    std::uint32_t version = 0;
    Bytes compressed_payload;
    friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

struct RpcAck {
    std::string request_id;
    friend bool operator==(const RpcAck&, const RpcAck&) = default;
};

struct RpcError {
    std::uint32_t code = 0;
    std::string message;
    std::string data;
    friend bool operator==(const RpcError&, const RpcError&) = default;
};

struct RpcResponse {
    std::string request_id;
    // none, payload (field 2), error (3), compressed payload (4)
    std::variant<std::monostate, std::string, RpcError, Bytes> value;
    friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

struct SipDtmf {
    std::uint32_t code = 0;
    std::string digit;
    friend bool operator==(const SipDtmf&, const SipDtmf&) = default;
};

struct SpeakerInfo {
    std::string sid;
    float level = 0;
    bool active = false;
    friend bool operator==(const SpeakerInfo&, const SpeakerInfo&) = default;
};

struct ActiveSpeakerUpdate {
    std::vector<SpeakerInfo> speakers;
    friend bool operator==(const ActiveSpeakerUpdate&, const ActiveSpeakerUpdate&) = default;
};

struct TextHeader {
    std::int32_t operation_type = 0;  // TextStreamOperationType
    std::int32_t version = 0;
    std::string reply_to_stream_id;
    std::vector<std::string> attached_stream_ids;
    bool generated = false;
    friend bool operator==(const TextHeader&, const TextHeader&) = default;
};

struct ByteHeader {
    std::string name;
    friend bool operator==(const ByteHeader&, const ByteHeader&) = default;
};

using StringMap = std::map<std::string, std::string>;

struct Header {
    std::string stream_id;
    std::int64_t timestamp = 0;
    std::string topic;
    std::string mime_type;
    std::optional<std::uint64_t> total_length;
    std::int32_t encryption_type = 0;  // EncryptionType
    StringMap attributes;
    // none, TextHeader (field 9), ByteHeader (10)
    std::variant<std::monostate, TextHeader, ByteHeader> content_header;
    std::optional<Bytes> inline_content;
    std::int32_t compression = 0;  // DataStreamCompression
    friend bool operator==(const Header&, const Header&) = default;
};

struct Chunk {
    std::string stream_id;
    std::uint64_t chunk_index = 0;
    Bytes content;
    std::int32_t version = 0;
    std::optional<Bytes> iv;
    friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct Trailer {
    std::string stream_id;
    std::string reason;
    StringMap attributes;
    friend bool operator==(const Trailer&, const Trailer&) = default;
};

struct TranscriptionSegment {
    std::string id;
    std::string text;
    std::uint64_t start_time = 0;
    std::uint64_t end_time = 0;
    bool final = false;
    std::string language;
    friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

struct Transcription {
    std::string transcribed_participant_identity;
    std::string track_id;
    std::vector<TranscriptionSegment> segments;
    friend bool operator==(const Transcription&, const Transcription&) = default;
};

struct MetricSample {
    std::int64_t timestamp_ms = 0;
    std::optional<Timestamp> normalized_timestamp;
    float value = 0;
    friend bool operator==(const MetricSample&, const MetricSample&) = default;
};

struct TimeSeriesMetric {
    std::uint32_t label = 0;
    std::uint32_t participant_identity = 0;
    std::uint32_t track_sid = 0;
    std::vector<MetricSample> samples;
    std::uint32_t rid = 0;
    friend bool operator==(const TimeSeriesMetric&, const TimeSeriesMetric&) = default;
};

struct EventMetric {
    std::uint32_t label = 0;
    std::uint32_t participant_identity = 0;
    std::uint32_t track_sid = 0;
    std::int64_t start_timestamp_ms = 0;
    std::optional<std::int64_t> end_timestamp_ms;
    std::optional<Timestamp> normalized_start_timestamp;
    std::optional<Timestamp> normalized_end_timestamp;
    std::string metadata;
    std::uint32_t rid = 0;
    friend bool operator==(const EventMetric&, const EventMetric&) = default;
};

struct MetricsBatch {
    std::int64_t timestamp_ms = 0;
    std::optional<Timestamp> normalized_timestamp;
    std::vector<std::string> str_data;
    std::vector<TimeSeriesMetric> time_series;
    std::vector<EventMetric> events;
    friend bool operator==(const MetricsBatch&, const MetricsBatch&) = default;
};

struct EncryptedPacket {
    std::int32_t encryption_type = 0;  // EncryptionType
    Bytes iv;
    std::uint32_t key_index = 0;
    Bytes encrypted_value;
    friend bool operator==(const EncryptedPacket&, const EncryptedPacket&) = default;
};

// The payload of a DataPacket: none or one of the thirteen value records.
using DataPacketValue =
    std::variant<std::monostate, UserPacket, ActiveSpeakerUpdate, SipDtmf, Transcription, MetricsBatch, ChatMessage,
                 RpcRequest, RpcAck, RpcResponse, Header, Chunk, Trailer, EncryptedPacket>;

struct DataPacket {
    std::int32_t kind = 0;
    DataPacketValue value;
    std::string participant_identity;
    std::vector<std::string> destination_identities;
    std::uint32_t sequence = 0;
    std::string participant_sid;
    friend bool operator==(const DataPacket&, const DataPacket&) = default;
};

// The values that may travel end-to-end encrypted.
using EncryptedPayloadValue =
    std::variant<std::monostate, UserPacket, ChatMessage, RpcRequest, RpcAck, RpcResponse, Header, Chunk, Trailer>;

struct EncryptedPacketPayload {
    EncryptedPayloadValue value;
    friend bool operator==(const EncryptedPacketPayload&, const EncryptedPacketPayload&) = default;
};

// ---- Whole-message codecs -------------------------------------------------------

[[nodiscard]] std::expected<DataPacket, DecodeError> decode_DataPacket(std::span<const std::uint8_t> bytes);
// The bytes, in a buffer of exactly their length, and the packet's sequence.
std::pair<Bytes, std::uint32_t> encode_DataPacket(DataPacket packet);

[[nodiscard]] std::expected<EncryptedPacketPayload, DecodeError> decode_EncryptedPacketPayload(
    std::span<const std::uint8_t> bytes);
Bytes encode_EncryptedPacketPayload(EncryptedPacketPayload payload);

// A DataPacket value as the encrypted payload of the same record; nothing for the
// values that always travel in the clear (speakers, DTMF, transcription, metrics,
// an encrypted packet).
std::optional<EncryptedPayloadValue> to_encrypted_payload(const DataPacketValue& value);
DataPacketValue from_encrypted_payload(EncryptedPayloadValue value);

// ---- Data-stream header pieces ------------------------------------------------

// The body of a TextHeader, and its exact length.
void encode_text_header(const TextHeader& header, Bytes& out);
std::size_t text_header_encoded_len(const TextHeader& header);
// The content header of a stream Header as field 9 (text) or 10 (byte); nothing when absent.
void encode_content_header(const std::variant<std::monostate, TextHeader, ByteHeader>& content_header, Bytes& out);
// The body of a stream Header.
void encode_stream_header(const Header& header, Bytes& out);

}  // namespace oru::room::proto
