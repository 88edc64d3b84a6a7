#pragma once

// The cipher work of end-to-end encryption, over OpenSSL, in standard types: key
// derivation and ratcheting, AES-GCM, and the layout of an encrypted media frame.
//
// An encrypted frame is
//   clear prefix | body | 0x80|key index | 0x80|prefix>>7 | 0x80|prefix&0x7F | mode
// with body = AES-256-GCM ciphertext | 16-byte tag | 12-byte IV, and the prefix and the
// four tail bytes as the cipher's additional data. The prefix stays clear so that the
// packetizer and the depacketizer still find what they parse (a VP8 payload header, the
// H.264 NAL and slice headers). Mode 0x81 escapes the body as an H.264 NAL payload is
// escaped (0x03 after two zero bytes before a byte of 3 or less), so that no start code
// appears in it; the tail bytes are all 0x80 or more and cannot make one either.
//
// An AV1 frame must stay a sequence of OBUs, which its packetizer splits and its
// depacketizer joins again (dropping temporal delimiters and rewriting size fields on
// the way). Each OBU keeps its header and gets a size field; sequence headers stay
// clear, every other OBU's payload is replaced by its ciphertext of the same length,
// and one metadata OBU of private type 30 ends the frame:
//   0x2A | size 33 | 30 | 16-byte tag | 12-byte IV | 0x80|key index | 0x80 | 0x80 | 0x82
// The additional data is every kept OBU's header (size flag cleared), extension and
// payload length, the clear sequence headers, and the tail; temporal delimiters count
// for nothing, so the frame opens however the network rewrote them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oru::media_bridge::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kIvSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint32_t kMaxKeyIndex = 127;  // what the tail byte carries

// The cipher key of a key's material (HKDF-SHA256 under the salt).
Bytes derive_key(ByteView material, ByteView salt);
// The next ratchet step of a key's material (HKDF-SHA256 under the salt, its own label).
Bytes ratchet(ByteView material, ByteView salt);
Bytes random_bytes(std::size_t size);

// AES-256-GCM; the result is ciphertext followed by the tag. Open answers none when the
// tag does not match.
Bytes seal(ByteView key, ByteView iv, ByteView aad, ByteView plain);
std::optional<Bytes> open(ByteView key, ByteView iv, ByteView aad, ByteView sealed);

enum class Codec { Other, Vp8, H264, Av1 };

// How many leading bytes of a frame stay clear, and whether the body is escaped.
struct FrameLayout {
    std::size_t clear_prefix = 0;
    bool escaped = false;
    bool av1 = false;  // the OBU form above instead of a prefix
};
// Audio and unknown codecs: none; VP8: 10 bytes of a key frame, 3 otherwise; H.264:
// every byte up to the first slice's NAL header and two slice header bytes, escaped;
// AV1: the OBU form.
FrameLayout layout_for(Codec codec, bool key_frame, ByteView frame);

// What a received frame's tail says.
struct FrameTail {
    std::uint32_t key_index = 0;
    std::size_t clear_prefix = 0;
    bool escaped = false;
    bool av1 = false;
};
std::optional<FrameTail> read_tail(ByteView frame);

// Throws std::invalid_argument for an AV1 layout when the frame is no OBU sequence.
Bytes encrypt_frame(ByteView frame, const FrameLayout& layout, ByteView key, std::uint32_t key_index);
// None when the frame is not one of ours or does not open with this key.
std::optional<Bytes> decrypt_frame(ByteView frame, const FrameTail& tail, ByteView key);

// H.264 escaping of a run that follows `zeros` zero bytes.
Bytes escape(ByteView body, int zeros);
Bytes unescape(ByteView body, int zeros);

}  // namespace oru::media_bridge::crypto
