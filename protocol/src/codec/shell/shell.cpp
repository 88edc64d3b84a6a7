// Record tables of the shell's own payloads.

#include "oru/codec/shell/shell.hpp"

#include <array>

#include "common/tagged.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::DeepLinkChannel> {
    using R = m::DeepLinkChannel;
    static constexpr std::string_view name = "variant DeepLinkTarget::Channel";
    static constexpr auto fields = json::fields(
        field("guildId", &R::guild_id),
        field("channelId", &R::channel_id),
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
    static constexpr auto fields = json::fields(
        field("state", &R::state),
        field("version", &R::version),
        field("progress", &R::progress),
        field("restartIn", &R::restart_in),
        field("startup", &R::startup));
};

template <>
struct json::RecordTable<m::IceCandidateJson> {
    using R = m::IceCandidateJson;
    static constexpr std::string_view name = "IceCandidateJson";
    static constexpr auto fields = json::fields(
        field("sdpMid", &R::sdp_mid),
        field("sdpMLineIndex", &R::sdp_m_line_index),
        field("candidate", &R::candidate));
};

ORU_JSON_DEFINE_RECORD(oru::model::DeepLinkChannel)
ORU_JSON_DEFINE_RECORD(oru::model::DeepLinkDm)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateStatus)
ORU_JSON_DEFINE_RECORD(oru::model::IceCandidateJson)

namespace {

constexpr std::array<std::string_view, 3> deep_link_kinds = {"channel", "dm", "friendRequests"};
constexpr oru::codec::detail::KindTag deep_link_tag{
    json::NameTable{deep_link_kinds.data(), deep_link_kinds.size(), std::nullopt},
    "internally tagged enum DeepLinkTarget", "DeepLinkTarget"};

}  // namespace

ORU_CODEC_DEFINE_KIND_TAGGED(oru::model::DeepLinkTarget, deep_link_tag)
