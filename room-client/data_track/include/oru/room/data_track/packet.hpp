#pragma once

// Data-track packets: a 12-byte big-endian header, an optional extension block (the
// end-to-end encryption parameters and a user timestamp) and the payload. One packet
// travels in one message of the "_data_track" data channel.

#include "oru/room/data_track/types.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oru::room::data_track {

// A shared, immutable byte buffer that slices without copying.
class SharedBytes {
public:
    SharedBytes() = default;
    SharedBytes(std::vector<std::uint8_t> bytes)
        : data_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))), size_(data_->size()) {}

    [[nodiscard]] std::span<const std::uint8_t> span() const {
        return data_ ? std::span<const std::uint8_t>(data_->data() + offset_, size_) : std::span<const std::uint8_t>();
    }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length) const {
        SharedBytes out = *this;
        out.offset_ += offset;
        out.size_ = length;
        return out;
    }
    [[nodiscard]] std::vector<std::uint8_t> to_vector() const { return {span().begin(), span().end()}; }
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return std::equal(a.span().begin(), a.span().end(), b.span().begin(), b.span().end());
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> data_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

enum class FrameMarker : std::uint8_t { inter = 0x00, final_ = 0x08, start = 0x10, single = 0x18 };

struct E2eeExt {
    std::uint8_t key_index = 0;
    std::array<std::uint8_t, 12> iv{};
    friend bool operator==(const E2eeExt&, const E2eeExt&) = default;
};

struct Extensions {
    std::optional<E2eeExt> e2ee;
    std::optional<std::uint64_t> user_timestamp;
    friend bool operator==(const Extensions&, const Extensions&) = default;
};

struct PacketHeader {
    FrameMarker marker = FrameMarker::single;
    Handle track_handle;
    std::uint16_t sequence = 0;
    std::uint16_t frame_number = 0;
    std::uint32_t timestamp = 0;
    Extensions extensions;
    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

struct Packet {
    PacketHeader header;
    SharedBytes payload;
};

struct HeaderError {
    enum class Kind {
        too_short,
        unsupported_version,
        invalid_handle,
        missing_ext_words,
        header_overrun,
        malformed_ext
    };
    Kind kind = Kind::too_short;
    std::uint8_t value = 0;  // the version, or the malformed element's tag
    std::string text() const;
    friend bool operator==(const HeaderError&, const HeaderError&) = default;
};

// The largest packet, header included, that a track's frames are cut into; a larger one
// comes from no sender that keeps to the format.
inline constexpr std::size_t kMaxPacketBytes = 16000;

// The number of header bytes a packet with these extensions serializes to: 12, 24, 32 or 40.
std::size_t data_track_header_len(const Extensions& extensions);
std::vector<std::uint8_t> data_track_serialize_packet(Packet packet);
std::vector<std::vector<std::uint8_t>> data_track_serialize_packets(std::vector<Packet> packets);
[[nodiscard]] std::expected<Packet, HeaderError> data_track_parse_packet(SharedBytes message);
[[nodiscard]] std::expected<Extensions, HeaderError> data_track_parse_extensions(std::span<const std::uint8_t> block);

}  // namespace oru::room::data_track
