// The six images of a user, a guild profile or a guild: uploaded from the page as a
// raw body with the parameters in headers, or removed when no bytes come.

#include <fmt/format.h>

#include "modules.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"

namespace oru::desktop::commands {

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;

// A header value is usable only when it holds visible ASCII and tabs; any other byte
// makes it count as absent.
std::optional<std::string_view> usable_header(const RawBody* body, std::string_view name) {
    if (!body) return std::nullopt;
    auto value = body->header(name);
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return value;
}

namespace {

enum class ImageKind : std::uint8_t { avatar, banner, member_avatar, member_banner, icon, guild_banner };

std::optional<ImageKind> image_kind(std::string_view text) {
    static constexpr std::pair<std::string_view, ImageKind> kinds[] = {
        {"avatar", ImageKind::avatar},
        {"banner", ImageKind::banner},
        {"member-avatar", ImageKind::member_avatar},
        {"member-banner", ImageKind::member_banner},
        {"icon", ImageKind::icon},
        {"guild-banner", ImageKind::guild_banner},
    };
    for (const auto& [name, kind] : kinds)
        if (name == text) return kind;
    return std::nullopt;
}

asio::awaitable<CommandResult> set_image(const CommandContext& ctx, const InvokeMessage& call) {
    const auto* raw = std::get_if<RawBody>(&call.payload);
    std::optional<cc::ProfileImage> image;
    if (raw && !raw->bytes.empty()) {
        auto type = usable_header(raw, "x-content-type");
        image =
            cc::ProfileImage{type ? std::string(*type) : std::string("application/octet-stream"), raw->take_bytes()};
    }
    auto kind_text = usable_header(raw, "x-kind");
    auto kind = kind_text ? image_kind(*kind_text) : std::nullopt;
    if (!kind) co_return std::unexpected(reject(m::ClientError::protocol("image: x-kind")));
    if (*kind == ImageKind::avatar || *kind == ImageKind::banner) {
        auto user = co_await cc::upload_profile_image(ctx.client, std::move(image), *kind == ImageKind::banner);
        if (!user) co_return std::unexpected(reject(user.error()));
        co_return json::to_text(*user);
    }
    auto guild_text = usable_header(raw, "x-guild-id");
    auto guild = guild_text ? m::parse_snowflake(*guild_text) : std::nullopt;
    if (!guild) co_return std::unexpected(reject(m::ClientError::protocol("image: x-guild-id")));
    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    const bool member = *kind == ImageKind::member_avatar || *kind == ImageKind::member_banner;
    std::string path;
    switch (*kind) {
        case ImageKind::member_avatar: path = fmt::format("/v1/guilds/{}/members/@me/avatar", guild->value); break;
        case ImageKind::member_banner: path = fmt::format("/v1/guilds/{}/members/@me/banner", guild->value); break;
        case ImageKind::icon: path = fmt::format("/v1/guilds/{}/icon", guild->value); break;
        default: path = fmt::format("/v1/guilds/{}/banner", guild->value); break;
    }
    // A guild image shares the upload slots with the attachments; a guild profile's
    // image and every removal take none.
    std::optional<base::SemaphorePermit> slot;
    if (image && !member) {
        auto permit = co_await ctx.client->upload_permit();
        slot.emplace(std::move(permit));
    }
    auto body = co_await cc::send_image_request(std::move(*handle), std::move(path), std::move(image),
                                                ctx.client->config().image_upload_timeout);
    if (member) co_return reply_as<m::Member>(body);
    co_return reply_as<m::Guild>(body);
}

constexpr Entry image_entries[] = {
    {"set_image", set_image},
};

}  // namespace

std::span<const Entry> image_commands() { return image_entries; }

}  // namespace oru::desktop::commands
