// Record tables of linked external ids.

#include "oru/codec/account/linked_ids.hpp"

#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::LinkedId> {
    static constexpr std::string_view name = "LinkedId";
    // "setBy" may end an array early only in name: "createdAt" after it is required,
    // so every valid array has all five elements.
    static constexpr auto fields = json::fields(
        field("provider", &m::LinkedId::provider), field("externalId", &m::LinkedId::external_id),
        field("userId", &m::LinkedId::user_id), field("setBy", &m::LinkedId::set_by).default_none().skip_if_none(),
        field("createdAt", &m::LinkedId::created_at));
};

template <>
struct json::RecordTable<m::LinkedIds> {
    static constexpr std::string_view name = "LinkedIds";
    static constexpr auto fields = json::fields(field("links", &m::LinkedIds::links));
};

template <>
struct json::RecordTable<m::UserIdObject> {
    static constexpr std::string_view name = "UserIdObject";
    static constexpr auto fields = json::fields(field("userId", &m::UserIdObject::user_id));
};

ORU_JSON_DEFINE_RECORD(oru::model::LinkedId)
ORU_JSON_DEFINE_RECORD(oru::model::LinkedIds)
ORU_JSON_DEFINE_RECORD(oru::model::UserIdObject)
