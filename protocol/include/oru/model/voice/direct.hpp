#pragma once

// What the front end sees of direct media: the user's own screen share sent straight
// to its viewers, and the pairs of a direct voice call.

#include <cstdint>
#include <optional>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/wire/gateway.hpp"

namespace oru::model {

// The user's own screen share sent directly to viewers. The members keep the order in
// which the client fills them; the JSON form has its own key order.
struct DirectShareState {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    Snowflake guild_id;
    Snowflake channel_id;
    std::uint32_t max_viewers = 0;
    bool companion = false;
    bool audio = false;

    friend bool operator==(const DirectShareState&, const DirectShareState&) = default;
};

// The data of the "p2pShare" client event: the running share (none once it ended) and,
// when it ended for a reason, that reason.
struct DirectShareUpdate {
    std::optional<DirectShareState> share;
    std::optional<P2pEndReason> ended;

    friend bool operator==(const DirectShareUpdate&, const DirectShareUpdate&) = default;
};

// One pair of the joined direct voice call as the front end sees it: the data of the
// "directPair" client event and an element of the pair list. `closed` is set only on
// the record that reports a pair leaving the call.
struct DirectPairStatus {
    Snowflake pair_id;
    Snowflake guild_id;
    Snowflake channel_id;
    Snowflake peer_id;
    bool we_offer = false;
    DirectPairState state = DirectPairState::connecting;
    std::optional<DirectCloseReason> closed;

    friend bool operator==(const DirectPairStatus&, const DirectPairStatus&) = default;
};
// The direct-call code calls the same record by this name.
using DirectPairInfo = DirectPairStatus;

}  // namespace oru::model
