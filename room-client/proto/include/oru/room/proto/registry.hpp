#pragma once

// Every record type by its message name, for the `oru-room` tool: decoding bytes to the
// text form, and encoding the JSON form of a record (see src/json_form.cpp).

#include "oru/room/proto/data_packet.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace oru::room::proto {

struct RecordType {
    std::string_view name;
    // The record's text form, or the decode error's text.
    std::expected<std::string, std::string> (*decode_to_text)(std::span<const std::uint8_t> bytes);
    // The encoding of the record given in its JSON form, or what is wrong with it.
    std::expected<Bytes, std::string> (*encode_json)(std::string_view json_text);
};

std::span<const RecordType> record_types();
const RecordType* find_record_type(std::string_view name);

}  // namespace oru::room::proto
