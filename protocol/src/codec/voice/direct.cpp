// Record tables of the direct share and direct pair records the front end receives.

#include "oru/codec/voice/direct.hpp"

#include "oru/json/document.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Width and height use null_if_none() without skip_if_none(), so both keys stay in the text even
// when the size is not known. Moving a field changes the order in which the page meets it.
template <>
struct json::RecordTable<m::DirectShareState> {
    using R = m::DirectShareState;
    static constexpr std::string_view name = "DirectShareState";
    // The page reads the place first; an unknown size is written as null.
    static constexpr auto fields = json::fields(
        field("guildId", &R::guild_id), field("channelId", &R::channel_id), field("companion", &R::companion),
        field("audio", &R::audio), field("width", &R::width).null_if_none(), field("height", &R::height).null_if_none(),
        field("maxViewers", &R::max_viewers));
};

// The two optional members differ on purpose of form: "share" must be present but may be null,
// while "ended" may be missing. With neither set, the text is {"share":null}, and {} is not a
// complete record.
template <>
struct json::RecordTable<m::DirectShareUpdate> {
    using R = m::DirectShareUpdate;
    static constexpr std::string_view name = "DirectShareUpdate";
    static constexpr auto fields = json::fields(field("share", &R::share).required().null_if_none(),
                                                field("ended", &R::ended).default_none().skip_if_none());
};

// "closed" is left out while it is none, so such a pair is written with the six keys from "pairId"
// to "state".
template <>
struct json::RecordTable<m::DirectPairStatus> {
    using R = m::DirectPairStatus;
    static constexpr std::string_view name = "DirectPairStatus";
    static constexpr auto fields =
        json::fields(field("pairId", &R::pair_id), field("guildId", &R::guild_id), field("channelId", &R::channel_id),
                     field("peerId", &R::peer_id), field("weOffer", &R::we_offer), field("state", &R::state),
                     field("closed", &R::closed).default_none().skip_if_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::DirectShareState)
ORU_JSON_DEFINE_RECORD(oru::model::DirectShareUpdate)
ORU_JSON_DEFINE_RECORD(oru::model::DirectPairStatus)

std::string oru::codec::write_p2p_share_event_data(const m::DirectShareUpdate& update) { return json::to_text(update); }

// Returns the record's JSON text alone, as the share function above does. An event name or an
// envelope has to be added by the caller.
std::string oru::codec::write_direct_pair_event_data(const m::DirectPairStatus& pair) { return json::to_text(pair); }
