#pragma once

// A trickled ICE candidate's JSON text, as the media server's signalling carries it.

#include <string_view>

#include "oru/codec/shell/shell.hpp"
#include "oru/json/error.hpp"

namespace oru::codec {

// The candidate of a text holding exactly one object or [sdpMid, sdpMLineIndex,
// candidate] array; the JSON reader's error otherwise.
[[nodiscard]] json::Result<model::IceCandidateJson> ice_candidate_from_json(std::string_view text);

}  // namespace oru::codec
