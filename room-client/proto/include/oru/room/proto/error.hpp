#pragma once

// The decode error of the room protocol records: a description of the first failure
// and the (record, field) pairs collected on the way out, innermost first.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oru::room::proto {

struct DecodeError {
    std::string description;
    // (record name, field name), in the order they were added.
    std::vector<std::pair<std::string_view, std::string_view>> stack;
    // The number of the outermost record's field being read when the decode stopped;
    // 0 when it stopped at a key of the outermost record. Not part of the text.
    std::uint32_t top_field = 0;

    // "failed to decode Protobuf message: " then "Record.field: " per pair, then the
    // description.
    std::string text() const;
    // The decoder's own debug form: the description and the stack of pairs.
    std::string debug() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace oru::room::proto
