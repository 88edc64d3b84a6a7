/*
 * Maps the screen share settings, the sources to choose from and the running share's state to
 * JSON, with one field table for each record. Optional source and state members are left out of
 * the text when they hold nothing, and their defaults fill them in again on reading. The order of
 * the settings table counts twice: it fixes the array form, and it is what the key lookup at the
 * end reports.
 */
#include "oru/codec/voice/share.hpp"

#include "oru/codec/common/field_lookups.hpp"
#include "oru/codec/common/field_names.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::ShareSettings> {
    using R = m::ShareSettings;
    static constexpr std::string_view name = "ShareSettings";
    // The array form needs the frame rate, so the cap before it must be given too.
    static constexpr auto fields =
        json::fields(field("sourceId", &R::source_id), field("kind", &R::kind),
                     field("resolution", &R::resolution).or_default().array_may_end_before(false),
                     field("fps", &R::fps), field("content", &R::content).or_default(),
                     field("cursor", &R::cursor).or_default(), field("audio", &R::audio).or_default());
};

// A source without a size, an app or the minimized flag is written with four keys: "kind", "id",
// "title" and "primary". Each skipped field also has a default, which is what lets that short form
// be read back.
template <>
struct json::RecordTable<m::ShareSource> {
    using R = m::ShareSource;
    static constexpr std::string_view name = "ShareSource";
    static constexpr auto fields = json::fields(
        field("kind", &R::kind), field("id", &R::id), field("title", &R::title), field("primary", &R::primary),
        field("width", &R::width).default_none().skip_if_none(),
        field("height", &R::height).default_none().skip_if_none(), field("app", &R::app).default_none().skip_if_none(),
        field("minimized", &R::minimized).or_default().skip_if_false());
};

// "sourceLost" appears only when true, so readers must take its absence as false. Width and height
// have no such mark.
template <>
struct json::RecordTable<m::ShareState> {
    using R = m::ShareState;
    static constexpr std::string_view name = "ShareState";
    static constexpr auto fields =
        json::fields(field("sharing", &R::sharing), field("width", &R::width), field("height", &R::height),
                     field("sourceLost", &R::source_lost).or_default().skip_if_false());
};

ORU_JSON_DEFINE_RECORD(oru::model::ShareSettings)
ORU_JSON_DEFINE_RECORD(oru::model::ShareSource)
ORU_JSON_DEFINE_RECORD(oru::model::ShareState)

std::size_t oru::codec::share_settings_field_from_name(std::string_view key) {
    return field_position_from_name<m::ShareSettings>(key);
}
