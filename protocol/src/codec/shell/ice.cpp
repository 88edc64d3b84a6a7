#include "oru/codec/shell/ice.hpp"

#include "oru/json/document.hpp"

namespace oru::codec {

[[nodiscard]] json::Result<model::IceCandidateJson> ice_candidate_from_json(std::string_view text) {
    return json::from_text<model::IceCandidateJson>(text);
}

}  // namespace oru::codec
