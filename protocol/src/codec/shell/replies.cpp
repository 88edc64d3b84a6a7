// Record tables of the shell's own replies and window-event payloads.

#include "oru/codec/shell/replies.hpp"

#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::EmailVerificationState> {
    using R = m::EmailVerificationState;
    static constexpr std::string_view name = "EmailVerificationState";
    static constexpr auto fields = json::fields(field("email", &R::email), field("expiresAt", &R::expires_at),
                                                field("resendAfterMs", &R::resend_after_ms),
                                                field("verified", &R::verified).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::PasswordResetState> {
    using R = m::PasswordResetState;
    static constexpr std::string_view name = "PasswordResetState";
    static constexpr auto fields = json::fields(field("login", &R::login), field("expiresAt", &R::expires_at),
                                                field("resendAfterMs", &R::resend_after_ms));
};

template <>
struct json::RecordTable<m::MessageQueued> {
    using R = m::MessageQueued;
    static constexpr std::string_view name = "MessageQueued";
    static constexpr auto fields = json::fields(field("nonce", &R::nonce));
};

template <>
struct json::RecordTable<m::ShareResult> {
    using R = m::ShareResult;
    static constexpr std::string_view name = "ShareResult";
    static constexpr auto fields =
        json::fields(field("width", &R::width), field("height", &R::height), field("audio", &R::audio));
};

template <>
struct json::RecordTable<m::OsPermissions> {
    using R = m::OsPermissions;
    static constexpr std::string_view name = "OsPermissions";
    static constexpr auto fields = json::fields(field("screen", &R::screen), field("input", &R::input));
};

template <>
struct json::RecordTable<m::ShellCapabilities> {
    using R = m::ShellCapabilities;
    static constexpr std::string_view name = "ShellCapabilities";
    static constexpr auto fields =
        json::fields(field("inlineStream", &R::inline_stream), field("sharePicker", &R::share_picker),
                     field("streamAudio", &R::stream_audio), field("globalPushToTalk", &R::global_push_to_talk),
                     field("selfUpdate", &R::self_update), field("overlay", &R::overlay));
};

template <>
struct json::RecordTable<m::StreamVisibility> {
    using R = m::StreamVisibility;
    static constexpr std::string_view name = "StreamVisibility";
    static constexpr auto fields = json::fields(field("main", &R::main), field("popout", &R::popout));
};

template <>
struct json::RecordTable<m::InlineVideoSize> {
    using R = m::InlineVideoSize;
    static constexpr std::string_view name = "InlineVideoSize";
    static constexpr auto fields = json::fields(field("userId", &R::user_id), field("camera", &R::camera),
                                                field("width", &R::width), field("height", &R::height));
};

template <>
struct json::RecordTable<m::StreamVolume> {
    using R = m::StreamVolume;
    static constexpr std::string_view name = "StreamVolume";
    static constexpr auto fields = json::fields(field("userId", &R::user_id), field("volume", &R::volume));
};

template <>
struct json::RecordTable<m::OverlaySpeaking> {
    using R = m::OverlaySpeaking;
    static constexpr std::string_view name = "OverlaySpeaking";
    static constexpr auto fields = json::fields(field("userId", &R::user_id), field("speaking", &R::speaking));
};

template <>
struct json::RecordTable<m::OverlayPlaced> {
    using R = m::OverlayPlaced;
    static constexpr std::string_view name = "OverlayPlaced";
    static constexpr auto fields = json::fields(field("x", &R::x), field("y", &R::y));
};

template <>
struct json::RecordTable<m::RoomCamera> {
    using R = m::RoomCamera;
    static constexpr std::string_view name = "RoomCamera";
    static constexpr auto fields =
        json::fields(field("userId", &R::user_id), field("live", &R::live), field("source", &R::source),
                     field("paused", &R::paused).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::P2pWatchEnded> {
    using R = m::P2pWatchEnded;
    static constexpr std::string_view name = "P2pWatchEnded";
    static constexpr auto fields =
        json::fields(field("userId", &R::user_id), field("reason", &R::reason), field("failed", &R::failed));
};

ORU_JSON_DEFINE_RECORD(oru::model::EmailVerificationState)
ORU_JSON_DEFINE_RECORD(oru::model::PasswordResetState)
ORU_JSON_DEFINE_RECORD(oru::model::MessageQueued)
ORU_JSON_DEFINE_RECORD(oru::model::ShareResult)
ORU_JSON_DEFINE_RECORD(oru::model::OsPermissions)
ORU_JSON_DEFINE_RECORD(oru::model::ShellCapabilities)
ORU_JSON_DEFINE_RECORD(oru::model::StreamVisibility)
ORU_JSON_DEFINE_RECORD(oru::model::InlineVideoSize)
ORU_JSON_DEFINE_RECORD(oru::model::StreamVolume)
ORU_JSON_DEFINE_RECORD(oru::model::OverlaySpeaking)
ORU_JSON_DEFINE_RECORD(oru::model::OverlayPlaced)
ORU_JSON_DEFINE_RECORD(oru::model::RoomCamera)
ORU_JSON_DEFINE_RECORD(oru::model::P2pWatchEnded)

namespace oru::codec {

void write_voice_join_outcome(json::Writer& w, const model::VoiceJoinOutcome& outcome) {
    w.begin_object();
    w.key("kind");
    if (!outcome.other_device) {
        w.string("joined");
    } else {
        w.string("otherDeviceInRoom");
        w.key("otherDevice");
        w.string(wire::wire_name(*outcome.other_device));
    }
    w.end_object();
}

void write_overlay_state(json::Writer& w, const model::OverlayState& state) {
    w.begin_object();
    w.key("view");
    json::Codec<json::Value>::write(w, state.view);
    w.key("people");
    json::Codec<json::Value>::write(w, state.people);
    w.key("speaking");
    w.begin_array();
    for (const auto& id : state.speaking) w.decimal_string(id.value);
    w.end_array();
    w.key("placing");
    w.boolean(state.placing);
    w.key("align");
    w.begin_array();
    for (const auto a : state.align) w.string(wire::wire_name(a));
    w.end_array();
    w.end_object();
}

}  // namespace oru::codec
