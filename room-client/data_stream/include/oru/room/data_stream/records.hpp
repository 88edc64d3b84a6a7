#pragma once

// Data streams: a text or byte sequence sent as a header, numbered chunks and a
// trailer (or one header with the content inline). The in-memory records, their
// conversions from and to the wire, the stream error, stream ids and UTF-8 safe
// chunking.

#include "oru/room/proto/data_packet.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oru::room::data_stream {

using Bytes = std::vector<std::uint8_t>;
using StringMap = std::map<std::string, std::string>;

inline constexpr std::size_t kStreamChunkSize = 15000;
inline constexpr std::size_t kMaxHeaderPacketBytes = 15000;
inline constexpr std::string_view kTextMimeType = "text/plain";

enum class EncryptionType : std::uint8_t { None = 0, Gcm = 1, Custom = 2 };
enum class CompressionType : std::uint8_t { None = 0, DeflateRaw = 1, Unrecognized = 2 };
enum class OperationType : std::uint8_t { Create = 0, Update = 1, Delete = 2, Reaction = 3 };

std::string_view encryption_type_name(EncryptionType type);
// The wire's encryption number as received (3 and above read as None).
EncryptionType encryption_type_from(std::int32_t number);

struct TextHeader {
    std::vector<std::string> attached_stream_ids;
    std::optional<std::string> reply_to_stream_id;
    std::int32_t version = 0;
    bool generated = false;
    OperationType operation_type = OperationType::Create;
    friend bool operator==(const TextHeader&, const TextHeader&) = default;
};

struct ByteHeader {
    std::string name;
    friend bool operator==(const ByteHeader&, const ByteHeader&) = default;
};

struct Header {
    std::optional<std::uint64_t> total_length;
    std::string stream_id;
    std::string topic;
    std::string mime_type;
    std::optional<Bytes> inline_content;
    std::variant<std::monostate, TextHeader, ByteHeader> content_header;
    StringMap attributes;
    std::int64_t timestamp = 0;
    CompressionType compression = CompressionType::None;
    friend bool operator==(const Header&, const Header&) = default;
};

struct Chunk {
    std::string stream_id;
    Bytes content;
    std::uint64_t chunk_index = 0;
    std::int32_t version = 0;
    friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct Trailer {
    std::string stream_id;
    std::string reason;
    StringMap attributes;
    friend bool operator==(const Trailer&, const Trailer&) = default;
};

// A stream's attributes, shared by its information record and the incoming manager,
// which merges the trailer's attributes into it.
class SharedAttributes {
public:
    SharedAttributes() : cell_(std::make_shared<Cell>()) {}
    explicit SharedAttributes(StringMap map) : SharedAttributes() { cell_->map = std::move(map); }
    [[nodiscard]] StringMap copy() const {
        std::shared_lock lock(cell_->mutex);
        return cell_->map;
    }
    void merge(const StringMap& more) const {
        std::unique_lock lock(cell_->mutex);
        for (const auto& [k, v] : more) cell_->map.insert_or_assign(k, v);
    }

private:
    struct Cell {
        std::shared_mutex mutex;
        StringMap map;
    };
    std::shared_ptr<Cell> cell_;
};

using UtcTime = std::chrono::sys_time<std::chrono::milliseconds>;

struct TextStreamInfo {
    std::optional<std::uint64_t> total_length;
    std::string id;
    std::string topic;
    std::string mime_type;
    std::vector<std::string> attached_stream_ids;
    std::optional<std::string> reply_to_stream_id;
    SharedAttributes attributes;
    UtcTime timestamp{};
    std::int32_t version = 0;
    bool generated = false;
    EncryptionType encryption_type = EncryptionType::None;
    OperationType operation_type = OperationType::Create;
};

struct ByteStreamInfo {
    std::optional<std::uint64_t> total_length;
    std::string id;
    std::string topic;
    std::string mime_type;
    std::string name;
    SharedAttributes attributes;
    UtcTime timestamp{};
    EncryptionType encryption_type = EncryptionType::None;
};

struct StreamError {
    enum class Kind {
        AlreadyClosed,
        AbnormalEnd,
        Utf8,
        InvalidHeader,
        MissedChunk,
        LengthExceeded,
        Incomplete,
        SendFailed,
        Io,
        Internal,
        EncryptionTypeMismatch,
        HeaderTooLarge,
        PayloadTooLarge,
        Decompression,
        InvalidFileName
    };
    Kind kind = Kind::Internal;
    std::string detail;  // the reason, the UTF-8 fault or the I/O error's text
    EncryptionType expected = EncryptionType::None, received = EncryptionType::None;

    static StreamError of(Kind kind) { return {kind, {}, {}, {}}; }
    static StreamError abnormal_end(std::string reason) { return {Kind::AbnormalEnd, std::move(reason), {}, {}}; }
    static StreamError mismatch(EncryptionType expected, EncryptionType received) {
        return {Kind::EncryptionTypeMismatch, {}, expected, received};
    }
    std::string display() const;
    std::string debug() const;
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

// The fault of a byte sequence that is not UTF-8: where the valid text ends and,
// when known, how long the invalid sequence is.
StreamError utf8_error(std::string_view bytes);
// The length of the longest valid UTF-8 prefix, and whether what stops it is an
// incomplete sequence at the very end (as opposed to an invalid one).
struct Utf8Prefix {
    std::size_t valid = 0;
    bool incomplete_tail = false;
    std::size_t bad_length = 0;  // the invalid sequence's length, 0 when incomplete
};
Utf8Prefix utf8_valid_prefix(std::string_view bytes);

// A new version-4 UUID in its 36-character text form.
std::string stream_id_new();

// Cuts a text into chunks of at most `chunk_size` bytes without splitting a character.
class Utf8Chunks {
public:
    // Throws std::invalid_argument for a chunk size below 4.
    Utf8Chunks(std::string_view text, std::size_t chunk_size);
    std::optional<std::string_view> next();

private:
    std::string_view rest_;
    std::size_t size_;
};

Header header_from_proto(proto::Header header);
TextHeader text_header_from_proto(proto::TextHeader header);
Chunk chunk_from_proto(proto::Chunk chunk);
Trailer trailer_from_proto(proto::Trailer trailer);
proto::Header header_to_proto(Header header);
proto::Chunk chunk_to_proto(Chunk chunk);

[[nodiscard]] std::expected<std::variant<TextStreamInfo, ByteStreamInfo>, StreamError> stream_info_from_header(
    Header header, EncryptionType encryption);
TextStreamInfo text_stream_info_new(Header header, TextHeader text, EncryptionType encryption);
ByteStreamInfo byte_stream_info_new(Header header, std::string name, EncryptionType encryption);

// ---- Raw DEFLATE (no wrapper) ----------------------------------------------------------

[[nodiscard]] std::expected<Bytes, std::string> deflate_raw(std::string_view data, int level = 6);

// Inflates a raw DEFLATE sequence fed in pieces; never produces more than its limit.
class RawInflater {
public:
    RawInflater();
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    enum class Fault { corrupt, over_limit };
    // Appends the output of `input` to `out`, failing once `out` would grow past `limit`
    // bytes (so a small input cannot inflate without bound).
    [[nodiscard]] std::expected<void, Fault> feed(std::span<const std::uint8_t> input, Bytes& out, std::uint64_t limit);
    [[nodiscard]] bool finished() const { return finished_; }
    // True when the last feed brought bytes past the end of the compressed data; they
    // were not read.
    [[nodiscard]] bool refused_input() const { return refused_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    bool finished_ = false;
    bool refused_ = false;
};

}  // namespace oru::room::data_stream
