/*
 * Converts data-track packets to and from their big-endian wire form. Serializing writes a 12-byte
 * fixed header, an optional block of tagged extensions padded to whole 32-bit words, and then the
 * payload. Parsing reads the same layout from untrusted lengths, testing each one before use, and
 * returns the first problem as a HeaderError. Both directions must agree on the tags, the element
 * sizes and the word count, so a change to one side needs the matching change in the other.
 */
#include "oru/room/data_track/packet.hpp"

#include <algorithm>
#include <cassert>

namespace oru::room::data_track {

namespace {

// The first byte holds the version in its top three bits, the frame marker in the two bits of
// 0x18, and this flag below them.
constexpr std::uint8_t kExtensionFlag = 0x04;
constexpr std::size_t kFixedHeader = 12;

// Sizes include the tag and length bytes: 2 + 1 key index + 12 iv = 15, and 2 + 8 = 10.
std::size_t element_bytes(const Extensions& e) { return (e.e2ee ? 15 : 0) + (e.user_timestamp ? 10 : 0); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Takes at most eight bytes; with more, the leading ones would be shifted out.
std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
    std::uint64_t v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace

std::string HeaderError::text() const {
    switch (kind) {
        case Kind::too_short: return "too short to contain a valid header";
        case Kind::header_overrun: return "header exceeds total packet length";
        case Kind::missing_ext_words: return "extension word indicator is missing";
        case Kind::unsupported_version: return "unsupported version " + std::to_string(value);
        case Kind::invalid_handle: return "invalid track handle: " + HandleError{HandleError::Kind::reserved, 0}.text();
        case Kind::malformed_ext: return "extension with tag " + std::to_string(value) + " is malformed";
    }
    return {};
}

// Rounds the elements plus the two-byte word count up to a multiple of four. A timestamp alone
// gives (10 + 5) / 4 * 4 = 12, so 24 in all; e2ee alone gives 20, so 32.
std::size_t data_track_header_len(const Extensions& extensions) {
    auto e = element_bytes(extensions);
    return e == 0 ? kFixedHeader : kFixedHeader + ((e + 5) / 4) * 4;
}

std::vector<std::uint8_t> data_track_serialize_packet(Packet packet) {
    const auto& h = packet.header;
    const auto e = element_bytes(h.extensions);
    const auto header_len = data_track_header_len(h.extensions);
    std::vector<std::uint8_t> out;
    out.reserve(header_len + packet.payload.size());
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(h.marker) | (e > 0 ? kExtensionFlag : 0)));
    out.push_back(0);
    put16(out, h.track_handle.value);
    put16(out, h.sequence);
    put16(out, h.frame_number);
    put32(out, h.timestamp);
    if (e > 0) {
        const auto padded = ((e + 5) / 4) * 4;
        // The count is stored as words minus one. For 12 padded bytes it is 2, and the parser gets
        // 4 * 2 + 2 = 10 bytes after the count.
        put16(out, static_cast<std::uint16_t>(padded / 4 - 1));
        if (h.extensions.e2ee) {
            out.push_back(1);
            // The length leaves out the tag and itself: one key index byte and twelve of iv.
            out.push_back(13);
            out.push_back(h.extensions.e2ee->key_index);
            out.insert(out.end(), h.extensions.e2ee->iv.begin(), h.extensions.e2ee->iv.end());
        }
        if (h.extensions.user_timestamp) {
            out.push_back(2);
            out.push_back(8);
            put64(out, *h.extensions.user_timestamp);
        }
        // Zero padding reads back as tag 0. With e2ee alone it is 20 - 15 - 2 = 3 bytes.
        out.resize(out.size() + (padded - e - 2), 0);
    }
    assert(out.size() == header_len);
    auto payload = packet.payload.span();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::vector<std::uint8_t>> data_track_serialize_packets(std::vector<Packet> packets) {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(packets.size());
    for (auto& packet : packets) out.push_back(data_track_serialize_packet(std::move(packet)));
    return out;
}

// Walks the tagged elements. Unknown tags, and known ones that are too short, are skipped by their
// length; if a tag repeats, the last one wins.
[[nodiscard]] std::expected<Extensions, HeaderError> data_track_parse_extensions(std::span<const std::uint8_t> block) {
    Extensions out;
    std::size_t pos = 0;
    // A single byte left over cannot hold a tag and a length, so it is taken as padding.
    while (block.size() - pos >= 2) {
        const std::uint8_t tag = block[pos];
        const std::uint8_t len = block[pos + 1];
        pos += 2;
        // Padding moves on by two bytes, and its length byte is ignored.
        if (tag == 0) continue;
        if (block.size() - pos < len) return std::unexpected(HeaderError{HeaderError::Kind::malformed_ext, tag});
        auto data = block.subspan(pos, len);
        // A longer element is accepted and its extra bytes passed over.
        if (tag == 1 && len >= 13) {
            E2eeExt ext;
            ext.key_index = data[0];
            std::copy_n(data.begin() + 1, 12, ext.iv.begin());
            out.e2ee = ext;
        } else if (tag == 2 && len >= 8) {
            out.user_timestamp = read_be(data.first(8));
        }
        pos += len;
    }
    return out;
}

[[nodiscard]] std::expected<Packet, HeaderError> data_track_parse_packet(SharedBytes message) {
    auto bytes = message.span();
    if (bytes.size() < kFixedHeader) return std::unexpected(HeaderError{HeaderError::Kind::too_short, 0});
    const std::uint8_t version = bytes[0] >> 5;
    if (version != 0) return std::unexpected(HeaderError{HeaderError::Kind::unsupported_version, version});
    Packet packet;
    auto& h = packet.header;
    h.marker = static_cast<FrameMarker>(bytes[0] & 0x18);
    h.track_handle.value = static_cast<std::uint16_t>(read_be(bytes.subspan(2, 2)));
    // Handle 0 is reserved, so no track can own such a packet.
    if (h.track_handle.value == 0) return std::unexpected(HeaderError{HeaderError::Kind::invalid_handle, 0});
    h.sequence = static_cast<std::uint16_t>(read_be(bytes.subspan(4, 2)));
    h.frame_number = static_cast<std::uint16_t>(read_be(bytes.subspan(6, 2)));
    h.timestamp = static_cast<std::uint32_t>(read_be(bytes.subspan(8, 4)));
    std::size_t payload_at = kFixedHeader;
    if (bytes[0] & kExtensionFlag) {
        if (bytes.size() < kFixedHeader + 2)
            return std::unexpected(HeaderError{HeaderError::Kind::missing_ext_words, 0});
        const std::size_t words = read_be(bytes.subspan(12, 2));
        const std::size_t block_len = 4 * words + 2;
        // The size test above guarantees at least 14 bytes, so this subtraction cannot wrap. An
        // exact fit is allowed and leaves an empty payload.
        if (block_len > bytes.size() - (kFixedHeader + 2))
            return std::unexpected(HeaderError{HeaderError::Kind::header_overrun, 0});
        auto extensions = data_track_parse_extensions(bytes.subspan(kFixedHeader + 2, block_len));
        if (!extensions) return std::unexpected(extensions.error());
        h.extensions = *extensions;
        payload_at = kFixedHeader + 2 + block_len;
    }
    packet.payload = message.slice(payload_at, bytes.size() - payload_at);
    return packet;
}

}  // namespace oru::room::data_track
