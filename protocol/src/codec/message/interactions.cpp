// Record tables of interactions.

#include "oru/codec/message/interactions.hpp"

#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Describes the JSON form of component interactions: the request naming the component used, the
// interaction with its message and user, and the response, whose id and kind are required and
// whose message is left out when none.
template <>
struct json::RecordTable<m::InteractionResponse> {
    using R = m::InteractionResponse;
    static constexpr std::string_view name = "InteractionResponse";
    static constexpr auto fields = json::fields(field("id", &R::id), field("kind", &R::kind),
                                                field("message", &R::message).default_none().skip_if_none());
};

// Only kind has a fallback, so an interaction without that key still reads, with the default kind.
// It is always written.
template <>
struct json::RecordTable<m::Interaction> {
    using R = m::Interaction;
    static constexpr std::string_view name = "Interaction";
    static constexpr auto fields =
        json::fields(field("id", &R::id), field("kind", &R::kind).or_default(), field("guildId", &R::guild_id),
                     field("channelId", &R::channel_id), field("message", &R::message),
                     field("customId", &R::custom_id), field("user", &R::user));
};

// The custom id is required; an empty object is an error.
template <>
struct json::RecordTable<m::ComponentInteractionRequest> {
    static constexpr std::string_view name = "ComponentInteractionRequest";
    static constexpr auto fields = json::fields(field("customId", &m::ComponentInteractionRequest::custom_id));
};

ORU_JSON_DEFINE_RECORD(oru::model::InteractionResponse)
ORU_JSON_DEFINE_RECORD(oru::model::Interaction)
ORU_JSON_DEFINE_RECORD(oru::model::ComponentInteractionRequest)
