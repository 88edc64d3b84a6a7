/*
 * Holds the records of a data stream and the helpers that both directions share. Received wire
 * messages are turned into local headers, chunks and trailers, and a header then becomes the text
 * or byte stream info; the reverse conversions prepare records for sending. Alongside these stand
 * the error texts, UTF-8 checking and splitting, stream ids and raw DEFLATE. Compression works on
 * a whole buffer in one call, whereas RawInflater keeps its state between calls so that compressed
 * data can arrive in pieces.
 */
#include "oru/room/data_stream/records.hpp"

#include "oru/base/random.hpp"
#include "oru/room/proto/debug.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cassert>
#include <stdexcept>

namespace oru::room::data_stream {

std::string_view encryption_type_name(EncryptionType type) {
    switch (type) {
        case EncryptionType::Gcm: return "Gcm";
        case EncryptionType::Custom: return "Custom";
        case EncryptionType::None: break;
    }
    return "None";
}

// Numbers other than 1 and 2, negative ones included, count as no encryption.
EncryptionType encryption_type_from(std::int32_t number) {
    if (number == 1) return EncryptionType::Gcm;
    if (number == 2) return EncryptionType::Custom;
    return EncryptionType::None;
}

namespace {

// Indexed by the numeric value of StreamError::Kind in debug(), so the order here must follow the
// enum, and a new kind needs its name at the same position.
constexpr const char* kDebugNames[] = {"AlreadyClosed",
                                       "AbnormalEnd",
                                       "Utf8",
                                       "InvalidHeader",
                                       "MissedChunk",
                                       "LengthExceeded",
                                       "Incomplete",
                                       "SendFailed",
                                       "Io",
                                       "Internal",
                                       "EncryptionTypeMismatch",
                                       "HeaderTooLarge",
                                       "PayloadTooLarge",
                                       "Decompression",
                                       "InvalidFileName"};

}  // namespace

// detail appears only for AbnormalEnd, Utf8 and Io, and the two encryption types only for a
// mismatch. Other kinds have fixed texts, so a detail set on them is not shown.
std::string StreamError::display() const {
    using K = Kind;
    switch (kind) {
        case K::AlreadyClosed: return "stream has already been closed";
        case K::AbnormalEnd: return "stream closed abnormally: " + detail;
        case K::Utf8: return "UTF-8 decoding error: " + detail;
        case K::InvalidHeader: return "incoming header was invalid";
        case K::MissedChunk: return "expected chunk index to be exactly one more than the previous";
        case K::LengthExceeded: return "read length exceeded total length specified in stream header";
        case K::Incomplete: return "stream data is incomplete";
        case K::SendFailed: return "unable to send packet";
        case K::Io: return "I/O error: " + detail;
        case K::Internal: return "internal error";
        case K::EncryptionTypeMismatch:
            return fmt::format("encryption type mismatch: expected {}, received {}", encryption_type_name(expected),
                               encryption_type_name(received));
        case K::HeaderTooLarge: return "stream header exceeds maximum size";
        case K::PayloadTooLarge: return "stream payload exceeds maximum size";
        case K::Decompression: return "decompression failed";
        case K::InvalidFileName: return "file name must be a plain file name without path separators or '..'";
    }
    return {};
}

std::string StreamError::debug() const {
    std::string name = kDebugNames[static_cast<int>(kind)];
    switch (kind) {
        // This detail is quoted, while those of Utf8 and Io are put between the parentheses as
        // they are.
        case Kind::AbnormalEnd: return name + "(" + proto::debug_quoted(detail) + ")";
        case Kind::Utf8:
        case Kind::Io: return name + "(" + detail + ")";
        case Kind::EncryptionTypeMismatch:
            return fmt::format("{} {{ expected: {}, received: {} }}", name, encryption_type_name(expected),
                               encryption_type_name(received));
        default: return name;
    }
}

// Walks the bytes character by character and stops at the first that is not complete and valid.
// The result gives the length of the good part, whether the input merely ended inside a character,
// and otherwise how many bytes are bad. "a" followed by E2 82 gives 1 and an incomplete tail, so
// more input could still complete it; "a" followed by E2 28 gives 1 and one bad byte.
Utf8Prefix utf8_valid_prefix(std::string_view bytes) {
    std::size_t i = 0;
    const auto n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    while (i < n) {
        const auto b = byte(i);
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // The narrowed ranges reject overlong forms after E0 and F0, surrogates after ED, and
            // values above U+10FFFF after F4.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else
            return {i, false, 1};
        // Check the continuation bytes that are there; the first has the narrowed range.
        for (std::size_t k = 1; k < len; ++k) {
            // Comes after the earlier bytes were checked, so E0 80 at the end of the input is
            // reported as invalid and not as incomplete.
            if (i + k >= n) return {i, true, 0};
            const auto c = byte(i + k);
            const auto low = k == 1 ? lo : std::uint8_t{0x80};
            const auto high = k == 1 ? hi : std::uint8_t{0xBF};
            // k is the number of bytes that were acceptable up to here: E2 82 28 reports two bad
            // bytes, and 28 is not counted among them.
            if (c < low || c > high) return {i, false, k};
        }
        i += len;
    }
    return {n, false, 0};
}

// Meant for bytes already known to be invalid, since it scans them again only to describe the
// fault. "ab" followed by FF gives "invalid utf-8 sequence of 1 bytes from index 2"; valid input
// would be described as a bad sequence of 0 bytes.
StreamError utf8_error(std::string_view bytes) {
    auto prefix = utf8_valid_prefix(bytes);
    std::string detail =
        prefix.incomplete_tail
            ? fmt::format("incomplete utf-8 byte sequence from index {}", prefix.valid)
            : fmt::format("invalid utf-8 sequence of {} bytes from index {}", prefix.bad_length, prefix.valid);
    return {StreamError::Kind::Utf8, std::move(detail), {}, {}};
}

std::string stream_id_new() {
    std::uint8_t b[16];
    base::system_random()->fill(b);
    // Sets the version and variant bits of a random (version 4) UUID: the high half of byte 6
    // becomes 4, so AB turns into 4B, and the top two bits of byte 8 become 10, so FF turns into
    // BF. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Keeps only a view, as do the chunks it returns, so the text must outlive both.
Utf8Chunks::Utf8Chunks(std::string_view text, std::size_t chunk_size) : rest_(text), size_(chunk_size) {
    // Below 4 bytes a chunk may find no character boundary to end at.
    if (chunk_size < 4) throw std::invalid_argument("chunk_size must be at least 4 due to utf8 encoding rules");
}

// Cuts at the size limit, then steps back over continuation bytes to the start of a character.
// With a size of 4, "abcé" is five bytes and index 4 lies inside é, so the chunks are "abc" and
// "é". Joined in order, the chunks give back the whole text.
std::optional<std::string_view> Utf8Chunks::next() {
    if (rest_.empty()) return std::nullopt;
    // Leaves the rest empty, so the following call reports the end. Past this line rest_ is longer
    // than size_, which keeps the index rest_[p] below in range.
    if (rest_.size() <= size_) return std::exchange(rest_, {});
    std::size_t p = size_;
    while (p > 0 && (static_cast<std::uint8_t>(rest_[p]) & 0xC0) == 0x80) --p;
    if (p == 0) p = size_;  // not valid text; cut where the size says
    auto chunk = rest_.substr(0, p);
    rest_.remove_prefix(p);
    return chunk;
}

// ---- Wire conversions ------------------------------------------------------------

TextHeader text_header_from_proto(proto::TextHeader h) {
    TextHeader out;
    out.attached_stream_ids = std::move(h.attached_stream_ids);
    // The wire has no separate mark for a missing reply id; an empty string stands for it, and
    // header_to_proto writes it the same way.
    if (!h.reply_to_stream_id.empty()) out.reply_to_stream_id = std::move(h.reply_to_stream_id);
    out.version = h.version;
    out.generated = h.generated;
    // Only 0 to 3 are cast to the enum; any other number, such as 7, is read as Create.
    out.operation_type = h.operation_type >= 0 && h.operation_type <= 3 ? static_cast<OperationType>(h.operation_type)
                                                                        : OperationType::Create;
    return out;
}

Header header_from_proto(proto::Header h) {
    Header out;
    out.total_length = h.total_length;
    out.stream_id = std::move(h.stream_id);
    out.topic = std::move(h.topic);
    out.mime_type = std::move(h.mime_type);
    out.inline_content = std::move(h.inline_content);
    if (auto* text = std::get_if<proto::TextHeader>(&h.content_header))
        out.content_header = text_header_from_proto(std::move(*text));
    else if (auto* bytes = std::get_if<proto::ByteHeader>(&h.content_header))
        out.content_header = ByteHeader{std::move(bytes->name)};
    out.attributes = std::move(h.attributes);
    out.timestamp = h.timestamp;
    // An unknown number is kept apart from None, so compressed content in a format not known here
    // is not mistaken for plain content.
    out.compression = h.compression == 0   ? CompressionType::None
                      : h.compression == 1 ? CompressionType::DeflateRaw
                                           : CompressionType::Unrecognized;
    return out;
}

// The local record lists content before the index and the wire record the other way round. Both
// are filled by position, so the order in this function and in chunk_to_proto matters.
Chunk chunk_from_proto(proto::Chunk c) {
    return {std::move(c.stream_id), std::move(c.content), c.chunk_index, c.version};
}

Trailer trailer_from_proto(proto::Trailer t) {
    return {std::move(t.stream_id), std::move(t.reason), std::move(t.attributes)};
}

// Takes the header by value, so a caller that passes a named header keeps its own;
// outgoing_send_text relies on this to build the stream info afterwards.
proto::Header header_to_proto(Header h) {
    proto::Header out;
    out.stream_id = std::move(h.stream_id);
    out.timestamp = h.timestamp;
    out.topic = std::move(h.topic);
    out.mime_type = std::move(h.mime_type);
    out.total_length = h.total_length;
    out.encryption_type = 0;
    out.attributes = std::move(h.attributes);
    if (auto* text = std::get_if<TextHeader>(&h.content_header)) {
        out.content_header = proto::TextHeader{static_cast<std::int32_t>(text->operation_type), text->version,
                                               text->reply_to_stream_id.value_or(""),
                                               std::move(text->attached_stream_ids), text->generated};
    } else if (auto* bytes = std::get_if<ByteHeader>(&h.content_header)) {
        out.content_header = proto::ByteHeader{std::move(bytes->name)};
    }
    out.inline_content = std::move(h.inline_content);
    // Only DeflateRaw has a number of its own here; None and Unrecognized are both written as 0.
    out.compression = h.compression == CompressionType::DeflateRaw ? 1 : 0;
    return out;
}

proto::Chunk chunk_to_proto(Chunk c) {
    return {std::move(c.stream_id), c.chunk_index, std::move(c.content), c.version, std::nullopt};
}

namespace {

UtcTime info_timestamp(std::int64_t millis) {
    // Calendar years -262143 to 262142, as the clock of the peers can represent them.
    constexpr std::int64_t kLimit = 8'210'266'876'799'999LL;  // about 262142 years in milliseconds
    // A timestamp outside the range is replaced by the current time and does not fail the stream.
    if (millis > kLimit || millis < -kLimit)
        return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return UtcTime(std::chrono::milliseconds(millis));
}

}  // namespace

// The text part is read from its own argument and not from h.content_header, which may already
// have been emptied.
TextStreamInfo text_stream_info_new(Header h, TextHeader text, EncryptionType encryption) {
    TextStreamInfo out;
    out.total_length = h.total_length;
    out.id = h.stream_id;
    out.topic = std::move(h.topic);
    out.mime_type = std::move(h.mime_type);
    out.attached_stream_ids = std::move(text.attached_stream_ids);
    out.reply_to_stream_id = std::move(text.reply_to_stream_id);
    out.attributes = SharedAttributes(std::move(h.attributes));
    out.timestamp = info_timestamp(h.timestamp);
    out.version = text.version;
    out.generated = text.generated;
    out.encryption_type = encryption;
    out.operation_type = text.operation_type;
    return out;
}

ByteStreamInfo byte_stream_info_new(Header h, std::string name, EncryptionType encryption) {
    ByteStreamInfo out;
    out.total_length = h.total_length;
    out.id = h.stream_id;
    out.topic = std::move(h.topic);
    out.mime_type = std::move(h.mime_type);
    out.name = std::move(name);
    out.attributes = SharedAttributes(std::move(h.attributes));
    out.timestamp = info_timestamp(h.timestamp);
    out.encryption_type = encryption;
    return out;
}

[[nodiscard]] std::expected<std::variant<TextStreamInfo, ByteStreamInfo>, StreamError> stream_info_from_header(
    Header header, EncryptionType encryption) {
    // Takes the content out first, so the rest of the header can be moved as a whole while the
    // content is still in use. A header that is neither text nor bytes ends as InvalidHeader.
    auto content = std::exchange(header.content_header, std::monostate{});
    if (auto* text = std::get_if<TextHeader>(&content))
        return text_stream_info_new(std::move(header), std::move(*text), encryption);
    if (auto* bytes = std::get_if<ByteHeader>(&content))
        return byte_stream_info_new(std::move(header), std::move(bytes->name), encryption);
    return std::unexpected(StreamError::of(StreamError::Kind::InvalidHeader));
}

// ---- Raw DEFLATE ---------------------------------------------------------------------

[[nodiscard]] std::expected<Bytes, std::string> deflate_raw(std::string_view data, int level) {
    z_stream z{};
    // Negative window bits select raw DEFLATE, without zlib header or checksum; RawInflater uses
    // the same -15 and must continue to match.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(std::string("deflate init failed"));
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete.
    // Anything but Z_STREAM_END is therefore an error.
    Bytes out(deflateBound(&z, data.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto produced = z.total_out;
    // Runs before the result is checked, so the zlib state is released on failure too.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::unexpected(std::string("deflate failed"));
    out.resize(produced);
    return out;
}

// Lives as long as the inflater, because zlib keeps its window and any half-read block in z
// between calls to feed.
struct RawInflater::State {
    z_stream z{};
    bool ready = false;
};

RawInflater::RawInflater() : state_(std::make_unique<State>()) {
    state_->ready = inflateInit2(&state_->z, -15) == Z_OK;
}

RawInflater::~RawInflater() {
    // Only a stream whose init succeeded may be ended. After a failed init, feed reports each
    // input as corrupt.
    if (state_->ready) inflateEnd(&state_->z);
}

// Appends to out, and limit applies to the full size of out, including what earlier calls left
// there. With 90 bytes present and a limit of 100, a further 50 bytes end in over_limit, and out
// then still holds the excess.
std::expected<void, RawInflater::Fault> RawInflater::feed(std::span<const std::uint8_t> input, Bytes& out,
                                                          std::uint64_t limit) {
    if (!state_->ready) return std::unexpected(Fault::corrupt);
    auto& z = state_->z;
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    constexpr std::size_t kStep = 16384;
    // Describes the latest call only, whereas finished_ stays set once the end of the compressed
    // data was seen.
    refused_ = false;
    for (;;) {
        if (finished_) {
            // Bytes after the end of the compressed data are left unread.
            refused_ = z.avail_in > 0;
            return {};
        }
        const auto before = out.size();
        // At the limit, remaining input is still passed to inflate, since it may hold nothing but
        // the end of the stream and produce no output.
        if (before >= limit && z.avail_in == 0) return {};
        // Never let the output grow more than one step past the limit.
        out.resize(before + kStep);
        // Set anew in each round, because the resize may have moved the buffer.
        z.next_out = out.data() + before;
        z.avail_out = static_cast<uInt>(kStep);
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        // Trims the step to what inflate really wrote, so out never ends in filler bytes.
        out.resize(before + (kStep - z.avail_out));
        if (rc == Z_STREAM_END)
            finished_ = true;
        else if (rc == Z_BUF_ERROR) {
            if (z.avail_out != 0) return {};  // needs more input
        } else if (rc != Z_OK)
            return std::unexpected(Fault::corrupt);
        if (out.size() > limit) return std::unexpected(Fault::over_limit);
        // Spare room in the step shows that inflate had no more to give. A step filled to the end
        // may hide pending output, so the loop runs again even without input.
        if (z.avail_in == 0 && z.avail_out != 0) return {};
    }
}

}  // namespace oru::room::data_stream
