// Record tables of the plan tier replies.

#include "oru/codec/common/limits.hpp"

#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Both fields are required, so a tier cannot be read without its limits.
template <>
struct json::RecordTable<m::TierLimits> {
    using R = m::TierLimits;
    static constexpr std::string_view name = "TierLimits";
    static constexpr auto fields = json::fields(field("id", &R::id), field("limits", &R::limits));
};

// Two forms of "none" are in use: tierUntil may be missing on reading but is written even when
// none, while directVoiceMaxMembers is left out. community falls back to its default when missing.
template <>
struct json::RecordTable<m::MyEntitlements> {
    using R = m::MyEntitlements;
    static constexpr std::string_view name = "MyEntitlements";
    static constexpr auto fields = json::fields(
        field("tier", &R::tier), field("tierUntil", &R::tier_until).default_none(), field("limits", &R::limits),
        field("tiers", &R::tiers), field("community", &R::community).or_default(),
        field("directVoiceMaxMembers", &R::direct_voice_max_members).default_none().skip_if_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::TierLimits)
ORU_JSON_DEFINE_RECORD(oru::model::MyEntitlements)
