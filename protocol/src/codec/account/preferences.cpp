// Record tables of the preferences. They are written only for the front end (the
// service is sent a patch instead), which gets just what is set: the switched-off
// sounds when there are any, the colours that are chosen, and no colours at all when
// none is.

#include "oru/codec/account/preferences.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::SoundPreferences> {
    using R = m::SoundPreferences;
    static constexpr std::string_view name = "SoundPreferences";
    static constexpr auto fields = json::fields(
        field("set", &R::set).or_default(), field("off", &R::off)
                                                .or_default()
                                                .with<oru::codec::SetOf<json::Codec<m::SoundEvent>, m::SoundEvent>>()
                                                .skip_if_empty());
};

template <>
struct json::RecordTable<m::StatusColors> {
    using R = m::StatusColors;
    static constexpr std::string_view name = "StatusColors";
    static constexpr auto fields = json::fields(field("online", &R::online).default_none().skip_if_none(),
                                                field("idle", &R::idle).default_none().skip_if_none(),
                                                field("doNotDisturb", &R::do_not_disturb).default_none().skip_if_none(),
                                                field("offline", &R::offline).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::Preferences> {
    using R = m::Preferences;
    static constexpr std::string_view name = "Preferences";
    static constexpr auto fields = json::fields(field("sounds", &R::sounds).or_default(),
                                                field("statusColors", &R::status_colors).or_default().skip_if_empty());
};

ORU_JSON_DEFINE_RECORD(oru::model::SoundPreferences)
ORU_JSON_DEFINE_RECORD(oru::model::StatusColors)
ORU_JSON_DEFINE_RECORD(oru::model::Preferences)
