#include "oru/codec/registry.hpp"

#include "oru/codec/guild.hpp"
#include "oru/codec/message.hpp"
#include "oru/codec/user.hpp"
#include "oru/codec/voice.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"

#include <array>

namespace oru::codec {

namespace {

namespace m = oru::model;

template <class T>
json::Result<T> read_from(std::string_view doc, Source from) {
    switch (from) {
        case Source::text: return json::from_text<T>(doc);
        case Source::value: {
            auto v = json::Value::parse(doc);
            if (!v) return std::unexpected(std::move(v.error()));
            return json::from_value<T>(std::move(*v));
        }
        case Source::content: break;
    }
    auto c = json::Content::parse(doc);
    if (!c) return std::unexpected(std::move(c.error()));
    return json::from_content<T>(std::move(*c));
}

template <class T>
std::string default_writer(const T& v) {
    return json::to_text(v);
}

template <class T, std::string (*Write)(const T&)>
json::Result<std::string> read_and_write(std::string_view doc, Source from) {
    auto v = read_from<T>(doc, from);
    if (!v) return std::unexpected(std::move(v.error()));
    return Write(*v);
}

template <class T, std::string (*Write)(const T&) = &default_writer<T>>
TypeEntry entry() {
    if constexpr (model::WireEnum<T>) {
        return {model::EnumInfo<T>::name, &read_and_write<T, Write>};
    } else {
        return {json::RecordCodec<T>::name(), &read_and_write<T, Write>};
    }
}

const std::array types = {
    entry<m::ActionRow>(), entry<m::Attachment>(), entry<m::Button>(), entry<m::Channel>(),
    entry<m::ChannelPermissions>(), entry<m::CustomEmoji>(), entry<m::Device>(), entry<m::DmChannel>(),
    entry<m::Embed>(), entry<m::Gif>(), entry<m::GifMedia>(), entry<m::Guild>(), entry<m::GuildMember>(),
    entry<m::GuildSnapshot>(), entry<m::GuildTag>(), entry<m::HdImage>(), entry<m::Invite>(), entry<m::Member>(),
    entry<m::Message>(), entry<m::MessageReply>(), entry<m::PermissionOverwrite>(), entry<m::Poll>(),
    entry<m::PollAnswer>(), entry<m::PollResult>(), entry<m::PresenceUpdate>(), entry<m::RawEmoji>(),
    entry<m::Reaction>(), entry<m::ReadState>(), entry<m::Relationship>(), entry<m::Role>(), entry<m::StreamInfo>(),
    entry<m::TagGradient>(), entry<m::TagStyle>(), entry<UpdateMeRequest>(), entry<m::User>(),
    entry<m::VoiceInfo>(), entry<m::VoiceSettings>(), entry<m::VoiceState>(), entry<m::Webhook>(),
    entry<m::WornTag>(),
    // Enumerations
    entry<m::ChannelKind>(), entry<m::ChannelNameAlign>(), entry<m::GuildAccess>(), entry<m::GuildCategory>(),
    entry<m::Locale>(), entry<m::PlanId>(), entry<m::PresenceStatus>(), entry<m::TierId>(), entry<m::VoiceDevice>(),
};

}  // namespace

std::span<const TypeEntry> registered_types() { return types; }

const TypeEntry* find_type(std::string_view name) {
    for (const auto& t : types) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

}  // namespace oru::codec
