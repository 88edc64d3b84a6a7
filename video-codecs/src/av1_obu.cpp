/*
 * Splits AV1 data into its OBUs and rewrites access units from IVF or Annex B framing into a plain
 * run of OBUs. parse_av1_obus is the base: the converters use it to confirm their result, and the
 * sequence header helpers search its list. It reports offsets into the caller's buffer and copies
 * nothing, so a list is valid only while those bytes stay unchanged. An empty list can mean
 * malformed data or a unit holding nothing but dropped types.
 */
#include "oru/video_codecs/av1_obu.hpp"

#include <cstring>
#include <optional>

namespace oru::video_codecs {

namespace {

constexpr std::uint32_t kSequenceHeader = 1;
// One bit per OBU type: 0x8104 has bits 2, 8 and 15 set, so dropped(8) shifts it to 0x81 and finds
// the low bit set.
constexpr std::uint32_t kDroppedTypes = 0x8104;  // temporal delimiter, tile list, padding

struct Leb {
    std::uint64_t value;
    std::size_t bytes;
};

// At most nine bytes; a continuation bit on the ninth, or data ending inside, is malformed.
std::optional<Leb> read_leb128(const std::uint8_t* data, std::size_t at, std::size_t end) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        if (at + i >= end) return std::nullopt;
        const std::uint8_t byte = data[at + i];
        // Seven payload bits per byte, lowest first: E5 02 gives 0x65 + (2 << 7) = 357 in two
        // bytes. Nine bytes fill at most 63 bits, so the shift never leaves the 64-bit value.
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return Leb{value, i + 1};
    }
    return std::nullopt;
}

bool dropped(std::uint32_t type) { return ((kDroppedTypes >> type) & 1U) != 0; }

}  // namespace

std::vector<Av1ObuInfo> parse_av1_obus(const std::uint8_t* data, std::size_t length) {
    std::vector<Av1ObuInfo> obus;
    if (data == nullptr || length == 0) return obus;
    std::size_t p = 0;
    while (true) {
        const std::uint8_t header = data[p];
        std::size_t q = p + 1;
        if ((header & 4) != 0) {
            // The extension flag adds a second header byte, which has to lie inside the data.
            if (p + 1 >= length) return {};
            q = p + 2;
        }
        const bool has_size = (header & 2) != 0;
        // An OBU without a size field runs to the end of the buffer, so it is necessarily the last
        // one found.
        std::size_t end = length;
        if (has_size) {
            if (q >= length) return {};
            auto size = read_leb128(data, q, length);
            if (!size) return {};
            const std::size_t payload_at = q + size->bytes;
            // payload_at is at most length, because read_leb128 stops there; comparing with the
            // remainder avoids an overflow that adding a huge size could cause. A bad size
            // discards the OBUs already collected too.
            if (size->value > length - payload_at) return {};
            end = payload_at + static_cast<std::size_t>(size->value);
        }
        // Header 0x0A, for example, is type 1 with the size flag set and no extension.
        const std::uint32_t type = (header >> 3) & 15;
        if (!dropped(type)) obus.push_back({p, end - p, type, has_size});
        if (end >= length) return obus;
        p = end;
    }
}

// Annex B nests three lengths: temporal unit, frame, OBU. For 05 04 03 0A 01 xx they are 5, 4 and
// 3, and the OBU 0A 01 xx is appended to output. A failure midway leaves the OBUs appended so far,
// so callers should use output only on true.
bool av1_annexb_to_obus(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>* output) {
    if (data == nullptr || output == nullptr || length == 0) return false;
    auto unit_size = read_leb128(data, 0, length);
    if (!unit_size || unit_size->value == 0 || unit_size->bytes + unit_size->value != length) return false;
    std::size_t at = unit_size->bytes;
    while (at < length) {
        auto frame_size = read_leb128(data, at, length);
        if (!frame_size) return false;
        at += frame_size->bytes;
        if (at >= length || frame_size->value == 0 || frame_size->value > length - at) return false;
        const std::size_t frame_end = at + static_cast<std::size_t>(frame_size->value);
        while (at < frame_end) {
            auto obu_length = read_leb128(data, at, frame_end);
            if (!obu_length) return false;
            at += obu_length->bytes;
            if (at >= frame_end || obu_length->value == 0 || obu_length->value > frame_end - at) return false;
            const std::size_t obu_end = at + static_cast<std::size_t>(obu_length->value);
            const std::uint8_t header = data[at];
            std::size_t inner = at + 1;
            if ((header & 4) != 0) {
                if (obu_length->value < 2) return false;
                inner = at + 2;
            }
            if ((header & 2) != 0) {
                auto size = read_leb128(data, inner, obu_end);
                if (!size) return false;
                // A size field inside the OBU must agree exactly with the outer length; a mismatch
                // means this is not Annex B.
                if (inner + size->bytes + size->value != obu_end) return false;
            }
            output->insert(output->end(), data + at, data + obu_end);
            at = obu_end;
        }
    }
    return !output->empty() && !parse_av1_obus(output->data(), output->size()).empty();
}

bool strip_ivf_frame_header(std::vector<std::uint8_t>& unit) {
    if (unit.size() < 12) return false;
    const std::uint32_t frame_size = static_cast<std::uint32_t>(unit[0]) | static_cast<std::uint32_t>(unit[1]) << 8 |
                                     static_cast<std::uint32_t>(unit[2]) << 16 |
                                     static_cast<std::uint32_t>(unit[3]) << 24;
    // The first four bytes are the little-endian payload size: 64 00 00 00 fits only a 112-byte
    // unit. The unit is changed only once the rest also parses as OBUs.
    if (frame_size == 0 || frame_size != unit.size() - 12) return false;
    if (parse_av1_obus(unit.data() + 12, unit.size() - 12).empty()) return false;
    unit.erase(unit.begin(), unit.begin() + 12);
    return true;
}

void normalize_av1_access_unit(std::vector<std::uint8_t>& unit) {
    if (unit.size() >= 12) {
        if (unit.size() >= 32 && std::memcmp(unit.data(), "DKIF", 4) == 0) {
            if (unit.size() == 32) {
                unit.clear();
            } else {
                unit.erase(unit.begin(), unit.begin() + 32);
                (void)strip_ivf_frame_header(unit);
            }
        } else {
            (void)strip_ivf_frame_header(unit);
        }
    }
    if (!unit.empty()) {
        std::vector<std::uint8_t> obus;
        // Plain OBU data starting 12 00 is not mistaken for Annex B: even when 0x12 happens to
        // match the length, the next byte reads as a zero frame size and is refused.
        if (av1_annexb_to_obus(unit.data(), unit.size(), &obus)) unit = std::move(obus);
    }
    if (unit.empty()) return;
    const auto list = parse_av1_obus(unit.data(), unit.size());
    if (list.empty()) return;
    std::uint64_t expected = 0;
    // A dropped OBU shows up as a gap between offsets, or as a tail after the last kept one.
    // Without either, the unit is left as it is and no copy is made.
    bool packed = true;
    for (const auto& obu : list) {
        if (obu.offset != expected) packed = false;
        expected = obu.offset + obu.size;
    }
    if (packed && expected == unit.size()) return;
    std::vector<std::uint8_t> rebuilt;
    for (const auto& obu : list) {
        rebuilt.insert(rebuilt.end(), unit.begin() + static_cast<std::ptrdiff_t>(obu.offset),
                       unit.begin() + static_cast<std::ptrdiff_t>(obu.offset + obu.size));
    }
    unit = std::move(rebuilt);
}

bool find_av1_sequence_header(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>* output) {
    for (const auto& obu : parse_av1_obus(data, length)) {
        if (obu.type != kSequenceHeader) continue;
        if (output == nullptr || obu.offset + obu.size > length) return false;
        output->assign(data + obu.offset, data + obu.offset + obu.size);
        return true;
    }
    return false;
}

// The header must be a whole OBU with its own size field; without one, the parser would read the
// rest of the unit as part of it.
void prepend_av1_sequence_header(std::vector<std::uint8_t>& unit, const std::vector<std::uint8_t>& header) {
    if (unit.empty() || header.empty()) return;
    for (const auto& obu : parse_av1_obus(unit.data(), unit.size())) {
        if (obu.type == kSequenceHeader) return;
    }
    unit.insert(unit.begin(), header.begin(), header.end());
}

bool has_av1_obus(const std::uint8_t* data, std::size_t length) {
    return data != nullptr && length > 0 && !parse_av1_obus(data, length).empty();
}

}  // namespace oru::video_codecs
