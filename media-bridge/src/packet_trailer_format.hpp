#pragma once

// The per-frame trailer other peers read: a few tagged entries, a length byte and the
// magic "LKTS", every byte XOR 0xFF. In AV1 frames it travels in a private metadata OBU.
// Standard types only: the format is tested without the WebRTC library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace oru::media_bridge {

struct TrailerMetadata {
    std::uint64_t user_timestamp = 0;  // 0: absent
    std::uint32_t frame_id = 0;        // 0: absent
    std::uint32_t ssrc = 0;            // never on the wire; set by the receiving side
    std::vector<std::uint8_t> user_data;
    bool operator==(const TrailerMetadata&) const = default;
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Where the builder's warning goes (the library's log in the bridge).
using TrailerWarning = void (*)(const std::string& line);
void set_trailer_warning_sink(TrailerWarning sink);

// The trailer of these values, empty when there is nothing to send. User data over the
// budget left by the other entries is dropped whole, with a warning.
Bytes BuildTrailerPayload(std::uint64_t user_timestamp, std::uint32_t frame_id, const Bytes& user_data);
// The values of a block that is exactly one trailer.
std::optional<TrailerMetadata> ParseTrailer(ByteView block);

Bytes AppendTrailer(ByteView payload, const TrailerMetadata& metadata, bool is_av1);
std::pair<Bytes, std::optional<TrailerMetadata>> StripTrailer(ByteView payload, bool is_av1);

Bytes BuildAv1TrailerObu(ByteView trailer);
std::size_t FindAv1InsertOffset(ByteView payload);
Bytes InsertAv1Trailer(ByteView payload, ByteView trailer);
std::pair<Bytes, std::optional<TrailerMetadata>> ExtractAv1Trailer(ByteView payload);

// A codec name as negotiated ("AV1", "video/AV1X", ...) names AV1 when it contains "av1"
// in any case.
bool IsAv1Codec(std::string_view codec_name);

}  // namespace oru::media_bridge
