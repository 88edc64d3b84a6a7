// The user's personal settings: the held copy, a fresh one from the service, a change,
// and a sound effect previewed in a chosen theme.

#include "rows.hpp"

#include "oru/client_core/client.hpp"
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/account/settings.hpp"

namespace oru::desktop::commands {

namespace {

namespace m = model;

boost::asio::awaitable<CommandResult> get_personal_settings(const CommandContext& ctx, const InvokeMessage&) {
    co_return json::to_text(ctx.client->personal_settings());
}

// Kept by the client while the session that asked lasts; the reply either way.
[[nodiscard]] std::expected<std::string, m::ClientError> stored_preferences(const RowReply& reply) {
    auto record = read_reply<m::Preferences>(reply.body);
    if (!record) return std::unexpected(std::move(record.error()));
    reply.client->set_personal_settings(reply.generation, *record);
    return json::to_text(*record);
}

[[nodiscard]] std::expected<std::string, m::ClientError> stored_notification_settings(const RowReply& reply) {
    auto record = read_reply<m::NotificationSettings>(reply.body);
    if (!record) return std::unexpected(std::move(record.error()));
    reply.client->set_notification_settings(reply.generation, *record);
    return json::to_text(*record);
}

inline constexpr char patch_key[] = "patch";

// Plays even a sound the user switched off: the user asked to hear it. Without a set
// the held theme plays; an unknown one plays as the first.
boost::asio::awaitable<CommandResult> preview_sound(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(sound, command_arg_wire_enum<m::SoundEffect>(arg(call, "sound")));
    ORU_TRY_ARG(set, command_arg_optional_enum(arg(call, "set"), enum_names::sound_set));
    auto theme = set ? static_cast<m::SoundSet>(*set) : ctx.client->personal_settings().sounds.set;
    if (theme == m::SoundSet::unknown) theme = m::SoundSet{};
    ctx.client->play_sound_effect(sound, static_cast<std::uint8_t>(theme));
    co_return std::string("null");
}

constexpr Row personal_row_entries[] = {
    {"refresh_personal_settings", "GET", "/v1/users/@me/preferences", stored_preferences},
    {"update_personal_settings", "PATCH", "/v1/users/@me/preferences", stored_preferences,
     record_body<m::PreferencesPatch, patch_key>},
    {"update_notification_settings", "PATCH", "/v1/users/@me/notification-settings", stored_notification_settings,
     record_body<m::NotificationSettingsPatch, patch_key>},
};

constexpr Entry personal_entries[] = {
    {"get_personal_settings", get_personal_settings},
    {"preview_sound", preview_sound},
};

}  // namespace

std::span<const Row> personal_rows() { return personal_row_entries; }
std::span<const Entry> personal_commands() { return personal_entries; }

}  // namespace oru::desktop::commands
