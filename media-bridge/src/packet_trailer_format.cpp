#include "packet_trailer_format.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace oru::media_bridge {

namespace {

constexpr std::uint8_t kMagic[4] = {'L', 'K', 'T', 'S'};
constexpr std::uint8_t kTimestampTag = 1 ^ 0xFF;
constexpr std::uint8_t kFrameIdTag = 2 ^ 0xFF;
constexpr std::uint8_t kUserDataTag = 3 ^ 0xFF;
constexpr std::size_t kFixed = 5;  // the length byte and the magic
constexpr std::uint8_t kObuMetadata = 5;
constexpr std::uint8_t kObuSequenceHeader = 1;
constexpr std::uint8_t kObuTemporalDelimiter = 2;
constexpr std::uint64_t kTrailerMetadataType = 31;

std::atomic<TrailerWarning> warning_sink{nullptr};

bool ends_in_magic(ByteView data) {
    return data.size() >= 4 && std::equal(std::begin(kMagic), std::end(kMagic), data.end() - 4);
}

void put_big_endian(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF) ^ 0xFF);
}

std::uint64_t read_big_endian(ByteView value) {
    std::uint64_t out = 0;
    for (auto b : value) out = (out << 8) | static_cast<std::uint8_t>(b ^ 0xFF);
    return out;
}

// LEB128 of at most 8 bytes, all before `end`; none when it runs past or never ends.
std::optional<std::uint64_t> read_leb128(ByteView data, std::size_t& pos) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        if (pos >= data.size()) return std::nullopt;
        const std::uint8_t b = data[pos++];
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
}

void put_leb128(Bytes& out, std::uint64_t value) {
    do {
        std::uint8_t b = value & 0x7F;
        value >>= 7;
        if (value != 0) b |= 0x80;
        out.push_back(b);
    } while (value != 0);
}

// One OBU of an AV1 payload: where it starts, where its payload starts, where it ends.
struct Obu {
    std::uint8_t type;
    bool has_size;
    std::size_t begin, payload, end;
};

// The OBU at `pos`; none when it is malformed.
std::optional<Obu> read_obu(ByteView data, std::size_t pos) {
    const std::uint8_t header = data[pos];
    if (header & 0x80) return std::nullopt;
    std::size_t at = pos + ((header & 0x04) ? 2 : 1);
    if (at > data.size()) return std::nullopt;
    Obu obu{static_cast<std::uint8_t>((header >> 3) & 0x0F), (header & 0x02) != 0, pos, at, data.size()};
    if (obu.has_size) {
        auto size = read_leb128(data, at);
        if (!size || *size > data.size() - at) return std::nullopt;
        obu.payload = at;
        obu.end = at + static_cast<std::size_t>(*size);
    }
    return obu;
}

}  // namespace

void set_trailer_warning_sink(TrailerWarning sink) { warning_sink.store(sink); }

Bytes BuildTrailerPayload(std::uint64_t user_timestamp, std::uint32_t frame_id, const Bytes& user_data) {
    std::size_t fixed = kFixed + (user_timestamp != 0 ? 10 : 0) + (frame_id != 0 ? 6 : 0);
    const std::size_t budget = 253 - fixed;
    bool with_data = !user_data.empty() && user_data.size() <= budget;
    if (!user_data.empty() && !with_data) {
        if (auto sink = warning_sink.load())
            sink("BuildTrailerPayload dropping user_data: " + std::to_string(user_data.size()) +
                 " bytes exceeds remaining trailer budget (" + std::to_string(budget) + " bytes)");
    }
    if (user_timestamp == 0 && frame_id == 0 && !with_data) return {};
    const std::size_t total = fixed + (with_data ? user_data.size() + 2 : 0);
    Bytes out;
    out.reserve(total);
    if (user_timestamp != 0) {
        out.push_back(kTimestampTag);
        out.push_back(8 ^ 0xFF);
        put_big_endian(out, user_timestamp, 8);
    }
    if (frame_id != 0) {
        out.push_back(kFrameIdTag);
        out.push_back(4 ^ 0xFF);
        put_big_endian(out, frame_id, 4);
    }
    if (with_data) {
        out.push_back(kUserDataTag);
        out.push_back(static_cast<std::uint8_t>(user_data.size() ^ 0xFF));
        for (auto b : user_data) out.push_back(b ^ 0xFF);
    }
    out.push_back(static_cast<std::uint8_t>(total ^ 0xFF));
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    return out;
}

std::optional<TrailerMetadata> ParseTrailer(ByteView block) {
    const std::size_t n = block.size();
    if (n < kFixed || !ends_in_magic(block) || static_cast<std::size_t>(block[n - 5] ^ 0xFF) != n) return std::nullopt;
    const auto area = block.first(n - kFixed);
    TrailerMetadata out;
    bool accepted = false;
    std::size_t at = 0;
    while (area.size() - at >= 2) {
        const std::uint8_t kind = area[at] ^ 0xFF;
        const std::size_t length = area[at + 1] ^ 0xFF;
        if (at + 2 + length > area.size()) break;
        const auto value = area.subspan(at + 2, length);
        if (kind == 1 && length == 8) {
            out.user_timestamp = read_big_endian(value);
            accepted = true;
        } else if (kind == 2 && length == 4) {
            out.frame_id = static_cast<std::uint32_t>(read_big_endian(value));
            accepted = true;
        } else if (kind == 3) {
            out.user_data.assign(value.begin(), value.end());
            for (auto& b : out.user_data) b ^= 0xFF;
            accepted = true;
        }
        at += 2 + length;
    }
    if (!accepted) return std::nullopt;
    return out;
}

Bytes AppendTrailer(ByteView payload, const TrailerMetadata& metadata, bool is_av1) {
    const auto trailer = BuildTrailerPayload(metadata.user_timestamp, metadata.frame_id, metadata.user_data);
    if (trailer.empty()) return Bytes(payload.begin(), payload.end());
    if (is_av1) return InsertAv1Trailer(payload, trailer);
    Bytes out;
    out.reserve(payload.size() + trailer.size());
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

std::pair<Bytes, std::optional<TrailerMetadata>> StripTrailer(ByteView payload, bool is_av1) {
    if (is_av1) return ExtractAv1Trailer(payload);
    Bytes unchanged(payload.begin(), payload.end());
    if (payload.size() < kFixed || !ends_in_magic(payload)) return {std::move(unchanged), std::nullopt};
    const std::size_t length = payload[payload.size() - 5] ^ 0xFF;
    if (length < kFixed || length > payload.size()) return {std::move(unchanged), std::nullopt};
    auto record = ParseTrailer(payload.last(length));
    if (!record) return {std::move(unchanged), std::nullopt};
    return {Bytes(payload.begin(), payload.end() - static_cast<std::ptrdiff_t>(length)), std::move(record)};
}

Bytes BuildAv1TrailerObu(ByteView trailer) {
    Bytes out;
    out.reserve(trailer.size() + 4);
    out.push_back((kObuMetadata << 3) | 0x02);
    put_leb128(out, trailer.size() + 1);
    out.push_back(static_cast<std::uint8_t>(kTrailerMetadataType));
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

std::size_t FindAv1InsertOffset(ByteView payload) {
    std::size_t remembered = 0;
    std::size_t pos = 0;
    while (pos < payload.size()) {
        auto obu = read_obu(payload, pos);
        if (!obu) return 0;
        if (obu->type == kObuTemporalDelimiter) {
            pos = obu->end;
        } else if (obu->type == kObuSequenceHeader) {
            remembered = obu->end;
            if (!obu->has_size) break;
            pos = obu->end;
        } else {
            break;
        }
    }
    return remembered;
}

Bytes InsertAv1Trailer(ByteView payload, ByteView trailer) {
    auto obu = BuildAv1TrailerObu(trailer);
    if (payload.empty()) return obu;
    const auto offset = static_cast<std::ptrdiff_t>(FindAv1InsertOffset(payload));
    Bytes out;
    out.reserve(payload.size() + obu.size());
    out.insert(out.end(), payload.begin(), payload.begin() + offset);
    out.insert(out.end(), obu.begin(), obu.end());
    out.insert(out.end(), payload.begin() + offset, payload.end());
    return out;
}

std::pair<Bytes, std::optional<TrailerMetadata>> ExtractAv1Trailer(ByteView payload) {
    std::size_t pos = 0;
    while (pos < payload.size()) {
        auto obu = read_obu(payload, pos);
        if (!obu) break;
        if (obu->type == kObuMetadata) {
            const auto body = payload.subspan(obu->payload, obu->end - obu->payload);
            std::size_t at = 0;
            auto type = read_leb128(body, at);
            if (type && *type == kTrailerMetadataType) {
                if (auto record = ParseTrailer(body.subspan(at))) {
                    Bytes out;
                    out.reserve(payload.size() - (obu->end - obu->begin));
                    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(obu->begin));
                    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(obu->end), payload.end());
                    return {std::move(out), std::move(record)};
                }
            }
        }
        pos = obu->end;
    }
    return {Bytes(payload.begin(), payload.end()), std::nullopt};
}

bool IsAv1Codec(std::string_view codec_name) {
    std::string lower(codec_name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("av1") != std::string::npos;
}

}  // namespace oru::media_bridge
