#pragma once
// AV1 access units in the form the RTP packetizer wants: packed low-overhead OBUs,
// without temporal delimiters, tile lists or padding. Pure functions over bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oru::video_codecs {

struct Av1ObuInfo {
    std::uint64_t offset = 0;  // from the start of the data
    std::uint64_t size = 0;    // header, extension byte, size field and payload
    std::uint32_t type = 0;
    bool has_size_field = false;
};

// The OBUs of low-overhead data, dropped types left out; empty when malformed.
[[nodiscard]] std::vector<Av1ObuInfo> parse_av1_obus(const std::uint8_t* data, std::size_t length);
// One Annex B temporal unit to low-overhead OBUs, appended to `output`.
[[nodiscard]] bool av1_annexb_to_obus(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>* output);
// Removes a 12-byte IVF frame header that describes exactly the rest.
[[nodiscard]] bool strip_ivf_frame_header(std::vector<std::uint8_t>& unit);
void normalize_av1_access_unit(std::vector<std::uint8_t>& unit);
[[nodiscard]] bool find_av1_sequence_header(const std::uint8_t* data, std::size_t length,
                                            std::vector<std::uint8_t>* output);
void prepend_av1_sequence_header(std::vector<std::uint8_t>& unit, const std::vector<std::uint8_t>& header);
[[nodiscard]] bool has_av1_obus(const std::uint8_t* data, std::size_t length);

}  // namespace oru::video_codecs
