/*
 * Maps two records to and from JSON through field tables that the closing macros turn into codecs.
 * The tables settle what a missing member becomes: serverUrl has to be present, while user and the
 * preferences fall back to none or a default.
 */
#include "oru/codec/account/local_files.hpp"

#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::SessionFile> {
    using R = m::SessionFile;
    static constexpr std::string_view name = "SessionFile";
    static constexpr auto fields =
        json::fields(field("serverUrl", &R::server_url), field("user", &R::user).default_none());
};

template <>
struct json::RecordTable<m::PreferencesFile> {
    using R = m::PreferencesFile;
    static constexpr std::string_view name = "PreferencesFile";
    // No field here has a skip rule, so values equal to their default are written too.
    static constexpr auto fields = json::fields(
        field("audio", &R::audio).or_default(), field("selfMute", &R::self_mute).or_default(),
        field("selfDeaf", &R::self_deaf).or_default(),
        field("userVolumes", &R::user_volumes).with<oru::codec::UserVolumesById>().or_default(),
        field("pttBinding", &R::ptt_binding).default_none(), field("cameraDevice", &R::camera_device).default_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::SessionFile)
ORU_JSON_DEFINE_RECORD(oru::model::PreferencesFile)
