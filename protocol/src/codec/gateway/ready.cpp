/*
 * Ties the Ready record to its JSON keys and generates its codec from that table.
 */
#include "oru/codec/gateway/ready.hpp"

#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::Ready> {
    using R = m::Ready;
    static constexpr std::string_view name = "Ready";
    // The last five fields may be missing when read. Of these, blocked and readStates are also
    // left out when empty, while the others are still written.
    static constexpr auto fields =
        json::fields(field("sessionId", &R::session_id), field("user", &R::user), field("guilds", &R::guilds),
                     field("status", &R::status).or_default(), field("dms", &R::dms).or_default(),
                     field("relationships", &R::relationships).or_default(),
                     field("blocked", &R::blocked).or_default().skip_if_empty(),
                     field("readStates", &R::read_states).or_default().skip_if_empty());
};

ORU_JSON_DEFINE_RECORD(oru::model::Ready)
