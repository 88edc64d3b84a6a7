/*
 * Ties the audio settings, device and level records to JSON through tables that pair a key with a
 * struct member, and describes the gate setting as an enum told apart by its "mode" key. The two
 * gate payload records have tables of their own, which the tagged enum builds on. The settings
 * table also serves a lookup from key to field position, so the order of its fields matters beyond
 * reading and writing.
 */
#include "oru/codec/voice/audio.hpp"

#include <array>

#include "oru/codec/common/field_lookups.hpp"
#include "oru/codec/common/field_names.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/tagged.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::GateManual> {
    static constexpr std::string_view name = "GateManual";
    // Names the variant of the enum, not the struct, since this record is read as a payload of
    // GateSetting. The other payload below does the same.
    static constexpr std::string_view expected = "struct variant GateSetting::Manual";
    static constexpr auto fields = json::fields(field("thresholdDb", &m::GateManual::threshold_db));
};

template <>
struct json::RecordTable<m::GatePushToTalk> {
    static constexpr std::string_view name = "GatePushToTalk";
    static constexpr std::string_view expected = "struct variant GateSetting::PushToTalk";
    static constexpr auto fields = json::fields(field("releaseMs", &m::GatePushToTalk::release_ms));
};

// Each field carries a default: the two devices fall back to none, the other nine to their default
// value. A setting added without such a mark would make settings written before it incomplete.
template <>
struct json::RecordTable<m::AudioSettings> {
    using R = m::AudioSettings;
    static constexpr std::string_view name = "AudioSettings";
    static constexpr auto fields = json::fields(
        field("inputDevice", &R::input_device).default_none(), field("outputDevice", &R::output_device).default_none(),
        field("echoCancellation", &R::echo_cancellation).or_default(),
        field("noiseSuppression", &R::noise_suppression).or_default(), field("autoGain", &R::auto_gain).or_default(),
        field("highPass", &R::high_pass).or_default(), field("gate", &R::gate).or_default(),
        field("inputGain", &R::input_gain).or_default(), field("outputVolume", &R::output_volume).or_default(),
        field("effectsVolume", &R::effects_volume).or_default(), field("jitterMode", &R::jitter_mode).or_default());
};

template <>
struct json::RecordTable<m::AudioDevice> {
    using R = m::AudioDevice;
    static constexpr std::string_view name = "AudioDevice";
    static constexpr auto fields =
        json::fields(field("id", &R::id), field("name", &R::name), field("isDefault", &R::is_default));
};

template <>
struct json::RecordTable<m::AudioLevels> {
    using R = m::AudioLevels;
    static constexpr std::string_view name = "AudioLevels";
    static constexpr auto fields =
        json::fields(field("inputDb", &R::input_db), field("voiceDb", &R::voice_db), field("speaking", &R::speaking));
};

// These lines must stay below the tables, because C++ requires a specialisation to be declared
// before its first use.
ORU_JSON_DEFINE_RECORD(oru::model::GateManual)
ORU_JSON_DEFINE_RECORD(oru::model::GatePushToTalk)
ORU_JSON_DEFINE_RECORD(oru::model::AudioSettings)
ORU_JSON_DEFINE_RECORD(oru::model::AudioDevice)
ORU_JSON_DEFINE_RECORD(oru::model::AudioLevels)

namespace {

// A name is matched to its index, so the order must follow the alternatives of GateSetting:
// "manual" is 1 and "pushToTalk" is 2.
constexpr std::array<std::string_view, 3> gate_modes = {"auto", "manual", "pushToTalk"};
// "auto" takes nothing and ignores whatever stands beside its tag.
constexpr json::TagSpec gate_tag{"mode", "internally tagged enum GateSetting",
                                 json::NameTable{gate_modes.data(), gate_modes.size(), std::nullopt},
                                 "GateSetting::", true};

}  // namespace

ORU_JSON_DEFINE_INTERNALLY_TAGGED(oru::model::GateSetting, gate_tag)

std::size_t oru::codec::audio_settings_field_from_name(std::string_view key) {
    return field_position_from_name<m::AudioSettings>(key);
}
