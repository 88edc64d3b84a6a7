// Record tables of the shell's own payloads.

#include "oru/codec/shell/shell.hpp"

#include "oru/json/record_impl.hpp"
#include "oru/json/tagged.hpp"

#include <array>

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::DeepLinkChannel> {
    using R = m::DeepLinkChannel;
    static constexpr std::string_view name = "variant DeepLinkTarget::Channel";
    static constexpr auto fields = json::fields(field("guildId", &R::guild_id), field("channelId", &R::channel_id),
                                                field("messageId", &R::message_id).default_none());
};

template <>
struct json::RecordTable<m::DeepLinkDm> {
    using R = m::DeepLinkDm;
    static constexpr std::string_view name = "variant DeepLinkTarget::Dm";
    static constexpr auto fields =
        json::fields(field("channelId", &R::channel_id), field("messageId", &R::message_id).default_none());
};

template <>
struct json::RecordTable<m::UpdateStatus> {
    using R = m::UpdateStatus;
    static constexpr std::string_view name = "UpdateStatus";
    static constexpr auto fields =
        json::fields(field("state", &R::state), field("version", &R::version), field("progress", &R::progress),
                     field("restartIn", &R::restart_in), field("startup", &R::startup));
};

template <>
struct json::RecordTable<m::IceCandidateJson> {
    using R = m::IceCandidateJson;
    static constexpr std::string_view name = "IceCandidateJson";
    static constexpr auto fields = json::fields(
        field("sdpMid", &R::sdp_mid), field("sdpMLineIndex", &R::sdp_m_line_index), field("candidate", &R::candidate));
};

template <>
struct json::RecordTable<m::PttBinding> {
    using R = m::PttBinding;
    static constexpr std::string_view name = "PttBinding";
    static constexpr auto fields = json::fields(field("code", &R::code), field("label", &R::label));
};

template <>
struct json::RecordTable<m::VideoKey> {
    using R = m::VideoKey;
    static constexpr std::string_view name = "VideoKey";
    static constexpr auto fields = json::fields(field("userId", &R::user_id), field("camera", &R::camera));
};

template <>
struct json::RecordTable<m::KeybindSpec> {
    using R = m::KeybindSpec;
    static constexpr std::string_view name = "KeybindSpec";
    static constexpr auto fields =
        json::fields(field("action", &R::action), field("code", &R::code), field("ctrl", &R::ctrl).or_default(),
                     field("alt", &R::alt).or_default(), field("shift", &R::shift).or_default(),
                     field("meta", &R::meta).or_default());
};

template <>
struct json::RecordTable<m::InlineRect> {
    using R = m::InlineRect;
    static constexpr std::string_view name = "InlineRect";
    static constexpr auto fields =
        json::fields(field("x", &R::x), field("y", &R::y), field("width", &R::width), field("height", &R::height));
};

template <>
struct json::RecordTable<m::InlineTile> {
    using R = m::InlineTile;
    static constexpr std::string_view name = "InlineTile";
    static constexpr auto fields = json::fields(field("userId", &R::user_id), field("camera", &R::camera).or_default(),
                                                field("rect", &R::rect), field("clip", &R::clip));
};

template <>
struct json::RecordTable<m::ViewerCamera> {
    using R = m::ViewerCamera;
    static constexpr std::string_view name = "ViewerCamera";
    static constexpr auto fields =
        json::fields(field("corner", &R::corner), field("size", &R::size), field("swap", &R::swap).or_default());
};

template <>
struct json::RecordTable<oru::codec::OverlayConfig> {
    using R = oru::codec::OverlayConfig;
    static constexpr std::string_view name = "OverlayConfig";
    static constexpr auto fields =
        json::fields(field("enabled", &R::enabled).or_default(), field("showWhen", &R::show_when).or_default(),
                     field("anchor", &R::anchor).or_default(), field("x", &R::x).or_default(),
                     field("y", &R::y).or_default(), field("size", &R::size).or_default(),
                     field("capture", &R::capture).or_default(), field("view", &R::view).or_default());
};

ORU_JSON_DEFINE_RECORD(oru::model::DeepLinkChannel)
ORU_JSON_DEFINE_RECORD(oru::model::DeepLinkDm)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateStatus)
ORU_JSON_DEFINE_RECORD(oru::model::IceCandidateJson)
ORU_JSON_DEFINE_RECORD(oru::model::PttBinding)
ORU_JSON_DEFINE_RECORD(oru::model::VideoKey)
ORU_JSON_DEFINE_RECORD(oru::model::KeybindSpec)
ORU_JSON_DEFINE_RECORD(oru::model::InlineRect)
ORU_JSON_DEFINE_RECORD(oru::model::InlineTile)
ORU_JSON_DEFINE_RECORD(oru::model::ViewerCamera)
ORU_JSON_DEFINE_RECORD(oru::codec::OverlayConfig)

namespace {

constexpr std::array<std::string_view, 3> deep_link_kinds = {"channel", "dm", "friendRequests"};
constexpr json::TagSpec deep_link_tag{"kind", "internally tagged enum DeepLinkTarget",
                                      json::NameTable{deep_link_kinds.data(), deep_link_kinds.size(), std::nullopt},
                                      "DeepLinkTarget::"};

}  // namespace

ORU_JSON_DEFINE_INTERNALLY_TAGGED(oru::model::DeepLinkTarget, deep_link_tag)
