// Record table of the invite preview.

#include "oru/codec/guild/invite_preview.hpp"

#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Maps an invite preview to and from JSON through one table, in which only access, description and
// category may be missing.
template <>
struct json::RecordTable<m::InvitePreview> {
    using R = m::InvitePreview;
    static constexpr std::string_view name = "InvitePreview";
    // A preview without access reads as inviteOnly, named explicitly here, whereas the Guild table
    // uses the type's own default. The access key is always written.
    static constexpr auto fields =
        json::fields(field("code", &R::code), field("guildId", &R::guild_id), field("guildName", &R::guild_name),
                     field("memberCount", &R::member_count), field("expiresAt", &R::expires_at),
                     field("access", &R::access).or_default(m::GuildAccess::inviteOnly),
                     field("description", &R::description).default_none().skip_if_none(),
                     field("category", &R::category).default_none().skip_if_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::InvitePreview)
