// Record tables of voice states and stream descriptions.

#include "oru/codec/voice/voice.hpp"

#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Only "mode" has no default, so {"mode": ...} with a valid mode is a whole description. False
// flags and unset sizes are left out, and a reader must take a missing "companion" or "audio" as
// false.
template <>
struct json::RecordTable<m::StreamInfo> {
    static constexpr std::string_view name = "StreamInfo";
    static constexpr auto fields = json::fields(
        field("mode", &m::StreamInfo::mode), field("companion", &m::StreamInfo::companion).or_default().skip_if_false(),
        field("audio", &m::StreamInfo::audio).or_default().skip_if_false(),
        field("width", &m::StreamInfo::width).default_none().skip_if_none(),
        field("height", &m::StreamInfo::height).default_none().skip_if_none(),
        field("since", &m::StreamInfo::since).default_none().skip_if_none());
};

// "movedBy" has no default and stands after eight fields that do. Those eight carry
// array_may_end_before(false), so the array form cannot stop ahead of "movedBy"; an optional field
// added before it needs the same mark. The fields after it may be cut off. The mute, deaf and
// similar flags have no skip mark, unlike the flags of StreamInfo, so they are written even when
// false. "stream" is the one field here that is read leniently.
template <>
struct json::RecordTable<m::VoiceState> {
    static constexpr std::string_view name = "VoiceState";
    static constexpr auto fields = json::fields(
        field("guildId", &m::VoiceState::guild_id), field("userId", &m::VoiceState::user_id),
        field("channelId", &m::VoiceState::channel_id),
        field("selfMute", &m::VoiceState::self_mute).or_default().array_may_end_before(false),
        field("selfDeaf", &m::VoiceState::self_deaf).or_default().array_may_end_before(false),
        field("serverMute", &m::VoiceState::server_mute).or_default().array_may_end_before(false),
        field("serverDeaf", &m::VoiceState::server_deaf).or_default().array_may_end_before(false),
        field("streaming", &m::VoiceState::streaming).or_default().array_may_end_before(false),
        field("streamingSince", &m::VoiceState::streaming_since)
            .default_none()
            .skip_if_none()
            .array_may_end_before(false),
        field("watching", &m::VoiceState::watching).or_default().array_may_end_before(false),
        field("away", &m::VoiceState::away).or_default().array_may_end_before(false),
        field("movedBy", &m::VoiceState::moved_by),
        field("connectionId", &m::VoiceState::connection_id).default_none().skip_if_none(),
        field("device", &m::VoiceState::device).or_default(), field("camera", &m::VoiceState::camera).or_default(),
        field("cameraSource", &m::VoiceState::camera_source).default_none().skip_if_none(),
        field("stream", &m::VoiceState::stream).leniently().default_none().skip_if_none());
};

// Both lines follow the tables they use, as a specialisation must be declared before it is first
// instantiated.
ORU_JSON_DEFINE_RECORD(oru::model::StreamInfo)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceState)
