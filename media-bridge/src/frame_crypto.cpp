/*
 * Seals encoded media frames with AES-256-GCM and opens them again. A sender picks a layout with
 * layout_for and hands it to encrypt_frame; a receiver calls read_tail first and passes its
 * result, with the same frame, to decrypt_frame. Both turn to a pair of OBU functions for AV1 and
 * otherwise treat the frame as prefix, body and tail. Both paths end in seal and open, which take
 * keys of the length derive_key returns. No state is kept between calls, so besides the key the
 * two ends agree through the frame's own bytes.
 */
#include "frame_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace oru::media_bridge::crypto {

namespace {

constexpr std::uint8_t kPlain = 0x80;
constexpr std::uint8_t kEscaped = 0x81;
constexpr std::uint8_t kAv1 = 0x82;
constexpr std::size_t kTail = 4;

// Runs HKDF's extract and expand in one derive call and gives 32 bytes, the key length seal and
// open insist on. The label separates uses: the same material and salt under another label give
// unrelated output. A failing step throws, so no partly filled key is returned.
Bytes hkdf(ByteView material, ByteView salt, std::string_view label) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    Bytes out(32);
    std::size_t size = out.size();
    // An empty salt is HKDF's zero salt; OpenSSL wants a non-null pointer either way.
    static const std::uint8_t none = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &none : salt.data(), static_cast<int>(salt.size())) <=
            0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), material.data(), static_cast<int>(material.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(label.data()),
                                    static_cast<int>(label.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &size) <= 0 || size != out.size())
        throw std::runtime_error("HKDF failed");
    return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Stops at 2 because escape and unescape ask no more than whether two zeros have gone by. A prefix
// ending in 65 00 00 00 gives 2, one ending in 65 00 gives 1, an empty one 0.
int trailing_zeros(ByteView prefix) {
    int zeros = 0;
    for (auto it = prefix.rbegin(); it != prefix.rend() && *it == 0 && zeros < 2; ++it) ++zeros;
    return zeros;
}

// Splits the prefix length into two groups of 7 bits. A prefix of 300 is 2 * 128 + 44, so it is
// written 0x82 0xAC, and read_tail joins it again. The key index must not pass kMaxKeyIndex, or
// its high bits would be lost.
Bytes tail_of(std::size_t prefix, bool escaped, std::uint32_t key_index) {
    return {static_cast<std::uint8_t>(0x80 | key_index), static_cast<std::uint8_t>(0x80 | ((prefix >> 7) & 0x7F)),
            static_cast<std::uint8_t>(0x80 | (prefix & 0x7F)), escaped ? kEscaped : kPlain};
}

// NAL units of an Annex B frame: the offset of each NAL header byte.
std::vector<std::size_t> nal_headers(ByteView frame) {
    std::vector<std::size_t> out;
    // Written as a sum, since frame.size() - 2 would wrap round for a frame shorter than two
    // bytes.
    for (std::size_t i = 0; i + 2 < frame.size(); ++i) {
        // A four-byte start code is found by its last three bytes: in 00 00 00 01 65 the match is
        // at i = 1 and the header offset is 4. The step of 2, with the loop's own, takes i to that
        // header.
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
            out.push_back(i + 3);
            i += 2;
        }
    }
    return out;
}

}  // namespace

Bytes derive_key(ByteView material, ByteView salt) { return hkdf(material, salt, "oru frame key"); }

// The step runs one way, and both ends must take the same number of steps to hold the same
// material.
Bytes ratchet(ByteView material, ByteView salt) { return hkdf(material, salt, "oru key ratchet"); }

Bytes random_bytes(std::size_t size) {
    Bytes out(size);
    // An IV repeated under one key breaks GCM, so a failing generator must not leave the caller
    // with the zeros out starts with.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no random bytes");
    return out;
}

Bytes seal(ByteView key, ByteView iv, ByteView aad, ByteView plain) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Bytes out(plain.size() + kTagSize);
    int len = 0, total = 0;
    // The additional data has to go in before the text; a null output marks it as such. GCM adds
    // no padding, so the ciphertext is as long as the plain text and the tag starts at
    // plain.size().
    if (!ctx || key.size() != 32 || iv.size() != kIvSize ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1)
        throw std::runtime_error("AES-GCM failed");
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()) != 1)
        throw std::runtime_error("AES-GCM failed");
    return out;
}

std::optional<Bytes> open(ByteView key, ByteView iv, ByteView aad, ByteView sealed) {
    // Comes first because sealed.size() - kTagSize would wrap round on shorter input. Wrong
    // lengths and cipher failures answer none here, where seal throws.
    if (key.size() != 32 || iv.size() != kIvSize || sealed.size() < kTagSize) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const auto text = sealed.first(sealed.size() - kTagSize);
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    Bytes out(text.size());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1 ||
        (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, text.data(), static_cast<int>(text.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
        return std::nullopt;
    // The tag is compared here, so it has to be set before this call. Until then out holds
    // unverified bytes, which are dropped on a mismatch.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) return std::nullopt;
    return out;
}

FrameLayout layout_for(Codec codec, bool key_frame, ByteView frame) {
    switch (codec) {
        case Codec::Vp8: return {std::min<std::size_t>(key_frame ? 10 : 3, frame.size()), false};
        case Codec::H264: {
            const auto headers = nal_headers(frame);
            for (auto at : headers) {
                const auto type = frame[at] & 0x1F;
                // Types 1 and 5 are coded slices. If the first one starts 00 00 00 01 65 88 84, at
                // is 4 and the prefix is 7 bytes. Parameter sets ahead of it stay clear with the
                // prefix; NAL units after it are sealed with the body.
                if (type == 1 || type == 5) return {std::min(at + 3, frame.size()), true};
            }
            // No slice: the NAL headers stay readable, the rest is sealed.
            return {headers.empty() ? 0 : std::min(headers.back() + 1, frame.size()), true};
        }
        case Codec::Av1: return {0, false, true};
        case Codec::Other: break;
    }
    return {};
}

namespace {

// One OBU of an AV1 frame: its header, extension and where its payload lies.
struct Obu {
    std::uint8_t header = 0;
    std::optional<std::uint8_t> extension;
    std::size_t payload = 0;
    std::size_t size = 0;
    // The type is bits 3 to 6: 0x2A is 0010 1010, which gives 5.
    int type() const { return (header >> 3) & 0x0F; }
};

constexpr int kObuSequenceHeader = 1;
constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuMetadata = 5;
constexpr std::uint8_t kCryptoMetadataType = 30;
constexpr std::size_t kCryptoPayload = 1 + kTagSize + kIvSize + kTail;

// None for a forbidden bit, a cut extension, or a size field that is malformed or runs
// past the end; an OBU without a size field runs to the end.
std::optional<std::vector<Obu>> parse_obus(ByteView frame) {
    std::vector<Obu> out;
    std::size_t at = 0;
    while (at < frame.size()) {
        Obu o;
        o.header = frame[at++];
        if (o.header & 0x80) return std::nullopt;
        if (o.header & 0x04) {
            if (at >= frame.size()) return std::nullopt;
            o.extension = frame[at++];
        }
        if (o.header & 0x02) {
            std::uint64_t size = 0;
            bool done = false;
            // The size is LEB128, low 7 bits first: AC 02 is 0x2C + (2 << 7) = 300. If done stays
            // false, the frame ran out or the eighth byte still announced another.
            for (int i = 0; i < 8 && at < frame.size(); ++i) {
                const auto b = frame[at++];
                size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
                if ((b & 0x80) == 0) {
                    done = true;
                    break;
                }
            }
            // Compared with what is left rather than added to at, so a huge size cannot overflow
            // the sum.
            if (!done || size > frame.size() - at) return std::nullopt;
            o.payload = at;
            o.size = static_cast<std::size_t>(size);
        } else {
            o.payload = at;
            o.size = frame.size() - at;
        }
        at = o.payload + o.size;
        out.push_back(o);
    }
    return out;
}

void put_leb128(Bytes& out, std::size_t value) {
    // Testing at the end gives a value of 0 its one byte. 33 also takes one byte, and 300 becomes
    // AC 02.
    do {
        std::uint8_t b = value & 0x7F;
        value >>= 7;
        if (value) b |= 0x80;
        out.push_back(b);
    } while (value);
}

// What an OBU adds to the additional data, whatever the network did to its size field.
void add_obu_aad(Bytes& aad, ByteView frame, const Obu& o) {
    // Sender and receiver must build the same bytes here. The length goes in as four big-endian
    // bytes (300 is 00 00 01 2C), so moving a byte from one sealed payload to the next makes the
    // tag fail. A sequence header's content is added because it travels unencrypted.
    aad.push_back(static_cast<std::uint8_t>(o.header & ~0x02));
    if (o.extension) aad.push_back(*o.extension);
    for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(o.size >> shift));
    if (o.type() == kObuSequenceHeader)
        aad.insert(aad.end(), frame.begin() + o.payload, frame.begin() + o.payload + o.size);
}

// Encrypting, decrypting and rebuilding share this test and must agree: the sealed payloads are
// joined without separators, and only this test and the OBU sizes tell where each belongs.
bool sealed_payload(const Obu& o) { return o.type() != kObuSequenceHeader && o.type() != kObuTemporalDelimiter; }

// The frame again with `sealed` payloads taken from `text` in order, every OBU with a
// size field.
Bytes rebuild_obus(ByteView frame, const std::vector<Obu>& obus, std::size_t count, ByteView text) {
    Bytes out;
    out.reserve(frame.size() + count * 2 + kCryptoPayload + 2);
    std::size_t pos = 0;
    // decrypt_av1 passes a count one short of the list to leave out the closing metadata OBU. text
    // must hold exactly the sealed payloads of the OBUs counted, as pos just moves on by each
    // size.
    for (std::size_t i = 0; i < count; ++i) {
        const auto& o = obus[i];
        out.push_back(static_cast<std::uint8_t>(o.header | 0x02));
        if (o.extension) out.push_back(*o.extension);
        put_leb128(out, o.size);
        if (sealed_payload(o)) {
            out.insert(out.end(), text.begin() + pos, text.begin() + pos + o.size);
            pos += o.size;
        } else {
            out.insert(out.end(), frame.begin() + o.payload, frame.begin() + o.payload + o.size);
        }
    }
    return out;
}

Bytes encrypt_av1(ByteView frame, ByteView key, std::uint32_t key_index) {
    const auto obus = parse_obus(frame);
    if (!obus) throw std::invalid_argument("the AV1 frame is no sequence of OBUs");
    const Bytes tail{static_cast<std::uint8_t>(0x80 | key_index), 0x80, 0x80, kAv1};
    Bytes aad, plain;
    // One cipher run covers the whole frame. With sealed payloads of 100 and 50 bytes, plain is
    // 150 bytes long and the second OBU later takes its ciphertext from offset 100.
    for (const auto& o : *obus) {
        if (o.type() == kObuTemporalDelimiter) continue;
        add_obu_aad(aad, frame, o);
        if (sealed_payload(o)) plain.insert(plain.end(), frame.begin() + o.payload, frame.begin() + o.payload + o.size);
    }
    aad.insert(aad.end(), tail.begin(), tail.end());
    const auto iv = random_bytes(kIvSize);
    const auto sealed = seal(key, iv, aad, plain);
    const ByteView view(sealed);
    auto out = rebuild_obus(frame, *obus, obus->size(), view.first(plain.size()));
    out.push_back(static_cast<std::uint8_t>((kObuMetadata << 3) | 0x02));
    put_leb128(out, kCryptoPayload);
    out.push_back(kCryptoMetadataType);
    // The ciphertext already sits in the OBUs, so just the tag is taken from sealed. The tail goes
    // last, where read_tail looks for it in every mode.
    out.insert(out.end(), sealed.end() - kTagSize, sealed.end());
    out.insert(out.end(), iv.begin(), iv.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::optional<Bytes> decrypt_av1(ByteView frame, ByteView key) {
    const auto obus = parse_obus(frame);
    if (!obus || obus->empty()) return std::nullopt;
    const auto& last = obus->back();
    // The size is tested before the first payload byte is read, so that byte exists, and the three
    // spans cut below fit exactly.
    if (last.type() != kObuMetadata || last.size != kCryptoPayload || frame[last.payload] != kCryptoMetadataType)
        return std::nullopt;
    const auto crypto = frame.subspan(last.payload + 1, kCryptoPayload - 1);
    const auto tag = crypto.first(kTagSize);
    const auto iv = crypto.subspan(kTagSize, kIvSize);
    const auto tail = crypto.last(kTail);
    Bytes aad, text;
    // Stops before the closing metadata OBU and otherwise has to mirror the loop in encrypt_av1,
    // or the tag cannot match.
    for (std::size_t i = 0; i + 1 < obus->size(); ++i) {
        const auto& o = (*obus)[i];
        if (o.type() == kObuTemporalDelimiter) continue;
        add_obu_aad(aad, frame, o);
        if (sealed_payload(o)) text.insert(text.end(), frame.begin() + o.payload, frame.begin() + o.payload + o.size);
    }
    aad.insert(aad.end(), tail.begin(), tail.end());
    const auto length = text.size();
    text.insert(text.end(), tag.begin(), tag.end());
    auto plain = open(key, iv, aad, text);
    if (!plain || plain->size() != length) return std::nullopt;
    return rebuild_obus(frame, *obus, obus->size() - 1, *plain);
}

}  // namespace

Bytes escape(ByteView body, int zeros) {
    Bytes out;
    out.reserve(body.size() + body.size() / 64 + 4);
    for (auto b : body) {
        // zeros is the run already written, starting with what came before body. With zeros = 1, a
        // body of 00 01 becomes 00 03 01. The inserted 3 ends the run, so 00 00 00 00 from a count
        // of 0 becomes 00 00 03 00 00.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

Bytes unescape(ByteView body, int zeros) {
    Bytes out;
    out.reserve(body.size());
    for (auto b : body) {
        // Drops the 3 without looking at the next byte. From the same starting count this undoes
        // escape, which writes a real 3 in this place as 03 03.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::optional<FrameTail> read_tail(ByteView frame) {
    if (frame.size() < kTail + kIvSize + kTagSize) return std::nullopt;
    const auto t = frame.last(kTail);
    if (t[3] != kPlain && t[3] != kEscaped && t[3] != kAv1) return std::nullopt;
    if ((t[0] & 0x80) == 0 || (t[1] & 0x80) == 0 || (t[2] & 0x80) == 0) return std::nullopt;
    FrameTail tail{static_cast<std::uint32_t>(t[0] & 0x7F),
                   (static_cast<std::size_t>(t[1] & 0x7F) << 7) | (t[2] & 0x7F), t[3] == kEscaped, t[3] == kAv1};
    if (tail.av1 && tail.clear_prefix != 0) return std::nullopt;
    // Keeps the spans in decrypt_frame inside the frame. For an escaped body it is a lower bound,
    // as escaping can only lengthen it. The values read stay unproven until open succeeds, which
    // covers the prefix and tail too.
    if (tail.clear_prefix + kTail + kIvSize + kTagSize > frame.size()) return std::nullopt;
    return tail;
}

Bytes encrypt_frame(ByteView frame, const FrameLayout& layout, ByteView key, std::uint32_t key_index) {
    if (layout.av1) return encrypt_av1(frame, key, key_index);
    const auto prefix = frame.first(std::min(layout.clear_prefix, frame.size()));
    const auto tail = tail_of(prefix.size(), layout.escaped, key_index);
    Bytes aad(prefix.begin(), prefix.end());
    aad.insert(aad.end(), tail.begin(), tail.end());
    const auto iv = random_bytes(kIvSize);
    // A 1000-byte VP8 key frame keeps 10 bytes clear, so the body with its IV is 990 + 16 + 12 =
    // 1018 bytes and the result 1032.
    auto body = seal(key, iv, aad, frame.subspan(prefix.size()));
    body.insert(body.end(), iv.begin(), iv.end());
    // Runs after the IV is appended, so that tag and IV are escaped as well. The count starts from
    // the prefix because one ending in 00 00 before a body byte of 01 would form a start code
    // across the join.
    if (layout.escaped) body = escape(body, trailing_zeros(prefix));
    Bytes out;
    out.reserve(prefix.size() + body.size() + tail.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::optional<Bytes> decrypt_frame(ByteView frame, const FrameTail& tail, ByteView key) {
    if (tail.av1) return decrypt_av1(frame, key);
    // tail must come from read_tail on this same frame, which has checked that the prefix fits.
    const auto prefix = frame.first(tail.clear_prefix);
    const auto tail_bytes = frame.last(kTail);
    auto raw = frame.subspan(prefix.size(), frame.size() - prefix.size() - kTail);
    Bytes body = tail.escaped ? unescape(raw, trailing_zeros(prefix)) : Bytes(raw.begin(), raw.end());
    // Unescaping may have removed bytes that read_tail counted, and the spans below need a whole
    // tag and IV.
    if (body.size() < kIvSize + kTagSize) return std::nullopt;
    Bytes aad(prefix.begin(), prefix.end());
    aad.insert(aad.end(), tail_bytes.begin(), tail_bytes.end());
    const ByteView all(body);
    auto plain = open(key, all.last(kIvSize), aad, all.first(body.size() - kIvSize));
    if (!plain) return std::nullopt;
    Bytes out(prefix.begin(), prefix.end());
    out.insert(out.end(), plain->begin(), plain->end());
    return out;
}

}  // namespace oru::media_bridge::crypto
