// Record table of a ban.

#include "oru/codec/moderation/bans.hpp"

#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::GuildBan> {
    using R = m::GuildBan;
    static constexpr std::string_view name = "GuildBan";
    static constexpr auto fields =
        json::fields(field("user", &R::user), field("reason", &R::reason).default_none(),
                     field("bannedBy", &R::banned_by).default_none(), field("createdAt", &R::created_at));
};

ORU_JSON_DEFINE_RECORD(oru::model::GuildBan)
