#pragma once

// The direct-media records the front end receives: the own direct share with its end
// reason (the "p2pShare" client event) and one pair of a direct voice call (the
// "directPair" client event and the elements of the pair list).

#include <string>

#include "oru/codec/common/support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record.hpp"
#include "oru/model/voice/direct.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::DirectShareState)
ORU_JSON_DECLARE_RECORD(oru::model::DirectShareUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::DirectPairStatus)

namespace oru::codec {

// {"share": null or {"guildId", "channelId", "companion", "audio", "width", "height",
// "maxViewers"}, "ended": the reason, left out when there is none}. Never fails.
[[nodiscard]] std::string write_p2p_share_event_data(const model::DirectShareUpdate& update);

// {"pairId", "guildId", "channelId", "peerId", "weOffer", "state", "closed": left out
// while the pair is in the call}. Never fails.
[[nodiscard]] std::string write_direct_pair_event_data(const model::DirectPairStatus& pair);

}  // namespace oru::codec
